#include "src/uninstall_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "platform/base/creation_mask.h"
#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"

namespace karvo {

UninstallHooks uninstall_hooks;

namespace {

void reached(UninstallStep step) {
  if (uninstall_hooks.after) uninstall_hooks.after(step);
}

// Names of discarded folders, unique in this run; the uninstall folder that
// an earlier run left went to the trash at start-up.
std::atomic<unsigned long> next_discarded_name{0};

// Far more than the uninstalls of one run could ever leave behind at once.
constexpr unsigned discard_name_tries = 1000;

Result<OwnedFd> open_uninstall_folder(int games) {
  const char* const name = uninstall_folder_name.data();
  if (::mkdirat(games, name, 0700) == 0)
    keep_owner_bits_at(games, name, owner_folder_bits);
  else if (errno != EEXIST)
    return fail(last_os_error());
  return open_folder_at(games, name);  // never through a link
}

// Renames `name` in the uninstall folder to a name of its own that starts
// with "." (no game id does); false when no name could be had.
bool rename_to_discarded(int folder, const char* name, std::string& discarded) {
  for (unsigned tries = 0; tries < discard_name_tries; ++tries) {
    discarded = "." + std::to_string(next_discarded_name++);
    if (::renameat(folder, name, folder, discarded.c_str()) == 0) return true;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR) return false;
  }
  return false;
}

bool is_there(int dir, const char* name, struct stat& info) {
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void GameFolderRemoval::run() {
  if (folder_) (void)remove_tree_at(folder_.get(), name_.c_str());
  folder_.reset();
}

Result<std::optional<SetAsideGameFolder>> SetAsideGameFolder::take(int games, const std::string& game_id) {
  struct stat info {};
  if (!is_there(games, game_id.c_str(), info)) {
    if (errno == ENOENT) return std::nullopt;
    return fail(last_os_error());
  }
  auto folder = open_uninstall_folder(games);
  if (!folder) return fail(folder.error());
  // What an earlier uninstall of the game in this run could not discard is
  // no one's either: it must not stand in the way.
  std::string discarded;
  if (is_there(folder->get(), game_id.c_str(), info) &&
      !rename_to_discarded(folder->get(), game_id.c_str(), discarded))
    return fail(last_os_error());
  if (::renameat(games, game_id.c_str(), folder->get(), game_id.c_str()) != 0) return fail(last_os_error());
  OwnedFd games_copy(::fcntl(games, F_DUPFD_CLOEXEC, 0));
  if (!games_copy) {
    const std::string error = last_os_error();
    (void)::renameat(folder->get(), game_id.c_str(), games, game_id.c_str());
    return fail(error);
  }
  reached(UninstallStep::set_aside);
  return SetAsideGameFolder(std::move(games_copy), std::move(*folder), game_id);
}

Result<> SetAsideGameFolder::put_back() {
  if (::renameat(folder_.get(), game_id_.c_str(), games_.get(), game_id_.c_str()) != 0)
    return fail(last_os_error());
  return {};
}

GameFolderRemoval SetAsideGameFolder::discard() {
  reached(UninstallStep::saved);
  GameFolderRemoval removal;
  // Renamed first, so that the game's id is free at once for its next
  // uninstall; failing that, the start after the next takes it away.
  if (!rename_to_discarded(folder_.get(), game_id_.c_str(), removal.name_)) return removal;
  removal.folder_ = std::move(folder_);
  reached(UninstallStep::discarded);
  return removal;
}

bool SetAsideGameFolder::frees_space_for(const char* path) const {
  struct stat folder {};
  struct stat disk {};
  return is_there(folder_.get(), game_id_.c_str(), folder) && S_ISDIR(folder.st_mode) &&
         ::stat(path, &disk) == 0 && disk.st_dev == folder.st_dev;
}

void SetAsideGameFolder::remove_now() {
  std::string discarded;
  if (rename_to_discarded(folder_.get(), game_id_.c_str(), discarded))
    (void)remove_tree_at(folder_.get(), discarded.c_str());
}

void restore_uninstalled_games(int games, const LibraryState& library) {
  const auto folder = open_folder_at(games, uninstall_folder_name.data());
  if (!folder) return;
  const auto names = folder_names(folder->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (!library.games.contains(name)) continue;
    struct stat info {};
    if (!is_there(folder->get(), name.c_str(), info) || !(S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)))
      continue;
    if (is_there(games, name.c_str(), info) || errno != ENOENT) continue;
    (void)::renameat(folder->get(), name.c_str(), games, name.c_str());
  }
}

}  // namespace karvo
