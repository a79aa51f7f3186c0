/*
 * Streams an install's download into the partial file through an HTTP client whose three handler
 * callbacks are methods of one Download object. accept checks the status, publishes the total and
 * creates the writer; take checks the cancel flag, appends each piece and publishes the count when
 * the throttle allows; the idle callback only checks the flag. A callback that stops the transfer
 * records its reason in stopped_because, which run turns into the error when the client reports
 * StoppedByHandler; otherwise run finishes the file to get its digest and publishes the final
 * count.
 */
#include "src/download.h"

#include <memory>

#include "platform/app/app.h"
#include "src/install.h"
#include "src/partial_file.h"
#include "src/shared.h"

namespace karvo {
namespace {

struct Download {
  // Holds references to its arguments, so a Download must not outlive the call that builds it;
  // download_to_partial uses it only as a temporary.
  Download(App& app, Shared& shared, const InstallRequest& request, const std::atomic<bool>& cancel,
           const std::filesystem::path& partial)
      : app(app), shared(shared), request(request), cancel(cancel), partial(partial) {}

  App& app;
  Shared& shared;
  const InstallRequest& request;
  const std::atomic<bool>& cancel;
  const std::filesystem::path& partial;

  // Set only in accept, so take relies on accept having succeeded before the first piece arrives.
  std::unique_ptr<PartialFileWriter> file;
  std::uint64_t received = 0;
  DownloadThrottle throttle{Clock::now()};
  std::optional<std::string> stopped_because;

  bool accept(const http::ResponseHead& head) {
    // A status such as 404 stops the transfer with "Download failed: the server answered 404 "
    // followed by the reason phrase.
    if (head.status < 200 || head.status > 299) {
      stopped_because = "Download failed: the server answered " + std::to_string(head.status) + " " +
                        http::reason_phrase(head.status);
      return false;
    }
    // An announced length wins over the store's size.
    const std::uint64_t total = head.content_length.value_or(request.size.value_or(0));
    update_job(shared, app, request.gameId, {.total = total});
    auto created = PartialFileWriter::create(partial);
    if (!created) {
      stopped_because = created.error();
      return false;
    }
    file = std::move(*created);
    // Restarted so that the first publish interval counts from the response, not from when the
    // object was built before the request.
    throttle = DownloadThrottle(Clock::now());
    return true;
  }

  bool not_cancelled() {
    if (!cancel.load(std::memory_order_relaxed)) return true;
    stopped_because = "cancelled";
    return false;
  }

  bool take(std::span<const std::byte> piece) {
    if (!not_cancelled()) return false;
    if (auto taken = file->add(piece); !taken) {
      stopped_because = taken.error();
      return false;
    }
    received += piece.size();
    if (throttle.should_publish(Clock::now()))
      update_job(shared, app, request.gameId, {.received = received});
    return true;
  }

  Result<std::string> run() {
    http::Client client(install_client_options(app));
    // The cancel flag is also read while nothing arrives, so that a cancel
    // ends a stalled download at once rather than at the next piece.
    const http::ResponseHandler handler{[this](const http::ResponseHead& head) { return accept(head); },
                                        [this](std::span<const std::byte> piece) { return take(piece); },
                                        [this] { return not_cancelled(); }};
    const auto outcome = client.get(request.url, handler);
    if (!outcome) {
      // Any error not of kind Body is reported as a failed download; a Body error is reported as
      // an interrupted one.
      if (outcome.error().kind != http::ErrorKind::Body)
        return fail("Download failed: " + outcome.error().text());
      // A cancel wins over the failed read it may have caused.
      if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
      return fail("Download interrupted: " + outcome.error().text());
    }
    // value_or covers a stop for which no reason was recorded.
    if (*outcome == http::Outcome::StoppedByHandler) return fail(stopped_because.value_or("cancelled"));
    auto digest = file->finish();
    // A failed finish passes its error on as it is, without publishing the final count.
    if (!digest) return digest;
    report_download_progress(shared, app, request.gameId, received);
    return digest;
  }
};

}  // namespace

Result<std::string> download_to_partial(App& app, Shared& shared, const InstallRequest& request,
                                        const std::atomic<bool>& cancel,
                                        const std::filesystem::path& partial) {
  return Download(app, shared, request, cancel, partial).run();
}

}  // namespace karvo
