// The project's system settings as the running-time job reads them.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace app::entity {

namespace json = service::util::json;
using service::errors::Result;
using service::errors::Status;

// The first document of the project's "setting" collection. Keys the record
// does not name are ignored when decoding.
//
// "project" holds one integer flag of the project under a key of its own;
// it is kept as the object it is (null when absent), so the flag survives a
// round trip whatever its key. Anything but an object or null fails the
// decode, as it would for a nested record.
struct Setting {
  std::string ID;       // "id"; the document store keeps it as "_id"
  std::string Name;     // "name"
  json::Value Project;  // "project": an object, or null when absent

  friend bool operator==(const Setting&, const Setting&) = default;
};

json::Ordered ToJSON(const Setting& s);
Result<Setting> FromJSON(const json::Value& v, std::type_identity<Setting>);
inline std::string_view ErrorTypeNameOf(const Setting*) { return "entity.Setting"; }

}  // namespace app::entity
