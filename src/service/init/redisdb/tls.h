// Private header of service/init/redisdb: the package's own, not for other
// packages, which use client.h (NewRedisDB, CheckConfig).
//
// The TLS settings every node connection of one client shares: one OpenSSL
// client context (trusted CAs, the client's certificate, TLS 1.2 at least,
// the peer always verified) and the name each server's certificate must
// carry. Built once from the Redis section; a file that cannot be read or
// does not hold what it should fails the build with a line naming the key
// and the file.
#pragma once

#include <memory>
#include <string>

#include "service/config/config.h"
#include "service/errors/error.h"

struct ssl_ctx_st;
struct bio_st;

namespace service::init::redisdb {

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // nullptr without an error when cfg.TLS is off (and no TLS key is set).
  static errors::Result<std::shared_ptr<const TlsContext>> New(const config::Redis& cfg);

  ssl_ctx_st* ctx() const { return ctx_; }
  // The name to verify on a server reached at `host`: TLSServerName when
  // set, else the host itself.
  const std::string& VerifyName(const std::string& host) const { return server_name_.empty() ? host : server_name_; }
  // Whether TLSCAFile names the trusted CAs (for the wording of errors).
  bool own_ca() const { return own_ca_; }

 private:
  TlsContext() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::string server_name_;
  bool own_ca_ = false;
};

// A socket BIO over `fd` (not closed with the BIO) whose writes never raise
// SIGPIPE; nullptr when out of memory.
bio_st* NewSocketBio(int fd);

// The text of OpenSSL's error queue (emptied), "" when it holds nothing.
std::string OpenSSLErrors();

}  // namespace service::init::redisdb
