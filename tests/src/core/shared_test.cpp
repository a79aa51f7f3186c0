/*
 * Tests how the launcher's shared state starts up and saves. `resolve_data_root` picks the data
 * folder from XDG_DATA_HOME, then HOME, then the account's home directory. `setup_shared` creates
 * that folder, loads `library.json` if it can, and registers a `Shared` in the `App`. It starts
 * with an empty library when the file is unusable, and it gives no state to a second copy using
 * the same folder. `Shared::save_library` either keeps or releases the caller's library lock. Its
 * first save after a rejected file moves that file aside under an `unreadable-` name, and if that
 * move fails, it writes nothing.
 */
#include "src/shared.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "platform/app/app.h"
#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is saved before the change so that the destructor can put it back.
    if (const char* old = std::getenv(name)) old_ = old;
    // Overwrite flag 1 replaces any existing value; a null `value` unsets the variable instead.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Restores the earlier value, or unsets the variable if it was unset before this scope.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is stored, so `name` must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataRoot, ResolvesFromTheEnvironment) {
  // Taken from the password database: this is the fallback when HOME is unusable.
  const std::string account_home = ::getpwuid(::getuid())->pw_dir;
  struct Case {
    const char* xdg;
    const char* home;
    std::string root;
  };
  // An absolute XDG_DATA_HOME wins. An empty or relative one is ignored, and the absolute HOME
  // plus `.local/share` is used. If HOME is empty or relative as well, the account's home
  // directory is used. For example, ("x/data", "/h") gives `/h/.local/share/...`.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/gg.karvo.store"},
      {"/x/data", nullptr, "/x/data/gg.karvo.store"},
      {"x/data", "/h", "/h/.local/share/gg.karvo.store"},
      {"", "/h", "/h/.local/share/gg.karvo.store"},
      {nullptr, "/h", "/h/.local/share/gg.karvo.store"},
      {nullptr, "", account_home + "/.local/share/gg.karvo.store"},
      {"relative", nullptr, account_home + "/.local/share/gg.karvo.store"},
      {"relative", "relative/home", account_home + "/.local/share/gg.karvo.store"},
  };
  for (const auto& c : cases) {
    // Both variables are created inside the loop, so each case restores the environment before the
    // next case sets it.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto root = resolve_data_root();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->string(), c.root) << (c.xdg ? c.xdg : "(unset)") << ", " << (c.home ? c.home : "(unset)");
  }
}

// setup_shared with the data home in a fresh temporary folder.
struct SetupFixture : ::testing::Test {
  std::filesystem::path root() const { return dir / "data/gg.karvo.store"; }
  Result<std::shared_ptr<Shared>> setup() { return setup_shared(app); }
  // Returns a copy of the library, or an empty one after recording a failure, so that callers can
  // compare it directly.
  LibraryState library_after_setup() {
    auto shared = setup();
    if (!shared) ADD_FAILURE() << shared.error();
    return shared ? *(*shared)->library.lock() : LibraryState{};
  }

  test::TempDir dir;
  // `dir` is declared first, so its path exists when the variable is set. Members are destroyed in
  // reverse order, so the environment is restored before the folder is removed.
  ScopedEnv xdg{"XDG_DATA_HOME", (dir / "data").c_str()};
  App app;
};

TEST_F(SetupFixture, FirstStartCreatesTheRootAndRegistersAnEmptyLibrary) {
  const auto shared = setup();
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ((*shared)->root, root());
  EXPECT_TRUE(std::filesystem::is_directory(root()));
  // The first start creates no library file; that waits for a save.
  EXPECT_FALSE(std::filesystem::exists(root() / "library.json"));
  EXPECT_TRUE((*shared)->library.lock()->games.empty());
  EXPECT_TRUE((*shared)->jobs.lock()->empty());
  EXPECT_FALSE(*(*shared)->pending_update.lock());
  // The registered state is the same object that `setup_shared` returned.
  EXPECT_EQ(&shared_of(app), shared->get());
}

TEST_F(SetupFixture, LoadsAValidLibrary) {
  LibraryState library;
  library.games["g-1"] = {"g-1", "s", "Game", "1.0", "/d", "run", 10, 20, 30};
  test::write_file(root() / "library.json", library_file_text(library));
  EXPECT_EQ(library_after_setup(), library);
}

