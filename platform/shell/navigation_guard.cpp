// The navigation policy of a web view, and how denied addresses reach the
// desktop.
//
// WebKit asks the same "decide-policy" question for navigations of the main
// frame and of every subframe, and nothing in its answer says which frame it
// is about (the request's headers are the same, the target frame name is only
// a link's target). An address that leaves the window must be opened in the
// desktop's browser when the page itself goes there, but never because a
// frame inside the page does. The page's own document tells: a script of
// ours, in a world of its own that only the top frame runs, hears the
// document's navigate events (trusted, with the address) and, once the page's
// task has ended, which of them stands: the last one that the page did not
// cancel. The engine's decision for such a departure is refused, and the one
// that stands goes to the desktop when both are known (see departures.h).
// Any other denied web or mail address is let through the decision, and the
// first signal that only the main frame gives, the start of its main
// resource, opens the address; that load is refused at its response or
// stopped soon after, the page stays, and no later redirect of it is
// followed. A subframe's load is refused at its response and shows nothing.
// Redirects are never followed to a denied address: a main-frame load that
// fails at a refused redirect opens that address. Requests for a new window
// open nothing, inside or outside.
//
// The main frame's loads, and the way back from a page that the window may
// not show, are followed in main_frame_load.h; addresses reach the desktop
// through outward_opener.h, and the top document's departures are heard by
// departure_script.js.
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "config/settings.h"
#include "platform/shell/departures.h"
#include "platform/shell/framed_pages.h"
#include "platform/shell/internal.h"
#include "platform/shell/main_frame_load.h"
#include "platform/shell/outward_opener.h"
#include "platform/shell/starting_loads.h"

namespace karvo::shell {

// The top document's departures, heard in a script world that the page
// cannot reach and that no subframe runs (departure_script.js).
extern const char* const departure_script;

namespace {

constexpr const char* shown_address_key = "karvo-shown-address";
constexpr const char* view_state_key = "karvo-view-state";

constexpr const char* departure_world = "karvo-departures";
constexpr const char* departure_handler = "karvoDeparture";

struct ViewState {
  App* app = nullptr;
  std::function<bool(App&, const url::Url&)> navigation;
  // Asked first, so that the decision is known without its side effect:
  // it records the address that the hook would open instead of opening it.
  App stand_in;
  std::optional<std::string> would_open;
  // The main frame's loads, and the page to go back to. A load that went to
  // the desktop already (or was refused) opens nothing more when it ends,
  // and its redirects are refused.
  MainFrameLoad main;
  unsigned decisions = 0;  // navigation decisions taken so far
  Departures departures;   // the top document's own

  // The top document's latest navigation that the window let through, and
  // the number of its decision: a stop may drop it before it starts.
  std::string own_navigation;
  unsigned own_decision = 0;
  // The top document's latest departure let through and not yet begun: the
  // main frame's load that begins there is the page's own.
  std::string own_starting;
  StartingLoads starting;  // let through, and not begun: a stop would drop them
};

struct Verdict {
  bool allowed = false;
  std::optional<std::string> outward;  // what the hook opens when denied
};

// The http forms of the built-in page host and of the bridge host are the
// framework's names, but WebKit cannot serve an http address itself: such a
// request would go to the network, and every name under "localhost" is
// loopback, where any local process may listen. They are refused, and
// nothing is opened.
bool is_pseudo_host(const url::Url& target) {
  if (target.scheme() != "http" && target.scheme() != "https") return false;
  const auto host = target.hostname();
  return host == config::page_host || host == config::ipc_host;
}

Verdict judge(ViewState& state, const char* uri) {
  const auto target = url::Url::parse(uri ? uri : "");
  if (!target || is_pseudo_host(*target)) return {};
  state.would_open.reset();
  Verdict verdict;
  verdict.allowed = state.navigation(state.stand_in, *target);
  if (!verdict.allowed) verdict.outward = state.would_open;
  return verdict;
}

void open_outward(ViewState& state, const std::string& address, OutwardSource source) {
  // Never destroyed: its thread may run at exit. There is one App.
  static auto* opener = new OutwardOpener([app = state.app](const std::string& outward) {
    (void)app->open_url(outward);  // an opener error is dropped, as the hook does
  });
  opener->open(source, address);
}

// A text property of a message from the departure script; null when absent.
gchar* text_property(JSCValue* message, const char* name) {
  JSCValue* value = jsc_value_object_get_property(message, name);
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  g_object_unref(value);
  return text;
}

void on_departure(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  auto* found = static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), view_state_key));
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!found) return;
  auto& state = *found;
  if (jsc_value_is_string(message)) {  // the address that the top document asks to leave for
    gchar* address = jsc_value_to_string(message);
    state.departures.asked(address);
    g_free(address);
    return;
  }
  if (!jsc_value_is_object(message) || !jsc_value_object_has_property(message, "settled")) return;
  JSCValue* back_value = jsc_value_object_get_property(message, "back");
  const double back = jsc_value_is_number(back_value) ? jsc_value_to_double(back_value) : -1;
  g_object_unref(back_value);
  if (!(back >= 0 && back < Departures::capacity)) return;
  gchar* address = text_property(message, "settled");
  const bool decided = state.departures.settled(
      address ? std::optional<std::string_view>(address) : std::nullopt, static_cast<std::size_t>(back));
  if (decided) {
    const Verdict verdict = judge(state, address);
    if (!verdict.allowed && verdict.outward)
      open_outward(state, *verdict.outward, OutwardSource::top_document);
  }
  g_free(address);
}

