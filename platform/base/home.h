#pragma once
// The user's home folder, as every per-user folder of the program finds it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvo {

// HOME when it is an absolute path, else the home folder of the user's
// account in the system's user database; none when neither is known.
std::optional<std::string> home_folder();

// A per-user base folder of the desktop: the environment variable `variable`
// (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME) when it begins with "/",
// else `in_home` (".local/share", ".config", ".cache") in the home folder. A
// relative value is ignored: it would put files wherever the program was
// started from. None when the home folder is needed and unknown.
std::optional<std::filesystem::path> desktop_folder(const char* variable, std::string_view in_home);

}  // namespace karvo
