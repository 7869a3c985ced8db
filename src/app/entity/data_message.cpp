#include "app/entity/data_message.h"

#include <vector>

#include "app/entity/go_struct.h"
#include "app/entity/status.h"
#include "service/util/json/fields.h"
#include "service/util/stringx/stringx.h"

namespace app::entity {
namespace {

constexpr std::string_view kRecord = "entity.DataMessage";

// ---------------------------------------------------------------- head reading
//
// The head is read member by member straight from the text, each member by
// the step its field's kind calls for. Every step checks the value as the
// full decode would and returns false to hand the text to the full decode
// (a syntax or kind error, a key that matches a field only without regard
// to case, a field given twice), so results and errors are always the full
// decode's.

using HeadStep = bool (*)(json::Reader&, DataMessageHead&, const json::Place&);

// "fields": read member by member, only "DCSTATUS" is built.
bool HeadFields(json::Reader& r, DataMessageHead& head, const json::Place&) {
  const char c = r.Peek();
  if (c == 'n') {
    json::Value v;
    if (!r.ReadValue(v) || !v.is_null()) return false;
    head.HasFields = false;
    head.DCStatus.reset();
    return true;
  }
  if (c != '{' || !r.BeginObject()) return false;
  std::string_view field;
  std::size_t count = 0;
  while (r.NextMember(field)) {
    ++count;
    if (field == kKeyDCStatus) {
      // Of repeated keys the last one counts, as in the decoded map.
      json::Value v;
      if (!r.ReadValue(v, /*exact_numbers=*/false)) return false;
      head.DCStatus = v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
    } else if (!r.SkipValue()) {
      return false;
    }
  }
  if (!r.ok()) return false;
  head.HasFields = count > 0;
  return true;
}

// The model id: text or null, like decode::Text; any other kind goes the full way.
bool HeadModel(json::Reader& r, DataMessageHead& head, const json::Place&) {
  const char c = r.Peek();
  if (c == '"') return r.ReadString(head.ModelID);
  return c == 'n' && r.SkipValue();
}

// Other text members: checked and dropped.
bool HeadText(json::Reader& r, DataMessageHead&, const json::Place&) {
  const char c = r.Peek();
  return (c == '"' || c == 'n') && r.SkipValue();
}

// Other free-form maps: an object or null, checked and dropped.
bool HeadMap(json::Reader& r, DataMessageHead&, const json::Place&) {
  const char c = r.Peek();
  return (c == '{' || c == 'n') && r.SkipValue();
}

// Typed members: decoded into scratch space for their kinds.
template <class T>
bool HeadTyped(json::Reader& r, DataMessageHead&, const json::Place& where) {
  T scratch{};
  json::Value v;
  if (!r.ReadValue(v, /*exact_numbers=*/true)) return false;
  if constexpr (std::is_same_v<T, std::int64_t>)
    return static_cast<bool>(json::decode::Int(v, scratch, where));
  else
    return static_cast<bool>(json::DecodeInto(v, scratch, where));
}

struct HeadKey {
  std::string_view key;
  HeadStep step;
};

// The message's keys in field order with their steps, from the field list.
const std::vector<HeadKey>& HeadKeys() {
  static const std::vector<HeadKey> keys = [] {
    std::vector<HeadKey> out;
    DataMessage probe;
    auto add = [&]<class M>(std::string_view, std::string_view key, M& member) {
      HeadStep step = nullptr;
      if constexpr (std::is_same_v<M, std::string>)
        step = &member == &probe.ModelID ? HeadModel : HeadText;
      else if constexpr (std::is_same_v<M, json::Value>)
        step = &member == &probe.Fields ? HeadFields : HeadMap;
      else
        step = HeadTyped<M>;
      out.push_back(HeadKey{key, step});
    };
    VisitFields(add, probe);
    return out;
  }();
  return keys;
}

}  // namespace

json::Ordered ToJSON(const MappingSetting& m) { return json::EncodeFields(m); }

Status FromJSON(const json::Value& v, MappingSetting& m) { return json::DecodeFields(v, m, "entity.MappingSetting"); }

json::Ordered ToJSON(const DataMessage& m) { return json::EncodeFields(m); }

Status FromJSON(const json::Value& v, DataMessage& m) { return json::DecodeFields(v, m, kRecord); }

namespace internal {

std::optional<DataMessageHead> DecodeDataMessageHeadDirect(std::string_view text) {
  const std::vector<HeadKey>& keys = HeadKeys();
  json::Reader r(text);
  if (!r.BeginObject()) return std::nullopt;
  DataMessageHead head;
  std::string_view key;
  unsigned seen = 0;
  while (r.NextMember(key)) {
    std::size_t k = 0;
    while (k < keys.size() && keys[k].key != key) ++k;
    if (k == keys.size()) {
      for (const auto& known : keys)
        if (service::util::stringx::EqualFold(key, known.key)) return std::nullopt;
      if (!r.SkipValue()) return std::nullopt;
      continue;
    }
    if (seen & (1u << k)) return std::nullopt;
    seen |= 1u << k;
    if (!keys[k].step(r, head, json::Place{kRecord, keys[k].key})) return std::nullopt;
  }
  if (!r.ok() || !r.Finish()) return std::nullopt;
  return head;
}

}  // namespace internal

DataMessageHead HeadOf(const DataMessage& m) {
  DataMessageHead h;
  h.ModelID = m.ModelID;
  h.HasFields = m.Fields.is_object() && !m.Fields.empty();
  h.DCStatus = NumberField(m, kKeyDCStatus);
  return h;
}

Result<DataMessageHead> DecodeDataMessageHead(std::string_view text) {
  if (auto head = internal::DecodeDataMessageHeadDirect(text)) return std::move(*head);
  DataMessage m;
  STATUS_RETURN_IF_ERROR(json::Unmarshal(text, m));
  return HeadOf(m);
}

std::optional<double> NumberField(const DataMessage& m, std::string_view key) {
  if (!m.Fields.is_object()) return std::nullopt;
  auto it = m.Fields.find(key);
  if (it == m.Fields.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void FormatGo(std::string& out, const MappingSetting& m, bool plus) { FormatFields(out, m, plus); }

void FormatGo(std::string& out, const DataMessage& m, bool plus) { FormatFields(out, m, plus); }

void FormatGo(std::string& out, const BatchUpdateCache& b, bool plus) {
  GoStruct s(out, plus);
  s.Field("ProjectID", b.ProjectID);
  s.Field("NodeID", b.NodeID);
  // An untyped map: nothing in it is named (map[] when absent).
  s.Name("Item");
  if (b.Item.is_null())
    out += "map[]";
  else
    service::util::formatx::Append(out, b.Item, service::util::formatx::Spec{.verb = 'v'});
}

}  // namespace app::entity
