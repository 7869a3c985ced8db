// The vocabulary of the asset status engine and the running-time job: the
// status texts, the measurement keys and the bus topics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app::entity {

// Values of an asset's "status".
inline constexpr std::string_view kStatusRunning = "运行";
inline constexpr std::string_view kStatusStopped = "停止";
inline constexpr std::string_view kStatusCommLost = "通讯中断";

// Measurement keys and asset fields.
inline constexpr std::string_view kKeyDCStatus = "DCSTATUS";          // electrical status word
inline constexpr std::string_view kKeyOfflineFlag = "OFFLINEFLAG";    // 1 offline, 0 online
inline constexpr std::string_view kKeyQTStatus = "QTSTATUS";          // 2 offline, 1 online
inline constexpr std::string_view kKeyTodayYun = "todayYun";          // running minutes today
inline constexpr std::string_view kKeyYesterdayYun = "yesterdayYun";  // running minutes yesterday
inline constexpr std::string_view kKeyTime = "time";                  // latest value's time, ms since the epoch
inline constexpr std::string_view kKeyStatus = "status";              // the status text

// Bit 13 of the status word means running.
inline constexpr long long kDCStatusRunningMask = 0x2000;

// The status text for a status word: the value truncated toward zero to a
// signed 64-bit integer, running when bit 13 is set. A value that is not
// finite or lies outside the 64-bit range counts as bit 13 clear.
//   8192 -> 运行, 8191.9 -> 停止, 16384 -> 停止, -1 -> 运行, 1e300 -> 停止
std::string_view StatusFromDCStatus(double value);

// Topic parts; the bus joins them ("/" on MQTT, "." on AMQP).
inline constexpr std::string_view kTopicData = "data";
inline constexpr std::string_view kTopicNode = "node";
inline constexpr std::string_view kTopicAll = "#";

// Subscription to every data message: "data", "#".
std::vector<std::string> DataSubscription();
// A data message of one asset: "data", project, asset.
std::vector<std::string> DataTopic(std::string_view project_id, std::string_view node_id);
// The fields set on one asset: "node", project, asset.
std::vector<std::string> NodeTopic(std::string_view project_id, std::string_view node_id);

}  // namespace app::entity
