#include "app/entity/node.h"

namespace app::entity {

json::Ordered ToJSON(const Node& n) { return json::RecordEncoder().Put("id", n.ID).Put("name", n.Name).Done(); }

Result<Node> FromJSON(const json::Value& v, std::type_identity<Node>) {
  Node n;
  STATUS_RETURN_IF_ERROR(json::RecordDecoder(v, "entity.Node").Text("id", n.ID).Text("name", n.Name).Done());
  return n;
}

}  // namespace app::entity
