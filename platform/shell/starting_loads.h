#pragma once
// Loads that the window let through and that have not started yet. Stopping
// the view ends every load of the page, and one that the engine has decided
// on but not begun is dropped for good: a frame that the page navigates while
// a load that went to the desktop waits to be stopped would stay empty. The
// stop waits for them, within its own bound; an address that never starts a
// load of its own (it was replaced at once, say) counts only for a while.
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace karvo::shell {

class StartingLoads {
 public:
  using Clock = std::chrono::steady_clock;
  // How many are told apart; the oldest give way to newer ones.
  static constexpr std::size_t capacity = 16;
  // How long one that has not started is waited for.
  static constexpr Clock::duration patience = std::chrono::seconds(1);

  void let_through(std::string_view address, Clock::time_point now);
  // A load of `address` began: the oldest one let through to it has started.
  void started(std::string_view address);
  // Whether one let through within the patience before `now` has not started.
  bool waiting(Clock::time_point now) const;

 private:
  struct Load {
    std::size_t key = 0;
    Clock::time_point at{};
    bool waiting = false;
  };
  std::array<Load, capacity> loads_{};
  std::size_t next_ = 0;  // where the next one goes, over the oldest
};

}  // namespace karvo::shell
