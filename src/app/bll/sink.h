// Where the flush writes the assets' states: a small interface, so that the
// flush knows nothing of the store's commands or naming rules.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace app::bll {

// Assets of one project that get the same fields in one tick.
struct StatusGroup {
  service::util::json::Value Item;  // the fields, {key: value, ...}
  std::vector<std::string> IDs;
};

// What a project's write left undone: the first failure, the assets not
// written (kept for the next tick) and the assets the store refused on their
// merits (dropped: they would be refused on every tick).
struct WriteShortfall {
  service::errors::Error Err;
  std::vector<std::string> Unwritten;
  std::vector<std::string> Refused;
};

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // Writes every group of `project`, all or what it can: a shortfall says
  // which assets did not land and why.
  virtual std::expected<void, WriteShortfall> Write(const service::context::Context& ctx, const std::string& project,
                                                    const std::vector<StatusGroup>& groups) = 0;
};

}  // namespace app::bll
