// The project record of the platform's project list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace app::entity {

namespace json = service::util::json;
using service::errors::Result;
using service::errors::Status;

// The project that stands in when the project list is empty or unavailable.
inline constexpr std::string_view kDefaultProjectID = "default";

struct Grant {
  std::uint64_t Duration = 0;   // "duration"
  std::string StartTime;        // "startTime"
  std::uint64_t UserCount = 0;  // "userCount"
  std::uint64_t Point = 0;      // "point"

  friend bool operator==(const Grant&, const Grant&) = default;
};

// JSON keys as below; the document store keeps ID as "_id".
struct Project {
  std::string ID;                         // "id"
  std::string UserID;                     // "user"
  std::string Name;                       // "name"
  std::string Industry;                   // "industry"
  std::optional<entity::Grant> Grant;     // "grant"; null when absent
  std::string Remarks;                    // "remarks"
  service::util::timex::Time CreateTime;  // "createTime", RFC 3339
  bool Default = false;                   // "default"
  bool Status = false;                    // "status"

  friend bool operator==(const Project&, const Project&) = default;
};

// A project with only its id set, as the online check adds "default".
Project ProjectWithID(std::string_view id);

json::Ordered ToJSON(const entity::Grant& g);
Result<entity::Grant> FromJSON(const json::Value& v, std::type_identity<entity::Grant>);
inline std::string_view ErrorTypeNameOf(const entity::Grant*) { return "entity.Grant"; }

json::Ordered ToJSON(const Project& p);
Result<Project> FromJSON(const json::Value& v, std::type_identity<Project>);
inline std::string_view ErrorTypeNameOf(const Project*) { return "entity.Project"; }

void AppendDefaultForm(std::string& out, const entity::Grant& g, bool plus);
// Grant prints as <nil> or its fields, CreateTime as Time::String() gives it
// ("2006-01-02 15:04:05.999999999 -0700 MST").
void AppendDefaultForm(std::string& out, const Project& p, bool plus);

}  // namespace app::entity
