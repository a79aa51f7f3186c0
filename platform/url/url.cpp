/*
 * Cleans the raw input before handing it to Parser, and reads components back out of the finished
 * href_ using the stored boundary offsets. Each getter slices href_ between two of these
 * boundaries; path_end and query_end pick the next boundary that is present, falling back to the
 * end of href_.
 */
#include "platform/url/url.h"

#include "platform/base/text.h"
#include "platform/url/parser.h"
#include "platform/url/scheme.h"

namespace karvo::url {
namespace {

// Inputs longer than this are refused: offsets are 32-bit and no real address comes near it.
constexpr std::size_t max_input = std::size_t{1} << 28;

}  // namespace

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Checked before trimming, so the limit applies to the raw input.
  if (input.size() > max_input) return std::nullopt;
  // Leading and trailing C0 controls and spaces go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and newlines anywhere go; text that is not UTF-8 reads as a browser decodes it.
  bool strip = false, non_ascii = false;
  // One scan decides whether a copy is needed at all; plain ASCII without tabs or newlines is
  // parsed straight from the caller's view.
  for (const char c : input) {
    strip |= c == '\t' || c == '\n' || c == '\r';
    non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  std::string cleaned;
  if (strip || (non_ascii && !is_valid_utf8(input))) {
    cleaned.reserve(input.size());
    for (const char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    // Validity is checked again after stripping, because removing a tab can join bytes: a lead
    // byte, a tab and a continuation byte are invalid together but valid once the tab is gone.
    if (non_ascii && !is_valid_utf8(cleaned)) cleaned = lossy_utf8(cleaned);
    // input now views cleaned, which outlives the parse below.
    input = cleaned;
  }
  return Parser(input, base).run();
}

std::uint32_t Url::path_end() const {
  if (query_start_ != npos) return query_start_;
  if (fragment_start_ != npos) return fragment_start_;
  return static_cast<std::uint32_t>(href_.size());
}

std::uint32_t Url::query_end() const {
  return fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
}

std::string Url::protocol() const { return href_.substr(0, scheme_end_ + 1); }

std::string Url::username() const {
  if (host_kind_ == HostKind::None) return {};
  return std::string(part(scheme_end_ + 3, username_end_));
}

std::string Url::password() const {
  if (host_start_ <= username_end_ + 1 || href_[username_end_] != ':') return {};
  return std::string(part(username_end_ + 1, host_start_ - 1));
}

// With a port, the host runs on to path_start_ and so takes in ":port".
std::string Url::host() const { return std::string(part(host_start_, port_ ? path_start_ : host_end_)); }
std::string Url::hostname() const { return std::string(part(host_start_, host_end_)); }
std::string Url::port() const {
  return port_ ? std::string(part(host_end_ + 1, path_start_)) : std::string();
}
std::string Url::pathname() const { return std::string(part(path_start_, path_end())); }

std::string Url::search() const {
  // A bare "?" reads as empty, as a bare "#" does in hash().
  if (query_start_ == npos || query_end() - query_start_ <= 1) return {};
  return std::string(part(query_start_, query_end()));
}

std::string Url::hash() const {
  if (fragment_start_ == npos || href_.size() - fragment_start_ <= 1) return {};
  return href_.substr(fragment_start_);
}

std::string Url::origin() const {
  switch (static_cast<SchemeType>(scheme_type_)) {
    case SchemeType::Http:
    case SchemeType::Https:
    case SchemeType::Ws:
    case SchemeType::Wss:
    case SchemeType::Ftp:
      return std::string(part(0, scheme_end_ + 1)) + "//" + host();
    case SchemeType::File:
      return "null";
    case SchemeType::NotSpecial:
      break;
  }
  // A blob: address has the origin of the web address it wraps.
  if (scheme() == "blob") {
    // The blob path is parsed without a base; only an http or https inner URL lends its origin.
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

std::string_view Url::scheme() const { return part(0, scheme_end_); }
bool Url::is_special() const { return scheme_type_ != static_cast<std::uint8_t>(SchemeType::NotSpecial); }
bool Url::has_credentials() const { return host_start_ != username_end_; }

std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  if (opaque_path_) return segments;
  const std::string_view path = part(path_start_, path_end());
  // Each segment runs from just after a '/' to the next one: "/a/b" gives "a" and "b", "/" gives
  // one empty segment, and an empty path gives none.
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t next = path.find('/', start + 1);
    const std::size_t end = next == std::string_view::npos ? path.size() : next;
    segments.push_back(path.substr(start + 1, end - start - 1));
    start = end;
  }
  return segments;
}

}  // namespace karvo::url
