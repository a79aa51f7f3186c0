#pragma once
// The blocking step of an install: check the download against the store's
// checksum, unpack it into games/(game id)/.staging, choose the program to
// start and move the folder to games/(game id)/(version).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/url/url.h"
#include "src/install_request.h"
#include "src/jobs.h"
#include "src/library.h"
#include "src/placing.h"

namespace karvo {

// The progress reporter of one install: report_phase bound to its job.
using PhaseReporter = std::function<void(JobPhase phase, std::uint64_t received, std::uint64_t total)>;

inline constexpr std::string_view staging_folder_name = ".staging";

// A new copy in its version folder, and where the placing left the old one.
struct PlacedInstall {
  InstalledGame game;
  Placement placement;
};

// Returns the new record, or one sentence; "cancelled" when the cancel flag
// was seen between two archive entries or while the program is looked for.
Result<PlacedInstall> unpack_download(const std::filesystem::path& games_dir, const InstallRequest& request,
                                      const std::filesystem::path& partial_file, std::string_view digest,
                                      const std::atomic<bool>& cancel, const PhaseReporter& report_phase);

// The file starts with a ZIP local-file header, or with the end record of an
// archive without entries. Any failure answers false.
bool is_zip_file(const std::filesystem::path& path);

// The name under which a download that is no archive is stored: the last
// segment of the URL's path with every character other than ASCII letters,
// digits, "-", "." and "_" turned into "_"; "game" when that is empty or
// starts with ".".
std::string sanitize_file_name(const url::Url& url);

// chmod to mode & 0o777, following links; errors are ignored.
void set_mode(const std::filesystem::path& path, std::uint32_t mode);

}  // namespace karvo
