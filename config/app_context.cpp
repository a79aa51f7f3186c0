/*
 * Builds the launcher's application context and answers two questions from it at run time: whether
 * a command may run, and what a built-in page looks like when served. build_app_context turns a
 * fixed list of commands into allow- and deny- permissions, then expands each capability's allow-
 * permissions into per-command grants, either for local pages or for remote URL patterns, each
 * limited to the window labelled main. allowed_grant checks a command's grants in table order
 * against the page's origin and the window label. serve_page Brotli-decompresses a built-in page
 * and, for HTML, adds that page's script hashes to the content security policy.
 */
#include "config/app_context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"
#include "platform/base/text.h"
#include "platform/url/url.h"

namespace karvo::config {
namespace {

// Each command gives an allow- and a deny- permission in the manifest and an allow- name in
// allow_all.
constexpr std::array<std::string_view, 10> app_commands = {
    "cancel_install", "check_app_update", "desktop_info", "install_app_update", "install_game",
    "install_status", "installed_games",  "launch_game",  "reveal_game",        "uninstall_game"};

// The launcher's permission manifest: "allow-" and "deny-" for each command,
// named with "-" where the command has "_".
struct Permission {
  std::string name;
  std::string_view command;
  bool allow;
};

// For install_game this adds allow-install-game, then deny-install-game.
std::vector<Permission> app_acl_manifest() {
  std::vector<Permission> manifest;
  for (const auto command : app_commands) {
    std::string kebab(command);
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    manifest.push_back({"allow-" + kebab, command, true});
    manifest.push_back({"deny-" + kebab, command, false});
  }
  return manifest;
}

// Who may call what: local pages, or remote pages matching a URL pattern.
// Capabilities are applied in name order, which fixes the order of grants.
struct Capability {
  std::string_view name;
  bool local;
  std::vector<std::string> url_patterns;
  std::vector<std::string> permissions;
};

// Names every allow- permission; app-local and store-remote are given all of them.
std::vector<std::string> allow_all() {
  std::vector<std::string> names;
  for (const auto command : app_commands) {
    std::string kebab(command);
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    names.push_back("allow-" + kebab);
  }
  return names;
}

std::vector<Capability> capabilities() {
  return {
      {"app-local", true, {}, allow_all()},
      {"offline-local", true, {}, {"allow-desktop-info", "allow-installed-games", "allow-launch-game"}},
      {"store-remote",
       false,
       {"https://" + std::string(store_host) + "/*", "http://localhost:*/*", "http://127.0.0.1:*/*"},
       allow_all()},
  };
}

// The few URL patterns the table uses: "scheme://host[:port]/path", where a
// port of "*" takes any port, a missing port only the scheme's default, and a
// path ending in "*" any path with that prefix. Query, fragment and
// credentials of the page's address are not looked at.
struct UrlPattern {
  std::string scheme;
  std::string hostname;
  std::string port;  // "*", "" (default port only) or digits
  std::string path;
};

std::optional<UrlPattern> parse_pattern(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlPattern pattern;
  pattern.scheme = text.substr(0, scheme_end);
  const auto rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  // A pattern needs a path, at least "/".
  if (path_start == std::string_view::npos) return std::nullopt;
  const auto authority = rest.substr(0, path_start);
  pattern.path = rest.substr(path_start);
  const auto colon = authority.find(':');
  pattern.hostname = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    pattern.port = authority.substr(colon + 1);
    const bool digits = !pattern.port.empty() && std::all_of(pattern.port.begin(), pattern.port.end(),
                                                             [](char c) { return c >= '0' && c <= '9'; });
    // A colon followed by nothing, or by anything but digits or a lone "*", is rejected.
    if (pattern.port != "*" && !digits) return std::nullopt;
  }
  // The host must be literal: wildcards, credentials, queries and fragments in it are refused.
  if (pattern.hostname.empty() || pattern.hostname.find_first_of("*@?#") != std::string::npos)
    return std::nullopt;
  return pattern;
}

// Both sides are parsed on every call; an address that does not parse never matches.
bool pattern_matches(std::string_view pattern_text, std::string_view address) {
  const auto pattern = parse_pattern(pattern_text);
  const auto url = url::Url::parse(address);
  if (!pattern || !url) return false;
  if (url->scheme() != pattern->scheme || url->hostname() != pattern->hostname) return false;
  // The pattern's port text is compared with the Url's port text, so an empty pattern port passes
  // only addresses whose port text is empty.
  if (pattern->port != "*" && url->port() != pattern->port) return false;
  const auto path = url->pathname();
  if (pattern->path.ends_with('*'))
    return path.starts_with(std::string_view(pattern->path).substr(0, pattern->path.size() - 1));
  return path == pattern->path;
}

// Window label globs: "*" any run of characters, "?" any one character.
bool glob_matches(std::string_view glob, std::string_view label) {
  if (glob.empty()) return label.empty();
  if (glob.front() == '*')
    return glob_matches(glob.substr(1), label) || (!label.empty() && glob_matches(glob, label.substr(1)));
  if (label.empty() || (glob.front() != '?' && glob.front() != label.front())) return false;
  return glob_matches(glob.substr(1), label.substr(1));
}

// Sorting by name puts app-local, offline-local, store-remote in that order, so local grants come
// before remote ones in each command's list, which allowed_grant scans in order.
std::map<std::string, std::vector<CommandGrant>> command_table() {
  const auto manifest = app_acl_manifest();
  auto caps = capabilities();
  std::sort(caps.begin(), caps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::map<std::string, std::vector<CommandGrant>> table;
  for (const auto& cap : caps) {
    for (const auto& pattern : cap.url_patterns)
      if (!parse_pattern(pattern)) internal_failure("a built-in URL pattern does not parse: " + pattern);
    for (const auto& name : cap.permissions) {
      const auto permission =
          std::find_if(manifest.begin(), manifest.end(), [&](auto& p) { return p.name == name; });
      if (permission == manifest.end()) internal_failure("unknown permission " + name);
      // deny- permissions add nothing; only allow- ones produce grants.
      if (!permission->allow) continue;
      auto& grants = table[std::string(permission->command)];
      // A local capability adds one grant; a remote one adds one per pattern: launch_game gets two
      // local grants and three remote ones, five in all.
      if (cap.local)
        grants.push_back({true, {}, {"main"}, {}});
      else
        for (const auto& pattern : cap.url_patterns) grants.push_back({false, pattern, {"main"}, {}});
    }
  }
  return table;
}

std::string update_settings() {
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = nlohmann::json::array({std::string(update_endpoint)});
  settings["pubkey"] = std::string(update_pubkey);
  settings["windows"] = nlohmann::json::object({{"installMode", "passive"}});
  return dump_json(settings);
}

// Adds the document's script hash sources to the configured policy: the
// script-src directive is taken, or added, gets 'self' unless present, and
// the hashes in their order.
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string_view>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  // Running to start == size lets a policy without a final ';' keep its last directive; an empty
  // piece, as between ";;", yields no name and is dropped.
  for (std::size_t start = 0; start <= policy.size();) {
    const auto end = std::min(policy.find(';', start), policy.size());
    Directive directive;
    const auto text = policy.substr(start, end - start);
    for (std::size_t at = 0; at < text.size();) {
      const auto token_start = text.find_first_not_of(" \t", at);
      if (token_start == std::string_view::npos) break;
      const auto token_end = std::min(text.find_first_of(" \t", token_start), text.size());
      const std::string token(text.substr(token_start, token_end - token_start));
      // The first token is the lowercased directive name; later tokens are sources kept as
      // written.
      if (directive.name.empty())
        directive.name = ascii_lowercase(token);
      else
        directive.sources.push_back(token);
      at = token_end;
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    start = end + 1;
  }
  if (!hashes.empty()) {
    // With several script-src directives only the first is extended; with none, one is appended at
    // the end.
    auto script =
        std::find_if(directives.begin(), directives.end(), [](auto& d) { return d.name == "script-src"; });
    if (script == directives.end()) script = directives.insert(directives.end(), {"script-src", {}});
    if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end())
      script->sources.push_back("'self'");
    // E.g. "default-src 'self'; script-src https:" with hash H becomes "default-src 'self';
    // script-src https: 'self' H".
    for (const auto hash : hashes) script->sources.emplace_back(hash);
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += " " + source;
  }
  return out;
}

}  // namespace

