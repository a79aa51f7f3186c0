#pragma once
// Host parsing: domains (through domain to ASCII), IPv4 in all its number
// forms, bracketed IPv6 and the opaque hosts of non-special URLs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace karvo::url {

// Parses the host text `input` as it stands in the address (not yet
// percent-decoded) and appends its serialisation to `out`. Answers the kind of
// host, or none when the host is invalid (then `out` is left as it was).
std::optional<HostKind> append_host(std::string& out, std::string_view input, bool special);

using Ipv6Address = std::array<std::uint16_t, 8>;
std::optional<Ipv6Address> parse_ipv6(std::string_view input);
void append_ipv6(std::string& out, const Ipv6Address& address);

// True when the last label (a trailing dot aside) is a number, so the host must be an IPv4 address.
bool ends_in_number(std::string_view domain);
std::optional<std::uint32_t> parse_ipv4(std::string_view domain);
void append_ipv4(std::string& out, std::uint32_t address);

}  // namespace karvo::url
