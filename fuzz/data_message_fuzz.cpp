// The data message as it arrives on the bus: the intake's readings (the full
// decode, the head reading and the quick reading), which must agree with
// each other and with the general decode (parse, then FromJSON), and a
// decoded message must survive an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/bll/message_readings.h"
#include "app/entity/data_message.h"
#include "check.h"

namespace bll = app::bll;
namespace entity = app::entity;
namespace json = service::util::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto st = bll::DecodeDataMessage(text);

  // The general way gives the same value or the same error.
  auto parsed = json::ParseExact(text);
  auto general = parsed ? entity::FromJSON(*parsed, std::type_identity<entity::DataMessage>{})
                        : json::Result<entity::DataMessage>(std::unexpected(parsed.error()));
  FUZZ_CHECK(st.has_value() == general.has_value());
  if (st) {
    FUZZ_CHECK(*st == *general);
  } else {
    FUZZ_CHECK(st.error().Text() == general.error().Text());
  }

  // The head is the head of the full decode, or its error.
  auto head_st = bll::DecodeDataMessageHead(text);
  FUZZ_CHECK(head_st.has_value() == st.has_value());
  // The quick reading takes a text only to give that same head.
  auto quick = bll::internal::DecodeDataMessageHeadQuick(text);
  if (quick) FUZZ_CHECK(st.has_value() && *quick == bll::HeadOf(*st));
  if (!st) {
    FUZZ_CHECK(head_st.error().Text() == st.error().Text());
    return 0;
  }
  const entity::DataMessage& full = *st;
  FUZZ_CHECK(*head_st == bll::HeadOf(full));

  // What was decoded encodes, and decodes back to the same message.
  auto encoded = json::Marshal(full);
  FUZZ_CHECK(encoded.has_value());
  auto again = json::Unmarshal<entity::DataMessage>(*encoded);
  FUZZ_CHECK(again.has_value() && *again == full);

  std::string shown;
  entity::AppendDefaultForm(shown, full, true);
  return 0;
}
