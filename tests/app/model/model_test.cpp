// The project data-access layer against the local document store: typed and
// generic reads, every write of the family, and the errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>

#include "app/model/task.h"
#include "service/init/mongodb/collection.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace app::model {
namespace {

using mongodb::Array;
using mongodb::Document;
using mongodb::Value;

// A stored object id fails here even though its hex form looks the same, because Get gives null
// for a value that is not a string. regex_match covers the whole text, so the length must be
// exactly 24.
bool IsHexID(const Value& v) {
  const auto* s = v.Get<std::string>();
  return s != nullptr && std::regex_match(*s, std::regex("[0-9a-f]{24}"));
}

// Gives every test a client and a database of its own on the server named by the environment
// variable, so tests can use the same table names and ids without meeting. Tests go through task_,
// and Insert writes through the store layer directly so that the setup does not depend on the Task
// methods being tested.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string uri = testing_env::RequireServer("STATUS_TEST_MONGO_URI");
    // Returning here leaves task_ null, which TearDown checks before it touches the database or
    // the cleanup function.
    if (uri.empty()) return;
    service::config::Mongo cfg;
    cfg.Addr = uri;
    cfg.PoolSize = 4;
    auto built = mongodb::NewMongoDB(cfg);
    ASSERT_TRUE(built) << built.error().Text();
    cleanup_ = built->second;
    task_ = std::make_unique<Task>(built->first, nullptr);
    // The process id and clock keep parallel runs apart, and the counter separates the tests of
    // one process: process 4242 might use mt4242_531200_0 and then mt4242_531207_1. The remainder
    // keeps the clock part below one million, so it fits an int.
    static std::atomic<int> n{0};
    db_ = service::util::formatx::Sprintf(
        "mt%d_%d_%d", static_cast<int>(getpid()),
        static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000), n++);
  }
  void TearDown() override {
    // SetUp may have stopped before making a client. The drop below uses a new background context
    // because the deadline of ctx_ runs from the start of the test and may have passed.
    if (!task_) return;
    (void)task_->DB->DropDatabase(Context::Background(), db_);
    // Runs after the drop, which still needs the client that this cleans up.
    cleanup_();
  }

  // Stores `doc` with its keys as given.
  void Insert(const std::string& table, Document doc) {
    auto r = mongodb::SaveOne(ctx_, task_->Collection(db_, table), Value(std::move(doc)));
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on and fails
    // at its later checks.
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Every document of `table` ("_id" read as "id").
  std::vector<Document> All(const std::string& table) {
    // An empty pipeline selects every document. On failure the list returned is empty, so callers
    // must check its size before indexing.
    auto r = task_->FindPipelineAny(ctx_, db_, table, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->List : std::vector<Document>{};
  }

  // googletest makes a new fixture object for each test, so these thirty seconds cover one whole
  // test and not each call.
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  std::unique_ptr<Task> task_;
  service::errors::CleanupFunc cleanup_;
  std::string db_;
};

// One asset with values at each nesting level that the typed read has to reach. Keys are spelled
// as stored, such as the lower-case "onlinesetting". timeoutTime is a date while connectTime is a
// text, because the record must hold either kind in such members.
Document FullAsset() {
  Document tag{{"id", "t1"},
               {"dataType", "number"},
               {"value", 3.5},
               {"groupname", "g"},
               {"logic", Document{{"a", int32_t{1}}}},
               {"rules", Document{{"hhigh", int32_t{90}}, {"highsetting", Document{{"on", true}}}}},
               {"timeoutWarn", Document{{"level", "高"}, {"warntype", "x"}, {"isglobal", true}}},
               {"filterfl", true},
               {"itemid", int64_t{42}}};
  Document rule{{"id", "r1"},
                {"type", int32_t{2}},
                {"disable", true},
                {"blackList", Array{Document{{"id", "n1"}, {"name", "一"}}}},
                {"fieldName", Array{"a", int32_t{1}}},
                {"blockSetting", Document{{"disable", true}, {"blockList", Array{Document{{"id", "b"}}}}}},
                {"executionSetting", Document{{"cronExpression", "0 * * * * ?"}}}};
  return Document{
      {"_id", "a1"},
      {"name", "泵"},
      {"model", "m1"},
      {"parent", Array{"p1", "p2"}},
      {"device",
       Document{{"driver", "modbus"},
                {"tags", Array{tag}},
                {"commands", Array{Document{{"id", "c1"}, {"name", "start"}}}},
                {"settings",
                 Document{{"interval", 1.5},
                          {"network", Document{{"timeout", int32_t{3}}, {"interval", int32_t{4}}}},
                          {"onlinesetting", Document{{"onlinetype", "tag"}, {"settings", Document{{"k", "v"}}}}}}}}},
      {"custom", Document{{"intervalTime", int32_t{30}}, {"YPMC", "y"}}},
      // Kept as an ordered document so that storing it leaves the nested "_id".
      {"models", Array{mongodb::OrderedDocument{{"_id", "m1"}, {"relations", Document{{"child", Array{"m2"}}}}}}},
      {"hasChild", true},
      {"computed", Document{{"auto", true}, {"extraTags", Array{Document{{"key", "k"}, {"value", "v"}}}}}},
      {"warning", Document{{"restrainWarning", true}, {"rules", Array{rule}}}},
      {"timeoutTime", mongodb::DateTime{1700000000000}},
      {"connectTime", "yesterday"},
      {"status", "运行"},
  };
}

TEST_F(ModelTest, FindPipelineNodeReadsEveryNestedLayout) {
  Insert("node", FullAsset());
  auto r = task_->FindPipelineNode(ctx_, db_, {});
  ASSERT_TRUE(r) << r.error().Detailed();
  ASSERT_EQ(r->Count, 1);
  // This has to stop the test on a wrong size, since the next line takes a reference to the first
  // element.
  ASSERT_EQ(r->List.size(), 1u);
  const NodeMongo& n = r->List[0];
  EXPECT_EQ(n.ID, "a1");
  EXPECT_EQ(n.Name, "泵");
  EXPECT_EQ(n.Parent, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(n.Device.Driver, "modbus");
  EXPECT_EQ(n.Device.Settings.Interval, 1.5);
  EXPECT_EQ(n.Device.Settings.Network.Timeout, 3);
  EXPECT_EQ(n.Device.Settings.OnlineSetting.OnlineType, "tag") << "lower-case BSON keys";
  EXPECT_EQ(n.Device.Settings.OnlineSetting.Settings.at("k"), Value("v"));
  ASSERT_EQ(n.Device.Tags.size(), 1u);
  const TagMongo& t = n.Device.Tags[0];
  EXPECT_EQ(t.Value, Value(3.5));
  EXPECT_EQ(t.GroupName, "g");
  // The comparison is with an int32 value, so the number must come back in its stored width; the
  // item id is checked as an int64 in the same way.
  EXPECT_EQ(t.Rules.HHigh, Value(int32_t{90}));
  EXPECT_EQ(t.Rules.HighSetting.at("on"), Value(true));
  EXPECT_EQ(t.TimeoutWarn.Level, "高");
  EXPECT_EQ(t.TimeoutWarn.IsGlobal, Value(true));
  EXPECT_TRUE(t.FilterFl);
  EXPECT_EQ(t.ItemID, Value(int64_t{42}));
  EXPECT_EQ(n.Device.Commands[0].Name, "start");
  EXPECT_EQ(n.Custom.IntervalTime, 30);
  EXPECT_EQ(n.Custom.YPMC, "y");
  ASSERT_EQ(n.Models.size(), 1u);
  EXPECT_EQ(n.Models[0].ID, "m1");
  EXPECT_EQ(n.Models[0].Relations.Child, (std::vector<std::string>{"m2"}));
  EXPECT_TRUE(n.HasChild);
  EXPECT_TRUE(n.Computed.Auto);
  EXPECT_EQ(n.Computed.ExtraTags[0].Value, "v");
  EXPECT_TRUE(n.Warning.RestrainWarning);
  const RuleMongo& rule = n.Warning.Rules.at(0);
  EXPECT_EQ(rule.Type, Value(int32_t{2}));
  EXPECT_EQ(rule.BlackList[0].Name, "一");
  // The list mixes a text and a number, and both must keep their kind.
  EXPECT_EQ(rule.FieldName, (Array{"a", int32_t{1}}));
  EXPECT_TRUE(rule.BlockSetting.Disable);
  EXPECT_EQ(rule.ExecutionSetting.CronExpression, "0 * * * * ?");
  EXPECT_EQ(n.TimeoutTime, Value(mongodb::DateTime{1700000000000})) << "any value kept as stored";
  EXPECT_EQ(n.ConnectTime, Value("yesterday"));
  // The document has no createTime, so the member reads as null and the read does not fail.
  EXPECT_TRUE(n.CreateTime.IsNull());
  EXPECT_EQ(n.Status, "运行");
}

TEST_F(ModelTest, FindPipelineNodeProjectionAndEmptyProject) {
  // A table with no documents is a success with a count of 0, unlike the single-document reads,
  // which report a missing document as an error.
  auto none = task_->FindPipelineNode(ctx_, db_, {});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->List.empty());

  Insert("node", FullAsset());
  Insert("node", Document{{"_id", "a2"}, {"model", "m2"}, {"name", "n2"}});
  // MongoDB keeps "_id" in a projection unless told otherwise, so the ids are still filled in
  // although the pipeline does not list them. The sort makes it certain that a1 is first and a2
  // second.
  Array pipeline{Document{{"$project", Document{{"model", int32_t{1}}, {"timeoutTime", int32_t{1}}}}},
                 Document{{"$sort", Document{{"_id", int32_t{1}}}}}};
  auto r = task_->FindPipelineNode(ctx_, db_, pipeline);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Count, 2);
  EXPECT_EQ(r->List[0].ID, "a1");
  EXPECT_EQ(r->List[0].Model, "m1");
  EXPECT_EQ(r->List[0].TimeoutTime, Value(mongodb::DateTime{1700000000000}));
  EXPECT_EQ(r->List[0].Name, "") << "left out by the pipeline";
  EXPECT_TRUE(r->List[0].Parent.empty());
  EXPECT_EQ(r->List[1].ID, "a2");
  // a2 never had the key, so asking for it in the projection yields null.
  EXPECT_TRUE(r->List[1].TimeoutTime.IsNull());
}

