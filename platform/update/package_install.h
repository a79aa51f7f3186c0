#pragma once
// Puts a verified update package in place of the launcher's AppImage file.
//
// A package is an executable image (at least 53 bytes, starting with the ELF
// signature) or a gzip tar whose first regular entry with the extension
// "AppImage" is the new file. The new file is written into a private folder
// beside the target first; then the two swap places in one step (or, where the
// file system cannot, by two renames). After any failure the old file is back
// in place, unchanged, and the private folder is gone.
//
// After success the previous program stays in the private folder until the
// new one has started: when the new one cannot start, it goes back. The
// folder is locked while its installation may still need it; the next start
// of the launcher from the target removes what is left.
#include <filesystem>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/base/result.h"

namespace karvo::update {

enum class PackageForm { Image, GzipTar, Unknown };
PackageForm package_form(std::string_view package);

// The previous program, kept beside the new one after an installation. The
// lock on its folder goes with this object (and with an exec: the descriptor
// is closed on exec).
class KeptProgram {
 public:
  KeptProgram(std::filesystem::path target, std::filesystem::path kept, OwnedFd lock)
      : target_(std::move(target)), kept_(std::move(kept)), lock_(std::move(lock)) {}
  // Moves the previous program back over the new one, by one rename.
  Result<> put_back() const;
  const std::filesystem::path& path() const { return kept_; }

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

}  // namespace karvo::update
