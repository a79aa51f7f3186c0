// Trees deeper than any path may be long, through the real install task and
// a real HTTPS server, with the test process's soft open-file limit at 64:
// no archive writes outside its game's folder, and install, reinstall,
// upgrade, size on disk and uninstall all work at any depth.
#include <fcntl.h>
#include <unistd.h>

#include "platform/base/folder_tree.h"
#include "src/commands.h"
#include "src/folder_entries.h"
#include "tests/src/install/install_fixture.h"
#include "tests/support/file_limit.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

constexpr int escape_depth = 1100;  // as in make_deep_archives.py
constexpr int deep_levels = 1500;

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class DeepTree : public InstallFixture {
 protected:
  static void SetUpTestSuite() {
    archives_ = new TempDir;
    ASSERT_EQ(run_command("/usr/bin/python3 " KARVO_SOURCE_DIR "/tests/src/install/make_deep_archives.py " +
                          archives_->path().string()),
              0);
  }
  static void TearDownTestSuite() {
    delete archives_;
    archives_ = nullptr;
  }

  void SetUp() override {
    for (const char* name :
         {"escape-1.zip", "escape-2.zip", "deep.zip", "long-launch.zip", "link-launch.zip"})
      server.route(std::string("/") + name, Route::bytes(read_file(archives_->path() / name)));
    fs::create_directories(canary());
  }

  JobStatus install_version(const std::string& version, const std::string& archive) {
    InstallArgs args;
    args.version = version;
    args.url = "https://karvo.gg/" + archive;
    auto started = install(args);
    EXPECT_TRUE(started) << started.error();
    return wait_for_end(args.game_id);
  }

  // Outside the games folder: what an escaping link would name.
  fs::path canary() const { return root / "canary"; }
  fs::path staging() const { return game_folder("game") / ".staging"; }

  static inline TempDir* archives_ = nullptr;
};

TEST_F(DeepTree, TwoArchivesTogetherNeverWriteOutsideTheGamesFolder) {
  const SoftFileLimit limit(64);
  const JobStatus first = install_version("1.0", "escape-1.zip");
  ASSERT_EQ(first.phase, JobPhase::Error) << to_string(first);
  EXPECT_EQ(first.error, "Unsafe symlink in archive: " + repeat("a/", escape_depth) + "e");
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));

  // Pressed again, or an update: the same folders, a file below "e".
  const JobStatus second = install_version("1.0", "escape-2.zip");
  ASSERT_EQ(second.phase, JobPhase::Done) << to_string(second);
  EXPECT_TRUE(fs::is_empty(canary()));
  EXPECT_EQ(names_in(game_folder("game")), std::vector<std::string>{"1.0"});
  EXPECT_EQ(dir_size(game_folder("game") / "1.0"), 10u + 6u);  // the program and owned.txt, inside
}

TEST_F(DeepTree, ALeftOverStagingFolderWithALinkOutTakesNoPart) {
  // Planted by hand where the archive's file will go, deeper than a path.
  {
    fs::create_directories(game_folder("game"));
    auto game = open_folder(game_folder("game").c_str());
    ASSERT_TRUE(game) << game.error();
    FolderMaker maker(game->get());
    auto deep = maker.open(".staging/" + repeat("a/", escape_depth));
    ASSERT_TRUE(deep) << deep.error();
    ASSERT_EQ(::symlinkat(canary().c_str(), *deep, "e"), 0);
    ASSERT_EQ(::symlinkat(canary().c_str(), game->get(), ".staging/run"), 0);
  }
  const SoftFileLimit limit(64);
  const JobStatus installed = install_version("1.0", "escape-2.zip");
  ASSERT_EQ(installed.phase, JobPhase::Done) << to_string(installed);
  EXPECT_TRUE(fs::is_empty(canary()));
  EXPECT_EQ(names_in(game_folder("game")), std::vector<std::string>{"1.0"});
  EXPECT_EQ(dir_size(game_folder("game") / "1.0"), 10u + 6u);
}

// A program deeper than any path may be long could never be started by its
// path: the install fails with the system's text, and the installed version
// stays as it was.
TEST_F(DeepTree, AProgramBeyondThePathLimitFailsTheInstallAndKeepsTheInstalledVersion) {
  ASSERT_EQ(install_version("1.0", "escape-2.zip").phase, JobPhase::Done);
  const InstalledGame installed = shared->library.lock()->games.at("game");

  const JobStatus status = install_version("1.0", "long-launch.zip");
  ASSERT_EQ(status.phase, JobPhase::Error) << to_string(status);
  EXPECT_EQ(status.error, "File name too long (os error 36)");
  EXPECT_EQ(names_in(game_folder("game")), std::vector<std::string>{"1.0"});
  EXPECT_EQ(dir_size(game_folder("game") / "1.0"), 10u + 6u);
  EXPECT_EQ(shared->library.lock()->games.at("game"), installed);
}

// The launch text is short; the link it names leads beyond the limit.
TEST_F(DeepTree, AProgramBeyondThePathLimitThroughALinkFailsTheInstall) {
  InstallArgs args;
  args.version = "1.0";
  args.url = "https://karvo.gg/link-launch.zip";
  args.launch = "run";
  auto started = install(args);
  ASSERT_TRUE(started) << started.error();
  const JobStatus status = wait_for_end(args.game_id);
  EXPECT_EQ(status.phase, JobPhase::Error) << to_string(status);
  EXPECT_EQ(status.error, "File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(DeepTree, InstallReinstallUpgradeAndUninstallAtAnyDepth) {
  const std::uint64_t size = 10u + deep_levels * 6u + 2u;  // the program, one file a level, the link
  const SoftFileLimit limit(64);
  for (const std::string version : {"1.0", "1.0", "2.0"}) {
    SCOPED_TRACE(version);
    const JobStatus status = install_version(version, "deep.zip");
    ASSERT_EQ(status.phase, JobPhase::Done) << to_string(status);
    // Reinstalling replaced the folder; the upgrade pruned the old one.
    EXPECT_EQ(names_in(game_folder("game")), std::vector<std::string>{version});
    EXPECT_EQ(shared->library.lock()->games.at("game").sizeOnDisk, size);
    EXPECT_EQ(dir_size(game_folder("game") / version), size);
  }
  auto removed = uninstall_game(*shared, "game");
  ASSERT_TRUE(removed) << removed.error();
  removed->run();
  EXPECT_TRUE(fs::is_empty(root / "games" / uninstall_folder_name));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game_folder("game"))));
  EXPECT_TRUE(fs::is_empty(canary()));
}

}  // namespace
}  // namespace karvo::test
