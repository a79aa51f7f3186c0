#pragma once
// RFC 3339 date-times ("2026-12-16T10:00:00Z", "2026-12-16T10:00:00.5+01:00").
#include <cstdint>
#include <string_view>

#include "platform/base/result.h"

namespace karvo::update {

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
};

// Errors name the component, e.g. "the month is out of range" or
// "expected ':' after the hour at offset 13".
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace karvo::update