AppContext build_app_context(EmbeddedPageSet pages) {
  AppContext context;
  context.product_name = product_name;
  context.version = version;
  context.identifier = identifier;
  context.pages = std::move(pages);
  context.commands = command_table();
  context.app_acl = true;
  context.update_settings_json = update_settings();
  context.window_icon_rgba = window_icon_rgba();
  return context;
}

// Returns the first grant whose origin kind matches (local grants only for local origins, pattern
// grants only for non-local ones) and one of whose window globs matches the label; null for an
// unknown command or no match.
const CommandGrant* allowed_grant(const AppContext& context, std::string_view command,
                                  std::string_view window_label, const Origin& origin) {
  const auto found = context.commands.find(std::string(command));
  if (found == context.commands.end()) return nullptr;
  for (const auto& grant : found->second) {
    const bool from =
        grant.local ? origin.local : !origin.local && pattern_matches(grant.url_pattern, origin.address);
    if (!from) continue;
    if (std::any_of(grant.windows.begin(), grant.windows.end(),
                    [&](const auto& glob) { return glob_matches(glob, window_label); }))
      return &grant;
  }
  return nullptr;
}

std::optional<ServedPage> serve_page(const AppContext& context, std::string_view path) {
  // Paths are looked up with a leading slash: "index.html" and "/index.html" find the same page.
  const std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  const auto& pages = context.pages.pages;
  const auto page = std::find_if(pages.begin(), pages.end(), [&](const auto& p) { return p.path == key; });
  if (page == pages.end()) return std::nullopt;

  ServedPage served;
  served.mime_type = page->mime_type;
  served.body.resize(page->size);
  std::size_t size = page->size;
  // The body must decompress to exactly the stored size; any other result is treated as a broken
  // build and ends in internal_failure.
  if (BrotliDecoderDecompress(page->brotli.size(), page->brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(served.body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != page->size)
    internal_failure("the built-in page " + key + " does not decompress");

  if (key.ends_with(".html")) {
    // Hashes shared by all pages come first, then those of this page's inline scripts.
    std::vector<std::string_view> hashes = context.pages.global_script_hashes;
    if (const auto inline_hashes = context.pages.inline_script_hashes.find(key);
        inline_hashes != context.pages.inline_script_hashes.end())
      hashes.insert(hashes.end(), inline_hashes->second.begin(), inline_hashes->second.end());
    served.content_security_policy = policy_with_hashes(content_security_policy, hashes);
  }
  return served;
}

}  // namespace karvo::config
