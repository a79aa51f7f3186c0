#pragma once
// What the parts of the shell share among themselves. Toolkit types are fine
// here: nothing outside platform/shell includes this header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_context.h"
#include "platform/app/app.h"
#include "platform/app/command.h"
#include "platform/base/result.h"
#include "platform/shell/shell.h"
#include "platform/url/url.h"

namespace karvo::shell {

class WindowStateStore;

// The one application of the process. It is never destroyed: the process
// ends with _exit while detached workers may still hold the app handle.
struct Shell {
  App app;
  config::AppContext context;
  // Every command request must carry this key, made afresh on every run.
  std::string bridge_key;
  // Scripts added at document start to every frame of every page.
  std::vector<std::string> page_scripts;

  SecondStart second_start;
  bool single_instance = false;
  std::vector<std::function<Result<>(App&)>> facilities;
  std::function<Result<>(App&)> setup_hook;
  std::function<bool(CommandCall)> command_handler;
  std::unique_ptr<WindowStateStore> window_state;

  GtkApplication* application = nullptr;
  WebKitWebContext* web_context = nullptr;
  // The file to start again on a restart, as found at start-up (the one an
  // update replaces): once an update has replaced it, /proc/self/exe would
  // still name the old one.
  std::string program_path;
  bool restart_requested = false;
  App::Handover restart_handover;  // after an update
  int exit_status = 0;
};

Shell& the_shell();

// A new user content manager with the bridge's and the application's page
// scripts, for one web view.
WebKitUserContentManager* new_page_content();

// Runs `work` on the main thread's event loop. Fails once the loop has ended
// (or before the application is built): then `work` is dropped unrun.
Result<> post_to_main_thread(std::function<void()> work);
// Opens and closes the gate of post_to_main_thread.
void accept_main_thread_work(bool accept);
// Ends the event loop; when the last window closes or for a restart.
void quit_event_loop();

// The windows of the application, by label. Lookups of the label alone are
// safe from any thread; the toolkit objects are for the main thread only.
struct RegisteredWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};
void register_window(RegisteredWindow window);
void unregister_window(GtkWindow* window);
bool window_exists(std::string_view label);
// Any thread; the toolkit objects it gives are used on the main thread.
std::optional<RegisteredWindow> window_by_label(std::string_view label);
std::optional<std::string> label_of_view(WebKitWebView* view);  // main thread
std::vector<RegisteredWindow> all_windows();                    // main thread
// Gives `view` its navigation policy for its whole life: `navigation` judges
// every address, and the web and mail addresses it denies go to the desktop's
// programs through `app`'s opener, only when the page really leaves for them.
void guard_navigation(WebKitWebView* view, App& app, std::function<bool(App&, const url::Url&)> navigation);
// The address of the page a web view shows: its main frame's last committed
// load, empty before the first. Main thread.
std::string shown_address(WebKitWebView* view);
// Loads the first page of `view`, which its navigation policy counts as the
// launcher's own: the built-in page shows only where the launcher sends the
// window. Main thread.
void load_first_page(WebKitWebView* view, const std::string& address);
// Whether the navigation policy of `view` lets it show `address`; asking has
// no side effect. Main thread.
bool may_show(WebKitWebView* view, const char* address);
// Keeps `view` from downloading what it may not show: from the context menu
// and from anywhere else.
void guard_downloads(WebKitWebView* view);

// Registers a custom scheme on the web context as secure (so that https pages
// and the built-in pages may reach it) and CORS-enabled (so that a page reads
// answers that echo its origin).
void register_secure_scheme(WebKitWebContext* context, std::string_view scheme,
                            WebKitURISchemeRequestCallback handler);

// Answers a custom-scheme request with `body` (which the response stream then
// owns) and the given extra headers.
using ResponseHeaders = std::vector<std::pair<const char*, std::string>>;
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                           const char* mime_type, const ResponseHeaders& headers);

// The built-in page scheme and the command bridge, set up on the web context.
void register_page_scheme(WebKitWebContext* context);
void register_command_bridge(WebKitWebContext* context);
// The page-side half of the bridge, with the key of this run.
std::string bridge_script(std::string_view key);
// The opener facility's link script.
std::string_view opener_link_script();
// Delivers an emitted event to the pages that subscribed to it.
Result<> deliver_event_to_pages(std::string_view event, const std::string& payload_json);
// Drops the event subscriptions of a web view that goes away.
void forget_subscriptions(WebKitWebView* view);

}  // namespace karvo::shell
