/*
 * Parses a URL string, optionally against a base, into a Url whose href is built as the parse
 * goes. Each state method reads in_ from index p, appends its serialised part to out(), records
 * offsets in url_ and calls the next state. A false anywhere fails the whole parse. Parts taken
 * from the base are copied by offset from its href. end_path settles the path once, before any
 * query or fragment offset is recorded.
 */
#include "platform/url/parser.h"

#include <charconv>

#include "platform/base/text.h"
#include "platform/url/host.h"
#include "platform/url/percent_encode.h"

namespace karvo::url {
namespace {

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(int c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// "C:/x" starts with a drive letter, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_encoded_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e';
}
bool is_single_dot(std::string_view s) { return s == "." || is_encoded_dot(s); }
// Matches "..", ".%2e", "%2e." and "%2e%2e", the e in either case.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_encoded_dot(s.substr(1))) || (s[3] == '.' && is_encoded_dot(s.substr(0, 3)));
    case 6:
      return is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
    default:
      return false;
  }
}

}  // namespace

std::optional<Url> Parser::run() {
  std::size_t i = 0;
  if (is_alpha(at(0))) {
    while (is_scheme_char(at(i))) ++i;
  }
  bool ok;
  if (i > 0 && at(i) == ':') {
    std::string& o = out();
    o.reserve(in_.size() + 8);
    o.resize(i);
    for (std::size_t j = 0; j < i; ++j) o[j] = ascii_lower(in_[j]);
    o += ':';
    url_.scheme_end_ = static_cast<std::uint32_t>(i);
    set_scheme(scheme_type(std::string_view(o).substr(0, i)));
    ok = after_scheme(i + 1);
  } else {
    ok = no_scheme();
  }
  if (!ok) return std::nullopt;
  end_path();
  // Offsets are 32-bit and Url::npos marks an absent part, so an href that long is refused.
  if (out().size() >= Url::npos) return std::nullopt;
  return std::move(url_);
}

void Parser::set_scheme(SchemeType type) {
  url_.scheme_type_ = static_cast<std::uint8_t>(type);
  special_ = is_special(type);
  file_scheme_ = type == SchemeType::File;
  // Until an authority is written the URL has no host.
  const std::uint32_t after = url_.scheme_end_ + 1;
  url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.path_start_ = after;
}

bool Parser::base_is_file() const {
  return base_ && static_cast<SchemeType>(base_->scheme_type_) == SchemeType::File;
}

bool Parser::after_scheme(std::size_t p) {
  if (file_scheme_) return file(p);
  if (special_) {
    if (base_ && base_->scheme_type_ == url_.scheme_type_) {
      // Same special scheme as the base: "http:foo" is relative to it.
      if (at(p) == '/' && at(p + 1) == '/') return ignore_slashes(p + 2);
      return relative(p);
    }
    // Other special schemes take an authority whatever the slashes: "http:example.com" has host
    // example.com.
    if (at(p) == '/' && at(p + 1) == '/') return ignore_slashes(p + 2);
    return ignore_slashes(p);
  }
  // Non-special: "//" opens an authority, one '/' a path, anything else an opaque path like
  // "mailto:x".
  if (at(p) == '/') {
    if (at(p + 1) == '/') return authority(p + 2);
    return path(p + 1);
  }
  return opaque_path(p);
}

bool Parser::no_scheme() {
  if (!base_) return false;
  // Against an opaque-path base, only "#..." resolves, keeping base scheme, path and query.
  if (base_->opaque_path_) {
    if (at(0) != '#') return false;
    copy_base_scheme();
    url_.opaque_path_ = true;
    copy_base_path();
    copy_base_query();
    return fragment(1);
  }
  copy_base_scheme();
  if (file_scheme_) return file(0);
  return relative(0);
}

