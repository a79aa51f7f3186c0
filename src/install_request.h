#pragma once
// What install_game hands to the install pipeline, and the checks that build it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/url/url.h"

namespace karvo {

class App;

struct InstallRequest {
  std::string gameId;
  std::string slug;
  std::string title;  // cleaned by sanitize_title
  std::string version;
  url::Url url;  // parsed and admitted by the download-host policy
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // absent, empty or 64 hex digits, unchanged
  std::optional<std::string> launch;  // normal form of the launch-path rule
};

inline InstallRequest clone_install_request(const InstallRequest& request) { return request; }

// Checks the arguments of install_game in order and starts the install.
// The title is only read as far as sanitize_title keeps it.
Result<> validate_install_request(App& app, std::string gameId, std::string slug, std::string_view title,
                                  std::string version, std::string url, std::optional<std::uint64_t> size,
                                  std::optional<std::string> sha256, std::optional<std::string> launch);

std::string sanitize_title(std::string_view title, std::size_t limit = 200);
bool is_hex_string(std::string_view text);

}  // namespace karvo
