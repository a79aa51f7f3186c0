// launch_game: starting an installed game as a child process of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/base/os_error.h"
#include "src/clock.h"
#include "src/commands.h"
#include "src/input_rules.h"
#include "src/launch_target.h"
#include "src/shared.h"

extern char** environ;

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

// posix_spawn's file actions and attributes, released on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions_) != 0 || posix_spawnattr_init(&attributes_) != 0)
      internal_failure("could not prepare the game process");
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Null standard streams, the working folder, no inherited descriptors.
  int set_files(const char* folder) {
    int error = 0;
    if (!error) error = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (!error) error = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!error) error = posix_spawn_file_actions_addchdir_np(&actions_, folder);
    return error;
  }

  // A process group of its own, default SIGPIPE and no blocked signals: the
  // game must not inherit the launcher's ignored SIGPIPE or the mask of the
  // thread that happens to start it.
  int set_attributes() {
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    int error = posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (!error) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (!error) error = posix_spawnattr_setsigmask(&attributes_, &mask);
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Starts `program` with no arguments in its own folder; answers its id or the
// errno of the failure (an exec failure included: posix_spawn reports it).
std::expected<pid_t, int> spawn_game(const std::filesystem::path& program) {
  SpawnSetup setup;
  const std::string folder = program.parent_path().native();
  if (int error = setup.set_files(folder.c_str())) return std::unexpected(error);
  if (int error = setup.set_attributes()) return std::unexpected(error);

  std::string path = program.native();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (int error = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv, environ))
    return std::unexpected(error);
  return pid;
}

// The reaper: waits for the game to end and drops its exit status. All three
// standard streams are the null device, so no descriptor of the child is ours.
void reap_game_process(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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

  const auto pid = spawn_game(*target);
  if (!pid) return fail("Could not start the game: " + os_error_text(pid.error()));

  try {
    std::thread(reap_game_process, *pid).detach();
  } catch (const std::system_error&) {
    internal_failure("could not start the thread that waits for a game");
  }

  auto library = shared.library.lock();
  // An install may have replaced or removed the record since it was copied.
  if (const auto found = library->games.find(game_id); found != library->games.end())
    found->second.lastPlayed = unix_now();
  // A failed save keeps the new time in memory only; the game runs all the same.
  (void)shared.save_library(library, false);
  return {};
}

}  // namespace karvo
