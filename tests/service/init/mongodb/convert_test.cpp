/*
 * Runs tables of inputs through the two id renamers and the filter cleaner and compares each
 * result with an expected Value. A table row carries a name, an input and the wanted output, and
 * the test's loop prints the name and the actual result on a mismatch. The rows fix which of two
 * rival keys survives, how deep a rename reaches, and that the renamers leave an OrderedDocument
 * alone. Rows share no state, so their order doesn't matter.
 */
#include "service/init/mongodb/convert.h"

#include <gtest/gtest.h>

#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {
namespace {

std::string Show(const Value& v) { return util::formatx::Sprintf("%v", v); }

struct Case {
  const char* name;
  Value in;
  Value want;
};

TEST(ConvertKeyUnderlineID, RenamesIDAtEveryDepth) {
  Case cases[] = {
      {"_id wins over id", Document{{"_id", "a"}, {"id", "b"}}, Document{{"id", "a"}}},
      {"nested", Document{{"x", Document{{"_id", "c"}}}}, Document{{"x", Document{{"id", "c"}}}}},
      {"value converted too", Document{{"_id", Document{{"_id", 1}}}}, Document{{"id", Document{{"id", 1}}}}},
      {"in arrays", Array{Document{{"_id", 1}}, Array{Document{{"_id", 2}, {"k", "v"}}}, "t"},
       Array{Document{{"id", 1}}, Array{Document{{"id", 2}, {"k", "v"}}}, "t"}},
      {"ordered untouched", OrderedDocument{{"_id", 1}}, OrderedDocument{{"_id", 1}}},
      {"ordered inside map untouched", Document{{"o", OrderedDocument{{"_id", 1}}}},
       Document{{"o", OrderedDocument{{"_id", 1}}}}},
      {"scalars", "_id", "_id"},
  };
  // The streamed message is evaluated only when the comparison fails, so the second conversion
  // costs nothing on a pass.
  for (auto& c : cases)
    EXPECT_EQ(ConvertKeyUnderlineID(c.in), c.want) << c.name << ": " << Show(ConvertKeyUnderlineID(c.in));
}

// The direction depends on depth: the outermost map goes from id to _id, while maps below it go
// from _id to id. An outermost list has no such map, so its element {id: 2} stays as it is.
TEST(ConvertKeyID, RenamesTopLevelIDOnlyAndNestedBack) {
  Case cases[] = {
      {"spec example", Document{{"id", "a"}, {"sub", Document{{"_id", "c"}}}},
       Document{{"_id", "a"}, {"sub", Document{{"id", "c"}}}}},
      {"id wins over _id", Document{{"id", "a"}, {"_id", "b"}}, Document{{"_id", "a"}}},
      {"no id", Document{{"k", Array{Document{{"_id", 1}}}}}, Document{{"k", Array{Document{{"id", 1}}}}}},
      {"top-level list elements as ConvertKeyUnderlineID", Array{Document{{"_id", 1}}, Document{{"id", 2}}},
       Array{Document{{"id", 1}}, Document{{"id", 2}}}},
      {"ordered untouched", OrderedDocument{{"id", 1}}, OrderedDocument{{"id", 1}}},
  };
  for (auto& c : cases) EXPECT_EQ(ConvertKeyID(c.in), c.want) << c.name << ": " << Show(ConvertKeyID(c.in));
}

TEST(RemoveEmptyOrNilArray, CleansFilters) {
  // A map whose $in or $nin is empty or null turns into this marker as a whole, even with other
  // keys beside it. The enclosing map then drops the key that held it, which is how {model: {$in:
  // []}, a: 1} becomes {a: 1}.
  const Value marker = std::string(kDropBadValueEmptyArray);
  Case cases[] = {
      {"empty $in drops the key", Document{{"model", Document{{"$in", Array{}}}}, {"a", 1}}, Document{{"a", 1}}},
      {"empty $or removed", Document{{"$or", Array{}}}, Document{}},
      {"xId renamed", Document{{"nodeId", "x"}}, Document{{"node._id", "x"}}},
      {"id renamed", Document{{"id", "x"}}, Document{{"_id", "x"}}},
      {"null $nin", Document{{"$nin", nullptr}, {"b", 2}}, marker},
      {"filled $in kept as is", Document{{"$in", Array{Document{{"id", 1}}}}},
       Document{{"$in", Array{Document{{"id", 1}}}}}},
      {"empty non-operator list kept", Document{{"tags", Array{}}}, Document{{"tags", Array{}}}},
      {"or of emptied branches", Document{{"$or", Array{Document{{"m", Document{{"$in", Array{}}}}}}}}, Document{}},
      {"branch kept, empty one dropped",
       Document{{"$and", Array{Document{{"modelId", "m"}}, Document{{"x", Document{{"$nin", Array{}}}}}}}},
       Document{{"$and", Array{Document{{"model._id", "m"}}}}}},
      {"marker stays inside a list", Array{Document{{"$in", Array{}}}, 3}, Array{marker, 3}},
      {"scalars unchanged", int32_t{4}, int32_t{4}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(RemoveEmptyOrNilArray(c.in), c.want) << c.name << ": " << Show(RemoveEmptyOrNilArray(c.in));
  }
}

}  // namespace
}  // namespace service::init::mongodb
