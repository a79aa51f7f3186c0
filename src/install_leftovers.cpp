#include "src/install_leftovers.h"

#include <string_view>

#include "platform/base/folder_tree.h"
#include "src/archive.h"
#include "src/install.h"

namespace karvo {
namespace {

bool is_partial_download(std::string_view name) {
  return name.size() > partial_suffix.size() && !name.starts_with('.') && name.ends_with(partial_suffix);
}

void remove_partial_downloads(int root) {
  const auto tmp = open_folder_at(root, "tmp");
  if (!tmp) return;
  const auto names = folder_names(tmp->get());
  if (!names) return;
  for (const auto& name : *names)
    if (is_partial_download(name)) (void)remove_tree_at(tmp->get(), name.c_str());
}

void remove_staging_folders(int root) {
  const auto games = open_folder_at(root, "games");
  if (!games) return;
  const auto names = folder_names(games->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (name.starts_with('.')) continue;
    // A game folder that is a link (or no folder) is not opened.
    const auto game = open_folder_at(games->get(), name.c_str());
    if (game) (void)remove_tree_at(game->get(), staging_folder_name.data());
  }
}

}  // namespace

void remove_install_leftovers(const std::filesystem::path& root) {
  const auto folder = open_folder(root.c_str());
  if (!folder) return;
  remove_partial_downloads(folder->get());
  remove_staging_folders(folder->get());
}

}  // namespace karvo
