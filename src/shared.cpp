#include "src/shared.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/settings.h"
#include "platform/app/app.h"
#include "platform/base/home.h"
#include "platform/base/os_error.h"

namespace karvo {
namespace {

// The whole file as bytes; nothing when it cannot be read for any reason.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<> Shared::save_library(Guarded<LibraryState>::Locked& locked, bool release_library_before_writing) {
  // The save lock is taken while the library is still locked: whoever changed
  // the library later also writes later, so an install that saves its copy
  // after releasing the library can never put back a game that an uninstall
  // has just removed from the file.
  std::unique_lock save(save_mutex_);
  if (!release_library_before_writing) return karvo::save_library(root, *locked);
  const LibraryState copy = *locked;
  locked.unlock();
  return karvo::save_library(root, copy);
}

Result<std::filesystem::path> resolve_data_root() {
  std::filesystem::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data_home = xdg;
  } else if (auto home = home_folder()) {
    data_home = std::filesystem::path(*home) / ".local/share";
  } else {
    return fail(
        "The per-user data folder is unknown: XDG_DATA_HOME is not an absolute path and no home folder is "
        "known");
  }
  return data_home / config::identifier;
}

Result<std::shared_ptr<Shared>> setup_shared(App& app) {
  auto root = resolve_data_root();
  if (!root) return fail(root.error());
  if (auto made = create_folder_with_parents(*root); !made) return fail(made.error());
  // A missing, unreadable or malformed file starts the launcher with an empty
  // library; the file stays as it is until the next save replaces it.
  LibraryState library;
  if (const auto content = read_bytes(*root / "library.json"))
    if (auto parsed = parse_library(*content)) library = std::move(*parsed);
  auto shared = std::make_shared<Shared>(std::move(*root), std::move(library));
  if (!app.manage<Shared>(shared)) return app.state<Shared>();
  return shared;
}

Shared& shared_of(App& app) {
  const auto shared = app.state<Shared>();
  if (!shared) internal_failure("the application state is not registered");
  return *shared;
}

}  // namespace karvo
