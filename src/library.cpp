#include "src/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/creation_mask.h"
#include "platform/base/fd.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"

namespace karvo {
namespace {

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void append_optional_number(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value)
    append_number(out, *value);
  else
    out += "null";
}

// One record's nine members. `open` goes before each key ("\n" + indentation
// in the file, nothing in the compact form), `colon` between key and value.
void append_record_members(std::string& out, const InstalledGame& game, std::string_view open,
                           std::string_view colon) {
  const auto key = [&](std::string_view name) {
    if (name != "gameId") out += ',';
    out += open;
    append_json_string(out, name);
    out += colon;
  };
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"gameId", &game.gameId},         {"slug", &game.slug},
      {"title", &game.title},           {"version", &game.version},
      {"installDir", &game.installDir}, {"launch", &game.launch}};
  for (const auto& [name, value] : texts) {
    key(name);
    append_json_string(out, *value);
  }
  key("sizeOnDisk");
  append_number(out, game.sizeOnDisk);
  key("installedAt");
  append_number(out, game.installedAt);
  key("lastPlayed");
  append_optional_number(out, game.lastPlayed);
}

// Makes the rename itself durable. Best effort: the new file is already in
// place, and some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A new folder, whatever the mask took from its owner, keeps what the
// launcher needs to fill and walk it.
bool make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) return false;
  keep_owner_bits_at(AT_FDCWD, folder.c_str(), owner_folder_bits);
  return true;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string installed_game_json(const InstalledGame& game) {
  std::string out = "{";
  append_record_members(out, game, "", ":");
  out += '}';
  return out;
}

std::string library_file_text(const LibraryState& library) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"games\": ";
  if (library.games.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [id, game] : library.games) {
      if (!first) out += ',';
      first = false;
      out += "\n    ";
      append_json_string(out, id);
      out += ": {";
      append_record_members(out, game, "\n      ", ": ");
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Result<> create_folder_with_parents(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (make_folder(folder)) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_folder(folder)) return {};
    return fail(os_error_text(error));
  }
  const auto parent = folder.parent_path();
  if (parent == folder) return fail(os_error_text(error));
  if (auto made = create_folder_with_parents(parent); !made) return made;
  if (make_folder(folder)) return {};
  error = errno;
  // Another process may have made it in between.
  if (is_folder(folder)) return {};
  return fail(os_error_text(error));
}

Result<> save_library(const std::filesystem::path& root, const LibraryState& library) {
  const auto target = root / "library.json";
  if (auto made = create_folder_with_parents(root); !made) return made;
  const auto temporary = root / "library.json.tmp";
  auto created = create_fresh_file(temporary);
  if (!created) return fail(created.error());
  if (auto written = write_durably(std::move(*created), library_file_text(library)); !written) return written;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error());
  sync_folder(root);
  return {};
}

}  // namespace karvo
