#include "platform/base/folder_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <expected>

#include "platform/base/creation_mask.h"

namespace karvo {
namespace {

// Cleared for the rest of the process once openat2 turns out to be missing
// (an older kernel) or refused (a seccomp filter that does not know it).
std::atomic<bool> openat2_works{true};

// `path` below `dir` in one call, never through a link nor above `dir`.
// Answers the errno on failure.
std::expected<OwnedFd, int> open_beneath(int dir, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd >= 0) return OwnedFd(static_cast<int>(fd));
  const int error = errno;
  if (error == ENOSYS || error == EPERM || error == E2BIG)
    openat2_works.store(false, std::memory_order_relaxed);
  return std::unexpected(error);
}

// `parts` below `dir`, in as few calls as the path limit allows; no
// descriptor for no parts.
std::expected<OwnedFd, int> open_parts(int dir, std::span<const std::string> parts) {
  OwnedFd held;
  std::string piece;
  for (std::size_t i = 0; i < parts.size();) {
    piece = parts[i++];
    while (i < parts.size() && piece.size() + 1 + parts[i].size() < PATH_MAX) {
      piece += '/';
      piece += parts[i++];
    }
    auto next = open_beneath(held ? held.get() : dir, piece);
    if (!next) return next;
    held = std::move(*next);
  }
  return held;
}

}  // namespace

std::optional<OwnedFd> make_folders_beneath(int dir, std::span<const std::string> parts) {
  if (parts.empty() || !openat2_works.load(std::memory_order_relaxed)) return std::nullopt;
  auto whole = open_parts(dir, parts);
  if (whole) return std::move(*whole);
  if (whole.error() != ENOENT) return std::nullopt;

  // Some folder is missing, and every one above it is a real folder. Find the
  // deepest that is there: most often the parent of the last, else by halves.
  std::size_t there = 0;  // parts.first(there) is there
  std::size_t missing = parts.size();
  OwnedFd deepest;  // the folder at `there`; none for `dir` itself
  for (std::size_t probe = missing - 1; missing - there > 1; probe = there + (missing - there) / 2) {
    auto opened = open_parts(dir, parts.first(probe));
    if (opened) {
      there = probe;
      deepest = std::move(*opened);
    } else if (opened.error() == ENOENT) {
      missing = probe;
    } else {
      return std::nullopt;
    }
  }
  for (std::size_t i = there; i < parts.size(); ++i) {
    const int at = deepest ? deepest.get() : dir;
    const char* name = parts[i].c_str();
    const bool made = ::mkdirat(at, name, 0777) == 0;
    if (!made && errno != EEXIST) return std::nullopt;
    if (made) keep_owner_bits_at(at, name, owner_folder_bits);
    OwnedFd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    deepest = std::move(next);
  }
  return deepest;
}

}  // namespace karvo
