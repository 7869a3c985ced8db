/*
 * Checks the connection pool and the answers of the sql layer against a driver that lives inside
 * the test, so neither a server nor a network is involved. Each test registers a TestDriver under
 * a name and opens a pool on it; statements then pass from the pool through a connector to
 * TestConn, which picks its behaviour from the statement's text. Driver, connectors and
 * connections share one Counters object, so a test can see from outside how many connections the
 * pool made, closed and used at once.
 */
#include "service/init/taos/sql/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace service::init::taos::sql {
namespace {

using namespace std::chrono_literals;
using context::Context;

// A driver inside the test: "sleep" statements take 50 ms, "fail ..."
// statements fail with their text; it counts connections and statements in
// flight.
struct Counters {
  // Atomic because connections run on several threads at once. connects and closes only grow, so
  // equal values mean that as many connections were closed as were made.
  std::atomic<int> connects{0}, closes{0}, in_flight{0}, peak{0};
};

class TestConn final : public driver::Conn {
 public:
  explicit TestConn(std::shared_ptr<Counters> c) : c_(std::move(c)) {}
  // Goes through Query so that "sleep" and "fail ..." statements act the same through either
  // method. On success the result is the row count of the fixed answer, which is 2.
  errors::Result<int64_t> Exec(const context::Context&, const std::string& q) override {
    STATUS_TRY(auto a, Query({}, q));
    return static_cast<int64_t>(a.Rows.size());
  }
  errors::Result<driver::Answer> Query(const context::Context&, const std::string& q) override {
    int now = ++c_->in_flight;
    // Raises peak to now without losing a higher value from another thread: a failed exchange
    // reloads p, and the loop ends once p is at least now. With p = 2 and now = 3 it stores 3; if
    // another thread has stored 4 meanwhile, p becomes 4 and nothing is written.
    for (int p = c_->peak; now > p && !c_->peak.compare_exchange_weak(p, now);) {
    }
    if (q == "sleep") std::this_thread::sleep_for(50ms);
    // Counted down before the answer is returned, so peak measures statements being executed and
    // not answers that a caller still holds open.
    --c_->in_flight;
    if (q.starts_with("fail ")) return errors::Fail(q.substr(5));
    return driver::Answer{.Columns = {"a", "b"},
                          .Types = {"INT", "VARCHAR"},
                          .Rows = {{int64_t{1}, std::string("x")}, {nullptr, std::string("y")}}};
  }
  errors::Status Close() override {
    ++c_->closes;
    return {};
  }

