#pragma once
// The commands that pages call, and the steps they share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/command.h"
#include "platform/base/result.h"
#include "src/library.h"
#include "src/uninstall_folder.h"

namespace karvo {

class App;
struct Shared;

// The command handler: matches the name, reads the arguments, runs the
// command and answers the call. False, with the call unanswered, when the
// name is no command of the launcher.
bool dispatch_command(CommandCall call);

// root/games/<game id>/<version>; no checks, no file-system access.
std::filesystem::path game_version_dir(const std::filesystem::path& root, const InstalledGame& game);
// A copy of the game's record: "Invalid game id" or "This game is not installed".
Result<InstalledGame> find_installed_game(Shared& shared, std::string_view game_id);

// Command bodies. JSON answers are compact texts.
std::string installed_games(Shared& shared);
std::string install_status(Shared& shared, const std::optional<std::string>& game_id);
void cancel_install(Shared& shared, const std::string& game_id);
// The game's folder is out of "games" and no longer recorded when this
// answers; what remains is removing it, for the caller to run off the main
// thread.
Result<GameFolderRemoval> uninstall_game(Shared& shared, const std::string& game_id);
Result<> reveal_game(App& app, Shared& shared, const std::string& game_id);
std::string desktop_info();
Result<> launch_game(Shared& shared, const std::string& game_id);

// Games start with the default action for SIGPIPE, but the launcher itself
// must not die on a closed pipe or socket: the program calls this at start-up.
void ignore_sigpipe();

}  // namespace karvo
