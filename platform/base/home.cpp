#include "platform/base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace karvo {

std::optional<std::string> home_folder() {
  // A relative HOME would put every per-user folder under whatever folder
  // the program was started from: the account's own home folder serves.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return found->pw_dir;
}

std::optional<std::filesystem::path> desktop_folder(const char* variable, std::string_view in_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / in_home;
}

}  // namespace karvo
