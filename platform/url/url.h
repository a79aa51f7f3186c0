#pragma once
// URLs as browsers read them: the basic URL parser of the WHATWG URL Standard.
// Every host check of the launcher stands on this parser, so it must read an
// address exactly as the web view does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::url {

enum class HostKind { None, Empty, Domain, IPv4, IPv6, Opaque };

class Url {
 public:
  // Parses `input` against `base` (none: an absolute URL is required).
  // Answers none on a validation failure that ends parsing.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // Serialisations, as the URL Standard's API gives them.
  const std::string& href() const { return href_; }
  std::string protocol() const;  // "https:"
  std::string username() const;
  std::string password() const;
  std::string host() const;      // hostname, then ":" and the port when there is one
  std::string hostname() const;  // "[::1]" for IPv6
  std::string port() const;      // "" when none
  std::string pathname() const;
  std::string search() const;    // "" or "?..."
  std::string hash() const;      // "" or "#..."
  std::string origin() const;    // "null" for opaque origins

  // Typed views for the launcher's own checks.
  std::string_view scheme() const;  // lower-case, without ":"
  bool is_special() const;
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_credentials() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Path segments as the URL holds them (percent-encoded); empty for an opaque path.
  std::vector<std::string_view> path_segments() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  std::string href_;
  // Component boundaries within href_.
  std::uint32_t scheme_end_ = 0;    // index of ":" after the scheme
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = 0;     // index of "?" or npos-like sentinel
  std::uint32_t fragment_start_ = 0;  // index of "#" or sentinel
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
};

}  // namespace karvo::url
