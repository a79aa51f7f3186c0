/*
 * Parses the host part of a URL and writes its canonical form. append_host picks the route:
 * bracketed text goes through parse_ipv6 and append_ipv6, and a non-special URL's host is checked
 * and percent-encoded as an opaque host. A special URL's host is percent-decoded and passed
 * through domain_to_ascii. When its last label is numeric, it is reparsed with parse_ipv4 and
 * rewritten in dotted decimal.
 */
#include "platform/url/host.h"

#include <charconv>

#include "platform/url/idna.h"
#include "platform/url/percent_encode.h"

namespace karvo::url {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One dotted part of an IPv4 address: decimal, octal ("0" prefix) or hex ("0x").
// Values past 2^32 saturate; they are refused by the caller either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as hex 31, "017" as octal 15; a lone "0" stays decimal, and "0x" with no digits
  // reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    // hex_value serves every radix, so a digit outside the radix, like '9' in octal, refuses the
    // part.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamping keeps value * radix from overflowing on long parts.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

std::string_view without_trailing_dot(std::string_view domain) {
  // Drops one trailing dot only, and never from "." itself.
  if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
  return domain;
}

}  // namespace

// "a.123", "a.0x1f" and "a.0x" end in a number; "a.1x" does not, and "a.." ends in an empty label.
bool ends_in_number(std::string_view domain) {
  if (domain.empty()) return false;
  domain = without_trailing_dot(domain);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (const char c : last.substr(2))
      if (hex_value(c) < 0) return false;
    return true;
  }
  return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  domain = without_trailing_dot(domain);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(domain.substr(start, dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint64_t address = numbers[count - 1];
  // The last number fills every byte the others leave: up to 2^32-1 alone, up to 255 after three
  // others. "1.65536" gives (1<<24) + 65536, written 1.1.0.0.
  if (address >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[4];
    // Four chars hold any byte's decimal digits; to_chars writes no terminator, so only up to
    // result.ptr is appended.
    const auto result = std::to_chars(digits, digits + 4, (address >> shift) & 0xFF);
    out.append(digits, result.ptr);
    if (shift) out += '.';
  }
}

// at() gives -1 past the end. compress records the piece index just after "::", and the pieces
// read after it are moved to the end once reading stops.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" refuses the address.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1::2:", is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // "1::2" reads 1 into piece 0, sets compress to 2 and reads 2 into piece 2; one swap moves it to
  // piece 7, leaving zeros between.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best starts at 1 so a lone zero is never compressed, and the strict > keeps the first of
    // equal runs: 1:0:0:2:0:0:0:3 is written "1:0:0:2::3".
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // At piece 0 no colon precedes, so both are written; elsewhere the previous piece already
      // wrote one, and a run reaching the end leaves "1::".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char digits[4];
    const auto result = std::to_chars(digits, digits + 4, address[i], 16);
    out.append(digits, result.ptr);
    if (i != 7) out += ':';
  }
}

std::optional<HostKind> append_host(std::string& out, std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    out += '[';
    append_ipv6(out, *address);
    out += ']';
    return HostKind::IPv6;
  }
  // A non-special URL's host is opaque: never decoded or converted, only checked and
  // C0-control-encoded.
  if (!special) {
    for (const char c : input)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    if (input.empty()) return HostKind::Empty;
    append_percent_encoded(out, input, EncodeSet::C0Control);
    return HostKind::Opaque;
  }
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  const std::size_t start = out.size();
  if (!domain_to_ascii(domain, out)) return std::nullopt;
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (!ends_in_number(ascii)) return HostKind::Domain;
  const auto address = parse_ipv4(ascii);
  out.resize(start);
  if (!address) return std::nullopt;
  append_ipv4(out, *address);
  return HostKind::IPv4;
}

}  // namespace karvo::url
