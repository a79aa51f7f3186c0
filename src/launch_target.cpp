#include "src/launch_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <set>

#include "platform/base/creation_mask.h"
#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"
#include "platform/base/text.h"
#include "src/archive.h"
#include "src/clock.h"
#include "src/folder_entries.h"
#include "src/input_rules.h"
#include "src/placing.h"

namespace karvo {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 6> excluded_extensions = {"dylib", "dll", "pck", "txt", "so", "md"};

// Lower case for comparing with ASCII suffixes. Of all non-ASCII characters
// only the Kelvin sign lowers to an ASCII letter ("k"), so this is exactly
// what full Unicode lower-casing gives for these comparisons.
std::string lower_for_match(std::string_view name) {
  constexpr std::string_view kelvin = "\u212A";
  std::string lower;
  for (std::size_t at = 0; at < name.size();) {
    if (name.substr(at, kelvin.size()) == kelvin) {
      lower += 'k';
      at += kelvin.size();
    } else {
      lower += ascii_lower(name[at++]);
    }
  }
  return lower;
}

// Paths below the staging folder are examined relative to its descriptor:
// however deep a launch text goes, no path longer than it is ever formed.
bool exists_following_links(int folder, const std::string& relative) {
  struct stat info {};
  return ::fstatat(folder, relative.c_str(), &info, 0) == 0;
}

// Only a regular file, links followed, can be started: a link that leads
// nowhere, or to a FIFO or a device, is passed over, whatever its name.
bool has_platform_suffix(const FolderEntry& entry) {
  if (!S_ISREG(entry.mode)) return false;
  const std::string lower = lower_for_match(entry.name);
  return lower.ends_with(".x86_64") || lower.ends_with(".arm64");
}

bool is_executable_program(const FolderEntry& entry) {
  if (!S_ISREG(entry.mode) || (entry.mode & 0111) == 0) return false;
  const std::string lower = lower_for_match(entry.name);
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos || dot == 0) return true;  // no extension
  const std::string_view extension = std::string_view(lower).substr(dot + 1);
  return std::find(excluded_extensions.begin(), excluded_extensions.end(), extension) ==
         excluded_extensions.end();
}

// The folders a descent has entered, by device and inode.
class EnteredFolders {
 public:
  // False for a folder entered before, or one that cannot be examined.
  bool enter(int folder) {
    struct stat info {};
    return ::fstat(folder, &info) == 0 && entered_.emplace(info.st_dev, info.st_ino).second;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> entered_;
};

std::string launch_text(std::string descent, const std::string& name) {
  return descent.empty() ? name : descent + "/" + name;
}

// launch_game starts the program by its path below the resolved version
// folder, links followed, which the system refuses when longer than its
// limit: an install that could never start fails now, with the system's own
// text. The program is resolved in the staging folder, whose place the
// version folder takes; a link in the archive may lead deeper than its text.
Result<> usable_as_path(const fs::path& staging, std::string_view version, std::string_view launch) {
  std::error_code error;
  const fs::path folder = fs::canonical(staging, error);
  if (error) return fail(os_error_text(error));
  const fs::path program = fs::canonical(join_launch(folder, launch), error);
  if (error) return fail(os_error_text(error));
  // The program lies below the staging folder (links out of it were refused
  // when the archive was unpacked), which the version folder replaces.
  const std::string& place = program.native();
  const std::size_t length = place.starts_with(folder.native())
                                 ? folder.parent_path().native().size() + 1 + version.size() +
                                       (place.size() - folder.native().size())
                                 : place.size();
  if (length >= PATH_MAX) return fail(os_error_text(ENAMETOOLONG));
  return {};
}

}  // namespace

fs::path join_launch(const fs::path& folder, std::string_view launch) {
  fs::path path = folder;
  for (std::size_t start = 0; start <= launch.size();) {
    const std::size_t end = std::min(launch.find('/', start), launch.size());
    path /= launch.substr(start, end - start);
    start = end + 1;
  }
  return path;
}

