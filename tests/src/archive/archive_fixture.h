#pragma once
// A games folder in a temporary data root, the hand-made archives, and a call
// of unpack_download that records every progress report.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "src/archive.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {

using Report = std::tuple<JobPhase, std::uint64_t, std::uint64_t>;

class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static std::filesystem::path fixture(std::string_view name) { return fixtures_->path() / name; }

  std::filesystem::path games() const { return root_ / "games"; }
  std::filesystem::path game_dir() const { return games() / "g"; }
  std::filesystem::path staging() const { return game_dir() / ".staging"; }

  static InstallRequest request(std::string_view url = "https://cdn.karvo.gg/files/game.zip");
  Result<InstalledGame> unpack(const std::filesystem::path& download, const InstallRequest& request,
                               std::string_view digest = "");
  // Zips the folder `tree` with Info-ZIP's zip and the given options.
  std::filesystem::path info_zip(const std::filesystem::path& tree, std::string_view options = "-r -y");

  TempDir root_;
  TempDir work_;
  std::vector<Report> reports_;
  std::atomic<bool> cancel_{false};
  std::function<void(const Report&)> on_report_;

 private:
  static inline TempDir* fixtures_ = nullptr;
};

// Permission bits (with set-id and sticky bits) of a path, links not followed.
unsigned mode_of(const std::filesystem::path& path);
std::string sha256_hex(std::string_view bytes);

}  // namespace karvo::test
