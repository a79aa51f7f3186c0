/*
 * Tests set_aside_install_leftovers, which does part of its work at once and returns a removal
 * whose run() finishes the rest. Each case builds a data root and an "outside" folder beside it,
 * then snapshots the whole tree with contents_of. It derives the expected end state by erasing the
 * "gone" paths and re-keying "moved" subtrees. Right after the call, gone paths must already be
 * missing and moved targets must be folders; after run(), the tree must equal the expectation. A
 * second test checks that a game folder on another file system keeps its own trash until run().
 */
#include "src/install_leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/install.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

// Every path below `folder`, links not followed, with what it is: a file's
// content, a link's target, or "folder".
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  // Default iterator options do not descend through directory links, so a link to "outside" is
  // recorded once as a link and its target is walked only under its own name. The map keys entries
  // by path, so snapshot order does not matter.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& path = it->path();
    // symlink_status describes the link itself; status would follow it, report a linked folder as
    // "folder", and fail on a dangling link such as the unmounted-disk case.
    const auto status = fs::symlink_status(path);
    // The FIFO from the first case lands in "other", so it is never opened, which could block.
    std::string what = fs::is_symlink(status)        ? "link to " + fs::read_symlink(path).string()
                       : fs::is_directory(status)    ? "folder"
                       : fs::is_regular_file(status) ? "file " + read_file(path)
                                                     : "other";
    // Keys are relative to the folder passed in, e.g. "root/tmp/g1.part" for the TempDir, matching
    // the strings in the case tables.
    contents[path.lexically_relative(folder).string()] = what;
  }
  return contents;
}

// A library that records `version` of each game.
LibraryState library_of(std::initializer_list<std::pair<std::string, std::string>> versions) {
  LibraryState library;
  for (const auto& [id, version] : versions)
    library.games[id] = InstalledGame{id, id, id, version, "/d", "run", 1, 2, std::nullopt};
  return library;
}

