// Collection helpers, bulk write, start-up and deadlines against the local
// document store (STATUS_TEST_MONGO_URI).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "service/errors/wrap.h"
#include "service/init/mongodb/bson_codec.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mongodb/driver.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace service::init::mongodb {
namespace {

using namespace std::chrono_literals;
using util::formatx::Sprintf;
using Clock = std::chrono::steady_clock;

// Exercises the collection helpers, bulk writes, updates by id list, client start-up and deadlines
// on a real store. The fixture opens a client and gives each test its own database; InsertRaw and
// Raw go past the helpers straight to the driver, so what a helper stored or renamed can be seen
// unaltered. Write tests seed with InsertRaw or InsertAssets, call a helper, then compare its
// counts and errors with the stored documents. Tests that need other limits build a second client
// on the same database. The start-up tests work without a store, using closed ports or clients
// that are opened but not pinged.
std::string Show(const Value& v) { return Sprintf("%v", v); }

// Process id, clock and counter together keep the databases of parallel runs and of successive
// tests apart.
std::string UniqueDB() {
  static std::atomic<int> n{0};
  return Sprintf("mongotest_%d_%d_%d", static_cast<int>(getpid()),
                 static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 100000), n++);
}

// Number of open file descriptors of this process.
int OpenFDs() {
  // The count includes "." and ".." and the descriptor that reads the directory. The offset is the
  // same each time, so the results are good for comparing with each other, not as absolute
  // numbers. If the directory cannot be opened the answer is 0.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Linux lists one entry per thread here, plus the two dot entries.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Gives each test a client with four pooled connections and a fresh database name. Without a store
// address client_ stays null, which is why the test bodies check it first.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = testing_env::RequireServer("STATUS_TEST_MONGO_URI");
    if (uri_.empty()) return;
    config::Mongo cfg;
    cfg.Addr = uri_;
    cfg.PoolSize = 4;
    auto built = NewMongoDB(cfg);
    ASSERT_TRUE(built) << built.error().Text();
    client_ = built->first;
    cleanup_ = built->second;
    db_ = UniqueDB();
  }
  void TearDown() override {
    // A test may reset client_ to show that it closed the client itself. The drop uses a context
    // without a deadline, since ctx_ may be spent.
    if (!client_) return;
    (void)client_->DropDatabase(context::Context::Background(), db_);
    cleanup_();
  }

  Collection Col(const std::string& name = "node") { return client_->Database(db_).Collection(name); }

  // Writes documents exactly as given (no id rewriting).
  void InsertRaw(const std::string& name, const std::vector<Document>& docs) {
    // The lease must outlive the collection handle, which belongs to the leased driver client. The
    // explicit destroy below runs before the lease leaves scope.
    auto lease = client_->Driver().Acquire(ctx_);
    ASSERT_TRUE(lease);
    mongoc_collection_t* c = mongoc_client_get_collection(lease->get(), db_.c_str(), name.c_str());
    for (const auto& d : docs) {
      auto b = EncodeDocument(Value(d));
      // An ASSERT here ends this helper, not the calling test; the failure is recorded all the
      // same.
      ASSERT_TRUE(b) << b.error().Text();
      bson_error_t err{};
      EXPECT_TRUE(mongoc_collection_insert_one(c, b->get(), nullptr, nullptr, &err)) << err.message;
    }
    mongoc_collection_destroy(c);
  }

  // The documents as stored, by "_id".
  std::map<std::string, Document> Raw(const std::string& name = "node") {
    std::map<std::string, Document> out;
    // Takes a new context instead of ctx_, so stored data can be inspected whatever is left of the
    // fixture's time.
    auto lease = client_->Driver().Acquire(context::Context::Background().WithTimeout(20s));
    EXPECT_TRUE(lease);
    if (!lease) return out;
    mongoc_collection_t* c = mongoc_client_get_collection(lease->get(), db_.c_str(), name.c_str());
    // An empty filter selects the whole collection.
    BSONPtr filter(bson_new());
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr);
    const bson_t* doc = nullptr;
    // The document belongs to the cursor and is valid until the next step, so it is decoded inside
    // the loop.
    while (mongoc_cursor_next(cur, &doc)) {
      auto d = DecodeDocument(doc);
      EXPECT_TRUE(d);
      if (!d) continue;
      const Value& id = d->at("_id");
      // Text ids are used as they are, others in their printed form. A test looks up an object id
      // with Show for that reason.
      std::string key = id.Is<std::string>() ? *id.Get<std::string>() : Show(id);
      out.emplace(key, std::move(*d));
    }
    bson_error_t err{};
    // The loop ends the same way at the end of the data and on an error, so the cursor has to be
    // asked which it was. Without this a broken read would pass for an empty collection.
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    return out;
  }

  std::string uri_;
  std::string db_;
  std::shared_ptr<Client> client_;
  errors::CleanupFunc cleanup_;
  // Counts from the construction of the fixture. Tests that need longer build their own context.
  context::Context ctx_ = context::Context::Background().WithTimeout(20s);
};

// --- Round trips and reads ----------------------------------------------------------

Document AllKinds() {
  // Holds pairs that a careless codec would merge: a small int64 next to an int32, and 4.0 next to
  // integers. The nested "_id" keys are there to show the renaming below the top level.
  return Document{
      {"id", "k1"},
      {"null", nullptr},
      {"t", true},
      {"i32", int32_t{-7}},
      {"i64", int64_t{1} << 40},
      {"small64", int64_t{3}},
      {"dbl", 2.5},
      {"whole", 4.0},
      {"text", "停止 <&>"},
      {"date", DateTime{1700000000123}},
      {"oid", *ObjectID::FromHex("65a1b2c3d4e5f60718293a4b")},
      {"arr", Array{int32_t{1}, "x", int64_t{2}, Document{{"_id", "c"}}}},
      {"sub", Document{{"_id", "c"}, {"deep", Document{{"d", DateTime{-5}}}}}},
      {"empty", Document{}},
  };
}

// Saves one document, then looks at it twice: as stored, through Raw, and as read back by
// FindByID. Both comparisons cover the kinds and integer widths.
TEST_F(Store, EveryKindRoundTripsThroughSaveOneAndFindByID) {
  if (!client_) return;
  auto saved = SaveOne(ctx_, Col(), AllKinds());
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->InsertedID, Value("k1"));

  // Stored: "id" became "_id" at the top only; nested documents carry "id".
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  Document want_stored = AllKinds();
  want_stored.erase("id");
  want_stored["_id"] = "k1";
  // On the way in, a nested "_id" turns into "id", the opposite of what happens to the key at the
  // top.
  want_stored["sub"] = Document{{"id", "c"}, {"deep", Document{{"d", DateTime{-5}}}}};
  want_stored["arr"] = Array{int32_t{1}, "x", int64_t{2}, Document{{"id", "c"}}};
  EXPECT_EQ(Value(raw["k1"]), Value(want_stored)) << Show(raw["k1"]);

  // Read back: the same value, kinds and widths included, with "id".
  auto got = FindByID<Document>(ctx_, Col(), "k1");
  ASSERT_TRUE(got);
  Document want = AllKinds();
  // Nested keys were already stored as "id", so reading cannot bring the original "_id" back. The
  // expectation differs from the input in these two places.
  want["sub"] = Document{{"id", "c"}, {"deep", Document{{"d", DateTime{-5}}}}};
  want["arr"] = Array{int32_t{1}, "x", int64_t{2}, Document{{"id", "c"}}};
  EXPECT_EQ(Value(*got), Value(want)) << Show(*got);

  // Without an id the document gets a fresh object id, which is returned.
  auto fresh = SaveOne(ctx_, Col(), Document{{"name", "n"}});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  ASSERT_TRUE(fresh->InsertedID.Is<ObjectID>());
  // The returned id must be the one actually stored, not just any object id.
  EXPECT_TRUE(Raw().contains(Show(fresh->InsertedID)));

  // A second document with the same id is refused by the server.
  auto dup = SaveOne(ctx_, Col(), Document{{"id", "k1"}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("duplicate"), std::string::npos) << dup.error().Text();
}

