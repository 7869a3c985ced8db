// A project's token as the REST client reads it from Redis: the parse into
// the token record, which must never quote the token in its error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "service/api/client.h"

namespace api = service::api;
namespace json = service::util::json;
using json::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto token = api::detail::ParseToken(text);
  if (token) {
    // What was read is what the record encodes back to.
    auto encoded = json::Marshal(api::ToJSON(*token));
    FUZZ_CHECK(encoded.has_value());
    auto again = api::detail::ParseToken(*encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->TokenType == token->TokenType && again->AccessToken == token->AccessToken &&
               again->ExpiresAt == token->ExpiresAt);
    return 0;
  }
  const std::string& err = token.error().Text();
  FUZZ_CHECK(!err.empty());
  FUZZ_CHECK(err.find("last read") == std::string::npos);
  // A record that is JSON but not a valid token: its access token, when it
  // has one, is not in the error.
  if (auto v = json::Parse(text); v && v->is_object()) {
    if (const auto* t = json::Find(*v, "accessToken"); t && t->is_string()) {
      const auto& secret = t->get_ref<const std::string&>();
      if (secret.size() >= 4 && err.find(secret) != std::string::npos) {
        // Only as part of the error's own words ("shal strin" is in
        // "unmarshal string"): the same record with another token gives
        // the same words.
        Value other = *v;
        other["accessToken"] = std::string(secret.size(), '#');
        auto again = api::detail::ParseToken(*json::Marshal(other));
        FUZZ_CHECK(!again && again.error().Text().find(secret) != std::string::npos);
      }
    }
  }
  return 0;
}
