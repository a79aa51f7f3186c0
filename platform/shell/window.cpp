// The windows: one web view each, its navigation policy and its requests for
// new windows.
//
// WebKit asks the same "decide-policy" question for navigations of the main
// frame and of every subframe, and does not say which frame it is about. An
// address that leaves the window must be opened in the desktop's browser when
// the page itself goes there, but never because a frame inside the page does
// (a store page that embeds a video would open a browser on every load). So
// an outward web address is let through at first, and the frame decides it
// later: the main frame's response is refused and the address opened
// outward, a subframe just shows it. A main-frame load that fails before any
// response (unreachable host) is opened outward as well. Only the main frame
// gets response decisions "for the main resource" and load failures.
#include "platform/shell/window.h"

#include <charconv>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform/shell/internal.h"
#include "platform/shell/window_state.h"

namespace karvo::shell {
namespace {

struct ViewState {
  App* app = nullptr;
  std::string label;
  std::function<bool(App&, const url::Url&)> navigation;
  // Asked first, so that the decision is known without its side effect:
  // it records the address that the hook would open instead of opening it.
  App stand_in;
  std::optional<std::string> would_open;
};

struct Verdict {
  bool allowed = false;
  std::optional<std::string> outward;  // what the hook opens when denied
};

Verdict judge(ViewState& state, const char* uri) {
  const auto target = url::Url::parse(uri ? uri : "");
  if (!target) return {};
  state.would_open.reset();
  Verdict verdict;
  verdict.allowed = state.navigation(state.stand_in, *target);
  if (!verdict.allowed) verdict.outward = state.would_open;
  return verdict;
}

void open_outward(ViewState& state, const std::string& address) {
  (void)state.app->open_url(address);  // an opener error is dropped, as the hook does
}

bool is_plain_web_get(WebKitURIRequest* request) {
  const char* method = webkit_uri_request_get_http_method(request);
  if (method && g_ascii_strcasecmp(method, "GET") != 0) return false;
  const auto target = url::Url::parse(webkit_uri_request_get_uri(request));
  return target && (target->scheme() == "http" || target->scheme() == "https");
}

gboolean decide_response(ViewState& state, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const Verdict verdict = judge(state, uri);
  if (verdict.allowed) return FALSE;  // WebKit's own handling
  // The page itself is leaving for an outside address: it stays, and the
  // address goes to the desktop.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  if (verdict.outward) open_outward(state, *verdict.outward);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return decide_response(state, WEBKIT_RESPONSE_POLICY_DECISION(decision));

  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const Verdict verdict = judge(state, webkit_uri_request_get_uri(request));

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: an outward address goes to the desktop instead.
    if (verdict.outward) open_outward(state, *verdict.outward);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (verdict.allowed) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (verdict.outward) {
    // Which frame navigates is known only once the response (or the
    // failure) comes; see the top of this file.
    if (is_plain_web_get(request)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A mail address or a form sent outward cannot be loaded to find out:
    // it goes to the desktop only when the user clicked for it.
    if (webkit_navigation_action_is_user_gesture(action)) open_outward(state, *verdict.outward);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  // A load whose response we refused: the page stays as it is, no error page.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return TRUE;
  const Verdict verdict = judge(state, failing_uri);
  if (verdict.allowed) return FALSE;  // WebKit's error page for the store's own failures
  if (verdict.outward) open_outward(state, *verdict.outward);
  return TRUE;
}

// window.open() and the like: never a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  const Verdict verdict =
      judge(state, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (verdict.outward) open_outward(state, *verdict.outward);
  return nullptr;
}

void on_destroy(GtkWidget* widget, gpointer view) {
  forget_subscriptions(WEBKIT_WEB_VIEW(view));
  unregister_window(GTK_WINDOW(widget));
  if (all_windows().empty()) quit_event_loop();
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
  constexpr int side = 32;
  if (rgba.size() != side * side * 4) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

void set_background(GtkWidget* window, WebKitWebView* view, const std::array<std::uint8_t, 4>& rgba) {
  // CSS wants a decimal point: printf would write the locale's decimal comma.
  char alpha[16];
  const auto written =
      std::to_chars(alpha, alpha + sizeof alpha, rgba[3] / 255.0, std::chars_format::fixed, 3);
  const std::string css = "window { background-color: rgba(" + std::to_string(rgba[0]) + ", " +
                          std::to_string(rgba[1]) + ", " + std::to_string(rgba[2]) + ", " +
                          std::string(alpha, written.ptr) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  const GdkRGBA color{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
  webkit_web_view_set_background_color(view, &color);
}

Result<> post_to_window(const std::string& label, void (*request)(GtkWindow*)) {
  return post_to_main_thread([label, request] {
    if (const auto found = window_by_label(label)) request(found->window);
  });
}

}  // namespace

Result<> open_window(App& app, WindowOptions options) {
  Shell& shell = the_shell();
  if (!shell.application || !shell.web_context) return fail("the application is not built");
  if (window_exists(options.label)) return fail("a window labelled \"" + options.label + "\" already exists");

  GtkWidget* window = gtk_application_window_new(shell.application);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), shell.context.window_icon_rgba);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                            "user-content-manager", shell.content, nullptr));
  set_background(window, view, options.background);

  auto* state = new ViewState;
  state->app = &app;
  state->label = options.label;
  state->navigation = std::move(options.navigation);
  state->stand_in.set_opener([](const std::string&) -> Result<> { return {}; },
                             [state](const std::string& address) -> Result<> {
                               state->would_open = address;
                               return {};
                             });
  g_object_set_data_full(G_OBJECT(view), "karvo-view-state", state,
                         [](gpointer data) { delete static_cast<ViewState*>(data); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), state);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  register_window({options.label, GTK_WINDOW(window), view});
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), view);

  bool show = true;
  if (shell.window_state) {
    show = shell.window_state->restore(options.label, GTK_WINDOW(window));
    shell.window_state->track(options.label, GTK_WINDOW(window));
  }
  gtk_widget_show(GTK_WIDGET(view));
  if (show) gtk_widget_show(window);

  const std::string page = options.built_in_page
                               ? std::string(config::page_scheme) + "://localhost/" + options.page
                               : options.page;
  webkit_web_view_load_uri(view, page.c_str());
  return {};
}

Result<> WindowRef::unminimize() const { return post_to_window(label_, gtk_window_deiconify); }
Result<> WindowRef::show() const {
  return post_to_window(label_, [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}
Result<> WindowRef::set_focus() const { return post_to_window(label_, gtk_window_present); }

std::optional<WindowRef> find_window(std::string_view label) {
  if (!window_exists(label)) return std::nullopt;
  return WindowRef(std::string(label));
}

}  // namespace karvo::shell
