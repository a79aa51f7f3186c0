#include "src/shared.h"

#include <cstdio>
#include <cstdlib>

#include "config/settings.h"
#include "platform/app/app.h"
#include "platform/base/file_lock.h"
#include "platform/base/home.h"
#include "platform/base/os_error.h"
#include "src/clock.h"
#include "src/install_leftovers.h"

namespace karvo {

Result<> Shared::save_library(Guarded<LibraryState>::Locked& locked, bool release_library_before_writing) {
  // The save lock is taken while the library is still locked: whoever changed
  // the library later also writes later, so a save that writes its copy
  // after releasing the library can never put back a game that an uninstall
  // has just removed from the file.
  std::unique_lock save(save_mutex_);
  if (auto kept = keep_rejected_library_file(); !kept) return kept;
  if (!release_library_before_writing) return karvo::save_library(root, *locked);
  const LibraryState copy = *locked;
  locked.unlock();
  return karvo::save_library(root, copy);
}

Result<> Shared::keep_rejected_library_file() {
  if (!keep_library_file_) return {};
  const auto kept = keep_rejected_library(root, unix_now());
  if (!kept)
    return fail("The unreadable library file could not be kept aside, so the library was not saved: " +
                kept.error());
  if (*kept)
    std::fprintf(stderr, "Karvo Store could not read its library file; it is kept as %s\n", (*kept)->c_str());
  keep_library_file_ = false;
  return {};
}

Result<std::filesystem::path> resolve_data_root() {
  const auto data_home = desktop_folder("XDG_DATA_HOME", ".local/share");
  if (!data_home)
    return fail(
        "The per-user data folder is unknown: XDG_DATA_HOME is not an absolute path and no home folder is "
        "known");
  return *data_home / config::identifier;
}

Result<std::shared_ptr<Shared>> setup_shared(App& app) {
  auto root = resolve_data_root();
  if (!root) return fail(root.error());
  if (auto made = create_folder_with_parents(*root); !made) return fail(made.error());
  // Before anything is read: one copy at a time owns the data folder, with or
  // without a session bus to tell copies apart. The lock goes to the app's
  // state, which lives as long as the process.
  const auto lock_path = *root / "library.lock";
  auto lock = try_lock_file(lock_path);
  if (!lock) return fail("Could not lock the data folder with " + lock_path.string() + ": " + lock.error());
  if (!*lock) return nullptr;
  app.manage(std::make_shared<FileLock>(std::move(**lock)));
  // A missing, unreadable or malformed file starts the launcher with an empty
  // library; an unreadable one is kept aside at the first save.
  auto file = read_library_file(*root);
  // Installs of an earlier run that was killed left their downloads and
  // staging folders; this copy now owns the folder, and no install of its
  // own can start before the setup ends. They are only moved aside here, one
  // rename each: however large, they are removed off the main thread, and
  // the window does not wait for them.
  if (auto leftovers = set_aside_install_leftovers(*root, file.library); !leftovers.empty()) {
    app.runtime().spawn(
        [removal = std::make_shared<LeftoverRemoval>(std::move(leftovers))] { removal->run(); });
  }
  auto shared = std::make_shared<Shared>(std::move(*root), std::move(file.library), file.rejected);
  if (!app.manage<Shared>(shared)) return app.state<Shared>();
  return shared;
}

Shared& shared_of(App& app) {
  const auto shared = app.state<Shared>();
  if (!shared) internal_failure("the application state is not registered");
  return *shared;
}

}  // namespace karvo
