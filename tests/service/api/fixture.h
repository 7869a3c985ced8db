// Test fixture of the REST client: a recording HTTP server on a free
// loopback port, the stack's Redis holding the "authToken" hash, and a
// client with an adjustable clock.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/api/client.h"
#include "service/init/redisdb/client.h"
#include "testing/proxy.h"

namespace service::api::testing {

// One request as the server saw it.
struct Recorded {
  std::string method;
  std::string path;   // as sent, still percent-encoded
  std::string query;  // raw query text after "?", "" when none
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// An HTTP server on 127.0.0.1 that records every request and answers with
// the current handler (default: 200, {"ok":true} as JSON).
class RecordingServer {
 public:
  RecordingServer();
  ~RecordingServer();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetHandler(Handler h);
  std::vector<Recorded> Requests();
  void Clear();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
};

// A loopback port that accepts connections into its backlog and never answers.
using testing_env::SilentPort;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client over the fixture's Redis with `cfg` (Host defaults to the server).
  std::shared_ptr<Client> MakeClient(Config cfg);
  std::shared_ptr<Client> MakeClient() { return MakeClient(Config{"http", server_.host(), 5}); }

  // A project id of this test run.
  std::string P(const std::string& name) const;
  // Stores the token JSON text of `project` in the "authToken" hash.
  void PutTokenText(const std::string& project, const std::string& text);
  void PutToken(const std::string& project, const std::string& type, const std::string& access, int64_t expires);
  void DelToken(const std::string& project);
  std::optional<std::string> TokenText(const std::string& project);

  std::shared_ptr<init::redisdb::Client> redis_;
  errors::CleanupFunc cleanup_;
  RecordingServer server_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::vector<std::string> projects_;
  context::Context ctx_ = context::Context::Background().WithTimeout(std::chrono::seconds(30));
};

}  // namespace service::api::testing
