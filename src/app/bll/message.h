// The intake's reading of a data message: one entry point,
// DecodeDataMessageHead, which takes from the text only what the intake
// decides on while checking the whole text as completely as the full decode
// into an entity::DataMessage. The readings it is made of, for the tests and
// benchmarks that compare them: message_readings.h.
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

// Decodes the head straight from the text without building the message's
// maps. For every text the result is HeadOf the full decode
// (DecodeDataMessage, message_readings.h), and the error is the full
// decode's error: the message is checked as completely (syntax, depth,
// number range, kinds of all members); texts the direct reading does not
// take go the full way.
service::errors::Result<DataMessageHead> DecodeDataMessageHead(std::string_view text);

}  // namespace app::bll
