// "library.json" at start-up: read it without trusting what it is, and keep a
// file that could not be read, so that the next save does not lose it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/fd.h"
#include "platform/base/os_error.h"
#include "src/library.h"

namespace karvo {
namespace {

// About a hundred thousand records; a larger file is no library of ours.
constexpr std::size_t library_file_limit = 32 * 1024 * 1024;

enum class Move { done, name_taken, nothing_there };

// Renames `from` to `to` unless `to` exists.
Result<Move> move_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto failed = []() -> Result<Move> {
    if (errno == ENOENT) return Move::nothing_there;
    return fail(last_os_error());
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Move::done;
  if (errno == EEXIST) return Move::name_taken;
  if (errno != EINVAL) return failed();
  // A file system that cannot refuse to replace: look first. Saves are
  // serialised and the data folder is ours alone, so nothing of ours races.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return Move::name_taken;
  if (errno != ENOENT) return fail(last_os_error());
  if (::rename(from.c_str(), to.c_str()) != 0) return failed();
  return Move::done;
}

}  // namespace

LibraryFile read_library_file(const std::filesystem::path& root) {
  const auto content = read_regular_file(root / "library.json", library_file_limit);
  if (!content) return {.library = {}, .rejected = true};
  if (!*content) return {};
  auto parsed = parse_library(**content);
  if (!parsed) return {.library = {}, .rejected = true};
  return {.library = std::move(*parsed)};
}

Result<std::optional<std::filesystem::path>> keep_rejected_library(const std::filesystem::path& root,
                                                                   std::uint64_t now) {
  const auto file = root / "library.json";
  const std::string name = "library.json.unreadable-" + std::to_string(now);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const auto kept = root / (attempt == 1 ? name : name + "-" + std::to_string(attempt));
    const auto moved = move_unless_taken(file, kept);
    if (!moved) return fail(moved.error());
    if (*moved == Move::done) return kept;
    if (*moved == Move::nothing_there) return std::nullopt;
  }
  return fail("every name to keep it under is taken");
}

}  // namespace karvo
