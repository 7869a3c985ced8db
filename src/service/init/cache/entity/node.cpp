#include "service/init/cache/entity/node.h"

namespace service::init::cache::entity {

util::json::Ordered ToJSON(const Node& n) {
  return util::json::RecordEncoder()
      .Put("id", n.ID)
      .Put("name", n.Name)
      .Put("model", n.Model)
      .Put("parent", n.Parent)
      .Done();
}

errors::Result<Node> FromJSON(const util::json::Value& v, std::type_identity<Node>) {
  Node n;
  STATUS_RETURN_IF_ERROR(util::json::RecordDecoder(v, "entity.Node")
                             .Text("id", n.ID)
                             .Text("name", n.Name)
                             .Text("model", n.Model)
                             .Field("parent", n.Parent)
                             .Done());
  return n;
}

}  // namespace service::init::cache::entity