// One document that does not fit the record makes the whole read fail, even though the "good" one
// beside it decodes; no partial list is returned.
TEST_F(ModelTest, AStoredValueOfAnotherKindFailsTheWholeRead) {
  struct Case {
    const char* name;
    Document doc;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"model as number", Document{{"_id", "b1"}, {"model", int32_t{5}}}, "model"},
      {"parent as text", Document{{"_id", "b1"}, {"parent", "p1"}}, "parent"},
      {"id as object id", Document{{"_id", mongodb::ObjectID::New()}}, "_id"},
      {"nested tag name", Document{{"_id", "b1"}, {"device", Document{{"tags", Array{Document{{"name", true}}}}}}},
       "name"},
      {"document field", Document{{"_id", "b1"}, {"device", Document{{"tags", Array{Document{{"logic", "x"}}}}}}},
       "logic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty filter matches every document. Without this clearing, "good" and "b1" would collide
    // with the previous round's ids, and an earlier bad document could cause the failure being
    // checked.
    ASSERT_TRUE(task_->DeleteManyAny(ctx_, db_, "node", Value(Document{})));
    Insert("node", Document{{"_id", "good"}, {"model", "m1"}});
    Insert("node", c.doc);
    auto r = task_->FindPipelineNode(ctx_, db_, {});
    ASSERT_FALSE(r);
    // For nested faults the text must name the inner key itself: a tag whose name is true has to
    // give "error decoding key name", not merely mention the device.
    EXPECT_NE(r.error().Text().find(std::string("error decoding key ") + c.key), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().HasStack());
    // The text is the store layer's own.
    auto st = mongodb::FindPipeline<NodeMongo>(ctx_, task_->Collection(db_, "node"), {});
    // The same read made straight on the store layer must fail with identical text, so Task may
    // add a stack but must not reword the message.
    ASSERT_FALSE(st);
    EXPECT_EQ(r.error().Text(), st.error().Text());
  }
}

