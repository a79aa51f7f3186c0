// The opener against a real desktop setup: a private XDG data and config
// folder whose default programs for folders and https addresses are small
// scripts that record what they were given.
#include "platform/opener/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/app/app.h"
#include "platform/base/open_file_limit.h"
#include "tests/support/file_limit.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

std::string desktop_entry(const std::string& name, const std::string& exec, const std::string& types) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nMimeType=" + types +
         "\nNoDisplay=true\n";
}

// One desktop per test process, set up before GIO reads anything: GIO keeps
// what it has read of the application folders for the life of the process.
struct TestDesktop {
  TempDir dir;
  std::filesystem::path record = dir / "opened.txt";
  std::filesystem::path limit = dir / "limit.txt";  // the soft open-file limit of the last run
  std::filesystem::path group = dir / "group.txt";  // the process and group id of the last run

  TestDesktop() {
    const auto data = dir / "data";
    const auto handler = dir / "handler.sh";
    write_file(handler,
               "#!/bin/sh\nulimit -Sn > '" + limit.string() +
                   "'\nread -r pid name state parent group rest < /proc/$$/stat\necho \"$pid $group\" > '" +
                   group.string() + "'\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    ::chmod(handler.c_str(), 0755);
    write_file(data / "applications" / "karvo-test-opener.desktop",
               desktop_entry("Test folder opener", handler.string() + " %f", "inode/directory;"));
    write_file(data / "applications" / "karvo-test-browser.desktop",
               desktop_entry("Test browser", handler.string() + " %u", "x-scheme-handler/https;"));
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=karvo-test-opener.desktop\n"
               "x-scheme-handler/https=karvo-test-browser.desktop\n");
    EXPECT_EQ(run_command("update-desktop-database '" + (data / "applications").string() + "'"), 0);
    std::filesystem::create_directories(dir / "system");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // Nothing of the machine's own programs or defaults takes part.
    ::setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "system").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }

  // The lines recorded so far, once there are `count` of them; the handler
  // runs detached, so it is waited for.
  std::vector<std::string> opened(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::istringstream text(read_file(record));
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }
};

TestDesktop& desktop() {
  static TestDesktop instance;
  return instance;
}

TEST(Opener, OpensFoldersAndAddressesWithTheDefaultPrograms) {
  auto& test_desktop = desktop();
  const auto folder = test_desktop.dir / "My Games" / "g" / "1.0";
  std::filesystem::create_directories(folder);

  App app;
  opener::install(app);
  ASSERT_TRUE(app.open_path(folder.string())) << app.open_path(folder.string()).error();
  ASSERT_TRUE(app.open_url("https://store.example/library/?a=1"));

  auto lines = test_desktop.opened(2);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], folder.string());
  EXPECT_EQ(lines[1], "https://store.example/library/?a=1");
}

// The launcher raises its own soft open-file limit at start-up; the programs
// it opens things with get the one it was started with.
TEST(Opener, TheDefaultProgramGetsTheOpenFileLimitTheLauncherWasStartedWith) {
  auto& test_desktop = desktop();
  const SoftFileLimit given(200);
  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur <= 200) GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";

  const std::size_t before = test_desktop.opened(0).size();
  ASSERT_TRUE(opener::open_url("https://store.example/limit"));
  ASSERT_EQ(test_desktop.opened(before + 1).size(), before + 1);
  EXPECT_EQ(read_file(test_desktop.limit), "200\n");
}

// A Ctrl+C or a hang-up in the terminal that started the launcher goes to
// the launcher's process group: the programs it opens things with are in
// one of their own.
TEST(Opener, TheDefaultProgramRunsInAProcessGroupOfItsOwn) {
  auto& test_desktop = desktop();
  const std::size_t before = test_desktop.opened(0).size();
  ASSERT_TRUE(opener::open_url("https://store.example/group"));
  ASSERT_EQ(test_desktop.opened(before + 1).size(), before + 1);
  std::istringstream ids(read_file(test_desktop.group));
  pid_t pid = 0, group = 0;
  ASSERT_TRUE(ids >> pid >> group) << read_file(test_desktop.group);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, ::getpgrp());
}

TEST(Opener, FailuresCarryTheDesktopsText) {
  desktop();
  const auto missing = opener::open_path("/nonexistent/karvo/folder");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/karvo/folder"), std::string::npos) << missing.error();

  const auto unhandled = opener::open_url("karvo-no-handler:somewhere");
  ASSERT_FALSE(unhandled);
  EXPECT_FALSE(unhandled.error().empty());
}

}  // namespace
}  // namespace karvo::test
