// The install task end to end: a real HTTPS server, real archives, the real
// data root in a temporary folder.
#include <sys/stat.h>

#include "config/settings.h"
#include "src/commands.h"
#include "src/install_leftovers.h"
#include "src/library.h"
#include "src/placing.h"
#include "tests/src/install/install_fixture.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

class InstallTask : public InstallFixture {
 protected:
  // The final status, after checking what every outcome shares: the partial
  // file is gone and the job in the table matches the last event.
  JobStatus finish(const std::string& game_id) {
    const JobStatus last = wait_for_end(game_id);
    EXPECT_FALSE(fs::exists(partial_of(game_id))) << "the partial file survived";
    EXPECT_EQ(job_of(game_id), last);
    return last;
  }

  JobStatus install_and_finish(const InstallArgs& args) {
    auto started = install(args);
    EXPECT_TRUE(started) << started.error();
    return finish(args.game_id);
  }
};

std::string game_zip() {
  return make_zip({{"Game-1.0/Game.x86_64", "#!/bin/sh\necho hi\n", 0644},
                   {"Game-1.0/bin/start", "start", 0644},
                   {"Game-1.0/data/level1.dat", std::string(5000, 'L')},
                   {"Game-1.0/README.txt", "read me"}});
}

TEST_F(InstallTask, AZipIsInstalledRecordedAndReportedInOrder) {
  const std::string zip = game_zip();
  server.route("/game.zip", Route::bytes(zip));
  InstallArgs args;
  args.size = 12;  // the announced length wins
  args.launch = "./Game-1.0/bin/start";
  args.sha256 = sha256_of(zip);
  for (auto& c : *args.sha256) c = static_cast<char>(std::toupper(c));

  const JobStatus last = install_and_finish(args);
  ASSERT_EQ(last.phase, JobPhase::Done) << to_string(last);

  // The record, in memory and in the file.
  const auto version_dir = game_folder("game") / "1.0";
  LibraryState library = *shared->library.lock();
  ASSERT_EQ(library.games.count("game"), 1u);
  const InstalledGame& game = library.games["game"];
  EXPECT_EQ(game.title, "A Game");
  EXPECT_EQ(game.version, "1.0");
  EXPECT_EQ(game.launch, "Game-1.0/bin/start");
  EXPECT_EQ(fs::path(game.installDir), version_dir);
  auto saved = parse_library(read_file(root / "library.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, library);

  // Launchable: the program is there and executable.
  struct stat info {};
  ASSERT_EQ(::stat((version_dir / "Game-1.0/bin/start").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & 0111, 0u);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(game_folder("game")), {}),
            std::vector<fs::path>{version_dir});

  // The events: total at the response, the count at the end of the body,
  // verifying, extracting from 0/0 to its total, done; throttled counts may
  // come between but never out of order.
  const std::uint64_t n = zip.size();
  const auto events = events_of("game");
  ASSERT_GE(events.size(), 6u);
  const std::uint64_t unpacked = events.back().total;
  EXPECT_EQ(unpacked, 18u + 5u + 5000u + 7u);
  std::vector<JobStatus> milestones;
  for (const auto& e : events) {
    const bool throttled = (e.phase == JobPhase::Downloading && e.received > 0 && e.received < n) ||
                           (e.phase == JobPhase::Extracting && e.received > 0 && e.received < e.total);
    // The last entry's own count may equal the final count: said twice.
    const bool repeated = !milestones.empty() && milestones.back() == e;
    if (!throttled && !repeated) milestones.push_back(e);
  }
  const std::vector<JobStatus> expected = {
      {"game", JobPhase::Downloading, 0, n, std::nullopt},
      {"game", JobPhase::Downloading, n, n, std::nullopt},
      {"game", JobPhase::Verifying, 0, 0, std::nullopt},
      {"game", JobPhase::Extracting, 0, 0, std::nullopt},
      {"game", JobPhase::Extracting, unpacked, unpacked, std::nullopt},
      {"game", JobPhase::Done, unpacked, unpacked, std::nullopt},
  };
  EXPECT_EQ(milestones, expected);

  // The request went out with the launcher's user agent.
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "KarvoStore/0.1.0");
}

