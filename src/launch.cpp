// launch_game: starting an installed game as a child process of its own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/base/child_process.h"
#include "platform/base/os_error.h"
#include "src/clock.h"
#include "src/commands.h"
#include "src/input_rules.h"
#include "src/launch_target.h"
#include "src/shared.h"

namespace karvo {
namespace {

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// Component by component, so that "1.0-old" does not count as inside "1.0".
bool is_within(const std::filesystem::path& target, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), target.begin(), target.end()).first == folder.end();
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) internal_failure("could not ignore SIGPIPE");
}

Result<> launch_game(Shared& shared, const std::string& game_id) {
  auto game = find_installed_game(shared, game_id);
  if (!game) return fail(game.error());

  // The folder is resolved before the stored path is judged: a deleted game
  // reports its missing files whatever its record holds.
  const auto folder = canonical_path(game_version_dir(shared.root, *game));
  if (!folder) return fail("The game files are missing");

  // The install checked the path already, but "library.json" may have been
  // edited since.
  auto launch = validate_launch_path(game->launch);
  if (!launch) return fail(launch.error());

  const auto target = canonical_path(join_launch(*folder, *launch));
  if (!target) return fail("The game files are missing");
  // Every link is resolved by now, so a link that leads out is caught here.
  if (!is_within(*target, *folder)) return fail("Refusing to launch outside the install folder");

  // In the program's own folder: games load their data from beside them.
  const auto pid = start_program(target->c_str(), target->parent_path().c_str());
  if (!pid) return fail("Could not start the game: " + os_error_text(pid.error()));

  // All three standard streams are the null device: no descriptor of the
  // child is ours, and the reaper owns nothing but its process id.
  if (!reap_in_background(*pid)) internal_failure("could not start the thread that waits for a game");

  auto library = shared.library.lock();
  // An install may have replaced or removed the record since it was copied.
  if (const auto found = library->games.find(game_id); found != library->games.end())
    found->second.lastPlayed = unix_now();
  // A failed save keeps the new time in memory only; the game runs all the same.
  (void)shared.save_library(library, false);
  return {};
}

}  // namespace karvo
