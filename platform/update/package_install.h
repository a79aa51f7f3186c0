#pragma once
// Puts a verified update package in place of the launcher's AppImage file.
//
// A package is an executable image (at least 53 bytes, starting with the ELF
// signature) or a gzip tar whose first regular entry with the extension
// "AppImage" is the new file. The new file is written into a private folder
// beside the target first; the old file is then moved into that folder by one
// rename and the new one moved into place by another. After any failure the
// old file is back in place, unchanged, and the private folder is gone.
#include <filesystem>
#include <string_view>

#include "platform/base/result.h"

namespace karvo::update {

enum class PackageForm { Image, GzipTar, Unknown };
PackageForm package_form(std::string_view package);

Result<> install_package(const std::filesystem::path& target, std::string_view package);

}  // namespace karvo::update
