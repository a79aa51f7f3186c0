/*
 * Remembers up to sixteen let-through loads in a ring keyed by the hash of their address; started
 * marks the oldest waiting one with that key as begun, and waiting asks whether any unstarted one
 * is younger than the patience.
 */
#include "platform/shell/starting_loads.h"

#include <algorithm>
#include <functional>

namespace karvo::shell {
namespace {

std::size_t key_of(std::string_view address) { return std::hash<std::string_view>{}(address); }

}  // namespace

// Overwrites the oldest slot even when it is still waiting.
void StartingLoads::let_through(std::string_view address, Clock::time_point now) {
  loads_[next_] = Load{key_of(address), now, true};
  next_ = (next_ + 1) % capacity;
}

void StartingLoads::started(std::string_view address) {
  const std::size_t key = key_of(address);
  Load* oldest = nullptr;
  for (Load& load : loads_) {
    if (load.waiting && load.key == key && (!oldest || load.at < oldest->at)) oldest = &load;
  }
  if (oldest) oldest->waiting = false;
}

bool StartingLoads::waiting(Clock::time_point now) const {
  return std::ranges::any_of(loads_,
                             [now](const Load& load) { return load.waiting && now - load.at < patience; });
}

}  // namespace karvo::shell
