// The shared JSON codec: what decodes must encode, and decoding the encoded
// text must give the same value again (the encoding itself stable from then
// on). The exact parse, the pull reader and the indented form must agree
// with the plain parse on every input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "service/util/json/json.h"

namespace json = service::util::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = json::Parse(text);

  // The exact parse accepts the same texts, and differs only in keeping
  // whole numbers as integers.
  auto exact = json::ParseExact(text);
  FUZZ_CHECK(exact.has_value() == v.has_value());
  if (!v) FUZZ_CHECK(exact.error().Text() == v.error().Text());

  // The pull reader reads one value with the same rules.
  {
    json::Reader r(text);
    json::Value read;
    const bool ok = r.ReadValue(read) && r.Finish();
    FUZZ_CHECK(ok == v.has_value());
    if (ok) FUZZ_CHECK(read == *v);
    json::Reader skip(text);
    FUZZ_CHECK((skip.SkipValue() && skip.Finish()) == v.has_value());
  }
  if (!v) return 0;

  json::NumbersToDouble(*exact);
  FUZZ_CHECK(*exact == *v);

  auto encoded = json::Marshal(*v);
  FUZZ_CHECK(encoded.has_value());
  auto again = json::Parse(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *v);
  auto encoded_again = json::Marshal(*again);
  FUZZ_CHECK(encoded_again.has_value() && *encoded_again == *encoded);

  auto indented = json::MarshalIndent(*v, "", "  ");
  FUZZ_CHECK(indented.has_value());
  auto from_indented = json::Parse(*indented);
  FUZZ_CHECK(from_indented.has_value() && *from_indented == *v);
  return 0;
}