TEST_F(Store, FindByIDRenamesIDAndReportsAMissingDocument) {
  if (!client_) return;
  auto oid = ObjectID::New();
  // The first document has both "_id" and a key "id" of its own, which SaveOne could not produce.
  // On reading, "_id" wins and the stored "b" is gone from the result.
  InsertRaw("node", {Document{{"_id", "a"}, {"id", "b"}, {"x", Document{{"_id", "c"}}}},
                     Document{{"_id", oid}, {"name", "by object id"}}});

  auto got = FindByID<Document>(ctx_, Col(), "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(Value(*got), Value(Document{{"id", "a"}, {"x", Document{{"id", "c"}}}}));

  auto any = FindByID<Value>(ctx_, Col(), "a");
  ASSERT_TRUE(any);
  // Reading into a generic Value must apply the same renaming as reading into a Document.
  EXPECT_EQ(*any, Value(*got));

  // The id is matched as text: an object id with the same hex is not found.
  for (const std::string& id : {std::string("zz"), oid.Hex()}) {
    auto st = FindByID<Document>(ctx_, Col(), id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(errors::Code::kNotFound));
    EXPECT_EQ(st.error().Text(), kNoDocuments);
  }
}

// A typed record for the pipeline reads, filled by the FromBSON overload below.
struct NodeRec {
  std::string ID;
  std::string Model;
  int64_t N = 0;
};
// The type_identity argument carries no data; it names the target type so that overloads for other
// records can share the function name. Records decode from the stored keys, hence "_id" here where
// generic documents show "id". The first field that fails ends the decoding with its error.
Result<NodeRec> FromBSON(const Document& d, std::type_identity<NodeRec>) {
  NodeRec r;
  STATUS_TRY(r.ID, DecodeField<std::string>(d, "_id"));
  STATUS_TRY(r.Model, DecodeField<std::string>(d, "model"));
  STATUS_TRY(r.N, DecodeField<int64_t>(d, "n"));
  return r;
}

TEST_F(Store, FindPipelineReadsGenericDocumentsAndRecords) {
  if (!client_) return;
  InsertRaw("node", {
                        Document{{"_id", "a1"}, {"model", "m1"}, {"n", int32_t{1}}, {"extra", "x"}},
                        Document{{"_id", "a2"}, {"model", "m1"}, {"n", int32_t{3}}},
                        Document{{"_id", "a3"}, {"model", "m2"}, {"n", int32_t{2}}},
                    });
  // The sort is an OrderedDocument because key order has a meaning there. The result must be a2 (n
  // = 3) before a1 (n = 1), and the projection drops "extra".
  Array pipeline{
      Document{{"$match", Document{{"model", "m1"}}}},
      OrderedDocument{{"$sort", OrderedDocument{{"n", int32_t{-1}}}}},
      Document{{"$project", Document{{"model", int32_t{1}}, {"n", int32_t{1}}}}},
  };
  auto docs = FindPipeline<Document>(ctx_, Col(), pipeline);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ(Value((*docs)[0]), Value(Document{{"id", "a2"}, {"model", "m1"}, {"n", int32_t{3}}}));
  EXPECT_EQ(Value((*docs)[1]), Value(Document{{"id", "a1"}, {"model", "m1"}, {"n", int32_t{1}}}));

  // An empty pipeline has no stage that narrows anything, so it reads the whole collection.
  auto all = FindPipeline<Value>(ctx_, Col(), Array{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  auto recs = FindPipeline<NodeRec>(ctx_, Col(), pipeline);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].ID, "a2");
  EXPECT_EQ((*recs)[0].Model, "m1");
  // The typed read returns the same rows in the same order as the generic one above.
  EXPECT_EQ((*recs)[1].N, 1);

  // A collection that does not exist reads as empty.
  auto none = FindPipeline<Document>(ctx_, Col("missing"), Array{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One stored value of the wrong kind fails the whole read.
  InsertRaw("node", {Document{{"_id", "a4"}, {"model", int32_t{7}}}});
  auto st = FindPipeline<NodeRec>(ctx_, Col(), Array{});
  ASSERT_FALSE(st);
  // The new document also lacks "n", but "model" is decoded first, so its error is the one
  // reported.
  EXPECT_EQ(st.error().Text(), "error decoding key model: cannot decode int32 into a string");

  // A stage the server refuses comes back as the server's error.
  auto refused = FindPipeline<Document>(ctx_, Col(), Array{Document{{"$nosuchstage", Document{}}}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().empty());
}

// Covers the plain total, a match without results, a count with options, and a collection that
// does not exist.
TEST_F(Store, FindCount) {
  if (!client_) return;
  InsertRaw("node", {Document{{"_id", "a"}, {"m", "x"}}, Document{{"_id", "b"}, {"m", "x"}},
                     Document{{"_id", "c"}, {"m", "y"}}});
  auto all = FindCount(ctx_, Col(), Array{});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, 3);
  auto none = FindCount(ctx_, Col(), Array{Document{{"$match", Document{{"m", "nothing"}}}}});
  ASSERT_TRUE(none) << none.error().Text();
  // No matching document must come out as a count of 0, not as an error or an absent result.
  EXPECT_EQ(*none, 0);
  // The options must not change the answer; they travel with the aggregation.
  AggregateOptions opts;
  opts.AllowDiskUse = true;
  opts.MaxTime = 5s;
  auto two = FindCount(ctx_, Col(), Array{Document{{"$match", Document{{"m", "x"}}}}}, opts);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, 2);
  auto missing = FindCount(ctx_, Col("missing"), Array{});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, 0);
}

// --- Writes ---------------------------------------------------------------------

TEST_F(Store, UpdatesWrapPlainItemsInSetAndSendOperatorsAsGiven) {
  if (!client_) return;
  InsertRaw("node", {Document{{"_id", "a"}, {"m", "x"}, {"n", int32_t{1}}, {"status", "停止"}},
                     Document{{"_id", "b"}, {"m", "x"}, {"n", int32_t{5}}},
                     Document{{"_id", "c"}, {"m", "y"}, {"n", int32_t{9}}}});

  // The item has no operator, so it is sent as a "$set": the other fields of both documents stay,
  // and "c" is outside the filter.
  auto plain = UpdateMany(ctx_, Col(), Document{{"m", "x"}}, Document{{"status", "运行"}});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->MatchedCount, 2);
  EXPECT_EQ(plain->ModifiedCount, 2);
  auto raw = Raw();
  EXPECT_EQ(Value(raw["a"]), Value(Document{{"_id", "a"}, {"m", "x"}, {"n", int32_t{1}}, {"status", "运行"}}));
  EXPECT_EQ(Value(raw["b"]), Value(Document{{"_id", "b"}, {"m", "x"}, {"n", int32_t{5}}, {"status", "运行"}}));
  EXPECT_FALSE(raw["c"].contains("status"));

  // The item starts with an operator and goes out unchanged: 1 + 10 = 11 and 5 + 10 = 15. Had it
  // been wrapped in "$set", the documents would hold a field named "$inc".
  auto inc = UpdateMany(ctx_, Col(), Document{{"m", "x"}}, Document{{"$inc", Document{{"n", int32_t{10}}}}});
  ASSERT_TRUE(inc) << inc.error().Text();
  // Operators must be recognised in an OrderedDocument as well as in a plain one.
  auto ordered = UpdateByID(ctx_, Col(), "c", OrderedDocument{{"$set", OrderedDocument{{"z", 1}}}});
  ASSERT_TRUE(ordered) << ordered.error().Text();
  EXPECT_EQ(ordered->MatchedCount, 1);
  raw = Raw();
  EXPECT_EQ(raw["a"]["n"], Value(int32_t{11}));
  EXPECT_EQ(raw["b"]["n"], Value(int32_t{15}));
  EXPECT_FALSE(raw["a"].contains("$inc"));
  EXPECT_EQ(raw["c"]["z"], Value(int32_t{1}));

  auto one = UpdateByID(ctx_, Col(), "a", Document{{"status", "通讯中断"}});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->MatchedCount, 1);
  raw = Raw();
  EXPECT_EQ(raw["a"]["status"], Value("通讯中断"));
  EXPECT_EQ(raw["b"]["status"], Value("运行"));

  // An id without a document is a success with zero matches, so callers have to look at
  // MatchedCount to notice it.
  auto none = UpdateByID(ctx_, Col(), "nobody", Document{{"status", "x"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->MatchedCount, 0);
  EXPECT_EQ(Raw().size(), 3u);  // no upsert

  auto all = UpdateAll(ctx_, Col(), Document{{"flag", true}});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->MatchedCount, 3);
  for (auto& [id, d] : Raw()) EXPECT_EQ(d.at("flag"), Value(true)) << id;

  // Argument checks come first, and send nothing.
  struct Bad {
    // The calls run while the array is being built; the loop afterwards only looks at the results.
    // Value() stands for a missing argument.
    Result<UpdateResult> got;
    const char* text;
  } bad[] = {
      {UpdateMany(ctx_, Col(), Value(), Document{{"a", 1}}), kConditionsOrItemEmpty},
      {UpdateMany(ctx_, Col(), Document{}, Value()), kConditionsOrItemEmpty},
      {UpdateByID(ctx_, Col(), "", Document{{"a", 1}}), kIDOrItemEmpty},
      {UpdateByID(ctx_, Col(), "a", Value()), kIDOrItemEmpty},
  };
  for (auto& b : bad) {
    ASSERT_FALSE(b.got);
    EXPECT_EQ(b.got.error().Text(), b.text);
  }
}

