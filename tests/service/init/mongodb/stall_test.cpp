// A stalled document store: the process of the local stack's store is
// paused (SIGSTOP), its connections stay open and nothing answers. Every
// call must end at its caller's deadline, and the client must work again
// once the store resumes. Runs alone (it pauses the shared store).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "service/init/mongodb/collection.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace service::init::mongodb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::formatx::Sprintf;

// Pauses a process for its lifetime; resumes it however the test ends.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { ok_ = ::kill(pid_, SIGSTOP) == 0; }
  ~Paused() { Resume(); }
  void Resume() {
    if (ok_) ::kill(pid_, SIGCONT);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  bool ok_ = false;
};

UpdateOneModel SetStatus(const std::string& id, const std::string& status) {
  return {Document{{"_id", id}}, Document{{"$set", Document{{"status", status}}}}, true};
}

TEST(MongoStall, CallsEndAtTheirDeadlineAndTheClientRecovers) {
  REQUIRE_SERVER(uri, "STATUS_TEST_MONGO_URI");
  REQUIRE_SERVER(pid_text, "STATUS_TEST_MONGO_PID");
  const pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(pid, 0);

  // One pooled connection, so the operations after the stall run on the
  // very driver client whose connection the deadline cut.
  config::Mongo cfg;
  cfg.Addr = uri;
  cfg.PoolSize = 1;
  auto built = NewMongoDB(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  auto [client, cleanup] = std::move(*built);
  ASSERT_EQ(client->SocketTimeout(), 60s);  // far longer than the deadlines below
  const std::string db = Sprintf("mongostall_%d", static_cast<int>(getpid()));
  auto col = client->Database(db).Collection("node");
  auto ok_ctx = [] { return context::Context::Background().WithTimeout(30s); };
  ASSERT_TRUE(BulkWrite(ok_ctx(), col, {SetStatus("a1", "停止"), SetStatus("a2", "停止")}));

  {
    Paused paused(pid);
    ASSERT_TRUE(paused.ok()) << "cannot pause the store, pid " << pid;

    // Each kind of call: a bulk write, a read, a ping.
    struct Case {
      const char* name;
      std::function<std::optional<errors::Error>(const context::Context&)> call;
    } cases[] = {
        {"bulk write",
         [&](const context::Context& ctx) -> std::optional<errors::Error> {
           auto r = BulkWrite(ctx, col, {SetStatus("a1", "运行"), SetStatus("a2", "运行")});
           if (r) return std::nullopt;
           return r.error().Err;
         }},
        {"find by id",
         [&](const context::Context& ctx) -> std::optional<errors::Error> {
           auto st = FindByID<Document>(ctx, col, "a1");
           if (st) return std::nullopt;
           return st.error();
         }},
        {"ping",
         [&](const context::Context& ctx) -> std::optional<errors::Error> {
           auto st = client->Ping(ctx);
           if (st) return std::nullopt;
           return st.error();
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto ctx = context::Context::Background().WithTimeout(1500ms);
      auto start = Clock::now();
      auto err = c.call(ctx);
      auto took = Clock::now() - start;
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->Is(errors::Code::kDeadlineExceeded)) << err->Text();
      EXPECT_GE(took, 1400ms);
      EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_EQ(client->InUse(), 0u);
    }
  }

  // Resumed: the same pooled client connects again and every call works.
  auto start = Clock::now();
  auto r = BulkWrite(ok_ctx(), col, {SetStatus("a1", "通讯中断"), SetStatus("a2", "通讯中断")});
  ASSERT_TRUE(r) << r.error().Err.Text();
  EXPECT_EQ(r->MatchedCount, 2);
  auto d = FindByID<Document>(ok_ctx(), col, "a2");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("status"), Value("通讯中断"));
  EXPECT_TRUE(client->Ping(ok_ctx()));
  EXPECT_LT(Clock::now() - start, 15s);

  (void)client->DropDatabase(ok_ctx(), db);
  cleanup();
}

}  // namespace
}  // namespace service::init::mongodb
