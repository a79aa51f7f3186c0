#include "src/install_leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

// Every path below `folder`, links not followed, with what it is: a file's
// content, a link's target, or "folder".
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& path = it->path();
    const auto status = fs::symlink_status(path);
    std::string what = fs::is_symlink(status)        ? "link to " + fs::read_symlink(path).string()
                       : fs::is_directory(status)    ? "folder"
                       : fs::is_regular_file(status) ? "file " + read_file(path)
                                                     : "other";
    contents[path.lexically_relative(folder).string()] = what;
  }
  return contents;
}

// What killed installs leave in a data root, beside a folder outside it that
// links lead to: every leftover goes, and nothing else changes, inside or out.
TEST(InstallLeftovers, RemovesDownloadsAndStagingFoldersOnly) {
  const struct {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    std::vector<std::string> gone;  // each with everything below it
  } cases[] = {
      {"leftovers among what stays",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "precious.txt", "mine");
         write_file(outside / "game" / ".staging" / "kept", "behind a linked game folder");
         write_file(root / "library.json", "{}");
         write_file(root / "tmp" / "g1.part", "half a download");
         fs::create_symlink(outside / "precious.txt", root / "tmp" / "g2.part");
         ASSERT_EQ(::mkfifo((root / "tmp" / "g3.part").c_str(), 0600), 0);
         write_file(root / "tmp" / "notes.txt", "not a download");
         write_file(root / "tmp" / "part", "no suffix");
         write_file(root / "tmp" / ".part", "no name before the suffix");
         write_file(root / "tmp" / ".hidden.part", "not one of ours");
         write_file(root / "tmp" / "g4.part.old", "another suffix");
         write_file(root / "games" / "a" / "1.0" / "run", "installed");
         write_file(root / "games" / "a" / "1.0" / ".staging" / "run", "a version's own folder");
         write_file(root / "games" / "a" / ".staging" / "deep" / "er" / "run", "half unpacked");
         fs::create_symlink(outside, root / "games" / "a" / ".staging" / "deep" / "out");
         fs::create_directories(root / "games" / "b");
         fs::create_symlink(outside, root / "games" / "b" / ".staging");
         write_file(root / "games" / "c" / ".staging", "a file of that name");
         fs::create_symlink(outside / "game", root / "games" / "linked");
         write_file(root / "games" / ".hidden" / ".staging" / "run", "not one of ours");
       },
       {"root/tmp/g1.part", "root/tmp/g2.part", "root/tmp/g3.part", "root/games/a/.staging",
        "root/games/b/.staging", "root/games/c/.staging"}},
      {"tmp is a link",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "g.part", "not in the data folder");
         fs::create_directories(root);
         fs::create_symlink(outside, root / "tmp");
         write_file(root / "games" / "g" / ".staging" / "run", "half unpacked");
       },
       {"root/games/g/.staging"}},
      {"games is a link",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "g" / ".staging" / "run", "not in the data folder");
         write_file(root / "tmp" / "g.part", "half a download");
         fs::create_symlink(outside, root / "games");
       },
       {"root/tmp/g.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "root", dir / "outside");
    auto expected = contents_of(dir.path());
    for (const auto& gone : c.gone) {
      ASSERT_TRUE(expected.contains(gone)) << gone;
      std::erase_if(expected, [&](const auto& entry) {
        return entry.first == gone || entry.first.starts_with(gone + "/");
      });
    }
    remove_install_leftovers(dir / "root");
    EXPECT_EQ(contents_of(dir.path()), expected);
  }
}

}  // namespace
}  // namespace karvo::test
