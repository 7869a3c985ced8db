#include "app/entity/project.h"

#include "app/entity/record_print.h"

namespace app::entity {

// The other members keep their defaults: no grant, empty texts, both flags false.
Project ProjectWithID(std::string_view id) {
  Project p;
  p.ID = std::string(id);
  return p;
}

json::Ordered ToJSON(const entity::Grant& g) {
  return json::RecordEncoder()
      .Put("duration", g.Duration)
      .Put("startTime", g.StartTime)
      .Put("userCount", g.UserCount)
      .Put("point", g.Point)
      .Done();
}

Result<entity::Grant> FromJSON(const json::Value& v, std::type_identity<entity::Grant>) {
  entity::Grant g;
  STATUS_RETURN_IF_ERROR(json::RecordDecoder(v, "entity.Grant")
                             .Uint("duration", g.Duration)
                             .Text("startTime", g.StartTime)
                             .Uint("userCount", g.UserCount)
                             .Uint("point", g.Point)
                             .Done());
  return g;
}

json::Ordered ToJSON(const Project& p) {
  return json::RecordEncoder()
      .Put("id", p.ID)
      .Put("user", p.UserID)
      .Put("name", p.Name)
      .Put("industry", p.Industry)
      .Put("grant", p.Grant)
      .Put("remarks", p.Remarks)
      .Put("createTime", p.CreateTime)
      .Put("default", p.Default)
      .Put("status", p.Status)
      .Done();
}

Result<Project> FromJSON(const json::Value& v, std::type_identity<Project>) {
  Project p;
  STATUS_RETURN_IF_ERROR(json::RecordDecoder(v, "entity.Project")
                             .Text("id", p.ID)
                             .Text("user", p.UserID)
                             .Text("name", p.Name)
                             .Text("industry", p.Industry)
                             .Field("grant", p.Grant)
                             .Text("remarks", p.Remarks)
                             .Field("createTime", p.CreateTime)
                             .Bool("default", p.Default)
                             .Bool("status", p.Status)
                             .Done());
  return p;
}

void AppendDefaultForm(std::string& out, const entity::Grant& g, bool plus) {
  RecordPrinter s(out, plus);
  s.Field("Duration", g.Duration);
  s.Field("StartTime", g.StartTime);
  s.Field("UserCount", g.UserCount);
  s.Field("Point", g.Point);
}

void AppendDefaultForm(std::string& out, const Project& p, bool plus) {
  RecordPrinter s(out, plus);
  s.Field("ID", p.ID);
  s.Field("UserID", p.UserID);
  s.Field("Name", p.Name);
  s.Field("Industry", p.Industry);
  s.Field("Grant", p.Grant);
  s.Field("Remarks", p.Remarks);
  s.Field("CreateTime", p.CreateTime);
  s.Field("Default", p.Default);
  s.Field("Status", p.Status);
}

}  // namespace app::entity
