/*
 * Finds a built-in page arriving in a subframe, by its custom scheme or by the page host over http
 * or https.
 */
#include "platform/shell/framed_pages.h"

#include "config/settings.h"
#include "platform/url/url.h"

namespace karvo::shell {

bool is_framed_built_in_page(WebKitResponsePolicyDecision* decision) {
  if (webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  // A null or unparsable address never counts as built-in.
  const auto target = url::Url::parse(uri ? uri : "");
  if (!target) return false;
  if (target->scheme() == config::page_scheme) return true;
  return (target->scheme() == "http" || target->scheme() == "https") &&
         target->hostname() == config::page_host;
}

}  // namespace karvo::shell
