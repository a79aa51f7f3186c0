// A repair, the installed version installed again, killed while it puts the
// new copy in place, as a crash or a power loss ends the launcher.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "src/archive.h"
#include "src/commands.h"
#include "src/folder_entries.h"
#include "src/install_leftovers.h"
#include "src/placing.h"
#include "tests/src/install/install_fixture.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

// What the killed process does at its last step: `damaged` (a name in the
// game's folder) loses part of what it holds first, as the removal of the old
// copy would have left it.
PlacingStep kill_at;
const char* damaged;
fs::path game_folder;

void kill_here(PlacingStep step) {
  if (step != kill_at) return;
  if (damaged) fs::remove_all(game_folder / damaged / "data");
  ::raise(SIGKILL);
}

// The repair's archive may name another program than the first one: killed
// before the repair saved its record, the record still names the old program,
// so the old copy must still be whole, and go back in place.
TEST(RepairKilled, TheNextStartFindsTheGameWholeAndAsItsRecordSays) {
  const std::string archive = make_zip(
      {{"run", "#!/bin/sh\nexit 0\n", 0755}, {"data/a.pck", "level a"}, {"data/more/b.pck", "level b"}});
  const std::string other_program =
      make_zip({{"start", "#!/bin/sh\nexit 0\n", 0755}, {"data/a.pck", "new level a"}});
  const std::set<std::string> whole = {"run", "data", "data/a.pck", "data/more", "data/more/b.pck"};
  const struct {
    const char* what;
    bool cannot_exchange;
    std::optional<PlacingStep> step;  // none: once the placing has ended
    const char* damaged;
    const std::string& repair;
  } cases[] = {
      {"swapped, the old copy still whole", false, PlacingStep::exchanged, nullptr, archive},
      {"swapped, the old copy half removed", false, PlacingStep::exchanged, ".staging", archive},
      {"swapped, another program", false, PlacingStep::exchanged, nullptr, other_program},
      {"placed, another program", false, std::nullopt, nullptr, other_program},
      // A file system that cannot swap two names.
      {"the old copy moved aside, the new one not yet in", true, PlacingStep::moved_aside, nullptr, archive},
      {"the new copy in, the old one half removed", true, PlacingStep::moved_in, ".replaced", archive},
      {"the new copy in, another program", true, PlacingStep::moved_in, nullptr, other_program},
      {"placed without a swap, another program", true, std::nullopt, nullptr, other_program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const fs::path root = dir / "data" / "gg.karvo.store";
    game_folder = root / "games" / "g";
    const InstallRequest request{"g", "g", "G", "1.0", *url::Url::parse("https://cdn.karvo.gg/g.zip"),
                                 {},  {},  {}};
    const std::atomic<bool> cancel{false};
    const PhaseReporter ignore_progress = [](JobPhase, std::uint64_t, std::uint64_t) {};
    const auto install = [&](const std::string& zip) {
      write_file(dir / "g.part", zip);
      return unpack_download(root / "games", request, dir / "g.part", "", cancel, ignore_progress);
    };

    // The first install, recorded.
    auto first = install(archive);
    ASSERT_TRUE(first) << first.error();
    LibraryState recorded;
    recorded.games["g"] = first->game;
    ASSERT_TRUE(save_library(root, recorded));

    // The repair, in a process of its own that ends at the step, or before
    // its record is saved.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kill_at = c.step.value_or(PlacingStep{-1});
      damaged = c.damaged;
      placing_hooks = {kill_here, c.cannot_exchange};
      (void)install(c.repair);
      if (!c.step) ::raise(SIGKILL);
      ::_exit(0);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The next start, on the same kind of file system.
    placing_hooks = {nullptr, c.cannot_exchange};
    App app;
    const auto started = setup_shared(app);
    placing_hooks = {};
    ASSERT_TRUE(started && *started);
    Shared& shared = **started;
    EXPECT_EQ(nlohmann::json::parse(installed_games(shared)).size(), 1u);
    const fs::path version = game_folder / "1.0";
    EXPECT_EQ(tree_of(version), whole);
    const InstalledGame game = shared.library.lock()->games.at("g");  // recorded all along
    EXPECT_EQ(game.launch, "run");
    EXPECT_EQ(game.sizeOnDisk, dir_size(version));
    EXPECT_TRUE(launch_game(shared, "g"));

    // The leftovers go on a thread of their own.
    for (int i = 0; i < 500 && fs::exists(root / "games" / trash_folder_name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::set<std::string> games = {"g", "g/1.0"};
    for (const auto& path : whole) games.insert("g/1.0/" + path);
    EXPECT_EQ(tree_of(root / "games"), games);
  }
}

}  // namespace
}  // namespace karvo::test
