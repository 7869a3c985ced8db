// Replies of a Redis server: the bytes go through hiredis's reply reader (as
// a connection creates it, with its bound on array lengths), cut into pieces
// as they may arrive from the socket, and every complete reply through our
// conversion. The pieces must not change the replies.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "check.h"
#include "service/init/redisdb/conn.h"

namespace redisdb = service::init::redisdb;

namespace {

bool Same(const redisdb::Reply& a, const redisdb::Reply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer || a.elements.size() != b.elements.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!Same(a.elements[i], b.elements[i])) return false;
  return true;
}

// Checks a converted reply against hiredis's own.
void CheckConverted(const redisReply* r, const redisdb::Reply& c) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: FUZZ_CHECK(c.str == std::string_view(r->str, r->len)); break;
    case REDIS_REPLY_INTEGER: FUZZ_CHECK(c.type == redisdb::Reply::Type::kInteger && c.integer == r->integer); break;
    case REDIS_REPLY_ARRAY:
      FUZZ_CHECK(c.type == redisdb::Reply::Type::kArray && c.elements.size() == r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) CheckConverted(r->element[i], c.elements[i]);
      break;
    default: FUZZ_CHECK(c.type == redisdb::Reply::Type::kNil); break;
  }
}

// A protocol error always comes with its text.
bool Failed(const redisReader* reader) {
  FUZZ_CHECK(!redisdb::detail::ReaderError(reader).empty());
  return false;
}

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0) and collects
// the converted replies; false on a protocol error.
bool ReadAll(std::string_view bytes, std::size_t piece, std::vector<redisdb::Reply>& out) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisdb::detail::NewReader(),
                                                              redisdb::detail::FreeReader);
  FUZZ_CHECK(reader != nullptr);
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::string_view chunk = bytes.substr(at, piece);
    if (redisReaderFeed(reader.get(), chunk.data(), chunk.size()) != REDIS_OK) return Failed(reader.get());
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) return Failed(reader.get());
      if (raw == nullptr) break;
      std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
      out.push_back(redisdb::detail::ConvertReply(reply.get()));
      CheckConverted(reply.get(), out.back());
      // The texts and numbers callers take from a reply.
      (void)out.back().Text();
      (void)out.back().Integer();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t piece = in.Byte() % 17;
  const std::string_view bytes = in.Rest();

  std::vector<redisdb::Reply> whole, pieces;
  const bool ok_whole = ReadAll(bytes, 0, whole);
  const bool ok_pieces = ReadAll(bytes, piece, pieces);
  if (ok_whole && ok_pieces) {
    FUZZ_CHECK(whole.size() == pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) FUZZ_CHECK(Same(whole[i], pieces[i]));
  }
  return 0;
}
