#include "src/install_request.h"

#include "platform/base/text.h"
#include "src/download_policy.h"
#include "src/input_rules.h"
#include "src/install.h"

namespace karvo {
namespace {

// Download links are signed addresses of a few hundred bytes. Parsing runs
// on the main thread and costs more than linear time for long international
// host names, so anything longer is refused before it is parsed.
constexpr std::size_t max_download_url_length = 8 * 1024;

}  // namespace

Result<> validate_install_request(App& app, std::string gameId, std::string slug, std::string_view title,
                                  std::string version, std::string url, std::optional<std::uint64_t> size,
                                  std::optional<std::string> sha256, std::optional<std::string> launch) {
  // The order decides which sentence a page sees when several checks fail.
  if (auto valid = validate_id(gameId, "game id"); !valid) return valid;
  if (auto valid = validate_id(slug, "slug"); !valid) return valid;
  if (auto valid = validate_id(version, "version"); !valid) return valid;
  if (url.size() > max_download_url_length) return fail("The download link is not a valid URL");
  auto link = url::Url::parse(url);
  if (!link) return fail("The download link is not a valid URL");
  if (!is_allowed_download_url(*link)) return fail("The download link is not from an allowed host");
  if (launch && launch->empty()) launch.reset();
  if (launch) {
    auto normal = validate_launch_path(*launch);
    if (!normal) return fail(normal.error());
    launch = std::move(*normal);
  }
  if (sha256 && !sha256->empty() && !(sha256->size() == 64 && is_hex_string(*sha256)))
    return fail("Invalid checksum");

  InstallRequest request{.gameId = std::move(gameId),
                         .slug = std::move(slug),
                         .title = sanitize_title(title),
                         .version = std::move(version),
                         .url = std::move(*link),
                         .size = size,
                         .sha256 = std::move(sha256),
                         .launch = std::move(launch)};
  return start_install(app, std::move(request));
}

std::string sanitize_title(std::string_view title, std::size_t limit) {
  // A page may send megabytes of title, and this runs on the main thread:
  // the walk reads no further than the last character it keeps. Pages hand
  // over valid UTF-8 (JSON strings); anything else reads as the replacement
  // character.
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < title.size() && kept < limit) {
    const char32_t c = next_code_point_lossy(title, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

bool is_hex_string(std::string_view text) {
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace karvo
