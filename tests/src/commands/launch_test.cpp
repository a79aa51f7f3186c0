/*
 * Tests launch_game through the dispatcher. Each case records a game with GameFixture, makes its
 * program a shell script that writes facts about its own process to a report file, calls
 * "launch_game", and then polls that report. The game runs on its own, so the report is polled
 * until complete runs appear. Besides the process the game receives, the tests cover refusals of
 * launch paths that end outside the version folder, the order of those refusals, and how
 * lastPlayed is stamped and saved.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/base/open_file_limit.h"
#include "src/clock.h"
#include "tests/src/commands/game_fixture.h"
#include "tests/support/file_limit.h"

namespace karvo::test {
namespace {

using nlohmann::json;

// The game records what it sees of its own process into `report`, one
// "key value" per line, then "end". $$ is the game process itself.
std::string reporting_game(const std::filesystem::path& report) {
  // The descriptor list is taken before the braced block, so the block's redirection into
  // "$out.$$" does not appear in it. A SigIgn line "SigIgn:\t0…" loses its tab and gets its colon
  // turned into a space, giving the key "SigIgn". "read line" on an empty stdin gives the line
  // "stdin eof", read back as key "stdin" and value "eof".
  return "#!/bin/sh\n"
         "out='" +
         report.string() +
         "'\n"
         "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
         "fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)\n"
         "{\n"
         "  echo \"pid $$\"\n"
         "  echo \"pgid $(cut -d' ' -f5 /proc/$$/stat)\"\n"
         "  echo \"args $#\"\n"
         "  echo \"cwd $(pwd -P)\"\n"
         "  echo \"nofile $(ulimit -Sn)\"\n"
         "  if read line; then echo 'stdin data'; else echo 'stdin eof'; fi\n"
         "  echo \"fd0 $fd0\"; echo \"fd1 $fd1\"; echo \"fd2 $fd2\"\n"
         "  echo \"fds $fds\"\n"
         "  grep SigIgn /proc/$$/status | tr -d '\\t' | sed 's/:/ /'\n"
         "  grep SigBlk /proc/$$/status | tr -d '\\t' | sed 's/:/ /'\n"
         "  echo end\n"
         "} > \"$out.$$\"\n"
         // One write per run, so that two games running at once do not interleave.
         "cat \"$out.$$\" >> \"$out\"\n";
}

// Waits until the report holds `runs` complete runs; answers each run's lines.
std::vector<std::map<std::string, std::string>> wait_for_reports(const std::filesystem::path& report,
                                                                 std::size_t runs = 1) {
  // Every pass rereads the whole file and rebuilds the result from scratch. Lines after the last
  // "end" belong to a run still being written and are not counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::map<std::string, std::string>> found;
  while (std::chrono::steady_clock::now() < deadline) {
    found.clear();
    std::istringstream lines(read_file(report));
    std::map<std::string, std::string> run;
    for (std::string line; std::getline(lines, line);) {
      if (line == "end") {
        found.push_back(run);
        run.clear();
        continue;
      }
      const auto space = line.find(' ');
      // The key is the text before the first space and the value is the rest. For example, "cwd
      // /tmp/a b" gives key "cwd" and value "/tmp/a b". A line with no space gives an empty value.
      run[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    if (found.size() >= runs) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 10 seconds the partial result is returned, so the caller's size assertion stops the
  // test.
  ADD_FAILURE() << "the game did not report " << runs << " run(s): " << read_file(report);
  return found;
}

class LaunchTest : public GameFixture {
 protected:
  // The test process ignores SIGPIPE, as the launcher does, so the first test can check that the
  // game does not inherit this.
  void SetUp() override { ignore_sigpipe(); }

  // The arguments body is {"gameId": id}. A successful launch answers the JSON text "null".
  Answer launch(const std::string& id) { return call("launch_game", json{{"gameId", id}}); }

  // An installed game whose program is the reporting script.
  void add_reporting_game(const std::string& id, const std::string& launch_path = "run.sh") {
    add_game(id, "1.0", launch_path);
    write_program(version_dir(id) / launch_path, reporting_game(report));
  }

  // The report lives in the temporary folder, outside the data root. Each run also leaves
  // "report.txt.<pid>" beside it.
  std::filesystem::path report = dir / "report.txt";
};

TEST_F(LaunchTest, StartsTheGameDetachedWithNullStreamsInItsOwnGroup) {
  add_reporting_game("g", "bin/run.sh");

  // A descriptor the launcher left inheritable must not reach the game.
  const int leaked = ::dup2(::open("/dev/zero", O_RDONLY), 57);
  // dup2 returns the new descriptor, so 57 means the copy sits exactly where the game's descriptor
  // list is searched.
  ASSERT_EQ(leaked, 57);
  const auto before = unix_now();
  ASSERT_EQ(launch("g").json, "null");
  ASSERT_EQ(launch("g").json, "null");  // a second copy runs beside the first
  // Both copies append to the same report, and each writes its run in one piece.
  const auto runs = wait_for_reports(report, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].at("pid"), runs[1].at("pid"));
  for (const auto& run : runs) {
    // A process group id equal to the pid means the game leads a group of its own, separate from
    // the test's group.
    EXPECT_EQ(run.at("pgid"), run.at("pid"));
    EXPECT_NE(run.at("pgid"), std::to_string(::getpgrp()));
    EXPECT_EQ(run.at("args"), "0");
    // add_game records an installDir under "/somewhere/else", yet the game starts in the folder of
    // its program under the data root, here the "bin" folder.
    EXPECT_EQ(run.at("cwd"), std::filesystem::canonical(version_dir("g") / "bin").string());
    EXPECT_EQ(run.at("stdin"), "eof");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(run.at(fd), "/dev/null") << fd;
    // tr leaves a space after every entry, including the last one, so "57 " finds descriptor 57
    // wherever it is listed.
    EXPECT_EQ(run.at("fds").find("57 "), std::string::npos) << run.at("fds");
    // SIGPIPE (bit 13) is ignored by the launcher but not by the game.
    EXPECT_EQ(std::stoull(run.at("SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    // SigBlk is a hex mask, and zero means no signal is blocked in the game.
    EXPECT_EQ(std::stoull(run.at("SigBlk"), nullptr, 16), 0u);
  }
  ::close(leaked);
  // After both launches the test process still ignores SIGPIPE, so the reset happened only in the
  // game.
  struct sigaction own;
  ::sigaction(SIGPIPE, nullptr, &own);
  EXPECT_EQ(own.sa_handler, SIG_IGN);

  // The stamp is unix time taken during the call, so it lies between "before" and a reading taken
  // afterwards.
  const auto played = shared->library.lock()->games.at("g").lastPlayed;
  ASSERT_TRUE(played);
  EXPECT_GE(*played, before);
  EXPECT_LE(*played, unix_now());
  // The stamp is also written to library.json and reads back equal.
  const auto saved = parse_library(read_file(root / "library.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->games.at("g").lastPlayed, played);
}

// Start-up raises the launcher's own soft open-file limit; a game gets the one
// the launcher was started with.
TEST_F(LaunchTest, TheGameGetsTheOpenFileLimitTheLauncherWasStartedWith) {
  // The soft limit starts at 200. If raise_open_file_limit cannot lift it above 200, there is no
  // difference to observe, and the test is skipped.
  const SoftFileLimit given(200);
  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur <= 200) GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";

  add_reporting_game("g");
  ASSERT_EQ(launch("g").json, "null");
  const auto runs = wait_for_reports(report);
  ASSERT_EQ(runs.size(), 1u);
  // The game reports 200, not the raised limit the test process now has.
  EXPECT_EQ(runs[0].at("nofile"), "200");
}

TEST_F(LaunchTest, ALinkInsideStartsItsTargetInTheTargetsFolder) {
  add_game("g", "1.0", "run");
  write_program(version_dir("g") / "real" / "deep" / "game.sh", reporting_game(report));
  // A relative link is read from its own folder, so "run" leads to real/deep/game.sh inside the
  // version folder.
  std::filesystem::create_symlink("real/deep/game.sh", version_dir("g") / "run");
  // The version folder itself reached through a link is fine too.
  std::filesystem::rename(version_dir("g"), dir / "stored");
  std::filesystem::create_directory_symlink(dir / "stored", version_dir("g"));

  ASSERT_EQ(launch("g").json, "null");
  const auto runs = wait_for_reports(report);
  ASSERT_EQ(runs.size(), 1u);
  // The expected working folder is the target's folder, and its canonical path runs through
  // "stored".
  EXPECT_EQ(runs[0].at("cwd"), std::filesystem::canonical(dir / "stored" / "real" / "deep").string());
}

TEST_F(LaunchTest, RefusesWhatDoesNotResolveInsideTheVersionFolder) {
  write_program(dir / "outside.sh", reporting_game(report));
  std::filesystem::create_directories(dir / "outside-dir");
  write_program(dir / "outside-dir" / "run.sh", reporting_game(report));

  struct Case {
    const char* id;
    const char* launch;
    const char* error;
  };
  // "climbs" and "absolute" are refused by their text alone. The link cases are refused after
  // resolving. "no-program" and "dangling" resolve to nothing.
  const Case cases[] = {
      {"file-link", "run", "Refusing to launch outside the install folder"},
      {"dir-link", "bin/run.sh", "Refusing to launch outside the install folder"},
      {"sibling", "run", "Refusing to launch outside the install folder"},
      {"climbs", "../other/run.sh", "Invalid launch path"},
      {"absolute", "/bin/sh", "Invalid launch path"},
      {"no-program", "missing.sh", "The game files are missing"},
      {"dangling", "run", "The game files are missing"},
  };
  for (const auto& c : cases) add_game(c.id, "1.0", c.launch);
  std::filesystem::create_symlink(dir / "outside.sh", version_dir("file-link") / "run");
  std::filesystem::create_directory_symlink(dir / "outside-dir", version_dir("dir-link") / "bin");
  // "1.0-old" starts with "1.0" as text but is not inside it.
  write_program(version_dir("sibling", "1.0-old") / "run", reporting_game(report));
  std::filesystem::create_symlink("../1.0-old/run", version_dir("sibling") / "run");
  // The target of "climbs" exists, so the refusal must come from the path text and not from a
  // missing file.
  write_program(version_dir("climbs").parent_path() / "other" / "run.sh", reporting_game(report));
  std::filesystem::create_symlink("gone.sh", version_dir("dangling") / "run");

  for (const auto& c : cases) EXPECT_EQ(error_text(launch(c.id)), c.error) << c.id;
  EXPECT_EQ(error_text(launch("not-installed")), "This game is not installed");
  // "not-installed" is a valid id with no record. "../g" already breaks the identifier rule.
  EXPECT_EQ(error_text(launch("../g")), "Invalid game id");
  // add_game never saves, so an absent library.json shows that no refused launch saved anything.
  EXPECT_FALSE(std::filesystem::exists(root / "library.json"));
  for (const auto& c : cases) EXPECT_FALSE(shared->library.lock()->games.at(c.id).lastPlayed) << c.id;
}

TEST_F(LaunchTest, AMissingVersionFolderComesBeforeTheLaunchPath) {
  add_game("g", "1.0", "/bin/sh");
  std::filesystem::remove_all(version_dir("g"));
  // "/bin/sh" alone would give "Invalid launch path", but the missing folder is reported first.
  EXPECT_EQ(error_text(launch("g")), "The game files are missing");
}

TEST_F(LaunchTest, AProgramThatCannotRunIsReportedWithTheSystemsText) {
  add_game("plain", "1.0", "game.bin");
  write_file(version_dir("plain") / "game.bin", "#!/bin/sh\nexit 0\n");
  ::chmod((version_dir("plain") / "game.bin").c_str(), 0644);
  add_game("folder", "1.0", "bin");
  std::filesystem::create_directories(version_dir("folder") / "bin");

  // The script lacks its execute bit, and "folder" names a directory. Both fail to start with the
  // system's permission error in the form "(os error 13)".
  EXPECT_EQ(error_text(launch("plain")), "Could not start the game: Permission denied (os error 13)");
  EXPECT_EQ(error_text(launch("folder")), "Could not start the game: Permission denied (os error 13)");
  EXPECT_FALSE(shared->library.lock()->games.at("plain").lastPlayed);
  EXPECT_FALSE(std::filesystem::exists(root / "library.json"));
}

TEST_F(LaunchTest, AFailedSaveStillStartsTheGame) {
  add_reporting_game("g");
  // A folder in the way of the temporary sibling fails the save, even as root.
  std::filesystem::create_directories(root / "library.json.tmp" / "x");

  EXPECT_EQ(launch("g").json, "null");
  EXPECT_EQ(wait_for_reports(report).size(), 1u);
  // The failed save still leaves lastPlayed set in memory.
  EXPECT_TRUE(shared->library.lock()->games.at("g").lastPlayed);
  EXPECT_FALSE(std::filesystem::exists(root / "library.json"));
}

TEST_F(LaunchTest, IgnoresTheJobsTable) {
  add_reporting_game("g");
  // An unfinished job for the same id does not block the launch.
  add_job("g", JobPhase::Extracting);
  EXPECT_EQ(launch("g").json, "null");
  EXPECT_EQ(wait_for_reports(report).size(), 1u);
}

}  // namespace
}  // namespace karvo::test
