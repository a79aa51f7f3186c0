// The command bridge, native half: requests from pages arrive as GETs of
// ipc://localhost/COMMAND, are checked (method, origin, the run's key, the
// permission table) and handed to the command handler; every request gets
// one answer, which may come later and from any thread.
//
// The arguments travel percent-encoded in a request header, never in a body:
// WebKit's accessor for the body of a custom-scheme request ends the process
// when the page sent a Blob (or a FormData holding one), and nothing in its
// API tells such a body apart before reading it. A GET cannot carry a body at
// all, so every request with one is refused by its method, unread.
//
// The caller's origin is the Origin header that WebKit set for the frame that
// sent the request: the frame's own origin (an iframe's, "null" for a
// sandboxed frame), never the top page's address and never what the page
// claims. A script-message handler could not tell frames apart, which is why
// the bridge rides on a URI scheme.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "config/settings.h"
#include "platform/base/json_text.h"
#include "platform/shell/internal.h"
#include "platform/url/url.h"

namespace karvo::shell {
namespace {

constexpr std::size_t max_args_size = 16 * 1024 * 1024;

// The framework's own commands. The permission table grants them to no page,
// so they are refused before they get here; they answer as they would if a
// grant were added.
constexpr std::string_view event_listen = "plugin:event|listen";
constexpr std::string_view event_unlisten = "plugin:event|unlisten";
constexpr std::string_view opener_open = "plugin:opener|open_url";

std::string json_text(std::string_view sentence) { return json_string(sentence); }

// Finishes the request on the main thread with a JSON body, echoing the
// caller's origin so that its page may read the answer.
void finish(WebKitURISchemeRequest* request, bool ok, std::string json, const std::string& origin) {
  ResponseHeaders headers;
  if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
  headers.emplace_back("Cache-Control", "no-store");
  finish_scheme_request(request, ok ? 200 : 400, ok ? "OK" : "Bad Request", std::move(json),
                        "application/json", headers);
}

// One request waiting for its answer. The first answer wins; a request whose
// reply is dropped unanswered is still answered, with an error.
class Pending {
 public:
  Pending(WebKitURISchemeRequest* request, std::string origin, std::string command)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        origin_(std::move(origin)),
        command_(std::move(command)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  ~Pending() {
    answer(false, json_text("Command " + command_ + " ended without an answer"));
    WebKitURISchemeRequest* request = request_;
    // WebKit objects are let go on the main thread; after the loop has ended
    // the process is on its way out and the reference does not matter.
    (void)post_to_main_thread([request] { g_object_unref(request); });
  }

  // From any thread.
  void answer(bool ok, std::string json) {
    if (answered_.exchange(true)) return;
    auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    const bool posted = post_to_main_thread([request, ok, json = std::move(json), origin = origin_] {
                          finish(request, ok, json, origin);
                          g_object_unref(request);
                        }).has_value();
    (void)posted;  // a loop that has ended takes no answers: the page is gone
  }

 private:
  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

std::optional<config::Origin> origin_of(const std::string& header) {
  if (header.empty() || header == "null") return std::nullopt;
  const std::string built_in = std::string(config::page_scheme) + "://localhost";
  if (header == built_in) return config::Origin{true, {}};
  // An origin is scheme://host[:port]; the permission patterns match whole
  // addresses, so it is read as the address of the origin's root.
  const auto address = url::Url::parse(header + "/");
  if (!address || !address->has_host() || address->origin() != header) return std::nullopt;
  return config::Origin{false, address->href()};
}

// The page the web view shows, judged as the permission table judges pages:
// the built-in pages are local, any other page remote with its address.
std::optional<config::Origin> page_origin(const std::string& shown) {
  const auto address = url::Url::parse(shown);
  if (!address) return std::nullopt;
  if (address->scheme() == config::page_scheme && address->hostname() == "localhost")
    return config::Origin{true, {}};
  return config::Origin{false, address->href()};
}

bool key_matches(SoupMessageHeaders* headers, const std::string& key) {
  const char* sent = soup_message_headers_get_one(headers, "Karvo-Bridge-Key");
  if (!sent || std::strlen(sent) != key.size()) return false;
  unsigned char difference = 0;  // the same time for every wrong key of the right length
  for (std::size_t i = 0; i < key.size(); ++i) difference |= static_cast<unsigned char>(sent[i] ^ key[i]);
  return difference == 0;
}

// The command's name: the one path segment, percent-decoded.
std::string command_of(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return {};
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (!path.starts_with('/')) return {};
  char* decoded = g_uri_unescape_string(path.c_str() + 1, "/");
  std::string name = decoded ? decoded : "";
  g_free(decoded);
  return name;
}

// The arguments as the page-side bridge sent them: JSON text, percent-encoded.
// None at all reads as an empty object.
Result<std::string> read_args(SoupMessageHeaders* headers) {
  const char* sent = soup_message_headers_get_one(headers, "Karvo-Bridge-Args");
  if (!sent) return std::string("{}");
  if (std::strlen(sent) > max_args_size) return fail("the command arguments are too large");
  char* decoded = g_uri_unescape_string(sent, nullptr);
  if (!decoded) return fail("the command arguments are not percent-encoded text");
  std::string args = decoded;
  g_free(decoded);
  return args;
}

// Event subscriptions of pages, by web view. Main thread, except the check
// for any subscription at all.
std::mutex subscriptions_mutex;
std::map<WebKitWebView*, std::set<std::string>> subscriptions;

bool run_framework_command(const std::string& name, WebKitWebView* view,
                           const std::optional<nlohmann::json>& args, Pending& pending) {
  const auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string()) return std::nullopt;
    return (*args)[key].get<std::string>();
  };
  if (name == event_listen || name == event_unlisten) {
    const auto event = text_arg("event");
    if (!event) {
      pending.answer(false, json_text("invalid args `event` for command `" + name + "`"));
      return true;
    }
    std::lock_guard lock(subscriptions_mutex);
    if (name == event_listen)
      subscriptions[view].insert(*event);
    else
      subscriptions[view].erase(*event);
    pending.answer(true, "null");
    return true;
  }
  if (name == opener_open) {
    const auto address = text_arg("url");
    const auto target = address ? url::Url::parse(*address) : std::nullopt;
    const bool openable = target && (target->scheme() == "http" || target->scheme() == "https" ||
                                     target->scheme() == "mailto" || target->scheme() == "tel");
    if (!openable) {
      pending.answer(false, json_text("Not allowed to open url"));
      return true;
    }
    const auto opened = the_shell().app.open_url(target->href());
    pending.answer(opened.has_value(), opened ? "null" : json_text(opened.error()));
    return true;
  }
  return false;
}

void handle_request(WebKitURISchemeRequest* request, gpointer) {
  Shell& shell = the_shell();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin = origin_header ? origin_header : "";
  const std::string name = command_of(webkit_uri_scheme_request_get_uri(request));
  auto pending = std::make_shared<Pending>(request, origin, name);

  // Nothing runs for a request that did not come through the page-side
  // bridge: an image or a plain form has no Origin, no JSON type or no key.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "GET")
    return pending->answer(false, json_text("command requests must be GET requests"));
  if (origin.empty()) return pending->answer(false, json_text("command requests must carry an Origin"));
  if (!key_matches(headers, shell.bridge_key))
    return pending->answer(false, json_text("command request without the bridge's key"));
  if (name.empty()) return pending->answer(false, json_text("command requests must name a command"));

  // Both the calling frame and the page around it must be granted: a
  // granted frame inside a foreign page (which could dress it up and have the
  // user click on it) runs nothing, and neither does a foreign frame inside
  // a granted page.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const std::string label = label_of_view(view).value_or("");
  const auto caller = origin_of(origin);
  const auto page = page_origin(view ? shown_address(view) : "");
  if (!caller || !page || !config::allowed_grant(shell.context, name, label, *caller) ||
      !config::allowed_grant(shell.context, name, label, *page))
    return pending->answer(false, json_text("Command " + name + " not allowed by ACL"));

  const auto text = read_args(headers);
  if (!text) return pending->answer(false, json_text(text.error()));
  std::optional<nlohmann::json> args;
  try {
    args = nlohmann::json::parse(text->empty() ? std::string("{}") : *text);
  } catch (const nlohmann::json::exception&) {
    args.reset();  // not JSON: the handler finds no arguments in it
  }

  if (run_framework_command(name, view, args, *pending)) return;
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window_label = label;
  call.app = &shell.app;
  call.reply = Reply([pending](bool ok, std::string json) { pending->answer(ok, std::move(json)); });
  if (!shell.command_handler || !shell.command_handler(std::move(call)))
    pending->answer(false, json_text("Command " + name + " not found"));
}

}  // namespace

void register_command_bridge(WebKitWebContext* context) {
  register_secure_scheme(context, config::ipc_scheme, handle_request);
}

Result<> deliver_event_to_pages(std::string_view event, const std::string& payload_json) {
  {
    std::lock_guard lock(subscriptions_mutex);
    if (subscriptions.empty()) return {};
  }
  const std::string script =
      "window.__bridge && window.__bridge.__deliver(" + json_text(event) + ", " + payload_json + ");";
  return post_to_main_thread([event = std::string(event), script] {
    std::vector<WebKitWebView*> views;
    {
      std::lock_guard lock(subscriptions_mutex);
      for (const auto& [view, events] : subscriptions)
        if (events.contains(event)) views.push_back(view);
    }
    for (WebKitWebView* view : views)
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
}

void forget_subscriptions(WebKitWebView* view) {
  std::lock_guard lock(subscriptions_mutex);
  subscriptions.erase(view);
}

}  // namespace karvo::shell
