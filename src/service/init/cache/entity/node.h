// The cache layer's asset record: the part of an asset document that callers
// of the asset cache read ("id", "name", "model") and that places an asset
// under its model and parents ("model", "parent").
//
// Decoding is strict for these four keys (a number under "model" or a list of
// numbers under "parent" is an error) and ignores every other key.
#pragma once

#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace service::init::cache::entity {

struct Node {
  std::string ID;                   // "id"
  std::string Name;                 // "name"
  std::string Model;                // "model"
  std::vector<std::string> Parent;  // "parent"
};

util::json::Ordered ToJSON(const Node& n);
errors::Result<Node> FromJSON(const util::json::Value& v, std::type_identity<Node>);

}  // namespace service::init::cache::entity
