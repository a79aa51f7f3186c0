#pragma once
// Folder listings as the choice of the program to start sees them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

struct FolderEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  bool is_dir = false;     // following links; a dangling link is no folder
  std::uint32_t mode = 0;  // type and permission bits, following links; 0 when it cannot be examined
};

// The entry `name` of the open folder `dir` (listed as `folder`), unless its
// name is one of the files that other systems leave behind (".DS_Store",
// "Thumbs.db", "__MACOSX").
std::optional<FolderEntry> visible_entry(int dir, const std::filesystem::path& folder, std::string_view name);

// The visible entries of the open folder `dir` (listed as `folder`) sorted by
// name, byte-wise. A folder that cannot be read lists nothing.
std::vector<FolderEntry> list_entries_at(int dir, const std::filesystem::path& folder);
std::vector<FolderEntry> list_entries(const std::filesystem::path& folder);

// Bytes on disk below `path`, links not followed (a link counts the length of
// its target). Whatever cannot be read counts 0. Walked by descriptor, so that
// neither depth nor the open-file limit changes the count.
std::uint64_t dir_size(const std::filesystem::path& path);

}  // namespace karvo
