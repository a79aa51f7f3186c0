/*
 * Parses an RFC 3339 date-time strictly left to right with a TextCursor-based Reader: fixed-width
 * digit fields, each checked against its range as soon as it is read, separators checked by
 * expect, then an optional fraction and a required zone. Every failure returns at once with a
 * message naming the component and, where possible, the offset. The fields must be read in this
 * order because the day's upper bound depends on the year and month read before it.
 */
#include "platform/update/rfc3339.h"

#include <string>

#include "platform/update/text_cursor.h"

namespace karvo::update {
namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes kDays by month, so month must already be 1..12; the parser checks it before calling
  // this.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

class Reader : public TextCursor {
 public:
  using TextCursor::TextCursor;

  // Reads exactly `count` digits with no sign, so "07" gives 7. Digits are consumed as they are
  // read, so on failure at() reports the offending character's offset.
  Result<int> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return fail("the " + std::string(what) + " ends early");
      if (peek() < '0' || peek() > '9') return fail("the " + std::string(what) + " is not a number" + at());
      value = value * 10 + (peek() - '0');
      skip();
    }
    return value;
  }

  // Consumes one character if it is any of `accepted`, so "Tt " allows 'T', 't' or a space as the
  // separator.
  Result<> expect(std::string_view accepted, std::string_view after) {
    if (!at_end() && accepted.find(peek()) != std::string_view::npos) {
      skip();
      return {};
    }
    std::string what =
        accepted.size() == 1 ? "'" + std::string(accepted) + "'" : "one of \"" + std::string(accepted) + "\"";
    return fail("expected " + what + " after the " + std::string(after) + at());
  }

  std::string at() const {
    return at_end() ? " at the end of the text" : " at offset " + std::to_string(pos_);
  }
};

Result<> in_range(int value, int low, int high, std::string_view what) {
  if (value < low || value > high) return fail("the " + std::string(what) + " is out of range");
  return {};
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  DateTime t;
// Each macro either stores the value or returns the error unchanged, and both are undefined again
// after use.
#define KARVO_TRY(expr, target) \
  if (auto v = (expr); !v) {    \
    return fail(v.error());     \
  } else {                      \
    target = *v;                \
  }
#define KARVO_TRY_VOID(expr) \
  if (auto v = (expr); !v) return fail(v.error());
  KARVO_TRY(r.digits(4, "year"), t.year);
  KARVO_TRY_VOID(r.expect("-", "year"));
  KARVO_TRY(r.digits(2, "month"), t.month);
  KARVO_TRY_VOID(in_range(t.month, 1, 12, "month"));
  KARVO_TRY_VOID(r.expect("-", "month"));
  KARVO_TRY(r.digits(2, "day"), t.day);
  // The bound comes from the year and month just read: 2024-02-29 passes, while 2023-02-29 fails
  // as out of range.
  KARVO_TRY_VOID(in_range(t.day, 1, days_in_month(t.year, t.month), "day"));
  KARVO_TRY_VOID(r.expect("Tt ", "date"));
  KARVO_TRY(r.digits(2, "hour"), t.hour);
  KARVO_TRY_VOID(in_range(t.hour, 0, 23, "hour"));
  KARVO_TRY_VOID(r.expect(":", "hour"));
  KARVO_TRY(r.digits(2, "minute"), t.minute);
  KARVO_TRY_VOID(in_range(t.minute, 0, 59, "minute"));
  KARVO_TRY_VOID(r.expect(":", "minute"));
  KARVO_TRY(r.digits(2, "second"), t.second);
  // 60 is a leap second.
  KARVO_TRY_VOID(in_range(t.second, 0, 60, "second"));
  // Each digit is weighted by a falling scale: ".5" gives 5 × 100000000 = 500000000 ns. After nine
  // digits the scale reaches 0, so further digits are consumed but add nothing.
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int count = 0;
    std::uint32_t scale = 100000000;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      t.nanosecond += static_cast<std::uint32_t>(r.peek() - '0') * scale;
      scale /= 10;
      ++count;
      r.skip();
    }
    if (count == 0) return fail("the fraction of a second has no digits" + r.at());
  }
  // 'Z' or 'z' means UTC, so offset_minutes stays 0.
  if (!r.at_end() && (r.peek() == 'Z' || r.peek() == 'z')) {
    r.skip();
  } else {
    if (r.at_end()) return fail("the time zone offset is missing");
    // The sign is saved before expect consumes it.
    const char sign = r.peek();
    KARVO_TRY_VOID(r.expect("+-", "time"));
    int hours = 0, minutes = 0;
    KARVO_TRY(r.digits(2, "offset hour"), hours);
    KARVO_TRY_VOID(in_range(hours, 0, 23, "offset hour"));
    KARVO_TRY_VOID(r.expect(":", "offset hour"));
    KARVO_TRY(r.digits(2, "offset minute"), minutes);
    KARVO_TRY_VOID(in_range(minutes, 0, 59, "offset minute"));
    // For example, "-05:30" gives -(5 × 60 + 30) = -330.
    t.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
#undef KARVO_TRY
#undef KARVO_TRY_VOID
  if (!r.at_end()) return fail("unexpected text after the date-time" + r.at());
  return t;
}

}  // namespace karvo::update