bool Parser::relative(std::size_t p) {
  const int c = at(p);
  if (is_slash(c)) return relative_slash(p + 1);
  copy_base_authority();
  copy_base_path();
  if (c == -1) {
    copy_base_query();
    return true;
  }
  if (c == '?') return query(p + 1);
  if (c == '#') {
    copy_base_query();
    return fragment(p + 1);
  }
  shorten_path();
  return path(p);
}

bool Parser::relative_slash(std::size_t p) {
  const int c = at(p);
  if (special_ && (c == '/' || c == '\\')) return ignore_slashes(p + 1);
  if (c == '/') return authority(p + 1);
  copy_base_authority();
  return path(p);
}

bool Parser::ignore_slashes(std::size_t p) {
  while (at(p) == '/' || at(p) == '\\') ++p;
  return authority(p);
}

bool Parser::authority(std::size_t p) {
  std::size_t end = p;
  std::size_t last_at = std::string_view::npos;
  for (; end < in_.size(); ++end) {
    const int c = at(end);
    if (is_slash(c) || c == '?' || c == '#') break;
    if (c == '@') last_at = end;
  }
  std::string& o = out();
  o += "//";
  std::size_t host_begin = p;
  if (last_at != std::string_view::npos) {
    if (last_at + 1 == end) return false;  // credentials without a host
    // Every "@" but the last belongs to the user information and is encoded.
    const std::string_view userinfo = in_.substr(p, last_at - p);
    const std::size_t colon = userinfo.find(':');
    append_percent_encoded(o, userinfo.substr(0, colon), EncodeSet::Userinfo);
    url_.username_end_ = static_cast<std::uint32_t>(o.size());
    // An empty password is dropped: "u:@h" serialises as "u@h".
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      o += ':';
      append_percent_encoded(o, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    if (o.size() > url_.scheme_end_ + 3) o += '@';
    host_begin = last_at + 1;
  } else {
    url_.username_end_ = static_cast<std::uint32_t>(o.size());
  }
  url_.host_start_ = static_cast<std::uint32_t>(o.size());
  return host(host_begin);
}

bool Parser::host(std::size_t p) {
  std::size_t end = p;
  bool inside_brackets = false;
  for (; end < in_.size(); ++end) {
    const int c = at(end);
    // A ':' inside brackets belongs to an IPv6 address, not a port.
    if ((c == ':' && !inside_brackets) || is_slash(c) || c == '?' || c == '#') break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const std::string_view buffer = in_.substr(p, end - p);
  const bool port_follows = at(end) == ':';
  if (buffer.empty() && (port_follows || special_)) return false;
  const auto kind = append_host(out(), buffer, special_);
  if (!kind) return false;
  url_.host_kind_ = *kind;
  url_.host_end_ = url_.path_start_ = static_cast<std::uint32_t>(out().size());
  return port_follows ? port(end + 1) : path_start(end);
}

bool Parser::port(std::size_t p) {
  std::size_t end = p;
  std::uint32_t value = 0;
  for (; is_digit(at(end)); ++end) {
    value = value * 10 + static_cast<std::uint32_t>(at(end) - '0');
    // Checking after each digit keeps value in range: "65536" fails at its last digit.
    if (value > 65535) return false;
  }
  const int c = at(end);
  if (c != -1 && !is_slash(c) && c != '?' && c != '#') return false;
  if (end > p && default_port(static_cast<SchemeType>(url_.scheme_type_)) != value) {
    url_.port_ = static_cast<std::uint16_t>(value);
    std::string& o = out();
    char digits[5];
    const auto result = std::to_chars(digits, digits + 5, value);
    o += ':';
    o.append(digits, result.ptr);
    url_.path_start_ = static_cast<std::uint32_t>(o.size());
  }
  return path_start(end);
}

bool Parser::path_start(std::size_t p) {
  const int c = at(p);
  if (special_) return path(is_slash(c) ? p + 1 : p);
  if (c == -1) return true;
  if (c == '?') return query(p + 1);
  if (c == '#') return fragment(p + 1);
  return path(c == '/' ? p + 1 : p);
}

bool Parser::path(std::size_t p) {
  std::string& o = out();
  for (;;) {
    o += '/';
    const std::size_t segment = o.size();
    std::size_t run = p;
    int c = -1;
    for (; p < in_.size(); ++p) {
      const auto byte = static_cast<unsigned char>(in_[p]);
      if (byte == '/' || byte == '?' || byte == '#' || (special_ && byte == '\\')) {
        c = byte;
        break;
      }
      if (in_encode_set(byte, EncodeSet::Path)) {
        o.append(in_.data() + run, p - run);
        append_percent_encoded_byte(o, byte);
        run = p + 1;
      }
    }
    o.append(in_.data() + run, p - run);
    const bool slash = c == '/' || c == '\\';
    const std::string_view written = std::string_view(o).substr(segment);
    // ".." removes itself and the segment before, "." itself; as last segment either leaves '/':
    // "/a/b/../c" gives "/a/c", "/a/.." gives "/".
    if (is_double_dot(written)) {
      o.resize(segment - 1);
      shorten_path();
      if (!slash) o += '/';
    } else if (is_single_dot(written)) {
      o.resize(slash ? segment - 1 : segment);
    } else if (file_scheme_ && segment - 1 == url_.path_start_ && is_windows_drive_letter(written)) {
      // A first file path segment "C|" becomes "C:".
      o[segment + 1] = ':';
    }
    if (!slash) {
      if (c == '?') return query(p + 1);
      if (c == '#') return fragment(p + 1);
      return true;
    }
    ++p;
  }
}

bool Parser::opaque_path(std::size_t p) {
  url_.opaque_path_ = true;
  url_.path_start_ = static_cast<std::uint32_t>(out().size());
  std::size_t end = p;
  while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
  std::string& o = out();
  // A space right before the query or fragment is encoded so that it survives trimming.
  const bool space_last = end > p && end < in_.size() && in_[end - 1] == ' ';
  // "sms:x ?y" writes "sms:x%20?y".
  append_percent_encoded(o, in_.substr(p, end - p - (space_last ? 1 : 0)), EncodeSet::C0Control);
  if (space_last) o += "%20";
  if (end == in_.size()) return true;
  return in_[end] == '?' ? query(end + 1) : fragment(end + 1);
}

bool Parser::query(std::size_t p) {
  // end_path comes first: its "/." would otherwise shift an offset recorded before it.
  end_path();
  std::string& o = out();
  url_.query_start_ = static_cast<std::uint32_t>(o.size());
  o += '?';
  const std::size_t hash = in_.find('#', p);
  const std::size_t end = hash == std::string_view::npos ? in_.size() : hash;
  append_percent_encoded(o, in_.substr(p, end - p), special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
  return hash == std::string_view::npos ? true : fragment(hash + 1);
}

bool Parser::fragment(std::size_t p) {
  end_path();
  std::string& o = out();
  url_.fragment_start_ = static_cast<std::uint32_t>(o.size());
  o += '#';
  append_percent_encoded(o, in_.substr(p), EncodeSet::Fragment);
  return true;
}

bool Parser::file(std::size_t p) {
  std::string& o = out();
  // A file URL always has "//" and starts with an empty host.
  o += "//";
  url_.username_end_ = url_.host_start_ = static_cast<std::uint32_t>(o.size());
  url_.host_kind_ = HostKind::Empty;
  url_.host_end_ = url_.path_start_ = static_cast<std::uint32_t>(o.size());
  const int c = at(p);
  if (c == '/' || c == '\\') return file_slash(p + 1);
  if (!base_is_file()) return path(p);
  copy_base_host();
  copy_base_path();
  if (c == -1) {
    copy_base_query();
    return true;
  }
  if (c == '?') return query(p + 1);
  if (c == '#') {
    copy_base_query();
    return fragment(p + 1);
  }
  // A relative file path drops the base's last segment; one starting with a drive letter replaces
  // the whole base path.
  if (!starts_with_windows_drive_letter(in_.substr(p)))
    shorten_path();
  else
    o.resize(url_.path_start_);
  return path(p);
}

bool Parser::file_slash(std::size_t p) {
  const int c = at(p);
  if (c == '/' || c == '\\') return file_host(p + 1);
  if (base_is_file()) {
    copy_base_host();
    const std::string_view base_path = base_->part(base_->path_start_, base_->path_end());
    if (!starts_with_windows_drive_letter(in_.substr(p)) && base_path.size() >= 3 &&
        is_normalized_windows_drive_letter(base_path.substr(1, 2)) &&
        (base_path.size() == 3 || base_path[3] == '/'))
      out().append(base_path.substr(0, 3));
  }
  return path(p);
}

bool Parser::file_host(std::size_t p) {
  std::size_t end = p;
  while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
  const std::string_view buffer = in_.substr(p, end - p);
  // "file://C:/x": the drive letter is the path, not a host.
  if (is_windows_drive_letter(buffer)) return path(p);
  if (!buffer.empty()) {
    const auto kind = append_host(out(), buffer, true);
    if (!kind) return false;
    url_.host_kind_ = *kind;
    if (std::string_view(out()).substr(url_.host_start_) == "localhost") {
      out().resize(url_.host_start_);
      url_.host_kind_ = HostKind::Empty;
    }
    url_.host_end_ = url_.path_start_ = static_cast<std::uint32_t>(out().size());
  }
  return path_start(end);
}

void Parser::copy_base_scheme() {
  out().assign(base_->href_, 0, base_->scheme_end_ + 1);
  url_.scheme_end_ = base_->scheme_end_;
  set_scheme(static_cast<SchemeType>(base_->scheme_type_));
}

void Parser::copy_base_authority() {
  if (base_->host_kind_ == HostKind::None) return;
  // Same scheme, so the base's offsets hold unchanged.
  out().append(base_->href_, base_->scheme_end_ + 1, base_->path_start_ - base_->scheme_end_ - 1);
  url_.username_end_ = base_->username_end_;
  url_.host_start_ = base_->host_start_;
  url_.host_end_ = base_->host_end_;
  url_.path_start_ = base_->path_start_;
  url_.port_ = base_->port_;
  url_.host_kind_ = base_->host_kind_;
}

void Parser::copy_base_host() {
  std::string& o = out();
  o.append(base_->href_, base_->host_start_, base_->host_end_ - base_->host_start_);
  url_.host_kind_ = base_->host_kind_;
  url_.host_end_ = url_.path_start_ = static_cast<std::uint32_t>(o.size());
}

void Parser::copy_base_path() { out().append(base_->part(base_->path_start_, base_->path_end())); }

void Parser::copy_base_query() {
  if (base_->query_start_ == Url::npos) return;
  end_path();
  url_.query_start_ = static_cast<std::uint32_t>(out().size());
  out().append(base_->part(base_->query_start_, base_->query_end()));
}

void Parser::shorten_path() {
  std::string& o = out();
  const std::string_view path = std::string_view(o).substr(url_.path_start_);
  // A file path that is only a drive letter, "/C:", is never shortened.
  if (file_scheme_ && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) o.resize(url_.path_start_ + slash);
}

void Parser::end_path() {
  // A second insert would shift the path offset again.
  if (path_ended_) return;
  path_ended_ = true;
  // Without a host a path starting with "//" would read as an authority: "/." keeps it a path.
  if (url_.host_kind_ != HostKind::None || url_.opaque_path_) return;
  const std::string_view path = std::string_view(out()).substr(url_.path_start_);
  // "web+x:/.//p" has the path "//p" and is written back as "web+x:/.//p".
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out().insert(url_.path_start_, "/.");
    url_.path_start_ += 2;
  }
}

}  // namespace karvo::url
