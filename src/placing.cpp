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

Result<Placement> fresh(int game, const char* staging, const char* version) {
  if (auto moved = rename_within(game, staging, version); !moved) return fail(moved.error());
  return Placement::fresh;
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
Result<Placement> place_by_moving_aside(int game, const char* staging, const char* version) {
  const char* const aside = replaced_folder_name.data();
  if (auto cleared = remove_tree_at(game, aside); !cleared) return fail(cleared.error());
  if (::renameat(game, version, game, aside) != 0) {
    if (errno != ENOENT) return fail(last_os_error());
    return fresh(game, staging, version);  // no earlier copy of this version
  }
  reached(PlacingStep::moved_aside);
  if (::renameat(game, staging, game, version) != 0) {
    const std::string error = last_os_error();
    (void)::renameat(game, aside, game, version);
    return fail(error);
  }
  reached(PlacingStep::moved_in);
  return Placement::moved_aside;
}

}  // namespace

Result<Placement> place_version_folder(int game, const char* staging, const char* version) {
  if (exchange(game, staging, version) == 0) {
    // The new copy is in place; the old one now stands at the staging name.
    reached(PlacingStep::exchanged);
    return Placement::exchanged;
  }
  if (errno == ENOENT) return fresh(game, staging, version);  // no earlier copy of this version
  // EINVAL: the file system cannot swap; ENOSYS: the kernel cannot.
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
  return place_by_moving_aside(game, staging, version);
}

Result<> undo_placing(int game, const char* staging, const char* version, Placement placement) {
  switch (placement) {
    case Placement::exchanged:
      if (::renameat2(game, staging, game, version, RENAME_EXCHANGE) != 0) return fail(last_os_error());
      return {};
    case Placement::moved_aside:
      // The version goes missing for a moment, which the next start mends
      // from ".replaced" as after a kill between the two steps of placing.
      if (auto out = rename_within(game, version, staging); !out) return out;
      return rename_within(game, replaced_folder_name.data(), version);
    case Placement::fresh:
      return rename_within(game, version, staging);
  }
  return {};
}

bool copy_holds_program(int game, const char* folder, std::string_view launch) {
  // Opened without following a link: a link at the copy's name leads to
  // someone else's folder, whatever it holds.
  const auto copy = open_folder_at(game, folder);
  if (!copy) return false;
  const std::string program(launch);
  if (leads_out_of(copy->get(), program)) return false;
  struct stat info {};
  // A bundle's program is a folder.
  return ::fstatat(copy->get(), program.c_str(), &info, 0) == 0 &&
         (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
}

bool restore_recorded_copy(int game, const char* version, std::string_view launch) {
  // A version folder that is a link is the user's own (a disk of theirs,
  // unmounted perhaps): nothing takes its place.
  struct stat info {};
  if (::fstatat(game, version, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) return false;
  if (copy_holds_program(game, version, launch)) return false;
  const char* const staging = staging_folder_name.data();
  const char* const aside = replaced_folder_name.data();
  for (const char* old : {staging, aside}) {
    if (!copy_holds_program(game, old, launch)) continue;
    if (exchange(game, old, version) == 0) return true;
    // Without a swap the new copy takes the staging name, which start-up
    // then clears, and the old one comes back as after a kill between the
    // two steps of placing.
    if (old == aside && (errno == EINVAL || errno == ENOSYS) && ::renameat(game, version, game, staging) == 0)
      return restore_replaced_version(game, version, launch);
    return false;
  }
  return false;
}

bool restore_replaced_version(int game, const char* version, std::string_view launch) {
  struct stat info {};
  if (::fstatat(game, version, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  if (!copy_holds_program(game, replaced_folder_name.data(), launch)) return false;
  return ::renameat(game, replaced_folder_name.data(), game, version) == 0;
}

}  // namespace karvo
