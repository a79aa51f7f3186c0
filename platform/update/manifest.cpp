/*
 * Turns the update endpoint's body into a Manifest in stages. A bracket-depth scan rejects deep
 * nesting before any parsing, a callback-driven parse records duplicate keys, and then each field
 * is read with its type checked and its value validated. Reading stops at the first problem, with
 * a text naming the field. choose_platform then picks the download entry by trying kPlatformKeys
 * in order.
 */
#include "platform/update/manifest.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/update/rfc3339.h"
#include "platform/url/url.h"

namespace karvo::update {
namespace {

using nlohmann::json;

// Whether arrays and objects open more than `limit` deep anywhere in the
// text; brackets inside strings do not count. Checked before parsing, so a
// deep document costs one pass and no memory.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 128, the 129th bracket opened without a closer in between returns true at once,
      // and the rest of the text is not scanned.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Parses JSON and notes the first key that occurs twice in one object: the
// plain parser would silently keep the last one.
std::optional<json> parse_json(std::string_view body, std::optional<std::string>& duplicate) {
  // A stack is needed because a nested object may reuse its parent's keys: keys are compared only
  // within their own object, and arrays push nullopt so their elements are never compared.
  std::vector<std::optional<std::set<std::string>>> open;  // one per open object or array
  auto on_event = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>());
        break;
      case json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // insert's second member is false when the key was already in the set; only the first
        // duplicate in the document is recorded.
        if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning true keeps every value; a false would drop that value from the result.
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value instead of throwing, and that
  // becomes nullopt.
  json value = json::parse(body.begin(), body.end(), on_event, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    // Every remaining type, the numeric kinds included, is named a number.
    default:
      return "a number";
  }
}

std::string wrong_type(std::string_view key, std::string_view expected, const json& found) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
         type_name(found);
}

// A text or null; a missing key is none.
Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
  const auto it = object.find(key);
  // An explicit null counts the same as a missing key.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fail(wrong_type(key, "a string or null", *it));
  return it->get<std::string>();
}

Result<std::string> required_text(const json& object, std::string_view key) {
  if (!object.contains(key)) return fail("missing field `" + std::string(key) + "`");
  const json& value = object.at(key);
  if (!value.is_string()) return fail(wrong_type(key, "a string", value));
  return value.get<std::string>();
}

Result<> check_url(std::string_view text) {
  if (!url::Url::parse(text))
    return fail("invalid value for `url`: \"" + std::string(text) + "\" is not an absolute URL");
  return {};
}

Result<PlatformEntry> read_entry(std::string_view platform, const json& value) {
  if (!value.is_object())
    return fail(wrong_type(platform, "a platform object with `url` and `signature`", value));
  auto url = required_text(value, "url");
  if (!url) return fail(url.error());
  if (auto checked = check_url(*url); !checked) return fail(checked.error());
  auto signature = required_text(value, "signature");
  if (!signature) return fail(signature.error());
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

Result<Version> read_version(const json& object) {
  // Both aliases at once are reported like a repeated key, as a duplicate `version`.
  if (object.contains("version") && object.contains("name")) return fail("duplicate field `version`");
  const char* key = object.contains("name") ? "name" : "version";
  auto text = required_text(object, key);
  if (!text) return fail(text.error());
  std::string_view version = *text;
  while (version.starts_with('v')) version.remove_prefix(1);
  return parse_version(version);
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body, std::string_view not_json_text) {
  if (nests_deeper_than(body, kMaxManifestNesting)) return fail(std::string(not_json_text));
  std::optional<std::string> duplicate;
  const auto document = parse_json(body, duplicate);
  if (!document) return fail(std::string(not_json_text));
  // The duplicate check comes before any type check, so a repeated key anywhere fails, even inside
  // a field that is otherwise ignored.
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");
  if (!document->is_object())
    return fail("invalid type: " + type_name(*document) + ", expected a release manifest object");
  const json& object = *document;

  Manifest manifest;
  auto version = read_version(object);
  if (!version) return fail(version.error());
  manifest.version = std::move(*version);

  auto notes = optional_text(object, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_text(object, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date) {
    // The date is only validated; the stored value is the original text.
    if (auto date = parse_rfc3339(**pub_date); !date)
      return fail("invalid value for `pub_date`: " + date.error());
  }
  manifest.pub_date = std::move(*pub_date);

  // An absent or null `platforms` leaves manifest.platforms empty, and choose_platform then uses
  // the top-level pair.
  if (const auto it = object.find("platforms"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) return fail(wrong_type("platforms", "an object or null", *it));
    std::map<std::string, PlatformEntry> platforms;
    // Every entry is read, also those of other platforms: a malformed one
    // means the manifest as a whole cannot be trusted to be what was meant.
    for (const auto& [platform, value] : it->items()) {
      auto entry = read_entry(platform, value);
      if (!entry) return fail(entry.error());
      platforms.emplace(platform, std::move(*entry));
    }
    manifest.platforms = std::move(platforms);
  }

  // A top-level url is checked even when `platforms` exists, although choose_platform then never
  // reads it.
  auto url = optional_text(object, "url");
  if (!url) return fail(url.error());
  if (*url) {
    if (auto checked = check_url(**url); !checked) return fail(checked.error());
  }
  manifest.url = std::move(*url);
  auto signature = optional_text(object, "signature");
  if (!signature) return fail(signature.error());
  manifest.signature = std::move(*signature);

  // The top-level pair is required only without `platforms`; this is what lets choose_platform
  // dereference both optionals without checking them.
  if (!manifest.platforms) {
    if (!manifest.url) return fail("the `url` field was not set on the updater response");
    if (!manifest.signature) return fail("the `signature` field was not set on the updater response");
  }
  return manifest;
}

Result<PlatformEntry> choose_platform(const Manifest& manifest) {
  if (!manifest.platforms) return PlatformEntry{*manifest.url, *manifest.signature};
  std::string tried;
  // Earlier keys win: the AppImage entry is taken over the plain one when both exist.
  for (const std::string_view key : kPlatformKeys) {
    if (const auto it = manifest.platforms->find(std::string(key)); it != manifest.platforms->end())
      return it->second;
    // Each tried key is quoted as JSON, so the message lists `["linux-x86_64-appimage",
    // "linux-x86_64"]`.
    tried += (tried.empty() ? "" : ", ") + json(key).dump();
  }
  return fail("None of the fallback platforms `[" + tried +
              "]` were found in the response `platforms` object");
}

}  // namespace karvo::update
