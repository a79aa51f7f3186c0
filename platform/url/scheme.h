/*
 * Sorts a scheme name into one of the special schemes or NotSpecial, and gives each special
 * scheme's default port.
 */
#pragma once
// The special schemes, which get hosts, default ports and backslash separators.
#include <cstdint>
#include <optional>
#include <string_view>

namespace karvo::url {

enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

constexpr SchemeType scheme_type(std::string_view scheme) {
  // Switching on the length first means each name is compared with at most two candidates; the
  // comparison is exact, so the scheme must already be lower-case.
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return SchemeType::Ws;
      break;
    case 3:
      if (scheme == "wss") return SchemeType::Wss;
      if (scheme == "ftp") return SchemeType::Ftp;
      break;
    case 4:
      if (scheme == "http") return SchemeType::Http;
      if (scheme == "file") return SchemeType::File;
      break;
    case 5:
      if (scheme == "https") return SchemeType::Https;
      break;
  }
  return SchemeType::NotSpecial;
}

constexpr bool is_special(SchemeType type) { return type != SchemeType::NotSpecial; }

constexpr std::optional<std::uint16_t> default_port(SchemeType type) {
  switch (type) {
    case SchemeType::Http:
    case SchemeType::Ws:
      return 80;
    case SchemeType::Https:
    case SchemeType::Wss:
      return 443;
    case SchemeType::Ftp:
      return 21;
    // file and non-special schemes have no default port.
    default:
      return std::nullopt;
  }
}

}  // namespace karvo::url