TEST_F(Store, Deletes) {
  if (!client_) return;
  InsertRaw("node", {Document{{"_id", "a"}, {"m", "x"}}, Document{{"_id", "b"}, {"m", "x"}},
                     Document{{"_id", "c"}, {"m", "y"}}});
  auto one = DeleteByID(ctx_, Col(), "c");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->DeletedCount, 1);
  // Deleting what is already gone succeeds with a count of 0, so a repeated delete is not an
  // error.
  auto again = DeleteByID(ctx_, Col(), "c");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DeletedCount, 0);
  auto many = DeleteMany(ctx_, Col(), Document{{"m", "x"}});
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_EQ(many->DeletedCount, 2);
  EXPECT_TRUE(Raw().empty());
  // Without this refusal a missing filter could be mistaken for one that matches everything.
  EXPECT_FALSE(DeleteMany(ctx_, Col(), Value()));  // a filter must be a document
}

TEST_F(Store, InsertManyStoresDocumentsAsGivenAndNamesEveryID) {
  if (!client_) return;
  // Unlike SaveOne, this call does not turn "id" into "_id". The second document therefore has no
  // "_id" and gets a new object id.
  auto ins = InsertMany(ctx_, Col(),
                        Array{Document{{"_id", "a"}, {"n", int32_t{1}}}, OrderedDocument{{"id", "b"}, {"n", 2.5}}});
  ASSERT_TRUE(ins) << ins.error().Text();
  ASSERT_EQ(ins->InsertedIDs.size(), 2u);
  EXPECT_EQ(ins->InsertedIDs[0], Value("a"));
  ASSERT_TRUE(ins->InsertedIDs[1].Is<ObjectID>()) << "a new object id for the document without \"_id\"";
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(Value(raw["a"]), Value(Document{{"_id", "a"}, {"n", int32_t{1}}}));
  // Raw stores non-text ids under their printed form, so the lookup uses the same form.
  const std::string made = Show(ins->InsertedIDs[1]);
  EXPECT_EQ(Value(raw[made]), Value(Document{{"_id", ins->InsertedIDs[1]}, {"id", "b"}, {"n", 2.5}}))
      << "\"id\" stays a key of its own";

  // The documents are inserted in order: "c" goes in, "a" already exists and is refused, "d" is
  // not attempted.
  auto dup = InsertMany(ctx_, Col(), Array{Document{{"_id", "c"}}, Document{{"_id", "a"}}, Document{{"_id", "d"}}});
  ASSERT_FALSE(dup) << "a duplicate id is refused";
  raw = Raw();
  EXPECT_TRUE(raw.contains("c"));
  EXPECT_FALSE(raw.contains("d")) << "the insert stops at the refused document";

  auto empty = InsertMany(ctx_, Col(), Array{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "must provide at least one element in input slice");
}

TEST_F(Store, UpdateManyWithOptionsAndReplaceOneSendTheirDocumentsAsGiven) {
  if (!client_) return;
  InsertRaw("node", {Document{{"_id", "a"}, {"m", "x"}, {"n", int32_t{1}}},
                     Document{{"_id", "b"}, {"m", "x"}, {"n", int32_t{2}}},
                     Document{{"_id", "c"}, {"m", "y"}, {"n", int32_t{3}}}});

  // The filter and update pass through unchanged, so the caller supplies the operator. 1 and 2
  // become 11 and 12; "c" does not match.
  auto inc = UpdateManyWithOptions(ctx_, Col(), Document{{"m", "x"}}, Document{{"$inc", Document{{"n", int32_t{10}}}}});
  ASSERT_TRUE(inc) << inc.error().Text();
  EXPECT_EQ(inc->MatchedCount, 2);
  EXPECT_EQ(inc->ModifiedCount, 2);
  auto raw = Raw();
  EXPECT_EQ(raw["a"]["n"], Value(int32_t{11}));
  EXPECT_EQ(raw["b"]["n"], Value(int32_t{12}));
  EXPECT_EQ(raw["c"]["n"], Value(int32_t{3}));

  // The options reach the server.
  UpdateOptions upsert;
  // No document has the id "z", so a plain update would match nothing. The upsert shows up as one
  // inserted document and its id, while MatchedCount stays 0.
  upsert.Upsert = true;
  auto added =
      UpdateManyWithOptions(ctx_, Col(), Document{{"_id", "z"}}, Document{{"$set", Document{{"m", "z"}}}}, upsert);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->MatchedCount, 0);
  EXPECT_EQ(added->UpsertedCount, 1);
  EXPECT_EQ(added->UpsertedID, Value("z"));

  // No "$set" is added: a plain document is not an update.
  auto plain = UpdateManyWithOptions(ctx_, Col(), Document{{"_id", "a"}}, Document{{"n", int32_t{0}}});
  ASSERT_FALSE(plain);
  // The refused update must leave the value from the earlier "$inc" in place.
  EXPECT_EQ(Raw()["a"]["n"], Value(int32_t{11}));

  auto replaced = ReplaceOne(ctx_, Col(), Document{{"_id", "c"}}, Document{{"only", true}});
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(replaced->MatchedCount, 1);
  EXPECT_EQ(replaced->ModifiedCount, 1);
  // A replacement keeps "_id" and discards the other old fields: "m" and "n" are gone.
  EXPECT_EQ(Value(Raw()["c"]), Value(Document{{"_id", "c"}, {"only", true}}));
  auto missed = ReplaceOne(ctx_, Col(), Document{{"_id", "nobody"}}, Document{{"only", true}});
  ASSERT_TRUE(missed) << missed.error().Text();
  // By default a replacement that finds nothing inserts nothing. The four documents counted below
  // are the three seeded ones and the upserted "z".
  EXPECT_EQ(missed->MatchedCount, 0);
  EXPECT_EQ(Raw().size(), 4u);
}

