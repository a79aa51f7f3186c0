/*
 * Tests the game commands run against shared library and job state: listing installed games,
 * install status and cancel, uninstall, reveal, and desktop info. Uninstall moves a game's folder
 * into uninstall_folder_name under games, drops the record and the job, and saves library.json.
 * The folder's contents are removed later by a run() step, on its own thread when a command runs.
 * When the move or the save fails, the record, the job, the saved file and the folder all stay as
 * they were. GameFixture supplies root, dir, shared, add_game, add_job and version_dir.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/settings.h"
#include "tests/src/commands/game_fixture.h"

namespace karvo::test {
namespace {

using nlohmann::json;

// Reads library.json back from disk. A parse failure is recorded as a test failure, and an empty
// state is returned so the count checks that follow still run.
LibraryState saved_library(const std::filesystem::path& root) {
  auto parsed = parse_library(read_file(root / "library.json"));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : LibraryState{};
}

class GameCommandsTest : public GameFixture {};

// The folders of uninstalled games are removed on a thread of their own.
bool emptied(const std::filesystem::path& folder) {
  // Polls up to 500 times at 10 ms, about five seconds, for the background removal to finish.
  for (int i = 0; i < 500 && !std::filesystem::is_empty(folder); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::is_empty(folder);
}

TEST_F(GameCommandsTest, InstalledGamesListsPresentFoldersUnderTheCurrentRoot) {
  EXPECT_EQ(call("installed_games").json, "[]");

  add_game("b-gone");
  InstalledGame kept = add_game("a-kept", "2.0");
  kept.lastPlayed = 5;
  // Writes the copy with lastPlayed = 5 back into the shared library.
  shared->library.lock()->games["a-kept"] = kept;
  add_game("c-link", "3.0");
  // b-gone loses its folder but keeps its record.
  std::filesystem::remove_all(version_dir("b-gone"));
  // A version folder that is a link to a folder counts as present.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::remove(version_dir("c-link", "3.0"));
  std::filesystem::create_directory_symlink(dir / "elsewhere", version_dir("c-link", "3.0"));

  const auto answer = call("installed_games");
  ASSERT_TRUE(answer.ok);
  const auto games = json::parse(answer.json);
  // Only a game whose version folder exists is listed. The order is by id, a-kept before c-link,
  // not the order they were added.
  ASSERT_EQ(games.size(), 2u) << answer.json;
  EXPECT_EQ(games[0]["gameId"], "a-kept");
  EXPECT_EQ(games[0]["installDir"], version_dir("a-kept", "2.0").string());
  EXPECT_EQ(games[0]["lastPlayed"], 5);
  EXPECT_EQ(games[1]["gameId"], "c-link");
  // installDir in the reply is the version folder under the current root.
  kept.installDir = version_dir("a-kept", "2.0").string();
  EXPECT_EQ(games[0], json::parse(installed_game_json(kept)));

  // The hand-deleted game stays in the library and the file is not written.
  EXPECT_EQ(shared->library.lock()->games.count("b-gone"), 1u);
  // Listing leaves missing games in the library and writes no file.
  EXPECT_FALSE(std::filesystem::exists(root / "library.json"));
  EXPECT_EQ(error_text(call("reveal_game", json{{"gameId", "b-gone"}})), "The game files are missing");
}

TEST_F(GameCommandsTest, InstallStatusAndCancelUseTheIdOnlyAsAKey) {
  add_job("g", JobPhase::Downloading);
  {
    auto jobs = shared->jobs.lock();
    jobs->at("g").received = 10;
    jobs->at("g").total = 20;
  }
  add_job("h", JobPhase::Error);
  shared->jobs.lock()->at("h").error = "Download failed: boom";

  EXPECT_EQ(call("install_status", json{{"gameId", "g"}}).json,
            R"([{"gameId":"g","phase":"downloading","received":10,"total":20,"error":null}])");
  EXPECT_EQ(call("install_status", json{{"gameId", "h"}}).json,
            R"([{"gameId":"h","phase":"error","received":0,"total":0,"error":"Download failed: boom"}])");
  EXPECT_EQ(json::parse(call("install_status").json).size(), 2u);
  // Unknown ids, including a path-like one, a case variant and an empty id, give "[]" and "null"
  // and never match another job.
  for (const char* unknown : {"nope", "../g", "G", ""}) {
    EXPECT_EQ(call("install_status", json{{"gameId", unknown}}).json, "[]") << unknown;
    EXPECT_EQ(call("cancel_install", json{{"gameId", unknown}}).json, "null") << unknown;
  }
  // The unknown-id cancels set no flag on g.
  EXPECT_FALSE(shared->jobs.lock()->at("g").cancel->load());

  EXPECT_EQ(call("cancel_install", json{{"gameId", "g"}}).json, "null");
  EXPECT_TRUE(shared->jobs.lock()->at("g").cancel->load());
  // Cancelling g sets only g's flag.
  EXPECT_FALSE(shared->jobs.lock()->at("h").cancel->load());
}

TEST_F(GameCommandsTest, UninstallRefusesWhileTheInstallIsActive) {
  // Downloading, verifying and extracting count as active. Uninstall refuses them and leaves the
  // folder, the record and the unsaved file as they were.
  for (JobPhase phase : {JobPhase::Downloading, JobPhase::Verifying, JobPhase::Extracting}) {
    add_game("g");
    add_job("g", phase);
    EXPECT_EQ(error_text(call("uninstall_game", json{{"gameId", "g"}})), "Cancel the install first");
    EXPECT_TRUE(std::filesystem::exists(version_dir("g")));
    EXPECT_EQ(shared->library.lock()->games.count("g"), 1u);
    EXPECT_FALSE(std::filesystem::exists(root / "library.json"));
  }
  for (JobPhase phase : {JobPhase::Error, JobPhase::Cancelled, JobPhase::Done}) {
    // Re-added each round, because a successful uninstall in the previous round removed it.
    add_game("g");
    add_game("other");
    add_job("g", phase);
    EXPECT_EQ(call("uninstall_game", json{{"gameId", "g"}}).json, "null") << phase_text(phase);
    EXPECT_FALSE(std::filesystem::exists(root / "games" / "g"));
    EXPECT_EQ(shared->jobs.lock()->count("g"), 0u);
    // The saved file drops g and keeps the other game.
    EXPECT_EQ(saved_library(root).games.count("g"), 0u);
    EXPECT_EQ(saved_library(root).games.count("other"), 1u);
  }
  // By the end, the background removals have emptied the holding folder.
  EXPECT_TRUE(emptied(root / "games" / uninstall_folder_name));
}

TEST_F(GameCommandsTest, UninstallRefusesInvalidIdsWithoutTouchingTheDisk) {
  std::filesystem::create_directories(root / "games" / ".x" / "1.0");
  std::filesystem::create_directories(root / "games" / "a" / "b");
  // Dot-leading ids, ids with a slash, an empty id and an id with a space are refused before any
  // folder is touched.
  for (const char* id : {".x", "a/b", "..", "", "a b"}) {
    EXPECT_EQ(error_text(call("uninstall_game", json{{"gameId", id}})), "Invalid game id") << id;
  }
  EXPECT_TRUE(std::filesystem::exists(root / "games" / ".x" / "1.0"));
  EXPECT_TRUE(std::filesystem::exists(root / "games" / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(root / "library.json"));
}

TEST_F(GameCommandsTest, UninstallRemovesLinksButNeverWhatTheyPointTo) {
  const auto uninstall = [&](const std::string& id) {
    // Calls uninstall_game directly and runs its removal step on this thread, so the checks below
    // see a finished removal.
    auto removal = uninstall_game(*shared, id);
    ASSERT_TRUE(removal) << removal.error();
    removal->run();
  };
  // Outside the data root: a folder and a file that links inside the game lead to.
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "outside.txt", "keep");
  add_game("g");
  std::filesystem::create_directory_symlink(dir / "outside", version_dir("g") / "dir-link");
  std::filesystem::create_symlink(dir / "outside.txt", version_dir("g") / "file-link");
  // A game that is not in the library but has a folder, itself a link.
  std::filesystem::create_directories(dir / "linked-game" / "1.0");
  // h has no library record, and its games entry is itself a link to a folder outside.
  std::filesystem::create_directory_symlink(dir / "linked-game", root / "games" / "h");

  uninstall("g");
  uninstall("h");

  EXPECT_TRUE(std::filesystem::is_empty(root / "games" / uninstall_folder_name));
  EXPECT_FALSE(std::filesystem::exists(root / "games" / "g"));
  // The link h is gone, checked without following it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "games" / "h")));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
  // The folder h linked to survives.
  EXPECT_TRUE(std::filesystem::exists(dir / "linked-game" / "1.0"));
  EXPECT_TRUE(saved_library(root).games.empty());
}

TEST_F(GameCommandsTest, UninstallOfAGameWithoutFolderOrRecordStillSaves) {
  add_job("ghost", JobPhase::Error);
  // With no folder and no record, uninstall still saves and drops the job.
  EXPECT_EQ(call("uninstall_game", json{{"gameId", "ghost"}}).json, "null");
  EXPECT_TRUE(std::filesystem::exists(root / "library.json"));
  EXPECT_EQ(shared->jobs.lock()->count("ghost"), 0u);
}

// The file still records the game: so does the library, and its folder is
// back in place, whole.
TEST_F(GameCommandsTest, AFailedSaveKeepsTheGameTheJobAndTheFile) {
  const InstalledGame game = add_game("g");
  add_game("other");
  write_file(version_dir("g") / "run.sh", "the program");
  ASSERT_TRUE(save_library(root, *shared->library.lock()));
  add_job("g", JobPhase::Done);
  // A folder in the way of the temporary sibling fails every save, even as root.
  std::filesystem::create_directories(root / "library.json.tmp" / "x");

  const auto error = error_text(call("uninstall_game", json{{"gameId", "g"}}));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(shared->library.lock()->games.at("g"), game);
  EXPECT_EQ(saved_library(root).games.count("g"), 1u);
  EXPECT_EQ(shared->jobs.lock()->count("g"), 1u);
  EXPECT_EQ(read_file(version_dir("g") / "run.sh"), "the program");
  // The holding folder is empty, because the game folder was moved back.
  EXPECT_TRUE(std::filesystem::is_empty(root / "games" / uninstall_folder_name));
}

// A disk so full that the file cannot be saved: the game's own space lets it
// go, unless its folder is a link and removing it frees nothing, in which
// case nothing changes.
TEST(UninstallOnAFullDisk, FreesTheGamesSpaceForTheSave) {
  // Needs root and the unshare tool, because the test mounts a private 1 MiB tmpfs.
  if (::geteuid() != 0 || run_command("unshare --mount true 2>/dev/null") != 0)
    GTEST_SKIP() << "a small disk of its own needs root and mount namespaces";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a linked game folder" : "the game's folder on the full disk");
    TempDir dir;
    const auto disk = dir / "disk";
    const auto root = disk / "data";
    const auto game = linked ? dir / "elsewhere" / "g" : root / "games" / "g";
    std::filesystem::create_directories(disk);
    // A child process keeps the mount namespace and the mount away from the test process. Its exit
    // status reports the outcome: 2 for setup failure, 1 for failed checks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // What failed, for the test's log; the exit status says whether all held.
      std::string failed;
      // Makes mounts private before mounting, so the tmpfs does not spread back to the parent's
      // namespace.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
        ::_exit(2);
      write_file(game / "1.0" / "run.sh", "the program");
      // 300,000 bytes that, when the folder is on the small disk, removal gives back for the save.
      write_file(game / "1.0" / "level.pak", std::string(300'000, 'x'));
      std::filesystem::create_directories(root / "games");
      // In the linked round, games/g is a link to a folder outside the small disk, so removing it
      // frees nothing there.
      if (linked) std::filesystem::create_directory_symlink(game, root / "games" / "g");
      LibraryState library;
      library.games["g"] =
          InstalledGame{"g", "g", "G", "1.0", (root / "games/g/1.0").string(), "run.sh", 1, 1, {}};
      if (!save_library(root, library)) ::_exit(2);
      if (FILE* filler = std::fopen((disk / "filler").c_str(), "w")) {
        const std::string block(4096, 'f');
        // Writes 4 KiB blocks until a write comes up short, that is until the disk is full.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
      }
      Shared shared(root, library);
      auto removal = uninstall_game(shared, "g");
      if (removal) removal->run();
      const bool recorded = parse_library(read_file(root / "library.json"))->games.contains("g");
      if (linked) {
        // Linked: the uninstall must fail and leave the record, the saved file and the game's
        // files as they were.
        if (removal || !recorded || !shared.library.lock()->games.contains("g")) failed += "not kept; ";
        if (read_file(root / "games" / "g" / "1.0" / "run.sh") != "the program") failed += "not whole; ";
      } else {
        // On the disk: the uninstall must succeed, and both the record and the folder must be
        // gone.
        if (!removal) failed += removal.error() + "; ";
        if (recorded || shared.library.lock()->games.contains("g")) failed += "still recorded; ";
        if (std::filesystem::exists(game)) failed += "the folder stays; ";
      }
      std::fprintf(stderr, "%s\n", failed.c_str());
      ::_exit(failed.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Makes `folder` impossible to move: immutable as root, in a read-only folder otherwise.
bool protect(const std::filesystem::path& folder, bool on) {
  // As root, sets or clears the immutable attribute. Otherwise a read-only parent (0555) stops the
  // folder from being renamed out of it.
  if (::geteuid() == 0) return run_command((on ? "chattr +i '" : "chattr -i '") + folder.string() + "'") == 0;
  return ::chmod(folder.parent_path().c_str(), on ? 0555 : 0755) == 0;
}

TEST_F(GameCommandsTest, AGameFolderThatCannotBeMovedChangesNothing) {
  add_game("g");
  add_job("g", JobPhase::Error);
  ASSERT_TRUE(save_library(root, *shared->library.lock()));
  write_file(version_dir("g") / "data" / "level.pak", "x");
  // Skips where neither way can stop the move.
  if (!protect(root / "games" / "g", true)) GTEST_SKIP() << "cannot protect a folder from moving here";

  const auto error = error_text(call("uninstall_game", json{{"gameId", "g"}}));
  protect(root / "games" / "g", false);
  EXPECT_TRUE(error.starts_with("Could not remove the game: ")) << error;
  // The error ends with the system's "(os error N)" text.
  EXPECT_TRUE(error.ends_with(")") && error.find(" (os error ") != std::string::npos) << error;
  EXPECT_EQ(shared->library.lock()->games.count("g"), 1u);
  EXPECT_EQ(saved_library(root).games.count("g"), 1u);
  EXPECT_EQ(shared->jobs.lock()->count("g"), 1u);
  EXPECT_EQ(read_file(version_dir("g") / "data" / "level.pak"), "x");
}

TEST_F(GameCommandsTest, RevealHandsTheVersionFolderToTheOpener) {
  std::vector<std::string> opened;
  app.set_opener(
      [&](const std::string& path) -> Result<> {
        opened.push_back(path);
        if (path.find("broken") != std::string::npos) return fail("no program opens folders");
        return {};
      },
      [](const std::string&) -> Result<> { return fail("unused"); });
  add_game("g", "1.0+b");
  add_game("broken");

  EXPECT_EQ(call("reveal_game", json{{"gameId", "g"}}).json, "null");
  EXPECT_EQ(error_text(call("reveal_game", json{{"gameId", "broken"}})), "no program opens folders");
  EXPECT_EQ(error_text(call("reveal_game", json{{"gameId", "absent"}})), "This game is not installed");
  EXPECT_EQ(error_text(call("reveal_game", json{{"gameId", ".hidden"}})), "Invalid game id");
  // Only g and broken reach the opener. An absent or invalid id is refused before it.
  ASSERT_EQ(opened.size(), 2u);
  // The version "1.0+b" is used in the path unchanged.
  EXPECT_EQ(opened[0], version_dir("g", "1.0+b").string());
}

// The store address comes from the environment at every call.
class DesktopInfoTest : public ::testing::Test {
 protected:
  // Clears the variable so no other test sees a value set here.
  ~DesktopInfoTest() override { ::unsetenv("KARVO_STORE_URL"); }
  // Sets or unsets the variable, then reads storeUrl from a fresh desktop_info call.
  static std::string store_url_with(const char* value) {
    if (value)
      ::setenv("KARVO_STORE_URL", value, 1);
    else
      ::unsetenv("KARVO_STORE_URL");
    return json::parse(desktop_info())["storeUrl"];
  }
};

TEST_F(DesktopInfoTest, DescribesTheDesktop) {
  ::unsetenv("KARVO_STORE_URL");
  // With no variable set, the reply carries the default store URL.
  EXPECT_EQ(desktop_info(),
            R"({"appVersion":"0.1.0","os":"linux","arch":"x86_64","platform":"linux","storeUrl":")" +
                std::string(config::default_store_url) + "\"}");
}

TEST_F(DesktopInfoTest, ReportsAUsableStoreUrlUnchanged) {
  const std::string fallback(config::default_store_url);
  // A missing, empty, unparsable, relative, or invalid-byte value falls back to the default.
  EXPECT_EQ(store_url_with(nullptr), fallback);
  EXPECT_EQ(store_url_with(""), fallback);
  EXPECT_EQ(store_url_with("not a url"), fallback);
  EXPECT_EQ(store_url_with("/library/"), fallback);  // relative
  EXPECT_EQ(store_url_with("https://store.test\xff/"), fallback);
  // Not the parser's form: no "/" added, no lower-casing, spaces kept.
  EXPECT_EQ(store_url_with("https://Store.Example"), "https://Store.Example");
  EXPECT_EQ(store_url_with(" http://localhost:5173 "), " http://localhost:5173 ");
  EXPECT_EQ(store_url_with("mailto:shop@example.com"), "mailto:shop@example.com");
}

}  // namespace
}  // namespace karvo::test
