// The "taosSql" driver on libcurl: one easy handle per connection, so a
// connection keeps its HTTP keep-alive socket between statements.
#include "service/init/taos/taossql/taossql.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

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
  auto parsed = util::json::ParseExact(body);
  if (!parsed || !parsed->is_object()) {
    std::string shown = body.size() > 256 ? body.substr(0, 256) : body;
    return Fail(Sprintf("taosSql: unexpected answer (HTTP status %d): %s", status, shown));
  }
  const auto& v = *parsed;
  int64_t code = 0;
  if (auto it = v.find("code"); it != v.end() && it->is_number_integer()) code = it->get<int64_t>();
  std::string desc;
  if (auto it = v.find("desc"); it != v.end() && it->is_string()) desc = it->get<std::string>();
  if (auto it = v.find("status"); code == 0 && it != v.end() && it->is_string() && it->get<std::string>() == "error")
    code = -1;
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
    for (const auto& h : *head) {
      a.Columns.push_back(h.is_string() ? h.get<std::string>() : "");
      a.Types.emplace_back();
    }
  }
  if (auto it = v.find("data"); it != v.end() && it->is_array()) {
    for (const auto& row : *it) {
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

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const context::Context*>(user)->Done() ? 1 : 0;
}

std::string PathEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Conn final : public driver::Conn {
 public:
  Conn(std::shared_ptr<const DSN> dsn, std::string url)
      : dsn_(std::move(dsn)), url_(std::move(url)), h_(curl_easy_init()) {}
  ~Conn() override {
    if (h_) curl_easy_cleanup(h_);
  }

  errors::Result<int64_t> Exec(const context::Context& ctx, const std::string& query) override {
    STATUS_TRY(auto a, Post(ctx, query));
    // Writes answer with one column "affected_rows".
    if (a.Columns.size() == 1 && a.Columns[0] == "affected_rows" && a.Rows.size() == 1)
      if (const auto* n = std::get_if<int64_t>(&a.Rows[0][0])) return *n;
    return int64_t{0};
  }

  errors::Result<driver::Answer> Query(const context::Context& ctx, const std::string& query) override {
    return Post(ctx, query);
  }

  errors::Status Close() override {
    if (h_) curl_easy_cleanup(h_);
    h_ = nullptr;
    return {};
  }

 private:
  errors::Result<driver::Answer> Post(const context::Context& ctx, const std::string& query) {
    if (!h_) return Fail("taosSql: connection is closed");
    if (auto err = ctx.Err()) return Fail(*err);
    CURL* c = h_;
    curl_easy_reset(c);
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, dsn_->User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, dsn_->Password.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, query.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(query.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    if (auto left = ctx.TimeLeft()) {
      long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
    }
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
    curl_slist_free_all(headers);
    const std::string prefix = Sprintf("taosSql: POST %s: ", url_);
    if (rc != CURLE_OK) {
      if (auto err = ctx.Err()) return Fail(err->Wrap(prefix));
      if (rc == CURLE_OPERATION_TIMEDOUT)
        return Fail(prefix + "context deadline exceeded", errors::Code::kDeadlineExceeded);
      return Fail(prefix + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }
    return Decode(status, body);
  }

  const std::shared_ptr<const DSN> dsn_;
  const std::string url_;  // holds no credentials
  CURL* h_;
};

class Connector final : public driver::Connector {
 public:
  explicit Connector(DSN dsn) : dsn_(std::make_shared<const DSN>(std::move(dsn))) {
    url_ = dsn_->Scheme + "://" + dsn_->Address + "/rest/sql";
    if (!dsn_->Database.empty()) url_ += "/" + PathEscape(dsn_->Database);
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
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sql::Register(kDriverName, std::make_shared<Driver>());
  });
}

}  // namespace service::init::taos::taossql
