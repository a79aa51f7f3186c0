#pragma once
// Test fixtures shared by the suites.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace karvo::test {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Below `parent`, such as a folder on another file system.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Every path below `folder`, relative, links not followed; nothing when it
// is missing.
std::set<std::string> tree_of(const std::filesystem::path& folder);

// Runs a shell command and answers its exit status; its output goes to the test log.
int run_command(const std::string& command);

}  // namespace karvo::test
