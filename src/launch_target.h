#pragma once
// The second half of an install's blocking step: the program to start, and
// the move of the staging folder to its version folder.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "src/archive.h"
#include "src/install_request.h"
#include "src/library.h"

namespace karvo {

// `folder` joined with the "/"-separated parts of a launch text.
std::filesystem::path join_launch(const std::filesystem::path& folder, std::string_view launch);

// The program that launch_game will start, relative to `staging` with "/"
// between its parts, always a path that the launch-path rule admits;
// "cancelled" when the cancel flag is seen on the way.
Result<std::string> choose_launch_target(const std::filesystem::path& staging, const InstallRequest& request,
                                         const std::filesystem::path& partial_file,
                                         const std::atomic<bool>& cancel);

// The mode of a program the launcher will start: everything for its owner,
// read and execute for the others less the file-creation mask (0755 under the
// usual 022).
mode_t program_mode();

// Gives the launch target program_mode(); for a bundle folder, every entry of
// its Contents/MacOS instead (nothing when the bundle has no such folder). A
// mode that cannot be set fails with the system's text: a program left without
// its execute bit would only fail once launched.
Result<> make_executable(const std::filesystem::path& folder, std::string_view launch);

// Chooses the program, makes it executable, replaces the version folder by the
// staging folder and returns the record. The staging folder goes when no
// usable program is found, and stays when the move fails.
Result<PlacedInstall> place_install(const std::filesystem::path& staging, const InstallRequest& request,
                                    const std::filesystem::path& partial_file,
                                    const std::atomic<bool>& cancel);

}  // namespace karvo
