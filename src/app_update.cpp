#include "src/app_update.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "platform/app/app.h"
#include "platform/base/app_image.h"
#include "platform/base/json_text.h"
#include "platform/base/os_error.h"
#include "platform/update/start_watch.h"
#include "src/shared.h"

namespace karvo {
namespace {

// Marks an installation in progress, per app: a second one at the same time
// would download again and race the first one's replacement and restart.
struct UpdateInstallation {
  std::atomic<bool> running{false};
  // The call of the installation that restarts the launcher. A call dropped
  // unanswered is answered with a failure by the bridge, so it is kept here,
  // open, until the restart replaces the process. Only the one installation
  // that succeeds sets it: `running` stays set after that.
  Reply restarting;
};

UpdateInstallation& installation_of(App& app) {
  app.manage(std::make_shared<UpdateInstallation>());  // a no-op once registered
  return *app.state<UpdateInstallation>();
}

Result<update::Updater> updater_of(App& app) {
  const auto settings = app.state<update::Settings>();
  if (!settings) internal_failure("the self-update facility is not registered");
  return update::Updater::build(*settings);
}

std::optional<update::FoundUpdate> take_pending(Shared& shared) {
  auto slot = shared.pending_update.lock();
  return std::exchange(*slot, std::nullopt);
}

Result<update::FoundUpdate> pending_or_checked(App& app) {
  Shared& shared = shared_of(app);
  if (auto pending = take_pending(shared)) return std::move(*pending);
  if (auto checked = check_for_update(app); !checked) return fail(checked.error());
  if (auto pending = take_pending(shared)) return std::move(*pending);
  return fail("No update available");
}

// The program's restart happens only after the old file has been replaced;
// any failure before that leaves the launcher as it was.
Result<update::KeptProgram> download_verify_install(App& app) {
  auto found = pending_or_checked(app);
  if (!found) return fail(found.error());
  auto updater = updater_of(app);
  if (!updater) return fail(updater.error());
  auto package = updater->download(*found);
  if (!package) return fail(package.error());
  if (auto verified = updater->verify(*found, *package); !verified) return fail(verified.error());
  return updater->install(*found, *package);
}

// What the restart needs to keep the previous program until the new one
// has shown its window.
App::Handover handover_of(update::KeptProgram installed) {
  auto kept = std::make_shared<update::KeptProgram>(std::move(installed));
  auto watch = std::make_shared<std::optional<update::StartWatch>>();
  return {
      .watch = [kept, watch](const std::vector<std::string>& args) -> Result<std::string> {
        auto begun = update::StartWatch::begin(*kept, args);
        if (!begun) return fail(begun.error());
        watch->emplace(std::move(*begun));
        return (*watch)->environment_entry();
      },
      .put_back =
          [kept, watch] {
            watch->reset();
            return kept->put_back();
          },
  };
}

}  // namespace

std::string write_update_info(const UpdateInfo& info) {
  nlohmann::ordered_json object;
  object["available"] = info.available;
  object["version"] = info.version ? nlohmann::ordered_json(*info.version) : nullptr;
  object["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nullptr;
  object["current"] = info.current;
  return dump_json(object);
}

update::Settings update_settings_from_config() {
  update::Settings settings;
  settings.endpoint = std::string(config::update_endpoint);
  settings.pubkey = std::string(config::update_pubkey);
  settings.current_version = std::string(config::version);
  settings.app_image = running_app_image();
  return settings;
}

void register_update_facility(App& app, update::Settings settings) {
  // Running from the file again is what the previous program was kept for.
  if (auto updater = update::Updater::build(settings)) update::remove_kept_programs(updater->target());
  app.manage(std::make_shared<update::Settings>(std::move(settings)));
}

Result<UpdateInfo> check_for_update(App& app) {
  auto updater = updater_of(app);
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found) return fail(found.error());
  UpdateInfo info{
      .available = found->has_value(),
      .version = *found ? std::optional((*found)->version) : std::nullopt,
      .notes = *found ? (*found)->notes : std::nullopt,
      .current = std::string(config::version),
  };
  // Only now, after all network work, is the slot touched.
  *shared_of(app).pending_update.lock() = std::move(*found);
  return info;
}

void check_app_update(CommandCall call) {
  auto info = check_for_update(*call.app);
  if (!info) return call.reply.fail(info.error());
  call.reply.resolve(write_update_info(*info));
}

void install_app_update(CommandCall call) {
  App& app = *call.app;
  UpdateInstallation& installation = installation_of(app);
  if (installation.running.exchange(true)) return call.reply.fail("An update is already being installed");
  auto installed = download_verify_install(app);
  if (!installed) {
    installation.running = false;
    return call.reply.fail(installed.error());
  }
  // The call is never answered: the launcher restarts from the new file, or
  // from the previous one put back when the new one cannot start or does not
  // show its window. The installation stays marked, so nothing replaces the
  // file again meanwhile.
  installation.restarting = std::move(call.reply);
  app.restart(handover_of(std::move(*installed)));
}

void spawn_update_command(CommandCall call, void (*command)(CommandCall)) {
  App& app = *call.app;
  // The runtime takes copyable work; the call (and its one reply) moves once.
  auto moved = std::make_shared<CommandCall>(std::move(call));
  app.runtime().spawn([moved, command] { command(std::move(*moved)); });
}

void update_check_loop(App& app, std::chrono::steady_clock::duration first_wait,
                       std::chrono::steady_clock::duration period) {
  app.runtime().sleep_for(first_wait);
  for (;;) {
    if (auto info = check_for_update(app); info && info->available) {
      (void)app.emit("app-update-available", write_update_info(*info));
    }
    app.runtime().sleep_for(period);
  }
}

}  // namespace karvo
