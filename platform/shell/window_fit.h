#pragma once
// Where a saved window goes on the screens there are now. Saved sizes and
// places come from a file that other runs, other screens or other programs
// wrote: a size no screen has makes the toolkit and the X server allocate
// gigabytes, and a place beside today's monitors hides the window. Plain
// numbers here, so that the rule is tested without a display.
#include <optional>
#include <span>

namespace karvo::shell {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const Box&, const Box&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
};

// The monitor that shows the most of `window`; none when it lies beside all.
std::optional<std::size_t> monitor_showing(const Box& window, std::span<const Box> monitors);

// `window` made to fit `work_area`: no larger, but never below `minimum`,
// and moved as little as it takes to lie inside it (a window that the
// minimum keeps larger than the area starts at its top left corner).
Box fit_into(const Box& window, const Box& work_area, Size minimum);

}  // namespace karvo::shell
