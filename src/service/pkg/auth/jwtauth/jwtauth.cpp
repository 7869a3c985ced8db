/*
 * Issues access tokens, checks them and records revocations. New folds the options into one
 * Options value and supplies a key function if none was set. DestroyToken and ParseUserID both
 * pass through parseToken, which pins the signing method and turns parser failures into 401
 * errors; only afterwards do they touch the store. The options and the store pointer are fixed at
 * construction, so the calls here change no member.
 */
#include "service/pkg/auth/jwtauth/jwtauth.h"

#include "service/errors/response.h"
#include "service/util/json/json.h"

namespace service::pkg::auth::jwtauth {

using errors::Fail;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A refusal as the 401 application error carrying the parser's text.
errors::Error Unauthorized(const errors::Error& err) {
  // The shared value passes through unchanged, so its own message and identity survive; other
  // errors keep only their text.
  if (err == ErrInvalidToken) return ErrInvalidToken;
  return errors::NewResponse(401, 401, err.Text());
}

class tokenInfo final : public TokenInfo {
 public:
  tokenInfo(std::string access_token, std::string token_type, int64_t expires_at)
      : AccessToken(std::move(access_token)), TokenType(std::move(token_type)), ExpiresAt(expires_at) {}

  errors::Result<std::string> EncodeToJSON() const override {
    util::json::Ordered j = util::json::Ordered::object();
    j["access_token"] = AccessToken;
    j["token_type"] = TokenType;
    j["expires_at"] = ExpiresAt;
    return util::json::Marshal(j);
  }
  std::string GetAccessToken() const override { return AccessToken; }
  int64_t GetExpiresAt() const override { return ExpiresAt; }
  std::string GetTokenType() const override { return TokenType; }

 private:
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresAt;
};

}  // namespace

Option SetExpired(int expired) {
  return [expired](Options& o) { o.expired = expired; };
}
Option SetSigningKey(std::string key) {
  // The key is copied, not moved, into the options, so the same Option can be applied more than
  // once.
  return [key = std::move(key)](Options& o) { o.signingKey = key; };
}
Option SetKeyfunc(Keyfunc keyfunc) {
  return [keyfunc = std::move(keyfunc)](Options& o) { o.keyfunc = keyfunc; };
}
Option SetSigningMethod(SigningMethod method) {
  return [method](Options& o) { o.signingMethod = method; };
}

SigningMethod SigningMethodFromConfig(std::string_view name) {
  if (name == "HS256") return SigningMethod::kHS256;
  if (name == "HS384") return SigningMethod::kHS384;
  // Unlike MethodByName, this never reports an unknown name: "hs256" in lower case also selects
  // HS512.
  return SigningMethod::kHS512;
}

// Takes the options as they are. New is what fills in a missing key function, which parseToken
// calls without testing it.
JWTAuth::JWTAuth(Options opts, std::shared_ptr<Storer> store) : opts_(std::move(opts)), store_(std::move(store)) {}

std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, std::vector<Option> opts) {
  Options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  // This must follow the loop: the lambda copies the signing key, so building it earlier would
  // miss a key set by a later option.
  if (!o.keyfunc) {
    // The default: the signing key verifies HMAC-signed tokens only.
    o.keyfunc = [key = o.signingKey](const Token& t) -> errors::Result<std::string> {
      if (!MethodByName(t.Method) || !key) return Fail(ErrInvalidToken);
      return *key;
    };
  }
  return std::make_shared<JWTAuth>(std::move(o), std::move(store));
}

std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, std::initializer_list<Option> opts) {
  // The explicit vector picks the other overload; passing `opts` straight on would call this
  // function again.
  return New(std::move(store), std::vector<Option>(opts));
}

errors::Result<std::shared_ptr<TokenInfo>> JWTAuth::GenerateToken(const context::Context&,
                                                                  const std::string& project_id,
                                                                  const std::string& user_id) {
  // One clock reading serves all three times. With now 1000 and the default lifetime, "iat" and
  // "nbf" are 1000 and "exp" is 8200, and the token is usable at once because the checks accept
  // equality.
  const int64_t now = NowSeconds();
  CustomClaims claims;
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.ExpiresAt = now + opts_.expired;
  claims.Subject = user_id;
  claims.ProjectID = project_id;
  // A key that was never set is refused here; one set to empty text is refused with the same
  // message by the signing code.
  if (!opts_.signingKey) return Fail("key is invalid");
  STATUS_TRY(std::string token, SignedString(opts_.signingMethod, claims, *opts_.signingKey));
  return std::shared_ptr<TokenInfo>(std::make_shared<tokenInfo>(std::move(token), opts_.tokenType, claims.ExpiresAt));
}

errors::Result<CustomClaims> JWTAuth::parseToken(const std::string& token, int64_t now) const {
  // Only the configured method is accepted, before any key function runs:
  // a token naming another method ("none" included) is refused outright.
  const std::string_view want = MethodName(opts_.signingMethod);
  // Wraps the configured key function, so a custom one cannot widen the accepted methods.
  // Capturing `this` is fine because the wrapper lives only for this call.
  Keyfunc keyfunc = [this, want](const Token& t) -> errors::Result<std::string> {
    if (t.Method != want) return Fail(ErrInvalidToken);
    return opts_.keyfunc(t);
  };
  auto parsed = Parse(token, keyfunc, now);
  if (!parsed) return Fail(Unauthorized(parsed.error()));
  if (!parsed->Valid) return Fail(ErrInvalidToken);
  return std::move(parsed->Claims);
}

errors::Status JWTAuth::DestroyToken(const context::Context& ctx, const std::string& token) {
  // Verifying first keeps forged and expired tokens out of the store. Revocation is not looked up,
  // so destroying a token twice simply records it again.
  STATUS_TRY(CustomClaims claims, parseToken(token, NowSeconds()));
  if (!store_) return {};
  // The token stays valid through its whole expiry second, so the record
  // must live until the end of that second. A token without expiry is
  // recorded for good.
  std::chrono::milliseconds ttl{0};
  // With exp 1000 and the clock at 999.5 s, this gives 1001000 - 999500 = 1500 ms.
  if (claims.ExpiresAt != 0) ttl = std::chrono::milliseconds((claims.ExpiresAt + 1) * 1000 - NowMillis());
  // The clock is read a second time above and may have passed the end by then. Zero would mean a
  // record kept for good, so the shortest positive time is used.
  if (claims.ExpiresAt != 0 && ttl.count() <= 0) ttl = std::chrono::milliseconds(1);
  return store_->Set(ctx, token, ttl);
}

errors::Result<TokenOwner> JWTAuth::ParseUserID(const context::Context& ctx, const std::string& token) {
  if (token.empty()) return Fail(ErrInvalidToken);
  STATUS_TRY(CustomClaims claims, parseToken(token, NowSeconds()));
  if (store_) {
    // A store failure is returned as an error, so a token whose revocation state is unknown is not
    // accepted.
    STATUS_TRY(bool revoked, store_->Check(ctx, token));
    if (revoked) return Fail(ErrInvalidToken);
  }
  return TokenOwner{claims.ProjectID, claims.Subject};
}

}  // namespace service::pkg::auth::jwtauth
