// The media library operations against a recording HTTP server: paths and
// headers sent, the project rule, the streamed download, the listing, the
// multipart upload, deletion, the status messages and the fixed time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "service/api/client_peer.h"

namespace service::api::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives each test its own project with a token that expires one hour after the fixture's clock,
// and a client to use it. The release flag and byte counter let a test steer and observe an answer
// while it is still being sent.
class MediaTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so the base SetUp returns here even
    // when it failed. Going on would use redis_ while it may be unset.
    if (HasFatalFailure()) return;
    project_ = P("m");
    PutToken(project_, "Bearer", "tok", now_ + 3600);
    client_ = MakeClient();
  }
  void TearDown() override {
    // Set first so that an answer still held by ServeChunks stops waiting; otherwise stopping the
    // server could be delayed by up to 10 s for a waiting chunk.
    release_ = true;
    ApiTest::TearDown();
  }
  // Builds a new map on each call. The client writes headers such as Authorization into the map it
  // is given, so a reused one would carry values over from an earlier request.
  Headers H() const { return Headers{{"x-request-project", project_}}; }

  // Answers with `body` in chunks of `chunk` bytes; after the first chunk
  // the answer waits until release_ is set (or 10 s pass) when `hold`.
  void ServeChunks(std::string body, size_t chunk, bool hold) {
    server_.SetHandler([this, body = std::move(body), chunk, hold](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, body, chunk, hold](size_t offset, httplib::DataSink& sink) {
                                         // The provider is called again with the number of bytes
                                         // sent so far. Once that reaches the body size, done()
                                         // closes the chunked answer; an empty body gets there on
                                         // the first call.
                                         if (offset >= body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // Offset 0 is exempt, so the first chunk leaves at once.
                                         // While release_ stays false, each later chunk waits for
                                         // up to 10 s of its own.
                                         if (offset > 0 && hold) {
                                           auto until = Clock::now() + 10s;
                                           while (!release_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
                                         }
                                         // The last chunk may be short: 200 KiB in 16 KiB chunks
                                         // makes twelve full ones and one of 8 KiB.
                                         size_t n = std::min(chunk, body.size() - offset);
                                         // Returning false makes the server give up the answer, as
                                         // happens when the client has closed the connection. The
                                         // counter is raised after the write, so it leaves out a
                                         // chunk that failed.
                                         if (!sink.write(body.data() + offset, n)) return false;
                                         served_ += n;
                                         return true;
                                       });
    });
  }

  std::string project_;
  std::shared_ptr<Client> client_;
  std::atomic<bool> release_{false};
  std::atomic<size_t> served_{0};  // body bytes ServeChunks has written
};

// Throws away the value and keeps success or error, so that operations with different result types
// fit one table of functions returning Status.
template <class T>
Status Dropped(Result<T> r) {
  if (!r) return errors::Fail(std::move(r).error());
  return {};
}

