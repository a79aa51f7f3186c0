#include "platform/base/app_image.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace karvo {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> status_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The root of a file system mounted there: its device is not its parent's.
// The root folder itself holds every program and tells nothing.
bool is_mount_of_its_own(const fs::path& folder, const struct stat& info) {
  if (folder == folder.root_path() || !S_ISDIR(info.st_mode)) return false;
  const auto parent = status_of(folder.parent_path());
  return parent && parent->st_dev != info.st_dev;
}

// A field of the mount list, with the octal escapes (\040 for a blank) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

struct Mount {
  std::string type;
  std::string source;
};

// The topmost mount at `point` whose device is `device`, from the text of
// /proc/self/mountinfo: "id parent major:minor root point options
// [optional fields] - type source super-options".
std::optional<Mount> mount_at(std::string_view mounts, const fs::path& point, dev_t device) {
  const std::string wanted_device = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::optional<Mount> found;
  while (!mounts.empty()) {
    const auto end = mounts.find('\n');
    const std::string_view line = mounts.substr(0, end);
    mounts.remove_prefix(end == std::string_view::npos ? mounts.size() : end + 1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start <= line.size();) {
      const auto blank = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size() || fields[2] != wanted_device || unescaped(fields[4]) != point.native())
      continue;
    found = Mount{unescaped(fields[dash + 1]), unescaped(fields[dash + 2])};
  }
  return found;
}

// The file behind the loop device `device`, as the kernel names it.
std::optional<struct stat> loop_backing_file(const struct stat& device) {
  if (!S_ISBLK(device.st_mode)) return std::nullopt;
  std::ifstream in("/sys/dev/block/" + std::to_string(major(device.st_rdev)) + ":" +
                   std::to_string(minor(device.st_rdev)) + "/loop/backing_file");
  std::string backing;
  if (!std::getline(in, backing) || backing.empty()) return std::nullopt;
  return status_of(backing);
}

bool is_mount_of_image(const Mount& mount, const fs::path& image, const struct stat& image_info) {
  // The runtime's own mount names the image by its file name alone.
  const std::string name = image.filename().native();
  if (mount.type == "fuse." + name && mount.source == name) return true;
  if (!mount.source.starts_with('/')) return false;
  const auto source = status_of(mount.source);
  if (!source) return false;
  if (S_ISREG(source->st_mode)) return same_file(*source, image_info);
  const auto backing = loop_backing_file(*source);
  return backing && same_file(*backing, image_info);
}

}  // namespace

std::optional<fs::path> running_app_image(const fs::path& executable, const char* app_image, const char* app_dir,
                                          std::string_view mounts) {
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
  const auto mounted = mount_at(mounts, mount, mount_info->st_dev);
  if (!mounted || !is_mount_of_image(*mounted, image, *image_info)) return std::nullopt;
  return image;
}

std::optional<fs::path> running_app_image() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  std::ifstream in("/proc/self/mountinfo");
  const std::string mounts{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return running_app_image(executable, std::getenv("APPIMAGE"), std::getenv("APPDIR"), mounts);
}

}  // namespace karvo
