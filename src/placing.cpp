#include "src/placing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"
#include "src/archive.h"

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

int exchange(int game, const char* one, const char* other) {
  if (placing_hooks.cannot_exchange) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(game, one, game, other, RENAME_EXCHANGE);
}

// Without a swap: the old copy steps aside, and the new one takes its name.
// Killed in between, the next start finds the version folder missing and the
// old copy aside, and puts it back.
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
  return {};
}

}  // namespace

Result<> place_version_folder(int game, const char* staging, const char* version) {
  if (exchange(game, staging, version) == 0) {
    // The new copy is in place; the old one now stands at the staging name.
    reached(PlacingStep::exchanged);
    return {};
  }
  if (errno == ENOENT) return rename_within(game, staging, version);  // no earlier copy of this version
  // EINVAL: the file system cannot swap; ENOSYS: the kernel cannot.
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
  return place_by_moving_aside(game, staging, version);
}

bool restore_recorded_copy(int game, const char* version, std::string_view launch) {
  const auto holds_program = [&](std::string_view folder) {
    struct stat info {};
    const std::string program = std::string(folder) + "/" + std::string(launch);
    return ::fstatat(game, program.c_str(), &info, 0) == 0;
  };
  if (holds_program(version)) return false;
  const char* const staging = staging_folder_name.data();
  const char* const aside = replaced_folder_name.data();
  for (const char* old : {staging, aside}) {
    if (!holds_program(old)) continue;
    if (exchange(game, old, version) == 0) return true;
    // Without a swap the new copy takes the staging name, which start-up
    // then clears, and the old one comes back as after a kill between the
    // two steps of placing.
    if (old == aside && (errno == EINVAL || errno == ENOSYS) && ::renameat(game, version, game, staging) == 0)
      return restore_replaced_version(game, version);
    return false;
  }
  return false;
}

bool restore_replaced_version(int game, const char* version) {
  struct stat info {};
  if (::fstatat(game, version, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  if (::fstatat(game, replaced_folder_name.data(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return ::renameat(game, replaced_folder_name.data(), game, version) == 0;
}

}  // namespace karvo
