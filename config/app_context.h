#pragma once
// The compiled-in configuration record, assembled once at start-up and read
// by the shell: identity, the embedded page set with its security policy, the
// window icon, the self-update settings and the command permissions.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::config {

// One file of the built-in page set, as served.
struct EmbeddedPage {
  std::string_view path;                 // "/index.html"
  std::string_view mime_type;            // "text/html"
  std::span<const std::uint8_t> brotli;  // compressed content
  std::size_t size = 0;                  // length of the content as served
};

// The embedded page set handed by `run` to the configuration thread.
struct EmbeddedPageSet {
  std::span<const EmbeddedPage> pages;
  std::vector<std::string_view> global_script_hashes;  // "'sha256-…'" sources, added to every document
  std::map<std::string_view, std::vector<std::string_view>> inline_script_hashes;  // per document path
};

// Where a page calling a command comes from.
struct Origin {
  bool local = false;   // a built-in page (karvo scheme or the built-in page host)
  std::string address;  // the page's whole address when remote
};

struct CommandGrant {
  bool local = false;                 // execution context: local, or remote with `url_pattern`
  std::string url_pattern;            // "https://store.karvo.gg/*"
  std::vector<std::string> windows;   // window label globs: "main"
  std::vector<std::string> webviews;  // none
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  EmbeddedPageSet pages;
  std::map<std::string, std::vector<CommandGrant>> commands;  // the command permission table
  bool app_acl = true;               // the launcher's own manifest is present, so its commands are checked
  std::string update_settings_json;  // {"endpoints":[…],"pubkey":"…","windows":{"installMode":"passive"}}
  std::span<const std::uint8_t> window_icon_rgba;  // 32×32, 4096 bytes
};

// The page set and window icon compiled into the program, generated at build
// time from ui/ and config/icons/32x32.rgba.
EmbeddedPageSet embedded_page_set();
std::span<const std::uint8_t> window_icon_rgba();

AppContext build_app_context(EmbeddedPageSet pages);

// The permission check of the command bridge: the matching grant, or none
// (then the call is refused with "Command NAME not allowed by ACL").
const CommandGrant* allowed_grant(const AppContext& context, std::string_view command,
                                  std::string_view window_label, const Origin& origin);

// The response of the built-in page scheme for `path`: decompressed bytes,
// MIME type and, for documents, the Content-Security-Policy header value.
struct ServedPage {
  std::string body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;
};
std::optional<ServedPage> serve_page(const AppContext& context, std::string_view path);

}  // namespace karvo::config