TEST_F(ModelTest, FindPipelineModelAndGenericReads) {
  Insert("model", Document{{"_id", "m1"},
                           {"name", "泵型"},
                           {"relations", Document{{"child", Array{"m2"}}, {"parent", Array{"m0"}}}},
                           {"device", Document{{"driver", "d"}}}});
  auto models = task_->FindPipelineModel(ctx_, db_, {});
  ASSERT_TRUE(models) << models.error().Text();
  ASSERT_EQ(models->Count, 1);
  EXPECT_EQ(models->List[0].ID, "m1");
  EXPECT_EQ(models->List[0].Relations.Parent, (std::vector<std::string>{"m0"}));
  EXPECT_EQ(models->List[0].Device.Driver, "d");

  Insert("event", Document{{"_id", "e1"}, {"sub", Document{{"_id", "x"}}}, {"n", int32_t{1}}});
  Insert("event", Document{{"_id", "e2"}, {"n", int32_t{2}}});
  // No table is named here: this form reads "event", where the two documents were just stored, and
  // Get below does the same.
  auto events = task_->FindPipeline(ctx_, db_, Array{Document{{"$sort", Document{{"n", int32_t{1}}}}}});
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->Count, 2);
  EXPECT_EQ(events->List[0].at("id"), Value("e1"));
  EXPECT_EQ(events->List[0].at("sub"), Value(Document{{"id", "x"}})) << "\"_id\" renamed at every depth";
  EXPECT_FALSE(events->List[0].contains("_id"));

  // The count is of what the pipeline lets through: of n = 1 and n = 2 only the second matches,
  // which gives 1.
  auto count =
      task_->FindCount(ctx_, task_->Collection(db_, "event"), Array{Document{{"$match", Document{{"n", int32_t{2}}}}}});
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 1);

  auto got = task_->Get(ctx_, db_, "e2");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("id"), Value("e2"));
  auto missing = task_->GetAny(ctx_, db_, "event", "nope");
  // A missing document is an error with its own code, so callers can tell it from a failing store
  // without comparing texts.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(service::errors::Code::kNotFound));
  EXPECT_EQ(missing.error().Text(), mongodb::kNoDocuments);
  EXPECT_TRUE(missing.error().HasStack());
}

