// The small codecs of the self-update facility: Base64, semantic versions and
// RFC 3339 dates.
#include <gtest/gtest.h>

#include "platform/update/base64.h"
#include "platform/update/rfc3339.h"
#include "platform/update/semver.h"

namespace karvo::update {
namespace {

// A table row for all three table-driven tests: ok decides whether expected is compared with the
// parsed value's text or with the error text.
struct Case {
  std::string input;
  std::string expected;  // the decoded bytes / canonical text, or the error text
  bool ok;
};

// The accepted rows cover two, one and no '=' of padding, and a decode containing a zero byte,
// which is why that expectation is built with an explicit length of 3. Refusals give a zero-based
// offset, e.g. the space in "YW Jj" is symbol 32 at offset 2.
TEST(Base64, DecodesWhatAnEncoderWritesAndRefusesTheRest) {
  const Case cases[] = {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"/+8A", std::string("\xFF\xEF\x00", 3), true},
      {"YW Jj", "Invalid symbol 32, offset 2.", false},
      {"YWJj\n", "Invalid symbol 10, offset 4.", false},
      {"YW-j", "Invalid symbol 45, offset 2.", false},      // URL-safe alphabet
      {"YQ==YQ==", "Invalid symbol 89, offset 4.", false},  // data after padding
      {"YW=j", "Invalid symbol 106, offset 3.", false},
      {"YWJjY", "Invalid input length: 5", false},
      {"YWJjY===", "Invalid input length: 8", false},
      {"YQ", "Invalid padding", false},  // padding is required
      {"YQ=", "Invalid padding", false},
      {"YWI==", "Invalid padding", false},
      {"YWJj====", "Invalid padding", false},
      {"YR==", "Invalid last symbol 82, offset 1.", false},  // non-zero trailing bits
      {"YWJ=", "Invalid last symbol 74, offset 2.", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure with the row's input, so the failing row can be found among
    // the others.
    SCOPED_TRACE(c.input);
    const auto decoded = base64_decode(c.input);
    // The ASSERT stops a row whose outcome differs before the next line reads a value or an error
    // that is absent.
    ASSERT_EQ(decoded.has_value(), c.ok) << (decoded ? *decoded : decoded.error());
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.expected);
  }
}

// Accepted rows check that text() gives back the input unchanged, so build metadata such as 007
// keeps its leading zeros, while a leading zero in a pre-release identifier or version number is
// refused; the largest 64-bit major number parses, and one more is reported as overflow.
TEST(SemanticVersion, ParsesCanonicalFormsAndExplainsTheRest) {
  const Case cases[] = {
      {"0.1.0", "0.1.0", true},
      {"1.22.333-rc.1+build.007", "1.22.333-rc.1+build.007", true},
      {"1.0.0-x-y.0a+-", "1.0.0-x-y.0a+-", true},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", true},
      {"", "empty string, expected a semantic version", false},
      {"x.1.0", "unexpected character 'x' while parsing major version number", false},
      {"1.2", "unexpected end of input while parsing patch version number", false},
      {"1.2x.3", "unexpected character 'x' while parsing minor version number", false},
      {"01.2.3", "invalid leading zero in major version number", false},
      {"1.2.03", "invalid leading zero in patch version number", false},
      {"1.2.3-01", "invalid leading zero in pre-release identifier", false},
      {"1.2.3-", "empty identifier segment in pre-release identifier", false},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier", false},
      {"1.2.3+", "empty identifier segment in build metadata", false},
      {"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier", false},
      {"1.2.3.4", "unexpected character '.' after the version number", false},
      {"v1.2.3", "unexpected character 'v' while parsing major version number", false},
      {"18446744073709551616.0.0", "value of major version number exceeds the largest 64-bit number", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_version(c.input);
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? parsed->text() : parsed.error());
    EXPECT_EQ(c.ok ? parsed->text() : parsed.error(), c.expected);
  }
}

TEST(SemanticVersion, OrdersAsTheUpdateCheckNeeds) {
  // Each version is below the next one.
  const char* ascending[] = {
      "0.1.0-alpha",   "0.1.0-alpha.1",  "0.1.0-alpha.beta",
      "0.1.0-beta",    "0.1.0-beta.2",   "0.1.0-beta.11",
      "0.1.0-rc.1",    "0.1.0",          "0.1.0+build.1",
      "0.1.0+build.2", "0.1.0+build.10", "0.1.0+build.a",
      "0.1.1-rc.1",    "0.1.1",          "0.2.0",
      "0.10.0",        "1.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    const auto low = parse_version(ascending[i]);
    const auto high = parse_version(ascending[i + 1]);
    ASSERT_TRUE(low && high);
    EXPECT_TRUE(*low < *high);
    EXPECT_FALSE(*low == *high);
  }
  // Build metadata takes part in equality as written: 001 and 1 differ, while identical
  // pre-release and build text compares equal.
  EXPECT_TRUE(*parse_version("1.2.3+001") != *parse_version("1.2.3+1"));
  EXPECT_TRUE(*parse_version("1.2.3-rc.1+x") == *parse_version("1.2.3-rc.1+x"));
}

// Accepted rows are only checked for success; refused rows must match the message exactly, e.g.
// ".Z" reports offset 20, just after the dot at 19.
TEST(Rfc3339, AcceptsDateTimesAndNamesTheFaultyPart) {
  const Case cases[] = {
      {"2026-12-16T10:00:00Z", "", true},
      {"2026-12-16t10:00:00.123456789z", "", true},
      {"2024-02-29 23:59:60+05:30", "", true},
      {"2026-12-16T10:00:00-00:00", "", true},
      {"2026-12-16", "expected one of \"Tt \" after the date at the end of the text", false},
      {"2026-12-16T10:00:00", "the time zone offset is missing", false},
      {"2025-02-29T10:00:00Z", "the day is out of range", false},
      {"2026-13-01T10:00:00Z", "the month is out of range", false},
      {"2026-12-16T24:00:00Z", "the hour is out of range", false},
      {"2026-12-16T10:00:00.Z", "the fraction of a second has no digits at offset 20", false},
      {"2026-12-16T10:00:00+0100", "expected ':' after the offset hour at offset 22", false},
      {"2026-12-16T10:00:00Z ", "unexpected text after the date-time at offset 20", false},
      {"26-12-16T10:00:00Z", "the year is not a number at offset 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_rfc3339(c.input);
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error());
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
  // -02:30 is stored as -150 minutes, and the single fraction digit .5 scales to 500000000
  // nanoseconds.
  const auto offset = parse_rfc3339("2026-12-16T10:00:00.5-02:30");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->offset_minutes, -150);
  EXPECT_EQ(offset->nanosecond, 500000000u);
}

}  // namespace
}  // namespace karvo::update