Result<std::string> choose_launch_target(const fs::path& staging, const InstallRequest& request,
                                         const fs::path& partial_file, const std::atomic<bool>& cancel) {
  auto folder = open_folder(staging.c_str());
  if (request.launch && folder) {
    if (auto requested = validate_launch_path(*request.launch);
        requested && exists_following_links(folder->get(), *requested))
      return *requested;
  }

  // Archives often wrap everything in one folder: look inside it. Each level
  // is opened from the one above, holding one folder at a time. Links are
  // followed, so the kernel's limit on links never applies: a folder entered
  // before (a link to "." or "..") ends the descent.
  std::string descent;
  EnteredFolders entered;
  std::vector<FolderEntry> entries;
  if (folder && entered.enter(folder->get())) entries = list_entries_at(folder->get(), staging);
  while (entries.size() == 1 && entries.front().is_dir &&
         !lower_for_match(entries.front().name).ends_with(".app")) {
    if (cancel.load()) return fail("cancelled");
    OwnedFd inner(
        ::openat(folder->get(), entries.front().path.filename().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (inner && !entered.enter(inner.get())) break;
    descent = launch_text(std::move(descent), entries.front().name);
    entries = inner ? list_entries_at(inner.get(), entries.front().path) : std::vector<FolderEntry>{};
    *folder = std::move(inner);
  }
  // launch_game takes only a path that the launch-path rule admits: a name
  // it refuses (a backslash kept from an archive made on Windows) could
  // never be started, so it is no candidate.
  for (const auto& rule : {has_platform_suffix, is_executable_program}) {
    for (const FolderEntry& entry : entries) {
      if (entry.is_dir || !rule(entry)) continue;
      std::string launch = launch_text(descent, entry.name);
      if (validate_launch_path(launch)) return launch;
    }
  }
  if (is_zip_file(partial_file)) return fail("This download has no program to launch for your system");
  return sanitize_file_name(request.url);
}

mode_t program_mode() { return 0700 | (0755 & ~file_creation_mask()); }

Result<> make_executable(const fs::path& folder, std::string_view launch) {
  auto top = open_folder(folder.c_str());
  if (!top) return std::unexpected(top.error());
  const mode_t mode = program_mode();
  const std::string target(launch);
  struct stat info {};
  if (::fstatat(top->get(), target.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
    if (::fchmodat(top->get(), target.c_str(), mode, 0) != 0) return fail(last_os_error());
    return {};
  }
  OwnedFd programs(
      ::openat(top->get(), (target + "/Contents/MacOS").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!programs) return errno == ENOENT || errno == ENOTDIR ? Result<>() : fail(last_os_error());
  auto names = folder_names(programs.get());
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (::fchmodat(programs.get(), name.c_str(), mode, 0) != 0) return fail(last_os_error());
  }
  return {};
}

Result<PlacedInstall> place_install(const fs::path& staging, const InstallRequest& request,
                                    const fs::path& partial_file, const std::atomic<bool>& cancel) {
  const fs::path game_folder = staging.parent_path();
  auto game = open_folder(game_folder.c_str());
  if (!game) return std::unexpected(game.error());
  const std::string staging_name = staging.filename().native();
  // Until the move, a failure leaves nothing worth keeping in the staging folder.
  const auto drop_staging = [&](std::string error) -> Result<PlacedInstall> {
    (void)remove_tree_at(game->get(), staging_name.c_str());
    return fail(std::move(error));
  };
  auto launch = choose_launch_target(staging, request, partial_file, cancel);
  if (!launch) return drop_staging(launch.error());
  if (auto usable = usable_as_path(staging, request.version, *launch); !usable)
    return drop_staging(usable.error());
  if (auto executable = make_executable(staging, *launch); !executable)
    return drop_staging(executable.error());

  // Whatever stood at the version's name goes once the new copy has taken
  // its place, a link as a link.
  const std::string& version = request.version;
  const auto placed = place_version_folder(game->get(), staging_name.c_str(), version.c_str());
  if (!placed) return std::unexpected(placed.error());

  const fs::path version_dir = game_folder / version;
  InstalledGame game_record{request.gameId,  request.slug,           request.title,
                            request.version, path_text(version_dir), *launch};
  game_record.sizeOnDisk = tree_size_at(game->get(), version.c_str());
  game_record.installedAt = unix_now();
  return PlacedInstall{std::move(game_record), *placed};
}

}  // namespace karvo