// Fills the string with repeatable bytes over the whole 0 to 255 range, zeros included. The i /
// 251 term keeps the sequence from repeating every 256 bytes: s[0] is 0 but s[256] is 1, so a
// block that is lost or swapped shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST_F(MediaTest, GetMediaFileRequestsTheProjectLibraryPath) {
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  // With and without the leading "/" the same URL is requested.
  for (const std::string path : {"/docs/a b.txt", "docs/a b.txt"}) {
    SCOPED_TRACE(path);
    server_.Clear();
    Headers h = H();
    // Both headers are preset by the caller to show the two precedence rules: Authorization is
    // overwritten by the stored token, while Content-Type is kept.
    h["Authorization"] = "caller";
    h["Content-Type"] = "text/plain";
    auto f = client_->GetMediaFile(ctx_, h, path);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Name, "a b.txt");
    EXPECT_EQ(f->Size, 5);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/core/fileServer/mediaLibrary/" + project_ + "/docs/a%20b.txt");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok") << "the token replaces a caller's value";
    EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain") << "a caller's Content-Type wins";
    EXPECT_EQ(reqs[0].Header("Request-Type"), "service");
    EXPECT_EQ(reqs[0].Header("x-request-project"), project_);
    // The caller's own map is changed too, not just the request on the wire.
    EXPECT_EQ(h["Authorization"], "Bearer tok");
    EXPECT_EQ(h["Request-Type"], "service");

    auto all = f->ReadAll();
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(*all, "hello");
    // ReadAll has used up the body and let it go, so a second ReadAll, a Close and a Read all fail
    // with the end-of-data error. Draining with Read instead leaves Close successful, as
    // LargeDownloadPassesThroughSmallReads checks.
    auto again = f->ReadAll();
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsEOF(again.error())) << again.error().Text();
    auto closed = f->Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text(), "EOF");
    EXPECT_TRUE(IsEOF(closed.error()));
    char b[4];
    auto read = f->Read(b, sizeof b);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "EOF");
    EXPECT_TRUE(IsEOF(read.error()));
    // The end of the data is told by its code: a stream's own error that
    // happens to read "EOF" is not it.
    EXPECT_FALSE(IsEOF(errors::Error("EOF")));
  }
}

// With no project header the client falls back to "default", uses that project's token and writes
// the name back into the map. The "Basic" type shows that the scheme comes from the stored token
// and is not fixed to "Bearer".
TEST_F(MediaTest, ProjectDefaultsAndIsWrittenIntoTheHeaders) {
  PutToken("default", "Basic", "dflt", now_ + 3600);
  Headers h;
  auto f = client_->GetMediaFile(ctx_, h, "x.bin");
  ASSERT_TRUE(f) << f.error().Text();
  // Closing before anything was read succeeds, unlike closing after ReadAll.
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(h["x-request-project"], "default");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/core/fileServer/mediaLibrary/default/x.bin");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dflt");
}

