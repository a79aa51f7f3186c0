#pragma once
// The store address and the start-up probe of the store.
#include <functional>
#include <string>
#include <variant>

#include "platform/http/client.h"
#include "platform/url/url.h"

namespace karvo {

// KARVO_STORE_URL, unchanged, when it is set, valid UTF-8 and an absolute URL;
// otherwise the built-in default store address. Read at every call.
std::string store_url();

class App;

// A page of the built-in page set, by its relative address ("index.html").
struct AppPage {
  std::string path;
  friend bool operator==(const AppPage&, const AppPage&) = default;
};

// What the window "main" opens on: the store (its parsed address) or the
// offline page.
using FirstPage = std::variant<url::Url, AppPage>;

// Builds the window on the main thread; the shell supplies it.
using OpenWindow = std::function<void(App& app, FirstPage first_page)>;

// The probe's client: a total time-out of 4 seconds, everything else at the
// client's defaults (no user agent, up to ten redirects, the built-in roots).
http::ClientOptions probe_client_options();

// One HEAD request to `store_address`: the store when any response arrives
// whose status is not a server error (500 to 599), else the offline page.
FirstPage probe_first_page(const std::string& store_address, const http::ClientOptions& options);

// The start-up probe, run once as a detached task: probes store_url() and
// hands `open_window` with the chosen page to the main thread. Nothing is
// reported; when the main thread takes no more work, no window opens.
void probe_store(App& app, OpenWindow open_window);

}  // namespace karvo
