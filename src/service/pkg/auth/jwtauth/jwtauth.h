// The JWT authenticator: access tokens signed with HMAC, revocations kept in
// an optional store.
//
// Tokens carry "iat" and "nbf" (the second of issue), "exp" (that plus the
// configured lifetime), "sub" (the user id) and "projectId". A token is
// accepted only when it is signed with the configured method and key, its
// time checks pass against the current second, and the store holds no
// revocation for it. Every refusal is a 401 application error whose message
// is the parser's text ("signature is invalid", "token is expired by 5s",
// "无效令牌", ...). The signing key is never logged or shown.
//
//   auto a = jwtauth::New(store, {jwtauth::SetSigningKey(cfg.SigningKey),
//                                 jwtauth::SetSigningMethod(jwtauth::SigningMethod::kHS512)});
//   STATUS_TRY(auto info, a->GenerateToken(ctx, "p1", "u1"));
//   STATUS_TRY(auto owner, a->ParseUserID(ctx, info->GetAccessToken()));
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/pkg/auth/auth.h"
#include "service/pkg/auth/jwtauth/jwt.h"

namespace service::pkg::auth::jwtauth {

inline constexpr int kDefaultExpired = 7200;
inline constexpr const char* kTokenType = "Bearer";

// Where revoked tokens are recorded.
class Storer {
 public:
  virtual ~Storer() = default;
  // Whether `token` is recorded.
  virtual errors::Result<bool> Check(const context::Context& ctx, const std::string& token) = 0;
  // Records `token` for `expiration` (for good when zero).
  virtual errors::Status Set(const context::Context& ctx, const std::string& token,
                             std::chrono::milliseconds expiration) = 0;
};

struct Options {
  SigningMethod signingMethod = SigningMethod::kHS512;
  std::optional<std::string> signingKey;  // required; never printed
  // The key that verifies a parsed token. When unset: the signing key for an
  // HMAC-signed token, ErrInvalidToken for any other method.
  Keyfunc keyfunc;
  int expired = kDefaultExpired;  // seconds
  std::string tokenType = kTokenType;
};

using Option = std::function<void(Options&)>;

Option SetExpired(int expired);
Option SetSigningKey(std::string key);
Option SetKeyfunc(Keyfunc keyfunc);
Option SetSigningMethod(SigningMethod method);

// The method the configuration names: "HS256" and "HS384" select those,
// anything else HS512.
SigningMethod SigningMethodFromConfig(std::string_view name);

class JWTAuth final : public Auther {
 public:
  JWTAuth(Options opts, std::shared_ptr<Storer> store);

  errors::Status DestroyToken(const context::Context& ctx, const std::string& token) override;
  errors::Result<std::shared_ptr<TokenInfo>> GenerateToken(const context::Context& ctx, const std::string& project_id,
                                                           const std::string& user_id) override;
  errors::Result<TokenOwner> ParseUserID(const context::Context& ctx, const std::string& token) override;

 private:
  errors::Result<CustomClaims> parseToken(const std::string& token, int64_t now) const;

  const Options opts_;
  const std::shared_ptr<Storer> store_;  // may be empty
};

// Applies `opts` in order over the defaults (a later option overrides an
// earlier one). `store` may be empty: then nothing is revoked.
std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, std::vector<Option> opts = {});
std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, std::initializer_list<Option> opts);

}  // namespace service::pkg::auth::jwtauth
