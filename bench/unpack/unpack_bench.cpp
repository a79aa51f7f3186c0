// Unpacking speed of the install pipeline's ZIP path against Info-ZIP's
// unzip and libarchive's bsdtar, measured in the same run on the same
// archives with a warm page cache.
//
//   unpack_bench [--big-mib N] [--files N] [--runs N] [--dir PATH]
//
// (a) one large file of half-compressible data, (b) many files of 1 to
// 64 KiB in nested folders. Both archives hold a small program, so the
// launcher's path runs to its end (launch target, rename, size on disk).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/archive.h"

namespace fs = std::filesystem;
using namespace karvo;

namespace {

struct Options {
  std::uint64_t big_mib = 1024;
  int files = 20000;
  int runs = 5;
  fs::path dir = fs::temp_directory_path() / "karvo-unpack-bench";
};

// Half of each 64 KiB block is random, half is text: deflate halves it.
void fill_half_compressible(std::string& block, std::mt19937_64& random) {
  const std::size_t half = block.size() / 2;
  for (std::size_t i = 0; i + 8 <= half; i += 8) {
    const std::uint64_t r = random();
    std::memcpy(block.data() + i, &r, 8);
  }
  for (std::size_t i = half; i < block.size(); ++i) block[i] = "the quick brown fox jumps\n"[i % 26];
}

void write_program(const fs::path& tree) {
  std::ofstream(tree / "run") << "#!/bin/sh\necho run\n";
  fs::permissions(tree / "run", fs::perms(0755));
}

void make_big_tree(const fs::path& tree, std::uint64_t mib) {
  fs::create_directories(tree);
  write_program(tree);
  std::mt19937_64 random(1);
  std::string block(64 * 1024, '\0');
  std::ofstream out(tree / "data.bin", std::ios::binary);
  for (std::uint64_t i = 0; i < mib * 16; ++i) {
    fill_half_compressible(block, random);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void make_small_tree(const fs::path& tree, int files) {
  fs::create_directories(tree);
  write_program(tree);
  std::mt19937_64 random(2);
  std::string block;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / ("d" + std::to_string(i % 20)) / ("e" + std::to_string(i / 20 % 10));
    fs::create_directories(folder);
    block.resize(1024 + random() % (63 * 1024 + 1));
    fill_half_compressible(block, random);
    std::ofstream(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
        .write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double seconds_of(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Contender {
  const char* name;
  std::function<void()> step;
  double best = 1e300;
};

// Rounds of every contender in turn, so that a busy moment of the machine
// hits all of them alike; each keeps its best time. The output folder is
// emptied and the disk synced between runs, untimed.
void compare(const char* label, const fs::path& archive, const Options& options) {
  const fs::path out = options.dir / "out";
  const std::string a = "'" + archive.string() + "'";
  const std::string o = "'" + out.string() + "'";
  run("cat " + a + " > /dev/null");  // warm the page cache for every contender alike

  const InstallRequest request{"g", "g", "G", "1", *url::Url::parse("https://cdn.karvo.gg/g.zip"),
                               {},  {},  {}};
  const std::atomic<bool> cancel{false};
  const PhaseReporter report = [](JobPhase, std::uint64_t, std::uint64_t) {};
  Contender contenders[] = {
      {"unpack_download",
       [&] {
         auto game = unpack_download(out, request, archive, "", cancel, report);
         if (!game) {
           std::fprintf(stderr, "unpack_download: %s\n", game.error().c_str());
           std::exit(1);
         }
       }},
      {"unzip -q", [&] { run("unzip -q " + a + " -d " + o); }},
      {"bsdtar -xf", [&] { run("bsdtar -xf " + a + " -C " + o); }},
  };
  for (int round = 0; round < options.runs; ++round) {
    for (Contender& c : contenders) {
      fs::remove_all(out);
      fs::create_directories(out);
      ::sync();
      c.best = std::min(c.best, seconds_of(c.step));
    }
  }
  fs::remove_all(out);
  const double ours = contenders[0].best, unzip = contenders[1].best, bsdtar = contenders[2].best;
  std::printf("%-28s unpack_download %7.3f s | unzip -q %7.3f s | bsdtar -xf %7.3f s\n", label, ours, unzip,
              bsdtar);
  std::printf("%-28s ratio to unzip %.2f, ratio to bsdtar %.2f (below 1 is faster)\n", "", ours / unzip,
              ours / bsdtar);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--big-mib")
      options.big_mib = std::stoull(argv[i + 1]);
    else if (flag == "--files")
      options.files = std::stoi(argv[i + 1]);
    else if (flag == "--runs")
      options.runs = std::stoi(argv[i + 1]);
    else if (flag == "--dir")
      options.dir = argv[i + 1];
  }
  fs::remove_all(options.dir);
  fs::create_directories(options.dir);

  std::printf("making archives in %s ...\n", options.dir.c_str());
  make_big_tree(options.dir / "big", options.big_mib);
  run("cd '" + (options.dir / "big").string() + "' && zip -q -r ../big.zip .");
  fs::remove_all(options.dir / "big");
  make_small_tree(options.dir / "small", options.files);
  run("cd '" + (options.dir / "small").string() + "' && zip -q -r ../small.zip .");
  fs::remove_all(options.dir / "small");

  compare(("one file of " + std::to_string(options.big_mib) + " MiB").c_str(), options.dir / "big.zip",
          options);
  compare((std::to_string(options.files) + " files of 1-64 KiB").c_str(), options.dir / "small.zip", options);
  fs::remove_all(options.dir);
}