TEST_F(InstallTask, TheTotalComesFromTheAnnouncedLengthElseTheSizeElseNothing) {
  const std::string program(3000, 'p');
  struct Case {
    Route::Length length;
    std::optional<std::uint64_t> size;
    std::uint64_t total_at_response;
  } cases[] = {
      {Route::Length::Exact, 999, 3000},
      {Route::Length::Chunked, 999, 999},
      {Route::Length::None, 5000, 5000},
      {Route::Length::Chunked, std::nullopt, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "game" + std::to_string(i++);
    SCOPED_TRACE(id);
    server.route("/" + id + ".bin", Route::bytes(program, c.length));
    InstallArgs args;
    args.game_id = id;
    args.url = "https://cdn.karvo.gg/" + id + ".bin";
    args.size = c.size;
    EXPECT_EQ(install_and_finish(args).phase, JobPhase::Done);
    const auto events = events_of(id);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (JobStatus{id, JobPhase::Downloading, 0, c.total_at_response, std::nullopt}));
    // The end of the body: the count, and a total at least as large.
    JobStatus end;
    for (const auto& e : events)
      if (e.phase == JobPhase::Downloading) end = e;
    EXPECT_EQ(end.received, 3000u);
    EXPECT_EQ(end.total, std::max<std::uint64_t>(c.total_at_response, 3000));
  }
}

TEST_F(InstallTask, StatusesOutside2xxFailWithoutReadingTheBody) {
  const std::pair<int, std::string> cases[] = {
      {304, "Download failed: the server answered 304 Not Modified"},
      {404, "Download failed: the server answered 404 Not Found"},
      {500, "Download failed: the server answered 500 Internal Server Error"},
      {302, "Download failed: the server answered 302 Found"},  // no Location: not followed
      {599, "Download failed: the server answered 599 <unknown status code>"},
  };
  for (const auto& [status, sentence] : cases) {
    SCOPED_TRACE(status);
    Route route = Route::bytes("not a game");
    route.status = status;
    server.route("/game.zip", route);
    EXPECT_EQ(install_and_finish(InstallArgs{}).error, sentence);
    EXPECT_TRUE(fs::is_directory(root / "tmp"));
    EXPECT_FALSE(fs::exists(game_folder("game")));
  }
}

TEST_F(InstallTask, AnEmptyNoContentAnswerHashesAsTheEmptyInput) {
  server.route("/game.zip", Route::status_only(204));
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  InstallArgs args;
  args.sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
  EXPECT_EQ(install_and_finish(args).error, "The download is corrupted (checksum mismatch). Try again.");
  // With the empty input's digest the check passes and the empty file goes on
  // as a program of its own.
  args.sha256 = empty_digest;
  EXPECT_EQ(install_and_finish(args).phase, JobPhase::Done);
  EXPECT_EQ(fs::file_size(game_folder("game") / "1.0" / "game.zip"), 0u);
}

TEST_F(InstallTask, RedirectsAreFollowedFourTimesAndOnlyToAllowedHosts) {
  const std::string bucket_host =
      std::string(config::download_bucket) + ".s3.eu-west-1." + std::string(config::s3_domain);
  server.route("/h0", Route::redirect("https://cdn.karvo.gg/h1"));
  server.route("/h1", Route::redirect("https://" + bucket_host + "/h2", 301));
  server.route("/h2", Route::redirect("/h3", 307));
  server.route("/h3", Route::redirect("https://karvo.gg/h4", 308));
  server.route("/h4", Route::bytes("the program"));
  InstallArgs args;
  args.url = "https://karvo.gg/h0";
  EXPECT_EQ(install_and_finish(args).phase, JobPhase::Done);
  EXPECT_EQ(server.requests().size(), 5u);

  // One hop more: the fifth redirect ends it, naming the URL that sent it.
  server.route("/h4", Route::redirect("https://karvo.gg/h5"));
  server.route("/h5", Route::bytes("never fetched"));
  EXPECT_EQ(install_and_finish(args).error,
            "Download failed: error following redirect for url (https://karvo.gg/h4)");

  const std::pair<std::string, std::string> refused[] = {
      {"http://karvo.gg/plain", "https://karvo.gg/to-http"},
      {"https://other.example/x", "https://karvo.gg/to-other"},
      {"https://karvo.gg:8443/x", "https://karvo.gg/to-port"},
  };
  for (const auto& [target, from] : refused) {
    SCOPED_TRACE(target);
    const std::string path = from.substr(std::string("https://karvo.gg").size());
    server.route(path, Route::redirect(target));
    args.url = from;
    EXPECT_EQ(install_and_finish(args).error,
              "Download failed: error following redirect for url (" + from + ")");
  }
  for (const auto& request : server.requests()) EXPECT_NE(request.host, "other.example");
}

