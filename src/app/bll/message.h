// The intake's readings of a data message: the full decode into an
// entity::DataMessage, and the head reading, which takes from the text only
// what the intake decides on while checking the whole text as completely as
// the full decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/entity/data_message.h"
#include "service/errors/error.h"

namespace app::bll {

// What the live-data intake reads from a data message: its model id, whether
// its fields hold any entry, the number under "DCSTATUS" and the message's
// time.
struct DataMessageHead {
  std::string ModelID;
  bool HasFields = false;          // Fields present and not empty
  std::optional<double> DCStatus;  // Fields["DCSTATUS"] when it is a number
  std::int64_t Time = 0;           // "time": milliseconds since the Unix epoch, 0 when not set

  friend bool operator==(const DataMessageHead&, const DataMessageHead&) = default;
};

// The full decode: the text into a fresh message, every member read and
// built (the shared codec's Unmarshal), with its errors.
service::errors::Result<entity::DataMessage> DecodeDataMessage(std::string_view text);

// The head of a decoded message.
DataMessageHead HeadOf(const entity::DataMessage& m);

// Decodes the head straight from the text without building the message's
// maps. For every text the result is HeadOf the full decode
// (DecodeDataMessage), and the error is the full decode's error: the
// message is checked as completely (syntax, depth, number range, kinds of
// all members); texts the direct reading does not take go the full way.
service::errors::Result<DataMessageHead> DecodeDataMessageHead(std::string_view text);

namespace internal {
// The direct head reading alone: the head when it handled the text.
std::optional<DataMessageHead> DecodeDataMessageHeadDirect(std::string_view text);
// The quick reading of plain texts alone (tried first): the head when it
// handled the text.
std::optional<DataMessageHead> DecodeDataMessageHeadQuick(std::string_view text);
}  // namespace internal

}  // namespace app::bll
