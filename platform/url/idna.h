#pragma once
// Domain to ASCII: UTS 46 processing (non-transitional, hyphens and DNS
// lengths unchecked) plus the refusal of the URL's forbidden domain code points.
// The processing is our own (tables in unicode_tables.inc): libidn2 adds
// IDNA2008 rules that browsers do not apply (it refuses symbols such as U+2603,
// labels like "-x" or "ab--c" and over-long labels), so its hosts would differ
// from the web view's.
#include <string>
#include <string_view>

namespace karvo::url {

// Appends the ASCII form of the UTF-8 `domain` to `out`; false (and `out`
// unchanged) when the domain is refused.
bool domain_to_ascii(std::string_view domain, std::string& out);

constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

}  // namespace karvo::url
