#include "src/placing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"

namespace karvo {

PlacingHooks placing_hooks;

namespace {

void reached(PlacingStep step) {
  if (placing_hooks.after) placing_hooks.after(step);
}

Result<> rename_within(int game, const char* from, const char* to) {
  if (::renameat(game, from, game, to) != 0) return fail(last_os_error());
  return {};
}

int exchange(int game, const char* staging, const char* version) {
  if (placing_hooks.cannot_exchange) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(game, staging, game, version, RENAME_EXCHANGE);
}

// Without a swap: the old copy steps aside, the new one takes its name, and
// only then does the old one go. Killed in between, the next start finds the
// version folder missing and the old copy aside, and puts it back.
Result<> place_by_moving_aside(int game, const char* staging, const char* version) {
  const char* const aside = replaced_folder_name.data();
  if (auto cleared = remove_tree_at(game, aside); !cleared) return cleared;
  if (::renameat(game, version, game, aside) != 0) {
    if (errno != ENOENT) return fail(last_os_error());
    return rename_within(game, staging, version);  // no earlier copy of this version
  }
  reached(PlacingStep::moved_aside);
  if (::renameat(game, staging, game, version) != 0) {
    const std::string error = last_os_error();
    (void)::renameat(game, aside, game, version);
    return fail(error);
  }
  reached(PlacingStep::moved_in);
  (void)remove_tree_at(game, aside);
  return {};
}

}  // namespace

Result<> place_version_folder(int game, const char* staging, const char* version) {
  if (exchange(game, staging, version) == 0) {
    // The new copy is in place; the old one now stands at the staging name.
    reached(PlacingStep::exchanged);
    (void)remove_tree_at(game, staging);
    return {};
  }
  if (errno == ENOENT) return rename_within(game, staging, version);  // no earlier copy of this version
  // EINVAL: the file system cannot swap; ENOSYS: the kernel cannot.
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
  return place_by_moving_aside(game, staging, version);
}

bool restore_replaced_version(int game, const char* version) {
  struct stat info {};
  if (::fstatat(game, version, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  if (::fstatat(game, replaced_folder_name.data(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return ::renameat(game, replaced_folder_name.data(), game, version) == 0;
}

}  // namespace karvo