// An "id" key is stored as "_id", a given "_id" is kept, and only a document with neither receives
// a generated text. The ordered document kind must follow the same rule.
TEST_F(ModelTest, CreateGivesAFreshHexIDUnlessTheDocumentNamesOne) {
  ASSERT_TRUE(task_->Create(ctx_, db_, Value(Document{{"k", "fresh"}})));
  ASSERT_TRUE(task_->Create(ctx_, db_, Value(Document{{"id", "mine"}, {"k", "named"}})));
  ASSERT_TRUE(task_->Create(ctx_, db_, Value(Document{{"_id", "given"}, {"k", "given"}})));
  ASSERT_TRUE(task_->CreateAny(ctx_, db_, "other", Value(mongodb::OrderedDocument{{"k", "ordered"}})));

  auto events = All("event");
  ASSERT_EQ(events.size(), 3u);
  std::map<std::string, Value> id_of;
  // The documents are looked up by "k" because the generated id cannot be known in advance and the
  // read promises no order.
  for (const auto& d : events) id_of[*d.at("k").Get<std::string>()] = d.at("id");
  EXPECT_TRUE(IsHexID(id_of["fresh"])) << "a text of 24 lower-case hex digits, not an object id";
  EXPECT_EQ(id_of["named"], Value("mine"));
  EXPECT_EQ(id_of["given"], Value("given"));
  auto other = All("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(IsHexID(other[0].at("id")));

  // The same id twice: the store's duplicate-key error, with the stack.
  auto dup = task_->Create(ctx_, db_, Value(Document{{"id", "mine"}}));
  // The second Create above already stored "mine" as "_id", which MongoDB keeps unique within a
  // collection.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().HasStack());
}

// Here "id" is not turned into "_id", in contrast to Create. The first document therefore reaches
// the store without an "_id" and gets an object id, while the second keeps its own.
TEST_F(ModelTest, SaveManyWithoutConvertKeepsIDKeys) {
  auto r = task_->SaveManyWithoutConvert(
      ctx_, db_, "raw",
      Array{Document{{"id", "keep"}, {"n", int32_t{1}}}, Document{{"_id", "own"}, {"n", int32_t{2}}}});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->InsertedIDs.size(), 2u);
  EXPECT_TRUE(r->InsertedIDs[0].Is<mongodb::ObjectID>()) << "the store's own id for a document without \"_id\"";
  EXPECT_EQ(r->InsertedIDs[1], Value("own"));

  auto kept =
      task_->FindCount(ctx_, task_->Collection(db_, "raw"), Array{Document{{"$match", Document{{"id", "keep"}}}}});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, 1) << "\"id\" stored as a key of its own";
  // The filter uses the returned object id itself; its hex text is a different kind and would
  // match nothing.
  auto by_oid = task_->FindCount(ctx_, task_->Collection(db_, "raw"),
                                 Array{Document{{"$match", Document{{"_id", r->InsertedIDs[0]}}}}});
  ASSERT_TRUE(by_oid);
  EXPECT_EQ(*by_oid, 1);

  auto empty = task_->SaveManyWithoutConvert(ctx_, db_, "raw", Array{});
  // An empty list is refused with an error, not accepted as a save of nothing, so callers must
  // check for it first.
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().HasStack());
}