TEST_F(MediaTest, PathsThatLeaveTheLibraryAreRefusedUnsent) {
  // Empty paths name no file. Dot segments are refused wherever they stand, even when the result
  // would stay inside the library, as with "./x" or "a/..", and a backslash separates segments
  // just like a slash.
  for (const std::string path : {"", "/", "../other/x", "a/../../other/x", "./x", "a/..", "a\\..\\x"}) {
    Headers h = H();
    auto f = client_->GetMediaFile(ctx_, h, path);
    ASSERT_FALSE(f) << path;
    EXPECT_TRUE(f.error().Text().starts_with("无效的媒体文件路径: ")) << f.error().Text();
  }
  // The project id becomes a segment of the URL path, so it follows the same rule. This test
  // stores no token for these ids, yet the error is about the path and not the "redis: nil" of a
  // missing token: the path is checked first.
  for (const std::string project : {"a/b", "..", "."}) {
    Headers h{{"x-request-project", project}};
    auto f = client_->GetMediaFile(ctx_, h, "x.txt");
    ASSERT_FALSE(f) << project;
    EXPECT_TRUE(f.error().Text().starts_with("无效的媒体文件路径: ")) << f.error().Text();
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(MediaTest, MissingTokenEndsEveryOperationBeforeSending) {
  // No token is ever stored under this id, so the lookup in the hash finds nothing.
  const std::string none = P("no-token");
  std::istringstream content("data");
  // Wraps the five operations in one signature so that a single loop can hold them all to the same
  // outcome. The lambdas capture by reference, so the upload entry works on the stream that is
  // inspected at the end.
  const std::vector<std::pair<const char*, std::function<Status(Headers&)>>> ops = {
      {"GetMediaFile", [&](Headers& h) { return Dropped(client_->GetMediaFile(ctx_, h, "a/b")); }},
      {"GetMediaFileByURL", [&](Headers& h) { return Dropped(client_->GetMediaFileByURL(ctx_, h, "/core/a/b")); }},
      {"GetAllMediaFilesInDirectory",
       [&](Headers& h) { return Dropped(client_->GetAllMediaFilesInDirectory(ctx_, h, "c")); }},
      {"UploadMediaFile",
       [&](Headers& h) { return Dropped(client_->UploadMediaFile(ctx_, h, "f", "c", "a", content)); }},
      {"DeleteMediaFile", [&](Headers& h) { return client_->DeleteMediaFile(ctx_, h, "a/b", false); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Headers h{{"x-request-project", none}};
    auto st = op(h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "redis: nil");
    // A failed lookup must not leave an empty or partial Authorization value in the caller's map.
    EXPECT_EQ(h.count("Authorization"), 0u);
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(content.tellg(), 0) << "the upload's reader was not touched";
}

TEST_F(MediaTest, DownloadIsHandedOverBeforeTheBodyArrives) {
  const std::string body = Pattern(200 * 1024);
  // The body is 200 KiB and the first chunk 16 KiB, so 184 KiB stay back until release_ is set.
  ServeChunks(body, 16 * 1024, /*hold=*/true);
  Headers h = H();
  auto f = client_->GetMediaFileByURL(ctx_, h, "/core/files/big.bin");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Name, "big.bin");
  EXPECT_EQ(f->Size, 0) << "a chunked answer announces no length";

  // The server holds everything after its first chunk: the first reads are
  // served while the rest has not been sent.
  std::string got(16 * 1024, '\0');
  size_t n = 0;
  // A read may return less than was asked for, so the loop gathers exactly the first chunk. Asking
  // for more than 16 KiB in total would block on the held part.
  while (n < got.size()) {
    auto r = f->Read(got.data() + n, got.size() - n);
    ASSERT_TRUE(r) << r.error().Text();
    n += *r;
  }
  EXPECT_EQ(got, body.substr(0, got.size()));
  EXPECT_LT(served_.load(), body.size()) << "read before the server sent the rest";

  // Must come before ReadAll, or each of the remaining chunks would wait out its 10 s.
  release_ = true;
  auto rest = f->ReadAll();
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(got + *rest, body);
}

TEST_F(MediaTest, LargeDownloadPassesThroughSmallReads) {
  // 3145745 bytes is not a multiple of the 1000-byte buffer, so the reads cannot all be full and a
  // short one has to be handled.
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  server_.SetHandler(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
  Headers h = H();
  auto f = client_->GetMediaFile(ctx_, h, "big.bin");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Size, static_cast<int64_t>(body.size())) << "the announced length";
  std::string got;
  char buf[1000];
  for (;;) {
    auto r = f->Read(buf, sizeof buf);
    if (!r) {
      EXPECT_TRUE(IsEOF(r.error())) << r.error().Text();
      break;
    }
    // A successful read has to deliver at least one byte. A success with zero bytes could keep
    // this loop running forever, as only an error ends it.
    ASSERT_GT(*r, 0u);
    got.append(buf, *r);
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_TRUE(f->Close()) << "the body is still held until closed";
}

TEST_F(MediaTest, DownloadErrors) {
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string body;
    std::string want;
  };
  const std::string long_body = Pattern(3000);
  // The body is quoted untrimmed, here with its leading space and newline, and cut at 1024 bytes,
  // so the 3000-byte one loses 1976. The last case fails in spite of a 200: the file name is what
  // follows the last slash, and "b.txt" has none.
  const std::vector<Case> cases = {
      {"not found", "/core/a/b.txt", 404, " no such file \n", "请求状态:404,响应: no such file \n"},
      {"long body cut at 1024 bytes", "/core/a/b.txt", 500, long_body,
       "请求状态:500,响应:" + long_body.substr(0, 1024)},
      {"204 is not 200", "/core/a/b.txt", 204, "", "请求状态:204,响应:"},
      {"path without a slash", "b.txt", 200, "x", "无法从文件路径[b.txt]中解析出名件名称"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // A 204 answer carries no body, so nothing is set for the empty case.
      if (!c.body.empty()) res.set_content(c.body, "text/plain");
    });
    Headers h = H();
    auto f = client_->GetMediaFileByURL(ctx_, h, c.url);
    ASSERT_FALSE(f);
    // Compares inside EXPECT_TRUE and prints at most 200 bytes, because the long case holds binary
    // data that EXPECT_EQ would dump in full.
    EXPECT_TRUE(f.error().Text() == c.want) << f.error().Text().substr(0, 200);
    // Holds for the slashless path as well, so its name is rejected after the request went out,
    // not before.
    ASSERT_EQ(server_.Requests().size(), 1u);
  }
  // Relies on the slashless case being last in the table, since each round clears the list. It
  // shows that the missing leading slash is added to the URL.
  EXPECT_EQ(server_.Requests()[0].path, "/b.txt");
}

TEST_F(MediaTest, MediaRequestsIgnoreTheConfiguredTimeout) {
  // The configured limit is 1 s and the server takes 1.5 s to answer, so either call would fail if
  // that limit applied to media requests.
  auto slow = MakeClient(Config{"http", server_.host(), 1});
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  Headers h = H();
  auto f = slow->GetMediaFile(ctx_, h, "a.txt");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f->ReadAll(), "late");
  // Starts from a new map because the download filled the previous one with its headers.
  h = H();
  EXPECT_TRUE(slow->DeleteMediaFile(ctx_, h, "a.txt", true));
}

TEST_F(MediaTest, TimeLimitCoversReadingTheBody) {
  // The configured 120 s and the fixture context's 30 s are both far beyond the 1 s media limit,
  // so an early failure can come only from the latter.
  auto patient = MakeClient(Config{"http", server_.host(), 120});
  ClientPeer::SetMediaLimit(*patient, 1s);
  ServeChunks(Pattern(64 * 1024), 1024, /*hold=*/true);
  Headers h = H();
  const auto start = Clock::now();
  auto f = patient->GetMediaFile(ctx_, h, "slow.bin");
  ASSERT_TRUE(f) << f.error().Text();
  char buf[4096];
  // Succeeds with the first 1024-byte chunk, although the buffer has room for 4096. The following
  // read then blocks on the held chunk until the limit strikes.
  auto first = f->Read(buf, sizeof buf);
  ASSERT_TRUE(first) << first.error().Text();
  std::optional<Error> failed;
  // The 5 s bound keeps the test from hanging if no error ever comes.
  while (!failed && Clock::now() - start < 5s) {
    auto r = f->Read(buf, sizeof buf);
    if (!r) failed = r.error();
  }
  ASSERT_TRUE(failed) << "the read outlived the limit";
  EXPECT_NE(failed->Text().find("Client.Timeout exceeded while reading body"), std::string::npos) << failed->Text();
  EXPECT_TRUE(failed->Is(errors::Code::kDeadlineExceeded));
  // Well under the 10 s after which the server would send its next chunk, so the limit ended the
  // read and not the server.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(f->Close());
}

TEST_F(MediaTest, ListingSendsTheTrimmedCatalogAndDecodesEntries) {
  struct Case {
    std::string catalog;
    std::string want_query;
  };
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    // The first entry carries a field "x" that the result type has no place for, and the second
    // leaves out all but two fields. Both must decode without an error.
    res.set_content(R"([{"name":"a.png","isDir":false,"path":"/pics/a.png","filePath":"p/pics/a.png","size":12,)"
                    R"("modTime":"2024-01-02T03:04:05Z","category":"image","fileSource":"upload","x":1},)"
                    R"({"name":"sub","isDir":true}])",
                    "application/json");
  });
  // Spaces are trimmed at both ends before encoding, so "  pics/2024 " is sent as "pics%2F2024".
  // When nothing is left after trimming, the parameter is dropped entirely instead of being sent
  // empty.
  for (const auto& c : std::vector<Case>{{"  pics/2024 ", "catalog=pics%2F2024"}, {" \t ", ""}, {"", ""}}) {
    SCOPED_TRACE(c.catalog);
    server_.Clear();
    Headers h = H();
    auto list = client_->GetAllMediaFilesInDirectory(ctx_, h, c.catalog);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 2u);
    const auto& a = (*list)[0];
    EXPECT_EQ(a.Name, "a.png");
    EXPECT_FALSE(a.IsDir);
    EXPECT_EQ(a.Path, "/pics/a.png");
    EXPECT_EQ(a.FilePath, "p/pics/a.png");
    EXPECT_EQ(a.Size, 12);
    EXPECT_EQ(a.ModTime, "2024-01-02T03:04:05Z");
    EXPECT_EQ(a.Category, "image");
    EXPECT_EQ(a.FileSource, "upload");
    EXPECT_TRUE((*list)[1].IsDir);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/core/mediaLibrary");
    EXPECT_EQ(reqs[0].query, c.want_query);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  }
}

