/*
 * Rewrites document keys by recursion over Document and Array values. The id renaming works in
 * place, while the filter cleaning rebuilds each container from its cleaned children. A condition
 * left without values reports this to its parent through a marker text, and the parent drops the
 * key that held it.
 */
#include "service/init/mongodb/convert.h"

#include <string>
#include <utility>

namespace service::init::mongodb {

namespace {

void UnderlineInPlace(Value& v) {
  if (auto* d = v.Get<Document>()) {
    for (auto& [k, e] : *d) UnderlineInPlace(e);
    if (auto it = d->find("_id"); it != d->end()) {
      // The value is moved out first because erasing the entry destroys it.
      Value id = std::move(it->second);
      d->erase(it);
      d->insert_or_assign("id", std::move(id));
    }
  } else if (auto* a = v.Get<Array>()) {
    for (auto& e : *a) UnderlineInPlace(e);
  }
}

bool IsEmptyArray(const Value& v) {
  const Array* a = v.Get<Array>();
  return a != nullptr && a->empty();
}

bool IsMarker(const Value& v) {
  const std::string* s = v.Get<std::string>();
  return s != nullptr && *s == kDropBadValueEmptyArray;
}

std::string CleanKey(const std::string& key) {
  if (key == "id") return "_id";
  if (key.size() >= 2 && key.ends_with("Id")) return key.substr(0, key.size() - 2) + "._id";
  return key;
}

}  // namespace

Value ConvertKeyUnderlineID(Value data) {
  UnderlineInPlace(data);
  return data;
}

Value ConvertKeyID(Value data) {
  if (auto* d = data.Get<Document>()) {
    for (auto& [k, e] : *d) UnderlineInPlace(e);
    if (auto it = d->find("id"); it != d->end()) {
      Value id = std::move(it->second);
      d->erase(it);
      d->insert_or_assign("_id", std::move(id));
    }
  } else if (auto* a = data.Get<Array>()) {
    for (auto& e : *a) UnderlineInPlace(e);
  }
  return data;
}

Value RemoveEmptyOrNilArray(Value data) {
  if (auto* d = data.Get<Document>()) {
    for (const char* op : {"$in", "$nin"}) {
      auto it = d->find(op);
      if (it != d->end() && (it->second.IsNull() || IsEmptyArray(it->second))) {
        return Value(std::string(kDropBadValueEmptyArray));
      }
    }
    Document out;
    for (auto& [k, e] : *d) {
      // The operand list is kept as it is, so values inside it are neither renamed nor dropped.
      if (k == "$in" || k == "$nin") {
        out.insert_or_assign(k, std::move(e));
        continue;
      }
      Value cleaned = RemoveEmptyOrNilArray(std::move(e));
      if (IsMarker(cleaned)) continue;
      // {"$or": [{}]} loses its element and then the key itself, while {"tags": []} stays as a
      // comparison with an empty array.
      if (IsEmptyArray(cleaned) && k.starts_with('$')) continue;
      out.insert_or_assign(CleanKey(k), std::move(cleaned));
    }
    return Value(std::move(out));
  }
  if (auto* a = data.Get<Array>()) {
    Array out;
    out.reserve(a->size());
    for (auto& e : *a) {
      Value cleaned = RemoveEmptyOrNilArray(std::move(e));
      // In {"$and": [{"a": {"$in": []}}, {"b": 1}]} the marker removes "a", and the empty document
      // this leaves is skipped, so only {"b": 1} remains.
      const Document* cd = cleaned.Get<Document>();
      if (cd != nullptr && cd->empty()) continue;
      out.push_back(std::move(cleaned));
    }
    return Value(std::move(out));
  }
  return data;
}

}  // namespace service::init::mongodb
