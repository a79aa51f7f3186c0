#pragma once
// The release manifest that the update endpoint serves:
//   {"version": "v0.2.0", "notes": "...", "pub_date": "2026-12-16T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// "name" stands in for "version"; without "platforms", a top-level "url" and
// "signature" serve every platform.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/update/semver.h"

namespace karvo::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  Version version;  // leading "v"s of the text dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A manifest is a few hundred bytes three levels deep; these bounds keep a
// hostile endpoint from making the reader spend seconds and gigabytes.
inline constexpr std::size_t kMaxManifestSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxManifestNesting = 128;

// Reads the body of the endpoint's answer. A body that is not JSON, or nests
// deeper than kMaxManifestNesting, fails with `not_json_text`; a JSON value
// that is no manifest with the reader's text ("missing field `version`",
// "duplicate field `url`", ...).
Result<Manifest> parse_manifest(std::string_view body, std::string_view not_json_text);

// The package address and signature for this launcher: the first platform key
// found, or the top-level pair when there is no "platforms" object.
Result<PlatformEntry> choose_platform(const Manifest& manifest);

inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64-appimage", "linux-x86_64"};

}  // namespace karvo::update
