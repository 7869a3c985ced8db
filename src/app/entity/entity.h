// The status engine's records: data messages, queued status updates,
// projects, status texts, measurement keys and topics.
#pragma once

#include "app/entity/data_message.h"
#include "app/entity/project.h"
#include "app/entity/setting.h"
#include "app/entity/status.h"
