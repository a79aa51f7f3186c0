#pragma once
// A data root in a temporary folder with its Shared registered in an App, and
// a way to call commands through the dispatcher as the bridge does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/app/app.h"
#include "platform/app/command.h"
#include "src/commands.h"
#include "src/shared.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {

struct Answer {
  bool handled = false;
  bool answered = false;
  bool ok = false;
  std::string json;
};

// Calls `name` with the argument body `args` (none: a raw byte body).
inline Answer call_command(App& app, std::string name, std::optional<nlohmann::json> args) {
  auto answer = std::make_shared<Answer>();
  CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window_label = "main";
  call.app = &app;
  call.reply = Reply([answer](bool ok, std::string json) {
    answer->answered = true;
    answer->ok = ok;
    answer->json = std::move(json);
  });
  answer->handled = dispatch_command(std::move(call));
  return *answer;
}

// The failure sentence that a page would see.
inline std::string error_text(const Answer& answer) {
  EXPECT_TRUE(answer.answered && !answer.ok) << answer.json;
  return answer.ok ? "" : nlohmann::json::parse(answer.json).get<std::string>();
}

class GameFixture : public ::testing::Test {
 protected:
  GameFixture() : root(dir.path() / "data"), shared(std::make_shared<Shared>(root, LibraryState{})) {
    std::filesystem::create_directories(root);
    app.manage(shared);
  }

  // A record in the library and its version folder on disk.
  InstalledGame& add_game(const std::string& id, const std::string& version = "1.0",
                          const std::string& launch = "run.sh") {
    InstalledGame game;
    game.gameId = id;
    game.slug = id;
    game.title = "Game " + id;
    game.version = version;
    game.installDir = "/somewhere/else/games/" + id + "/" + version;
    game.launch = launch;
    game.sizeOnDisk = 42;
    game.installedAt = 1700000000;
    std::filesystem::create_directories(version_dir(id, version));
    auto library = shared->library.lock();
    return library->games[id] = game;
  }

  std::filesystem::path version_dir(const std::string& id, const std::string& version = "1.0") const {
    return root / "games" / id / version;
  }

  Answer call(std::string name, std::optional<nlohmann::json> args = nlohmann::json::object()) {
    return call_command(app, std::move(name), std::move(args));
  }

  void add_job(const std::string& id, JobPhase phase) {
    Job job;
    job.game_id = id;
    job.phase = phase;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    shared->jobs.lock()->insert_or_assign(id, std::move(job));
  }

  TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<Shared> shared;
  App app;
};

inline void write_program(const std::filesystem::path& path, const std::string& script) {
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

}  // namespace karvo::test