TEST_F(Store, DropDatabaseRemovesEveryCollection) {
  if (!client_) return;
  InsertRaw("node", {Document{{"_id", "a"}}});
  InsertRaw("other", {Document{{"_id", "b"}}});
  // Two collections are filled first, so a drop that removed just the default one would be
  // noticed.
  ASSERT_TRUE(client_->DropDatabase(ctx_, db_));
  EXPECT_TRUE(Raw("node").empty());
  EXPECT_TRUE(Raw("other").empty());
  EXPECT_TRUE(client_->DropDatabase(ctx_, db_)) << "a database that is gone drops again";
  InsertRaw("node", {Document{{"_id", "c"}}});
  // A zero timeout is over as soon as it is made. The document inserted just above shows
  // afterwards whether the drop was sent.
  auto cancelled = context::Context::Background().WithTimeout(0ms);
  auto st = client_->DropDatabase(cancelled, db_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errors::Code::kDeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(Raw("node").size(), 1u) << "a done context drops nothing";
}

// --- Bulk write ---------------------------------------------------------------------

UpdateOneModel SetStatus(const std::string& id, const std::string& status, bool upsert = false) {
  // Without upsert an unknown id matches nothing and creates nothing.
  return {Document{{"_id", id}}, Document{{"$set", Document{{"status", status}}}}, upsert};
}

TEST_F(Store, BulkWriteAppliesAllOperationsInOrder) {
  if (!client_) return;
  InsertRaw("node", {Document{{"_id", "a1"}, {"status", "停止"}}, Document{{"_id", "a2"}, {"status", "停止"}},
                     Document{{"_id", "a3"}, {"status", "运行"}}});
  // One batch with every outcome: a1 and a2 change, a3 already holds the value and is matched but
  // not modified, "ghost" matches nothing, "new" is upserted. This gives 3 matched, 2 modified and
  // 1 upserted.
  auto r = BulkWrite(ctx_, Col(),
                     {SetStatus("a1", "运行"), SetStatus("a2", "通讯中断"), SetStatus("a3", "运行"),
                      SetStatus("ghost", "运行"), SetStatus("new", "停止", true)});
  ASSERT_TRUE(r) << r.error().Err.Text();
  EXPECT_EQ(r->MatchedCount, 3);
  EXPECT_EQ(r->ModifiedCount, 2);
  EXPECT_EQ(r->UpsertedCount, 1);
  auto raw = Raw();
  EXPECT_EQ(raw.size(), 4u);  // "ghost" was not created
  EXPECT_EQ(raw["a1"]["status"], Value("运行"));
  EXPECT_EQ(raw["a2"]["status"], Value("通讯中断"));
  EXPECT_EQ(raw["a3"]["status"], Value("运行"));
  EXPECT_EQ(raw["new"]["status"], Value("停止"));

  // Each project has its own database.
  auto other = client_->Database(db_ + "_p2").Collection("node");
  auto r2 = BulkWrite(ctx_, other, {SetStatus("x", "运行", true)});
  ASSERT_TRUE(r2) << r2.error().Err.Text();
  auto x = FindByID<Document>(ctx_, other, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(Value(*x), Value(Document{{"id", "x"}, {"status", "运行"}}));
  // TearDown drops db_ alone, so this second database has to be removed here.
  ASSERT_TRUE(client_->DropDatabase(ctx_, db_ + "_p2"));
}

// A failed bulk write reports three things: Err for the message, Failed for the operation at
// fault, if there is one, and Done for the counts up to then. The test goes through refusals by
// the server, refusals before sending, and an empty list.
TEST_F(Store, BulkWriteReportsTheFailingOperation) {
  if (!client_) return;
  // "$inc" of a text field is refused by the server.
  auto fail_inc = [](const std::string& id) {
    return UpdateOneModel{Document{{"_id", id}}, Document{{"$inc", Document{{"status", int32_t{1}}}}}, false};
  };
  InsertRaw("node", {Document{{"_id", "a1"}, {"status", "停止"}}, Document{{"_id", "a2"}, {"status", "停止"}},
                     Document{{"_id", "a3"}, {"status", "停止"}}});

  // The first operation fails: nothing after it is written.
  auto r = BulkWrite(ctx_, Col(), {fail_inc("a1"), SetStatus("a2", "运行")});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Failed);
  EXPECT_EQ(r.error().Failed->Index, 0u);
  // A code other than 0 marks a refusal by the server. A refusal before sending, further down, has
  // code 0.
  EXPECT_NE(r.error().Failed->Code, 0);
  EXPECT_FALSE(r.error().Failed->Message.empty());
  EXPECT_EQ(r.error().Err.Text(), r.error().Failed->Message);
  EXPECT_EQ(r.error().Done.MatchedCount, 0);
  EXPECT_EQ(Raw()["a2"]["status"], Value("停止"));

  // A failure in the middle: what came before is written, what follows is not.
  r = BulkWrite(ctx_, Col(), {SetStatus("a1", "运行"), fail_inc("a2"), SetStatus("a3", "运行")});
  ASSERT_FALSE(r);
  // The index is not compared here, because within one command the local store does not report the
  // true position. The stored data shows where the write stopped.
  ASSERT_TRUE(r.error().Failed);
  EXPECT_FALSE(r.error().Err.Text().empty());
  auto raw = Raw();
  EXPECT_EQ(raw["a1"]["status"], Value("运行"));
  EXPECT_EQ(raw["a2"]["status"], Value("停止"));
  EXPECT_EQ(raw["a3"]["status"], Value("停止"));

  // An operation the driver refuses before sending: its index, nothing sent.
  r = BulkWrite(ctx_, Col(),
                {SetStatus("a2", "运行"), SetStatus("a3", "运行"),
                 UpdateOneModel{Document{{"_id", "a1"}}, Document{{"status", "x"}}, false}});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Failed);
  // Operations 0 and 1 are valid, yet they are not written either: the whole list is checked
  // before the first command goes out. The third has no operator in its update, which the driver
  // rejects.
  EXPECT_EQ(r.error().Failed->Index, 2u);
  EXPECT_EQ(r.error().Failed->Code, 0);
  // For a refusal before sending, the text names the operation, since there is no server message
  // to point at it.
  EXPECT_EQ(r.error().Err.Text(), "operation 2: " + r.error().Failed->Message);
  raw = Raw();
  EXPECT_EQ(raw["a2"]["status"], Value("停止"));
  EXPECT_EQ(raw["a3"]["status"], Value("停止"));

  // So is a filter that is not a document.
  r = BulkWrite(ctx_, Col(), {SetStatus("a2", "运行"), UpdateOneModel{Value("a3"), Document{{"$set", Document{}}}}});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Failed);
  EXPECT_EQ(r.error().Failed->Index, 1u);

  r = BulkWrite(ctx_, Col(), {});
  ASSERT_FALSE(r);
  // An empty list fails as a whole, so there is no operation to name and Failed stays empty.
  EXPECT_FALSE(r.error().Failed);
}

