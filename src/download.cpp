#include "src/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/os_error.h"
#include "src/install.h"
#include "src/shared.h"

namespace karvo {
namespace {

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      internal_failure("SHA-256 is not available");
  }
  void update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
      internal_failure("SHA-256 update failed");
  }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) internal_failure("SHA-256 final failed");
    return hex_digest(std::span(digest, length));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// The partial file, open for writing.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(last_os_error());
    return {};
  }
  Result<> write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_os_error());
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
  }

 private:
  int fd_ = -1;
};

struct Download {
  Download(App& app, Shared& shared, const InstallRequest& request, const std::atomic<bool>& cancel,
           const std::filesystem::path& partial)
      : app(app), shared(shared), request(request), cancel(cancel), partial(partial) {}

  App& app;
  Shared& shared;
  const InstallRequest& request;
  const std::atomic<bool>& cancel;
  const std::filesystem::path& partial;

  PartialFile file;
  Sha256 hash;
  std::uint64_t received = 0;
  DownloadThrottle throttle{Clock::now()};
  std::optional<std::string> stopped_because;

  bool accept(const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      stopped_because = "Download failed: the server answered " + std::to_string(head.status) + " " +
                        http::reason_phrase(head.status);
      return false;
    }
    // An announced length wins over the store's size.
    const std::uint64_t total = head.content_length.value_or(request.size.value_or(0));
    update_job(shared, app, request.gameId, {.total = total});
    if (auto created = file.create(partial); !created) {
      stopped_because = created.error();
      return false;
    }
    throttle = DownloadThrottle(Clock::now());
    return true;
  }

  bool take(std::span<const std::byte> piece) {
    if (cancel.load(std::memory_order_relaxed)) {
      stopped_because = "cancelled";
      return false;
    }
    if (auto written = file.write_all(piece); !written) {
      stopped_because = written.error();
      return false;
    }
    hash.update(piece);
    received += piece.size();
    if (throttle.should_publish(Clock::now()))
      update_job(shared, app, request.gameId, {.received = received});
    return true;
  }

  Result<std::string> run() {
    http::Client client(install_client_options(app));
    const http::ResponseHandler handler{[this](const http::ResponseHead& head) { return accept(head); },
                                        [this](std::span<const std::byte> piece) { return take(piece); }};
    const auto outcome = client.get(request.url, handler);
    if (!outcome) {
      if (outcome.error().kind != http::ErrorKind::Body)
        return fail("Download failed: " + outcome.error().text());
      // A cancel wins over the failed read it may have caused.
      if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
      return fail("Download interrupted: " + outcome.error().text());
    }
    if (*outcome == http::Outcome::StoppedByHandler) return fail(stopped_because.value_or("cancelled"));
    if (auto closed = file.close(); !closed) return fail(closed.error());
    report_download_progress(shared, app, request.gameId, received);
    return hash.finish_hex();
  }
};

}  // namespace

Result<std::string> download_to_partial(App& app, Shared& shared, const InstallRequest& request,
                                        const std::atomic<bool>& cancel,
                                        const std::filesystem::path& partial) {
  return Download(app, shared, request, cancel, partial).run();
}

}  // namespace karvo
