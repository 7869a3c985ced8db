/*
 * Builds and checks compact HMAC-signed tokens. SignedString turns header and claims into JSON,
 * encodes each as base64url and signs the two joined by a dot. Parse goes the other way: it splits
 * and decodes the text, asks the key function for a key, recomputes the signature and then applies
 * the time checks. No state is kept between calls, and Parse takes the current time as an
 * argument.
 */
#include "service/pkg/auth/jwtauth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "service/util/formatx/formatx.h"

namespace service::pkg::auth::jwtauth {

using errors::Fail;
using util::formatx::Sprintf;

std::string_view MethodName(SigningMethod m) {
  switch (m) {
    case SigningMethod::kHS256: return "HS256";
    case SigningMethod::kHS384: return "HS384";
    case SigningMethod::kHS512: return "HS512";
  }
  // Reached only by a value outside the enum; Digest falls back to SHA-512 in the same way, so the
  // name and the digest still agree.
  return "HS512";
}

// The match is exact: "hs256" and "none" both give nullopt, with no default as in MethodName.
std::optional<SigningMethod> MethodByName(std::string_view name) {
  if (name == "HS256") return SigningMethod::kHS256;
  if (name == "HS384") return SigningMethod::kHS384;
  if (name == "HS512") return SigningMethod::kHS512;
  return std::nullopt;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet, so the ranges must follow its order: 'a' is 26 and '0' is 52. Padding
// '=' and the standard alphabet's '+' and '/' give -1.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a differing length returns at once. A
  // signature's length is fixed by its method anyway.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const EVP_MD* Digest(SigningMethod m) {
  switch (m) {
    case SigningMethod::kHS256: return EVP_sha256();
    case SigningMethod::kHS384: return EVP_sha384();
    case SigningMethod::kHS512: return EVP_sha512();
  }
  return EVP_sha512();
}

errors::Result<std::string> Hmac(SigningMethod m, std::string_view key, std::string_view data) {
  if (key.empty()) return Fail("key is invalid");
  // HMAC takes the key length as an int, so the cast below would turn a longer key's size into a
  // wrong or negative one.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Fail("key is invalid");
  // EVP_MAX_MD_SIZE has room for the largest digest; HMAC sets len to the bytes written, 32, 48 or
  // 64 for the three methods.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(Digest(m), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return Fail(Sprintf("HMAC %s failed", MethodName(m)));
  return std::string(reinterpret_cast<const char*>(out), len);
}

// An integral JSON number that fits a signed 64-bit integer.
errors::Status GetSeconds(const util::json::Value& obj, std::string_view key, int64_t& out) {
  const util::json::Value* v = util::json::Find(obj, key);
  // An absent or null claim leaves `out` untouched. In a fresh CustomClaims that is 0, which the
  // Verify methods read as not set.
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(Sprintf("claim %q is not a number", key));
  double d = v->get<double>();
  // The bounds lie just inside the int64_t range (about 9.22e18), because casting a double outside
  // it is undefined. 5.0 passes, 1.5 does not.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18)
    return Fail(Sprintf("claim %q is not a whole number of seconds", key));
  out = static_cast<int64_t>(d);
  return {};
}

errors::Status GetText(const util::json::Value& obj, std::string_view key, std::string& out) {
  const util::json::Value* v = util::json::Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(Sprintf("claim %q is not a text", key));
  out = v->get<std::string>();
  return {};
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of four, at most two characters too many: 4 bytes reserve 8 and
  // write 6.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // char may be signed: without the uint8_t casts a byte from 0x80 up would sign-extend into its
    // neighbours' bits. "Man" packs to 0x4D616E and gives "TWFu".
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  // One byte left gives two characters and two bytes give three, the missing low bits being zero:
  // "M" becomes "TQ".
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

errors::Result<std::string> Base64URLDecode(std::string_view text) {
  // Whole bytes never encode to such a length: the single character left over holds 6 bits, too
  // few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64url data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = DecodeChar(text[i]);
    if (v < 0) return Fail(Sprintf("illegal base64url data at input byte %d", i));
    // `acc` is never cleared; old bits simply shift out of the top. At most 12 bits are pending at
    // a time, so none still needed is lost. "TQ" leaves four zero bits after "M", while "TR"
    // leaves 0001 and is refused below.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every token has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64url data: non-zero trailing bits");
  return out;
}

std::string FormatSeconds(int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign = seconds < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t s = seconds < 0 ? uint64_t(0) - uint64_t(seconds) : uint64_t(seconds);
  uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return sign + std::to_string(sec) + "s";
}

bool CustomClaims::VerifyExpiresAt(int64_t cmp, bool req) const {
  // Zero means not set, so an explicit "exp":0 counts as absent, not as long expired.
  if (ExpiresAt == 0) return !req;
  return cmp <= ExpiresAt;
}
bool CustomClaims::VerifyIssuedAt(int64_t cmp, bool req) const {
  if (IssuedAt == 0) return !req;
  return cmp >= IssuedAt;
}
bool CustomClaims::VerifyNotBefore(int64_t cmp, bool req) const {
  if (NotBefore == 0) return !req;
  return cmp >= NotBefore;
}
bool CustomClaims::VerifyAudience(std::string_view cmp, bool req) const {
  if (Audience.empty()) return !req;
  return ConstantTimeEqual(Audience, cmp);
}
bool CustomClaims::VerifyIssuer(std::string_view cmp, bool req) const {
  if (Issuer.empty()) return !req;
  return ConstantTimeEqual(Issuer, cmp);
}

// The first failing check decides the message. With `req` false, a token that has no time claims
// passes. Audience and issuer are not looked at here; a caller who cares must call their Verify
// methods.
errors::Status CustomClaims::ValidAt(int64_t now) const {
  // The expiry second itself still passes, so the overrun starts at 1: "exp" 100 is accepted at
  // 100 and reported as expired by "5s" at 105.
  if (!VerifyExpiresAt(now, false)) return Fail("token is expired by " + FormatSeconds(now - ExpiresAt));
  if (!VerifyIssuedAt(now, false)) return Fail("token used before issued");
  if (!VerifyNotBefore(now, false)) return Fail("token is not valid yet");
  return {};
}

errors::Status CustomClaims::Valid() const {
  // The cast drops the fraction of a second, since the claims hold whole Unix seconds.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return ValidAt(now.count());
}

// Leaving out unset claims loses nothing: FromJSON gives an absent claim the same empty or zero
// value.
util::json::Ordered ToJSON(const CustomClaims& c) {
  util::json::Ordered j = util::json::Ordered::object();
  if (!c.Audience.empty()) j["aud"] = c.Audience;
  if (c.ExpiresAt != 0) j["exp"] = c.ExpiresAt;
  if (!c.Id.empty()) j["jti"] = c.Id;
  if (c.IssuedAt != 0) j["iat"] = c.IssuedAt;
  if (!c.Issuer.empty()) j["iss"] = c.Issuer;
  if (c.NotBefore != 0) j["nbf"] = c.NotBefore;
  if (!c.Subject.empty()) j["sub"] = c.Subject;
  j["projectId"] = c.ProjectID;
  return j;
}

// The type_identity argument carries no data; it lets overload resolution pick the decoder by
// result type. Claims with other names are ignored, and the first one of a wrong type ends the
// decoding.
errors::Result<CustomClaims> FromJSON(const util::json::Value& v, std::type_identity<CustomClaims>) {
  if (!v.is_object()) return Fail("claims are not a JSON object");
  CustomClaims c;
  // Only a single text is accepted for "aud"; an array fails the whole claim set.
  STATUS_RETURN_IF_ERROR(GetText(v, "aud", c.Audience));
  STATUS_RETURN_IF_ERROR(GetSeconds(v, "exp", c.ExpiresAt));
  STATUS_RETURN_IF_ERROR(GetText(v, "jti", c.Id));
  STATUS_RETURN_IF_ERROR(GetSeconds(v, "iat", c.IssuedAt));
  STATUS_RETURN_IF_ERROR(GetText(v, "iss", c.Issuer));
  STATUS_RETURN_IF_ERROR(GetSeconds(v, "nbf", c.NotBefore));
  STATUS_RETURN_IF_ERROR(GetText(v, "sub", c.Subject));
  STATUS_RETURN_IF_ERROR(GetText(v, "projectId", c.ProjectID));
  return c;
}

// The claims are signed as given, without a time check, so an already expired set still yields a
// token.
errors::Result<std::string> SignedString(SigningMethod method, const CustomClaims& claims, std::string_view key) {
  util::json::Ordered header = util::json::Ordered::object();
  header["alg"] = std::string(MethodName(method));
  header["typ"] = "JWT";
  STATUS_TRY(std::string header_json, util::json::Marshal(header));
  STATUS_TRY(std::string claims_json, util::json::Marshal(ToJSON(claims)));
  std::string signing_input = Base64URLEncode(header_json) + "." + Base64URLEncode(claims_json);
  STATUS_TRY(std::string sig, Hmac(method, key, signing_input));
  // The signature covers the encoded text including its dot. For HS256 its 32 bytes add 43
  // characters, for HS512 64 bytes add 86.
  return signing_input + "." + Base64URLEncode(sig);
}

// Header and claims are decoded before the signature is checked because the key function needs
// them. Until the comparison below succeeds they are only what the sender wrote.
errors::Result<Token> Parse(std::string_view raw, const Keyfunc& keyfunc, int64_t now) {
  auto dot1 = raw.find('.');
  // A missing first dot is passed on as npos; npos + 1 would wrap to 0 and search from the start
  // again.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || raw.find('.', dot2 + 1) != std::string_view::npos)
    return Fail("token contains an invalid number of segments");
  std::string_view header_part = raw.substr(0, dot1);
  std::string_view claims_part = raw.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_part = raw.substr(dot2 + 1);

  Token token;
  token.Raw = std::string(raw);
  auto header_json = Base64URLDecode(header_part);
  if (!header_json) return Fail(header_json.error().Wrap("malformed token: header: "));
  auto header = util::json::Parse(*header_json);
  if (!header) return Fail(header.error().Wrap("malformed token: header: "));
  if (!header->is_object()) return Fail("malformed token: header is not a JSON object");
  token.Header = std::move(*header);

  auto claims_json = Base64URLDecode(claims_part);
  if (!claims_json) return Fail(claims_json.error().Wrap("malformed token: claims: "));
  auto claims = util::json::Parse(*claims_json);
  if (!claims) return Fail(claims.error().Wrap("malformed token: claims: "));
  auto decoded = FromJSON(*claims, std::type_identity<CustomClaims>{});
  if (!decoded) return Fail(decoded.error().Wrap("malformed token: "));
  token.Claims = std::move(*decoded);

  auto alg = token.Header.find("alg");
  if (alg == token.Header.end() || !alg->is_string()) return Fail("signing method (alg) is unspecified");
  token.Method = alg->get<std::string>();

  // Calling an empty std::function would throw, so this case becomes an ordinary error.
  if (!keyfunc) return Fail("no key function to verify the token");
  // Header, Claims and Method must be filled in by now, as the key function may read them all. It
  // also sees method names that are refused just after.
  STATUS_TRY(std::string key, keyfunc(token));

  // Only HMAC methods are ever verified: whatever key the key function gave,
  // "none" and methods this program cannot check are refused here.
  auto method = MethodByName(token.Method);
  if (!method) return Fail(Sprintf("signing method %s is unavailable", token.Method));
  auto sig = Base64URLDecode(sig_part);
  if (!sig) return Fail(sig.error().Wrap("malformed token: signature: "));
  // Signs the received text up to the second dot, not re-encoded JSON: other spacing or key order
  // would change the digest.
  STATUS_TRY(std::string expected, Hmac(*method, key, raw.substr(0, dot2)));
  if (!ConstantTimeEqual(expected, *sig)) return Fail("signature is invalid");

  // Checked after the signature, so a wrongly signed token that is also expired reports "signature
  // is invalid". Valid is set last, when both checks have passed.
  STATUS_RETURN_IF_ERROR(token.Claims.ValidAt(now));
  token.Valid = true;
  return token;
}

}  // namespace service::pkg::auth::jwtauth
