/*
 * Defines the one error value that stands for a refused access token.
 */
#include "service/pkg/auth/auth.h"

#include "service/errors/response.h"

namespace service::pkg::auth {

const errors::Error ErrInvalidToken = errors::NewResponse(401, 401, "无效令牌").WithCode(errors::Code::kTokenRefused);

}  // namespace service::pkg::auth
