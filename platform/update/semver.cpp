/*
 * Parses semantic versions and orders them. The Reader reads three dot-separated numbers, then an
 * optional '-' pre-release up to '+', then optional '+' build metadata up to the end; the
 * identifiers are kept as their raw text. Comparison splits those strings on dots again and
 * compares them identifier by identifier. Error messages name the part, and describe shows control
 * and non-ASCII bytes as numbers.
 */
#include "platform/update/semver.h"

#include <limits>
#include <vector>

#include "platform/update/text_cursor.h"

namespace karvo::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Shows a newline as "byte 10" and a printable character as "character 'x'".
std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    return "byte " + std::to_string(static_cast<unsigned char>(c));
  }
  return std::string("character '") + c + "'";
}

class Reader : public TextCursor {
 public:
  using TextCursor::TextCursor;

  std::string unexpected(std::string_view part) const {
    if (at_end()) return "unexpected end of input while parsing " + std::string(part);
    return "unexpected " + describe(peek()) + " while parsing " + std::string(part);
  }

  // Fails before any digit if the next character is not one. The check before each step keeps
  // value × 10 + digit within 64 bits. Leading zeros are rejected only after the whole run is
  // read: "0" passes, "01" fails.
  Result<std::uint64_t> number(std::string_view part) {
    if (at_end() || !is_digit(peek())) return fail(unexpected(part));
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      const std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return fail("value of " + std::string(part) + " exceeds the largest 64-bit number");
      }
      value = value * 10 + digit;
      skip();
    }
    if (pos_ - start > 1 && text_[start] == '0') return fail("invalid leading zero in " + std::string(part));
    return value;
  }

  // Dot-separated identifiers up to the end or to `stop`.
  Result<std::string> identifiers(std::string_view part, char stop, bool numeric_leading_zero_allowed) {
    // Returns the whole span from `start`, dots included, without the leading '-' or '+'.
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t id_start = pos_;
      bool numeric = true;
      while (!at_end() && is_identifier_char(peek())) {
        numeric = numeric && is_digit(peek());
        skip();
      }
      const std::string_view id = text_.substr(id_start, pos_ - id_start);
      if (id.empty()) {
        // An empty segment ("1.0.0-", "1.0.0-a..b") reads as empty, but a bad character in its
        // place ("1.0.0-_") is reported as that character.
        if (!at_end() && peek() != '.' && peek() != stop) return fail(unexpected(part));
        return fail("empty identifier segment in " + std::string(part));
      }
      // Only all-digit identifiers count as numeric: "01" is rejected in a pre-release, while "0a"
      // passes and build metadata allows "01".
      if (numeric && !numeric_leading_zero_allowed && id.size() > 1 && id[0] == '0') {
        return fail("invalid leading zero in " + std::string(part));
      }
      if (at_end() || peek() == stop) break;
      if (peek() != '.') return fail(unexpected(part));
      skip();
    }
    return std::string(text_.substr(start, pos_ - start));
  }
};

bool all_digits(std::string_view id) {
  for (char c : id) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Empty text gives no parts, so an absent pre-release or build sorts as the shortest list; "a.b"
// gives {"a", "b"}.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric identifiers by value (with leading zeros, which build metadata
// allows, the longer text is greater among equal values); numeric below
// alphanumeric; alphanumeric ones as ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  // Any numeric identifier is below any alphanumeric one: "9" < "a".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_numeric) {
    // Strips leading zeros; "000" becomes empty, so it equals "0" in value.
    const auto trim = [](std::string_view s) {
      const std::size_t first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view ta = trim(a);
    const std::string_view tb = trim(b);
    // Compares numbers by digit count and then by text, so identifiers of any length compare
    // without overflow: "10" > "9" because it has 2 digits against 1.
    if (auto c = ta.size() <=> tb.size(); c != 0) return c;
    if (auto c = ta.compare(tb) <=> 0; c != 0) return c;
    // Equal values with leading zeros: "01" > "1" because its text is longer.
    return a.size() <=> b.size();
  }
  // Plain ASCII order, so "B" < "a".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto left = split(a);
  const auto right = split(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto c = compare_identifier(left[i], right[i]); c != 0) return c;
  }
  // When one list begins the other, the shorter is less: "alpha" < "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace

// Re-adds the '-' and '+' that parsing strips from pre and build.
std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  Reader reader(text);
  Version version;
  // `next` names the part that a "." leads to, for a text that ends early.
  const auto part = [&](std::uint64_t& field, std::string_view name, std::string_view next) -> Result<> {
    auto value = reader.number(name);
    if (!value) return fail(value.error());
    field = *value;
    if (next.empty()) return {};
    if (reader.at_end()) return fail(reader.unexpected(next));
    if (reader.peek() != '.') return fail(reader.unexpected(name));
    reader.skip();
    return {};
  };
  if (auto r = part(version.major, "major version number", "minor version number"); !r)
    return fail(r.error());
  if (auto r = part(version.minor, "minor version number", "patch version number"); !r)
    return fail(r.error());
  if (auto r = part(version.patch, "patch version number", ""); !r) return fail(r.error());
  // A pre-release may follow only the patch number, and the build only what comes before it.
  if (!reader.at_end() && reader.peek() == '-') {
    reader.skip();
    auto pre = reader.identifiers("pre-release identifier", '+', false);
    if (!pre) return fail(pre.error());
    version.pre = std::move(*pre);
  }
  if (!reader.at_end() && reader.peek() == '+') {
    reader.skip();
    auto build = reader.identifiers("build metadata", '\0', true);
    if (!build) return fail(build.error());
    version.build = std::move(*build);
  }
  // Anything left over, such as the space in "1.2.3 ", is reported after the version number.
  if (!reader.at_end()) return fail("unexpected " + describe(reader.peek()) + " after the version number");
  return version;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases: 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // The build is compared last, so 1.0.0+a and 1.0.0+b differ, and 1.0.0+a < 1.0.0+b.
  return compare_identifiers(a.build, b.build);
}

}  // namespace karvo::update
