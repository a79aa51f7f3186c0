#pragma once
// Folder listings as the choice of the program to start sees them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace karvo {

struct FolderEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  bool is_dir = false;  // following links; a dangling link is no folder
};

// The entry, unless its name is one of the files that other systems leave
// behind (".DS_Store", "Thumbs.db", "__MACOSX").
std::optional<FolderEntry> visible_entry(const std::filesystem::directory_entry& entry);

// The visible entries of `folder` sorted by name, byte-wise. A folder that
// cannot be read lists nothing.
std::vector<FolderEntry> list_entries(const std::filesystem::path& folder);

// Bytes on disk below `path`, links not followed (a link counts the length of
// its target). Whatever cannot be read counts 0.
std::uint64_t dir_size(const std::filesystem::path& path);

}  // namespace karvo
