/*
 * Converts an asset record to and from JSON, using the same two keys both ways.
 */
#include "app/entity/node.h"

namespace app::entity {

json::Ordered ToJSON(const Node& n) { return json::RecordEncoder().Put("id", n.ID).Put("name", n.Name).Done(); }

Status FromJSON(const json::Value& v, Node& n) {
  return json::RecordDecoder(v, "entity.Node").Text("id", n.ID).Text("name", n.Name).Done();
}

}  // namespace app::entity
