// Which project ids may name a database: the store's rules and its reserved
// databases.
#include "app/bll/store_sink.h"

#include <gtest/gtest.h>

#include <string>

namespace app::bll {
namespace {

TEST(ValidDatabaseName, RefusesWhatNoProjectMayName) {
  struct Case {
    std::string name;
    bool ok;
    std::string why;  // a part of the error text
  };
  const Case cases[] = {
      {"p1", true, ""},
      {"项目-1_a", true, ""},
      {std::string(63, 'p'), true, ""},
      {"administration", true, ""},  // only the whole name is reserved
      {"configs", true, ""},
      {"localhost", true, ""},
      {"", false, "empty database name"},
      {std::string(64, 'p'), false, "longer than 63 bytes"},
      {"a.b", false, "character from"},
      {"a$b", false, "character from"},
      {"admin", false, "reserved database name: admin"},
      {"local", false, "reserved database name: local"},
      {"config", false, "reserved database name: config"},
      {"Admin", false, "reserved database name: Admin"},
      {"CONFIG", false, "reserved database name: CONFIG"},
      {"lOcAl", false, "reserved database name: lOcAl"},
  };
  for (const auto& c : cases) {
    auto got = StoreSink::ValidDatabaseName(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok && !got) {
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << got.error().Text();
    }
  }
  // A long name is quoted up to a bound in its error.
  auto long_name = StoreSink::ValidDatabaseName(std::string(100'000, 'p'));
  ASSERT_FALSE(long_name);
  EXPECT_LT(long_name.error().Text().size(), 400u);
  EXPECT_NE(long_name.error().Text().find("...(100000 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace app::bll
