#include "src/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/creation_mask.h"
#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"
#include "platform/base/text.h"
#include "src/launch_target.h"
#include "src/library.h"
#include "src/unpack_zip.h"

namespace karvo {
namespace fs = std::filesystem;
namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_unicode_white_space(next_code_point(text, pos))) {
      first = std::min(first, start);
      last = pos;
    }
  }
  return first < last ? text.substr(first, last - first) : std::string_view();
}

// The store's checksum, when it gave one, must be the digest of what arrived.
Result<> verify_checksum(const InstallRequest& request, std::string_view digest) {
  if (!request.sha256) return {};
  const std::string text = lossy_utf8(*request.sha256);
  const std::string expected = ascii_lowercase(trim_white_space(text));
  if (!expected.empty() && expected != digest)
    return fail("The download is corrupted (checksum mismatch). Try again.");
  return {};
}

// A download that is no archive is the program itself.
Result<> copy_program(const fs::path& staging, const InstallRequest& request, const fs::path& partial_file) {
  const fs::path destination = staging / sanitize_file_name(request.url);
  std::error_code error;
  fs::copy_file(partial_file, destination, fs::copy_options::overwrite_existing, error);
  if (error) return fail(os_error_text(error));
  set_mode(destination, program_mode());
  return {};
}

}  // namespace

bool is_zip_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4];
  // A local file header, or the end record that an archive without entries
  // consists of alone: either way an archive, never a program.
  const bool zip = ::read(fd, magic, 4) == 4 && magic[0] == 0x50 && magic[1] == 0x4B &&
                   ((magic[2] == 0x03 && magic[3] == 0x04) || (magic[2] == 0x05 && magic[3] == 0x06));
  ::close(fd);
  return zip;
}

std::string sanitize_file_name(const url::Url& url) {
  const auto segments = url.path_segments();
  if (segments.empty()) return "game";
  std::string name;
  for (const char c : segments.back()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: its character is already counted
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    name.push_back(kept ? c : '_');
  }
  if (name.empty() || name.front() == '.') return "game";
  return name;
}

void set_mode(const fs::path& path, std::uint32_t mode) { ::chmod(path.c_str(), mode & 0777); }

Result<PlacedInstall> unpack_download(const fs::path& games_dir, const InstallRequest& request,
                                      const fs::path& partial_file, std::string_view digest,
                                      const std::atomic<bool>& cancel, const PhaseReporter& report_phase) {
  report_phase(JobPhase::Verifying, 0, 0);
  if (auto verified = verify_checksum(request, digest); !verified) return std::unexpected(verified.error());

  const fs::path game_folder = games_dir / request.gameId;
  if (auto made = create_folder_with_parents(game_folder); !made) return std::unexpected(made.error());
  auto game = open_folder(game_folder.c_str());
  if (!game) return std::unexpected(game.error());
  const char* const staging_name = staging_folder_name.data();
  // Whatever an earlier failed install left goes first. A folder that cannot
  // be removed ends the install: filling it again would let what it holds (a
  // link that leads out, say) take part in this unpack.
  if (auto removed = remove_tree_at(game->get(), staging_name); !removed)
    return std::unexpected(removed.error());
  if (::mkdirat(game->get(), staging_name, 0777) != 0) return fail(last_os_error());
  keep_owner_bits_at(game->get(), staging_name, owner_folder_bits);

  auto staging = open_folder_at(game->get(), staging_name);
  Result<> filled = staging ? Result<>() : fail(staging.error());
  if (filled)
    filled = is_zip_file(partial_file)
                 ? unpack_zip(staging->get(), partial_file, cancel, report_phase)
                 : copy_program(game_folder / staging_folder_name, request, partial_file);
  if (!filled) {
    (void)remove_tree_at(game->get(), staging_name);
    return std::unexpected(filled.error());
  }
  return place_install(game_folder / staging_folder_name, request, partial_file, cancel);
}

}  // namespace karvo
