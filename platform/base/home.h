#pragma once
// The user's home folder, as every per-user folder of the program finds it.
#include <optional>
#include <string>

namespace karvo {

// HOME when it is set and not empty, else the home folder of the user's
// account in the system's user database; none when neither is known.
std::optional<std::string> home_folder();

}  // namespace karvo
