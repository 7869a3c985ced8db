// The media library of the core service: streamed download, directory
// listing, multipart upload and deletion. Unlike the other operations these
// run under the fixed limit kMediaLimit (the listing excepted, which goes
// through Get) and report a bad status with its code.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "service/api/client.h"
#include "service/util/formatx/formatx.h"

namespace service::api {

namespace {

using util::formatx::Sprintf;

constexpr const char* kErrStatus = "请求状态:%d,响应:%s";
constexpr const char* kErrFileName = "无法从文件路径[%s]中解析出名件名称";
constexpr const char* kErrNoURL = "响应结果中未找到 url 信息, %s";
constexpr const char* kErrBadPath = "无效的媒体文件路径: %q";
constexpr size_t kStatusBodyMax = 1024;  // bytes of a bad download's body put in the error
// Serves both as the number of bytes an upload reads ahead and as the most that DetectContentType
// looks at, so the two stay in step.
constexpr size_t kSniffLen = 512;

// A response body read as it arrives.
class StreamBody final : public ReadCloser {
 public:
  explicit StreamBody(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  Status Close() override {
    s_->Close();
    return {};
  }

 private:
  std::unique_ptr<Stream> s_;
};

// A segment that would make the server resolve a path outside the one it
// was built for: "." and "..", and segments holding a backslash.
bool EscapesPath(std::string_view path) {
  size_t start = 0;
  // The bound is inclusive so that the empty segment after a trailing "/" is visited too; the last
  // segment sets start to size + 1, which ends the loop. "a/../b" is refused at its second
  // segment, while "a..b" passes because whole segments are compared. Empty segments are accepted.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// A text map as %+v prints it: map[k1:v1 k2:v2], keys in byte order.
std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace

Status detail::DecodeTextMap(const Value& v, std::map<std::string, std::string>& out) {
  // Null counts as an empty map: success, with `out` left as it was. Entries are added to what
  // `out` already holds, and after a failure those decoded earlier remain in it.
  if (v.is_null()) return {};
  if (!v.is_object())
    return errors::Fail(Sprintf("json: cannot unmarshal %s into Go value of type map[string]string",
                                std::string(util::json::KindName(v))));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_string())
      return errors::Fail(
          Sprintf("json: cannot unmarshal %s into Go value of type string", std::string(util::json::KindName(*it))));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

namespace {

// Puts the whole trimmed body in the message, for exchanges whose answer has been read in full;
// GetMediaFileByURL builds its own from a streamed, bounded body.
Error BadStatus(const Response& resp) {
  return errors::Error(Sprintf(kErrStatus, resp.StatusCode, TrimSpace(resp.Body)));
}

// --- content sniffing ------------------------------------------------------------

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view SkipWS(std::string_view d) {
  while (!d.empty() && IsWS(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// An HTML tag: the pattern (upper case) matched without regard to case,
// then a space or ">".
bool HTMLTag(std::string_view d, std::string_view pat) {
  d = SkipWS(d);
  // One byte beyond the pattern is required, for the terminator tested at the end. That is why
  // "<BR>" does not match the pattern "<B": the byte after it is "R", and the later "<BR" entry
  // takes it.
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns "b" (0x62) into "B" (0x42). It is done just where the pattern has a
    // letter, so that "<", "!", "-" and digits must match exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return d[pat.size()] == ' ' || d[pat.size()] == '>';
}

// `pat` at the start, "?" in `mask` matching any byte.
bool Masked(std::string_view d, std::string_view pat, std::string_view mask = {}) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (!mask.empty() && mask[i] == '?') continue;
    if (d[i] != pat[i]) return false;
  }
  return true;
}

// Looks for an "mp4" brand in a leading ftyp box. The first four bytes give the box size,
// big-endian; it must be a multiple of 4 and lie wholly within `d`, so a box longer than the
// sniffed bytes is not recognised. With 00 00 00 18 the size is 24, and the brands at offsets 8,
// 16 and 20 are compared.
bool MP4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (box % 4 != 0 || d.size() < box) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Tests run in a fixed order and the first match decides: HTML tags, XML, exact or masked
// signatures, the MP4 box, and last the text-or-binary scan. Only the HTML and XML tests skip
// leading white space; signatures must start at byte 0.
std::string DetectContentType(std::string_view head) {
  using namespace std::string_view_literals;
  std::string_view d = head.substr(0, std::min(head.size(), kSniffLen));
  static constexpr std::array kHTML = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};
  for (auto tag : kHTML)
    if (HTMLTag(d, tag)) return "text/html; charset=utf-8";
  if (Masked(SkipWS(d), "<?xml")) return "text/xml; charset=utf-8";

  struct Sig {
    std::string_view pat, mask, type;
  };
  // The "sv" suffix is needed: it keeps the NUL bytes inside a pattern, where a conversion from a
  // plain C string would stop at the first one and leave the icon patterns empty, matching
  // everything.
  static constexpr std::array kSigs = {
      Sig{"%PDF-"sv, {}, "application/pdf"sv},
      Sig{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
      Sig{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
      Sig{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
      Sig{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
      Sig{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
      Sig{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
      Sig{"BM"sv, {}, "image/bmp"sv},
      Sig{"GIF87a"sv, {}, "image/gif"sv},
      Sig{"GIF89a"sv, {}, "image/gif"sv},
      Sig{"RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx"sv, "image/webp"sv},
      Sig{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
      Sig{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
      Sig{"FORM\0\0\0\0AIFF"sv, "xxxx????xxxx"sv, "audio/aiff"sv},
      Sig{"ID3"sv, {}, "audio/mpeg"sv},
      Sig{"OggS\x00"sv, {}, "application/ogg"sv},
      Sig{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
      Sig{"RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/avi"sv},
      Sig{"RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/wave"sv},
  };
  for (const auto& s : kSigs)
    if (Masked(d, s.pat, s.mask)) return std::string(s.type);
  if (MP4(d)) return "video/mp4";
  if (Masked(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // This format is recognised by a mark at offset 34 rather than at the start, so it cannot be an
  // entry of the signature tables.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr std::array kLate = {
      Sig{"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
      Sig{"OTTO"sv, {}, "font/otf"sv},
      Sig{"ttcf"sv, {}, "font/collection"sv},
      Sig{"wOFF"sv, {}, "font/woff"sv},
      Sig{"wOF2"sv, {}, "font/woff2"sv},
      Sig{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
      Sig{"PK\x03\x04"sv, {}, "application/zip"sv},
      Sig{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
      Sig{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
      Sig{"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
  };
  for (const auto& s : kLate)
    if (Masked(d, s.pat, s.mask)) return std::string(s.type);

  // No signature matched, so one binary control byte decides. Tab, LF, FF, CR and ESC (0x1B) are
  // accepted as text, and so are bytes from 0x80 up. Empty content never enters the loop and comes
  // out as text.
  for (unsigned char b : d) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ---------------------------------------------------------------- records

Error EOFError() { return Error(std::string(kEOF), errors::Code::kEOF); }

bool IsEOF(const Error& e) { return e.Is(errors::Code::kEOF); }

// The underlying reader reports the end as zero bytes, which is turned into the EOF error here. A
// request for zero bytes has to return before that, or it would be mistaken for the end. Once
// ReadAll or Close has taken the reader, further reads give EOF as well.
Result<size_t> MediaFileInfo::Read(char* buf, size_t n) {
  if (!reader) return errors::Fail(EOFError());
  if (n == 0) return size_t{0};
  STATUS_TRY(size_t got, reader->Read(buf, n));
  if (got == 0) return errors::Fail(EOFError());
  return got;
}

Result<std::string> MediaFileInfo::ReadAll() {
  if (!reader) return errors::Fail(EOFError());
  // Taking the reader out first makes this a one-time operation: whether it succeeds or fails, the
  // body is closed and released, and a later Read, ReadAll or Close gets EOF. On a read error the
  // text gathered so far is dropped.
  std::unique_ptr<ReadCloser> body = std::move(reader);
  std::string out;
  std::array<char, 32 * 1024> chunk;
  for (;;) {
    auto got = body->Read(chunk.data(), chunk.size());
    if (!got) {
      (void)body->Close();
      return errors::Fail(std::move(got).error());
    }
    // The inner reader is used directly, so the end shows as zero bytes and not as the EOF error
    // of MediaFileInfo::Read.
    if (*got == 0) break;
    out.append(chunk.data(), *got);
  }
  (void)body->Close();
  return out;
}

Status MediaFileInfo::Close() {
  if (!reader) return errors::Fail(EOFError());
  // The reader leaves the record before it is closed, so a second Close reports EOF instead of
  // closing twice.
  std::unique_ptr<ReadCloser> body = std::move(reader);
  return body->Close();
}

Status FromJSON(const Value& v, MediaFileFullInfo& f) {
  return util::json::RecordDecoder(v, "api.MediaFileFullInfo")
      .Text("name", f.Name)
      .Bool("isDir", f.IsDir)
      .Text("path", f.Path)
      .Text("filePath", f.FilePath)
      .Int("size", f.Size)
      .Text("modTime", f.ModTime)
      .Text("category", f.Category)
      .Text("fileSource", f.FileSource)
      .Done();
}

// ---------------------------------------------------------------- operations

Status ClientImpl::MediaHeaders(const Context& ctx, Headers& h) {
  // The project comes first because the authorization is looked up for it. The caller's own map is
  // changed: after the call it holds the new "Authorization" and the fixed headers that were
  // absent.
  STATUS_TRY(std::string project, ProjectOf(h));
  STATUS_TRY(std::string auth, AuthorizationFor(ctx, project));
  SetHeader(h, "Authorization", std::move(auth));
  AddFixed(h, /*replace=*/false);
  return {};
}

Result<MediaFileInfo> ClientImpl::GetMediaFile(const Context& ctx, Headers& h, const std::string& filePath) {
  // The project is needed here for the path; MediaHeaders works it out again from the same map for
  // the authorization.
  STATUS_TRY(std::string project, ProjectOf(h));
  std::string_view file = filePath;
  // One leading "/" is dropped because the format below supplies its own. "/img/a.png" in project
  // p1 gives /core/fileServer/mediaLibrary/p1/img/a.png.
  if (file.starts_with('/')) file.remove_prefix(1);
  // The project and the file path are placed in the path of this project's
  // library: neither may lead out of it.
  if (file.empty() || EscapesPath(file)) return errors::Fail(Sprintf(kErrBadPath, filePath));
  // The project must be exactly one segment. The "/" test is separate because EscapesPath judges
  // segments one by one and would accept "a/b".
  if (project.empty() || project.find('/') != std::string::npos || EscapesPath(project))
    return errors::Fail(Sprintf(kErrBadPath, project));
  return GetMediaFileByURL(ctx, h, Sprintf("/core/fileServer/mediaLibrary/%s/%s", project, std::string(file)));
}

Result<MediaFileInfo> ClientImpl::GetMediaFileByURL(const Context& ctx, Headers& h, const std::string& fileUrl) {
  STATUS_RETURN_IF_ERROR(MediaHeaders(ctx, h));
  std::string url = BuildURL(cfg_, Service::kCore, fileUrl);
  // Only the status and headers have arrived at this point; the body is still to be read from the
  // stream, either into the error below or later by the caller through the returned record.
  STATUS_TRY(auto stream, OpenStream(ctx, Request{Method::kGet, url, &h, nullptr, media_limit_}));
  const int status = stream->Head().StatusCode;
  if (status != 200) {
    // As much of the body as fits the message, then the exchange ends.
    std::string text(kStatusBodyMax, '\0');
    size_t got = 0;
    // A read may deliver less than asked for, so it repeats until the buffer is full or the body
    // ends. A read error merely stops the loop: the bad status is still what gets reported, with
    // the bytes received so far.
    while (got < text.size()) {
      auto n = stream->Read(text.data() + got, text.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    text.resize(got);
    stream->Close();
    return errors::Fail(Sprintf(kErrStatus, status, text));
  }
  // The file name is what follows the last "/": "/x/y.png" gives "y.png", and a path ending in "/"
  // gives an empty name. Without any "/" the call fails, and the opened stream is closed first.
  auto slash = fileUrl.rfind('/');
  if (slash == std::string::npos) {
    stream->Close();
    return errors::Fail(Sprintf(kErrFileName, fileUrl));
  }
  // A negative length is reported as 0, so a Size of 0 does not prove that the file is empty.
  int64_t size = std::max<int64_t>(0, stream->ContentLength());
  // Ownership of the open stream moves into the record, so the exchange lives until the caller
  // closes, reads out or destroys it.
  return MediaFileInfo(fileUrl.substr(slash + 1), size, std::make_unique<StreamBody>(std::move(stream)));
}

Result<std::vector<MediaFileFullInfo>> ClientImpl::GetAllMediaFilesInDirectory(const Context& ctx, Headers& h,
                                                                               const std::string& catalog) {
  // Get keeps an "Authorization" already in the map, so setting it here first is what makes the
  // listing replace a caller's value like the other media operations.
  STATUS_RETURN_IF_ERROR(MediaHeaders(ctx, h));
  Params params;
  // A blank catalog is left out of the query altogether, and " docs " is sent as "docs".
  if (std::string c = TrimSpace(catalog); !c.empty()) params.emplace_back("catalog", std::move(c));
  std::string url = BuildURL(cfg_, Service::kCore, "/core/mediaLibrary", params);
  STATUS_TRY(Value answer, Get(ctx, url, h));
  std::vector<MediaFileFullInfo> files;
  // A null answer is an empty listing, not an error. In an array, one entry that fails to decode
  // fails the whole call.
  if (answer.is_null()) return files;
  if (!answer.is_array())
    return errors::Fail(Sprintf("json: cannot unmarshal %s into Go value of type []api.MediaFileFullInfo",
                                std::string(util::json::KindName(answer))));
  files.reserve(answer.size());
  for (const auto& e : answer) {
    MediaFileFullInfo f;
    STATUS_RETURN_IF_ERROR(FromJSON(e, f));
    files.push_back(std::move(f));
  }
  return files;
}

Result<std::string> ClientImpl::UploadMediaFile(const Context& ctx, Headers& h, const std::string& filename,
                                                const std::string& catalog, const std::string& action,
                                                std::istream& reader) {
  STATUS_RETURN_IF_ERROR(MediaHeaders(ctx, h));
  std::string url =
      BuildURL(cfg_, Service::kCore, "/core/mediaLibrary/upload", {{"action", action}, {"catalog", catalog}});

  // The part's type comes from the first bytes; they are sent first, the
  // rest streams from the reader.
  FilePart part{"file", filename, "", std::string(kSniffLen, '\0'), &reader};
  // A file shorter than the buffer ends this read with the eof and fail bits set, which is no
  // error; gcount gives the true length and bad() alone signals a broken stream. A 100-byte file
  // ends up entirely in `head`, an empty one leaves it empty and is typed as text.
  reader.read(part.head.data(), static_cast<std::streamsize>(kSniffLen));
  part.head.resize(static_cast<size_t>(reader.gcount()));
  if (reader.bad()) return errors::Fail(std::string("读取上传文件错误"));
  part.content_type = DetectContentType(part.head);

  Request req{Method::kPost, url, &h, nullptr, media_limit_};
  // `part` and the caller's reader are referred to by pointer; both outlive the exchange because
  // it completes within this call.
  req.file = &part;
  STATUS_TRY(Response resp, Exchange(ctx, req));
  Value answer;
  // Decoding precedes the status check, so a 201 answer with a JSON array fails as a decoding
  // error, not as a bad status. An answer that DecodeResult does not fill stays null, passes as an
  // empty map and reaches the check below.
  STATUS_RETURN_IF_ERROR(DecodeResult(resp, &answer));
  std::map<std::string, std::string> result;
  STATUS_RETURN_IF_ERROR(detail::DecodeTextMap(answer, result));
  // Stricter than the 200..204 rule of the generic verbs: here a 201 or 204 is an error too.
  if (resp.StatusCode != 200) return errors::Fail(BadStatus(resp));
  auto it = result.find("url");
  if (it == result.end()) return errors::Fail(Sprintf(kErrNoURL, FormatMap(result)));
  return it->second;
}

Status ClientImpl::DeleteMediaFile(const Context& ctx, Headers& h, const std::string& path, bool completeDelete) {
  STATUS_RETURN_IF_ERROR(MediaHeaders(ctx, h));
  std::string url = BuildURL(cfg_, Service::kCore, "/core/mediaLibrary",
                             {{"completeDelete", completeDelete ? "true" : "false"}, {"path", path}});
  STATUS_TRY(Response resp, Exchange(ctx, Request{Method::kDelete, url, &h, nullptr, media_limit_}));
  Value answer;
  STATUS_RETURN_IF_ERROR(DecodeResult(resp, &answer));
  // Nothing in the answer is used; it is decoded just to reject one that is not a map. A null
  // answer passes.
  if (!answer.is_null()) {
    Value ignored = Value::object();
    STATUS_RETURN_IF_ERROR(util::json::decode::Map(answer, ignored, util::json::Place{}));
  }
  // Comes last, so a malformed answer is reported ahead of a bad status; success requires exactly
  // 200.
  if (resp.StatusCode != 200) return errors::Fail(BadStatus(resp));
  return {};
}

}  // namespace service::api
