#pragma once
// Puts a verified update package in place of the launcher's AppImage file.
//
// A package is an executable image (at least 53 bytes, starting with the ELF
// signature) or a gzip tar whose first regular entry with the extension
// "AppImage" is the new file. The new file is written into a private folder
// beside the target first; then the two swap places in one step (or, where the
// file system cannot, the old file first gets a second name in the folder,
// by a hard link or a copy, and the new one then takes its name by one
// rename). After any failure the old file is in place, unchanged, and the
// private folder is gone.
//
// After success the previous program stays in the private folder until the
// new one has shown its window (start_watch.h): when the new one cannot
// start, it goes back. The folder is locked while its installation, or the
// watch after it, may still need it; the next start of the launcher from the
// target removes what is left.
#include <filesystem>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/base/result.h"

namespace karvo::update {

enum class PackageForm { Image, GzipTar, Unknown };
PackageForm package_form(std::string_view package);

// The previous program, kept beside the new one after an installation. The
// lock on its folder goes with this object (and with an exec: the descriptor
// is closed on exec; a watcher forked before it keeps the lock, see
// start_watch.h).
class KeptProgram {
 public:
  KeptProgram(std::filesystem::path target, std::filesystem::path kept, OwnedFd lock)
      : target_(std::move(target)), kept_(std::move(kept)), lock_(std::move(lock)) {}
  // Moves the previous program back over the new one, by one rename.
  Result<> put_back() const;
  const std::filesystem::path& path() const { return kept_; }
  const std::filesystem::path& target() const { return target_; }
  int lock() const { return lock_.get(); }

 private:
  std::filesystem::path target_;
  std::filesystem::path kept_;
  OwnedFd lock_;
};

Result<KeptProgram> install_package(const std::filesystem::path& target, std::string_view package);

// Removes the private folders that installations left beside `target` (the
// previous program kept for a restart, or what an installation cut short
// left), except those that an installation running now holds locked.
void remove_kept_programs(const std::filesystem::path& target);

// For unit tests only; the program sets none of these. `after` is called
// after a step, where a test ends the process as a crash would;
// `cannot_exchange` and `cannot_link` make the swap and the hard link fail as
// on file systems without them.
enum class InstallStep { previous_kept };
struct PackageInstallHooks {
  void (*after)(InstallStep step) = nullptr;
  bool cannot_exchange = false;
  bool cannot_link = false;
};
extern PackageInstallHooks package_install_hooks;

}  // namespace karvo::update