// A navigation that only loading can place: a web GET or a mail address. A
// form sent outward with another method is refused without loading, since
// its data would reach the outside server before the frame is known.
bool can_wait_for_frame(WebKitURIRequest* request) {
  const auto target = url::Url::parse(webkit_uri_request_get_uri(request));
  if (!target) return false;
  if (target->scheme() == "mailto") return true;
  const char* method = webkit_uri_request_get_http_method(request);
  if (method && g_ascii_strcasecmp(method, "GET") != 0) return false;
  return target->scheme() == "http" || target->scheme() == "https";
}

gboolean decide_response(ViewState& state, WebKitResponsePolicyDecision* decision) {
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (judge(state, uri).allowed && !is_framed_built_in_page(decision)) return FALSE;  // WebKit's own handling
  // A subframe's denied address shows nothing; the main frame's went to the
  // desktop when its load started.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

// The main frame goes to the built-in page only where the launcher sends it:
// its first page, a store page that could not load, the way back; and the
// built-in page goes where it likes (its reloads, its Retry). A page, or a
// frame allowed to navigate the top, that sent the window there would put
// Play under the user's next click, meant for the page: it stays where it
// is. A frame's own load of a built-in address shows nothing anyway.
bool may_go_there(ViewState& state, WebKitWebView* view, const char* uri) {
  const auto target = url::Url::parse(uri ? uri : "");
  if (!target || target->scheme() != config::page_scheme) return true;
  // The launcher's own load takes its record even where the built-in page
  // shows already (a Retry that found the store down): left there, it would
  // let a page's later navigation to the same address through.
  const bool sent = state.main.sent_there(uri);
  const auto showing = url::Url::parse(shown_address(view));
  return sent || (showing && showing->scheme() == config::page_scheme);
}

// A navigation that loads from the network or from the built-in pages begins
// with a resource of its own; about:, data: and the like do not.
void let_through(ViewState& state, WebKitURIRequest* request) {
  const char* address = webkit_uri_request_get_uri(request);
  const auto target = url::Url::parse(address);
  if (!target) return;
  const auto scheme = target->scheme();
  if (scheme == "http" || scheme == "https" || scheme == config::page_scheme)
    state.starting.let_through(address, StartingLoads::Clock::now());
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return decide_response(state, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // No second window, and no address opened for one: any button, any
    // modifier, forms and window.open alike.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  ++state.decisions;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const Verdict verdict = judge(state, uri);
  if (webkit_navigation_action_is_redirect(action)) {
    // An outside server never steers the window, and neither does the server
    // of a load that went to the desktop already: the load fails here.
    if (verdict.allowed && !state.main.gone_out() && may_go_there(state, view, uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const auto departure = state.departures.decided(uri);
  if (verdict.allowed) {
    if (!may_go_there(state, view, uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (departure != Departures::Decision::unknown) {
      state.own_navigation = uri;
      state.own_decision = state.decisions;
      state.own_starting = uri;
    }
    let_through(state, request);
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (departure != Departures::Decision::unknown) {
    // The top document leaves: never loaded, opened once its task settles.
    webkit_policy_decision_ignore(decision);
    if (departure == Departures::Decision::stands && verdict.outward)
      open_outward(state, *verdict.outward, OutwardSource::top_document);
    return TRUE;
  }
  if (verdict.outward && can_wait_for_frame(request)) {
    let_through(state, request);
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The main frame shows what the policy allows, but never an empty about:
// page, nor any built-in address but the built-in page itself: frames may
// load about:blank, and a frame allowed to navigate the top sends the main
// frame there too, or the built-in page to an address of its scheme that
// serves nothing or a style sheet, where the page is gone and nothing brings
// it back (the window has no address bar and no back button).
bool may_show_in_main_frame(ViewState& state, const char* uri) {
  if (!judge(state, uri).allowed) return false;
  const auto target = url::Url::parse(uri);
  if (!target) return true;
  if (target->scheme() == "about") return false;
  if (target->scheme() != config::page_scheme) return true;
  const auto path = target->pathname();
  return target->hostname() == "localhost" && (path == "/" || path == "/index.html");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    state.main.started();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    g_object_set_data_full(G_OBJECT(view), shown_address_key, g_strdup(uri ? uri : ""), g_free);
    state.main.committed(view, uri, may_show_in_main_frame(state, uri));
  }
}

// The page changed its own address, or a load began: the main frame's load
// tells which.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  state.main.moved_within(view, uri, uri && may_show_in_main_frame(state, uri));
}

// A main-frame load that went to the desktop is refused at its response; one
// whose server never answers is stopped, since the page loads nothing of its
// own while its main frame loads. Stopping the view also drops a navigation
// that the page asked for meanwhile and that has not started yet, so the
// stop waits for a moment with no navigation decision and no load let
// through and not begun, as long as the page lets it: past that, it stops
// anyway, and a navigation of the top document that the window let through
// in that last moment starts again.
bool same_document(std::string_view address, const char* shown) {
  const auto document = [](std::string_view text) { return text.substr(0, text.find('#')); };
  return document(address) == document(shown ? shown : "");
}

struct PendingStop {
  WebKitWebView* view;
  unsigned load;
  unsigned decisions;  // taken by the previous check
  unsigned checks = 0;
};

void stop_soon(WebKitWebView* view, const ViewState& state) {
  constexpr guint check_ms = 100;
  constexpr unsigned first_stop = 2;  // a departure waits 200 ms for its own decisions
  constexpr unsigned last_check = 9;  // the load ends within a second
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, check_ms,
      [](gpointer data) -> gboolean {
        auto& pending = *static_cast<PendingStop*>(data);
        auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(pending.view), view_state_key));
        if (!state || !state->main.gone_out() || state->main.number() != pending.load ||
            !webkit_web_view_is_loading(pending.view))
          return G_SOURCE_REMOVE;
        const unsigned before = std::exchange(pending.decisions, state->decisions);
        const bool quiet =
            before == state->decisions && !state->starting.waiting(StartingLoads::Clock::now());
        if (++pending.checks < first_stop || (!quiet && pending.checks < last_check))
          return G_SOURCE_CONTINUE;
        webkit_web_view_stop_loading(pending.view);
        // Let through since the previous check, and not started: dropped.
        // (A move within the document starts no load, and is not dropped.)
        if (!quiet && state->own_decision > before &&
            !same_document(state->own_navigation, webkit_web_view_get_uri(pending.view)))
          webkit_web_view_load_uri(pending.view, state->own_navigation.c_str());
        return G_SOURCE_REMOVE;
      },
      new PendingStop{WEBKIT_WEB_VIEW(g_object_ref(view)), state.main.number(), state.decisions},
      [](gpointer data) {
        auto* pending = static_cast<PendingStop*>(data);
        g_object_unref(pending->view);
        delete pending;
      });
}

// The view's main resource is the main frame's own: the first moment WebKit
// names the address that the main frame (and no subframe) is loading.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  state.starting.started(webkit_uri_request_get_uri(request));
  if (resource != webkit_web_view_get_main_resource(view)) return;
  if (std::exchange(state.own_starting, {}) == webkit_uri_request_get_uri(request)) state.main.began_as_own();
  if (state.main.gone_out()) return;
  const Verdict verdict = judge(state, webkit_uri_request_get_uri(request));
  if (verdict.allowed) return;
  // The page itself is leaving for a denied address: it stays, and the
  // address goes to the desktop, before any answer of the outside server.
  state.main.go_out();
  if (verdict.outward) open_outward(state, *verdict.outward, OutwardSource::elsewhere);
  stop_soon(view, state);
}

// A load of the store's own that the network really failed (refused,
// reset, unresolved, timed out), and no later navigation took its place.
bool network_failure(const GError* error, const char* uri) {
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR)
    return false;
  const auto target = url::Url::parse(uri ? uri : "");
  return target && (target->scheme() == "http" || target->scheme() == "https");
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  const Verdict verdict = judge(state, failing_uri);
  // A load that the page itself began opens where its server sends it as the
  // page's own departure would: a frame's flood never crowds it out.
  const OutwardSource source = state.main.own() ? OutwardSource::top_document : OutwardSource::elsewhere;
  switch (state.main.failed(view, may_show_in_main_frame(state, failing_uri))) {
    case MainFrameLoad::Failure::returned:
      if (!verdict.allowed && verdict.outward)
        open_outward(state, *verdict.outward, OutwardSource::elsewhere);
      return TRUE;
    case MainFrameLoad::Failure::gone_out:
      return TRUE;  // the address is on the desktop, and the page stays
    case MainFrameLoad::Failure::other:
      break;
  }
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    // Refused on the way, and the page stays where it is. The main frame's
    // load fails at its own refused redirect, whose address opens; at a
    // refused response (a download, a type the view cannot show) it fails at
    // its own address, which the window may show. A frame's refused redirect
    // fails only the frame.
    if (!verdict.allowed && verdict.outward) open_outward(state, *verdict.outward, source);
    return TRUE;
  }
  if (verdict.allowed) {
    // The store's page cannot load: WebKit's one line of error would leave
    // the window with no way back, so the built-in page shows, with its
    // Retry and the installed games.
    if (!network_failure(error, failing_uri)) return FALSE;
    state.main.show_built_in_page(view);
    return TRUE;
  }
  if (verdict.outward) open_outward(state, *verdict.outward, OutwardSource::elsewhere);
  return TRUE;
}

// The engine's process for the page ended on its own: an outside server's
// redirect to a file address takes it down with it, before any load event.
// What the window showed loads again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  static_cast<ViewState*>(data)->main.go_back(view);
}

// Only the pages that the window may show ask the user for a password; an
// outside server's request for one goes on without credentials and without a
// dialog, to the answer that the load gets anyway. (Cancelling the request
// instead leaves the web view unable to start its next navigation.)
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request);
  gchar* text = origin ? webkit_security_origin_to_string(origin) : nullptr;
  const std::string address = text ? std::string(text) + "/" : "";
  g_free(text);
  if (origin) webkit_security_origin_unref(origin);
  if (!address.empty() && judge(state, address.c_str()).allowed) return FALSE;
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

