#include "src/install_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/base/creation_mask.h"
#include "platform/base/folder_tree.h"
#include "src/archive.h"
#include "src/input_rules.h"
#include "src/install.h"
#include "src/placing.h"
#include "src/uninstall_folder.h"

namespace karvo {
namespace {

// Leftovers left by far more runs than this in one trash are not worth
// more names: they stay where they are.
constexpr unsigned trash_name_tries = 1000;

bool is_partial_download(std::string_view name) {
  return name.size() > partial_suffix.size() && !name.starts_with('.') && name.ends_with(partial_suffix);
}

bool exists_at(int dir, const char* name) {
  struct stat info {};
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder `name` in `parent`, a link followed: the user may keep "games",
// or one game's folder, on another disk.
OwnedFd open_linked_folder(int parent, const char* name) {
  return OwnedFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The trash folder of one folder, made when the first leftover comes.
class Trash {
 public:
  explicit Trash(int parent) : parent_(parent) {}

  // Moves `name` in the folder `from` into the trash, with one rename; false
  // when it cannot, on another file system above all.
  bool take(int from, const char* name) {
    if (!open()) return false;
    for (unsigned tries = 0; tries < trash_name_tries; ++tries) {
      const std::string to = std::to_string(next_name_++);
      if (::renameat(from, name, folder_.get(), to.c_str()) == 0) return true;
      // A name that an earlier, killed run left in the trash: take the next.
      if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR) return false;
    }
    return false;
  }

  // The trash that an earlier run left, to be removed with what comes now.
  void adopt_existing() {
    if (exists_at(parent_, trash_folder_name.data())) (void)open();
  }

  // For the removal: the folder that holds the trash, when there is one.
  void hand_over(std::vector<OwnedFd>& folders) const {
    if (!folder_) return;
    OwnedFd copy(::fcntl(parent_, F_DUPFD_CLOEXEC, 0));
    if (copy) folders.push_back(std::move(copy));
  }

 private:
  // Never through a link: whatever else stands at the trash's name goes.
  bool open() {
    if (folder_) return true;
    const char* const name = trash_folder_name.data();
    for (int attempt = 0; attempt < 2 && !folder_; ++attempt) {
      if (attempt > 0) (void)remove_tree_at(parent_, name);
      if (::mkdirat(parent_, name, 0700) == 0) keep_owner_bits_at(parent_, name, owner_folder_bits);
      if (auto opened = open_folder_at(parent_, name)) folder_ = std::move(*opened);
    }
    return static_cast<bool>(folder_);
  }

  int parent_;
  OwnedFd folder_;
  unsigned next_name_ = 0;
};

void set_aside_partial_downloads(int root, std::vector<OwnedFd>& removal) {
  // "tmp" is the launcher's own folder, never a link of the user's.
  const auto tmp = open_folder_at(root, "tmp");
  if (!tmp) return;
  Trash trash(tmp->get());
  trash.adopt_existing();
  if (const auto names = folder_names(tmp->get())) {
    for (const auto& name : *names)
      if (is_partial_download(name)) (void)trash.take(tmp->get(), name.c_str());
  }
  trash.hand_over(removal);
}

// One game's folder: the old copy of its recorded version goes back in place
// when a placing was killed half-way, and the rest goes to the trash of
// "games", or to the game's own trash when the game's folder lies on another
// file system.
void set_aside_in_game(Trash& games_trash, int game, const InstalledGame* recorded,
                       std::vector<OwnedFd>& removal) {
  // A placing killed half-way, or before its record was saved, set the old
  // copy of the recorded version aside: it goes back in place.
  bool keep_replaced = false;
  if (recorded && validate_id(recorded->version, "version")) {
    if (const auto launch = validate_launch_path(recorded->launch)) {
      const char* const version = recorded->version.c_str();
      (void)restore_replaced_version(game, version, *launch);
      (void)restore_recorded_copy(game, version, *launch);
      // An old copy that could not be put back is still the one the library
      // records: it waits for the next start.
      keep_replaced =
          !exists_at(game, version) && copy_holds_program(game, replaced_folder_name.data(), *launch);
    }
  }
  Trash own_trash(game);
  for (const std::string_view name : {staging_folder_name, replaced_folder_name, trash_folder_name}) {
    if (name == replaced_folder_name && keep_replaced) continue;
    if (!exists_at(game, name.data()) || games_trash.take(game, name.data())) continue;
    if (name == trash_folder_name)
      own_trash.adopt_existing();  // it stays where it is, and goes as it is
    else
      (void)own_trash.take(game, name.data());
  }
  own_trash.hand_over(removal);
}

void set_aside_staging_folders(int root, const LibraryState& library, std::vector<OwnedFd>& removal) {
  const OwnedFd games = open_linked_folder(root, "games");
  if (!games) return;
  Trash trash(games.get());
  trash.adopt_existing();
  // Uninstalls killed before their save first put their games back; what
  // else they set aside is no one's.
  restore_uninstalled_games(games.get(), library);
  if (exists_at(games.get(), uninstall_folder_name.data()))
    (void)trash.take(games.get(), uninstall_folder_name.data());
  if (const auto names = folder_names(games.get())) {
    for (const auto& name : *names) {
      if (name.starts_with('.')) continue;
      const OwnedFd game = open_linked_folder(games.get(), name.c_str());
      if (!game) continue;
      const auto found = library.games.find(name);
      set_aside_in_game(trash, game.get(), found == library.games.end() ? nullptr : &found->second, removal);
    }
  }
  trash.hand_over(removal);
}

}  // namespace

void LeftoverRemoval::run() {
  for (const OwnedFd& folder : folders_) (void)remove_tree_at(folder.get(), trash_folder_name.data());
  folders_.clear();
}

LeftoverRemoval set_aside_install_leftovers(const std::filesystem::path& root, const LibraryState& library) {
  LeftoverRemoval removal;
  const auto folder = open_folder(root.c_str());
  if (!folder) return removal;
  set_aside_partial_downloads(folder->get(), removal.folders_);
  set_aside_staging_folders(folder->get(), library, removal.folders_);
  return removal;
}

}  // namespace karvo
