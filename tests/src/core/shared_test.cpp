#include "src/shared.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/app/app.h"
#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataRoot, ResolvesFromTheEnvironment) {
  const std::string account_home = ::getpwuid(::getuid())->pw_dir;
  struct Case {
    const char* xdg;
    const char* home;
    std::string root;
  };
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/gg.karvo.store"},
      {"/x/data", nullptr, "/x/data/gg.karvo.store"},
      {"x/data", "/h", "/h/.local/share/gg.karvo.store"},
      {"", "/h", "/h/.local/share/gg.karvo.store"},
      {nullptr, "/h", "/h/.local/share/gg.karvo.store"},
      {nullptr, "", account_home + "/.local/share/gg.karvo.store"},
      {"relative", nullptr, account_home + "/.local/share/gg.karvo.store"},
  };
  for (const auto& c : cases) {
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
  LibraryState library_after_setup() {
    auto shared = setup();
    if (!shared) ADD_FAILURE() << shared.error();
    return shared ? *(*shared)->library.lock() : LibraryState{};
  }

  test::TempDir dir;
  ScopedEnv xdg{"XDG_DATA_HOME", (dir / "data").c_str()};
  App app;
};

TEST_F(SetupFixture, FirstStartCreatesTheRootAndRegistersAnEmptyLibrary) {
  const auto shared = setup();
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ((*shared)->root, root());
  EXPECT_TRUE(std::filesystem::is_directory(root()));
  EXPECT_FALSE(std::filesystem::exists(root() / "library.json"));
  EXPECT_TRUE((*shared)->library.lock()->games.empty());
  EXPECT_TRUE((*shared)->jobs.lock()->empty());
  EXPECT_FALSE(*(*shared)->pending_update.lock());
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
    EXPECT_EQ(test::read_file(root() / "library.json"), content);
  }
}

TEST_F(SetupFixture, LibraryFileThatIsAFolderGivesAnEmptyLibrary) {
  std::filesystem::create_directories(root() / "library.json");
  EXPECT_TRUE(library_after_setup().games.empty());
}

TEST_F(SetupFixture, UncreatableRootFailsBeforeAnythingIsRegistered) {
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
    ASSERT_TRUE(shared.save_library(locked, false));
    locked->games["b"] = locked->games["a"];  // still ours
  }
  EXPECT_EQ(shared.library.lock()->games.size(), 2u);
  auto locked = shared.library.lock();
  ASSERT_TRUE(shared.save_library(locked, true));
  // Released: locking again on this thread does not deadlock.
  EXPECT_EQ(shared.library.lock()->games.size(), 2u);
  EXPECT_EQ(test::read_file(dir / "library.json"), library_file_text(*shared.library.lock()));
}

}  // namespace
}  // namespace karvo
