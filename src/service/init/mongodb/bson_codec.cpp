/*
 * Converts Values to libbson documents and back, recursing into nested containers. When encoding,
 * AppendPairs and AppendElements supply keys to Append, which checks each key and lets
 * AppendVisitor choose the libbson call for the kind held. When decoding, DecodeAs walks the keys
 * and DecodeValue converts what each one holds; the Doc parameter fixes the container type at
 * every depth. An error at any depth is passed straight up, and BSONPtr frees the partly built
 * output.
 */
#include "service/init/mongodb/bson_codec.h"

#include <cstring>

#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {

namespace {

using util::formatx::Sprintf;

BSONPtr NewBSON() { return BSONPtr(bson_new()); }

Status Append(bson_t* out, std::string_view key, const Value& v);

// BSON stores keys as NUL-terminated strings, so an inner NUL would cut the key short.
Status CheckKey(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return errors::Fail(Sprintf("BSON key %q contains a NUL byte", key));
  return {};
}

Status AppendPairs(bson_t* out, const Document& d) {
  // "_id" first: the server keeps it first, and a reader expects it there.
  if (auto it = d.find("_id"); it != d.end()) STATUS_RETURN_IF_ERROR(Append(out, it->first, it->second));
  for (const auto& [k, v] : d) {
    // Already written above; a second append would put the key into the document twice.
    if (k == "_id") continue;
    STATUS_RETURN_IF_ERROR(Append(out, k, v));
  }
  return {};
}

Status AppendPairs(bson_t* out, const OrderedDocument& d) {
  for (const auto& [k, v] : d) STATUS_RETURN_IF_ERROR(Append(out, k, v));
  return {};
}

Status AppendElements(bson_t* out, const Array& a) {
  // Enough for the ten digits of the largest uint32_t and its NUL. key may point into buf or at a
  // string held by libbson, so only key and n are used afterwards.
  char buf[16];
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char* key = nullptr;
    std::size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    STATUS_RETURN_IF_ERROR(Append(out, std::string_view(key, n), a[i]));
  }
  return {};
}

Status Overflow(std::string_view key) { return errors::Fail(Sprintf("BSON document too large at key %q", key)); }

// Has one overload for each kind of Value. The libbson append calls return false when the element
// does not fit, and Done turns that into an error naming the key.
struct AppendVisitor {
  bson_t* out;
  const char* k;
  int kl;
  std::string_view key;
  Status operator()(std::nullptr_t) const { return Done(bson_append_null(out, k, kl)); }
  Status operator()(bool b) const { return Done(bson_append_bool(out, k, kl, b)); }
  Status operator()(int32_t i) const { return Done(bson_append_int32(out, k, kl, i)); }
  Status operator()(int64_t i) const { return Done(bson_append_int64(out, k, kl, i)); }
  Status operator()(double d) const { return Done(bson_append_double(out, k, kl, d)); }
  Status operator()(const std::string& s) const {
    return Done(bson_append_utf8(out, k, kl, s.data(), static_cast<int>(s.size())));
  }
  Status operator()(DateTime t) const { return Done(bson_append_date_time(out, k, kl, t.Millis)); }
  Status operator()(const ObjectID& id) const {
    bson_oid_t oid;
    bson_oid_init_from_data(&oid, id.Bytes.data());
    return Done(bson_append_oid(out, k, kl, &oid));
  }
  Status operator()(const Array& a) const {
    // The child writes into the parent's buffer, so out must not be touched between the begin and
    // end calls.
    bson_t child;
    if (!bson_append_array_begin(out, k, kl, &child)) return Overflow(key);
    auto st = AppendElements(&child, a);
    // The end call runs even when an element failed, because the parent must not be left with an
    // open child. The element's error is then returned ahead of any error from closing.
    bool ended = bson_append_array_end(out, &child);
    STATUS_RETURN_IF_ERROR(st);
    return Done(ended);
  }
  Status operator()(const Document& d) const { return Nested(d); }
  Status operator()(const OrderedDocument& d) const { return Nested(d); }

  // Serves both document types; the AppendPairs overload picked for D decides the key order.
  template <class D>
  Status Nested(const D& d) const {
    bson_t child;
    if (!bson_append_document_begin(out, k, kl, &child)) return Overflow(key);
    auto st = AppendPairs(&child, d);
    bool ended = bson_append_document_end(out, &child);
    STATUS_RETURN_IF_ERROR(st);
    return Done(ended);
  }
  Status Done(bool appended) const { return appended ? Status{} : Overflow(key); }
};

