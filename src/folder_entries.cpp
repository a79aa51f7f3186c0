#include "src/folder_entries.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/base/text.h"

namespace karvo {
namespace fs = std::filesystem;

std::optional<FolderEntry> visible_entry(const fs::directory_entry& entry) {
  const fs::path file_name = entry.path().filename();
  const std::string& raw = file_name.native();
  if (raw == ".DS_Store" || raw == "Thumbs.db" || raw == "__MACOSX") return std::nullopt;
  std::string name = lossy_utf8(raw);
  std::error_code error;
  const bool is_dir = fs::is_directory(entry.path(), error);
  return FolderEntry{std::move(name), entry.path(), is_dir && !error};
}

std::vector<FolderEntry> list_entries(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (auto entry = visible_entry(*it)) entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::uint64_t dir_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  std::uint64_t size = 0;
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
    size += dir_size(it->path());
  return size;
}

}  // namespace karvo
