#pragma once
// The navigation policy of the window "main": it stays on the store, the
// built-in pages and the checkout, and hands other web and mail addresses to
// the desktop's default program.
#include "platform/url/url.h"

namespace karvo {

class App;

// http on "localhost" or "127.0.0.1" exactly; port and path play no part.
bool is_local_url(const url::Url& url);

// The navigation hook: true lets the navigation proceed. A denied http, https
// or mailto address is opened with the desktop's default program.
bool navigation_allowed(App& app, const url::Url& target, bool local_dev);

// True when KARVO_STORE_URL is set, valid UTF-8, parses and is a local URL:
// the window then also shows local development pages over http.
bool compute_local_dev();

}  // namespace karvo
