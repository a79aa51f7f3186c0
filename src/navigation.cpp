#include "src/navigation.h"

#include <cstdlib>

#include "config/settings.h"
#include "platform/app/app.h"
#include "platform/base/text.h"

namespace karvo {

bool is_local_url(const url::Url& url) {
  const auto host = url.hostname();
  return url.scheme() == "http" && (host == "localhost" || host == "127.0.0.1");
}

namespace {

// The store domain itself, any of its subdomains (the dot is required), or
// the payment checkout.
bool is_store_or_checkout_host(const std::string& host) {
  const std::string_view domain = config::store_domain;
  if (host == domain || host == config::checkout_host) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool navigation_allowed(App& app, const url::Url& target, bool local_dev) {
  const auto scheme = target.scheme();
  if (scheme == config::page_scheme || scheme == "about") return true;
  if (scheme == "http" && target.hostname() == config::page_host) return true;
  if (scheme == "https" && is_store_or_checkout_host(ascii_lowercase(target.hostname()))) return true;
  if (scheme == "http" && local_dev && is_local_url(target)) return true;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    // Leaving the store: the desktop's browser or mail program takes over.
    (void)app.open_url(target.href());
  }
  return false;
}

bool compute_local_dev() {
  const char* value = std::getenv("KARVO_STORE_URL");
  if (!value || !is_valid_utf8(value)) return false;
  const auto parsed = url::Url::parse(value);
  return parsed && is_local_url(*parsed);
}

}  // namespace karvo