TEST_F(SetupFixture, UnusableFileStartsEmptyAndIsLeftAlone) {
  const std::string valid = R"({"games":{"a":["a","s","t","1","/d","run",1,2]}})";
  // These cases are empty but valid forms, truncation, a bad byte in a key, trailing text, text
  // after a NUL, and -0 where an unsigned count is expected.
  const std::string cases[] = {"{}", "[]", valid.substr(0, valid.size() - 3), "{\"games\":{\"\xFF\":[]}}",
                               valid + " x",
                               // The JSON library stops reading at a NUL byte.
                               valid + std::string("\0", 1) + "x", valid + std::string("\0", 1),
                               R"({"games":{"a":["a","s","t","1","/d","run",-0,2]}})",
                               R"({"games":{"a":["a","s","t","1","/d","run",1,2,-0]}})"};
  for (const auto& content : cases) {
    App app;  // one registration per application
    test::write_file(root() / "library.json", content);
    const auto shared = setup_shared(app);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_TRUE((*shared)->library.lock()->games.empty()) << content;
    // The unusable file is not rewritten at start-up; its bytes stay the same.
    EXPECT_EQ(test::read_file(root() / "library.json"), content);
  }
}

TEST_F(SetupFixture, LibraryFileThatIsAFolderGivesAnEmptyLibrary) {
  // A folder in the file's place gives an empty library, and start-up still succeeds.
  std::filesystem::create_directories(root() / "library.json");
  EXPECT_TRUE(library_after_setup().games.empty());
}

// Files that other runs, other programs or a broken disk leave behind: read
// without blocking and without reading without end, they start the launcher
// with an empty library and stay as they are.
TEST_F(SetupFixture, OddLibraryFilesStartEmptyAndAreLeftAlone) {
  const auto file = root() / "library.json";
  const struct {
    const char* name;
    std::function<void()> make;
    std::filesystem::file_type type;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       std::filesystem::file_type::symlink},
      {"far larger than any library",
       [&] {
         test::write_file(file, "");
         std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
       },
       std::filesystem::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly emptied root.
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    c.make();
    App app;  // one registration per application
    const auto shared = setup_shared(app);
    ASSERT_TRUE(shared) << shared.error();
    // The outer check is that setup succeeded; this one is that this run actually received state.
    ASSERT_TRUE(*shared);
    EXPECT_TRUE((*shared)->library.lock()->games.empty());
    // `symlink_status` reports a link as a link, so this checks that the file's own type was left
    // unchanged.
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), c.type);
  }
}

TEST_F(SetupFixture, ASecondCopyOnTheSameDataFolderGetsNoState) {
  const auto first = setup();
  ASSERT_TRUE(first && *first);
  App second_app;
  const auto second = setup_shared(second_app);
  ASSERT_TRUE(second) << second.error();
  // Setup succeeds but returns a null pointer while another copy holds the folder, and nothing is
  // registered.
  EXPECT_FALSE(*second);
  EXPECT_EQ(second_app.state<Shared>(), nullptr);
}

TEST_F(SetupFixture, UncreatableRootFailsBeforeAnythingIsRegistered) {
  // A file where the data home should be makes creating the root fail with ENOTDIR.
  test::write_file(dir / "data", "a file where the data home should be");
  const auto shared = setup();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "Not a directory (os error 20)");
  EXPECT_EQ(app.state<Shared>(), nullptr);
}

TEST(SharedSave, KeepsOrReleasesTheLibraryLockAsAsked) {
  test::TempDir dir;
  Shared shared(dir.path(), {});
  {
    auto locked = shared.library.lock();
    locked->games["a"] = {"a", "s", "t", "1", "/d", "run", 1, 2, std::nullopt};
    // With `false`, the lock stays held, so the same guard can keep changing the library after the
    // save.
    ASSERT_TRUE(shared.save_library(locked, false));
    locked->games["b"] = locked->games["a"];  // still ours
  }
  EXPECT_EQ(shared.library.lock()->games.size(), 2u);
  auto locked = shared.library.lock();
  // With `true`, the save releases the lock the caller passed in.
  ASSERT_TRUE(shared.save_library(locked, true));
  // Released: locking again on this thread does not deadlock.
  EXPECT_EQ(shared.library.lock()->games.size(), 2u);
  EXPECT_EQ(test::read_file(dir / "library.json"), library_file_text(*shared.library.lock()));
}

// The kept files in `root`: name and content.
std::map<std::string, std::string> kept_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    // Only files kept aside from a rejected library count; a non-file entry with that name is
    // marked instead of read.
    if (name.starts_with("library.json.unreadable-"))
      kept[name] = entry.is_regular_file() ? test::read_file(entry.path()) : "(not a file)";
  }
  return kept;
}

