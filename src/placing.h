#pragma once
// Putting a finished staging folder in the place of its version folder. At
// every moment the version folder holds a whole copy, the old one or the new
// one, so a launcher killed while a game is installed again (a repair) never
// loses the game that "library.json" records.
#include <string_view>

#include "platform/base/result.h"

namespace karvo {

// Where the old copy of a version waits while the new one takes its name, on
// a file system that cannot swap two names in one step. Start-up puts it back
// when the version folder is missing (restore_replaced_version).
inline constexpr std::string_view replaced_folder_name = ".replaced";

// Where a placing left the old copy of the version: nowhere (there was
// none), at the staging name (swapped), or at ".replaced" (moved aside).
enum class Placement { fresh, exchanged, moved_aside };

// Moves `staging`, a name in the open game folder `game`, to `version`. When
// something stands at `version` already, the two are swapped in one step and
// the old one then stands at `staging`; where the file system cannot swap,
// the old one is moved aside to ".replaced" first. The old copy stays whole
// until the caller has saved the record of the new one, and pruned the
// game's folder (prune_versions): killed before, the next start puts it back
// (restore_recorded_copy). A failure leaves the version folder as it was,
// and the staging folder where it is, and answers the system's text.
Result<Placement> place_version_folder(int game, const char* staging, const char* version);

// Puts back what `placement` changed, when the record of the new copy could
// not be saved: the old copy takes the version's name again and the new one
// goes to `staging`, which the next install of the game clears. Killed
// half-way, the next start finds the version missing and the old copy aside,
// and puts it back. Answers the system's text when a step fails.
Result<> undo_placing(int game, const char* staging, const char* version, Placement placement);

// Start-up, before any install: when the version folder `version` in the
// open game folder `game` lacks the program `launch` that the record names,
// while the old copy that a placing set aside holds it, the record was never
// changed to the new copy: the old one goes back in place. A version that is
// a link stays as the user made it, and only a real folder whose program is
// a regular file within it goes back (copy_holds_program). Answers whether it
// did.
bool restore_recorded_copy(int game, const char* version, std::string_view launch);

// Start-up, before any install: puts the copy that a killed placing moved
// aside back at `version` in the open game folder `game`, when nothing stands
// there and that copy holds the program `launch`. Answers whether it did.
bool restore_replaced_version(int game, const char* version, std::string_view launch);

// Whether `folder`, a name in the open game folder `game`, is a real folder
// (not a link, not a file) holding the program `launch` as a regular file (or
// the folder of a bundle) that is reached without leaving the folder: a link
// inside a game to its own program counts, as installs allow it; one that
// leads elsewhere does not.
bool copy_holds_program(int game, const char* folder, std::string_view launch);

// For unit tests only; the program sets none of these. `after` is called
// after each step of a placing, where a test ends the process as a crash
// would; `cannot_exchange` makes the swap fail as on a file system without it.
enum class PlacingStep { exchanged, moved_aside, moved_in };
struct PlacingHooks {
  void (*after)(PlacingStep step) = nullptr;
  bool cannot_exchange = false;
};
extern PlacingHooks placing_hooks;

}  // namespace karvo
