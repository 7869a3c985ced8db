// Tokens presented to the service: the compact form as received, and, so
// that the claim and time checks behind the signature are reached too,
// header and claims from the input signed with the key the key function
// hands out. A token that verifies carries exactly the claims it was made of.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "service/pkg/auth/jwtauth/jwt.h"

namespace jwt = service::pkg::auth::jwtauth;
namespace json = service::util::json;

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";
constexpr std::int64_t kNow = 1772368496;  // 2026-03-01 12:34:56 UTC

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  const jwt::Keyfunc keyfunc = [](const jwt::Token&) -> service::errors::Result<std::string> {
    return std::string(kKey);
  };

  if (mode % 2 == 0) {
    // The token as received.
    const std::string_view raw = in.Rest();
    auto token = jwt::Parse(raw, keyfunc, kNow);
    if (token) FUZZ_CHECK(token->Valid && token->Method == "HS256");
    // Base64url: what decodes encodes back to the same text.
    if (auto bytes = jwt::Base64URLDecode(raw)) FUZZ_CHECK(jwt::Base64URLEncode(*bytes) == raw);
    return 0;
  }

  // Header and claims from the input, signed with the right key.
  const std::string_view header = in.Until('\n');
  const std::string_view claims = in.Rest();
  const std::string signing_input = jwt::Base64URLEncode(header) + "." + jwt::Base64URLEncode(claims);
  const std::string raw = signing_input + "." + jwt::Base64URLEncode(HmacSha256(kKey, signing_input));
  auto token = jwt::Parse(raw, keyfunc, kNow);
  if (!token) {
    FUZZ_CHECK(!token.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(token->Valid && token->Method == "HS256");
  // The claims are those of the text, and they pass the time checks.
  auto parsed = json::Parse(claims);
  FUZZ_CHECK(parsed.has_value());
  auto decoded = jwt::FromJSON(*parsed, std::type_identity<jwt::CustomClaims>{});
  FUZZ_CHECK(decoded.has_value());
  const jwt::CustomClaims& expect = *decoded;
  FUZZ_CHECK(expect.Subject == token->Claims.Subject && expect.ProjectID == token->Claims.ProjectID &&
             expect.ExpiresAt == token->Claims.ExpiresAt && expect.NotBefore == token->Claims.NotBefore &&
             expect.IssuedAt == token->Claims.IssuedAt);
  FUZZ_CHECK(token->Claims.ValidAt(kNow).has_value());
  // Signed again by the service, the claims read back the same.
  auto again = jwt::SignedString(jwt::SigningMethod::kHS256, token->Claims, kKey);
  FUZZ_CHECK(again.has_value());
  auto reread = jwt::Parse(*again, keyfunc, kNow);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->Claims.Subject == token->Claims.Subject && reread->Claims.ExpiresAt == token->Claims.ExpiresAt &&
             reread->Claims.ProjectID == token->Claims.ProjectID);
  return 0;
}
