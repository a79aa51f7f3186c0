/*
 * Descriptor helpers: OwnedFd closes what it holds on reset, while write_all loops until every
 * byte is out and write_durably adds an fsync and a checked close. create_fresh_file clears the
 * path before an exclusive create, and read_regular_file reads a regular file only up to a bound.
 */
#include "platform/base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/creation_mask.h"
#include "platform/base/os_error.h"

namespace karvo {

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    // A short write leaves the rest of the span for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> write_durably(OwnedFd fd, std::string_view text) {
  if (auto written = write_all(fd.get(), text); !written) return written;
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  // Released first so the destructor does not close it again, and close's own error is answered.
  if (::close(fd.release()) != 0) return fail(last_os_error());
  return {};
}

Result<OwnedFd> create_fresh_file(const std::filesystem::path& path) {
  // Without this unlink, O_EXCL would fail on any leftover.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  keep_owner_bits(fd.get(), owner_file_bits);
  return fd;
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer.
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return fail(last_os_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > limit)
    return fail("larger than " + std::to_string(limit) + " bytes");
  // The size may change while it is read: the bound holds on what arrives.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // The buffer starts one byte past the stated size, so a full buffer means the file grew. It
    // then doubles up to limit + 1, going 1, 2, 4 and on for a file stated as 0 bytes.
    if (filled == content.size()) {
      if (filled > limit) break;
      content.resize(std::min(content.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return fail("larger than " + std::to_string(limit) + " bytes");
  content.resize(filled);
  return content;
}

}  // namespace karvo