 private:
  std::shared_ptr<Counters> c_;
};

class TestDriver final : public driver::Driver {
 public:
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  errors::Result<std::shared_ptr<driver::Connector>> OpenConnector(const std::string& dsn) override {
    if (dsn == "bad") return errors::Fail("test: bad data source name");
    struct C final : driver::Connector {
      std::shared_ptr<Counters> c;
      errors::Result<std::unique_ptr<driver::Conn>> Connect(const context::Context&) override {
        ++c->connects;
        return std::unique_ptr<driver::Conn>(std::make_unique<TestConn>(c));
      }
    };
    auto c = std::make_shared<C>();
    c->c = counters;
    return std::shared_ptr<driver::Connector>(c);
  }
};

// Registering a name again must put the new driver in place of the old one: PoolTest reuses
// "test-pool" in its loop and reads the counters of the latest driver, which would stay at zero if
// the first one were kept.
std::shared_ptr<TestDriver> Fresh(const std::string& name) {
  auto d = std::make_shared<TestDriver>();
  Register(name, d);
  return d;
}

TEST(OpenTest, DriversAreFoundByNameAndRefuseBadNames) {
  Fresh("test-open");
  auto unknown = Open("no-such-driver", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "sql: unknown driver \"no-such-driver\"");
  auto bad = Open("test-open", "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "test: bad data source name");
  auto names = Drivers();
  EXPECT_NE(std::find(names.begin(), names.end(), "test-open"), names.end());
  // Opening connects nobody.
  auto d = Fresh("test-open");
  ASSERT_TRUE(Open("test-open", "ok").has_value());
  EXPECT_EQ(d->counters->connects, 0);
}

TEST(PoolTest, OpenConnectionsStayWithinTheLimitAndAreReused) {
  struct Case {
    int limit;
    int want_peak;  // with 12 statements at once
  };
  // A limit of 0 means no limit, so all twelve statements are expected to run at once. The exact
  // peaks rely on the 50 ms sleep, which is long enough for the threads to overlap.
  for (Case c : {Case{3, 3}, Case{1, 1}, Case{0, 12}}) {
    auto d = Fresh("test-pool");
    auto db = *Open("test-pool", "ok");
    db->SetMaxOpenConns(c.limit);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 12; ++i)
      threads.emplace_back([&] {
        if (!db->Exec(Context::Background().WithTimeout(10s), "sleep")) ++failed;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0) << c.limit;
    EXPECT_EQ(d->counters->peak, c.want_peak) << c.limit;
    if (c.limit > 0) {
      // The pool may make fewer connections than the limit allows but never more, although twelve
      // statements run; the rest have to wait and reuse one.
      EXPECT_LE(d->counters->connects, c.limit);
      EXPECT_GT(db->GetStats().WaitCount, 0);
    }
    auto stats = db->GetStats();
    EXPECT_EQ(stats.InUse, 0);
    EXPECT_EQ(stats.OpenConnections, stats.Idle);
    ASSERT_TRUE(db->Close().has_value());
    EXPECT_EQ(db->GetStats().OpenConnections, 0);
    EXPECT_EQ(d->counters->closes, d->counters->connects) << c.limit;
  }
}

TEST(PoolTest, AnOpenAnswerHoldsItsConnection) {
  Fresh("test-hold");
  auto db = *Open("test-hold", "ok");
  db->SetMaxOpenConns(1);
  auto rows = db->Query(Context::Background(), "select");
  ASSERT_TRUE(rows.has_value());
  // The only connection is taken: a statement waits for it until its deadline.
  auto start = std::chrono::steady_clock::now();
  auto waited = db->Exec(Context::Background().WithTimeout(150ms), "select");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code(), errors::Code::kDeadlineExceeded);
  // Ten milliseconds below the timeout, as slack for timing. An immediate refusal would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  ASSERT_TRUE(rows->Close().has_value());
  EXPECT_TRUE(db->Exec(Context::Background().WithTimeout(1s), "select").has_value());
  // Destroying an answer gives the connection back too.
  { auto dropped = db->Query(Context::Background(), "select"); }
  // With a limit of one this would run into its deadline if the dropped answer still held the
  // connection.
  EXPECT_TRUE(db->Exec(Context::Background().WithTimeout(1s), "select").has_value());
}

TEST(RowsTest, ColumnsTypesAndRowsInOrder) {
  Fresh("test-rows");
  auto db = *Open("test-rows", "ok");
  auto rows = db->Query(Context::Background(), "select");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows->Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*rows->ColumnTypeNames(), (std::vector<std::string>{"INT", "VARCHAR"}));
  EXPECT_FALSE(rows->Values().has_value()) << "no row before Next";
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(*rows->Values(), (std::vector<Value>{int64_t{1}, std::string("x")}));
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(*rows->Values(), (std::vector<Value>{nullptr, std::string("y")}));
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Close().has_value());
  EXPECT_TRUE(rows->Close().has_value()) << "closing twice is harmless";
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Columns().error().Text(), "sql: rows are closed");
}

TEST(ErrorsTest, DriverErrorsPassUnchangedAndAClosedPoolRefuses) {
  auto d = Fresh("test-errors");
  auto db = *Open("test-errors", "ok");
  auto failed = db->Exec(Context::Background(), "fail [0x2662] Table does not exist");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "[0x2662] Table does not exist");
  auto failed_query = db->Query(Context::Background(), "fail boom");
  ASSERT_FALSE(failed_query.has_value());
  EXPECT_EQ(failed_query.error().Text(), "boom");
  EXPECT_EQ(db->GetStats().InUse, 0) << "a failed query gives its connection back";

  auto cancelled = Context::Background().WithCancel();
  // Cancels before the statement starts, so Exec must report the cancellation although a
  // connection is free.
  cancelled.second();
  EXPECT_EQ(db->Exec(cancelled.first, "select").error().code(), errors::Code::kCanceled);

  ASSERT_TRUE(db->Close().has_value());
  auto closed = db->Exec(Context::Background(), "select");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "sql: database is closed");
  EXPECT_EQ(db->Query(Context::Background(), "select").error().Text(), "sql: database is closed");
  auto again = db->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "sql: database is closed");
}

TEST(ErrorsTest, AnAnswerOutlivingItsPoolClosesItsConnection) {
  auto d = Fresh("test-outlive");
  auto db = *Open("test-outlive", "ok");
  auto rows = db->Query(Context::Background(), "select");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(db->Close().has_value());
  // Closing the pool leaves the connection of an open answer alone, so its rows can still be read;
  // closing the answer then closes the connection instead of returning it to the pool.
  EXPECT_EQ(d->counters->closes, 0);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Close().has_value());
  EXPECT_EQ(d->counters->closes, 1);
  EXPECT_EQ(db->GetStats().OpenConnections, 0);
}

}  // namespace
}  // namespace service::init::taos::sql
