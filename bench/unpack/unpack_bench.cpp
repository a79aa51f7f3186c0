// Unpacking speed of the install pipeline's ZIP path against Info-ZIP's
// unzip and libarchive's bsdtar, measured in the same run on the same
// archives with a warm page cache.
//
//   unpack_bench [--big-mib N] [--files N] [--runs N] [--dir PATH]
//                [--alternating N] [--depth N]
//
// (a) one large file of half-compressible data, (b) many files of 1 to
// 64 KiB in nested folders, and with --alternating, (c) N small files whose
// entries take two branches of --depth folders (900) in turns. Each archive
// holds a small program, so the launcher's path runs to its end (launch
// target, rename, size on disk).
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
  int alternating = 0;
  int depth = 900;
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

// Two chains of `depth` folders below the top, and the files of the archive
// listed so that its entries take the two in turns; zip keeps the order of
// the list it reads.
void make_alternating_tree(const fs::path& tree, int files, int depth) {
  fs::create_directories(tree);
  write_program(tree);
  std::string branches[2];
  for (int level = 0; level < depth; ++level) {
    branches[0] += level == 0 ? "a" : "/a";
    branches[1] += level == 0 ? "b" : "/b";
  }
  for (const std::string& branch : branches) fs::create_directories(tree / branch);
  std::ofstream list(tree / "list");
  list << "run\n";
  for (int i = 0; i < files; ++i) {
    const std::string file = branches[i % 2] + "/f" + std::to_string(i);
    std::ofstream(tree / file) << i << '\n';
    list << file << '\n';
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
// emptied and the disk synced between runs, untimed. Info-ZIP's unzip can be
// left out: deep folders take it minutes.
void compare(const char* label, const fs::path& archive, const Options& options, bool with_unzip = true) {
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
      if (!with_unzip && &c == &contenders[1]) continue;
      fs::remove_all(out);
      fs::create_directories(out);
      ::sync();
      c.best = std::min(c.best, seconds_of(c.step));
    }
  }
  fs::remove_all(out);
  const double ours = contenders[0].best, unzip = contenders[1].best, bsdtar = contenders[2].best;
  if (!with_unzip) {
    std::printf("%s\n%-28s unpack_download %7.3f s | bsdtar -xf %7.3f s\n", label, "", ours, bsdtar);
    std::printf("%-28s ratio to bsdtar %.2f (below 1 is faster)\n", "", ours / bsdtar);
    return;
  }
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
    else if (flag == "--alternating")
      options.alternating = std::stoi(argv[i + 1]);
    else if (flag == "--depth")
      options.depth = std::stoi(argv[i + 1]);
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
  if (options.alternating > 0) {
    make_alternating_tree(options.dir / "alternating", options.alternating, options.depth);
    run("cd '" + (options.dir / "alternating").string() + "' && zip -q ../alternating.zip -@ < list");
    fs::remove_all(options.dir / "alternating");
  }

  compare(("one file of " + std::to_string(options.big_mib) + " MiB").c_str(), options.dir / "big.zip",
          options);
  compare((std::to_string(options.files) + " files of 1-64 KiB").c_str(), options.dir / "small.zip", options);
  if (options.alternating > 0)
    compare((std::to_string(options.alternating) + " files, two " + std::to_string(options.depth) +
             "-deep branches in turns")
                .c_str(),
            options.dir / "alternating.zip", options, false);
  fs::remove_all(options.dir);
}
