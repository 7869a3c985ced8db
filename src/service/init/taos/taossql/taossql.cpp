// The "taosSql" driver over HTTP: one pool of handles per connection, so a
// connection keeps its HTTP keep-alive socket between statements.
#include "service/init/taos/taossql/taossql.h"

#include <mutex>

#include "service/http/http.h"
#include "service/init/taos/sql/sql.h"
#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"

namespace service::init::taos::taossql {

using errors::Fail;
using util::formatx::Sprintf;
namespace driver = sql::driver;

namespace {

// TDengine 2.x sends type codes, 3.x type names.
std::string TypeName(const util::json::Value& t) {
  if (t.is_string()) return t.get<std::string>();
  // An unknown code gives an empty name instead of an error, so the column's cells can still be
  // read.
  if (!t.is_number_integer()) return "";
  switch (t.get<int64_t>()) {
    case 1: return "BOOL";
    case 2: return "TINYINT";
    case 3: return "SMALLINT";
    case 4: return "INT";
    case 5: return "BIGINT";
    case 6: return "FLOAT";
    case 7: return "DOUBLE";
    case 8: return "BINARY";
    case 9: return "TIMESTAMP";
    case 10: return "NCHAR";
    case 11: return "TINYINT UNSIGNED";
    case 12: return "SMALLINT UNSIGNED";
    case 13: return "INT UNSIGNED";
    case 14: return "BIGINT UNSIGNED";
    case 15: return "JSON";
    default: return "";
  }
}

// The JSON kind of the cell decides the result. The column type matters only for BOOL, where a
// number turns into a bool: 1 gives true and 0 gives false.
errors::Result<sql::Value> Cell(const util::json::Value& v, const std::string& type) {
  using T = util::json::Value::value_t;
  switch (v.type()) {
    case T::null: return sql::Value(nullptr);
    case T::boolean: return sql::Value(v.get<bool>());
    case T::number_integer:
      if (type == "BOOL") return sql::Value(v.get<int64_t>() != 0);
      return sql::Value(v.get<int64_t>());
    case T::number_unsigned:
      if (type == "BOOL") return sql::Value(v.get<uint64_t>() != 0);
      // A count such as 3 may be parsed as unsigned. Up to INT64_MAX it becomes int64_t, the one
      // alternative Exec looks for; larger values stay unsigned so that they do not turn negative.
      if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return sql::Value(static_cast<int64_t>(v.get<uint64_t>()));
      return sql::Value(v.get<uint64_t>());
    case T::number_float: return sql::Value(v.get<double>());
    case T::string: return sql::Value(v.get<std::string>());
    default: {
      // JSON tag values arrive as nested JSON: keep their text.
      auto text = util::json::Marshal(v);
      if (!text) return Fail(text.error());
      return sql::Value(std::move(*text));
    }
  }
}

// Reads one REST answer body.
errors::Result<driver::Answer> Decode(long status, const std::string& body) {
  // A body that is not a JSON object, such as a proxy's error page, is reported with its HTTP
  // status and at most 256 bytes of its text.
  auto parsed = util::json::ParseExact(body);
  if (!parsed || !parsed->is_object()) {
    std::string shown = body.size() > 256 ? body.substr(0, 256) : body;
    return Fail(Sprintf("taosSql: unexpected answer (HTTP status %d): %s", status, shown));
  }
  const auto& v = *parsed;
  int64_t code = 0;
  // A missing or non-integer code counts as 0, so the "status" member and the HTTP status still
  // have to be checked below.
  if (auto it = v.find("code"); it != v.end() && it->is_number_integer()) code = it->get<int64_t>();
  std::string desc;
  if (auto it = v.find("desc"); it != v.end() && it->is_string()) desc = it->get<std::string>();
  // An answer may report failure by its status text alone. The -1 set here appears as [0xffff] in
  // the error.
  if (auto it = v.find("status"); code == 0 && it != v.end() && it->is_string() && it->get<std::string>() == "error")
    code = -1;
  // Only the low 16 bits are shown: 0x80000362 gives [0x0362]. This comes before the HTTP status
  // check so that the server's own text, which callers search, wins over a bare status number.
  if (code != 0) return Fail(Sprintf("[0x%04x] %s", static_cast<uint64_t>(code) & 0xffff, desc));
  if (status < 200 || status > 299) return Fail(Sprintf("taosSql: HTTP status %d", status));
  driver::Answer a;
  if (auto it = v.find("column_meta"); it != v.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_array() || m.empty() || !m[0].is_string()) return Fail("taosSql: malformed column_meta");
      a.Columns.push_back(m[0].get<std::string>());
      a.Types.push_back(m.size() > 1 ? TypeName(m[1]) : "");
    }
  } else if (auto head = v.find("head"); head != v.end() && head->is_array()) {
    // This form gives names only. The empty types keep Types as long as Columns, which the cell
    // loop relies on when it indexes both by position.
    for (const auto& h : *head) {
      a.Columns.push_back(h.is_string() ? h.get<std::string>() : "");
      a.Types.emplace_back();
    }
  }
  if (auto it = v.find("data"); it != v.end() && it->is_array()) {
    for (const auto& row : *it) {
      // The width check also keeps a.Types[i] in range. One bad row fails the whole answer, so
      // callers never get part of it.
      if (!row.is_array() || row.size() != a.Columns.size()) return Fail("taosSql: malformed row in answer");
      std::vector<sql::Value> cells;
      cells.reserve(row.size());
      for (std::size_t i = 0; i < row.size(); ++i) {
        STATUS_TRY(auto c, Cell(row[i], a.Types[i]));
        cells.push_back(std::move(c));
      }
      a.Rows.push_back(std::move(cells));
    }
  }
  return a;
}

