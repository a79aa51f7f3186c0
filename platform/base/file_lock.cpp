#include "platform/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/creation_mask.h"
#include "platform/base/os_error.h"

namespace karvo {

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
  // Read-only is enough for flock, and a lock file that lost its write
  // permission still works.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == ELOOP) return fail("not a regular file");  // a link, which O_NOFOLLOW refuses
    return fail(last_os_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // Made under a mask such as 0700, it could not even be opened next time.
  keep_owner_bits(fd.get(), owner_file_bits);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    return fail(last_os_error());
  }
}

}  // namespace karvo
