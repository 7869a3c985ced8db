#include "app/entity/setting.h"

namespace app::entity {

json::Ordered ToJSON(const Setting& s) {
  return json::RecordEncoder().Put("id", s.ID).Put("name", s.Name).Put("project", s.Project).Done();
}

Result<Setting> FromJSON(const json::Value& v, std::type_identity<Setting>) {
  Setting s;
  STATUS_RETURN_IF_ERROR(
      json::RecordDecoder(v, "entity.Setting").Text("id", s.ID).Text("name", s.Name).Map("project", s.Project).Done());
  return s;
}

}  // namespace app::entity
