#pragma once
// Plain descriptor reads and writes, shared by every reader and writer of the
// launcher's files.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.h"

namespace karvo {

// A descriptor that is closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up, for a caller that closes it itself.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and interruptions; the
// operating system's error text on failure.
Result<> write_all(int fd, std::span<const std::byte> bytes);

inline Result<> write_all(int fd, const void* data, std::size_t size) {
  return write_all(fd, std::span(static_cast<const std::byte*>(data), size));
}
inline Result<> write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

// Writes every byte of `text` to `fd`, flushes it to stable storage and
// closes the descriptor, whatever happens: a rename that follows never
// publishes a file whose content is still in flight.
Result<> write_durably(OwnedFd fd, std::string_view text);

// Creates `path` afresh for writing, whatever stood there: a file an earlier
// run left half-written, a link (never followed, so nothing outside is
// truncated) or a FIFO (never opened, so nothing blocks). A folder in the way
// is an error.
Result<OwnedFd> create_fresh_file(const std::filesystem::path& path);

// Reads a file that other runs, other programs or a broken disk may have left
// as anything (a FIFO, a device, a link loop, a huge file): it is opened
// without blocking, its type is checked on the opened descriptor, and it is
// read only when it is a regular file of at most `limit` bytes. Nothing when
// no file is there at all; an error sentence for anything else.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace karvo