TEST_F(MediaTest, ListingAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body, type;
    std::optional<std::string> want_error;  // nullopt: an empty list
  };
  // A 200 answer that is not JSON counts as an empty list, and so does null, but JSON of the wrong
  // shape is an error. For a bad status the error is the trimmed body alone, without the status
  // prefix that downloads, uploads and deletions use.
  const std::vector<Case> cases = {
      {"not JSON", 200, "<html/>", "text/html", std::nullopt},
      {"null", 200, "null", "application/json", std::nullopt},
      {"bad status", 500, "  boom \n", "text/plain", "boom"},
      {"object", 200, R"({"a":1})", "application/json",
       "json: cannot unmarshal object into Go value of type []api.MediaFileFullInfo"},
      {"wrong field kind", 200, R"([{"size":"big"}])", "application/json",
       "json: cannot unmarshal string into Go struct field MediaFileFullInfo.size of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.type.c_str());
    });
    Headers h = H();
    auto list = client_->GetAllMediaFilesInDirectory(ctx_, h, "");
    if (c.want_error) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().Text(), *c.want_error);
    } else {
      ASSERT_TRUE(list) << list.error().Text();
      EXPECT_TRUE(list->empty());
    }
  }
}

TEST_F(MediaTest, UploadSendsOneFilePartAndReturnsTheURL) {
  struct Seen {
    std::string content_type, name, filename, part_type, content;
    size_t parts = 0;
  };
  // The handler fills seen on a server thread while the test thread reads it, so both sides take
  // this lock.
  std::mutex mu;
  Seen seen;
  server_.SetHandler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Reset on each request, so a case whose file part is missing cannot pass on values left from
    // the one before.
    seen = Seen{};
    seen.content_type = req.get_header_value("Content-Type");
    seen.parts = req.files.size();
    // The parts are keyed by form field name, so this finds the upload only if the field is called
    // "file".
    if (auto it = req.files.find("file"); it != req.files.end()) {
      seen.name = it->second.name;
      seen.filename = it->second.filename;
      seen.part_type = it->second.content_type;
      seen.content = it->second.content;
    }
    res.set_content(R"({"url":"/media/p/c/report.html","name":"report.html"})", "application/json");
  });

  struct Case {
    const char* name;
    std::string content;
    std::string want_type;
    std::string catalog, action, want_query;
  };
  // The part's type is detected from the content and not from the name, which stays "report.html"
  // throughout. HTML is recognised despite leading spaces and upper case. Both query parameters
  // are sent even when empty, unlike the listing's catalog, and action comes before catalog.
  const std::vector<Case> cases = {
      {"html, long", "  <HTML><body>" + std::string(300 * 1024, 'x'), "text/html; charset=utf-8", "c/d", "cover",
       "action=cover&catalog=c%2Fd"},
      {"binary, empty action", Pattern(700), "application/octet-stream", "c", "", "action=&catalog=c"},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png", "", "", "action=&catalog="},
      {"empty", "", "text/plain; charset=utf-8", "c", "a", "action=a&catalog=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    // A new stream for each case, as the upload reads it to its end.
    std::istringstream in(c.content);
    Headers h = H();
    auto url = client_->UploadMediaFile(ctx_, h, "report.html", c.catalog, c.action, in);
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, "/media/p/c/report.html");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/core/mediaLibrary/upload");
    EXPECT_EQ(reqs[0].query, c.want_query);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].Header("Request-Type"), "service");
    // The map holds "application/json", but the request must carry the multipart type with its
    // boundary and no second Content-Type beside it.
    EXPECT_EQ(reqs[0].HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(h["Content-Type"], "application/json") << "the caller's map keeps the fixed header";
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.content_type.starts_with("multipart/form-data; boundary=")) << seen.content_type;
    EXPECT_EQ(seen.parts, 1u);
    EXPECT_EQ(seen.name, "file");
    EXPECT_EQ(seen.filename, "report.html");
    EXPECT_EQ(seen.part_type, c.want_type);
    EXPECT_EQ(seen.content.size(), c.content.size());
    EXPECT_TRUE(seen.content == c.content);
  }
}