// The steps run on the same three documents and each relies on what the earlier ones left behind,
// so moving or removing one changes the values expected further down.
TEST_F(ModelTest, UpdatesReplaceAndDeletes) {
  for (const char* id : {"u1", "u2", "u3"}) Insert("event", Document{{"_id", id}, {"n", int32_t{0}}, {"g", "a"}});
  // Gives the "n" of a document, or a text that tells two cases apart: "missing" when Get fails,
  // "absent" when the document is there without that key.
  auto n_of = [&](const std::string& id) -> Value {
    auto d = task_->Get(ctx_, db_, id);
    if (!d) return Value("missing");
    auto it = d->find("n");
    return it == d->end() ? Value("absent") : it->second;
  };

  ASSERT_TRUE(task_->Update(ctx_, db_, "u1", Value(Document{{"n", int32_t{1}}})));  // wrapped in "$set"
  EXPECT_EQ(n_of("u1"), Value(int32_t{1}));
  EXPECT_EQ(task_->Get(ctx_, db_, "u1")->at("g"), Value("a")) << "other keys kept";

  // A document that already holds an operator is applied as it is: n goes from 0 to 5.
  ASSERT_TRUE(task_->UpdateAny(ctx_, db_, "event", "u2", Value(Document{{"$inc", Document{{"n", int32_t{5}}}}})));
  EXPECT_EQ(n_of("u2"), Value(int32_t{5}));

  ASSERT_TRUE(task_->UpdateAllAny(ctx_, db_, "event", Value(Document{{"g", "b"}})));
  for (const char* id : {"u1", "u2", "u3"}) EXPECT_EQ(task_->Get(ctx_, db_, id)->at("g"), Value("b")) << id;

  ASSERT_TRUE(task_->Replace(ctx_, db_, "u3", Value(Document{{"only", true}})));
  auto replaced = task_->Get(ctx_, db_, "u3");
  ASSERT_TRUE(replaced);
  // Replacing removes "n" and "g" and leaves only the id and the new key. The counts and deletes
  // below depend on u3 having lost its "g".
  EXPECT_EQ(*replaced, (Document{{"id", "u3"}, {"only", true}}));
  ASSERT_TRUE(task_->ReplaceAny(ctx_, db_, "event", "nobody", Value(Document{{"x", int32_t{1}}})))
      << "no match is not an error";

  auto res =
      task_->UpdateManyWithResult(ctx_, db_, "event", Value(Document{{"g", "b"}}), Value(Document{{"n", int32_t{9}}}));
  ASSERT_TRUE(res) << res.error().Text();
  // Only u1 and u2 still have "g" equal to "b", hence 2.
  EXPECT_EQ(res->MatchedCount, 2);
  ASSERT_TRUE(
      task_->UpdateMany(ctx_, db_, "event", Value(Document{{"_id", "u1"}}), Value(Document{{"n", int32_t{7}}})));
  EXPECT_EQ(n_of("u1"), Value(int32_t{7}));
  // A null filter is refused so that it cannot turn into an update of every document. An empty
  // document is a different thing and does match everything, as the last delete of this test
  // shows.
  auto refused = task_->UpdateMany(ctx_, db_, "event", Value(), Value(Document{{"n", int32_t{1}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), mongodb::kConditionsOrItemEmpty);
  EXPECT_TRUE(refused.error().HasStack());

  // Sent unchanged: an upsert with an operator document inserts; a plain
  // document is not wrapped in "$set" and the driver refuses it.
  UpdateOptions upsert;
  // No u9 exists yet, so without this option the update would match nothing and insert nothing.
  upsert.Upsert = true;
  ASSERT_TRUE(task_->UpdateManyWithOption(ctx_, db_, "event", Value(Document{{"_id", "u9"}}),
                                          Value(Document{{"$set", Document{{"n", int32_t{3}}}}}), upsert));
  EXPECT_EQ(n_of("u9"), Value(int32_t{3}));
  auto plain = task_->UpdateManyWithOption(ctx_, db_, "event", Value(Document{{"_id", "u1"}}),
                                           Value(Document{{"n", int32_t{4}}}), UpdateOptions{});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().HasStack());
  // The refused update must not have touched u1, which keeps the 7 set earlier and not 4.
  EXPECT_EQ(n_of("u1"), Value(int32_t{7}));

  ASSERT_TRUE(task_->Delete(ctx_, db_, "u1"));
  EXPECT_EQ(n_of("u1"), Value("missing"));
  ASSERT_TRUE(task_->DeleteAny(ctx_, db_, "event", "u2"));
  // Both remaining carriers of "g" are gone by now, so this delete matches no document and must
  // still succeed.
  ASSERT_TRUE(task_->DeleteMany(ctx_, db_, Value(Document{{"g", "b"}})));
  // u3 lost "g" when it was replaced.
  auto left = All("event");
  std::set<std::string> ids;
  for (const auto& d : left) ids.insert(*d.at("id").Get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"u3", "u9"}));
  ASSERT_TRUE(task_->DeleteManyAny(ctx_, db_, "event", Value(Document{})));
  EXPECT_TRUE(All("event").empty());
}