// A library file that start-up could not read is kept with its bytes before
// the first save writes over it, and only then; no other start keeps anything.
TEST_F(SetupFixture, TheFirstSaveKeepsARejectedLibraryFile) {
  const std::string valid = R"({"games":{"a":["a","s","t","1","/d","run",1,2]}})";
  const std::string bad_byte =
      std::string(R"({"games":{"a":["a","s","t)") + "\xFF" + R"(","1","/d","run",1,2]}})";
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> kept;     // what the first save keeps
  } cases[] = {
      {"a byte that is not UTF-8", bad_byte, bad_byte},
      {"truncated", valid.substr(0, 20), valid.substr(0, 20)},
      {"valid", valid, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  const InstalledGame game{"new", "s", "New", "1", "/d", "run", 1, 2, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    if (c.content) test::write_file(root() / "library.json", *c.content);
    App app;
    const auto shared = setup_shared(app);
    ASSERT_TRUE(shared && *shared);
    // Two saves: the first keeps the file and prints a notice, and the second neither keeps again
    // nor prints.
    for (int save = 0; save < 2; ++save) {
      auto library = (*shared)->library.lock();
      library->games[game.gameId + std::to_string(save)] = game;
      ::testing::internal::CaptureStderr();
      const auto saved = (*shared)->save_library(library, false);
      const auto said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(saved) << saved.error();
      // Every save, including the first, replaces `library.json` with the current library.
      EXPECT_EQ(test::read_file(root() / "library.json"), library_file_text(*library));
      const auto kept = kept_files(root());
      if (!c.kept) {
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(said, "");
        continue;
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept.begin()->second, *c.kept);
      if (save == 0)
        EXPECT_EQ(said, "Karvo Store could not read its library file; it is kept as " +
                            (root() / kept.begin()->first).string() + "\n");
      else
        EXPECT_EQ(said, "");
    }
  }
}

TEST(KeepRejectedLibrary, NeverKeepsOverAnEarlierKeptFile) {
  test::TempDir dir;
  test::write_file(dir / "library.json", "third");
  test::write_file(dir / "library.json.unreadable-1700000000", "first");
  test::write_file(dir / "library.json.unreadable-1700000000-2", "second");
  // The base name and `-2` are both taken, so the next free suffix, `-3`, is chosen, and neither
  // earlier file is touched.
  const auto kept = keep_rejected_library(dir.path(), 1700000000);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir / "library.json.unreadable-1700000000-3");
  EXPECT_EQ(kept_files(dir.path()), (std::map<std::string, std::string>{
                                        {"library.json.unreadable-1700000000", "first"},
                                        {"library.json.unreadable-1700000000-2", "second"},
                                        {"library.json.unreadable-1700000000-3", "third"},
                                    }));
  // The rejected file is moved, not copied: `library.json` itself is gone.
  EXPECT_FALSE(std::filesystem::exists(dir / "library.json"));
}

TEST(SharedSave, WritesNothingOverARejectedFileItCouldNotKeep) {
  // A data folder whose path leaves room for "library.json.tmp" but not for
  // the kept file's longer name: keeping it fails with the system's error.
  test::TempDir dir;
  std::filesystem::path root = dir.path();
  while (root.string().size() < 4000) root /= std::string(200, 'd');
  // The minus one leaves room for the separator that `/=` adds. At 4070, `/library.json.tmp` (17
  // characters) still fits, but the kept name, with its timestamp, goes past the limit.
  root /= std::string(4070 - root.string().size() - 1, 'r');
  ASSERT_EQ(root.string().size(), 4070u);
  std::filesystem::create_directories(root);
  test::write_file(root / "library.json", "not a library");

  // The third argument tells `Shared` that start-up refused the existing file.
  Shared shared(root, {}, /*library_file_rejected=*/true);
  auto library = shared.library.lock();
  library->games["a"] = {"a", "s", "t", "1", "/d", "run", 1, 2, std::nullopt};
  const auto saved = shared.save_library(library, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(
      saved.error(),
      "The unreadable library file could not be kept aside, so the library was not saved: File name too "
      "long (os error 36)");
  // The refused file is untouched and no temporary file exists, so the save stopped before writing
  // anything.
  EXPECT_EQ(test::read_file(root / "library.json"), "not a library");
  EXPECT_FALSE(std::filesystem::exists(root / "library.json.tmp"));
}

}  // namespace
}  // namespace karvo
