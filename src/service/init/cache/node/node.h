// The asset cache: an in-process map of decoded assets (fresh for 60
// seconds) in front of the Redis hashes "<project>/node", which are filled
// from the document store on a miss.
//
//   std::shared_ptr<const util::json::Value> asset;
//   STATUS_RETURN_IF_ERROR(node::Get(ctx, *redis, *mongo, project, id, asset));
//   const auto* model = util::json::Find(*asset, "model");
//
// The object handed out is shared with the cache and other callers: it is
// read-only. An asset that exists nowhere gives an empty object {}.
#pragma once

#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::init::cache::node {

// The asset `id` of project `project` as a JSON object ("_id" turned into "id").
errors::Status Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db, const std::string& project,
                   const std::string& id, std::shared_ptr<const util::json::Value>& result);

}  // namespace service::init::cache::node
