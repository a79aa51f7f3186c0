#pragma once
// What an install that never ended leaves in the data folder: a killed
// launcher keeps no job, so no later run would ever finish or clean these.
#include <filesystem>

namespace karvo {

// Removes every tmp/(name).part and every games/(name)/.staging below the
// data root `root`, whatever each of them is; names that start with "." are
// not the launcher's and stay. Nothing else is touched: a link among them
// goes as a link, and "tmp", "games" or a game's folder that is a link is
// not followed. What cannot be removed stays, silently: it is in no one's
// way until that game is installed again, which clears it first.
void remove_install_leftovers(const std::filesystem::path& root);

}  // namespace karvo