// A client of its own with `batch` operations per bulk-write command.
std::pair<std::shared_ptr<Client>, errors::CleanupFunc> BatchClient(const std::string& uri, uint32_t batch) {
  config::Mongo cfg;
  cfg.Addr = uri;
  cfg.PoolSize = 2;
  cfg.BulkBatchSize = batch;
  auto built = NewMongoDB(cfg);
  EXPECT_TRUE(built) << built.error().Text();
  // Returns a null client on failure; the callers check for it before going on.
  if (!built) return {};
  return std::move(*built);
}

// Documents "a0000".."a<n-1>" with status "停止", inserted in a few commands.
void InsertAssets(Client& client, const std::string& db, int n) {
  // Goes straight to the driver, so seeding depends neither on the bulk write under test nor on
  // its batch size. It has its own 60 s and leaves the fixture's context alone.
  auto lease = client.Driver().Acquire(context::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(lease);
  mongoc_collection_t* c = mongoc_client_get_collection(lease->get(), db.c_str(), "node");
  for (int from = 0; from < n; from += 1000) {
    // The first vector owns the encoded documents and the second points into them. Both live until
    // the insert has returned; dropping the owners earlier would leave dangling pointers.
    std::vector<BSONPtr> docs;
    std::vector<const void*> raw;  // bson_t* (its alignment attribute does not carry into a template)
    // The upper bound shortens the last round: with n = 3010 the fourth insert holds 10 documents.
    for (int i = from; i < std::min(n, from + 1000); ++i) {
      auto b = EncodeDocument(Value(Document{{"_id", Sprintf("a%04d", i)}, {"status", "停止"}}));
      ASSERT_TRUE(b);
      raw.push_back(b->get());
      docs.push_back(std::move(*b));
    }
    bson_error_t err{};
    ASSERT_TRUE(mongoc_collection_insert_many(c, reinterpret_cast<const bson_t**>(raw.data()), raw.size(), nullptr,
                                              nullptr, &err))
        << err.message;
  }
  mongoc_collection_destroy(c);
}

// Uses the fixture's client and its default batch size. The 2001 operations go out 40 at a time,
// so the last command carries a single one.
TEST_F(Store, BulkWriteOfThousandsLandsInCommandsOfTheBatchSize) {
  if (!client_) return;
  constexpr int kAssets = 2000;
  ASSERT_EQ(client_->BulkBatchSize(), Client::kDefaultBulkBatchSize);
  InsertAssets(*client_, db_, kAssets);
  std::vector<UpdateOneModel> ops;
  // Every third asset is set to the status it already has, which separates matched from modified
  // in the result.
  for (int i = 0; i < kAssets; ++i) ops.push_back(SetStatus(Sprintf("a%04d", i), i % 3 == 0 ? "停止" : "运行"));
  ops.push_back(SetStatus("late", "运行", true));  // the last command holds one upsert

  // Far more operations than the local store takes in one command.
  auto r = BulkWrite(context::Context::Background().WithTimeout(240s), Col(), ops);
  ASSERT_TRUE(r) << r.error().Err.Text();
  EXPECT_EQ(r->MatchedCount, kAssets);
  // The indexes 0, 3, ... 1998 are (2000 + 2) / 3 = 667 assets that keep their status, which
  // leaves 1333 modified.
  EXPECT_EQ(r->ModifiedCount, kAssets - (kAssets + 2) / 3);  // "停止" stays "停止"
  EXPECT_EQ(r->UpsertedCount, 1);
  auto raw = Raw();
  ASSERT_EQ(raw.size(), static_cast<std::size_t>(kAssets + 1));
  int running = 0;
  for (auto& [id, d] : raw) running += d.at("status") == Value("运行");
  // The 1333 changed assets plus the upserted "late" make 1334.
  EXPECT_EQ(running, kAssets - (kAssets + 2) / 3 + 1);
}

TEST_F(Store, BulkWriteStopsAtTheFirstFailureAcrossCommands) {
  if (!client_) return;
  // With 10 operations per command the 25 operations split into 10, 10 and 5, so a failure can be
  // placed at the start, middle or end of a command.
  auto [client, cleanup] = BatchClient(uri_, 10);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->BulkBatchSize(), 10u);
  // Five more documents than operations: the last five must keep their status in every case.
  InsertAssets(*client, db_, 30);
  auto col = client->Database(db_).Collection("node");
  auto refused = [](const std::string& id) {  // "$inc" of a text field
    return UpdateOneModel{Document{{"_id", id}}, Document{{"$inc", Document{{"status", int32_t{1}}}}}, false};
  };
  struct Case {
    std::size_t fail_at;  // index of the refused operation in 25
    int64_t applied;      // operations written before it
  } cases[] = {
      {15, 15},  // middle of the second command
      {10, 10},  // first of the second command
      {9, 9},    // last of the first command
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    // Each case writes a status of its own, such as "s15". The cases share the documents, so a
    // common value would hide what an earlier round had left behind.
    std::string status = Sprintf("s%d", c.fail_at);
    std::vector<UpdateOneModel> ops;
    for (std::size_t i = 0; i < 25; ++i) {
      std::string id = Sprintf("a%04d", i);
      ops.push_back(i == c.fail_at ? refused(id) : SetStatus(id, status));
    }
    auto r = BulkWrite(ctx_, col, ops);
    ASSERT_FALSE(r);
    const auto& failed = r.error().Failed;
    const auto& done = r.error().Done;
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->Code, 0);
    // The index and counts within the failing command are the store's: the
    // local store reports index 0 and no counts for a command that stopped
    // part-way (the data below shows what it wrote). Across commands they
    // are ours: exact when the failure opens a command.
    const std::size_t opened = c.fail_at / 10 * 10;
    // For a failure at 15, the failing command opens at 15 / 10 * 10 = 10. The 10 operations
    // before it are certain, so index and matches must lie between 10 and 15. For a failure at 10
    // the bounds coincide and exact values are expected.
    if (c.fail_at == opened) {
      EXPECT_EQ(failed->Index, c.fail_at);
      EXPECT_EQ(done.MatchedCount, c.applied);
      EXPECT_EQ(done.ModifiedCount, c.applied);
    } else {
      EXPECT_GE(failed->Index, opened);
      EXPECT_LE(failed->Index, c.fail_at);
      EXPECT_GE(done.MatchedCount, static_cast<int64_t>(opened));
      EXPECT_LE(done.MatchedCount, c.applied);
    }
    auto raw = Raw();
    for (std::size_t i = 0; i < 30; ++i) {
      const Value& got = raw[Sprintf("a%04d", i)]["status"];
      // The data is exact where the reported counts are not: the documents before the failure have
      // the new status, the others do not.
      EXPECT_EQ(got == Value(status), i < c.fail_at) << i << ": " << Show(got);
    }
  }
  cleanup();
}

