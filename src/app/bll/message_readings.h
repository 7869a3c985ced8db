// The readings DecodeDataMessageHead (message.h) is made of: the full
// decode it must agree with, and its two direct readings. The intake calls
// DecodeDataMessageHead alone; these are for the tests and benchmarks that
// hold the readings against each other.
#pragma once

#include <optional>
#include <string_view>

#include "app/bll/message.h"
#include "app/entity/data_message.h"
#include "service/errors/error.h"

namespace app::bll {

// The full decode: the text into a fresh message, every member read and
// built (the shared codec's Unmarshal), with its errors.
service::errors::Result<entity::DataMessage> DecodeDataMessage(std::string_view text);

// The head of a decoded message.
DataMessageHead HeadOf(const entity::DataMessage& m);

namespace internal {
// The direct head reading alone: the head when it handled the text.
std::optional<DataMessageHead> DecodeDataMessageHeadDirect(std::string_view text);
// The quick reading of plain texts alone (tried first): the head when it
// handled the text.
std::optional<DataMessageHead> DecodeDataMessageHeadQuick(std::string_view text);
}  // namespace internal

}  // namespace app::bll
