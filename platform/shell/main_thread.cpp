// Running closures on the main thread, and the registry of windows.
#include <algorithm>
#include <mutex>

#include "platform/shell/internal.h"

namespace karvo::shell {
namespace {

// Keeps a gate, closed until opened, that post_to_main_thread checks before queuing a closure on
// the GLib main loop as a one-shot idle source, and a mutex-guarded list of windows that any
// thread may search by label or view. quit_event_loop closes the gate before ending the GTK loop,
// so later posts fail rather than queue work that would never run.
std::atomic<bool> accepting{false};

std::mutex registry_mutex;
std::vector<RegisteredWindow> registry;  // guarded by registry_mutex

// Runs the closure once; G_SOURCE_REMOVE drops the source, whose destroy notify, free_posted, then
// deletes the closure.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Result<> post_to_main_thread(std::function<void()> work) {
  if (!accepting.load()) return fail("the event loop no longer takes work");
  // The source owns the closure and frees it after its one run.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
  return {};
}

void accept_main_thread_work(bool accept) { accepting.store(accept); }

void quit_event_loop() {
  accept_main_thread_work(false);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void register_window(RegisteredWindow window) {
  std::lock_guard lock(registry_mutex);
  registry.push_back(std::move(window));
}

void unregister_window(GtkWindow* window) {
  std::lock_guard lock(registry_mutex);
  // Removes every entry for that window, so one registered twice goes entirely.
  std::erase_if(registry, [window](const RegisteredWindow& w) { return w.window == window; });
}

bool window_exists(std::string_view label) { return window_by_label(label).has_value(); }

std::optional<RegisteredWindow> window_by_label(std::string_view label) {
  std::lock_guard lock(registry_mutex);
  const auto found = std::find_if(registry.begin(), registry.end(),
                                  [label](const RegisteredWindow& w) { return w.label == label && w.view; });
  if (found == registry.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> label_of_view(WebKitWebView* view) {
  std::lock_guard lock(registry_mutex);
  const auto found = std::find_if(registry.begin(), registry.end(),
                                  [view](const RegisteredWindow& w) { return w.view == view; });
  if (found == registry.end()) return std::nullopt;
  return found->label;
}

std::vector<RegisteredWindow> all_windows() {
  std::lock_guard lock(registry_mutex);
  // A copy, so callers iterate without holding the lock.
  return registry;
}

}  // namespace karvo::shell
