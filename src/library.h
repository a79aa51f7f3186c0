#pragma once
// The library of installed games and its file "library.json".
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace karvo {

struct InstalledGame {
  std::string gameId;
  std::string slug;
  std::string title;
  std::string version;
  std::string installDir;
  std::string launch;
  std::uint64_t sizeOnDisk = 0;
  std::uint64_t installedAt = 0;
  std::optional<std::uint64_t> lastPlayed = {};

  friend bool operator==(const InstalledGame&, const InstalledGame&) = default;
};

struct LibraryState {
  // Ordered by game id, byte-wise: the order of the file.
  std::map<std::string, InstalledGame> games;

  friend bool operator==(const LibraryState&, const LibraryState&) = default;
};

// Writes "library.json" in `root` through "library.json.tmp" and one rename.
// Callers serialise saves (Shared::save_library); this only writes.
Result<> save_library(const std::filesystem::path& root, const LibraryState& library);

// Reads the content of "library.json"; a reader error for anything that is not
// exactly a library file.
Result<LibraryState> parse_library(std::string_view content);

// "library.json" as start-up finds it in `root`.
struct LibraryFile {
  LibraryState library;  // empty unless the file was read and parsed
  // A file is there but cannot be read or parsed (not a regular file, too
  // large, not a library): the next save must keep it before writing over it.
  bool rejected = false;
};
LibraryFile read_library_file(const std::filesystem::path& root);

// Moves a rejected "library.json" in `root` aside to
// "library.json.unreadable-<now>", or to that name with "-2", "-3"... when an
// earlier one holds it; never over another file. The kept path; nothing when
// no "library.json" is there any more.
Result<std::optional<std::filesystem::path>> keep_rejected_library(const std::filesystem::path& root,
                                                                   std::uint64_t now);

// The compact JSON object of one record (the element of `installed_games`).
std::string installed_game_json(const InstalledGame& game);
// The exact text that save_library writes.
std::string library_file_text(const LibraryState& library);

// Creates `folder` and its missing parents with mode 0777 (umask applies, the
// owner's bits kept); an existing folder is no error. Errors are the operating system's text.
Result<> create_folder_with_parents(const std::filesystem::path& folder);

}  // namespace karvo
