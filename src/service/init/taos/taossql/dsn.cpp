/*
 * Splits a data source name into credentials, scheme, address and database by looking for its
 * delimiters. The '@' in front of the protocol is found first, since the credentials lie to its
 * left and the location to its right. The location is then cut at its brackets and checked, and a
 * name that breaks a rule gets a fixed text instead of its own content.
 */
#include <algorithm>
#include <cctype>

#include "service/init/taos/taossql/taossql.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::taos::taossql {

using errors::Fail;

errors::Result<DSN> ParseDSN(const std::string& dsn) {
  // Texts never show the whole name: it holds the password.
  const std::string form = "want user:password@http(host:port)/[database]";
  DSN out;
  // The protocol part starts at the last '@' that is followed by http( or https(.
  std::size_t at = std::string::npos;
  // Searching from the end lets a password hold '@': in u:p@x@http(h:1)/d the second '@' matches,
  // so the password is p@x. The stop at 0 keeps pos - 1 from wrapping round and starting the
  // search again.
  for (std::size_t pos = dsn.rfind('@'); pos != std::string::npos;
       pos = pos == 0 ? std::string::npos : dsn.rfind('@', pos - 1)) {
    // Six characters are enough to hold "https(", the longer of the two prefixes.
    const std::string rest = util::stringx::ToLower(dsn.substr(pos + 1, 6));
    if (rest.starts_with("http(") || rest.starts_with("https(")) {
      at = pos;
      break;
    }
  }
  if (at == std::string::npos) return Fail("taosSql: invalid data source name: no @http(host:port) part; " + form);
  std::string userinfo = dsn.substr(0, at);
  if (auto colon = userinfo.find(':'); colon != std::string::npos) {
    out.User = userinfo.substr(0, colon);
    out.Password = userinfo.substr(colon + 1);
  } else {
    out.User = userinfo;
  }
  // The prefix match above guarantees that this '(' exists.
  std::size_t open = dsn.find('(', at);
  out.Scheme = util::stringx::ToLower(dsn.substr(at + 1, open - at - 1));
  std::size_t close = dsn.find(')', open);
  if (close == std::string::npos) return Fail("taosSql: invalid data source name: missing ')'; " + form);
  out.Address = dsn.substr(open + 1, close - open - 1);
  if (out.Address.empty()) out.Address = kDefaultAddress;
  std::string tail = dsn.substr(close + 1);
  if (!tail.empty() && tail[0] != '/')
    return Fail("taosSql: invalid data source name: '/' expected after the address; " + form);
  if (!tail.empty()) out.Database = tail.substr(1);
  if (out.Database.find('?') != std::string::npos)
    return Fail("taosSql: invalid data source name: options are not supported; " + form);
  auto bad = [](const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  };
  if (bad(out.Address) || out.Address.find_first_of(" /@()") != std::string::npos)
    return Fail("taosSql: invalid data source name: bad address; " + form);
  if (bad(out.Database) || out.Database.find('/') != std::string::npos)
    return Fail("taosSql: invalid data source name: bad database name; " + form);
  return out;
}

}  // namespace service::init::taos::taossql