// One pooled connection. It shares the read-only DSN with its connector but owns its HTTP pool,
// and both Exec and Query go through Post.
class Conn final : public driver::Conn {
 public:
  Conn(std::shared_ptr<const DSN> dsn, std::string url)
      : dsn_(std::move(dsn)), url_(std::move(url)), pool_(std::make_unique<http::Pool>()) {}

  errors::Result<int64_t> Exec(const context::Context& ctx, const std::string& query) override {
    STATUS_TRY(auto a, Post(ctx, query));
    // Writes answer with one column "affected_rows".
    if (a.Columns.size() == 1 && a.Columns[0] == "affected_rows" && a.Rows.size() == 1)
      if (const auto* n = std::get_if<int64_t>(&a.Rows[0][0])) return *n;
    // An answer of another shape, for example from a CREATE statement, counts as 0 affected rows
    // and not as an error.
    return int64_t{0};
  }

  errors::Result<driver::Answer> Query(const context::Context& ctx, const std::string& query) override {
    return Post(ctx, query);
  }

  errors::Status Close() override {
    // Dropping the pool is what marks the connection closed: Post tests for null first. A second
    // Close changes nothing.
    pool_.reset();
    return {};
  }

 private:
  errors::Result<driver::Answer> Post(const context::Context& ctx, const std::string& query) {
    if (!pool_) return Fail("taosSql: connection is closed");
    // A context that has already ended stops the statement before a request is built or sent.
    if (auto err = ctx.Err()) return Fail(*err);
    http::Request req{.method = http::Method::kPost, .url = url_, .body = query};
    req.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    req.auth = http::BasicAuth{dsn_->User, dsn_->Password};
    req.connection.tcp_keepalive = true;
    req.error_prefix = Sprintf("taosSql: POST %s: ", url_);
    STATUS_TRY(http::Response resp, pool_->Exchange(ctx, req));
    return Decode(resp.StatusCode, resp.Body);
  }

  const std::shared_ptr<const DSN> dsn_;
  const std::string url_;             // holds no credentials
  std::unique_ptr<http::Pool> pool_;  // null once closed
};

// Builds the URL once and hands it, with the shared DSN, to each connection it makes.
class Connector final : public driver::Connector {
 public:
  explicit Connector(DSN dsn) : dsn_(std::make_shared<const DSN>(std::move(dsn))) {
    url_ = dsn_->Scheme + "://" + dsn_->Address + "/rest/sql";
    // The database goes into the path, so metrics gives /rest/sql/metrics. It is encoded because
    // ParseDSN lets through characters, such as spaces and '#', that a URL path cannot hold as
    // they are.
    if (!dsn_->Database.empty()) url_ += "/" + http::PercentEncode(dsn_->Database);
  }
  errors::Result<std::unique_ptr<driver::Conn>> Connect(const context::Context&) override {
    auto c = std::make_unique<Conn>(dsn_, url_);
    return std::unique_ptr<driver::Conn>(std::move(c));
  }

 private:
  std::shared_ptr<const DSN> dsn_;
  std::string url_;
};

class Driver final : public driver::Driver {
 public:
  errors::Result<std::shared_ptr<driver::Connector>> OpenConnector(const std::string& dsn) override {
    STATUS_TRY(auto parsed, ParseDSN(dsn));
    if (parsed.Scheme != "http" && parsed.Scheme != "https")
      return Fail(Sprintf("taosSql: unsupported protocol %q; want http or https", parsed.Scheme));
    return std::shared_ptr<driver::Connector>(std::make_shared<Connector>(std::move(parsed)));
  }
};

}  // namespace

void Register() {
  // Concurrent callers wait here until the first registration is done, so each of them returns
  // with the driver in place.
  static std::once_flag once;
  std::call_once(once, [] { sql::Register(kDriverName, std::make_shared<Driver>()); });
}

}  // namespace service::init::taos::taossql
