// An asset as the platform's asset list returns it.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace app::entity {

namespace json = service::util::json;
using service::errors::Result;
using service::errors::Status;

struct Node {
  std::string ID;    // "id"
  std::string Name;  // "name"

  friend bool operator==(const Node&, const Node&) = default;
};

json::Ordered ToJSON(const Node& n);
Result<Node> FromJSON(const json::Value& v, std::type_identity<Node>);
inline std::string_view ErrorTypeNameOf(const Node*) { return "entity.Node"; }

}  // namespace app::entity
