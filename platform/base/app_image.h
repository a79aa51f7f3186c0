#pragma once
// Whether the program runs from an AppImage file, and from which.
//
// The AppImage runtime mounts the image's file system at a folder of its own,
// starts the program inside it and names the two in the environment: APPDIR
// the mount, APPIMAGE the image's file. The environment is handed on to every
// program started from there, so a launcher that runs from a file of its own
// may still find another application's APPIMAGE; replacing or starting that
// file would overwrite and start the other application. APPIMAGE counts only
// when the running executable lies in the file system mounted at APPDIR.
#include <filesystem>
#include <optional>

namespace karvo {

// The AppImage file that the program runs from, read from the environment
// and /proc/self/exe; none when it runs from a file of its own (or the
// variables name anything else).
std::optional<std::filesystem::path> running_app_image();

// The same decision for the given executable and values of APPIMAGE and
// APPDIR (null when unset). The file is answered with its links resolved.
std::optional<std::filesystem::path> running_app_image(const std::filesystem::path& executable,
                                                       const char* app_image, const char* app_dir);

}  // namespace karvo
