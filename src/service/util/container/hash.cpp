/*
 * Joins two 32-bit draws from the system's random source into one seed.
 */
#include "service/util/container/hash.h"

#include <random>

namespace service::util::container {

std::uint64_t RandomSeed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

}  // namespace service::util::container
