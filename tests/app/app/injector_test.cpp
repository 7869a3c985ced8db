// The wiring against the local stack: what is built, what is shared, and
// what is closed (and in which order) on success and on every failing step.
#include "app/app/injector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/bll/task_peer.h"
#include "app/config/config.h"
#include "service/context/context.h"
#include "testing/env.h"

namespace app::app {
namespace {

using service::errors::Constructed;

using testing_env::ClosedPort;

// Wraps a real constructor: records that it ran, and that its clean-up ran.
template <typename T>
std::function<Constructed<T>()> Watch(const std::string& name, std::function<Constructed<T>()> real,
                                      std::vector<std::string>& made, std::vector<std::string>& closed) {
  return [=, &made, &closed]() -> Constructed<T> {
    made.push_back(name);
    auto built = real();
    if (!built) return built;
    auto cleanup = std::move(built->second);
    built->second = [name, cleanup, &closed] {
      closed.push_back(name);
      if (cleanup) cleanup();
    };
    return built;
  };
}

// Builds one client alone; its clean-up, or the constructor's error.
template <typename T>
service::errors::Result<service::errors::CleanupFunc> Open(const std::function<Constructed<T>()>& make) {
  auto built = make();
  if (!built) return std::unexpected(built.error());
  return built->second;
}

class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(mqtt, "STATUS_TEST_MQTT_ADDR");
    REQUIRE_SERVER(redis, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(mongo, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(influx, "STATUS_TEST_INFLUX_URL");
    auto& c = config::C;
    c = {};
    c.Redis.Addrs = {redis};
    c.Mongo.Addr = mongo;
    c.MQTT.Host = mqtt.substr(0, mqtt.rfind(':'));
    c.MQTT.Port = std::stoi(mqtt.substr(mqtt.rfind(':') + 1));
    c.TSDB.DBType = "INFLUX";
    c.TSDB.DBName = "status";
    c.TSDB.Influx.Protocol = "http";
    c.TSDB.Influx.Addr = influx;
    c.JWTAuth.SigningKey = "wiring-key";
  }
  void TearDown() override { config::C = {}; }

  Constructors Watched() {
    auto real = DefaultConstructors();
    return {.Redis = Watch("redis", real.Redis, made_, closed_),
            .Mongo = Watch("mongo", real.Mongo, made_, closed_),
            .Cron = Watch<std::shared_ptr<service::init::cron::Scheduler>>(
                "cron",
                [this, real] {
                  auto built = real.Cron();
                  if (built) scheduler_ = built->first;
                  return built;
                },
                made_, closed_),
            .MQ = Watch("mq", real.MQ, made_, closed_),
            .TSDB = Watch("tsdb", real.TSDB, made_, closed_)};
  }

  std::vector<std::string> made_, closed_;
  std::shared_ptr<service::init::cron::Scheduler> scheduler_;
};

TEST_F(Wiring, BuildsEverythingOnceSharedAndClosesInReverse) {
  auto built = BuildInjector(Watched());
  ASSERT_TRUE(built) << built.error().Text();
  auto& [inj, cleanup] = *built;
  EXPECT_EQ(made_, (std::vector<std::string>{"redis", "mongo", "cron", "mq", "tsdb"}));

  const auto& task = *inj.TaskBll;
  const auto& tym = *inj.TYMBll;
  ASSERT_TRUE(task.Auth && task.TaskModel && task.C && task.Mq && task.APIClient);
  EXPECT_EQ(task.C, tym.C);
  EXPECT_EQ(task.Mq, tym.Mq);
  EXPECT_EQ(task.APIClient, tym.APIClient);
  EXPECT_EQ(task.TaskModel->DB, tym.DB);
  EXPECT_EQ(task.TaskModel->RedisDB, tym.RedisDB);
  EXPECT_TRUE(tym.TSDBClient);
  EXPECT_EQ(::app::bll::TaskPeer::PendingCount(*inj.TaskBll), 0u);
  // The scheduler runs before any job is added.
  ASSERT_TRUE(scheduler_);
  EXPECT_TRUE(scheduler_->Running());

  EXPECT_TRUE(closed_.empty());
  cleanup();
  EXPECT_EQ(closed_, (std::vector<std::string>{"tsdb", "mq", "cron", "mongo", "redis"}));
  EXPECT_FALSE(scheduler_->Running());
}

// The business objects read nothing from the configuration themselves: the
// wiring hands each the values that say who it is.
TEST_F(Wiring, HandsTheConfiguredIdentityToTheBusinessObjects) {
  auto& c = config::C;
  c.YJID = "yj-wiring";
  c.ProjectId = "p-wiring";
  c.TYMModelID = "m-wiring";
  c.TSDB.DBName = "db-wiring";
  c.Cluster.Group = "g-wiring";
  auto built = BuildInjector(Watched());
  ASSERT_TRUE(built) << built.error().Text();
  const auto& task = *built->first.TaskBll;
  const auto& tym = *built->first.TYMBll;
  EXPECT_EQ(task.YJID, "yj-wiring");
  EXPECT_EQ(task.Group, "g-wiring");
  EXPECT_EQ(task.Jobs.GroupName(), "g-wiring");
  EXPECT_EQ(tym.ProjectId, "p-wiring");
  EXPECT_EQ(tym.TYMModelID, "m-wiring");
  EXPECT_EQ(tym.DBName, "db-wiring");
  EXPECT_EQ(tym.Jobs.GroupName(), "g-wiring");
  built->second();
}

TEST_F(Wiring, AFailingStepClosesWhatEarlierStepsOpenedAndReturnsItsError) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> breakIt;
    std::vector<std::string> made, closed;
    const char* error_part;
  } cases[] = {
      {"redis",
       [](auto& c) { c.Redis.Addrs = {"127.0.0.1:" + std::to_string(ClosedPort())}; },
       {"redis"},
       {},
       "Redis客户端Ping错误"},
      {"mongo", [](auto& c) { c.Mongo.Addr = "nomongo://127.0.0.1"; }, {"redis", "mongo"}, {"redis"}, ""},
      {"mq",
       [](auto& c) { c.MQTT.Port = ClosedPort(); },
       {"redis", "mongo", "cron", "mq"},
       {"cron", "mongo", "redis"},
       ""},
      {"tsdb",
       [](auto& c) { c.TSDB.Influx.Addr = "http://127.0.0.1:" + std::to_string(ClosedPort()); },
       {"redis", "mongo", "cron", "mq", "tsdb"},
       {"mq", "cron", "mongo", "redis"},
       ""},
  };
  const config::Config good = config::C;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::C = good;
    c.breakIt(config::C);
    made_.clear();
    closed_.clear();
    scheduler_.reset();

