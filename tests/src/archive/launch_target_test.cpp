/*
 * Tests how choose_launch_target picks the program in a staging folder, how make_executable marks
 * it runnable, and the rule for symlink targets. The fixture writes one download beginning with
 * the zip signature and one beginning with the ELF magic. file() builds the staging tree one entry
 * at a time, and choose() passes an install request with an optional requested path. Each test
 * lays out files and then checks the path returned or the exact error text.
 */
#include "src/launch_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/archive.h"
#include "src/unpack_zip.h"
#include "tests/src/archive/archive_fixture.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

// A staging folder built file by file, and the two kinds of download.
class LaunchTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "download.zip", "PK\x03\x04 an archive");
    write_file(dir_ / "download.bin",
               "\x7f"
               "ELF");
  }

  // Permissions are applied with fs::permissions, so the mode given, such as 0644 or 0755, decides
  // whether the rules see an executable file.
  void file(const std::string& path, unsigned mode = 0644) {
    if (mode == dangling) {
      fs::create_directories(staging());
      fs::create_symlink("missing", staging() / path);
      return;
    }
    write_file(staging() / path, "x");
    fs::permissions(staging() / path, fs::perms(mode));
  }

  // ~0u is above any permission value up to 07777, so it cannot clash with a real mode.
  static constexpr unsigned dangling = ~0u;  // a link to nothing, in place of a mode

  // zip chooses which download is passed. With the non-zip download, the downloaded program itself
  // becomes the target.
  Result<std::string> choose(std::optional<std::string> launch = {}, bool zip = true) {
    auto request = InstallRequest{
        "g", "g", "G", "1.0", *url::Url::parse("https://cdn.karvo.gg/f/setup.so"), {}, {}, std::move(launch)};
    fs::create_directories(staging());
    return choose_launch_target(staging(), request, dir_ / (zip ? "download.zip" : "download.bin"), cancel_);
  }

  fs::path staging() const { return dir_ / ".staging"; }

  TempDir dir_;
  std::atomic<bool> cancel_{false};
};

constexpr auto no_program = "This download has no program to launch for your system";

TEST_F(LaunchTargetTest, RequestedPathWinsWhenItExists) {
  file("bin/game");
  file("Game.x86_64", 0755);
  file("data/level.pck");
  EXPECT_EQ(choose("bin/game"), "bin/game");
  EXPECT_EQ(choose("./bin//game"), "bin/game");     // kept in its normal form
  EXPECT_EQ(choose("bin/missing"), "Game.x86_64");  // falls back to the rules
  EXPECT_EQ(choose("../bin/game"), "Game.x86_64");  // an invalid path is ignored
  EXPECT_EQ(choose("data"), "data");                // a folder that is no bundle is taken as it is
}

TEST_F(LaunchTargetTest, DescendsThroughSingleFoldersButNotBundles) {
  file("A/B/C/run", 0755);
  file("A/.DS_Store");
  file("A/Thumbs.db");
  file("A/B/__MACOSX/x");
  // Folders whose only other entries are .DS_Store, Thumbs.db or __MACOSX still count as single
  // folders, so the search goes on down to C.
  EXPECT_EQ(choose(), "A/B/C/run");
  fs::remove_all(staging());
  file("Game.app/Contents/MacOS/Game");
  file("Game.app/Contents/Info.plist");
  // A .app folder stops the search and is not looked into, so without a request nothing is found.
  // When it is requested by name, it is returned as it is.
  EXPECT_EQ(choose().error(), no_program);
  EXPECT_EQ(choose("Game.app"), "Game.app");

  fs::remove_all(staging());
  file("A/run", 0755);
  cancel_ = true;  // seen at each level
  EXPECT_EQ(choose().error(), "cancelled");
}

