// The game commands that read and change the library and the jobs table.
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "config/settings.h"
#include "platform/app/app.h"
#include "platform/base/folder_tree.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"
#include "platform/base/text.h"
#include "src/commands.h"
#include "src/input_rules.h"
#include "src/jobs.h"
#include "src/shared.h"
#include "src/store.h"
#include "src/uninstall_folder.h"

namespace karvo {
namespace {

// Metadata of `path`, following links: true when the file system has it.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A save that failed because the disk, or the user's share of it, is full.
bool for_want_of_space(const std::string& error) {
  return error.find(os_error_text(ENOSPC)) != std::string::npos ||
         error.find(os_error_text(EDQUOT)) != std::string::npos;
}

std::string json_array(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

}  // namespace

std::filesystem::path game_version_dir(const std::filesystem::path& root, const InstalledGame& game) {
  return root / "games" / game.gameId / game.version;
}

Result<InstalledGame> find_installed_game(Shared& shared, std::string_view game_id) {
  if (auto valid = validate_id(game_id, "game id"); !valid) return fail(valid.error());
  auto library = shared.library.lock();
  const auto found = library->games.find(std::string(game_id));
  if (found == library->games.end()) return fail("This game is not installed");
  return found->second;
}

std::string installed_games(Shared& shared) {
  std::vector<InstalledGame> present;
  {
    // Held across the folder checks, so that an install cannot swap a record
    // between its check and its copy.
    auto library = shared.library.lock();
    for (const auto& [id, game] : library->games) {
      const auto dir = game_version_dir(shared.root, game);
      // A folder deleted by hand hides the game but keeps its record.
      if (!exists_following_links(dir)) continue;
      InstalledGame copy = game;
      // The stored folder may name an old data root; the current one counts.
      copy.installDir = path_text(dir);
      present.push_back(std::move(copy));
    }
  }
  std::vector<std::string> elements;
  elements.reserve(present.size());
  for (const auto& game : present) elements.push_back(installed_game_json(game));
  return json_array(elements);
}

std::string install_status(Shared& shared, const std::optional<std::string>& game_id) {
  std::vector<JobStatus> statuses;
  {
    auto jobs = shared.jobs.lock();
    if (!game_id) {
      for (const auto& [id, job] : *jobs) statuses.push_back(job_status(job));
    } else if (const auto found = jobs->find(*game_id); found != jobs->end()) {
      statuses.push_back(job_status(found->second));
    }
  }
  std::vector<std::string> elements;
  elements.reserve(statuses.size());
  for (const auto& status : statuses) elements.push_back(write_job_status(status));
  return json_array(elements);
}

void cancel_install(Shared& shared, const std::string& game_id) {
  auto jobs = shared.jobs.lock();
  const auto found = jobs->find(game_id);
  if (found != jobs->end() && found->second.cancel)
    found->second.cancel->store(true, std::memory_order_relaxed);
}

Result<GameFolderRemoval> uninstall_game(Shared& shared, const std::string& game_id) {
  if (auto valid = validate_id(game_id, "game id"); !valid) return fail(valid.error());
  {
    auto jobs = shared.jobs.lock();
    const auto found = jobs->find(game_id);
    if (found != jobs->end() && is_active(found->second.phase)) return fail("Cancel the install first");
  }

  // One rename takes the game's folder (or the link that it is) out of
  // "games" before the record goes: killed before the save, the next start
  // puts it back for the record that the file still holds; killed after, it
  // is no one's and goes. "games" may be a link to another disk, and the
  // folder stays on it.
  std::optional<SetAsideGameFolder> aside;
  if (const auto games = shared.root / "games"; exists_following_links(games)) {
    auto folder = open_folder(games.c_str());
    auto taken = folder ? SetAsideGameFolder::take(folder->get(), game_id) : fail(folder.error());
    if (!taken) return fail("Could not remove the game: " + taken.error());
    aside = std::move(*taken);
  }

  auto library = shared.library.lock();
  std::optional<InstalledGame> record;
  if (auto found = library->games.extract(game_id)) record = std::move(found.mapped());
  auto saved = shared.save_library(library, false);
  // On a full disk the file is saved only once the game's own space is free:
  // refused, the user could never free the disk by uninstalling. Killed in
  // between, the file records a game whose folder is missing, which nothing
  // lists or starts.
  if (!saved && aside && for_want_of_space(saved.error()) && aside->frees_space_for(shared.root.c_str())) {
    aside->remove_now();
    aside.reset();
    saved = shared.save_library(library, false);
  }
  if (!saved) {
    // The file still records the game: so does the library, with its folder
    // when it is still there.
    if (record) library->games.insert_or_assign(game_id, std::move(*record));
    if (aside) (void)aside->put_back();
    return fail(saved.error());
  }
  // Still holding the library: library, then jobs, the one lock order.
  shared.jobs.lock()->erase(game_id);
  return aside ? aside->discard() : GameFolderRemoval{};
}

Result<> reveal_game(App& app, Shared& shared, const std::string& game_id) {
  auto game = find_installed_game(shared, game_id);
  if (!game) return fail(game.error());
  const auto dir = game_version_dir(shared.root, *game);
  if (!exists_following_links(dir)) return fail("The game files are missing");
  return app.open_path(path_text(dir));
}

std::string desktop_info() {
  nlohmann::ordered_json info;
  info["appVersion"] = std::string(config::version);
  info["os"] = "linux";
  info["arch"] = "x86_64";
  info["platform"] = "linux";
  info["storeUrl"] = store_url();
  return dump_json(info);
}

}  // namespace karvo
