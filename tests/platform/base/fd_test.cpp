/*
 * Checks that read_regular_file returns a regular file's whole text only within a byte bound, and
 * that create_fresh_file puts a new regular file in place of whatever stood at the path. The
 * special files it plants are a FIFO, a link to a device, a self-referring link, a link leading
 * outside and a directory. With these it shows that neither call blocks, and neither writes
 * through a link. Refusals come back as exact error texts: fixed phrases for size and file type,
 * and the system's own message for other failures.
 */
#include "platform/base/fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

using test::TempDir;

// The bound is inclusive: a 100-byte file passes a limit of 100 and fails a limit of 99. A missing
// file is not an error: it succeeds with an empty optional.
TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheBoundAndNeverBlocks) {
  TempDir dir;
  test::write_file(dir / "small", "{}");
  test::write_file(dir / "big", std::string(100, 'x'));
  // Opening a FIFO for reading with no writer blocks under a plain open, so this case hangs the
  // test if the read waits.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link is followed, and the character device behind it is refused by type, before any of its
  // endless bytes are read.
  std::filesystem::create_symlink("/dev/zero", dir / "device");
  // The link names itself, so resolving it fails with the system's own ELOOP text, as the last
  // refused case expects.
  std::filesystem::create_symlink("loop", dir / "loop");
  std::filesystem::create_directory(dir / "folder");

  EXPECT_EQ(read_regular_file(dir / "small", 100).value(), "{}");
  EXPECT_EQ(read_regular_file(dir / "big", 100).value(), std::string(100, 'x'));
  EXPECT_EQ(read_regular_file(dir / "missing", 100).value(), std::nullopt);

  const struct {
    const char* name;
    std::size_t limit;
    const char* error;
  } refused[] = {
      {"big", 99, "larger than 99 bytes"},
      {"fifo", 100, "not a regular file"},
      {"device", 100, "not a regular file"},
      {"folder", 100, "not a regular file"},
      {"loop", 100, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& file : refused) {
    const auto read = read_regular_file(dir / file.name, file.limit);
    // The file name is streamed into each failure, so a broken case can be told from the others in
    // the loop.
    ASSERT_FALSE(read) << file.name;
    EXPECT_EQ(read.error(), file.error) << file.name;
  }
}

// Each name is an old file, a FIFO, a link to a file that must survive, or nothing at all, and
// each must end up as a regular file holding only "fresh".
TEST(CreateFreshFile, ReplacesWhateverStoodThereWithoutFollowingOrBlocking) {
  TempDir dir;
  test::write_file(dir / "outside", "keep me");
  test::write_file(dir / "old", "half-written");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "outside", dir / "link");
  for (const char* name : {"old", "fifo", "link", "new"}) {
    const auto fd = create_fresh_file(dir / name);
    ASSERT_TRUE(fd) << name << ": " << fd.error();
    ASSERT_TRUE(write_all(fd->get(), "fresh")) << name;
    // read_regular_file refuses anything that is not a regular file, so this read succeeding
    // proves the FIFO and the link were replaced rather than opened.
    EXPECT_EQ(read_regular_file(dir / name, 100).value(), "fresh") << name;
  }
  // Had the link been followed, "outside" would now hold "fresh".
  EXPECT_EQ(test::read_file(dir / "outside"), "keep me");
  std::filesystem::create_directory(dir / "folder");
  // A directory is not replaced; the call fails with the system's EISDIR text.
  const auto folder = create_fresh_file(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace karvo
