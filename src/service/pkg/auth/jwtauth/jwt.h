// JSON Web Tokens (RFC 7519) in compact JWS form, signed with HMAC.
//
// Signing and verification cover HS256, HS384 and HS512 (OpenSSL HMAC). A
// token names its method in the header's "alg"; the key function sees the
// parsed token and decides which key, if any, verifies it. A method outside
// HMAC ("none" included) is never verified, whatever the key function says.
// Signatures are compared in constant time. Empty keys are refused: a token
// signed with an empty key can be made by anyone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace service::pkg::auth::jwtauth {

enum class SigningMethod { kHS256, kHS384, kHS512 };

// "HS256", "HS384" or "HS512".
std::string_view MethodName(SigningMethod m);
// The method of that name, or nullopt for any other name.
std::optional<SigningMethod> MethodByName(std::string_view name);

// The claim set of the platform's tokens: the registered claims, left out of
// the JSON when empty or zero, and the project id, always written.
struct CustomClaims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp", Unix seconds
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub", the user id
  std::string ProjectID;  // "projectId"

  // The time checks against the current Unix second.
  errors::Status Valid() const;
  // The time checks against `now`: "exp", when set, not before now (a token
  // is valid during its expiry second); "iat" and "nbf", when set, not after.
  errors::Status ValidAt(int64_t now) const;
  // Each compares the claim with `cmp`; an absent claim gives !req.
  bool VerifyExpiresAt(int64_t cmp, bool req) const;  // exp >= cmp
  bool VerifyIssuedAt(int64_t cmp, bool req) const;   // iat <= cmp
  bool VerifyNotBefore(int64_t cmp, bool req) const;  // nbf <= cmp
  // Constant-time text comparisons; an empty claim gives !req.
  bool VerifyAudience(std::string_view cmp, bool req) const;
  bool VerifyIssuer(std::string_view cmp, bool req) const;
};

util::json::Ordered ToJSON(const CustomClaims& c);
errors::Result<CustomClaims> FromJSON(const util::json::Value& v, std::type_identity<CustomClaims>);

// A token as read from its compact form.
struct Token {
  std::string Raw;
  util::json::Value Header;  // the decoded header object
  std::string Method;        // the header's "alg"
  CustomClaims Claims;
  bool Valid = false;  // set once signature and time checks passed
};

// The verification key for a parsed (not yet verified) token, or an error
// whose text becomes the parse error.
using Keyfunc = std::function<errors::Result<std::string>(const Token&)>;

// The compact serialisation of `claims` signed with `method` and `key`,
// header {"alg":...,"typ":"JWT"}.
errors::Result<std::string> SignedString(SigningMethod method, const CustomClaims& claims, std::string_view key);

// Parses and verifies `token` at the Unix second `now`. The error texts:
// "token contains an invalid number of segments", "malformed token: ...",
// the key function's own text, "signature is invalid", "token is expired by
// <overrun>", "token used before issued", "token is not valid yet".
errors::Result<Token> Parse(std::string_view token, const Keyfunc& keyfunc, int64_t now);

// Base64url without padding (RFC 7515); decoding refuses padding, other
// alphabets and non-canonical trailing bits.
std::string Base64URLEncode(std::string_view data);
errors::Result<std::string> Base64URLDecode(std::string_view text);

// A whole number of seconds as hours, minutes and seconds, leading zero units
// left out, every unit after the first one written: "0s", "5s", "1m0s",
// "2h0m1s", "-1m5s".
std::string FormatSeconds(int64_t seconds);

}  // namespace service::pkg::auth::jwtauth
