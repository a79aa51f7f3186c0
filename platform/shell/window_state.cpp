#include "platform/shell/window_state.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/base/home.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"
#include "platform/base/text.h"

namespace karvo::shell {

std::optional<std::filesystem::path> config_folder(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  // The same home folder as the data folder's: GLib's would take an empty HOME.
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".config" / identifier;
}

WindowStateStore::WindowStateStore(std::filesystem::path file, WindowStateFlags flags)
    : file_(std::move(file)), flags_(flags) {}

void WindowStateStore::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream content;
  content << in.rdbuf();
  // A damaged file only costs the saved geometry; the windows open as built.
  try {
    const auto json = nlohmann::json::parse(content.str());
    if (!json.is_object()) return;
    for (const auto& [label, entry] : json.items()) {
      if (!entry.is_object()) continue;
      SavedWindow saved;
      saved.width = entry.value("width", 0);
      saved.height = entry.value("height", 0);
      saved.x = entry.value("x", 0);
      saved.y = entry.value("y", 0);
      saved.maximized = entry.value("maximized", false);
      saved.visible = entry.value("visible", true);
      saved.decorated = entry.value("decorated", true);
      saved.fullscreen = entry.value("fullscreen", false);
      windows_[label] = saved;
    }
  } catch (const nlohmann::json::exception&) {
    windows_.clear();
  }
}

Result<> WindowStateStore::save() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, saved] : windows_) {
    json[label] = {{"width", saved.width},
                   {"height", saved.height},
                   {"x", saved.x},
                   {"y", saved.y},
                   {"maximized", saved.maximized},
                   {"visible", saved.visible},
                   {"decorated", saved.decorated},
                   {"fullscreen", saved.fullscreen}};
  }
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  if (error) return fail(os_error_text(error));
  auto temporary = file_;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << dump_json(json, 2) << '\n';
    if (!out.flush()) return fail("could not write " + path_text(temporary));
  }
  std::filesystem::rename(temporary, file_, error);
  if (error) return fail(os_error_text(error));
  return {};
}

namespace {

// A saved position is used only where a monitor still shows the window.
bool on_some_monitor(GtkWindow* window, const SavedWindow& saved) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const GdkRectangle area{saved.x, saved.y, std::max(saved.width, 1), std::max(saved.height, 1)};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    if (gdk_rectangle_intersect(&area, &geometry, nullptr)) return true;
  }
  return false;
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

bool WindowStateStore::restore(const std::string& label, GtkWindow* window) const {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return true;
  const SavedWindow& saved = found->second;
  if (flags_.size && saved.width > 0 && saved.height > 0)
    gtk_window_set_default_size(window, saved.width, saved.height);
  if (flags_.position && on_some_monitor(window, saved)) gtk_window_move(window, saved.x, saved.y);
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
    gtk_window_get_size(window, &saved.width, &saved.height);
    gtk_window_get_position(window, &saved.x, &saved.y);
  }
  saved.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  saved.decorated = gtk_window_get_decorated(window);
}

}  // namespace karvo::shell
