// An uninstall killed at each of its steps, as a crash or a power loss ends
// the launcher: the next start finds either the whole game recorded, or no
// record and nothing of the game left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/app/app.h"
#include "src/commands.h"
#include "src/install_leftovers.h"
#include "src/shared.h"
#include "src/uninstall_folder.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

// The forked child sets these before it uninstalls, and kill_here reads them at each uninstall
// step.
UninstallStep kill_at;
// When this is set, the data folders are removed before dying, so the kill lands after part of the
// game is gone.
bool damage;
// The folder under games, named uninstall_folder_name, that holds game folders set aside.
fs::path uninstall_folder;

// Killed while the folder was being removed: part of it is gone already.
void kill_here(UninstallStep step) {
  if (step != kill_at) return;
  // Each set-aside entry loses "1.0/data" and keeps "1.0/run". SIGKILL then ends the process
  // without any cleanup.
  if (damage)
    for (const auto& entry : fs::directory_iterator(uninstall_folder))
      fs::remove_all(entry.path() / "1.0" / "data");
  ::raise(SIGKILL);
}

// In linked_game, games/g is a directory link to a folder outside the data root. In
// games_on_another_disk, root/games itself is a link into /dev/shm.
enum class Layout { plain, linked_game, games_on_another_disk };

TEST(UninstallKilled, TheNextStartFindsTheWholeGameRecordedOrNothingOfIt) {
  // These paths, relative to the game folder, make up an intact game.
  const std::set<std::string> whole = {"1.0", "1.0/run", "1.0/data", "1.0/data/a.pck"};
  const struct {
    const char* what;
    Layout layout;
    UninstallStep step;
    bool recorded;
    bool damaged;
  } cases[] = {
      {"the folder set aside, the record not yet saved", Layout::plain, UninstallStep::set_aside, true,
       false},
      {"the record saved", Layout::plain, UninstallStep::saved, false, false},
      {"while the folder was removed", Layout::plain, UninstallStep::discarded, false, true},
      {"a linked game folder set aside", Layout::linked_game, UninstallStep::set_aside, true, false},
      {"a linked game folder, the record saved", Layout::linked_game, UninstallStep::discarded, false, false},
      {"games on another disk, set aside", Layout::games_on_another_disk, UninstallStep::set_aside, true,
       false},
      {"games on another disk, removed", Layout::games_on_another_disk, UninstallStep::discarded, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir other_disk("/dev/shm");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const fs::path root = dir / "data" / "gg.karvo.store";
    fs::path games = root / "games";
    fs::path game = games / "g";
    fs::create_directories(root);
    if (c.layout == Layout::games_on_another_disk) {
      games = other_disk / "games";
      game = games / "g";
      fs::create_directories(games);
      fs::create_directory_symlink(games, root / "games");
    } else if (c.layout == Layout::linked_game) {
      game = dir / "elsewhere" / "g";
      fs::create_directories(games);
      fs::create_directories(game);
      fs::create_directory_symlink(game, games / "g");
    }
    test::write_file(game / "1.0" / "run", "#!/bin/sh\nexit 0\n");
    fs::permissions(game / "1.0" / "run", fs::perms(0755));
    test::write_file(game / "1.0" / "data" / "a.pck", "level a");
    LibraryState recorded;
    recorded.games["g"] =
        InstalledGame{"g", "g", "G", "1.0", (root / "games/g/1.0").string(), "run", 7, 1, std::nullopt};
    // The record is saved before the fork, so the child starts from a saved library just as the
    // restart does.
    ASSERT_TRUE(save_library(root, recorded));

    // Running the uninstall in a child means SIGKILL ends only the child, and the parent then
    // plays the next start.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kill_at = c.step;
      damage = c.damaged;
      uninstall_folder = games / uninstall_folder_name;
      uninstall_hooks = {kill_here};
      Shared shared(root, recorded);
      (void)uninstall_game(shared, "g");
      ::_exit(0);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by SIGKILL proves that the chosen step was reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    App app;
    const auto started = setup_shared(app);
    ASSERT_TRUE(started && *started);
    Shared& shared = **started;
    const auto listed = nlohmann::json::parse(installed_games(shared));
    if (c.recorded) {
      EXPECT_EQ(listed.size(), 1u);
      EXPECT_EQ(tree_of(game), whole);
      EXPECT_TRUE(launch_game(shared, "g"));
    } else {
      EXPECT_EQ(listed, nlohmann::json::array());
      EXPECT_TRUE(shared.library.lock()->games.empty());
      // symlink_status makes a leftover link at games/g count too, even a dangling one.
      EXPECT_FALSE(fs::exists(fs::symlink_status(games / "g")));
    }

    // What the uninstall left goes on a thread of its own.
    for (int i = 0; i < 500 && fs::exists(games / trash_folder_name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::set<std::string> expected;
    if (c.recorded) expected.insert("g");
    // For a linked game only the name "g" is expected under games, not the files its link leads
    // to.
    if (c.recorded && c.layout != Layout::linked_game)
      for (const auto& path : whole) expected.insert("g/" + path);
    EXPECT_EQ(tree_of(games), expected);
    // What a linked game folder leads to is the user's: only the link goes.
    if (c.layout == Layout::linked_game) {
      EXPECT_EQ(tree_of(game), whole);
    }
  }
}

}  // namespace
}  // namespace karvo::test
