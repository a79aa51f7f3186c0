// Saves of "library.json" from an install task (which writes a copy after
// releasing the library) and from uninstall (which keeps it locked) must reach
// the disk in the order the library changed.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/shared.h"
#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

TEST(SaveOrder, AnOlderCopyNeverOverwritesANewerFile) {
  test::TempDir dir;
  Shared shared(dir.path(), {});
  const InstalledGame game{"g", "s", "Game", "1", "/d", "run", 1, 2, std::nullopt};
  constexpr int rounds = 60;

  // Several installs, so that one often waits for another's write while the
  // uninstall changes the library: then both compete for the disk.
  const auto install = [&] {
    for (int i = 0; i < rounds; ++i) {
      auto library = shared.library.lock();
      library->games["g"] = game;
      ASSERT_TRUE(shared.save_library(library, true));
    }
  };
  std::vector<std::thread> installs;
  for (int i = 0; i < 3; ++i) installs.emplace_back(install);
  std::thread uninstall([&] {
    for (int i = 0; i < rounds; ++i) {
      auto library = shared.library.lock();
      library->games.erase("g");
      ASSERT_TRUE(shared.save_library(library, false));
      // Nothing can change the library while we hold it, and every earlier
      // save has finished: the file stays what we just wrote, however long
      // we wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      ASSERT_EQ(test::read_file(dir / "library.json"), library_file_text(*library)) << "round " << i;
    }
  });
  for (auto& thread : installs) thread.join();
  uninstall.join();
  EXPECT_EQ(test::read_file(dir / "library.json"), library_file_text(*shared.library.lock()));
}

}  // namespace
}  // namespace karvo
