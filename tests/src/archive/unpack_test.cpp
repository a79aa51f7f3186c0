/*
 * Tests how a downloaded file becomes a game's version folder: the checksum check, extracting a
 * zip or copying a bare program, file modes, links, refusals, cancelling, and the final placing of
 * the folder. Each test builds its input under work_ or takes a fixture archive, calls unpack with
 * a request, and then checks three things: the returned record or error text, the tree under the
 * data root, and the phase reports that the fixture collects in reports_. RefusalTest installs
 * version 1.0 first, so that each refused unpack can be checked to leave no staging folder and the
 * old install unchanged. Some tests set on_report_ to act during the unpack, for example to
 * cancel, or to lock the game folder once extraction reaches its total.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "src/clock.h"
#include "src/folder_entries.h"
#include "tests/src/archive/archive_fixture.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Short names for the two phases that unpack reports. A Report below is read as (phase, amount so
// far, total) through std::get<0..2>.
constexpr JobPhase verifying = JobPhase::Verifying;
constexpr JobPhase extracting = JobPhase::Extracting;

// Returns the link's stored text, not the path it resolves to, so targets are compared exactly as
// they were written.
std::string read_link(const fs::path& path) { return fs::read_symlink(path).string(); }

// An installed version 1.0 that no refused install may touch.
class RefusalTest : public ArchiveTest {
 protected:
  // Overrides the fixture's SetUp to place one prior install, 1.0/keep.txt, which every refusal
  // must leave as it is.
  void SetUp() override { write_file(game_dir() / "1.0" / "keep.txt", "installed"); }

  void expect_untouched() {
    // symlink_status rather than status, so a staging path left behind as a dangling link still
    // counts as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
    // An exact set, so any extra file or folder left anywhere under the root fails the check, not
    // just a changed keep.txt.
    EXPECT_EQ(tree_of(root_.path()),
              (std::set<std::string>{"games", "games/g", "games/g/1.0", "games/g/1.0/keep.txt"}));
    EXPECT_EQ(read_file(game_dir() / "1.0" / "keep.txt"), "installed");
  }
};

TEST_F(ArchiveTest, UnpacksAnInfoZipArchiveAndRecordsTheGame) {
  const fs::path tree = work_ / "tree";
  const std::string script = "#!/bin/sh\necho hi\n";
  std::string level;
  // Appends numbered lines until the text reaches 3u << 20, that is 3 MiB or 3,145,728 bytes. The
  // last line may take it slightly past that.
  for (int i = 0; level.size() < 3u << 20; ++i) level += "level line " + std::to_string(i) + "\n";
  write_file(tree / "Game-1.0" / "Game.x86_64", script);
  fs::permissions(tree / "Game-1.0" / "Game.x86_64", fs::perms(0755));
  write_file(tree / "Game-1.0" / "data" / "level.pck", level);
  // A relative link inside the tree. Its text "level.pck" is what gets checked after extraction.
  fs::create_symlink("level.pck", tree / "Game-1.0" / "data" / "current");
  const fs::path download = info_zip(tree);

  // Taken before the unpack, so installedAt must fall between this and a second clock read made
  // afterwards.
  const std::uint64_t before = unix_now();
  auto game = unpack(download, request());
  ASSERT_TRUE(game) << game.error();

  const fs::path version = game_dir() / "1.0";
  // The total counts file bytes plus the link's text ("level.pck", 9 bytes) and no folders, the
  // same rule dir_size is tested for below.
  const std::uint64_t total = script.size() + level.size() + "level.pck"s.size();
  EXPECT_EQ(game->gameId, "g");
  EXPECT_EQ(game->slug, "the-game");
  EXPECT_EQ(game->title, "The Game");
  EXPECT_EQ(game->version, "1.0");
  EXPECT_EQ(game->installDir, version.string());
  // launch is relative to the version folder and names the executable script, not the data file.
  EXPECT_EQ(game->launch, "Game-1.0/Game.x86_64");
  EXPECT_EQ(game->sizeOnDisk, total);
  EXPECT_GE(game->installedAt, before);
  EXPECT_LE(game->installedAt, unix_now());
  EXPECT_FALSE(game->lastPlayed);

  EXPECT_EQ(read_file(version / "Game-1.0" / "data" / "level.pck"), level);
  EXPECT_EQ(read_link(version / "Game-1.0" / "data" / "current"), "level.pck");
  EXPECT_EQ(mode_of(version / "Game-1.0" / "Game.x86_64"), 0755u);
  // After success the staging folder no longer exists under that name.
  EXPECT_FALSE(fs::exists(staging()));

  // Verifying, then extracting from 0 of 0 up to the total, never past it.
  ASSERT_GE(reports_.size(), 3u);
  EXPECT_EQ(reports_[0], Report(verifying, 0, 0));
  EXPECT_EQ(reports_[1], Report(extracting, 0, 0));
  EXPECT_EQ(reports_.back(), Report(extracting, total, total));
  // Starts at 2 so that each middle report can be compared with the one before it, reports_[1]
  // being (extracting, 0, 0). Every middle report must be in the extracting phase, carry the same
  // total, and never go down.
  for (std::size_t i = 2; i + 1 < reports_.size(); ++i) {
    EXPECT_EQ(std::get<0>(reports_[i]), extracting);
    EXPECT_EQ(std::get<2>(reports_[i]), total);
    EXPECT_LE(std::get<1>(reports_[i - 1]), std::get<1>(reports_[i]));
  }
}

// All five given values must pass. These are: no checksum; upper case surrounded by spaces and a
// newline; a leading U+3000 ideographic space; an empty string; and whitespace only. So case and
// surrounding whitespace are ignored, and a blank value counts as no checksum.
TEST_F(ArchiveTest, ChecksumIsComparedTrimmedAndWithoutCase) {
  write_file(work_ / "program", "#!/bin/sh\n");
  const std::string digest = sha256_hex("#!/bin/sh\n");
  std::string upper = digest;
  // Upper-cases through unsigned char, because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional("  " + upper + "\n"), std::optional("\u3000" + digest),
        std::optional(""s), std::optional(" \t\n"s)}) {
    auto r = request("https://cdn.karvo.gg/files/run");
    r.sha256 = given;
    // The third argument passes the digest of the file's real content.
    EXPECT_TRUE(unpack(work_ / "program", r, digest)) << given.value_or("(none)");
  }
}

TEST_F(RefusalTest, ChecksumMismatchTouchesNoFolder) {
  write_file(work_ / "program", "#!/bin/sh\n");
  auto r = request();
  // A value of the right length (64 hex characters) that does not match, so the refusal comes from
  // the comparison and not from the format.
  r.sha256 = std::string(64, 'a');
  EXPECT_EQ(unpack(work_ / "program", r, sha256_hex("#!/bin/sh\n")).error(),
            "The download is corrupted (checksum mismatch). Try again.");
  // Only the verifying report is made. Extraction never starts.
  EXPECT_EQ(reports_, std::vector{Report(verifying, 0, 0)});
  expect_untouched();
}

TEST_F(ArchiveTest, BareProgramIsCopiedUnderItsSanitizedName) {
  // The literal is split because "\x7fE..." would be read as one longer hex escape: E and F are
  // hex digits.
  write_file(work_ / "download.part",
             "\x7f"
             "ELF binary");
  // A file left in staging from earlier must not reach the install. The exact tree check below
  // shows only the program.
  write_file(staging() / "left-over.txt", "from an earlier failed install");
  // The last path segment becomes the file name: the query is dropped and the "%" of "%20" becomes
  // "_". No percent-decoding happens.
  auto game = unpack(work_ / "download.part", request("https://cdn.karvo.gg/files/My%20Game.x86_64?v=2"));
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->launch, "My_20Game.x86_64");
  EXPECT_EQ(tree_of(game_dir() / "1.0"), std::set<std::string>{"My_20Game.x86_64"});
  EXPECT_EQ(read_file(game_dir() / "1.0" / "My_20Game.x86_64"),
            "\x7f"
            "ELF binary");
  // The copied program is made executable as 0755.
  EXPECT_EQ(mode_of(game_dir() / "1.0" / "My_20Game.x86_64"), 0755u);
  EXPECT_EQ(reports_, std::vector{Report(verifying, 0, 0)});  // no extracting phase
}

// Each URL's last path segment keeps letters, digits, "-", "." and "_" and turns any other
// character into "_". An empty segment, a dot-leading one, or a URL with no path gives "game".
// Percent escapes are kept as text, so %C3%BC becomes _C3_BC.
TEST(SanitizeFileName, KeepsOnlyPlainCharactersOfTheLastSegment) {
  for (auto [url, name] : {
           std::pair{"https://cdn.karvo.gg/files/My%20Game.x86_64", "My_20Game.x86_64"},
           {"https://cdn.karvo.gg/files/", "game"},
           {"https://cdn.karvo.gg/files/.hidden", "game"},
           {"https://cdn.karvo.gg/files/spiel-%C3%BC.bin", "spiel-_C3_BC.bin"},
           {"https://cdn.karvo.gg/dl/setup.so?x=1#top", "setup.so"},
           {"https://cdn.karvo.gg", "game"},
           {"https://cdn.karvo.gg/a+b=c~d", "a_b_c_d"},
       }) {
    auto parsed = url::Url::parse(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(sanitize_file_name(*parsed), name) << url;
  }
}

TEST_F(ArchiveTest, ModesReachTheDiskWithoutSpecialBits) {
  ::umask(022);  // the archive's modes reach the disk less the mask
  auto game = unpack(fixture("modes.zip"), request());
  ASSERT_TRUE(game) << game.error();
  const fs::path v = game_dir() / "1.0";
  // Expected modes after the mask: no set-id or sticky bit survives, and the folders "locked" and
  // "zero" come out as 0700.
  for (auto [path, mode] : {
           std::pair{"run", 0755u},
           {"secret", 0600u},
           {"suid", 0755u},
           {"plain", 0644u},
           {"locked", 0700u},
           {"zero", 0700u},
           {"sticky", 0755u},
           {"dos-readonly.txt", 0644u},
           {"dos-file.txt", 0644u},
           {"dosdir", 0755u},
           {"other-system.txt", 0644u},
       })
    EXPECT_EQ(mode_of(v / path), mode) << path;
  // Folders whose own mode forbade writing still took their entries.
  EXPECT_EQ(read_file(v / "locked" / "inner.txt"), "hello, archive\n");
  EXPECT_EQ(read_file(v / "zero" / "inner.txt"), "hello, archive\n");
}

TEST_F(ArchiveTest, NamesAreWrittenWhereTheyLeadInsideTheFolder) {
  auto game = unpack(fixture("names.zip"), request());
  ASSERT_TRUE(game) << game.error();
  // The name with backslashes is one literal file name, because backslash is not a separator here.
  // A __MACOSX folder below the top level is kept like any other folder.
  EXPECT_EQ(tree_of(game_dir() / "1.0"),
            (std::set<std::string>{"b.txt", "data", "data/__MACOSX", "data/__MACOSX/kept.txt",
                                   "x\\..\\..\\y.txt", "dot", "dot/c.txt", "run"}));
  std::string expected;
  // 1000 copies of the 15-byte line, 15,000 bytes in all.
  for (int i = 0; i < 1000; ++i) expected += "hello, archive\n";
  EXPECT_EQ(read_file(game_dir() / "1.0" / "b.txt"), expected);
}

TEST_F(ArchiveTest, LinksAreMadeLastAndMayDangle) {
  auto game = unpack(fixture("links.zip"), request());
  ASSERT_TRUE(game) << game.error();
  const fs::path v = game_dir() / "1.0";
  // Link texts are stored as given, relative and unresolved, including ones that climb out of a
  // subfolder but stay inside the version folder.
  EXPECT_EQ(read_link(v / "bin" / "run"), "../lib/run.bin");
  EXPECT_EQ(read_link(v / "dangling"), "nowhere/at/all");
  EXPECT_EQ(read_link(v / "nested" / "dir" / "up"), "../../lib");
  EXPECT_EQ(read_link(v / "replaced"), "lib/run.bin");  // the link replaced the file of the same name
  EXPECT_EQ(read_file(v / "same.txt"), "second");       // the later entry wins
  // A link to an executable file is chosen like the file.
  EXPECT_EQ(game->launch, "replaced");
}

TEST_F(RefusalTest, HostileOrBrokenArchivesLeaveNothingBehind) {
  // The "s" suffix on the NUL case builds a std::string that keeps its embedded NUL. A plain
  // literal would end at the NUL.
  const struct {
    const char* fixture;
    std::string error;
  } cases[] = {
      {"unsafe-dotdot.zip", "Unsafe path in archive: ../evil"},
      {"unsafe-absolute.zip", "Unsafe path in archive: /tmp/karvo-absolute-evil"},
      {"unsafe-deep-dotdot.zip", "Unsafe path in archive: a/b/../../../evil"},
      {"unsafe-nul.zip", "Unsafe path in archive: safe\0/../../evil"s},
      {"unsafe-link-up.zip", "Unsafe symlink in archive: l"},
      {"unsafe-link-absolute.zip", "Unsafe symlink in archive: l"},
      {"unsafe-link-empty.zip", "Unsafe symlink in archive: l"},
      {"unsafe-link-nul.zip", "Unsafe symlink in archive: l"},
      {"unsafe-link-backslash.zip", "Unsafe symlink in archive: l"},
      {"unsafe-link-dot-start.zip", "Unsafe symlink in archive: ./lib/libx.so"},
      {"link-chain.zip", "Unsafe symlink in archive: a"},
      {"link-under-link.zip", "File exists (os error 17)"},
      {"link-then-file.zip", "File exists (os error 17)"},
      {"link-not-utf8.zip", "stream did not contain valid UTF-8"},
      // The system's own texts: openat of "a" as a folder, then of "a" as a file.
      {"file-then-folder.zip", "Not a directory (os error 20)"},
      {"folder-then-file.zip", "Is a directory (os error 21)"},
      {"encrypted-middle.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"encrypted-macosx.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"unsupported-macosx.zip", "unsupported Zip archive: Compression method not supported"},
      {"aes-with-flag.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"aes-without-flag.zip", "provided password is incorrect"},
      {"aes-unsupported-inner.zip", "unsupported Zip archive: Compression method not supported"},
      {"crc-stored.zip", "Invalid checksum"},
      {"crc-deflate.zip", "Invalid checksum"},
      {"corrupt-deflate.zip", "corrupt deflate stream"},
      {"cut-deflate.zip", "incomplete deflate stream"},
      {"cut-deflate-small.zip", "incomplete deflate stream"},
      {"bad-local-header.zip", "invalid Zip archive: Invalid local file header"},
      {"header-past-end.zip", "i/o error"},
      {"truncated.zip", "The download is not a valid zip: invalid Zip archive: Not a zip archive"},
      {"no-entries.zip", "This download has no program to launch for your system"},
  };
  // Each case is checked on its own against the same prior install, so a failure leaves nothing
  // for the next case to trip over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(unpack(fixture(c.fixture), request()).error(), c.error);
    expect_untouched();
  }
  // The entry with an absolute path was never written outside the version folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/karvo-absolute-evil")));
}

// Links that lead back to a folder already searched, and an archive without
// entries: no program, told at once. A search that never ends would hold the
// install (and its game) until the launcher exits, so the test ends with it.
TEST_F(RefusalTest, LoopingLinksAndEmptyArchivesHaveNoProgram) {
  for (const char* name : {"link-loop-dot.zip", "link-loop-up.zip", "empty.zip"}) {
    SCOPED_TRACE(name);
    // Runs on its own thread so that a search that never ends can be caught by the one-second
    // wait.
    auto unpacked = std::async(std::launch::async, [&] { return unpack(fixture(name), request()); });
    if (unpacked.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "still searching after a second";
      // Flushes the failure text, then leaves at once. The future's destructor would otherwise
      // block on the stuck thread forever.
      std::fflush(stdout);
      std::_Exit(1);
    }
    const auto game = unpacked.get();
    // When the unpack wrongly succeeds, the message prints the launch path it chose.
    ASSERT_FALSE(game) << game->launch;
    EXPECT_EQ(game.error(), "This download has no program to launch for your system");
    expect_untouched();
  }
}

// A staging folder left behind, holding links that lead out, never takes part
// in the next unpack: it goes first, and the entries land inside.
TEST_F(ArchiveTest, ALeftOverStagingFolderIsRemovedBeforeTheUnpack) {
  const fs::path outside = work_ / "outside";
  fs::create_directories(outside);
  // Two directory links into outside, one at the top of staging and one nested, together with a
  // plain file.
  fs::create_directories(staging() / "d");
  fs::create_directory_symlink(outside, staging() / "a");
  fs::create_directory_symlink(outside, staging() / "d" / "e");
  write_file(staging() / "left.txt", "left");
  auto game = unpack(fixture("under-planted-link.zip"), request());
  ASSERT_TRUE(game) << game.error();
  // Nothing was written through the planted links. "a" in the result is a real folder holding
  // x.txt.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_of(game_dir()), (std::set<std::string>{"1.0", "1.0/a", "1.0/a/x.txt", "1.0/run"}));
}

// One that cannot be removed ends the install with the system's text and is
// never filled again. As root, a file that refuses removal takes the
// immutable attribute.
TEST_F(RefusalTest, AStagingFolderThatCannotBeRemovedEndsTheInstall) {
  const fs::path outside = work_ / "outside";
  fs::create_directories(outside);
  write_file(staging() / "stuck" / "file", "stuck");
  // Gives the stuck folder a link leading out, so a refilled staging folder would show up as a
  // file in outside.
  fs::create_directory_symlink(outside, staging() / "stuck" / "a");
  // Skips unless running as root on a file system where chattr can set the immutable attribute.
  if (::geteuid() != 0 || run_command("chattr +i '" + (staging() / "stuck").string() + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a file system with the immutable attribute";
  auto game = unpack(fixture("under-planted-link.zip"), request());
  // Clears the attribute before the checks, so the cleanup below can remove the folder even when a
  // check fails.
  run_command("chattr -i '" + (staging() / "stuck").string() + "'");
  EXPECT_EQ(game.error(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::is_empty(outside));
  // The staging folder is left exactly as planted. Nothing was extracted into it.
  EXPECT_EQ(tree_of(staging()), (std::set<std::string>{"stuck", "stuck/a", "stuck/file"}));
  fs::remove_all(staging());
  expect_untouched();
}

TEST_F(RefusalTest, InfoZipEncryptionAndBzip2AreRefused) {
  const fs::path tree = work_ / "tree";
  // 10,000 identical bytes, so the compressor is actually used rather than storing the file as is.
  write_file(tree / "run", std::string(10000, 'x'));  // big enough for bzip2 to be used
  EXPECT_EQ(unpack(info_zip(tree, "-r -e -P secret"), request()).error(),
            "unsupported Zip archive: Password required to decrypt file");
  expect_untouched();
  // The second archive is built from the tree under a new path.
  fs::rename(tree, work_ / "tree2");
  EXPECT_EQ(unpack(info_zip(work_ / "tree2", "-r -Z bzip2"), request()).error(),
            "unsupported Zip archive: Compression method not supported");
  expect_untouched();
}

TEST_F(RefusalTest, CancelBetweenEntriesRemovesTheStagingFolder) {
  const fs::path tree = work_ / "tree";
  for (const char* name : {"a.txt", "b.txt", "run"}) write_file(tree / name, "content");
  // Cancels at the first extracting report that shows progress, which falls between entries of the
  // three-file archive.
  on_report_ = [this](const Report& report) {
    if (std::get<0>(report) == extracting && std::get<1>(report) > 0) cancel_ = true;
  };
  // A cancel produces the error text "cancelled", and the partly filled staging folder is removed.
  EXPECT_EQ(unpack(info_zip(tree), request()).error(), "cancelled");
  expect_untouched();
}

TEST_F(ArchiveTest, InstallingAVersionReplacesOnlyThatVersion) {
  write_file(game_dir() / "1.0" / "old.txt", "old");
  write_file(game_dir() / "0.9" / "older.txt", "older");
  auto game = unpack(fixture("modes.zip"), request());
  ASSERT_TRUE(game) << game.error();
  // The old 1.0 folder is replaced as a whole, so its extra file is gone.
  EXPECT_FALSE(fs::exists(game_dir() / "1.0" / "old.txt"));
  EXPECT_TRUE(fs::exists(game_dir() / "1.0" / "run"));
  EXPECT_EQ(read_file(game_dir() / "0.9" / "older.txt"), "older");  // pruning is the install task's
}

// Placing fails only when the game folder refuses changes; as root that takes
// the immutable attribute, set once the staging folder is full.
TEST_F(ArchiveTest, FailedPlacingKeepsTheStagingFolder) {
  const fs::path probe = work_ / "probe";
  fs::create_directories(probe);
  // Tests on a probe folder that chattr works here, then clears it again.
  if (::geteuid() != 0 || run_command("chattr +i '" + probe.string() + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a file system with the immutable attribute";
  run_command("chattr -i '" + probe.string() + "'");
  for (const bool version_exists : {true, false}) {
    SCOPED_TRACE(version_exists);
    // Recreated each round, because the previous round removed it and chattr needs it to exist.
    fs::create_directories(game_dir());
    if (version_exists) write_file(game_dir() / "1.0" / "keep.txt", "installed");
    on_report_ = [this](const Report& report) {
      // Fires when the amount reaches a non-zero total, that is once staging is full and only the
      // placing step is left.
      if (std::get<1>(report) == std::get<2>(report) && std::get<1>(report) > 0) {
        ASSERT_EQ(run_command("chattr +i '" + game_dir().string() + "'"), 0);
      }
    };
    auto game = unpack(fixture("modes.zip"), request());
    run_command("chattr -i '" + game_dir().string() + "'");
    // Placing fails with the system's text for EPERM, whether or not a 1.0 folder was already in
    // place.
    EXPECT_EQ(game.error(), "Operation not permitted (os error 1)");
    // The filled staging folder stays after a failed placing.
    EXPECT_TRUE(fs::exists(staging() / "run"));
    // Cleared so the second round starts from no game folder.
    fs::remove_all(game_dir());
  }
}

TEST(DirSize, CountsFilesAndLinkTextsButNotFolders) {
  TempDir dir;
  write_file(dir / "sub" / "ten.bytes", "0123456789");
  fs::create_symlink("12345", dir / "sub" / "link");
  // 10 file bytes plus the 5 bytes of link text "12345" give 15. The folder itself adds nothing.
  EXPECT_EQ(dir_size(dir.path()), 15u);
  // Asked about the link itself, dir_size counts its text and does not follow it.
  EXPECT_EQ(dir_size(dir / "sub" / "link"), 5u);
  // A missing path gives 0 rather than an error.
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
}

}  // namespace
}  // namespace karvo::test
