// What an authenticator offers to platform services: issue a signed access
// token for a user of a project, read the project and user back out of a
// token, and revoke a token before it expires.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::pkg::auth {

// The token refused: an application error with code 401, message "无效令牌"
// and HTTP status 401, and Code::kTokenRefused. (Not the same value as
// errors::ErrInvalidToken, whose code is kInvalidToken.)
extern const errors::Error ErrInvalidToken;

// An issued token.
class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token":...,"token_type":...,"expires_at":...} in this order.
  virtual errors::Result<std::string> EncodeToJSON() const = 0;
  virtual std::string GetAccessToken() const = 0;
  virtual int64_t GetExpiresAt() const = 0;  // Unix seconds
  virtual std::string GetTokenType() const = 0;
};

// Whom a token was issued to.
struct TokenOwner {
  std::string ProjectID;
  std::string UserID;
};

class Auther {
 public:
  virtual ~Auther() = default;
  // Revokes a valid token until it would have expired anyway.
  virtual errors::Status DestroyToken(const context::Context& ctx, const std::string& token) = 0;
  virtual errors::Result<std::shared_ptr<TokenInfo>> GenerateToken(const context::Context& ctx,
                                                                   const std::string& project_id,
                                                                   const std::string& user_id) = 0;
  // The project and user of a valid, unrevoked token.
  virtual errors::Result<TokenOwner> ParseUserID(const context::Context& ctx, const std::string& token) = 0;
};

}  // namespace service::pkg::auth
