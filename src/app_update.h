#pragma once
// The launcher's side of its self-update: the one update check, the two
// update commands and the background loop that announces a newer release.
#include <chrono>
#include <optional>
#include <string>

#include "platform/app/command.h"
#include "platform/base/result.h"
#include "platform/update/updater.h"

namespace karvo {

class App;

// The result of one successful check; also the payload of
// "app-update-available".
struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;  // canonical, without a leading "v"
  std::optional<std::string> notes;
  std::string current;  // the running version
};

// One compact object: "available", "version", "notes", "current" in this order.
std::string write_update_info(const UpdateInfo& info);

// The facility's settings from the compiled-in configuration, with the
// AppImage file that the program runs from now, if any (call it at start-up).
update::Settings update_settings_from_config();
// Registers the settings with the app's state manager; every check and
// installation builds its updater from them. What an earlier installation
// kept beside the file to replace (the previous program) goes now.
void register_update_facility(App& app, update::Settings settings);

// Checks the endpoint; on success the pending slot of Shared holds what was
// found (or nothing), on failure it is left as it was.
Result<UpdateInfo> check_for_update(App& app);

// The two update commands. Each runs as a detached task and answers its call:
// check_app_update with the UpdateInfo; install_app_update only when it
// fails, since a successful installation restarts the launcher.
void check_app_update(CommandCall call);
void install_app_update(CommandCall call);
// Moves the call into a detached task on the app's runtime that runs `command`.
void spawn_update_command(CommandCall call, void (*command)(CommandCall));

// Waits `first_wait`, then checks and announces a newer release with
// "app-update-available", waiting `period` after each check ends. Failures are
// dropped. Never returns.
[[noreturn]] void update_check_loop(App& app,
                                    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(15),
                                    std::chrono::steady_clock::duration period = std::chrono::seconds(86400));

}  // namespace karvo
