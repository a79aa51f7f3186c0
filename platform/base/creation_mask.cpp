/*
 * Reads the umask from the "Umask:" line of /proc/self/status and answers 077 whenever the file,
 * the line or the number is unusable. It also gives a file back the owner bits it lacks, either by
 * descriptor or by name without following links, and chmods only when a bit is actually missing.
 */
#include "platform/base/creation_mask.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <string_view>

#include "platform/base/fd.h"

namespace karvo {
namespace {

constexpr mode_t strictest_mask = 077;
// The status file is a few kilobytes; this bounds what a broken one costs.
constexpr std::size_t status_limit = 64 * 1024;

}  // namespace

mode_t file_creation_mask() {
  const auto status = read_regular_file("/proc/self/status", status_limit);
  if (!status || !*status) return strictest_mask;
  const std::string_view text = **status;
  // The leading newline anchors the match to the start of a line.
  constexpr std::string_view field = "\nUmask:";
  const std::size_t at = text.find(field);
  if (at == std::string_view::npos) return strictest_mask;
  const char* first = text.data() + at + field.size();
  const char* const last = text.data() + text.size();
  while (first != last && (*first == '\t' || *first == ' ')) ++first;
  unsigned mask = 0;
  // Base 8, so "\t0022" after the skipped tab yields 18, that is 022.
  const auto [end, error] = std::from_chars(first, last, mask, 8);
  if (error != std::errc() || end == first || mask > 0777) return strictest_mask;
  return static_cast<mode_t>(mask);
}

void keep_owner_bits(int fd, mode_t bits) {
  struct stat info {};
  // Example: mode 0100 with bits 0600 becomes 0700, and the 07777 drops the type bits before
  // fchmod.
  if (::fstat(fd, &info) != 0 || (info.st_mode & bits) == bits) return;
  (void)::fchmod(fd, (info.st_mode & 07777) | bits);
}

void keep_owner_bits_at(int dir, const char* name, mode_t bits) {
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode) ||
      (info.st_mode & bits) == bits)
    return;
  (void)::fchmodat(dir, name, (info.st_mode & 07777) | bits, AT_SYMLINK_NOFOLLOW);
}

}  // namespace karvo
