#include "src/download_policy.h"

#include <string_view>

#include "config/settings.h"
#include "platform/base/text.h"

namespace karvo {
namespace {

// bucket + (".s3." | ".s3-") + anything + "." + service domain, or the store
// domain and its subdomains. Both are tried: a host that looks like the
// bucket but is not one may still be under the store domain.
bool is_bucket_host(std::string_view host) {
  const std::string_view bucket = config::download_bucket;
  const std::string suffix = "." + std::string(config::s3_domain);
  constexpr std::size_t marker = 4;  // ".s3." or ".s3-"
  // The marker's last dot may be the suffix's first one: bucket.s3.(service).
  if (host.size() < bucket.size() + marker) return false;
  if (!host.starts_with(bucket)) return false;
  const std::string_view after = host.substr(bucket.size(), marker);
  if (after != ".s3." && after != ".s3-") return false;
  return host.ends_with(suffix);
}

bool is_store_host(std::string_view host) {
  const std::string_view domain = config::store_domain;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_allowed_download_url(const url::Url& url) {
  if (url.scheme() != "https") return false;
  if (url.has_credentials()) return false;
  if (url.port_number() && *url.port_number() != 443) return false;
  if (!url.has_host()) return false;
  const std::string host = ascii_lowercase(url.hostname());
  return is_bucket_host(host) || is_store_host(host);
}

std::optional<std::string> download_redirect_policy(const url::Url& target, std::span<const url::Url> chain) {
  if (chain.size() >= 5) return "too many redirects";
  if (is_allowed_download_url(target)) return std::nullopt;
  return "redirect to a host that is not allowed";
}

}  // namespace karvo
