/*
 * Creates a uniquely named folder for a test and removes it, with everything below it, when the
 * object is destroyed. Before removal, the destructor restores owner permissions on every folder.
 * It also offers whole-file read and write helpers, a relative listing of a tree, and a shell
 * runner.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/base/folder_tree.h"

namespace karvo::test {

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "karvo-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests may leave folders without write permission behind; give it back first.
  std::error_code ignored;
  // The iterator yields a folder before it descends into it, so each folder is made readable
  // before its content is listed. Skipping symlinks keeps chmod from changing folders outside the
  // tree.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // By descriptor: some tests leave trees deeper than any path may be long.
  (void)remove_tree_at(AT_FDCWD, path_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Missing parent folders are created first; an existing file is truncated.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::set<std::string> tree_of(const std::filesystem::path& folder) {
  std::set<std::string> tree;
  std::error_code error;
  // The error_code form means a missing folder ends the loop with an empty set instead of
  // throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    tree.insert(it->path().lexically_relative(folder).string());
  return tree;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal, or a shell that could not start, answers -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace karvo::test
