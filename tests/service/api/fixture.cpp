/*
 * Stores a copy of each request a loopback server receives, then answers it, and gives each test a
 * client backed by Redis. SetUp opens the Redis client, tests seed tokens as fields of one hash,
 * and TearDown deletes the remembered fields before running the cleanup function. Server threads
 * and the test thread share the request list and the handler, so both are touched only under mu_.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/api/client_peer.h"
#include "testing/env.h"
#include "testing/http_server.h"

namespace service::api::testing {

// The map compares names without regard to case. A missing header and an empty one both give "";
// HeaderCount tells them apart.
std::string Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

size_t Recorded::HeaderCount(const std::string& name) const { return headers.count(name); }

RecordingServer::RecordingServer() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  testing_env::AnswerEveryMethod(server_, serve);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = testing_env::ServeAfterBind(server_);
}

// stop() ends the serving loop; without it join() would wait forever.
RecordingServer::~RecordingServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void RecordingServer::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<Recorded> RecordingServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void RecordingServer::Serve(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  // The raw target keeps the percent-encoding. "/a%20b?c=1" gives path "/a%20b" and query "c=1".
  std::string target = req.target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.body = req.body;
  Handler h;
  {
    // The request is stored before the answer goes out, so a caller holding a response finds it in
    // Requests(). The handler is copied and run outside the lock, so a slow one does not block
    // SetHandler or Requests.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    h = handler_;
  }
  if (h) {
    h(req, res);
  } else {
    res.status = 200;
    res.set_content(R"({"ok":true})", "application/json");
  }
}

void ApiTest::SetUp() {
  REQUIRE_SERVER(addr, "STATUS_TEST_REDIS_ADDR");
  auto built = init::redisdb::NewRedisDB({.Type = "", .Addrs = {addr}, .PoolSize = 4});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  redis_ = built->first;
  cleanup_ = built->second;
}

// Also runs after a failed SetUp, hence the checks for an unset redis_ and cleanup_.
void ApiTest::TearDown() {
  if (redis_ && !projects_.empty()) (void)redis_->HDel(context::Context::Background(), "authToken", projects_);
  if (cleanup_) cleanup_();
}

std::shared_ptr<Client> ApiTest::MakeClient(Config cfg) {
  auto client = NewClient(redis_, std::move(cfg));
  ClientPeer::SetClock(*client, [this] { return now_.load(); });
  return client;
}

std::string ApiTest::P(const std::string& name) const {
  return "api-test-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

void ApiTest::PutTokenText(const std::string& project, const std::string& text) {
  // "default" and "baseToken" are shared fields: never deleted by the tests.
  if (project != "default" && project != "baseToken") projects_.push_back(project);
  auto st = redis_->HSet(context::Context::Background(), "authToken", {{project, text}});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
}

void ApiTest::PutToken(const std::string& project, const std::string& type, const std::string& access,
                       int64_t expires) {
  // Values are inserted without JSON escaping, so they must not contain quotes or backslashes.
  PutTokenText(project, R"({"tokenType":")" + type + R"(","expiresAt":)" + std::to_string(expires) +
                            R"(,"accessToken":")" + access + R"("})");
}

void ApiTest::DelToken(const std::string& project) {
  auto st = redis_->HDel(context::Context::Background(), "authToken", {project});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
}

std::optional<std::string> ApiTest::TokenText(const std::string& project) {
  auto v = redis_->HGet(context::Context::Background(), "authToken", project);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace service::api::testing
