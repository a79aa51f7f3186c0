#pragma once
// Where uninstall_game puts a game's folder: out of "games" with one rename
// before the record goes, so that a launcher killed at any moment of an
// uninstall leaves either the whole game recorded or no record, never a
// record of half a folder.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/base/result.h"
#include "src/library.h"

namespace karvo {

// The folder in "games" that holds the folders of games being uninstalled:
// under the game's id until the library is saved without the game, then
// under a name that starts with "." until it is removed. Nothing else writes
// in it, and each start takes it whole to the trash (install_leftovers.h).
inline constexpr std::string_view uninstall_folder_name = ".uninstalling";

// The folder of an uninstalled game, still to be removed: a large game takes
// a while, which the window must not wait for.
class GameFolderRemoval {
 public:
  bool empty() const { return !folder_; }
  // Removes it by descriptor, links as links. What cannot be removed stays,
  // silently, until the next start.
  void run();

 private:
  friend class SetAsideGameFolder;
  OwnedFd folder_;  // the uninstall folder
  std::string name_;
};

// A game's folder moved into the uninstall folder, under the game's id.
class SetAsideGameFolder {
 public:
  // Moves the game's folder in the open folder `games` aside; nothing when
  // there is none. Fails with the system's text, with nothing moved.
  static Result<std::optional<SetAsideGameFolder>> take(int games, const std::string& game_id);

  // The record could not be saved: the folder goes back in its place.
  Result<> put_back();
  // The library is saved without the game: the folder is no one's now.
  GameFolderRemoval discard();

  // Whether removing the folder frees space on the disk that holds `path`:
  // it is a real folder there, not the link to another disk that a game's
  // folder may be.
  bool frees_space_for(const char* path) const;
  // Removes the folder at once, the record still saved: a full disk leaves
  // the save no other space. It first takes a name that the next start never
  // puts back, so that a kill half-way leaves no half folder in place.
  void remove_now();

 private:
  SetAsideGameFolder(OwnedFd games, OwnedFd folder, std::string game_id)
      : games_(std::move(games)), folder_(std::move(folder)), game_id_(std::move(game_id)) {}

  OwnedFd games_;
  OwnedFd folder_;  // the uninstall folder
  std::string game_id_;
};

// For unit tests only; the program sets none. `after` is called after each
// step of an uninstall, where a test ends the process as a crash would.
enum class UninstallStep { set_aside, saved, discarded };
struct UninstallHooks {
  void (*after)(UninstallStep step) = nullptr;
};
extern UninstallHooks uninstall_hooks;

// Start-up, before any command: each folder set aside by an uninstall that
// was killed before its save goes back in its place, when `library` still
// records the game and nothing stands at its name. Only a folder, or the
// link that the user's game folder was, goes back.
void restore_uninstalled_games(int games, const LibraryState& library);

}  // namespace karvo
