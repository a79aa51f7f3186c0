#pragma once
// Where game downloads may come from: over HTTPS, from the store domain and
// the hosts below it, or from the store's bucket on S3, on the default port
// and without credentials. Checked for the link a page hands over and again
// for every redirect on the way.
#include <optional>
#include <span>
#include <string>

#include "platform/url/url.h"

namespace karvo {

bool is_allowed_download_url(const url::Url& url);

// The install client's redirect hook: none to follow `target`, else the reason
// to stop. `chain` holds every URL requested so far, the one that redirected
// included, so at most four redirects are followed.
std::optional<std::string> download_redirect_policy(const url::Url& target, std::span<const url::Url> chain);

}  // namespace karvo
