#include "service/pkg/auth/jwtauth/jwtauth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "service/errors/response.h"
#include "service/util/json/json.h"

namespace service::pkg::auth::jwtauth {
namespace {

using context::Context;
namespace json = util::json;

// Used both in New's options and in direct SignedString calls, so hand-built tokens verify under
// the same key and a refusal can be traced to the part that was changed.
constexpr const char* kKey = "test-signing-key";

// Whole seconds, the unit of the token's time claims, so the result compares directly with iat,
// nbf and exp.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Steps past `index` dots and decodes up to the next dot or the end of the text: for "h.p.s" and
// index 1, start is 2 and end is 3. The token must really have that segment, because npos + 1
// wraps to 0 and the search would start over at the first one.
json::Value DecodePart(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::size_t end = token.find('.', start);
  auto raw = Base64URLDecode(token.substr(start, end == std::string::npos ? std::string::npos : end - start));
  EXPECT_TRUE(raw.has_value());
  auto v = json::Parse(*raw);
  EXPECT_TRUE(v.has_value());
  return *v;
}

// Empty segments are kept, so "a.b." gives "a", "b" and "". Join therefore restores the exact
// text, and a token with its signature removed still counts as three segments.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

// A fatal assertion returns only from this helper: it keeps the lines below from dereferencing a
// null response, while the calling test carries on.
void ExpectUnauthorized(const errors::Error& err, const std::string& text) {
  EXPECT_EQ(err.Text(), text);
  ASSERT_NE(err.Response(), nullptr) << err.Text();
  EXPECT_EQ(err.Response()->Code, 401);
  EXPECT_EQ(err.Response()->StatusCode, 401);
  EXPECT_EQ(err.Response()->Message, text);
}

// Claims that pass every time check at `now`, with 600 seconds to spare so a slow run does not
// expire them. Tests then spoil a single field, which leaves one reason for a refusal.
CustomClaims FreshClaims(int64_t now) {
  CustomClaims c;
  c.IssuedAt = now;
  c.NotBefore = now;
  c.ExpiresAt = now + 600;
  c.Subject = "u1";
  c.ProjectID = "p1";
  return c;
}

TEST(JWTAuthTest, GeneratedTokenCarriesTheClaimsAndParsesBack) {
  auto auth = New(nullptr, {SetSigningKey(kKey), SetExpired(7200)});
  // The clock is read before and after the call, since the second may change in between; iat has
  // to lie within these two readings, ends included.
  const int64_t before = Now();
  auto info = auth->GenerateToken(Context::Background(), "proj-1", "user-1");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  const int64_t after = Now();
  const std::string token = (*info)->GetAccessToken();

  json::Value header = DecodePart(token, 0);
  // No signing method was configured, so this also pins HS512 as the default. Comparing the whole
  // object makes an additional header field fail too.
  EXPECT_EQ(header, json::Value({{"alg", "HS512"}, {"typ", "JWT"}}));
  json::Value payload = DecodePart(token, 1);
  std::map<std::string, bool> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys[it.key()] = true;
  // Comparing the full key set catches extra claims as well as missing ones: claims left unset
  // must be absent from the payload, not written as empty or zero.
  EXPECT_EQ(keys, (std::map<std::string, bool>{
                      {"exp", true}, {"iat", true}, {"nbf", true}, {"sub", true}, {"projectId", true}}));
  const auto iat = payload["iat"].get<int64_t>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(payload["nbf"].get<int64_t>(), iat);
  EXPECT_EQ(payload["exp"].get<int64_t>(), iat + 7200);
  EXPECT_EQ(payload["sub"], "user-1");
  EXPECT_EQ(payload["projectId"], "proj-1");
  EXPECT_EQ((*info)->GetExpiresAt(), iat + 7200);
  EXPECT_EQ((*info)->GetTokenType(), "Bearer");

  auto owner = auth->ParseUserID(Context::Background(), token);
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(owner->ProjectID, "proj-1");
  EXPECT_EQ(owner->UserID, "user-1");
}

TEST(JWTAuthTest, EncodeToJSONKeepsKeyOrderAndEscapesHTML) {
  auto auth = New(nullptr, {SetSigningKey(kKey)});
  auto info = auth->GenerateToken(Context::Background(), "p", "<u&>");
  ASSERT_TRUE(info.has_value());
  auto text = (*info)->EncodeToJSON();
  ASSERT_TRUE(text.has_value());
  // Built by hand as text because comparing parsed JSON objects would not notice a change in key
  // order.
  const std::string expected =
      "{\"access_token\":\"" + (*info)->GetAccessToken() +
      "\",\"token_type\":\"Bearer\",\"expires_at\":" + std::to_string((*info)->GetExpiresAt()) + "}";
  EXPECT_EQ(*text, expected);
  // The user id travels inside the payload with HTML characters escaped.
  auto raw = Base64URLDecode(Split((*info)->GetAccessToken())[1]);
  ASSERT_TRUE(raw.has_value());
  // Searches the raw payload, since parsing it would turn the escapes back into the plain
  // characters and hide the difference.
  EXPECT_NE(raw->find("\\u003cu\\u0026\\u003e"), std::string::npos) << *raw;
}

TEST(JWTAuthTest, EachConfiguredMethodSignsAndVerifies) {
  for (auto m : {SigningMethod::kHS256, SigningMethod::kHS384, SigningMethod::kHS512}) {
    auto auth = New(nullptr, {SetSigningKey(kKey), SetSigningMethod(m)});
    auto info = auth->GenerateToken(Context::Background(), "p", "u");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(DecodePart((*info)->GetAccessToken(), 0)["alg"], std::string(MethodName(m)));
    auto sig = Base64URLDecode(Split((*info)->GetAccessToken())[2]);
    ASSERT_TRUE(sig.has_value());
    // The signature length is the digest size in bytes: 256 / 8 = 32, 384 / 8 = 48 and 512 / 8 =
    // 64.
    EXPECT_EQ(sig->size(), m == SigningMethod::kHS256 ? 32u : m == SigningMethod::kHS384 ? 48u : 64u);
    EXPECT_TRUE(auth->ParseUserID(Context::Background(), (*info)->GetAccessToken()).has_value());
  }
  EXPECT_EQ(SigningMethodFromConfig("HS256"), SigningMethod::kHS256);
  EXPECT_EQ(SigningMethodFromConfig("HS384"), SigningMethod::kHS384);
  // Names are matched with case, so the lower-case form is not recognised and falls back to HS512
  // instead of selecting HS256.
  EXPECT_EQ(SigningMethodFromConfig("hs256"), SigningMethod::kHS512);
  EXPECT_EQ(SigningMethodFromConfig(""), SigningMethod::kHS512);
}

TEST(JWTAuthTest, KnownVectorMatchesIndependentHMAC) {
  // HS256 over a fixed input; the signature was computed independently
  // with the openssl command line (dgst -sha256 -hmac secret).
  CustomClaims c;
  // No time claim is set, so the token does not depend on the clock and can be compared with fixed
  // text. Any change in claim order, spacing or encoding alters these segments and the signature
  // over them.
  c.Subject = "1";
  c.ProjectID = "p";
  auto token = SignedString(SigningMethod::kHS256, c, "secret");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(Split(*token)[0], "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(Split(*token)[1], "eyJzdWIiOiIxIiwicHJvamVjdElkIjoicCJ9");
  EXPECT_EQ(Split(*token)[2], "qbvA2QzskzVK9MOCM2YbitOKweTzlfbCbqkhVYtOhLQ");
}

// Every way a token can be wrong, each refused with a 401 and its text.
TEST(JWTAuthTest, BadTokensAreRefused) {
  auto auth = New(nullptr, {SetSigningKey(kKey), SetSigningMethod(SigningMethod::kHS512)});
  const int64_t now = Now();
  auto good = SignedString(SigningMethod::kHS512, FreshClaims(now), kKey);
  ASSERT_TRUE(good.has_value());
  auto parts = Split(*good);

  // Replaces one segment of the good token and leaves the other two exactly as signed.
  auto with = [&](int index, std::string value) {
    auto p = parts;
    p[index] = std::move(value);
    return Join(p);
  };
  // Always yields a different character: 'A' becomes 'B' and anything else becomes 'A'. Both
  // belong to the base64url alphabet, so the segment does not fail merely for an illegal
  // character.
  auto flip_char = [](std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // The same claims as the good token apart from the subject, so only the signature can reveal the
  // swap.
  CustomClaims other_user = FreshClaims(now);
  other_user.Subject = "admin";
  auto payload_admin = json::Marshal(ToJSON(other_user));
  ASSERT_TRUE(payload_admin.has_value());

  // Starting two hours back keeps iat and nbf in the past; only the expiry, reset to five seconds
  // ago, is then wrong.
  CustomClaims expired = FreshClaims(now - 7200);
  expired.ExpiresAt = now - 5;
  CustomClaims future_nbf = FreshClaims(now);
  future_nbf.NotBefore = now + 600;
  CustomClaims future_iat = FreshClaims(now);
  future_iat.IssuedAt = now + 600;
  // Zero counts as unset, so nbf drops out and the issue time is the only claim left that can
  // fail.
  future_iat.NotBefore = 0;

  auto hs256 = SignedString(SigningMethod::kHS256, FreshClaims(now), kKey);
  auto wrong_key = SignedString(SigningMethod::kHS512, FreshClaims(now), "another-key");
  auto sign = [&](const CustomClaims& c) { return *SignedString(SigningMethod::kHS512, c, kKey); };
  const std::string none_header = Base64URLEncode("{\"alg\":\"none\",\"typ\":\"JWT\"}");
  const std::string rs_header = Base64URLEncode("{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
  const std::string no_alg_header = Base64URLEncode("{\"typ\":\"JWT\"}");
  // The good signature under a header that names HS256 instead.
  const std::string hs256_header = Base64URLEncode("{\"alg\":\"HS256\",\"typ\":\"JWT\"}");

  // The expected text matters as much as the refusal, because it shows which check stopped the
  // token. A prefix is used where the rest of the message varies or comes from a parser.
  struct Case {
    std::string name;
    std::string token;
    std::string text;  // exact text, or prefix when `prefix`
    bool prefix = false;
  };
  // With HS512 configured, another or an unknown alg gets the general invalid-token text and not
  // "signature is invalid", even beside the good signature. The flipped payload character accepts
  // any text, since the damage may show up in decoding, in JSON or in the signature. The expired
  // case fixes only the start because the count of seconds grows if the test runs slowly. Cases
  // that drop the signature keep the last dot; without it they would fail on the number of
  // segments instead.
  std::vector<Case> cases = {
      {"payload changed", with(1, Base64URLEncode(*payload_admin)), "signature is invalid"},
      {"payload char flipped", with(1, flip_char(parts[1], 5)), "", true},
      {"signature changed", with(2, flip_char(parts[2], 3)), "signature is invalid"},
      {"signature dropped", with(2, ""), "signature is invalid"},
      {"signature of another key", *wrong_key, "signature is invalid"},
      {"header claims HS256", with(0, hs256_header), "无效令牌"},
      {"alg none, no signature", none_header + "." + parts[1] + ".", "无效令牌"},
      {"alg none with the good signature", with(0, none_header), "无效令牌"},
      {"alg RS256", with(0, rs_header), "无效令牌"},
      {"alg missing", with(0, no_alg_header), "signing method (alg) is unspecified"},
      {"HS256 token where HS512 is configured", *hs256, "无效令牌"},
      {"expired", sign(expired), "token is expired by ", true},
      {"not valid yet", sign(future_nbf), "token is not valid yet"},
      {"issued in the future", sign(future_iat), "token used before issued"},
      {"garbage", "not a token", "token contains an invalid number of segments"},
      {"four segments", *good + ".x", "token contains an invalid number of segments"},
      {"header not base64url", with(0, "e30="), "malformed token: header: ", true},
      {"header not JSON", with(0, Base64URLEncode("nope")), "malformed token: header: ", true},
      {"header not an object", with(0, Base64URLEncode("[1]")), "malformed token: header is not a JSON object"},
      {"claims not JSON", with(1, Base64URLEncode("{")), "malformed token: claims: ", true},
      {"exp not a number", with(1, Base64URLEncode("{\"exp\":\"soon\"}")), "malformed token: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth->ParseUserID(Context::Background(), c.token);
    // Fatal, because the lines below read r.error(), which exists only on a refusal. The trace
    // above names the case that failed.
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.token;
    const auto* resp = r.error().Response();
    ASSERT_NE(resp, nullptr) << r.error().Text();
    EXPECT_EQ(resp->Code, 401);
    EXPECT_EQ(resp->StatusCode, 401);
    if (c.prefix) {
      EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
    } else {
      ExpectUnauthorized(r.error(), c.text);
    }
    // DestroyToken refuses the same tokens.
    EXPECT_FALSE(auth->DestroyToken(Context::Background(), c.token).has_value());
  }

  auto empty = auth->ParseUserID(Context::Background(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), ErrInvalidToken);
  ExpectUnauthorized(empty.error(), "无效令牌");
}

TEST(JWTAuthTest, ExpiryCountsWholeSecondsAndTheExpirySecondIsValid) {
  CustomClaims c;
  // Expiry is inclusive: a token with exp 1000 still passes at 1000 and first fails at 1001,
  // reported as 1s late.
  c.ExpiresAt = 1000;
  EXPECT_TRUE(c.ValidAt(999).has_value());
  EXPECT_TRUE(c.ValidAt(1000).has_value());
  auto one = c.ValidAt(1001);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "token is expired by 1s");
  // 3725 seconds are 3600 + 120 + 5, hence 1h2m5s. The next line shows that zero seconds are still
  // written after the minutes.
  EXPECT_EQ(c.ValidAt(1000 + 3725).error().Text(), "token is expired by 1h2m5s");
  EXPECT_EQ(c.ValidAt(1000 + 60).error().Text(), "token is expired by 1m0s");

  // The not-before second is inclusive as well. The claims accumulate in `c`: at 599 the expiry of
  // 1000 and the not-before of 500 both pass, so the last check can fail only on the issue time of
  // 600.
  c.NotBefore = 500;
  EXPECT_FALSE(c.ValidAt(499).has_value());
  EXPECT_TRUE(c.ValidAt(500).has_value());
  c.IssuedAt = 600;
  EXPECT_EQ(c.ValidAt(599).error().Text(), "token used before issued");

  // A token lifetime below zero issues tokens that are already expired.
  auto auth = New(nullptr, {SetSigningKey(kKey), SetExpired(-3)});
  // Issuing does not look at the lifetime: exp becomes iat - 3, and the token is refused only when
  // it is parsed.
  auto info = auth->GenerateToken(Context::Background(), "p", "u");
  ASSERT_TRUE(info.has_value());
  auto r = auth->ParseUserID(Context::Background(), (*info)->GetAccessToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("token is expired by ")) << r.error().Text();
  EXPECT_EQ(r.error().Response()->StatusCode, 401);
}

TEST(JWTAuthTest, ClaimVerifiersHonourRequiredFlags) {
  CustomClaims c;
  // On empty claims the flag alone decides: a missing claim passes when optional and fails when
  // required.
  EXPECT_TRUE(c.VerifyExpiresAt(5, false));
  EXPECT_FALSE(c.VerifyExpiresAt(5, true));
  EXPECT_FALSE(c.VerifyIssuedAt(5, true));
  EXPECT_FALSE(c.VerifyNotBefore(5, true));
  EXPECT_TRUE(c.VerifyAudience("x", false));
  EXPECT_FALSE(c.VerifyAudience("x", true));
  c.Audience = "svc";
  c.Issuer = "issuer";
  EXPECT_TRUE(c.VerifyAudience("svc", true));
  EXPECT_FALSE(c.VerifyAudience("svc2", true));
  // Optional excuses only a missing claim. One that is present must match in full, so "sv" does
  // not pass for "svc".
  EXPECT_FALSE(c.VerifyAudience("sv", false));
  EXPECT_TRUE(c.VerifyIssuer("issuer", true));
  EXPECT_FALSE(c.VerifyIssuer("Issuer", true));
}

TEST(JWTAuthTest, KeyFunctionDecidesAndCannotWidenTheMethod) {
  // A key function that refuses everything: its text is the answer.
  auto refusing = New(nullptr, {SetSigningKey(kKey), SetKeyfunc([](const Token&) -> errors::Result<std::string> {
                                  return errors::Fail("key lookup failed");
                                })});
  // Signing takes the configured key and never asks the key function, so this succeeds although
  // every lookup is refused.
  auto info = refusing->GenerateToken(Context::Background(), "p", "u");
  ASSERT_TRUE(info.has_value());
  auto r = refusing->ParseUserID(Context::Background(), (*info)->GetAccessToken());
  ASSERT_FALSE(r.has_value());
  ExpectUnauthorized(r.error(), "key lookup failed");

  // A key function that hands out the key for any method still cannot make
  // an unsigned token pass.
  auto lax = New(nullptr, {SetSigningKey(kKey), SetSigningMethod(SigningMethod::kHS256),
                           SetKeyfunc([](const Token&) -> errors::Result<std::string> { return std::string(kKey); })});
  auto hs = lax->GenerateToken(Context::Background(), "p", "u");
  ASSERT_TRUE(hs.has_value());
  EXPECT_TRUE(lax->ParseUserID(Context::Background(), (*hs)->GetAccessToken()).has_value());
  auto parts = Split((*hs)->GetAccessToken());
  // Reuses a valid payload under a header naming "none"; the trailing dot supplies the empty third
  // segment.
  std::string none = Base64URLEncode("{\"alg\":\"none\"}") + "." + parts[1] + ".";
  EXPECT_FALSE(lax->ParseUserID(Context::Background(), none).has_value());
  // And the parser alone refuses "none" even when a key is offered.
  auto parsed = Parse(
      none, [](const Token&) -> errors::Result<std::string> { return std::string(kKey); }, Now());
  ASSERT_FALSE(parsed.has_value());
  // Calling Parse directly shows that the refusal rests on the method itself and not on the key
  // function's choice.
  EXPECT_EQ(parsed.error().Text(), "signing method none is unavailable");
}

TEST(JWTAuthTest, LaterOptionsOverrideEarlierOnes) {
  auto auth = New(nullptr, {SetExpired(10), SetSigningKey("first"), SetExpired(20), SetSigningKey(kKey)});
  auto info = auth->GenerateToken(Context::Background(), "p", "u");
  ASSERT_TRUE(info.has_value());
  auto payload = DecodePart((*info)->GetAccessToken(), 1);
  // Options apply in list order, so the lifetime of 20 replaces 10.
  EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), 20);
  // A separate object that knows only kKey accepts the token, which proves that the second key did
  // the signing.
  auto check = New(nullptr, {SetSigningKey(kKey)});
  EXPECT_TRUE(check->ParseUserID(Context::Background(), (*info)->GetAccessToken()).has_value());
}

TEST(JWTAuthTest, MissingOrEmptyKeyNeitherSignsNorVerifies) {
  auto no_key = New(nullptr);
  auto r = no_key->GenerateToken(Context::Background(), "p", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "key is invalid");

  auto empty_key = New(nullptr, {SetSigningKey("")});
  EXPECT_FALSE(empty_key->GenerateToken(Context::Background(), "p", "u").has_value());
  // A token an attacker signed with the empty key is refused too.
  std::string header = Base64URLEncode("{\"alg\":\"HS512\",\"typ\":\"JWT\"}");
  // Fresh claims rule out the time checks as the cause of the refusal.
  auto claims = json::Marshal(ToJSON(FreshClaims(Now())));
  ASSERT_TRUE(claims.has_value());
  std::string forged = header + "." + Base64URLEncode(*claims) + ".";
  EXPECT_FALSE(empty_key->ParseUserID(Context::Background(), forged).has_value());
}

// A store in memory, to see what DestroyToken records and what ParseUserID
// asks; the Redis store is exercised against a real server in its own test.
class MemoryStore : public Storer {
 public:
  // The lock covers the flag and the map together. Records never lapse here; the duration is only
  // kept for the test to read.
  errors::Result<bool> Check(const Context&, const std::string& token) override {
    std::lock_guard lock(mu);
    if (fail) return errors::Fail("store down");
    return records.contains(token);
  }
  errors::Status Set(const Context&, const std::string& token, std::chrono::milliseconds expiration) override {
    std::lock_guard lock(mu);
    if (fail) return errors::Fail("store down");
    records[token] = expiration;
    return {};
  }
  std::mutex mu;
  bool fail = false;
  std::map<std::string, std::chrono::milliseconds> records;
};

TEST(JWTAuthTest, DestroyRecordsTheTokenUntilTheEndOfItsExpirySecond) {
  auto store = std::make_shared<MemoryStore>();
  auto auth = New(store, {SetSigningKey(kKey), SetExpired(100)});
  auto a = auth->GenerateToken(Context::Background(), "p", "u");
  // Another user id, because two tokens for the same user within one second would carry identical
  // claims and be the same text, and revoking one would revoke both.
  auto b = auth->GenerateToken(Context::Background(), "p", "u2");
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(auth->DestroyToken(Context::Background(), (*a)->GetAccessToken()).has_value());
  ASSERT_EQ(store->records.size(), 1u);
  auto ttl = store->records.begin()->second;
  // The expiry second itself is still valid, so the record must last until that second ends.
  // Issued at 1000 and destroyed at 1000.3, the token has exp 1100 and the record runs to 1101,
  // which is 100.7 s. The lower bound leaves room for a slow run.
  EXPECT_GT(ttl, std::chrono::seconds(99));
  EXPECT_LE(ttl, std::chrono::seconds(101));

  auto r = auth->ParseUserID(Context::Background(), (*a)->GetAccessToken());
  ASSERT_FALSE(r.has_value());
  ExpectUnauthorized(r.error(), "无效令牌");
  // Revocation applies to the one token text, not to the project or other tokens.
  EXPECT_TRUE(auth->ParseUserID(Context::Background(), (*b)->GetAccessToken()).has_value());

  store->fail = true;
  auto down = auth->ParseUserID(Context::Background(), (*b)->GetAccessToken());
  ASSERT_FALSE(down.has_value());
  // When the store cannot answer, a correctly signed token is refused, and the store's own text
  // comes through instead of the invalid-token one.
  EXPECT_EQ(down.error().Text(), "store down");
  EXPECT_FALSE(auth->DestroyToken(Context::Background(), (*b)->GetAccessToken()).has_value());
}

TEST(JWTAuthTest, WithoutStoreDestroySucceedsAndNothingIsRevoked) {
  auto auth = New(nullptr, {SetSigningKey(kKey)});
  auto a = auth->GenerateToken(Context::Background(), "p", "u");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(auth->DestroyToken(Context::Background(), (*a)->GetAccessToken()).has_value());
  // With nowhere to record it, a destroyed token stays usable until it expires.
  EXPECT_TRUE(auth->ParseUserID(Context::Background(), (*a)->GetAccessToken()).has_value());
}

TEST(Base64URLTest, RoundTripsAndRefusesNonCanonicalText) {
  // Lengths 0 to 6 cover each remainder modulo 3, the cases where padding would differ. The last
  // string needs its explicit length because it contains a zero byte.
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
    auto enc = Base64URLEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64URLDecode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, s);
  }
  // The 16 bits split into 62, 63 and 60, which hits both characters that differ from plain
  // base64.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("Zm9v=").has_value());
  EXPECT_FALSE(Base64URLDecode("Zm+v").has_value());
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("Z").has_value());
  EXPECT_TRUE(Base64URLDecode("Zg").has_value());
  // Two characters carry 12 bits, of which the last 4 must be zero: 'g' is 32 (100000), 'h' is 33
  // (100001). Accepting both would give one signature two token texts, while revocation is
  // recorded by text.
  EXPECT_FALSE(Base64URLDecode("Zh").has_value());  // same byte, stray low bits
}

}  // namespace
}  // namespace service::pkg::auth::jwtauth