// What killed installs leave in a data root, beside a folder outside it that
// links lead to: every leftover leaves its place at once, before anything is
// removed, and then goes; the old copy of a recorded version that a killed
// placing moved aside goes back in place; nothing else changes, inside or out.
TEST(InstallLeftovers, SetsAsideAndRemovesDownloadsAndStagingFoldersOnly) {
  // One scenario: a builder of the tree, the paths expected to disappear, the moves expected, and
  // the library of recorded versions.
  const struct {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    std::vector<std::string> gone;  // each with everything below it
    // Each pair is (from, to); the whole subtree under "from" is expected under "to" with the same
    // contents.
    std::vector<std::pair<std::string, std::string>> moved;
    LibraryState library;
  } cases[] = {
      {"leftovers among what stays",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "precious.txt", "mine");
         write_file(outside / "game" / ".staging" / "run", "behind a linked game folder");
         write_file(outside / "game" / "1.0" / "run", "installed behind a linked game folder");
         write_file(root / "library.json", "{}");
         write_file(root / "tmp" / "g1.part", "half a download");
         // A download that is a link goes as a link: outside/precious.txt is not in the gone list,
         // so its target must stay.
         fs::create_symlink(outside / "precious.txt", root / "tmp" / "g2.part");
         // ASSERT_EQ inside this lambda returns only from the lambda on failure; the case still
         // runs.
         ASSERT_EQ(::mkfifo((root / "tmp" / "g3.part").c_str(), 0600), 0);
         write_file(root / "tmp" / "notes.txt", "not a download");
         // This line and the next three make names that are not exactly "<name>.part", so all four
         // stay.
         write_file(root / "tmp" / "part", "no suffix");
         write_file(root / "tmp" / ".part", "no name before the suffix");
         write_file(root / "tmp" / ".hidden.part", "not one of ours");
         write_file(root / "tmp" / "g4.part.old", "another suffix");
         write_file(root / "games" / "a" / "1.0" / "run", "installed");
         // A ".staging" inside a version folder is that version's content and stays.
         write_file(root / "games" / "a" / "1.0" / ".staging" / "run", "a version's own folder");
         write_file(root / "games" / "a" / ".staging" / "deep" / "er" / "run", "half unpacked");
         // The half-unpacked folder goes, but this link into it must not carry the removal into
         // "outside".
         fs::create_symlink(outside, root / "games" / "a" / ".staging" / "deep" / "out");
         fs::create_directories(root / "games" / "b");
         fs::create_symlink(outside, root / "games" / "b" / ".staging");
         write_file(root / "games" / "c" / ".staging", "a file of that name");
         // Through this linked game folder, outside/game/.staging is expected gone while
         // outside/game/1.0 stays.
         fs::create_symlink(outside / "game", root / "games" / "linked");
         write_file(root / "games" / ".hidden" / ".staging" / "run", "not one of ours");
       },
       {"root/tmp/g1.part", "root/tmp/g2.part", "root/tmp/g3.part", "root/games/a/.staging",
        "root/games/b/.staging", "root/games/c/.staging", "outside/game/.staging"},
       {},
       library_of({{"a", "1.0"}, {"linked", "1.0"}})},
      {"tmp is a link",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "g.part", "not in the data folder");
         fs::create_directories(root);
         // With tmp a link, outside/g.part stays, so downloads are not sought through a linked
         // tmp.
         fs::create_symlink(outside, root / "tmp");
         write_file(root / "games" / "g" / ".staging" / "run", "half unpacked");
       },
       {"root/games/g/.staging"},
       {},
       {}},
      {"games is a link, as a large library keeps it on another disk",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "g" / ".staging" / "run", "half unpacked");
         write_file(outside / "g" / "1.0" / "run", "installed");
         write_file(root / "tmp" / "g.part", "half a download");
         // With games a link, outside/g/.staging goes, so game folders are searched through the
         // link.
         fs::create_symlink(outside, root / "games");
       },
       {"root/tmp/g.part", "outside/g/.staging"},
       {},
       library_of({{"g", "1.0"}})},
      {"a repair killed between moving the old copy aside and the new one in",
       [](const fs::path& root, const fs::path&) {
         // Game g is recorded at 1.0 with no 1.0 folder: its ".replaced" copy, which holds "run",
         // is expected back at 1.0.
         write_file(root / "games" / "g" / ".replaced" / "run", "the old copy");
         write_file(root / "games" / "g" / ".staging" / "run", "the new copy");
         // Game h is not in the library, so its old copy is removed instead of restored.
         write_file(root / "games" / "h" / ".replaced" / "run", "not recorded");
         write_file(root / "games" / "i" / "1.0" / "run", "the new copy, in place");
         // Game i already has 1.0 in place, so the half-removed old copy goes.
         write_file(root / "games" / "i" / ".replaced" / "run", "the old copy, half removed");
       },
       {"root/games/g/.staging", "root/games/h/.replaced", "root/games/i/.replaced"},
       {{"root/games/g/.replaced", "root/games/g/1.0"}},
       library_of({{"g", "1.0"}, {"i", "1.0"}})},
      // Only a real folder that holds the program as a regular file of its
      // own is a copy that the start puts back.
      {"links and files at the old copy's names",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "foreign" / "run", "someone else's program");
         write_file(root / "games" / "g" / "1.0" / "start", "the new copy, another program");
         fs::create_symlink(outside / "foreign", root / "games" / "g" / ".staging");
         fs::create_directories(root / "games" / "h");
         fs::create_symlink(outside / "foreign", root / "games" / "h" / ".replaced");
         write_file(root / "games" / "i" / ".replaced", "a file");
         write_file(root / "games" / "j" / ".replaced" / "data", "the program is not here");
         // Here "run" is a link leading outside the copy, so j's old copy is removed.
         fs::create_symlink(outside / "foreign" / "run", root / "games" / "j" / ".replaced" / "run");
         write_file(root / "games" / "k" / ".replaced" / "bin" / "game", "the old copy");
         // Game k's "run" is a relative link to a regular file inside the copy, and that copy is
         // expected to move back.
         fs::create_symlink("bin/game", root / "games" / "k" / ".replaced" / "run");
       },
       {"root/games/g/.staging", "root/games/h/.replaced", "root/games/i/.replaced",
        "root/games/j/.replaced"},
       {{"root/games/k/.replaced", "root/games/k/1.0"}},
       library_of({{"g", "1.0"}, {"h", "1.0"}, {"i", "1.0"}, {"j", "1.0"}, {"k", "1.0"}})},
      {"a version folder that is the user's link to a disk not mounted",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "games" / "g");
         // The staging folder goes, but the dangling version link is left exactly as it is.
         fs::create_symlink(outside / "unmounted" / "1.0", root / "games" / "g" / "1.0");
         write_file(root / "games" / "g" / ".staging" / "run", "half unpacked");
       },
       {"root/games/g/.staging"},
       {},
       library_of({{"g", "1.0"}})},
      {"trash left by a start that was killed while it removed it",
       [](const fs::path& root, const fs::path&) {
         // Trash folders named ".removing" are leftovers too, at every level where they can
         // appear.
         write_file(root / "tmp" / ".removing" / "0" / "x", "old");
         write_file(root / "games" / ".removing" / "0" / "x", "old");
         write_file(root / "games" / "g" / ".removing" / "0" / "x", "old");
         write_file(root / "games" / "g" / ".staging" / "x", "new");
       },
       {"root/tmp/.removing", "root/games/.removing", "root/games/g/.removing", "root/games/g/.staging"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Root and outside share one TempDir, so one snapshot of dir covers both.
    c.make(dir / "root", dir / "outside");
    auto expected = contents_of(dir.path());
    // The assert keeps a mistyped path from passing silently. The "/" suffix stops
    // "root/tmp/g1.part" from also matching a sibling such as "root/tmp/g1.partx".
    const auto gone_or_moved = [&](const std::string& path) {
      ASSERT_TRUE(expected.contains(path)) << path;
      std::erase_if(expected, [&](const auto& entry) {
        return entry.first == path || entry.first.starts_with(path + "/");
      });
    };
    for (const auto& gone : c.gone) gone_or_moved(gone);
    for (const auto& [from, to] : c.moved) {
      // A fresh snapshot is needed because `expected` may already have lost entries to earlier
      // erasures.
      const auto before = contents_of(dir.path());
      gone_or_moved(from);
      for (const auto& [path, what] : before)
        if (path == from || path.starts_with(from + "/")) expected[to + path.substr(from.size())] = what;
    }

    auto removal = set_aside_install_leftovers(dir / "root", c.library);
    // What an install of the same game would meet is gone already.
    for (const auto& gone : c.gone) {
      if (gone.ends_with(".removing")) continue;  // an old trash stays until it is removed
      // symlink_status makes a remaining dangling link count as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
    }
    for (const auto& [from, to] : c.moved) {
      // A restored copy is already in place before run().
      EXPECT_TRUE(fs::is_directory(dir / to)) << to;
    }
    // Only here does the set-aside material get deleted; the full comparison follows.
    removal.run();
    EXPECT_EQ(contents_of(dir.path()), expected);
  }
}

