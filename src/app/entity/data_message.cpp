#include "app/entity/data_message.h"

#include "app/entity/record_print.h"
#include "service/util/json/fields.h"

namespace app::entity {
namespace {

constexpr std::string_view kRecord = "entity.DataMessage";

}  // namespace

json::Ordered ToJSON(const MappingSetting& m) { return json::EncodeFields(m); }

Result<MappingSetting> FromJSON(const json::Value& v, std::type_identity<MappingSetting>) {
  return json::DecodeFields<MappingSetting>(v, "entity.MappingSetting");
}

json::Ordered ToJSON(const DataMessage& m) { return json::EncodeFields(m); }

Result<DataMessage> FromJSON(const json::Value& v, std::type_identity<DataMessage>) {
  return json::DecodeFields<DataMessage>(v, kRecord);
}

// Nothing is converted: the text "12" gives nullopt, while an integer 12 comes back as 12.0.
std::optional<double> NumberField(const DataMessage& m, std::string_view key) {
  if (!m.Fields.is_object()) return std::nullopt;
  auto it = m.Fields.find(key);
  if (it == m.Fields.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void AppendDefaultForm(std::string& out, const MappingSetting& m, bool plus) { FormatFields(out, m, plus); }

void AppendDefaultForm(std::string& out, const DataMessage& m, bool plus) { FormatFields(out, m, plus); }

void AppendDefaultForm(std::string& out, const BatchUpdateCache& b, bool plus) {
  RecordPrinter s(out, plus);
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
