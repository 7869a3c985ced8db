/*
 * Runs the Redis-backed revocation store against a real server, first alone and then behind the
 * JWT auth object. The fixture opens a client, picks a random key prefix for each test and closes
 * the client afterwards. Keys are read back through the same client, beside the store, so key
 * layout and lifetime are checked independently of the store's own answers.
 */
#include "service/pkg/auth/jwtauth/redisx/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "service/errors/response.h"
#include "testing/env.h"

namespace service::pkg::auth::jwtauth::redisx {
namespace {

using context::Context;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(addr, "STATUS_TEST_REDIS_ADDR");
    config::Redis cfg;
    cfg.Addrs = {addr};
    auto built = init::redisdb::NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    client_ = built->first;
    cleanup_ = built->second;
    // A prefix of its own per run, so reruns never see old records.
    prefix_ = "test:jwt:" + std::to_string(std::random_device{}()) + ":";
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, before a client and its cleanup existed.
    if (cleanup_) cleanup_();
  }

  // Remaining lifetime in milliseconds. Redis itself answers -1 for a key without expiry and -2
  // for a missing key, so -100 marks a failed call without being mistaken for either.
  int64_t PTTL(const std::string& key) {
    auto p = client_->Pipeline();
    p->Do({"PTTL", key});
    auto replies = p->Exec(Context::Background());
    EXPECT_TRUE(replies.has_value());
    if (!replies || replies->empty() || !(*replies)[0]) return -100;
    return (*replies)[0]->integer;
  }

  std::shared_ptr<init::redisdb::Client> client_;
  errors::CleanupFunc cleanup_;
  std::string prefix_;
};

TEST_F(StoreTest, SetCheckDeleteUseThePrefixedKey) {
  auto store = NewStore(client_, prefix_);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto absent = store->Check(ctx, "tok-a");
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(store->Set(ctx, "tok-a", std::chrono::seconds(30)).has_value());
  // Reads the full key directly, which proves that the store put the prefix in front.
  auto value = client_->Get(ctx, prefix_ + "tok-a");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "1");
  int64_t ttl = PTTL(prefix_ + "tok-a");
  // Five seconds of slack for a slow server, yet tight enough to catch seconds sent as
  // milliseconds.
  EXPECT_GT(ttl, 25000);
  EXPECT_LE(ttl, 30000);
  EXPECT_TRUE(*store->Check(ctx, "tok-a"));
  EXPECT_FALSE(*store->Check(ctx, "tok-b"));

  // Zero expiration: recorded without time to live.
  ASSERT_TRUE(store->Set(ctx, "tok-b", std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(PTTL(prefix_ + "tok-b"), -1);

  EXPECT_TRUE(*store->Delete(ctx, "tok-a"));
  // Delete reports whether a record was there, so the second call gives false without being an
  // error.
  EXPECT_FALSE(*store->Delete(ctx, "tok-a"));
  EXPECT_FALSE(*store->Check(ctx, "tok-a"));
  // This record has no expiry and would stay on the server if it were not deleted here.
  EXPECT_TRUE(*store->Delete(ctx, "tok-b"));
}

TEST_F(StoreTest, RevocationRoundTripThroughJWTAuth) {
  auto store = NewStore(client_, prefix_);
  auto auth = New(store, {SetExpired(60), SetSigningKey("round-trip-key"), SetSigningMethod(SigningMethod::kHS256)});
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto first = auth->GenerateToken(ctx, "proj", "user");
  ASSERT_TRUE(first.has_value());
  // A second token of the same user, one second later so the two differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = auth->GenerateToken(ctx, "proj", "user");
  ASSERT_TRUE(second.has_value());
  // With equal texts, revoking the first would also revoke the second and the check on the second
  // below would fail.
  ASSERT_NE((*first)->GetAccessToken(), (*second)->GetAccessToken());

  auto owner = auth->ParseUserID(ctx, (*first)->GetAccessToken());
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(owner->ProjectID, "proj");
  EXPECT_EQ(owner->UserID, "user");

  ASSERT_TRUE(auth->DestroyToken(ctx, (*first)->GetAccessToken()).has_value());
  // The record outlives the token's expiry second by less than a second.
  int64_t ttl = PTTL(prefix_ + (*first)->GetAccessToken());
  // The record ends with the expiry second: issued at 1000.0 and destroyed at 1001.1, it lasts
  // until 1061, or 59.9 s. The sleep above accounts for the missing second.
  EXPECT_GT(ttl, 58000);
  EXPECT_LE(ttl, 61000);

  auto revoked = auth->ParseUserID(ctx, (*first)->GetAccessToken());
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error(), ErrInvalidToken);
  EXPECT_EQ(revoked.error().Response()->StatusCode, 401);
  EXPECT_TRUE(auth->ParseUserID(ctx, (*second)->GetAccessToken()).has_value());

  EXPECT_TRUE(*store->Delete(ctx, (*first)->GetAccessToken()));
  // Revocation exists only as the store's record: once that is deleted, the unexpired token is
  // accepted again.
  EXPECT_TRUE(auth->ParseUserID(ctx, (*first)->GetAccessToken()).has_value());
}

TEST_F(StoreTest, RedisFailureIsReturned) {
  // A cancelled context makes every Redis call fail: the store passes the
  // error on and the token is not treated as valid or revoked.
  auto store = NewStore(client_, prefix_);
  auto auth = New(store, {SetSigningKey("k")});
  // Issued under a live context, so the token itself is good and the failure below comes from the
  // cancelled one.
  auto token = auth->GenerateToken(Context::Background(), "p", "u");
  ASSERT_TRUE(token.has_value());
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = auth->ParseUserID(ctx, (*token)->GetAccessToken());
  ASSERT_FALSE(r.has_value());
  // The original code survives, so callers can tell a cancelled lookup from a revoked token.
  EXPECT_EQ(r.error().code(), errors::Code::kCanceled) << r.error().Text();
  EXPECT_FALSE(auth->DestroyToken(ctx, (*token)->GetAccessToken()).has_value());
}

}  // namespace
}  // namespace service::pkg::auth::jwtauth::redisx