// A game's folder that the user keeps on another file system: its leftovers
// cannot join the trash of "games", so they go through a trash of their own,
// which the install of that game leaves alone while it is removed.
TEST(InstallLeftovers, AGameFolderOnAnotherFileSystemKeepsItsOwnTrash) {
  TempDir dir;
  struct stat here {
  }, there{};
  // Compares device ids; the test skips when /dev/shm is missing or is on the same file system as
  // the temp folder.
  if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir other("/dev/shm");
  write_file(other / "g" / ".staging" / "run", "half unpacked");
  write_file(other / "g" / "1.0" / "run", "installed");
  write_file(dir / "root" / "games" / "h" / ".staging" / "run", "half unpacked");
  // Game g's folder is a link into the other file system, as a user may keep it.
  fs::create_symlink(other / "g", dir / "root" / "games" / "g");

  auto removal = set_aside_install_leftovers(dir / "root", library_of({{"g", "1.0"}}));
  EXPECT_FALSE(fs::exists(other / "g" / ".staging"));
  // The leftover sits under trash_folder_name as entry "0" inside g's own folder, not in the trash
  // of "games".
  EXPECT_TRUE(fs::exists(other / "g" / trash_folder_name / "0" / "run"));
  // Pruning to the recorded version must not touch the pending trash.
  prune_versions(dir / "root" / "games" / "g", "1.0");  // an install of the game, meanwhile
  EXPECT_TRUE(fs::exists(other / "g" / trash_folder_name / "0" / "run"));
  removal.run();
  // After run(), only the installed version remains on the other file system, and h's staging is
  // gone too.
  EXPECT_EQ(contents_of(other.path()),
            (std::map<std::string, std::string>{
                {"g", "folder"}, {"g/1.0", "folder"}, {"g/1.0/run", "file installed"}}));
  EXPECT_EQ(
      contents_of(dir / "root" / "games"),
      (std::map<std::string, std::string>{{"g", "link to " + (other / "g").string()}, {"h", "folder"}}));
}

}  // namespace
}  // namespace karvo::test
