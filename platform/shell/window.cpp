// The windows: one web view each, whose navigation policy lives in
// navigation_guard.cpp and whose downloads are kept to what it may show in
// download_guard.cpp, and its requests for new windows, which open
// nothing, inside or outside.
#include "platform/shell/window.h"

#include <charconv>
#include <string>
#include <utility>

#include "config/settings.h"
#include "platform/shell/internal.h"
#include "platform/shell/window_state.h"

namespace karvo::shell {
namespace {

// window.open() and the like: never a second window, nothing opened.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The view comes as user data so its subscriptions are dropped along with the window's
// registration.
void on_destroy(GtkWidget* widget, gpointer view) {
  forget_subscriptions(WEBKIT_WEB_VIEW(view));
  unregister_window(GTK_WINDOW(widget));
  // The last window gone ends the event loop, and with it run.
  if (all_windows().empty()) quit_event_loop();
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
  constexpr int side = 32;
  // Exactly 32 × 32 RGBA pixels, 4096 bytes; any other size keeps the toolkit's default icon.
  if (rgba.size() != side * side * 4) return;
  // The bytes are not copied: the span's storage must outlive the icon.
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

void set_background(GtkWidget* window, WebKitWebView* view, const std::array<std::uint8_t, 4>& rgba) {
  // CSS wants a decimal point: printf would write the locale's decimal comma.
  char alpha[16];
  // Three decimals of a value in 0..1, e.g. 128 gives "0.502", which fits the buffer with room to
  // spare.
  const auto written =
      std::to_chars(alpha, alpha + sizeof alpha, rgba[3] / 255.0, std::chars_format::fixed, 3);
  // White and opaque, the default, gives "window { background-color: rgba(255, 255, 255, 1.000);
  // }".
  const std::string css = "window { background-color: rgba(" + std::to_string(rgba[0]) + ", " +
                          std::to_string(rgba[1]) + ", " + std::to_string(rgba[2]) + ", " +
                          std::string(alpha, written.ptr) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference; this drops only the one from creation.
  g_object_unref(provider);
  const GdkRGBA color{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
  // The view gets the same colour so the area behind the page matches the window.
  webkit_web_view_set_background_color(view, &color);
}

Result<> post_to_window(const std::string& label, void (*request)(GtkWindow*)) {
  // The label is looked up when the task runs on the main thread, not when posted, so a window
  // closed in between is skipped.
  return post_to_main_thread([label, request] {
    if (const auto found = window_by_label(label)) request(found->window);
  });
}

}  // namespace

Result<> open_window(App& app, WindowOptions options) {
  Shell& shell = the_shell();
  if (!shell.application || !shell.web_context) return fail("the application is not built");
  // Labels are unique: they key the registry, the window state and find_window.
  if (window_exists(options.label)) return fail("a window labelled \"" + options.label + "\" already exists");

  GtkWidget* window = gtk_application_window_new(shell.application);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  // Only the minimum size is hinted; a null widget makes the hints apply to the window itself.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), shell.context.window_icon_rgba);

  WebKitUserContentManager* content = new_page_content();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                            "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager; this drops the one from
  // new_page_content.
  g_object_unref(content);
  set_background(window, view, options.background);
  // Guards are connected before load_first_page so that the first navigation already passes
  // through them.
  guard_navigation(view, app, std::move(options.navigation));
  guard_downloads(view);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  register_window({options.label, GTK_WINDOW(window), view});
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), view);

  // A window shows unless its restored state says it was hidden; track then records later moves
  // and state changes.
  bool show = true;
  if (shell.window_state) {
    show = shell.window_state->restore(options.label, GTK_WINDOW(window),
                                       {options.min_width, options.min_height});
    shell.window_state->track(options.label, GTK_WINDOW(window));
  }
  // The view is shown even when the window stays hidden, so it appears at once when the window is
  // shown later.
  gtk_widget_show(GTK_WIDGET(view));
  if (show) gtk_widget_show(window);

  // A built-in page "index.html" becomes the page scheme followed by "://localhost/index.html";
  // otherwise the address is used as given.
  const std::string page = options.built_in_page
                               ? std::string(config::page_scheme) + "://localhost/" + options.page
                               : options.page;
  load_first_page(view, page);
  return {};
}

// Each answers only whether the task was posted, not whether the window still existed to act on
// it.
Result<> WindowRef::unminimize() const { return post_to_window(label_, gtk_window_deiconify); }
Result<> WindowRef::show() const {
  return post_to_window(label_, [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}
Result<> WindowRef::set_focus() const { return post_to_window(label_, gtk_window_present); }

std::optional<WindowRef> find_window(std::string_view label) {
  // Existence is checked only now; every request on the returned reference looks the label up
  // again.
  if (!window_exists(label)) return std::nullopt;
  return WindowRef(std::string(label));
}

}  // namespace karvo::shell
