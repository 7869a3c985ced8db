// One field list per JSON record.
//
// A record declares its members once, beside itself, as a function found by
// argument-dependent lookup:
//
//   template <class V, class R>
//     requires std::same_as<std::remove_const_t<R>, Grant>
//   void VisitFields(V& v, R& g) {
//     v("Duration", "duration", g.Duration);     // printed name, JSON key, member
//     v("StartTime", "startTime", g.StartTime);
//   }
//
//   Ordered ToJSON(const Grant& g) { return EncodeFields(g); }
//   Result<Grant> FromJSON(const Value& v, std::type_identity<Grant>) {
//     return DecodeFields<Grant>(v, "entity.Grant");
//   }
//
// The same list gives the record's "%v" / "%+v" form where a package
// prints its records (the printed names are the first column). Encoding
// writes every member in the listed order (RecordEncoder::Put); decoding
// goes through RecordDecoder in the listed order and keeps its first error:
// text, integer, number and bool members take their own kind, an untyped
// Value member a JSON object or null (a free-form map), any other member
// goes through Decode (records, optional records, lists and maps).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "service/util/json/json.h"

namespace service::util::json {

template <class T>
Ordered EncodeFields(const T& record) {
  RecordEncoder enc;
  auto put = [&](std::string_view, std::string_view key, const auto& member) { enc.Put(key, member); };
  VisitFields(put, record);
  return enc.Done();
}

// Fills the members of an existing record, field by field (RecordDecoder's
// rules: a missing key or null leaves a member as it is).
template <class T>
Status DecodeFields(const Value& v, T& record, std::string_view record_name) {
  RecordDecoder dec(v, record_name);
  auto take = [&]<class M>(std::string_view, std::string_view key, M& member) {
    if constexpr (std::is_same_v<M, std::string>) {
      dec.Text(key, member);
    } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::int32_t>) {
      dec.Int(key, member);
    } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::uint32_t>) {
      dec.Uint(key, member);
    } else if constexpr (std::is_same_v<M, double>) {
      dec.Number(key, member);
    } else if constexpr (std::is_same_v<M, bool>) {
      dec.Bool(key, member);
    } else if constexpr (std::is_same_v<M, Value>) {
      dec.Map(key, member);
    } else {
      dec.Field(key, member);
    }
  };
  VisitFields(take, record);
  return dec.Done();
}

// The record decoded from `v`: DecodeFields into a fresh T.
// (Built inside the result, which is returned on one path only, so that
// the record is never moved.)
template <class T>
Result<T> DecodeFields(const Value& v, std::string_view record_name) {
  Result<T> record{std::in_place};
  if (auto st = DecodeFields(v, *record, record_name); !st) record = std::unexpected(std::move(st).error());
  return record;
}

}  // namespace service::util::json
