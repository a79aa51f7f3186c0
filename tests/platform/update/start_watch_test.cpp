// The watch that keeps the previous program after an update until the new
// one has shown its window: real processes, the restart played by a helper
// that installs a copy of itself and execs it.
#include "platform/update/start_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/update/start_report.h"
#include "tests/platform/update/update_fixtures.h"
#include "tests/support/temp_dir.h"

namespace karvo::update {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::write_file;

// The previous program records the arguments it was started with.
const std::string kRecordingProgram = "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"\n";

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(StartWatch, ThePreviousProgramComesBackUnlessTheNewOneShowsItsWindow) {
  const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "update_start_watch_helper";
  const struct {
    const char* mode;
    const char* bound_ms;
    bool previous_back;
  } cases[] = {
      {"exits", "60000", true},   // ends at once: the closed pipe says so, long before the bound
      {"forks", "60000", true},   // ends at once, while a child it left holds the pipe open
      {"silent", "1000", true},   // never shows its window: ended at the bound
      {"shows", "60000", false},  // the update is done
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir dir;
    const fs::path target = dir / "app" / "Karvo_Store.AppImage";
    write_file(target, kRecordingProgram);
    fs::permissions(target, fs::perms(0755));
    const fs::path marker = dir / "started";

    const pid_t restart = ::fork();
    ASSERT_GE(restart, 0);
    if (restart == 0) {
      ::execl(helper.c_str(), helper.c_str(), "restart", target.c_str(), helper.c_str(), c.bound_ms, c.mode,
              marker.c_str(), nullptr);
      ::_exit(127);
    }
    // The restarted process ends by itself, or at the watcher's hand.
    int status = 0;
    ASSERT_EQ(::waitpid(restart, &status, 0), restart);
    // What the new program left behind goes once the row is done.
    struct LeftBehind {
      pid_t pid = 0;
      ~LeftBehind() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } left_behind;
    if (const fs::path child = marker.native() + ".child"; fs::exists(child)) left_behind.pid = std::stoi(read_file(child));
    EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGKILL) << status;

    const auto only_the_program = [&] {
      return std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()) == 1;
    };
    if (c.previous_back) {
      ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }));
      EXPECT_EQ(read_file(marker), std::string("new ") + c.mode + " " + marker.native() + "\n");
      EXPECT_EQ(read_file(target), kRecordingProgram);
    } else {
      EXPECT_EQ(read_file(target), read_file(helper));
      EXPECT_FALSE(fs::exists(marker));
    }
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_TRUE(wait_for(only_the_program)) << "the previous program's folder stays";
  }
}

// Only the pipe that a restart made takes the report: a value inherited or
// planted names nothing that is written to, and the variable goes either way.
TEST(StartReport, TakesOnlyThePipeThatTheVariableNames) {
  const std::string name(kStartReportVariable);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(ends[1], &info), 0);
  const std::string inode = std::to_string(info.st_ino);
  const struct {
    const char* what;
    std::string value;
    bool reported;
  } cases[] = {
      {"another pipe's inode", std::to_string(ends[1]) + ":" + std::to_string(info.st_ino + 1), false},
      {"the reading end", std::to_string(ends[0]) + ":" + inode, false},
      {"standard output", "1:" + inode, false},
      {"not a number", "x:" + inode, false},
      {"no inode", std::to_string(ends[1]), false},
      {"the pipe's writing end", std::to_string(ends[1]) + ":" + inode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::fcntl(ends[1], F_SETFD, 0), 0);
    ::setenv(name.c_str(), c.value.c_str(), 1);
    take_start_report();
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    if (c.reported) {
      EXPECT_EQ(::fcntl(ends[1], F_GETFD), FD_CLOEXEC) << "a game would inherit it";
    }
    report_started();
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), c.reported ? 1 : -1);
  }
  ::close(ends[0]);
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1) << "closed once reported";
}

}  // namespace
}  // namespace karvo::update
