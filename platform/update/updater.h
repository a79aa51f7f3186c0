#pragma once
// The self-update facility: asks the update endpoint for its release manifest,
// downloads the package of a newer release, verifies its minisign signature
// against the configured key and puts it in place of the launcher's file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/update/found_update.h"
#include "platform/update/package_install.h"

namespace karvo::update {

// The facility's own user agent on the manifest and package requests.
inline constexpr std::string_view kUserAgent = "karvo-store-updater/0.1.0";
// The whole package is held in memory before it is verified.
inline constexpr std::uint64_t kMaxPackageSize = std::uint64_t{1} << 30;

struct Settings {
  std::string endpoint;         // the release manifest's address
  std::string pubkey;           // Base64 of the minisign public key file
  std::string current_version;  // the running version
  // The file that an installation replaces: the AppImage file that the
  // program runs from (see app_image.h); none for the running executable.
  std::optional<std::filesystem::path> app_image;

  // Transport. The program leaves this empty and so trusts the system's CA
  // store and resolver; tests use it to send requests to a local server.
  std::function<void(http::ClientOptions&)> adjust_transport;
  std::chrono::milliseconds manifest_timeout{30'000};  // connect, then the answer and each piece of it
  std::chrono::milliseconds package_connect_timeout{30'000};
  std::chrono::milliseconds package_stall_timeout{60'000};  // longest wait for the answer or further data
  std::uint64_t max_package_size = kMaxPackageSize;
};

class Updater {
 public:
  // Fixes the file to replace: the AppImage, else the running executable
  // (its path from /proc/self/exe; the OS text when it cannot be read).
  static Result<Updater> build(Settings settings);

  // A newer release than the running one, none, or the error's text.
  Result<std::optional<FoundUpdate>> check() const;
  // The whole package, in memory. Only an https address is asked.
  Result<std::string> download(const FoundUpdate& update) const;
  // The signature over the package, then the version it was signed for.
  Result<> verify(const FoundUpdate& update, std::string_view package) const;
  // Replaces the update's target file with the package; the previous
  // program stays beside it until the new one has started.
  Result<KeptProgram> install(const FoundUpdate& update, std::string_view package) const;

  const std::filesystem::path& target() const { return target_; }

 private:
  Updater(Settings settings, std::filesystem::path target)
      : settings_(std::move(settings)), target_(std::move(target)) {}
  Settings settings_;
  std::filesystem::path target_;
};

// The signed-version rule: the trusted comment's first tab-separated field
// that begins with "version:" must name the announced version. Without such
// a field the package is accepted.
Result<> check_signed_version(std::string_view trusted_comment, std::string_view announced);

}  // namespace karvo::update
