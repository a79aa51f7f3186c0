/*
 * take_start_report reads the report descriptor from the environment, removes the variable and
 * keeps the descriptor only if it passes the checks below; report_started later writes one byte to
 * it and closes it. The atomic report_fd is the only shared state; -1 means there is nothing to
 * report.
 */
#include "platform/update/start_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/update/start_watch.h"

namespace karvo::update {
namespace {

std::atomic<int> report_fd{-1};

// "<descriptor>:<inode>", digits only.
bool parse_report(std::string_view text, int& fd, ino_t& inode) {
  // "7:12345" gives descriptor 7 and inode 12345. The digits-only check rejects a '-' that
  // from_chars would accept, and ":5", "7:" and "7:5x" fail too. Out-of-range numbers fail through
  // ec, and fd > 2 excludes the standard descriptors.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string_view fd_text = text.substr(0, colon);
  const std::string_view inode_text = text.substr(colon + 1);
  for (const std::string_view part : {fd_text, inode_text})
    if (part.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto fd_end = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
  const auto inode_end = std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
  return fd_end.ec == std::errc{} && fd_end.ptr == fd_text.data() + fd_text.size() &&
         inode_end.ec == std::errc{} && inode_end.ptr == inode_text.data() + inode_text.size() && fd > 2;
}

}  // namespace

void take_start_report() {
  const std::string name(kStartReportVariable);
  const char* value = std::getenv(name.c_str());
  if (!value) return;
  // The value is copied first, because the pointer from getenv need not stay valid after unsetenv.
  const std::string text = value;
  ::unsetenv(name.c_str());
  int fd = -1;
  ino_t inode = 0;
  if (!parse_report(text, fd, inode)) return;
  struct stat info {};
  // It must be a pipe, and the very one that was named, matched by inode.
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_ino != inode) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // Only the pipe's writing end is accepted.
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
  report_fd = fd;
}

void report_started() {
  // The exchange makes only the first call write, even if two threads call it.
  const int fd = report_fd.exchange(-1);
  if (fd < 0) return;
  // A watcher that is gone already makes this fail (EPIPE, SIGPIPE being
  // ignored): nothing waits for it then.
  (void)::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace karvo::update
