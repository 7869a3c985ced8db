#include "app/entity/data_message.h"

#include <algorithm>

#include "app/entity/go_struct.h"
#include "app/entity/status.h"
#include "service/util/stringx/stringx.h"

namespace app::entity {
namespace {

constexpr std::string_view kRecord = "entity.DataMessage";

// The message's keys in field order; the direct decoder numbers them alike.
enum Key { kModelID, kNodeID, kFields, kUid, kTime, kInputMap, kCustom, kMapping, kSource, kOnlineType, kFieldTypes };
constexpr std::string_view kKeys[] = {"modelId", "nodeId",  "fields", "uid",        "time",      "inputMap",
                                      "custom",  "mapping", "source", "onlineType", "fieldTypes"};
constexpr int kKeyCount = 11;

constexpr std::string_view KeyName(int k) { return kKeys[k]; }

int ExactKey(std::string_view key) {
  // Told apart by length and first letter before a full compare.
  auto is = [&](int k) { return key == kKeys[k] ? k : -1; };
  switch (key.size()) {
    case 3: return is(kUid);
    case 4: return is(kTime);
    case 6:
      if (key[0] == 'n') return is(kNodeID);
      if (key[0] == 'f') return is(kFields);
      if (key[0] == 'c') return is(kCustom);
      return is(kSource);
    case 7: return key[0] == 'm' ? (key[1] == 'o' ? is(kModelID) : is(kMapping)) : -1;
    case 8: return is(kInputMap);
    case 10: return key[0] == 'o' ? is(kOnlineType) : is(kFieldTypes);
    default: return -1;
  }
}

// decode::Text, moving the string out of the read value.
Status TakeText(json::Value& v, std::string& out, const json::Place& where) {
  if (v.is_string()) {
    out = std::move(v.get_ref<std::string&>());
    return {};
  }
  return json::decode::Text(v, out, where);
}

bool FoldedKey(std::string_view key) {
  for (int k = 0; k < kKeyCount; ++k) {
    if (service::util::stringx::EqualFold(key, KeyName(k))) return true;
  }
  return false;
}

// Go prints a nil map as map[]. Untyped maps hold no records, so the %+v
// flag has nothing to name in them (and must not sign the numbers).
void AppendMap(std::string& out, const json::Value& v) {
  if (v.is_null()) {
    out += "map[]";
    return;
  }
  service::util::formatx::Append(out, v, service::util::formatx::Spec{.verb = 'v'});
}

template <class M>
void AppendOptionalMap(std::string& out, const std::optional<M>& m, bool plus) {
  if (!m) {
    out += "map[]";
    return;
  }
  service::util::formatx::Append(out, *m, service::util::formatx::Spec{.verb = 'v', .plus = plus});
}

}  // namespace

json::Ordered ToJSON(const MappingSetting& m) {
  return json::RecordEncoder().Put("modelId", m.ModelID).Put("nodeId", m.NodeID).Put("tagID", m.TagID).Done();
}

Status FromJSON(const json::Value& v, MappingSetting& m) {
  return json::RecordDecoder(v, "entity.MappingSetting")
      .Text("modelId", m.ModelID)
      .Text("nodeId", m.NodeID)
      .Text("tagID", m.TagID)
      .Done();
}

json::Ordered ToJSON(const DataMessage& m) {
  return json::RecordEncoder()
      .Put("modelId", m.ModelID)
      .Put("nodeId", m.NodeID)
      .Put("fields", m.Fields)
      .Put("uid", m.Uid)
      .Put("time", m.Time)
      .Put("inputMap", m.InputMap)
      .Put("custom", m.Custom)
      .Put("mapping", m.Mapping)
      .Put("source", m.Source)
      .Put("onlineType", m.OnlineType)
      .Put("fieldTypes", m.FieldTypes)
      .Done();
}

Status FromJSON(const json::Value& v, DataMessage& m) {
  return json::RecordDecoder(v, kRecord)
      .Text("modelId", m.ModelID)
      .Text("nodeId", m.NodeID)
      .Map("fields", m.Fields)
      .Text("uid", m.Uid)
      .Int("time", m.Time)
      .Map("inputMap", m.InputMap)
      .Map("custom", m.Custom)
      .Field("mapping", m.Mapping)
      .Text("source", m.Source)
      .Text("onlineType", m.OnlineType)
      .Field("fieldTypes", m.FieldTypes)
      .Done();
}

namespace internal {

// Reads the members one by one and decodes each value with the same
// helpers FromJSON uses. It gives up (and leaves the work to the general
// way) on anything where the two could differ: a syntax or type error, a key
// that matches a field only without regard to case, a field given twice.
bool DecodeDataMessageDirect(std::string_view text, DataMessage& m) {
  json::Reader r(text);
  if (!r.BeginObject()) return false;
  DataMessage out = m;  // fields absent from the text keep their values
  std::string_view key;
  json::Value v;
  unsigned seen = 0;
  while (r.NextMember(key)) {
    const int k = ExactKey(key);
    if (k < 0) {
      if (FoldedKey(key) || !r.SkipValue()) return false;
      continue;
    }
    if (seen & (1u << k)) return false;
    seen |= 1u << k;
    // Free-form maps are read with every number as double straight away:
    // the same values the general way gets by converting after an exact read
    // (a whole number is rounded to double once either way; "-0" stays -0).
    const bool untyped = k == kFields || k == kInputMap || k == kCustom;
    v = nullptr;
    if (!r.ReadValue(v, /*exact_numbers=*/!untyped)) return false;
    const json::Place where{kRecord, KeyName(k)};
    Status s;
    switch (k) {
      case kModelID: s = TakeText(v, out.ModelID, where); break;
      case kNodeID: s = TakeText(v, out.NodeID, where); break;
      case kFields: s = json::decode::Map(std::move(v), out.Fields, where); break;
      case kUid: s = TakeText(v, out.Uid, where); break;
      case kTime: s = json::decode::Int(v, out.Time, where); break;
      case kInputMap: s = json::decode::Map(std::move(v), out.InputMap, where); break;
      case kCustom: s = json::decode::Map(std::move(v), out.Custom, where); break;
      case kMapping: s = json::DecodeInto(v, out.Mapping, where); break;
      case kSource: s = TakeText(v, out.Source, where); break;
      case kOnlineType: s = TakeText(v, out.OnlineType, where); break;
      case kFieldTypes: s = json::DecodeInto(v, out.FieldTypes, where); break;
      default: return false;
    }
    if (!s) return false;
  }
  if (!r.ok() || !r.Finish()) return false;
  m = std::move(out);
  return true;
}

}  // namespace internal

namespace internal {

// The same walk as above, keeping only the head: "fields" is read member by
// member (only "DCSTATUS" is built), the other free-form maps are checked
// and dropped, typed members are decoded into scratch space for their kinds.
bool DecodeDataMessageHeadDirect(std::string_view text, DataMessageHead& out) {
  json::Reader r(text);
  if (!r.BeginObject()) return false;
  DataMessageHead head;
  std::string_view key;
  json::Value v;
  unsigned seen = 0;
  while (r.NextMember(key)) {
    const int k = ExactKey(key);
    if (k < 0) {
      if (FoldedKey(key) || !r.SkipValue()) return false;
      continue;
    }
    if (seen & (1u << k)) return false;
    seen |= 1u << k;
    const json::Place where{kRecord, KeyName(k)};
    switch (k) {
      case kFields: {
        const char c = r.Peek();
        if (c == '{') {
          if (!r.BeginObject()) return false;
          std::string_view field;
          std::size_t count = 0;
          while (r.NextMember(field)) {
            ++count;
            if (field == kKeyDCStatus) {
              // Of repeated keys the last one counts, as in the decoded map.
              v = nullptr;
              if (!r.ReadValue(v, /*exact_numbers=*/false)) return false;
              head.DCStatus = v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
            } else if (!r.SkipValue()) {
              return false;
            }
          }
          if (!r.ok()) return false;
          head.HasFields = count > 0;
        } else if (c == 'n') {
          v = nullptr;
          if (!r.ReadValue(v) || !v.is_null()) return false;
          head.HasFields = false;
          head.DCStatus.reset();
        } else {
          return false;
        }
        break;
      }
      case kInputMap:
      case kCustom: {
        const char c = r.Peek();
        if ((c != '{' && c != 'n') || !r.SkipValue()) return false;
        break;
      }
      case kModelID: {
        // Text or null, like decode::Text; any other kind goes the full way.
        const char c = r.Peek();
        if (c == '"') {
          if (!r.ReadString(head.ModelID)) return false;
        } else if (c != 'n' || !r.SkipValue()) {
          return false;
        }
        break;
      }
      case kNodeID:
      case kUid:
      case kSource:
      case kOnlineType: {
        const char c = r.Peek();
        if ((c != '"' && c != 'n') || !r.SkipValue()) return false;
        break;
      }
      case kTime: {
        std::int64_t t = 0;
        v = nullptr;
        if (!r.ReadValue(v, true) || !json::decode::Int(v, t, where)) return false;
        break;
      }
      case kMapping: {
        decltype(DataMessage::Mapping) scratch;
        v = nullptr;
        if (!r.ReadValue(v, true) || !json::DecodeInto(v, scratch, where)) return false;
        break;
      }
      case kFieldTypes: {
        decltype(DataMessage::FieldTypes) scratch;
        v = nullptr;
        if (!r.ReadValue(v, true) || !json::DecodeInto(v, scratch, where)) return false;
        break;
      }
      default: return false;
    }
  }
  if (!r.ok() || !r.Finish()) return false;
  out = std::move(head);
  return true;
}

}  // namespace internal

Status UnmarshalJSON(std::string_view text, DataMessage& m) {
  if (internal::DecodeDataMessageDirect(text, m)) return {};
  STATUS_TRY(json::Value v, json::ParseExact(text));
  return FromJSON(v, m);
}

DataMessageHead HeadOf(const DataMessage& m) {
  DataMessageHead h;
  h.ModelID = m.ModelID;
  h.HasFields = m.Fields.is_object() && !m.Fields.empty();
  h.DCStatus = NumberField(m, kKeyDCStatus);
  return h;
}

Status DecodeDataMessageHead(std::string_view text, DataMessageHead& out) {
  if (internal::DecodeDataMessageHeadDirect(text, out)) return {};
  DataMessage m;
  STATUS_RETURN_IF_ERROR(json::Unmarshal(text, m));
  out = HeadOf(m);
  return {};
}

std::optional<double> NumberField(const DataMessage& m, std::string_view key) {
  if (!m.Fields.is_object()) return std::nullopt;
  auto it = m.Fields.find(key);
  if (it == m.Fields.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void FormatGo(std::string& out, const MappingSetting& m, bool plus) {
  GoStruct s(out, plus);
  s.Field("ModelID", m.ModelID);
  s.Field("NodeID", m.NodeID);
  s.Field("TagID", m.TagID);
}

void FormatGo(std::string& out, const DataMessage& m, bool plus) {
  GoStruct s(out, plus);
  s.Field("ModelID", m.ModelID);
  s.Field("NodeID", m.NodeID);
  s.Name("Fields");
  AppendMap(out, m.Fields);
  s.Field("Uid", m.Uid);
  s.Field("Time", m.Time);
  s.Name("InputMap");
  AppendMap(out, m.InputMap);
  s.Name("Custom");
  AppendMap(out, m.Custom);
  s.Name("Mapping");
  AppendOptionalMap(out, m.Mapping, plus);
  s.Field("Source", m.Source);
  s.Field("OnlineType", m.OnlineType);
  s.Name("FieldTypes");
  AppendOptionalMap(out, m.FieldTypes, plus);
}

void FormatGo(std::string& out, const BatchUpdateCache& b, bool plus) {
  GoStruct s(out, plus);
  s.Field("ProjectID", b.ProjectID);
  s.Field("NodeID", b.NodeID);
  s.Name("Item");
  AppendMap(out, b.Item);
}

}  // namespace app::entity