TEST_F(MediaTest, UploadAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body, type, want;
  };
  // Only status 200 counts as success, so even a 201 with a url fails. The message for a missing
  // url lists the decoded fields sorted by key: b and a arrive in that order and are printed as
  // "map[a:1 b:2]". A body that is not JSON gives an empty map, while a url that is a number fails
  // in decoding.
  const std::vector<Case> cases = {
      {"no url", 200, R"({"b":"2","a":"1"})", "application/json", "响应结果中未找到 url 信息, map[a:1 b:2]"},
      {"not JSON", 200, "stored", "text/plain", "响应结果中未找到 url 信息, map[]"},
      {"201", 201, R"({"url":"u"})", "application/json", R"(请求状态:201,响应:{"url":"u"})"},
      {"500", 500, "  disk full \n", "text/plain", "请求状态:500,响应:disk full"},
      {"url not text", 200, R"({"url":5})", "application/json",
       "json: cannot unmarshal number into Go value of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.type.c_str());
    });
    std::istringstream in("abc");
    Headers h = H();
    auto url = client_->UploadMediaFile(ctx_, h, "f.txt", "c", "a", in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Text(), c.want);
  }
}

TEST_F(MediaTest, DeleteSendsItsParametersAndAcceptsOnly200) {
  struct Case {
    int status;
    std::string body;
    bool complete;
    std::string want_query;
    std::optional<std::string> want_error;
  };
  // The slash becomes %2F and the space "+", because this path travels in the query; inside a URL
  // path the space is sent as %20. A 204 is an error here too, and the quoted body is trimmed,
  // unlike in download errors.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", true, "completeDelete=true&path=%2Fpics%2Fa+b.png", std::nullopt},
      {200, "", false, "completeDelete=false&path=%2Fpics%2Fa+b.png", std::nullopt},
      {204, "", true, "completeDelete=true&path=%2Fpics%2Fa+b.png", "请求状态:204,响应:"},
      {404, " not here\n", false, "completeDelete=false&path=%2Fpics%2Fa+b.png", "请求状态:404,响应:not here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Clear();
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // An empty body is left unset, so the second case shows that a deletion needs nothing but
      // the status.
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    Headers h = H();
    auto st = client_->DeleteMediaFile(ctx_, h, "/pics/a b.png", c.complete);
    if (c.want_error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), *c.want_error);
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].path, "/core/mediaLibrary");
    EXPECT_EQ(reqs[0].query, c.want_query);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  }
}

TEST(DetectContentType, Signatures) {
  struct Case {
    std::string head, want;
  };
  // Strings with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. For RIFF data the format name after the four size bytes decides between image
  // and audio. A zero byte makes content binary, but in the last case it sits at index 512, just
  // past the part that is examined.
  const std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {" \n<!doctype html><p>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // a tag must end at its name
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a..", "image/gif"},
      {std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("\xef\xbb\xbfhi", 5), "text/plain; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {std::string(512, 'a') + std::string("\0", 1), "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.head), c.want) << c.head;
}

}  // namespace
}  // namespace service::api::testing