TEST_F(ModelTest, FailuresOfAnUnreachableStoreCarryTheStack) {
  service::config::Mongo cfg;
  // Nothing is expected to listen on port 1, and the 200 ms limits make the failure arrive long
  // before the thirty seconds of ctx_ run out.
  cfg.Addr = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  auto client = mongodb::Client::Open(cfg);
  // Opening must succeed although no server answers: the connection problem appears only with the
  // first operation.
  ASSERT_TRUE(client) << client.error().Text();
  Task offline(*client, nullptr);
  auto r = offline.FindPipelineNode(ctx_, db_, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasStack());
  auto st = mongodb::FindPipeline<NodeMongo>(ctx_, offline.Collection(db_, "node"), {});
  ASSERT_FALSE(st);
  // The store layer's own error has no stack, which shows that the one checked above was added by
  // Task.
  EXPECT_FALSE(st.error().HasStack());
  EXPECT_NE(r.error().Detailed(), r.error().Text()) << "the stack is shown by the detailed form only";

  // With no client at all, the call has to come back with an error and a stack instead of
  // dereferencing the null pointer.
  Task no_client(nullptr, nullptr);
  auto created = no_client.Create(ctx_, db_, Value(Document{}));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().HasStack());
}

// Needs no server, so it does not use the fixture. The same record has two sets of keys: "id" and
// "onlineSetting" in JSON, "_id" and "onlinesetting" in the store.
TEST(Records, JSONFormUsesJSONKeysAndChecksKinds) {
  NodeMongo n;
  n.ID = "a1";
  n.Model = "m1";
  n.Device.Settings.OnlineSetting.OnlineType = "tag";
  // The number counts milliseconds from the Unix epoch, so 0 has to come out as the first second
  // of 1970.
  n.TimeoutTime = mongodb::DateTime{0};
  auto j = ToJSON(n);
  EXPECT_EQ(j["id"], "a1");
  EXPECT_FALSE(j.contains("_id"));
  EXPECT_EQ(j["device"]["settings"]["onlineSetting"]["onlineType"], "tag");
  EXPECT_EQ(j["timeoutTime"], "1970-01-01T00:00:00Z");
  // This holds only while the JSON object keeps insertion order; sorted keys would put "computed"
  // or another earlier name first.
  EXPECT_EQ(j.begin().key(), "id") << "fields in declared order";

  auto text = service::util::json::Marshal(j);
  ASSERT_TRUE(text);
  auto back_read = service::util::json::Unmarshal<NodeMongo>(*text);
  ASSERT_TRUE(back_read.has_value());
  NodeMongo back = std::move(*back_read);
  EXPECT_EQ(back.ID, "a1");
  EXPECT_EQ(back.Device.Settings.OnlineSetting.OnlineType, "tag");

  auto st = service::util::json::Unmarshal<NodeMongo>(R"({"model":5})");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("NodeMongo.model"), std::string::npos) << st.error().Text();
  // The fault sits three levels down, in a list element, where "logic" must be an object and gets
  // a list; the key must still be named.
  st = service::util::json::Unmarshal<NodeMongo>(R"({"device":{"tags":[{"logic":[1]}]}})");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("logic"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace app::model
