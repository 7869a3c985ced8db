// Failed announcements on the bus are logged at most once a minute per
// kind, each line with the number left out since the last one, so that a
// broken bus shows in the log without flooding it.
#pragma once

#include <chrono>

#include "service/logger/limited.h"

namespace app::bll {

inline constexpr std::chrono::seconds kPublishFailureLogEvery{60};

// Online and offline data messages on data/<project>/<asset>. Two parts
// send them, the online check and the deadlines, and the once a minute
// holds per kind for the process, whichever part met the failure: so one
// limiter of each kind for the process, not one per part. Each guards its
// own count and time with a lock of its own (any thread may log through
// it). The flush's status announcements have theirs in the Announcer.
inline service::logger::Limited onlinePublishFailed{kPublishFailureLogEvery};
inline service::logger::Limited offlinePublishFailed{kPublishFailureLogEvery};

}  // namespace app::bll
