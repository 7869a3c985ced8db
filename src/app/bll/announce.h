// Failed announcements on the bus are logged at most once a minute per
// kind, each line with the number left out since the last one, so that a
// broken bus shows in the log without flooding it.
#pragma once

#include <chrono>

#include "service/logger/limited.h"

namespace app::bll {

inline constexpr std::chrono::seconds kPublishFailureLogEvery{60};

// Status announcements of the flush on node/<project>/<asset>.
inline service::logger::Limited statusPublishFailed{kPublishFailureLogEvery};
// Online and offline data messages of the online check on data/<project>/<asset>.
inline service::logger::Limited onlinePublishFailed{kPublishFailureLogEvery};
inline service::logger::Limited offlinePublishFailed{kPublishFailureLogEvery};

}  // namespace app::bll