void listen_for_departures(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_in_world(content, departure_handler,
                                                                       departure_world);
  const std::string signal = std::string("script-message-received::") + departure_handler;
  // Disconnected with the view, which may go before its content manager.
  g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_departure), view, GConnectFlags{});
  WebKitUserScript* script = webkit_user_script_new_for_world(
      departure_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      departure_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The navigate event comes with WebKit's navigation interface, which this
// WebKit ships turned off. Without it, departures are placed by loading only.
void enable_navigate_event(WebKitWebView* view) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), "NavigationAPI") == 0)
      webkit_settings_set_feature_enabled(webkit_web_view_get_settings(view), feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

std::string shown_address(WebKitWebView* view) {
  const auto* address = static_cast<const char*>(g_object_get_data(G_OBJECT(view), shown_address_key));
  return address ? address : "";
}

void load_first_page(WebKitWebView* view, const std::string& address) {
  auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), view_state_key));
  if (state)
    state->main.load_first(view, address);
  else
    webkit_web_view_load_uri(view, address.c_str());
}

bool may_show(WebKitWebView* view, const char* address) {
  auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), view_state_key));
  return state && judge(*state, address).allowed;
}

void guard_navigation(WebKitWebView* view, App& app, std::function<bool(App&, const url::Url&)> navigation) {
  enable_navigate_event(view);
  auto* state = new ViewState;
  state->app = &app;
  state->navigation = std::move(navigation);
  state->stand_in.set_opener([](const std::string&) -> Result<> { return {}; },
                             [state](const std::string& address) -> Result<> {
                               state->would_open = address;
                               return {};
                             });
  g_object_set_data_full(G_OBJECT(view), view_state_key, state,
                         [](gpointer data) { delete static_cast<ViewState*>(data); });
  listen_for_departures(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), state);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), state);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
}

}  // namespace karvo::shell
