// A stand-in for TDengine's REST endpoint (POST /rest/sql[/<database>]) for
// tests: no TDengine server can run here.
//
// It understands the statements the time-series back end sends and keeps
// what they create in memory (databases, super tables with columns and tags,
// sub-tables with tag values and rows). It answers the way TDengine does:
// {"code":0,"column_meta":[[name,type,length],...],"data":[[...]],"rows":n}
// on success and {"code":<n>,"desc":"<text>"} with TDengine's own error
// texts ("Table does not exist", "invalid column name", "Database not
// specified or available", "syntax error near ...") on failure. Names in
// backquotes are taken as written, bare names folded to lower case; text
// literals are read with their backslash escapes; the statement ends at a NUL
// byte as it would in TDengine's C parser, and anything after a ';' outside a
// literal is a syntax error. Requests must carry basic authentication with
// the configured user and password.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_taos {

using Json = nlohmann::json;

struct Column {
  std::string Name;
  std::string Type;  // upper case, e.g. TIMESTAMP, BINARY(100), BOOL, DOUBLE
};

struct SuperTable {
  std::vector<Column> Columns;
  std::vector<Column> Tags;
};

struct SubTable {
  std::string Super;
  std::map<std::string, Json> Tags;               // unset tags are absent
  std::vector<std::map<std::string, Json>> Rows;  // column -> value
};

struct Database {
  std::map<std::string, SuperTable> Supers;
  std::map<std::string, SubTable> Subs;
};

struct Request {
  std::string Path;
  std::string Statement;
};

class FakeTaos {
 public:
  explicit FakeTaos(std::string user = "root", std::string password = "taos'data:@x");
  ~FakeTaos();
  FakeTaos(const FakeTaos&) = delete;
  FakeTaos& operator=(const FakeTaos&) = delete;

  int Port() const { return port_; }
  // user:password@http(127.0.0.1:port)/database
  std::string DSN(const std::string& database = "") const;

  std::vector<Request> Requests() const;
  std::vector<std::string> Statements() const;
  void ClearRequests();
  // A copy of the stored state.
  std::map<std::string, Database> State() const;
  void SetState(std::map<std::string, Database> s);

  // Statements containing `needle` are answered after `delay`.
  void Delay(std::string needle, std::chrono::milliseconds delay);
  // Statements containing `needle` fail with `desc` (and change nothing).
  void Fail(std::string needle, std::string desc);
  // A statement exactly `statement` is answered with `body` as is.
  void Answer(std::string statement, Json body);

  // The most requests that were in flight at once.
  int PeakInFlight() const;

 private:
  Json Handle(const std::string& path, std::string statement);

  std::string user_, password_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Database> dbs_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::map<std::string, Json> answers_;
  int in_flight_ = 0;
  int peak_ = 0;
};

}  // namespace testing_taos
