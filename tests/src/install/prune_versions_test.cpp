/*
 * Tests prune_versions, which empties a game's folder of everything except the named version:
 * other versions, the staging folder, stray files and links. Links are removed as links, so
 * nothing they point at is touched, and a missing folder is left as it is.
 */
#include <gtest/gtest.h>

#include "src/install.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

TEST(PruneVersions, KeepsOnlyTheVersionAndNeverFollowsLinks) {
  TempDir dir;
  const auto game = dir / "game";
  write_file(game / "2.0" / "keep.bin", "kept");
  write_file(game / "1.0" / "nested" / "old.bin", "old");
  write_file(game / ".staging" / "left.bin", "left");
  write_file(game / "stray.txt", "stray");
  write_file(dir / "outside" / "precious.bin", "precious");
  fs::create_directory_symlink(dir / "outside", game / "link-to-folder");
  fs::create_symlink(dir / "outside" / "precious.bin", game / "link-to-file");
  fs::create_symlink(dir / "missing", game / "dangling");
  // A link inside an old version points out of it too.
  fs::create_directory_symlink(dir / "outside", game / "1.0" / "inner-link");

  // The kept folder must be "2.0" itself; the links to the outside folder and file go, while their
  // targets stay.
  prune_versions(game, "2.0");

  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(game), {}), std::vector<fs::path>{game / "2.0"});
  EXPECT_EQ(read_file(game / "2.0" / "keep.bin"), "kept");
  EXPECT_EQ(read_file(dir / "outside" / "precious.bin"), "precious");
}

TEST(PruneVersions, AMissingFolderOrAVersionThatIsOnlyAPrefixChangesNothingWrong) {
  TempDir dir;
  prune_versions(dir / "absent", "1.0");  // no folder: nothing happens
  write_file(dir / "game" / "1.0" / "a", "a");
  write_file(dir / "game" / "1.0.1" / "b", "b");
  // "1.0.1" begins with "1.0" but is a different name, so it is removed while "1.0" stays.
  prune_versions(dir / "game", "1.0");
  EXPECT_TRUE(fs::exists(dir / "game" / "1.0" / "a"));
  EXPECT_FALSE(fs::exists(dir / "game" / "1.0.1"));
}

}  // namespace
}  // namespace karvo::test
