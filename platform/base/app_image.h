#pragma once
// Whether the program runs from an AppImage file, and from which.
//
// The AppImage runtime mounts the image's file system at a folder of its own,
// starts the program inside it and names the two in the environment: APPDIR
// the mount, APPIMAGE the image's file. The environment is handed on to every
// program started from there, so a launcher that runs from a file of its own
// may still find another application's APPIMAGE; replacing or starting that
// file would overwrite and start the other application. APPIMAGE counts only
// when the running executable lies in the file system mounted at APPDIR, and
// that mount is the image itself: the system's list of mounts gives the file
// as its source (or a loop device backed by the file), or it is the
// runtime's own mount of it, which bears the image's file name as its source
// and its type ("fuse.<file name>"). A folder, a partition or a bind mount
// that merely holds the launcher never makes APPIMAGE count.
#include <filesystem>
#include <optional>
#include <string_view>

namespace karvo {

// The AppImage file that the program runs from, read from the environment,
// /proc/self/exe and /proc/self/mountinfo; none when it runs from a file of
// its own (or the variables name anything else).
std::optional<std::filesystem::path> running_app_image();

// The same decision for the given executable, values of APPIMAGE and APPDIR
// (null when unset) and text of /proc/self/mountinfo. The file is answered
// with its links resolved.
std::optional<std::filesystem::path> running_app_image(const std::filesystem::path& executable,
                                                       const char* app_image, const char* app_dir,
                                                       std::string_view mounts);

}  // namespace karvo
