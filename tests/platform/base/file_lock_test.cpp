/*
 * Exercises try_lock_file, which answers an error for a path it cannot lock, and otherwise true
 * when it took the lock or false when another holder has it. Holding lasts as long as the returned
 * value lives. The tests check that a second attempt from this process is refused while the first
 * is held, and that a started program does not keep the lock after its holder is gone. Odd lock
 * paths are refused without blocking and without creating anything through a link.
 */
#include "platform/base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

using test::TempDir;

// Two scopes matter: the lock is held inside the braces and must be free again once `first` is
// destroyed there.
TEST(FileLock, OneHolderAtATimeAndNoneThroughAStartedProgram) {
  TempDir dir;
  const auto path = dir / "library.lock";
  {
    auto first = try_lock_file(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    // A second attempt from the same process is not an error but a plain false.
    const auto second = try_lock_file(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    // A program started while the lock is held outlives the holder here; it
    // must not have inherited the lock.
    ASSERT_EQ(test::run_command("sleep 3 </dev/null >/dev/null 2>&1 &"), 0);
  }
  // The background sleep still runs here; had it inherited the lock, this attempt would answer
  // false.
  const auto after = try_lock_file(path);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);
}

// A FIFO would block a plain open, and a device or dangling link must not be followed into or
// created through.
TEST(FileLock, AnOddLockFileIsAnErrorAndNeverBlocks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "device");
  std::filesystem::create_symlink(dir / "absent", dir / "dangling");
  std::filesystem::create_directory(dir / "folder");
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"fifo", "not a regular file"},
      {"device", "not a regular file"},
      {"dangling", "not a regular file"},
      {"folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto lock = try_lock_file(dir / c.name);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error(), c.error) << c.name;
  }
  // The dangling link's target must still be absent, so the call did not create a file by
  // following the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

}  // namespace
}  // namespace karvo