// --- Update by a list of ids ----------------------------------------------------------

// A client of its own with at most `most` ids per update-many command.
std::pair<std::shared_ptr<Client>, errors::CleanupFunc> IDsClient(const std::string& uri, uint32_t most) {
  // Two pooled connections suffice, as the tests issue their updates one after the other.
  config::Mongo cfg;
  cfg.Addr = uri;
  cfg.PoolSize = 2;
  cfg.MaxIDsPerUpdate = most;
  auto built = NewMongoDB(cfg);
  EXPECT_TRUE(built) << built.error().Text();
  if (!built) return {};
  return std::move(*built);
}

// Half-open range: IDs(0, 3) gives "a0000" to "a0002", in the format InsertAssets uses.
std::vector<std::string> IDs(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(Sprintf("a%04d", i));
  return ids;
}

// Thousands of ids go out as one update-many command per MaxIDsPerUpdate
// ids, counted on the wire; only the listed documents change, a listed id
// without a document creates nothing.
TEST_F(Store, UpdateManyByIDsSendsOneCommandPerBoundOfIds) {
  if (!client_) return;
  constexpr int kAssets = 3000;
  auto [client, cleanup] = IDsClient(uri_, 700);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->MaxIDsPerUpdate(), 700u);
  // Ten documents more than are listed, to show that the update touches nothing outside the list.
  InsertAssets(*client, db_, kAssets + 10);
  auto col = client->Database(db_).Collection("node");
  std::vector<std::string> ids = IDs(0, kAssets);
  ids.push_back("ghost");

  // The counter runs for the life of the client, so the test compares readings before and after
  // the call.
  const auto before = client->CommandsStarted("update");
  auto r = UpdateManyByIDs(context::Context::Background().WithTimeout(120s), col, ids,
                           Value(Document{{"$set", Document{{"status", "运行"}, {"seen", int32_t{1}}}}}));
  ASSERT_TRUE(r) << r.error().Err.Text();
  // Rounds up: (3001 + 699) / 700 = 5, which is four commands of 700 ids and one of 201.
  EXPECT_EQ(client->CommandsStarted("update") - before, (ids.size() + 699) / 700);  // 5
  // Written counts the ids sent, including "ghost"; MatchedCount counts documents found. So they
  // differ by one here: 3001 and 3000.
  EXPECT_EQ(r->Written, ids.size());
  EXPECT_EQ(r->MatchedCount, kAssets);
  EXPECT_EQ(r->ModifiedCount, kAssets);
  auto raw = Raw();
  ASSERT_EQ(raw.size(), static_cast<std::size_t>(kAssets + 10));
  for (int i = 0; i < kAssets + 10; ++i) {
    const Document& d = raw[Sprintf("a%04d", i)];
    const bool listed = i < kAssets;
    EXPECT_EQ(d.at("status"), Value(listed ? "运行" : "停止")) << i;
    EXPECT_EQ(d.contains("seen"), listed) << i;
  }
  cleanup();
}

// The first command the store refuses ends the call: the commands before it
// are written and counted in Written, the refused one is named by the
// position of its first id, none after it is sent. A done context or an
// empty list sends nothing.
TEST_F(Store, UpdateManyByIDsStopsAtTheFirstRefusedCommand) {
  if (!client_) return;
  auto [client, cleanup] = IDsClient(uri_, 10);
  ASSERT_TRUE(client);
  InsertAssets(*client, db_, 30);
  auto col = client->Database(db_).Collection("node");
  auto ctx = context::Context::Background().WithTimeout(30s);
  // An empty filter document gives "n" a numeric start value on all 30 documents, so that "$inc"
  // can work on them.
  ASSERT_TRUE(
      UpdateManyWithOptions(ctx, col, Value(Document{}), Value(Document{{"$set", Document{{"n", int32_t{0}}}}})));
  // "$inc" of a text field is refused for that document alone.
  ASSERT_TRUE(UpdateByID(ctx, col, "a0013", Value(Document{{"n", "text"}})));
  const Value inc(Document{{"$inc", Document{{"n", int32_t{1}}}}});

  auto before = client->CommandsStarted("update");
  // The 25 ids go out as 10, 10 and 5. The text in a0013 makes the second command fail, so two
  // commands are started and the third is not. Index 10 is the first id of the refused command,
  // not the position of a0013.
  auto r = UpdateManyByIDs(ctx, col, IDs(0, 25), inc);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Failed);
  EXPECT_NE(r.error().Failed->Code, 0);
  EXPECT_EQ(r.error().Failed->Index, 10u);
  EXPECT_EQ(r.error().Done.Written, 10u);
  EXPECT_EQ(r.error().Done.MatchedCount, 10);
  EXPECT_EQ(client->CommandsStarted("update") - before, 2u);
  auto raw = Raw();
  for (int i = 0; i < 30; ++i) {
    const Value& n = raw[Sprintf("a%04d", i)]["n"];
    // Ids 10 to 19 are not checked: the refused command may have changed some of them before it
    // stopped. The first ten must be raised exactly once, and those from 20 on must be untouched.
    if (i < 10) {
      EXPECT_EQ(n, Value(int32_t{1})) << i;
    } else if (i >= 20) {
      EXPECT_EQ(n, Value(int32_t{0})) << i << ": not sent";
    }
  }

  // Nothing is sent for a done context or an empty list.
  before = client->CommandsStarted("update");
  // Cancelling before the call makes the context done from the start; the error then has the
  // cancellation code and names no id.
  auto [done, cancel] = context::Context::Background().WithCancel();
  cancel();
  r = UpdateManyByIDs(done, col, IDs(0, 5), inc);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Failed);
  EXPECT_TRUE(r.error().Err.Is(errors::Code::kCanceled)) << r.error().Err.Text();
  EXPECT_EQ(r.error().Done.Written, 0u);
  r = UpdateManyByIDs(ctx, col, {}, inc);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Failed);
  // Covers both calls above: neither may have started a command.
  EXPECT_EQ(client->CommandsStarted("update"), before);
  EXPECT_EQ(Raw()["a0000"]["n"], Value(int32_t{1}));
  cleanup();
}

