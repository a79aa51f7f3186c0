#include "platform/base/app_image.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace karvo {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> status_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// The root of a file system mounted there: its device is not its parent's.
// The root folder itself holds every program and tells nothing.
bool is_mount_of_its_own(const fs::path& folder, const struct stat& info) {
  if (folder == folder.root_path() || !S_ISDIR(info.st_mode)) return false;
  const auto parent = status_of(folder.parent_path());
  return parent && parent->st_dev != info.st_dev;
}

}  // namespace

std::optional<fs::path> running_app_image(const fs::path& executable, const char* app_image,
                                          const char* app_dir) {
  if (!app_image || !*app_image || !app_dir || !*app_dir) return std::nullopt;
  std::error_code error;
  const fs::path mount = fs::canonical(app_dir, error);
  if (error) return std::nullopt;
  const fs::path program = fs::canonical(executable, error);
  if (error) return std::nullopt;
  const auto mount_info = status_of(mount);
  const auto program_info = status_of(program);
  if (!mount_info || !program_info || !is_mount_of_its_own(mount, *mount_info)) return std::nullopt;
  // Inside the mounted file system itself, not in another one below it.
  const fs::path inside = program.lexically_relative(mount);
  if (inside.empty() || *inside.begin() == ".." || program_info->st_dev != mount_info->st_dev)
    return std::nullopt;

  const fs::path image = fs::canonical(app_image, error);
  if (error) return std::nullopt;
  const auto image_info = status_of(image);
  if (!image_info || !S_ISREG(image_info->st_mode)) return std::nullopt;
  return image;
}

std::optional<fs::path> running_app_image() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return running_app_image(executable, std::getenv("APPIMAGE"), std::getenv("APPDIR"));
}

}  // namespace karvo
