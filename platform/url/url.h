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
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  std::string origin() const;  // "null" for opaque origins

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
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;
  std::string_view part(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::uint32_t path_end() const;
  std::uint32_t query_end() const;

  // href_ = scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#"
  // fragment]
  std::string href_;
  // Component boundaries within href_.
  std::uint32_t scheme_end_ = 0;    // index of ":" after the scheme
  std::uint32_t username_end_ = 0;  // end of the user name (":" of the password, "@" or the host follows)
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = npos;     // index of "?" or npos
  std::uint32_t fragment_start_ = npos;  // index of "#" or npos
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  std::uint8_t scheme_type_ = 0;  // SchemeType of scheme.h
  bool opaque_path_ = false;
};

}  // namespace karvo::url
