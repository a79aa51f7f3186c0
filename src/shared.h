#pragma once
// The one application state shared by the main thread, the commands and the
// background tasks.
//
// Lock order: library, then jobs; library, then save. The pending-update
// mutex is never held with another. No lock is held across a network wait.
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/base/guarded.h"
#include "platform/base/result.h"
#include "platform/update/found_update.h"
#include "src/jobs.h"
#include "src/library.h"

namespace karvo {

class App;

struct Shared {
  // `library_file_rejected`: start-up found a "library.json" that it could
  // not read, which the first save keeps before writing over it.
  Shared(std::filesystem::path root, LibraryState library, bool library_file_rejected = false)
      : root(std::move(root)), library(std::move(library)), keep_library_file_(library_file_rejected) {}

  const std::filesystem::path root;
  Guarded<JobsTable> jobs;
  Guarded<LibraryState> library;
  Guarded<std::optional<update::FoundUpdate>> pending_update;

  // Every save of "library.json" goes through here, so that two saves never
  // write the one temporary sibling at once. Call it while holding the library
  // lock and pass the locked library; the save lock is taken before the
  // library lock is released, so saves reach the disk in the order in which
  // the library changed and an older copy never overwrites a newer file.
  // A rejected file is kept first; when that fails, nothing is written.
  Result<> save_library(Guarded<LibraryState>::Locked& locked, bool release_library_before_writing);

 private:
  Result<> keep_rejected_library_file();

  std::mutex save_mutex_;
  bool keep_library_file_;  // under save_mutex_
};

// The per-user data folder: $XDG_DATA_HOME (when absolute) or ~/.local/share,
// joined with the application identifier.
Result<std::filesystem::path> resolve_data_root();

// Setup steps 1 to 6: resolve and create the data root, lock it for the rest
// of the run, read "library.json", set aside what killed installs left in it
// and start their removal on a thread of its own (see install_leftovers.h),
// build Shared and register it with the app's state manager. A null Shared, with nothing registered, when
// another running copy of the launcher holds the data root's lock.
Result<std::shared_ptr<Shared>> setup_shared(App& app);

// The app's registered Shared; a missing one is an internal failure.
Shared& shared_of(App& app);

}  // namespace karvo