Status Append(bson_t* out, std::string_view key, const Value& v) {
  STATUS_RETURN_IF_ERROR(CheckKey(key));
  // The key's length is passed along because a string_view need not end in a NUL.
  return std::visit(AppendVisitor{out, key.data(), static_cast<int>(key.size()), key}, v.storage());
}

// Declared early because DecodeValue and DecodeAs call each other for embedded documents.
template <class Doc>
Result<Doc> DecodeAs(const bson_t* doc);

template <class Doc>
Result<Value> DecodeValue(const bson_iter_t* it) {
  // A view into the document's own bytes, used only for error texts while the document is alive.
  std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    // Undefined has no kind of its own in Value and is read as null, so encoding it again writes
    // null.
    case BSON_TYPE_UNDEFINED: return Value();
    case BSON_TYPE_BOOL: return Value(bson_iter_bool(it));
    case BSON_TYPE_INT32: return Value(bson_iter_int32(it));
    case BSON_TYPE_INT64: return Value(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE: return Value(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // The explicit length keeps NUL bytes inside the string.
      return Value(std::string(s, len));
    }
    case BSON_TYPE_DATE_TIME: return Value(DateTime{bson_iter_date_time(it)});
    case BSON_TYPE_OID: {
      ObjectID id;
      std::memcpy(id.Bytes.data(), bson_iter_oid(it)->bytes, 12);
      return Value(id);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const uint8_t* data = nullptr;
      uint32_t len = 0;
      bool is_array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      if (is_array) {
        bson_iter_array(it, &len, &data);
      } else {
        bson_iter_document(it, &len, &data);
      }
      bson_t child;
      // The child borrows the parent's bytes without copying, so it needs no bson_destroy and must
      // not outlive them. The call fails when the embedded length does not fit the data.
      if (!bson_init_static(&child, data, len)) return errors::Fail(Sprintf("corrupt BSON at key %q", key));
      if (!is_array) {
        STATUS_TRY(Doc d, DecodeAs<Doc>(&child));
        return Value(std::move(d));
      }
      bson_iter_t ci;
      if (!bson_iter_init(&ci, &child)) return errors::Fail(Sprintf("corrupt BSON at key %q", key));
      Array a;
      // Elements are taken in stored order and their keys are ignored; encoding numbers them
      // afresh from "0".
      while (bson_iter_next(&ci)) {
        STATUS_TRY(Value e, DecodeValue<Doc>(&ci));
        a.push_back(std::move(e));
      }
      return Value(std::move(a));
    }
    default:
      return errors::Fail(
          Sprintf("cannot decode BSON type 0x%02x at key %q", static_cast<int>(bson_iter_type(it)), key));
  }
}

template <class Doc>
Result<Doc> DecodeAs(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return errors::Fail("corrupt BSON document");
  Doc out;
  while (bson_iter_next(&it)) {
    STATUS_TRY(Value v, DecodeValue<Doc>(&it));
    std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
    if constexpr (std::is_same_v<Doc, Document>) {
      out.insert_or_assign(std::move(key), std::move(v));  // a repeated key: the later value wins
    } else {
      // Unlike the Document branch, this keeps repeated keys as separate pairs.
      out.emplace_back(std::move(key), std::move(v));
    }
  }
  return out;
}

}  // namespace

Result<BSONPtr> EncodeDocument(const Value& doc) {
  BSONPtr out = NewBSON();
  // Get yields a null pointer when the Value holds another kind, so a scalar or an Array falls
  // through to the error.
  if (auto* d = doc.Get<Document>()) {
    STATUS_RETURN_IF_ERROR(AppendPairs(out.get(), *d));
  } else if (auto* o = doc.Get<OrderedDocument>()) {
    STATUS_RETURN_IF_ERROR(AppendPairs(out.get(), *o));
  } else {
    return errors::Fail(Sprintf("cannot encode %s as a BSON document", doc.KindName()));
  }
  return out;
}

Result<BSONPtr> EncodeArray(const Array& array) {
  BSONPtr out = NewBSON();
  STATUS_RETURN_IF_ERROR(AppendElements(out.get(), array));
  return out;
}

Result<Document> DecodeDocument(const bson_t* doc) { return DecodeAs<Document>(doc); }

Result<OrderedDocument> DecodeOrdered(const bson_t* doc) { return DecodeAs<OrderedDocument>(doc); }

std::string Bytes(const bson_t* doc) {
  // BSON contains NUL bytes, so the string is built from the stored length and not as a C string.
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

}  // namespace service::init::mongodb
