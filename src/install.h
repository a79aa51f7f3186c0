#pragma once
// The install task: download into tmp/(game id).part while hashing, unpack on
// the blocking pool, record the game in the library and prune old versions.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/client.h"
#include "src/install_request.h"
#include "src/jobs.h"

namespace karvo {

class App;

// The ending of a download in progress in the folder "tmp": (game id).part.
inline constexpr std::string_view partial_suffix = ".part";

// What an install's HTTP client may be given beyond its fixed settings. The
// program registers none, so downloads trust the system's authorities and the
// system's resolver; a test registers one in the app's state to trust its own
// authority, reach its local server and shorten the time-outs.
struct InstallEnvironment {
  std::function<void(http::ClientOptions&)> adjust_client;
};

// The client settings of a game download: the launcher's user agent, 20 s to
// connect, 60 s without a byte ends the download, no overall limit, redirects
// under the download-host policy.
http::ClientOptions install_client_options(App& app);

// Registers the job of `request` and spawns its install task, or answers
// "This game is already being installed" while another install of the game is
// active.
Result<> start_install(App& app, InstallRequest request);

// The whole install; its outcome is the job's final phase.
void install_task(App& app, InstallRequest request, CancelFlag cancel);

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_digest(std::span<const unsigned char> bytes);

// Removes everything in `game_folder` except the entry named `version` and
// the trash that start-up is removing (install_leftovers.h): folders with
// their content (a link is removed as a link), files, links. Errors are
// ignored.
void prune_versions(const std::filesystem::path& game_folder, std::string_view version);

}  // namespace karvo
