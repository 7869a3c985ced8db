// Cluster key slots: CRC16 (XMODEM) of the key, or of its hash tag, modulo
// 16384. The hash tag is the text between the first "{" and the first "}"
// after it, when that text is not empty; keys sharing a tag share a slot.
#pragma once

#include <cstdint>
#include <string_view>

namespace service::init::redisdb {

inline constexpr int kSlotCount = 16384;

uint16_t CRC16(std::string_view data) noexcept;
int KeySlot(std::string_view key) noexcept;

}  // namespace service::init::redisdb
