#pragma once
// What an install that never ended leaves in the data folder: a killed
// launcher keeps no job, so no later run would ever finish or clean these.
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/fd.h"
#include "src/library.h"

namespace karvo {

// The folder, in "tmp", in "games" or in a game's folder, into which start-up
// moves the leftovers it found there, and which it then removes as a whole.
// Nothing else ever writes in it; a start that finds one removes it too.
inline constexpr std::string_view trash_folder_name = ".removing";

// The leftovers set aside at start-up, still to be removed.
class LeftoverRemoval {
 public:
  bool empty() const { return folders_.empty(); }
  // Removes every trash folder, by descriptor, links as links. What cannot
  // be removed stays, silently, until the next start.
  void run();

 private:
  friend LeftoverRemoval set_aside_install_leftovers(const std::filesystem::path&, const LibraryState&);
  std::vector<OwnedFd> folders_;  // each holds a trash folder
};

// Runs at start-up, under the data folder's lock and before any command, and
// costs one rename per leftover, whatever it holds, so that the window never
// waits for a large one: the removal itself is left to the caller, to run off
// the main thread. An install started meanwhile never meets what it removes.
//
// Leftovers: every tmp/(name).part and every games/(name)/.staging, and the
// old copy that a placing set aside (see placing.h), unless the version
// folder that `library` records for that game is missing, or lacks the
// program that the record names, in which case the old copy is put back in
// its place; and the folders that uninstalls set aside (uninstall_folder.h),
// of which those of games still recorded go back in place first. Names that
// start with "." are not the
// launcher's and stay. "games" and a game's folder are followed when they are
// links, as an install follows them; "tmp" is not. Below them nothing is
// followed: a link among the leftovers goes as a link. What cannot be moved
// stays, silently: it is in no one's way until that game is installed
// again, which clears it first.
LeftoverRemoval set_aside_install_leftovers(const std::filesystem::path& root, const LibraryState& library);

}  // namespace karvo
