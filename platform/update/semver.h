#pragma once
// Semantic versions: major.minor.patch, an optional "-" pre-release and an
// optional "+" build metadata, with their order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace karvo::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, "" when none
  std::string build;  // dot-separated identifiers, "" when none

  // The canonical text: "1.2.3-rc.1+build.5".
  std::string text() const;
};

// Numeric parts and numeric pre-release identifiers have no leading zeros.
// Errors name the part and the character, e.g. "unexpected character 'x'
// while parsing major version number".
Result<Version> parse_version(std::string_view text);

// Major, minor and patch by value; a pre-release below the release; then the
// pre-release identifiers one by one (numeric ones by value, below
// alphanumeric ones, which compare as ASCII; a shorter list below a longer
// one that it begins); then the build metadata the same way, so that
// versions that differ only there are not equal.
std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace karvo::update
