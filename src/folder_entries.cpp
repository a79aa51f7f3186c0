/*
 * Lists a folder through an open descriptor: list_entries opens it, list_entries_at reads its
 * names, and visible_entry drops the leftover names and examines each remaining entry relative to
 * that descriptor before the result is sorted by name.
 */
#include "src/folder_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/base/folder_tree.h"
#include "platform/base/text.h"

namespace karvo {
namespace fs = std::filesystem;

std::optional<FolderEntry> visible_entry(int dir, const fs::path& folder, std::string_view name) {
  if (name == ".DS_Store" || name == "Thumbs.db" || name == "__MACOSX") return std::nullopt;
  struct stat info {};
  // An entry that cannot be examined is still listed, as no folder and with mode 0, rather than
  // dropped.
  const bool examined = ::fstatat(dir, std::string(name).c_str(), &info, 0) == 0;
  return FolderEntry{lossy_utf8(name), folder / name, examined && S_ISDIR(info.st_mode),
                     examined ? static_cast<std::uint32_t>(info.st_mode) : 0};
}

std::vector<FolderEntry> list_entries_at(int dir, const fs::path& folder) {
  std::vector<FolderEntry> entries;
  auto names = folder_names(dir);
  if (!names) return entries;
  for (const std::string& name : *names) {
    if (auto entry = visible_entry(dir, folder, name)) entries.push_back(std::move(*entry));
  }
  // Stable, so two raw names that become the same text after U+FFFD replacement keep the order in
  // which folder_names returned them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<FolderEntry> list_entries(const fs::path& folder) {
  auto dir = open_folder(folder.c_str());
  return dir ? list_entries_at(dir->get(), folder) : std::vector<FolderEntry>{};
}

std::uint64_t dir_size(const fs::path& path) { return tree_size_at(AT_FDCWD, path.c_str()); }

}  // namespace karvo
