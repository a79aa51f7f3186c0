#pragma once
// Wall-clock times as the library file stores them.
#include <cstdint>

namespace karvo {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 before 1970.
std::uint64_t unix_now();

}  // namespace karvo