// Further conditions narrow every command to the documents that differ:
// those holding the value are matched by none, those holding another value
// or no such field at all get it, in the same number of commands.
TEST_F(Store, UpdateManyByIDsWithConditionsSkipsWhatAlreadyHoldsTheValue) {
  if (!client_) return;
  auto [client, cleanup] = IDsClient(uri_, 10);
  ASSERT_TRUE(client);
  InsertAssets(*client, db_, 30);  // all "停止"
  auto col = client->Database(db_).Collection("node");
  auto ctx = context::Context::Background().WithTimeout(30s);
  // Takes the field away from two documents, to check that "$ne" also selects documents that have
  // no such field.
  ASSERT_TRUE(UpdateManyWithOptions(ctx, col, Value(Document{{"_id", Document{{"$in", Array{"a0010", "a0011"}}}}}),
                                    Value(Document{{"$unset", Document{{"status", ""}}}})));
  for (int i = 12; i < 20; ++i)
    ASSERT_TRUE(UpdateByID(ctx, col, Sprintf("a%04d", i), Value(Document{{"status", "运行"}})));

  const Value set(Document{{"$set", Document{{"status", "运行"}}}});
  const Value unless(Document{{"status", Document{{"$ne", "运行"}}}});
  const auto before = client->CommandsStarted("update");
  // The extra conditions go in by pointer and are optional; the calls above leave them out. Of the
  // 25 ids, 12 to 19 already hold the value, so 25 - 8 = 17 documents are matched and modified.
  auto r = UpdateManyByIDs(ctx, col, IDs(0, 25), set, &unless);
  ASSERT_TRUE(r) << r.error().Err.Text();
  // Ids skipped by the condition still count as written, so Written says how far the list was
  // processed, not how many documents changed.
  EXPECT_EQ(r->Written, 25u);
  EXPECT_EQ(client->CommandsStarted("update") - before, 3u);
  EXPECT_EQ(r->MatchedCount, 25 - 8) << "the documents already holding the value are not matched";
  EXPECT_EQ(r->ModifiedCount, 25 - 8);
  auto raw = Raw();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(raw[Sprintf("a%04d", i)]["status"], Value(i < 25 ? "运行" : "停止")) << i;

  // Conditions the driver cannot encode send nothing.
  const Value bad(Array{int32_t{1}});
  // An array is not a document and cannot serve as conditions, so the call must fail before its
  // first command.
  r = UpdateManyByIDs(ctx, col, IDs(0, 5), set, &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Done.Written, 0u);
  cleanup();
}

// --- Start, settings, clean-up --------------------------------------------------------

TEST(MongoStart, UnreachableServerOrBadAddressLeavesNothingOpen) {
  // A port where nothing listens, so the connection is refused. The short limits in the address
  // keep the failures quick.
  int port = testing_env::ClosedPort();

  // Warm up the driver's process-wide state first, so it does not count.
  config::Mongo warm;
  warm.Addr = Sprintf("mongodb://127.0.0.1:%d/?connectTimeoutMS=300&serverSelectionTimeoutMS=300", port);
  (void)NewMongoDB(warm);

  // Threads and connections of earlier tests may still be ending: count
  // from a moment when nothing changes, and expect nothing more afterwards.
  int fds = OpenFDs();
  int threads = Threads();
  // Samples every 100 ms until two readings in a row agree, for at most 3 s. A baseline taken
  // while old threads were still ending would be too high and could hide a leak.
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    const int f = OpenFDs(), t = Threads();
    if (f == fds && t == threads) break;
    fds = f;
    threads = t;
  }
  config::Mongo cfg;
  cfg.Addr = Sprintf("mongodb://127.0.0.1:%d/?connectTimeoutMS=300&serverSelectionTimeoutMS=300", port);
  auto start = Clock::now();
  auto built = NewMongoDB(cfg);
  ASSERT_FALSE(built);
  EXPECT_LT(Clock::now() - start, 5s);
  // The prefix names the stage that failed: here the client was created and its first ping failed.
  // The message must also contain the port, so the reader can tell which server was meant.
  EXPECT_EQ(built.error().Text().rfind("Mongo客户端Ping错误: ", 0), 0u) << built.error().Text();
  EXPECT_NE(built.error().Text().find(std::to_string(port)), std::string::npos) << built.error().Text();
  // At most, not exactly: something older may still close in the meantime, but a failed start may
  // not add anything.
  EXPECT_LE(OpenFDs(), fds);
  EXPECT_LE(Threads(), threads);

  // No address, no host and a foreign scheme all fail one stage earlier, while the client is
  // created, and so have the other prefix.
  for (const char* bad : {"", "mongodb://", "http://127.0.0.1:1/"}) {
    config::Mongo c;
    c.Addr = bad;
    auto b = NewMongoDB(c);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().Text().rfind("创建Mongo客户端错误: ", 0), 0u) << bad << " -> " << b.error().Text();
  }
  EXPECT_LE(OpenFDs(), fds);
}

// Uses Client::Open, which succeeds although no store listens at the address, so just the settings
// are at work.
TEST(MongoStart, SettingsComeFromTheConfigurationOverTheConnectionString) {
  config::Mongo cfg;
  // First round: the configuration sets nothing else, so the values in the connection string
  // count.
  cfg.Addr = "mongodb://127.0.0.1:1/?maxPoolSize=3&heartbeatFrequencyMS=20000&maxIdleTimeMS=7000";
  auto c = Client::Open(cfg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->MaxPoolSize(), 3u);
  EXPECT_EQ((*c)->HeartbeatFrequency(), 20s);
  EXPECT_EQ((*c)->MaxIdleTime(), std::optional<std::chrono::milliseconds>(7s));

  // Second round: the same address, but now the configuration gives its own values and these win.
  // The intervals are in seconds.
  cfg.PoolSize = 7;
  cfg.HeartbeatInterval = 30;
  cfg.MaxConnIdleTime = 5;
  c = Client::Open(cfg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->MaxPoolSize(), 7u);
  EXPECT_EQ((*c)->HeartbeatFrequency(), 30s);
  EXPECT_EQ((*c)->MaxIdleTime(), std::optional<std::chrono::milliseconds>(5s));

  // Third round: neither source says anything, which gives a pool of 100 and no idle limit.
  cfg = {};
  cfg.Addr = "mongodb://127.0.0.1:1/";
  c = Client::Open(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->MaxPoolSize(), 100u);
  EXPECT_FALSE((*c)->MaxIdleTime());
}

TEST(MongoStart, BatchSizeAndNetworkTimeLimits) {
  // Each row pairs what goes in with what must come out. In the configuration, 0 means unset and
  // takes the default.
  struct Case {
    const char* addr;
    uint32_t batch;
    uint16_t socket, selection;  // seconds
    std::size_t want_batch;
    std::chrono::milliseconds want_socket, want_selection;
  } cases[] = {
      // Unset: our defaults, not the driver's 300 s socket limit.
      {"mongodb://127.0.0.1:1/", 0, 0, 0, 40, 60s, 10s},
      {"mongodb://127.0.0.1:1/", 500, 5, 3, 500, 5s, 3s},
      // The address wins for the time limits.
      {"mongodb://127.0.0.1:1/?socketTimeoutMS=1500&serverSelectionTimeoutMS=700", 1, 5, 3, 1, 1500ms, 700ms},
      {"mongodb://127.0.0.1:1/?socketTimeoutMS=1500", 0, 0, 2, 40, 1500ms, 2s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.addr);
    config::Mongo cfg;
    cfg.Addr = k.addr;
    cfg.BulkBatchSize = k.batch;
    // The two bounds get the same number from the row but have different defaults, so they are
    // checked separately.
    cfg.MaxIDsPerUpdate = k.batch;
    cfg.SocketTimeout = k.socket;
    cfg.ServerSelectionTimeout = k.selection;
    auto c = Client::Open(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->BulkBatchSize(), k.want_batch);
    // The id-list bound has the same rule: 0 takes the default.
    EXPECT_EQ((*c)->MaxIDsPerUpdate(), k.batch > 0 ? k.batch : Client::kDefaultMaxIDsPerUpdate);
    EXPECT_EQ((*c)->SocketTimeout(), k.want_socket);
    EXPECT_EQ((*c)->ServerSelectionTimeout(), k.want_selection);
  }
}

// Collects the log text in memory. The lock is there because log lines may arrive from different
// threads.
class CaptureLog : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines += line;
  }
  std::mutex mu;
  std::string lines;
};