TEST_F(InstallTask, AStalledBodyIsInterruptedButASlowOneIsNot) {
  read_timeout = std::chrono::seconds(3);
  Route stalled = Route::bytes(std::string(100'000, 's'));
  stalled.stall_after = 30'000;
  stalled.stall = 7;
  server.route("/stalled.bin", stalled);
  Route slow = Route::bytes(std::string(4000, 't'));
  slow.chunk = 1000;
  slow.interval = 1;
  server.route("/slow.bin", slow);

  InstallArgs args;
  args.url = "https://karvo.gg/stalled.bin";
  EXPECT_EQ(install_and_finish(args).error, "Download interrupted: error decoding response body");
  args.url = "https://karvo.gg/slow.bin";
  EXPECT_EQ(install_and_finish(args).phase, JobPhase::Done);
}

TEST_F(InstallTask, ABodyCutShortIsAnInterruption) {
  Route cut = Route::bytes(std::string(100'000, 'c'));
  cut.close_after = 40'000;
  server.route("/game.zip", cut);
  EXPECT_EQ(install_and_finish(InstallArgs{}).error, "Download interrupted: error decoding response body");
}

TEST_F(InstallTask, ACancelDuringTheDownloadLeavesInstalledVersionsAlone) {
  write_file(game_folder("game") / "0.9" / "old.bin", "old version");
  Route trickle = Route::bytes(std::string(400'000, 'x'));
  trickle.chunk = 2000;
  trickle.interval = 0.02;
  server.route("/game.zip", trickle);
  ASSERT_TRUE(install(InstallArgs{}));
  wait_for_event("game", [](const JobStatus& s) { return s.received > 0; });
  EXPECT_TRUE(fs::exists(partial_of("game")));
  cancel("game");
  const JobStatus last = finish("game");
  EXPECT_EQ(last.phase, JobPhase::Cancelled);
  EXPECT_EQ(last.error, std::nullopt);
  EXPECT_EQ(read_file(game_folder("game") / "0.9" / "old.bin"), "old version");
  EXPECT_EQ(std::distance(fs::directory_iterator(game_folder("game")), {}), 1);
  EXPECT_TRUE(shared->library.lock()->games.empty());
}

TEST_F(InstallTask, ACancelEndsAStalledDownloadAtOnce) {
  Route stalled = Route::bytes(std::string(100'000, 's'));
  stalled.stall_after = 30'000;
  stalled.stall = 30;
  server.route("/game.zip", stalled);
  ASSERT_TRUE(install(InstallArgs{}));
  wait_for_event("game", [](const JobStatus& s) { return s.total == 100'000; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the stall
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel("game");
  const JobStatus last = finish("game");
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_EQ(last.phase, JobPhase::Cancelled);
  EXPECT_EQ(last.error, std::nullopt);
  // libcurl asks at least once a second; the stall would last 30 s.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(InstallTask, ACancelIsSeenBetweenArchiveEntries) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 20; ++i)
    entries.push_back({"file" + std::to_string(i) + ".bin", std::string(10'000, 'e')});
  entries.push_back({"run.x86_64", "program"});
  server.route("/game.zip", Route::bytes(make_zip(entries)));
  // Set on the unpacking thread, right when the extracting phase opens.
  on_event = [this](const JobStatus& s) {
    if (s.phase == JobPhase::Extracting) cancel(s.game_id);
  };
  const JobStatus last = install_and_finish(InstallArgs{});
  EXPECT_EQ(last.phase, JobPhase::Cancelled);
  EXPECT_EQ(last.error, std::nullopt);
  EXPECT_FALSE(fs::exists(game_folder("game") / ".staging"));
  EXPECT_FALSE(fs::exists(game_folder("game") / "1.0"));
}

TEST_F(InstallTask, ASecondInstallOfTheSameGameWaitsForTheFirstToEnd) {
  Route slow = Route::bytes(std::string(20'000, 'x'));
  slow.delay = 2;
  server.route("/game.zip", slow);
  ASSERT_TRUE(install(InstallArgs{}));
  EXPECT_EQ(install(InstallArgs{}), fail("This game is already being installed"));

  // Another game meanwhile runs beside it.
  server.route("/other.bin", Route::bytes("other program"));
  InstallArgs other;
  other.game_id = "other";
  other.url = "https://karvo.gg/other.bin";
  ASSERT_TRUE(install(other));
  EXPECT_EQ(finish("other").phase, JobPhase::Done);
  EXPECT_TRUE(is_active(job_of("game").phase));

  EXPECT_EQ(finish("game").phase, JobPhase::Done);
  Route late = Route::status_only(404);
  late.delay = 1;
  server.route("/game.zip", late);
  ASSERT_TRUE(install(InstallArgs{}));
  // The new job replaced the old one and starts afresh.
  EXPECT_EQ(job_of("game"), (JobStatus{"game", JobPhase::Downloading, 0, 0, std::nullopt}));
  const JobStatus last = finish("game");
  EXPECT_EQ(last.error, "Download failed: the server answered 404 Not Found");
  EXPECT_EQ(shared->library.lock()->games.size(), 2u);
}

TEST_F(InstallTask, ANewVersionReplacesTheOldOne) {
  server.route("/v1.zip", Route::bytes(make_zip({{"game.x86_64", "version one"}})));
  server.route("/v2.zip", Route::bytes(make_zip({{"game.x86_64", "version two"}})));
  InstallArgs args;
  args.url = "https://karvo.gg/v1.zip";
  ASSERT_EQ(install_and_finish(args).phase, JobPhase::Done);
  write_file(game_folder("game") / ".staging" / "left-over", "x");
  write_file(game_folder("game") / "stray.txt", "x");

  args.version = "2.0";
  args.url = "https://karvo.gg/v2.zip";
  ASSERT_EQ(install_and_finish(args).phase, JobPhase::Done);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(game_folder("game")), {}),
            std::vector<fs::path>{game_folder("game") / "2.0"});
  EXPECT_EQ(read_file(game_folder("game") / "2.0" / "game.x86_64"), "version two");
  EXPECT_EQ(shared->library.lock()->games.at("game").version, "2.0");
  EXPECT_EQ(parse_library(read_file(root / "library.json"))->games.at("game").version, "2.0");
}

// A failed save leaves the library and the disk as the file records them, so
// that a later install, cancelled or not, never removes the copy the file
// needs: here a repair whose copy names another program, then a retry
// cancelled while it unpacks, then the next start.
TEST_F(InstallTask, AFailedSavePutsTheSavedRecordAndItsCopyBack) {
  const std::string first = make_zip({{"run", "#!/bin/sh\nexit 0\n", 0755}, {"data/a.pck", "level a"}});
  std::vector<ZipEntry> other_program = {{"start", "#!/bin/sh\nexit 0\n", 0755}};
  for (int i = 0; i < 20; ++i)
    other_program.push_back({"data/" + std::to_string(i), std::string(10'000, 'n')});
  server.route("/first.zip", Route::bytes(first));
  server.route("/other.zip", Route::bytes(make_zip(other_program)));
  const auto blocker = root / "library.json.tmp" / "blocker";
  for (const bool can_swap : {true, false}) {
    SCOPED_TRACE(can_swap ? "swapped" : "moved aside");
    placing_hooks.cannot_exchange = !can_swap;
    InstallArgs args;
    args.url = "https://karvo.gg/first.zip";
    ASSERT_EQ(install_and_finish(args).phase, JobPhase::Done);
    const InstalledGame saved = shared->library.lock()->games.at("game");

    // A folder where the temporary sibling must go makes the save fail.
    fs::create_directories(blocker);
    args.url = "https://karvo.gg/other.zip";
    const JobStatus failed = install_and_finish(args);
    EXPECT_EQ(failed.phase, JobPhase::Error);
    EXPECT_TRUE(failed.error && failed.error->find("os error") != std::string::npos) << to_string(failed);
    EXPECT_EQ(shared->library.lock()->games.at("game"), saved);
    EXPECT_EQ(read_file(game_folder("game") / "1.0" / "data" / "a.pck"), "level a");
    EXPECT_FALSE(fs::exists(game_folder("game") / "1.0" / "start"));

    on_event = [this](const JobStatus& s) {
      if (s.phase == JobPhase::Extracting) cancel(s.game_id);
    };
    EXPECT_EQ(install_and_finish(args).phase, JobPhase::Cancelled);
    on_event = nullptr;

    // The next start.
    const LibraryFile file = read_library_file(root.path());
    set_aside_install_leftovers(root.path(), file.library).run();
    Shared restarted(root.path(), file.library);
    EXPECT_EQ(restarted.library.lock()->games.at("game"), saved);
    EXPECT_EQ(read_file(game_folder("game") / "1.0" / "data" / "a.pck"), "level a");
    EXPECT_TRUE(launch_game(restarted, "game"));
    fs::remove_all(root / "library.json.tmp");
  }
  placing_hooks = {};
}

// The first install of a game: nothing is recorded, in memory or on disk.
TEST_F(InstallTask, AFailedSaveOfAFirstInstallRecordsNothing) {
  server.route("/game.zip", Route::bytes(make_zip({{"game.x86_64", "program"}})));
  fs::create_directories(root / "library.json.tmp" / "blocker");
  const JobStatus last = install_and_finish(InstallArgs{});
  EXPECT_EQ(last.phase, JobPhase::Error);
  EXPECT_TRUE(shared->library.lock()->games.empty());
  EXPECT_EQ(installed_games(*shared), "[]");
  EXPECT_FALSE(fs::exists(game_folder("game") / "1.0"));
}

// What an archive or an earlier run puts in the way opens nothing to others
// and never ends as an install that cannot start.
TEST_F(InstallTask, ArchiveModesNamesAndALinkAtThePartialFileAreKeptInBounds) {
  const mode_t old_mask = ::umask(022);
  TempDir outside;
  write_file(outside / "precious", "precious");
  const std::string program = "#!/bin/sh\n";
  constexpr unsigned on_unix = 3, on_msdos = 0, dos_archive_bit = 0x20;
  const std::vector<RawZipEntry> modes_archive = {{"game.x86_64", on_unix, 0100755u << 16, program},
                                                  {"data/", on_unix, 040777u << 16, ""},
                                                  {"data/libgame.so", on_unix, 0100777u << 16, "library"},
                                                  {"data/notes.txt", on_unix, 0100666u << 16, "notes"}};
  struct Case {
    std::string id;
    std::vector<RawZipEntry> entries;
    bool link_at_partial;
    std::optional<std::string> error;
    std::map<std::string, unsigned> modes;  // below the version folder
    mode_t mask = 022;
  } cases[] = {
      // Modes from the archive, less the umask.
      {"modes",
       modes_archive,
       false,
       std::nullopt,
       {{"data", 0755}, {"data/libgame.so", 0755}, {"data/notes.txt", 0644}}},
      // A mask that takes the owner's own bits: the owner keeps what it needs
      // to fill, walk and remove what it made; the rest stays masked.
      {"owner-masked",
       modes_archive,
       false,
       std::nullopt,
       {{"..", 0700},
        {".", 0700},
        {"game.x86_64", 0700},
        {"data", 0700},
        {"data/libgame.so", 0700},
        {"data/notes.txt", 0600}},
       0277},
      // Made on Windows: the backslashes stay in the names, which no launch
      // path may hold.
      {"windows",
       {{"Game\\bin\\game.x86_64", on_msdos, dos_archive_bit, program},
        {"Game\\data\\level.pck", on_msdos, dos_archive_bit, "level"}},
       false,
       "This download has no program to launch for your system",
       {}},
      // A link where the partial file goes, left to a file outside.
      {"link",
       {{"game.x86_64", on_unix, 0100755u << 16, program}},
       true,
       std::nullopt,
       {{"game.x86_64", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ::umask(c.mask);
    server.route("/" + c.id + ".zip", Route::bytes(make_raw_zip(c.entries)));
    if (c.link_at_partial) {
      fs::create_directories(root / "tmp");
      fs::create_symlink(outside / "precious", partial_of(c.id));
    }
    InstallArgs args;
    args.game_id = c.id;
    args.url = "https://karvo.gg/" + c.id + ".zip";
    const JobStatus last = install_and_finish(args);
    EXPECT_EQ(last.phase, c.error ? JobPhase::Error : JobPhase::Done);
    EXPECT_EQ(last.error, c.error);
    const fs::path version = game_folder(c.id) / "1.0";
    if (c.error) {
      EXPECT_TRUE(fs::is_empty(game_folder(c.id)));
      EXPECT_EQ(shared->library.lock()->games.count(c.id), 0u);
    }
    for (const auto& [path, mode] : c.modes) {
      struct stat info {};
      ASSERT_EQ(::lstat((version / path).c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, mode) << path;
    }
  }
  EXPECT_EQ(read_file(outside / "precious"), "precious");
  ::umask(old_mask);
}

TEST_F(InstallTask, AFolderTmpThatCannotBeMadeFailsBeforeAnyRequest) {
  write_file(root / "tmp", "a file where the folder goes");
  const JobStatus last = install_and_finish(InstallArgs{});
  EXPECT_EQ(last.error, "File exists (os error 17)");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace karvo::test
