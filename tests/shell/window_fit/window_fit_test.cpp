/*
 * Tests fit_into, which sizes and moves a saved window box into a work area, and monitor_showing,
 * which picks the monitor that overlaps a window the most. PrintTo makes failure messages show a
 * Box as width x height + x + y.
 */
#include "platform/shell/window_fit.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace karvo::shell {

// gtest finds PrintTo by argument-dependent lookup, so it has to sit in Box's namespace.
void PrintTo(const Box& box, std::ostream* out) {
  *out << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
}

namespace {

constexpr Size minimum{1024, 640};

// Worked example: a 1100-wide window at x 1200 ends at 2300, past 1600, so it moves to 1600 − 1100
// = 500. On the right monitor, x becomes 1600 + 1920 − 1100 = 2420 and y becomes 1080 − 700 = 380.
// On a small screen the minimum still wins and the box sits at the area's origin.
TEST(FitInto, ClampsTheSizeToTheWorkAreaButNeverBelowTheMinimumAndKeepsTheWindowInside) {
  const Box screen{0, 0, 1600, 1000};
  const Box right_monitor{1600, 0, 1920, 1080};
  const Box small_screen{0, 0, 800, 600};
  const struct {
    const char* what;
    Box saved;
    Box area;
    Box fitted;
  } cases[] = {
      {"a window that fits stays as it is", {60, 40, 1100, 700}, screen, {60, 40, 1100, 700}},
      {"a size no screen has", {0, 0, 100000, 100000}, screen, {0, 0, 1600, 1000}},
      {"a larger screen's size", {10, 10, 7680, 4320}, screen, {0, 0, 1600, 1000}},
      {"only the width too large", {0, 100, 3000, 700}, screen, {0, 100, 1600, 700}},
      {"hanging over the right and bottom edges", {1200, 800, 1100, 700}, screen, {500, 300, 1100, 700}},
      {"hanging over the left and top edges", {-300, -50, 1100, 700}, screen, {0, 0, 1100, 700}},
      {"on a monitor right of another", {3000, 500, 1100, 700}, right_monitor, {2420, 380, 1100, 700}},
      {"below the minimum", {100, 100, 500, 300}, screen, {100, 100, 1024, 640}},
      {"a work area smaller than the minimum", {50, 50, 1280, 800}, small_screen, {0, 0, 1024, 640}},
      {"the extremes of an int", {INT_MAX, INT_MIN, INT_MAX, INT_MAX}, screen, {0, 0, 1600, 1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_into(c.saved, c.area, minimum), c.fitted) << c.what;
}

// A window larger than both monitors covers each one entirely, and the second has the larger area
// (1920 × 1080 against 1600 × 1000). A box starting at x 3520 only touches the second monitor's
// right edge, which is no overlap. Extreme int values must not overflow the overlap sums.
TEST(MonitorShowing, ChoosesTheMonitorThatShowsTheMostOfTheWindow) {
  const std::vector<Box> monitors{{0, 0, 1600, 1000}, {1600, 0, 1920, 1080}};
  const struct {
    const char* what;
    Box window;
    std::optional<std::size_t> monitor;
  } cases[] = {
      {"inside the first", {60, 40, 1100, 700}, 0},
      {"mostly on the second", {1400, 100, 1100, 700}, 1},
      {"mostly on the first", {1000, 100, 1100, 700}, 0},
      {"larger than both", {-100000, -100000, 200000, 200000}, 1},
      {"beside both", {5000, 0, 1100, 700}, std::nullopt},
      {"below both", {0, 2000, 1100, 700}, std::nullopt},
      {"touching an edge only", {3520, 0, 1100, 700}, std::nullopt},
      {"no size", {60, 40, 0, 0}, std::nullopt},
      {"the extremes of an int", {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_showing(c.window, monitors), c.monitor) << c.what;
  EXPECT_EQ(monitor_showing({0, 0, 100, 100}, {}), std::nullopt) << "no monitor at all";
}

}  // namespace
}  // namespace karvo::shell