    // The error is the failing constructor's own, unchanged.
    const std::string name = c.name;
    auto real = DefaultConstructors();
    auto direct = name == "redis"   ? Open(real.Redis)
                  : name == "mongo" ? Open(real.Mongo)
                  : name == "mq"    ? Open(real.MQ)
                                    : Open(real.TSDB);
    if (direct) (*direct)();
    ASSERT_FALSE(direct) << "the broken " << name << " section still builds";

    auto make = Watched();
    auto built = BuildInjector(make);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(), direct.error().Text());
    EXPECT_NE(built.error().Text().find(c.error_part), std::string::npos) << built.error().Text();
    EXPECT_EQ(made_, c.made);
    EXPECT_EQ(closed_, c.closed);
    if (scheduler_) {
      EXPECT_FALSE(scheduler_->Running()) << "the scheduler is stopped";
    }
  }
}

// The signing method: exactly "HS256" or "HS384", anything else HS512.
TEST_F(Wiring, AuthSignsWithTheConfiguredMethod) {
  auto redis = DefaultConstructors().Redis();
  ASSERT_TRUE(redis) << redis.error().Text();
  struct Case {
    const char* configured;
    const char* alg;
  } cases[] = {{"HS256", "HS256"}, {"HS384", "HS384"}, {"HS512", "HS512"}, {"hs256", "HS512"}, {"", "HS512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    config::C.JWTAuth.SigningMethod = c.configured;
    config::C.JWTAuth.Expired = 60;
    auto auth = InitAuth(redis->first);
    auto ctx = service::context::Context::Background().WithTimeout(std::chrono::seconds(5));
    auto tok = auth->GenerateToken(ctx, "p", "u");
    ASSERT_TRUE(tok) << tok.error().Text();
    std::string token = (*tok)->GetAccessToken();
    // The header is base64url of {"alg":...,"typ":"JWT"}; decode it plainly.
    std::string head = token.substr(0, token.find('.'));
    std::string json;
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int bits = 0, acc = 0;
    for (char ch : head) {
      acc = (acc << 6) | static_cast<int>(abc.find(ch));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        json.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    EXPECT_NE(json.find(std::string("\"alg\":\"") + c.alg + "\""), std::string::npos) << json;
    auto owner = auth->ParseUserID(ctx, token);
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(owner->UserID, "u");
  }
  redis->second();
}

// The parent context of the service's own bus calls: empty under MQTT; under
// AMQP it carries the configured exchange and queue names, and without
// either name nothing is opened.
TEST_F(Wiring, TheBusContextCarriesTheRabbitNamesAndRequiresThem) {
  {
    auto built = BuildInjector(Watched());
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ(built->first.TaskBll->BusCtx.Value("exchange"), nullptr);
    EXPECT_EQ(built->first.TYMBll->BusCtx.Value("queue"), nullptr);
    built->second();
  }
  REQUIRE_SERVER(amqp, "STATUS_TEST_AMQP_ADDR");
  auto& c = config::C;
  c.MQ.MQType = "Rabbit";
  c.RabbitMQ.Host = amqp.substr(0, amqp.rfind(':'));
  c.RabbitMQ.Port = std::stoi(amqp.substr(amqp.rfind(':') + 1));
  c.RabbitMQ.Username = c.RabbitMQ.Password = "guest";
  c.RabbitMQ.Exchange = "wiring-ex";
  c.RabbitMQ.Queue = "wiring-qu";
  {
    auto built = BuildInjector(Watched());
    ASSERT_TRUE(built) << built.error().Text();
    for (const auto* ctx : {&built->first.TaskBll->BusCtx, &built->first.TYMBll->BusCtx}) {
      EXPECT_EQ(ctx->StringValue("exchange"), "wiring-ex");
      EXPECT_EQ(ctx->StringValue("queue"), "wiring-qu");
    }
    built->second();
  }
  for (auto [ex, qu] : {std::pair{"", "wiring-qu"}, std::pair{"wiring-ex", ""}}) {
    c.RabbitMQ.Exchange = ex;
    c.RabbitMQ.Queue = qu;
    made_.clear();
    auto built = BuildInjector(Watched());
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().Text().find("RabbitMQ.Exchange 和 RabbitMQ.Queue 不能为空"), std::string::npos)
        << built.error().Text();
    EXPECT_TRUE(made_.empty()) << "nothing is opened";
  }
}

}  // namespace
}  // namespace app::app