// The first case expects game.arm64 over game.x86_64. The second shows that a platform suffix is
// matched regardless of case and wins over an executable file. Executable files with excluded
// extensions such as .txt, .so or .DLL are skipped.
TEST_F(LaunchTargetTest, PlatformSuffixThenExecutableFilesInNameOrder) {
  const struct {
    std::vector<std::pair<std::string, unsigned>> files;
    Result<std::string> launch;
  } cases[] = {
      {{{"game.x86_64", 0644}, {"game.arm64", 0644}}, "game.arm64"},
      {{{"GAME.X86_64", 0644}, {"run", 0755}}, "GAME.X86_64"},
      {{{"readme.txt", 0755}, {"start.sh", 0755}}, "start.sh"},
      {{{"libgame.so", 0755}, {"notes.md", 0755}, {"tool.DLL", 0755}}, fail(no_program)},
      {{{"run", 0755}, {"data.pck", 0644}}, "run"},
      {{{".hidden", 0755}}, ".hidden"},  // a leading dot is no extension
      {{{"odd.", 0755}}, "odd."},        // an empty extension is not excluded
      {{{"only-data.bin", 0644}}, fail(no_program)},
      {{{"a.x86_64", dangling}, {"game", 0755}}, "game"},  // a link to nothing is no program
  };
  for (const auto& c : cases) {
    fs::remove_all(staging());
    for (const auto& [name, mode] : c.files) file(name, mode);
    // Failures are labelled with the case's first file name.
    EXPECT_EQ(choose(), c.launch) << c.files.front().first;
  }
}

TEST_F(LaunchTargetTest, BareProgramIsItsOwnTarget) {
  file("setup.so", 0755);
  EXPECT_EQ(choose({}, false), "setup.so");
}

// For a link, the file it points to is set to 0755. For a bundle, only the files under
// Contents/MacOS become 0755, while Info.plist and the bundle folder keep their modes.
TEST_F(LaunchTargetTest, MakeExecutableFollowsLinksAndOpensBundles) {
  file("lib/run.bin");
  fs::create_symlink("lib/run.bin", staging() / "run");
  ASSERT_TRUE(make_executable(staging(), "run"));
  EXPECT_EQ(mode_of(staging() / "lib/run.bin"), 0755u);

  file("Game.app/Contents/MacOS/Game");
  file("Game.app/Contents/MacOS/helper");
  file("Game.app/Contents/Info.plist");
  fs::permissions(staging() / "Game.app", fs::perms(0700));
  ASSERT_TRUE(make_executable(staging(), "Game.app"));
  EXPECT_EQ(mode_of(staging() / "Game.app/Contents/MacOS/Game"), 0755u);
  EXPECT_EQ(mode_of(staging() / "Game.app/Contents/MacOS/helper"), 0755u);
  EXPECT_EQ(mode_of(staging() / "Game.app/Contents/Info.plist"), 0644u);
  EXPECT_EQ(mode_of(staging() / "Game.app"), 0700u);

  // A program that cannot be made executable is no silent success.
  fs::create_symlink("missing", staging() / "gone.x86_64");
  // A link to nothing fails, and the error carries the operating system's message and code.
  EXPECT_EQ(make_executable(staging(), "gone.x86_64").error(), "No such file or directory (os error 2)");
}

// The target is resolved from the link's folder. "../lib/run.bin" from "bin" climbs back to the
// root and stays inside, while "../../../x" from "a/b" climbs three levels from depth two. Empty,
// absolute and NUL-holding targets fail. A backslash inside a name is accepted, but one at the
// start is refused.
TEST(LinkRule, TargetsMustStayInsideTheTree) {
  const struct {
    const char* link;
    std::string target;
    bool safe;
  } cases[] = {
      {"bin/run", "../lib/run.bin", true},
      {"a/b/c", "../../x/./y", true},
      {"l", "dir/name\\with\\slashes", true},
      {"l", "../x", false},
      {"a/b/c", "../../../x", false},
      {"l", "/etc/passwd", false},
      {"l", "", false},
      {"l", std::string("a\0b", 3), false},
      {"l", "\\x", false},
      {"l", "a/../../x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_target_is_safe(c.link, c.target), c.safe) << c.link << " -> " << c.target;
}

}  // namespace
}  // namespace karvo::test
