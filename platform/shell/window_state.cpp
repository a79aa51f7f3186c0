#include "platform/shell/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/home.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"

namespace karvo::shell {

std::optional<std::filesystem::path> config_folder(std::string_view identifier) {
  const auto folder = desktop_folder("XDG_CONFIG_HOME", ".config");
  if (!folder) return std::nullopt;
  return *folder / identifier;
}

WindowStateStore::WindowStateStore(std::filesystem::path file, WindowStateFlags flags)
    : file_(std::move(file)), flags_(flags) {}

namespace {

// The state of a few windows takes a few hundred bytes.
constexpr std::size_t state_file_limit = 64 * 1024;

// A number that is no whole int (a fraction, 1e300, text) counts as missing.
int whole_number(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= INT_MAX ? static_cast<int>(value) : 0;
  }
  const auto value = found->get<std::int64_t>();
  return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
}

// A sibling made afresh, then renamed over the file: whatever was there (a
// FIFO, a link to a device, a folder's leftovers) is neither opened nor
// written through, and a crash leaves the old state or the new one.
Result<> replace_file(const std::filesystem::path& file, std::string_view text) {
  std::string sibling = file.string() + ".XXXXXX";
  OwnedFd fd(::mkostemp(sibling.data(), O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  auto written = write_durably(std::move(fd), text);
  if (written && ::rename(sibling.c_str(), file.c_str()) != 0) written = fail(last_os_error());
  if (!written) ::unlink(sibling.c_str());
  return written;
}

bool flag(const nlohmann::json& entry, const char* key, bool otherwise) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() ? found->get<bool>() : otherwise;
}

}  // namespace

void WindowStateStore::load() {
  // Anything that is not a small regular file (a FIFO would block the start,
  // a link to a device would be read forever) is no saved state: the windows
  // open as built, and the next save puts a regular file in its place.
  const auto content = read_regular_file(file_, state_file_limit);
  if (!content || !*content) return;
  const auto json = nlohmann::json::parse(**content, nullptr, false);
  if (!json.is_object()) return;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    SavedWindow saved;
    saved.geometry.width = whole_number(entry, "width");
    saved.geometry.height = whole_number(entry, "height");
    saved.geometry.x = whole_number(entry, "x");
    saved.geometry.y = whole_number(entry, "y");
    saved.maximized = flag(entry, "maximized", false);
    saved.visible = flag(entry, "visible", true);
    saved.decorated = flag(entry, "decorated", true);
    saved.fullscreen = flag(entry, "fullscreen", false);
    windows_[label] = saved;
  }
}

Result<> WindowStateStore::save() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, saved] : windows_) {
    json[label] = {{"width", saved.geometry.width}, {"height", saved.geometry.height},
                   {"x", saved.geometry.x},         {"y", saved.geometry.y},
                   {"maximized", saved.maximized},  {"visible", saved.visible},
                   {"decorated", saved.decorated},  {"fullscreen", saved.fullscreen}};
  }
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  if (error) return fail(os_error_text(error));
  return replace_file(file_, dump_json(json, 2) + "\n");
}

namespace {

std::vector<Box> monitor_boxes(GdkDisplay* display, void (*get)(GdkMonitor*, GdkRectangle*)) {
  std::vector<Box> boxes;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    get(gdk_display_get_monitor(display, i), &area);
    boxes.push_back({area.x, area.y, area.width, area.height});
  }
  return boxes;
}

int primary_monitor(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == primary) return i;
  return 0;
}

struct Tracked {
  WindowStateStore* store;
  std::string label;
};

gboolean on_window_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  tracked->store->capture(tracked->label, GTK_WINDOW(widget));
  return FALSE;  // the window handles the event as usual
}

}  // namespace

bool WindowStateStore::restore(const std::string& label, GtkWindow* window, Size minimum) const {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return true;
  const SavedWindow& saved = found->second;
  Box box = saved.geometry;
  if (!flags_.size || box.width <= 0 || box.height <= 0)
    gtk_window_get_default_size(window, &box.width, &box.height);

  // The window goes where it was when a monitor still shows it, else where
  // the desktop puts new windows; either way it fits that monitor's work area.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const auto monitors = monitor_boxes(display, gdk_monitor_get_geometry);
  const auto shown = flags_.position ? monitor_showing(box, monitors) : std::nullopt;
  if (!monitors.empty()) {
    const auto areas = monitor_boxes(display, gdk_monitor_get_workarea);
    box = fit_into(box, areas[shown.value_or(primary_monitor(display))], minimum);
  }
  gtk_window_set_default_size(window, box.width, box.height);
  if (shown) gtk_window_move(window, box.x, box.y);
  if (flags_.decorations) gtk_window_set_decorated(window, saved.decorated);
  if (flags_.maximized && saved.maximized) gtk_window_maximize(window);
  if (flags_.fullscreen && saved.fullscreen) gtk_window_fullscreen(window);
  return !flags_.visible || saved.visible;
}

void WindowStateStore::track(const std::string& label, GtkWindow* window) {
  for (const char* signal : {"configure-event", "window-state-event", "delete-event"}) {
    g_signal_connect_data(
        window, signal, G_CALLBACK(on_window_event), new Tracked{this, label},
        [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }, GConnectFlags(0));
  }
}

void WindowStateStore::capture(const std::string& label, GtkWindow* window) {
  SavedWindow& saved = windows_[label];
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  saved.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  saved.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  // A maximized or full-screen window keeps the size and place it returns to.
  if (!saved.maximized && !saved.fullscreen) {
    gtk_window_get_size(window, &saved.geometry.width, &saved.geometry.height);
    gtk_window_get_position(window, &saved.geometry.x, &saved.geometry.y);
  }
  saved.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  saved.decorated = gtk_window_get_decorated(window);
}

}  // namespace karvo::shell
