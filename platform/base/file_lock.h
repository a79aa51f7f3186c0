#pragma once
// An exclusive lock on a file, held for as long as the object lives. The
// launcher holds one on its data folder for its whole run, so that two copies
// never write the same library and game folders.
#include <filesystem>
#include <optional>

#include "platform/base/fd.h"
#include "platform/base/result.h"

namespace karvo {

class FileLock {
 private:
  friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;  // the lock goes with the descriptor
};

// Takes the lock on `path`, creating the file when it is missing; nothing
// when another open of it (another process, as a rule) holds the lock. The
// file may have been left as anything: a link is never followed, a FIFO
// never blocks, and what is not a regular file is an error. The descriptor is
// closed on exec, so that no program started from here (a game, the opener's
// programs, the launcher itself after an update) keeps the lock.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

}  // namespace karvo
