#include "src/install.h"

#include <memory>
#include <optional>
#include <vector>

#include "config/settings.h"
#include "platform/app/app.h"
#include "platform/base/folder_tree.h"
#include "platform/base/text.h"
#include "src/archive.h"
#include "src/download.h"
#include "src/download_policy.h"
#include "src/install_leftovers.h"
#include "src/placing.h"
#include "src/shared.h"

namespace karvo {
namespace {

// After the download: unpack on the blocking pool, record, save, prune.
Result<> unpack_and_record(App& app, Shared& shared, const InstallRequest& request,
                           const std::filesystem::path& partial, const std::string& digest,
                           const CancelFlag& cancel) {
  const auto games = shared.root / "games";
  auto unpacked = app.runtime().run_blocking(
      [&app, &games, copy = clone_install_request(request), partial_copy = partial, &digest, cancel]() {
        Shared& step_shared = shared_of(app);
        ReportPhase report(step_shared, app, copy.gameId);
        const PhaseReporter reporter = std::ref(report);
        return unpack_download(games, copy, partial_copy, digest, *cancel, reporter);
      });
  if (!unpacked) return fail(unpacked.error());
  if (!*unpacked) return fail(unpacked->error());
  const Placement placement = (*unpacked)->placement;

  // Saved under the library's lock: when the save fails, the record goes back
  // to the saved one before anyone could list, start or save the new one.
  auto library = shared.library.lock();
  const auto found = library->games.find(request.gameId);
  std::optional<InstalledGame> saved_record;
  if (found != library->games.end()) saved_record = found->second;
  library->games.insert_or_assign(request.gameId, std::move((*unpacked)->game));
  if (auto saved = shared.save_library(library, /*release_library_before_writing=*/false); !saved) {
    if (saved_record)
      library->games.insert_or_assign(request.gameId, std::move(*saved_record));
    else
      library->games.erase(request.gameId);
    // The copy that the saved record names goes back too: left at the
    // staging name, the next install of the game would remove it first.
    if (const auto game = open_folder((games / request.gameId).c_str()))
      (void)undo_placing(game->get(), staging_folder_name.data(), request.version.c_str(), placement);
    return fail(saved.error());
  }
  library.unlock();
  prune_versions(games / request.gameId, request.version);
  return {};
}

Result<> run_install(App& app, Shared& shared, const InstallRequest& request, const CancelFlag& cancel) {
  const auto tmp = shared.root / "tmp";
  auto made = app.runtime().run_blocking([&tmp] { return create_folder_with_parents(tmp); });
  if (!made) return fail(made.error());
  if (!*made) return fail(made->error());

  const auto partial = tmp / (request.gameId + std::string(partial_suffix));
  const auto digest = download_to_partial(app, shared, request, *cancel, partial);
  const Result<> outcome =
      digest ? unpack_and_record(app, shared, request, partial, *digest, cancel) : fail(digest.error());
  // Whatever happened, the partial file goes; it may never have been made.
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  return outcome;
}

}  // namespace

http::ClientOptions install_client_options(App& app) {
  http::ClientOptions options;
  options.user_agent = std::string(config::download_user_agent);
  options.connect_timeout = std::chrono::seconds(20);
  options.read_timeout = std::chrono::seconds(60);
  options.redirect_policy = &download_redirect_policy;
  if (const auto environment = app.state<InstallEnvironment>(); environment && environment->adjust_client)
    environment->adjust_client(options);
  return options;
}

Result<> start_install(App& app, InstallRequest request) {
  Shared& shared = shared_of(app);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto jobs = shared.jobs.lock();
    const auto found = jobs->find(request.gameId);
    if (found != jobs->end() && is_active(found->second.phase))
      return fail("This game is already being installed");
    jobs->insert_or_assign(request.gameId, Job{.game_id = request.gameId,
                                               .phase = JobPhase::Downloading,
                                               .received = 0,
                                               .total = request.size.value_or(0),
                                               .error = std::nullopt,
                                               .cancel = cancel});
  }
  app.runtime().spawn([&app, request = std::move(request), cancel]() mutable {
    install_task(app, std::move(request), std::move(cancel));
  });
  return {};
}

void install_task(App& app, InstallRequest request, CancelFlag cancel) {
  const std::string game_id = request.gameId;
  Shared& shared = shared_of(app);
  const auto outcome = run_install(app, shared, request, cancel);
  JobChange last;
  if (outcome) {
    last.phase = JobPhase::Done;
    last.received_becomes_total = true;
  } else if (outcome.error() == "cancelled") {
    last.phase = JobPhase::Cancelled;
  } else {
    last.phase = JobPhase::Error;
    last.error = outcome.error();
  }
  update_job(shared, app, game_id, last);
}

std::string hex_digest(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

void prune_versions(const std::filesystem::path& game_folder, std::string_view version) {
  auto folder = open_folder(game_folder.c_str());
  if (!folder) return;
  auto names = folder_names(folder->get());
  if (!names) return;
  for (const std::string& name : *names) {
    // A link goes as a link, never what it points to; a folder goes by
    // descriptor, whatever its depth. Failures leave the entry for next time.
    // The trash that start-up may have left here is being removed already.
    if (lossy_utf8(name) != version && name != trash_folder_name)
      (void)remove_tree_at(folder->get(), name.c_str());
  }
}

}  // namespace karvo
