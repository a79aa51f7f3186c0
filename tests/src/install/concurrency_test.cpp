// Several installs at once, some cancelled, while other threads read the
// jobs table and the library as the commands do. Run under ThreadSanitizer.
#include <atomic>
#include <random>
#include <thread>

#include "src/commands.h"
#include "src/library.h"
#include "tests/src/install/install_fixture.h"

// libzip converts DOS times through mktime, whose time-zone state glibc guards
// with an internal lock that ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }

namespace karvo::test {
namespace {

class InstallConcurrency : public InstallFixture {};

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(InstallConcurrency, InstallsCancelsAndReadersRunSideBySide) {
  constexpr int games = 6;
  for (int i = 0; i < games; ++i) {
    std::vector<ZipEntry> entries = {
        {"game" + std::to_string(i) + ".x86_64", "program " + std::to_string(i)}};
    // Bytes that do not compress: each download trickles for most of a
    // second, so a cancel always lands while it streams.
    for (int f = 0; f < 4; ++f)
      entries.push_back({"data/" + std::to_string(f) + ".bin", noise(20'000, i * 4 + f)});
    Route trickle = Route::bytes(make_zip(entries));
    trickle.chunk = 1000;
    trickle.interval = 0.01;
    server.route("/g" + std::to_string(i) + ".zip", trickle);
  }
  const auto id = [](int i) { return "g" + std::to_string(i); };
  const auto cancelled = [](int i) { return i % 3 == 1; };

  std::atomic<bool> stop{false};
  std::thread status_reader([&] {
    while (!stop.load()) {
      const auto all = nlohmann::json::parse(install_status(*shared, std::nullopt));
      EXPECT_LE(all.size(), static_cast<std::size_t>(games));
      (void)install_status(*shared, std::string("g0"));
    }
  });
  std::thread library_reader([&] {
    while (!stop.load()) EXPECT_TRUE(nlohmann::json::parse(installed_games(*shared)).is_array());
  });
  std::thread canceller([&] {
    for (int i = 0; i < games; ++i) {
      if (!cancelled(i)) continue;
      wait_for_event(id(i), [](const JobStatus& s) { return s.received > 0; });
      cancel_install(*shared, id(i));
    }
  });

  for (int i = 0; i < games; ++i) {
    InstallArgs args;
    args.game_id = id(i);
    args.url = "https://cdn.karvo.gg/g" + std::to_string(i) + ".zip";
    ASSERT_TRUE(install(args));
  }
  for (int i = 0; i < games; ++i) {
    const JobStatus last = wait_for_end(id(i));
    EXPECT_EQ(last.phase, cancelled(i) ? JobPhase::Cancelled : JobPhase::Done) << to_string(last);
    EXPECT_FALSE(std::filesystem::exists(partial_of(id(i))));
  }
  canceller.join();
  stop.store(true);
  status_reader.join();
  library_reader.join();

  const LibraryState library = *shared->library.lock();
  for (int i = 0; i < games; ++i) EXPECT_EQ(library.games.count(id(i)), cancelled(i) ? 0u : 1u) << id(i);
  // The last save wrote the whole library, whatever order the saves took.
  EXPECT_EQ(parse_library(read_file(root / "library.json")), library);
}

}  // namespace
}  // namespace karvo::test
