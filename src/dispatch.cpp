// The command handler: one table entry per command.
#include <array>
#include <memory>
#include <string_view>

#include "platform/app/app.h"
#include "src/app_update.h"
#include "src/command_args.h"
#include "src/commands.h"
#include "src/install_request.h"

namespace karvo {
namespace {

// Each handler reads its arguments in order; the first that cannot be read
// answers the call and the command's body does not run.

void run_installed_games(CommandCall& call) {
  ArgReader args(call);
  auto shared = args.shared();
  if (!args.ok()) return;
  call.reply.resolve(installed_games(*shared));
}

void run_install_status(CommandCall& call) {
  ArgReader args(call);
  auto shared = args.shared();
  auto game_id = args.optional_text("gameId");
  if (!args.ok()) return;
  call.reply.resolve(install_status(*shared, game_id));
}

// The shape of most game commands: Shared, then the text "gameId".
template <class Body>
void with_game_id(CommandCall& call, Body body) {
  ArgReader args(call);
  auto shared = args.shared();
  auto game_id = args.text("gameId");
  if (!args.ok()) return;
  body(*shared, game_id);
}

void run_cancel_install(CommandCall& call) {
  with_game_id(call, [&](Shared& shared, const std::string& game_id) {
    cancel_install(shared, game_id);
    call.reply.resolve_null();
  });
}

void run_uninstall_game(CommandCall& call) {
  with_game_id(call, [&](Shared& shared, const std::string& game_id) {
    auto removal = uninstall_game(shared, game_id);
    if (!removal) return answer_null(call, fail(removal.error()));
    if (!removal->empty())
      call.app->runtime().spawn(
          [folder = std::make_shared<GameFolderRemoval>(std::move(*removal))] { folder->run(); });
    answer_null(call, {});
  });
}

void run_launch_game(CommandCall& call) {
  with_game_id(call, [&](Shared& shared, const std::string& game_id) {
    answer_null(call, launch_game(shared, game_id));
  });
}

void run_reveal_game(CommandCall& call) {
  with_game_id(call, [&](Shared& shared, const std::string& game_id) {
    answer_null(call, reveal_game(*call.app, shared, game_id));
  });
}

void run_install_game(CommandCall& call) {
  ArgReader args(call);
  auto game_id = args.text("gameId");
  auto slug = args.text("slug");
  const auto title = args.text_view("title");
  auto version = args.text("version");
  auto url = args.text("url");
  auto size = args.optional_u64("size");
  auto sha256 = args.optional_text("sha256");
  auto launch = args.optional_text("launch");
  if (!args.ok()) return;
  // Answers once the install task is started; the task reports through its job.
  answer_null(call, validate_install_request(*call.app, std::move(game_id), std::move(slug), title,
                                             std::move(version), std::move(url), size, std::move(sha256),
                                             std::move(launch)));
}

void run_desktop_info(CommandCall& call) { call.reply.resolve(desktop_info()); }

// The update commands move the whole call into a detached task, which
// answers it when the check or the installation ends.
void run_check_app_update(CommandCall& call) { spawn_update_command(std::move(call), check_app_update); }
void run_install_app_update(CommandCall& call) { spawn_update_command(std::move(call), install_app_update); }

struct Command {
  std::string_view name;
  void (*run)(CommandCall& call);
};

// One entry per line, so that adding a command is a one-line change.
// clang-format off
constexpr std::array commands = {
    Command{"installed_games", run_installed_games},
    Command{"install_game", run_install_game},
    Command{"install_status", run_install_status},
    Command{"cancel_install", run_cancel_install},
    Command{"uninstall_game", run_uninstall_game},
    Command{"launch_game", run_launch_game},
    Command{"reveal_game", run_reveal_game},
    Command{"desktop_info", run_desktop_info},
    Command{"check_app_update", run_check_app_update},
    Command{"install_app_update", run_install_app_update},
};
// clang-format on

}  // namespace

bool dispatch_command(CommandCall call) {
  // Exact, byte for byte: string_view compares the lengths before the bytes
  // and allocates nothing.
  const std::string_view name = call.name;
  for (const auto& command : commands) {
    if (command.name == name) {
      command.run(call);
      return true;
    }
  }
  return false;
}

}  // namespace karvo