TEST_F(Store, CleanupDisconnectsAndLogsASecondClose) {
  if (!client_) return;
  auto capture = std::make_shared<CaptureLog>();
  // The log output is global to the process, so it is kept here and put back before the checks;
  // otherwise later tests would log into this capture.
  auto previous = logger::Output();
  logger::SetOutput(capture);
  cleanup_();
  auto st = client_->Ping(ctx_);
  ASSERT_FALSE(st);
  // After the clean-up a call fails with an error of its own and holds no connection.
  EXPECT_EQ(st.error().Text(), "client is disconnected");
  EXPECT_EQ(client_->InUse(), 0u);
  // The clean-up function returns nothing to its caller, so closing a second time can be noticed
  // in the log alone.
  cleanup_();
  logger::SetOutput(previous);
  EXPECT_NE(capture->lines.find("level=error msg=\"mongo close error: client is disconnected\""), std::string::npos)
      << capture->lines;
  client_.reset();  // already closed: nothing for TearDown to do
}

// --- Deadlines ---------------------------------------------------------------------------

TEST_F(Store, ADoneContextFailsAtOnceAndSendsNothing) {
  if (!client_) return;
  // Two ways for a context to be done: run out and cancelled. They must stay distinguishable by
  // their codes.
  auto expired = context::Context::Background().WithTimeout(0ms);
  auto [cancelled, cancel] = context::Context::Background().WithCancel();
  cancel();
  struct Case {
    // Refers to the contexts declared above, which outlive the array.
    const context::Context& ctx;
    errors::Code code;
  } cases[] = {{expired, errors::Code::kDeadlineExceeded}, {cancelled, errors::Code::kCanceled}};
  for (const auto& c : cases) {
    auto saved = SaveOne(c.ctx, Col(), Document{{"id", "x"}});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(c.code)) << saved.error().Text();
    auto read = FindPipeline<Document>(c.ctx, Col(), Array{});
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(c.code));
    auto bulk = BulkWrite(c.ctx, Col(), {SetStatus("x", "运行", true)});
    ASSERT_FALSE(bulk);
    EXPECT_TRUE(bulk.error().Err.Is(c.code));
  }
  // Both writes would have created "x" had either been sent, so an empty collection proves that
  // they were not.
  EXPECT_TRUE(Raw().empty());
}

// A write stopped by a done context hands its error on through the error
// macros, those that add context to the text too, with the code intact: a
// caller up the stack can still tell a deadline from a cancellation.
TEST_F(Store, AStoppedWriteKeepsItsCodeThroughTheErrorMacros) {
  if (!client_) return;
  const std::vector<std::string> ids{"x"};
  const Value set(Document{{"$set", Document{{"status", "运行"}}}});
  // One way of handing an error up the stack, as a callable, together with the text it puts in
  // front.
  struct Form {
    const char* name;
    std::function<errors::Status(const context::Context&)> call;
    std::string prefix;  // what the form puts before the context's text
  } forms[] = {
      {"bulk write, returned",
       [&](const context::Context& ctx) -> errors::Status {
         // The bulk write's error also carries the failed operation and the counts, but the
         // function returns a plain Status. The macro has to reduce it without losing the code.
         STATUS_RETURN_IF_ERROR(BulkWrite(ctx, Col(), {SetStatus("x", "运行", true)}));
         return {};
       },
       ""},
      {"update by ids, tried",
       [&](const context::Context& ctx) -> errors::Status {
         STATUS_TRY(UpdateByIDsCounts n, UpdateManyByIDs(ctx, Col(), ids, set));
         // Should the update wrongly succeed, this keeps the count in use and gives a clear error
         // for a short one.
         if (n.Written != ids.size()) return errors::Fail("not every id written");
         return {};
       },
       ""},
      {"bulk write, wrapped",
       [&](const context::Context& ctx) -> errors::Status {
         STATUS_RETURN_IF_ERROR(
             errors::Wrapped(BulkWrite(ctx, Col(), {SetStatus("x", "运行", true)}), "写入资产状态: "));
         return {};
       },
       "写入资产状态: "},
      {"update by ids, formatted",
       [&](const context::Context& ctx) -> errors::Status {
         // The formatted wrapper puts the original text in place of "%v", so the outcome has the
         // same shape as with a plain prefix.
         STATUS_TRY(UpdateByIDsCounts n,
                    errors::Wrappedf(UpdateManyByIDs(ctx, Col(), ids, set), "更新资产状态错误: %v"));
         (void)n;
         return {};
       },
       "更新资产状态错误: "},
  };
  // Both contexts are done before any form runs, so each call stops for the context's reason and
  // not the store's.
  auto expired = context::Context::Background().WithTimeout(0ms);
  auto [cancelled, cancel] = context::Context::Background().WithCancel();
  cancel();
  struct Done {
    const context::Context& ctx;
    errors::Code code;
    std::string text;
  } dones[] = {{expired, errors::Code::kDeadlineExceeded, "context deadline exceeded"},
               {cancelled, errors::Code::kCanceled, "context canceled"}};
  // Runs each of the four forms with both contexts. The code must be unchanged, and the text must
  // be the prefix followed directly by the context's own message.
  for (const auto& f : forms) {
    for (const auto& d : dones) {
      SCOPED_TRACE(Sprintf("%s, %s", f.name, d.text));
      auto st = f.call(d.ctx);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code(), d.code);
      EXPECT_EQ(st.error().Text(), f.prefix + d.text);
    }
  }
  EXPECT_TRUE(Raw().empty());
}

TEST(MongoDeadline, WaitingForAPooledConnectionEndsAtTheDeadline) {
  REQUIRE_SERVER(uri, "STATUS_TEST_MONGO_URI");
  config::Mongo cfg;
  cfg.Addr = uri;
  // With a single connection, one held lease is enough to make the next call wait.
  cfg.PoolSize = 1;
  auto built = NewMongoDB(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  auto [client, cleanup] = std::move(*built);
  {
    // Kept behind a pointer so the lease can be handed back at a chosen moment by reset, before
    // the scope ends.
    auto held = std::make_unique<Result<Lease>>(client->Driver().Acquire(context::Context::Background()));
    ASSERT_TRUE(*held);
    auto ctx = context::Context::Background().WithTimeout(200ms);
    auto start = Clock::now();
    auto st = client->Ping(ctx);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errors::Code::kDeadlineExceeded)) << st.error().Text();
    // The lower bound shows that the call really waited instead of failing at once; the upper one
    // shows that the 200 ms deadline ended the wait.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
    // The lease held by the test is still the one in use: the waiter that gave up must not leave
    // itself counted.
    EXPECT_EQ(client->InUse(), 1u);

    // A waiter gets the connection as soon as it comes back.
    std::thread waiter([&] {
      auto ok = client->Ping(context::Context::Background().WithTimeout(5s));
      EXPECT_TRUE(ok) << ok.error().Text();
    });
    // Gives the thread time to start waiting, so the release below happens with a waiter in place.
    std::this_thread::sleep_for(100ms);
    held.reset();
    // Joined inside the block, because the thread uses the client that is cleaned up afterwards.
    waiter.join();
  }
  // The connection must be back in the pool after a timed-out waiter and a served one.
  EXPECT_TRUE(client->Ping(context::Context::Background().WithTimeout(5s)));
  cleanup();
}

}  // namespace
}  // namespace service::init::mongodb
