/*
 * Places a restored window with plain rectangle arithmetic: monitor_showing picks the monitor that
 * overlaps the window over the largest area, and fit_into shrinks the box to a work area, raises
 * it to the minimum, then slides it inside. Sums and products run in 64 bits so saved extremes
 * cannot overflow.
 */
#include "platform/shell/window_fit.h"

#include <algorithm>
#include <cstdint>

namespace karvo::shell {
namespace {

// Saved numbers may be anything an int holds: sums are taken wide.
std::int64_t overlap(std::int64_t start, std::int64_t length, std::int64_t other_start,
                     std::int64_t other_length) {
  const auto from = std::max(start, other_start);
  const auto to = std::min(start + length, other_start + other_length);
  // Disjoint or merely touching spans give zero.
  return std::max<std::int64_t>(to - from, 0);
}

// The minimum wins over the area: length 3000, area 1920, minimum 2000 gives 2000.
int fit_length(int length, int area, int minimum) { return std::max(std::min(length, area), minimum); }

int fit_start(int start, int length, int area_start, int area_length) {
  const auto last = std::int64_t{area_start} + area_length - length;
  // Only when the length exceeds the area: the window is pinned to the area's start.
  if (last < area_start) return area_start;
  // Area 0 and 1920 wide with length 800 allows 0..1120, so a start of 1500 becomes 1120.
  return static_cast<int>(std::clamp<std::int64_t>(start, area_start, last));
}

}  // namespace

std::optional<std::size_t> monitor_showing(const Box& window, std::span<const Box> monitors) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Box& monitor = monitors[i];
    const auto area = overlap(window.x, window.width, monitor.x, monitor.width) *
                      overlap(window.y, window.height, monitor.y, monitor.height);
    // Strictly greater: ties keep the earlier monitor, and no overlap anywhere leaves none.
    if (area > best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

Box fit_into(const Box& window, const Box& work_area, Size minimum) {
  Box fitted;
  fitted.width = fit_length(window.width, work_area.width, minimum.width);
  fitted.height = fit_length(window.height, work_area.height, minimum.height);
  fitted.x = fit_start(window.x, fitted.width, work_area.x, work_area.width);
  fitted.y = fit_start(window.y, fitted.height, work_area.y, work_area.height);
  return fitted;
}

}  // namespace karvo::shell
