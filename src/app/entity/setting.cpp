/*
 * Converts the settings record to and from JSON, keeping "project" as a raw JSON value instead of
 * typed members.
 */
#include "app/entity/setting.h"

namespace app::entity {

json::Ordered ToJSON(const Setting& s) {
  return json::RecordEncoder().Put("id", s.ID).Put("name", s.Name).Put("project", s.Project).Done();
}

Status FromJSON(const json::Value& v, Setting& s) {
  return json::RecordDecoder(v, "entity.Setting")
      .Text("id", s.ID)
      .Text("name", s.Name)
      .Map("project", s.Project)
      .Done();
}

}  // namespace app::entity
