// BSON encoding and decoding of generic values (value.h) with libbson.
//
// Encoding writes every kind of Value as its own BSON type (int32 stays
// int32, a Document stays an embedded document, ...). A Document writes its
// keys in byte order with "_id" first, as the server keeps it; an
// OrderedDocument writes its pairs in the order given. A key holding a NUL
// byte cannot be written and fails the encoding.
//
// Decoding turns embedded documents into Documents, or into OrderedDocuments
// with DecodeOrdered; BSON types outside the kinds of Value (binary, regular
// expressions, timestamps, decimal128, ...) fail the decoding with a text
// naming the key and the type, so nothing is silently lost.
//
// Private to service/init/mongodb (its sources and tests): other packages
// hand Values to the collection helpers and never see a libbson type.
#pragma once

#include <bson/bson.h>

#include <string>
#include <utility>

#include "service/errors/error.h"
#include "service/init/mongodb/value.h"

namespace service::init::mongodb {

// An owned libbson document (bson_new/bson_copy/BCON_NEW), destroyed with it.
class BSONPtr {
 public:
  BSONPtr() = default;
  explicit BSONPtr(bson_t* b) noexcept : b_(b) {}
  BSONPtr(BSONPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BSONPtr& operator=(BSONPtr&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  BSONPtr(const BSONPtr&) = delete;
  BSONPtr& operator=(const BSONPtr&) = delete;
  ~BSONPtr() { reset(); }
  bson_t* get() const noexcept { return b_; }
  explicit operator bool() const noexcept { return b_ != nullptr; }

 private:
  void reset() noexcept {
    if (b_ != nullptr) bson_destroy(b_);
    b_ = nullptr;
  }
  bson_t* b_ = nullptr;
};

// Encodes a Document or an OrderedDocument as a top-level BSON document.
Result<BSONPtr> EncodeDocument(const Value& doc);
// Encodes the elements of an Array as a BSON array (keys "0", "1", ...).
Result<BSONPtr> EncodeArray(const Array& array);

// Decodes a BSON document into a Document (embedded documents included).
Result<Document> DecodeDocument(const bson_t* doc);
// Decodes a BSON document keeping the order of the keys, at every depth.
Result<OrderedDocument> DecodeOrdered(const bson_t* doc);

// The BSON bytes of an encoded document (for comparisons in tests and logs).
std::string Bytes(const bson_t* doc);

}  // namespace service::init::mongodb
