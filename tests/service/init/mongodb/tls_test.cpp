// TLS to the document store, set in the connection string, against the
// stack's TLS listener (STATUS_TEST_MONGO_TLS_ADDR: the test CA's server
// certificate, a client certificate of the test CA required).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "service/init/mongodb/collection.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace service::init::mongodb {
namespace {

using namespace std::chrono_literals;
using util::formatx::Sprintf;

class StoreTls : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_addr_ = testing_env::RequireServer("STATUS_TEST_MONGO_TLS_ADDR");
    plain_uri_ = testing_env::RequireServer("STATUS_TEST_MONGO_URI");
    dir_ = testing_env::RequireServer("STATUS_TEST_TLS_DIR");
  }
  // The URI of `addr` with these query options and a short server selection.
  static std::string Uri(const std::string& addr, const std::string& options) {
    return "mongodb://" + addr + "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000&" + options;
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Verified() const {
    return "tls=true&tlsCAFile=" + File("ca.pem") + "&tlsCertificateKeyFile=" + File("client-key.pem");
  }

  std::string tls_addr_, plain_uri_, dir_;
  context::Context ctx_ = context::Context::Background().WithTimeout(20s);
};

TEST_F(StoreTls, DocumentsGoThroughAVerifiedConnection) {
  const std::string port = tls_addr_.substr(tls_addr_.rfind(':') + 1);
  for (const std::string& addr : {tls_addr_, "localhost:" + port}) {
    SCOPED_TRACE(addr);
    config::Mongo cfg;
    cfg.Addr = Uri(addr, Verified());
    auto built = NewMongoDB(cfg);
    ASSERT_TRUE(built) << built.error().Text();
    auto& [client, cleanup] = *built;
    const std::string db = Sprintf("tlstest_%d", static_cast<int>(::getpid()));
    auto col = client->Database(db).Collection("node");
    auto saved = SaveOne(ctx_, col, Document{{"id", "a1"}, {"status", "运行"}});
    ASSERT_TRUE(saved) << saved.error().Text();
    auto got = FindByID<Document>(ctx_, col, "a1");
    ASSERT_TRUE(got);
    EXPECT_EQ(Value(*got), Value(Document{{"id", "a1"}, {"status", "运行"}}));
    EXPECT_TRUE(client->DropDatabase(ctx_, db));
    cleanup();
  }
}

// Every connection that is not verified TLS both ways fails the start with
// the ping error, the cause in the driver's words (a wrong CA is named as
// such; the others only as a server that could not be reached).
TEST_F(StoreTls, AnUnverifiedConnectionFailsTheStart) {
  const std::string plain_addr = plain_uri_.substr(10, plain_uri_.find('/', 10) - 10);
  struct Case {
    const char* what;
    std::string uri;
    std::string cause;
  } cases[] = {
      {"wrong CA",
       Uri(tls_addr_,
           "tls=true&tlsCAFile=" + File("other-ca.pem") + "&tlsCertificateKeyFile=" + File("client-key.pem")),
       "TLS handshake failed: certificate verify failed"},
      // The server ends the handshake; the driver only sees the connection go.
      {"no client certificate", Uri(tls_addr_, "tls=true&tlsCAFile=" + File("ca.pem")), "No suitable servers found"},
      {"plain TCP to the TLS port", Uri(tls_addr_, "tls=false"), "No suitable servers found"},
      {"TLS to the plain port", Uri(plain_addr, Verified()), "No suitable servers found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Mongo cfg;
    cfg.Addr = c.uri;
    auto built = NewMongoDB(cfg);
    ASSERT_FALSE(built);
    const std::string text = built.error().Text();
    EXPECT_EQ(text.rfind("Mongo客户端Ping错误: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace service::init::mongodb
