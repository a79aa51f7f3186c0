// Reading the release manifest, and choosing the platform entry.
#include "platform/update/manifest.h"

#include <gtest/gtest.h>

namespace karvo::update {
namespace {

// The text parse_manifest is given to return for bodies it cannot decode as JSON; the refusal rows
// show it also covers truncated bodies and nesting past the bound.
constexpr std::string_view kNotJson = "error decoding response body";
// A valid platform entry reused wherever a row needs a platforms object.
const std::string kEntry = R"({"url": "https://karvo.gg/p.AppImage", "signature": "c2ln"})";

// name labels the row in SCOPED_TRACE output, since the bodies are too long to read there.
struct Case {
  const char* name;
  std::string body;
  std::string expected;  // the canonical version, or the error text
};

// Any number of leading v characters are dropped before the version is parsed, name may stand in
// for version, null is accepted for notes, pub_date and platforms, and unknown keys are skipped. A
// top-level url and signature are needed only without a platforms object, as the name and date
// rows show.
TEST(Manifest, ReadsWhatTheServerMaySend) {
  // The nesting row puts 300 [ inside a string, which does not count, and arrays
  // kMaxManifestNesting - 1 deep under the top object; the refusal test adds one level and fails,
  // so the bound counts the enclosing object.
  const Case cases[] = {
      {"leading v", R"({"version": "v0.2.0", "url": "https://karvo.gg/p", "signature": "s"})", "0.2.0"},
      {"several v", R"({"version": "vvv1.0.0-rc.1+b", "url": "https://karvo.gg/p", "signature": "s"})",
       "1.0.0-rc.1+b"},
      {"name", R"({"name": "0.2.0", "platforms": {"linux-x86_64": )" + kEntry + "}}", "0.2.0"},
      {"nulls", R"({"version": "0.2.0", "notes": null, "pub_date": null, "platforms": null,
                    "url": "https://karvo.gg/p", "signature": "s"})",
       "0.2.0"},
      {"nesting at the bound, brackets inside texts",
       R"({"version": "0.2.0", "notes": ")" + std::string(300, '[') + R"(", "extra": )" +
           std::string(kMaxManifestNesting - 1, '[') + std::string(kMaxManifestNesting - 1, ']') +
           R"(, "url": "https://karvo.gg/p", "signature": "s"})",
       "0.2.0"},
      {"date and unknown keys",
       R"({"version": "0.2.0", "pub_date": "2026-12-16T10:00:00+01:00", "extra": [1, {}],
                                    "platforms": {"linux-x86_64": )" +
           kEntry + "}}",
       "0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = parse_manifest(c.body, kNotJson);
    // ASSERT keeps the next line from reading the version of a manifest that failed to parse.
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version.text(), c.expected);
  }
  // pub_date is kept as the text received, once it has passed as an RFC 3339 date.
  const auto full =
      parse_manifest(R"({"version": "0.3.0", "notes": "Fixes", "pub_date": "2026-12-16T10:00:00Z",
                                       "url": "https://karvo.gg/p", "signature": "s"})",
                     kNotJson);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->notes, "Fixes");
  EXPECT_EQ(full->pub_date, "2026-12-16T10:00:00Z");
}

// A key repeated in one object, or name beside version, is refused even when the values agree;
// type errors name the field and the kind found; and every entry under platforms is checked, so a
// broken entry for another platform fails the whole manifest.
TEST(Manifest, RefusesWhatIsNoManifest) {
  const Case cases[] = {
      {"not JSON", "<html>oops</html>", "error decoding response body"},
      {"truncated", R"({"version": "0.2.0")", "error decoding response body"},
      {"nested deeper than the bound",
       R"({"version": "0.2.0", "extra": )" + std::string(kMaxManifestNesting, '[') +
           std::string(kMaxManifestNesting, ']') + R"(, "url": "https://karvo.gg/p", "signature": "s"})",
       "error decoding response body"},
      {"not an object", R"(["0.2.0"])", "invalid type: an array, expected a release manifest object"},
      {"no version", R"({"url": "https://karvo.gg/p", "signature": "s"})", "missing field `version`"},
      {"version and name",
       R"({"version": "0.2.0", "name": "0.2.0", "url": "https://karvo.gg/p", "signature": "s"})",
       "duplicate field `version`"},
      {"key twice", R"({"version": "0.2.0", "url": "https://karvo.gg/p", "url": "https://evil.example/p",
                        "signature": "s"})",
       "duplicate field `url`"},
      {"key twice in an entry",
       R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://karvo.gg/p", "signature": "a",
                                                            "signature": "b"}}})",
       "duplicate field `signature`"},
      {"version not text", R"({"version": 2, "url": "https://karvo.gg/p", "signature": "s"})",
       "invalid type for `version`: expected a string, found a number"},
      {"version not semantic", R"({"version": "0.2", "url": "https://karvo.gg/p", "signature": "s"})",
       "unexpected end of input while parsing patch version number"},
      {"notes not text",
       R"({"version": "0.2.0", "notes": ["a"], "url": "https://karvo.gg/p", "signature": "s"})",
       "invalid type for `notes`: expected a string or null, found an array"},
      {"date",
       R"({"version": "0.2.0", "pub_date": "2026-12-16", "url": "https://karvo.gg/p", "signature": "s"})",
       "invalid value for `pub_date`: expected one of \"Tt \" after the date at the end of the text"},
      {"platforms not an object", R"({"version": "0.2.0", "platforms": "linux"})",
       "invalid type for `platforms`: expected an object or null, found a string"},
      {"another platform's entry without signature",
       R"({"version": "0.2.0", "platforms": {"linux-x86_64": )" + kEntry +
           R"(, "darwin-aarch64": {"url": "https://karvo.gg/m"}}})",
       "missing field `signature`"},
      {"entry with a relative url", R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "/p",
                                                                          "signature": "s"}}})",
       "invalid value for `url`: \"/p\" is not an absolute URL"},
      {"entry not an object", R"({"version": "0.2.0", "platforms": {"linux-x86_64": "https://karvo.gg/p"}})",
       "invalid type for `linux-x86_64`: expected a platform object with `url` and `signature`, found a "
       "string"},
      {"no url", R"({"version": "0.2.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version": "0.0.1", "url": "https://karvo.gg/p"})",
       "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = parse_manifest(c.body, kNotJson);
    // ASSERT_FALSE guards the error() read on the next line.
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), c.expected);
  }
}

// linux-x86_64-appimage wins over linux-x86_64; the top-level url is used only when platforms is
// null, and a platforms object with neither key is an error listing both names in that order, even
// though a top-level entry exists.
TEST(Manifest, ChoosesTheAppImageEntryFirst) {
  // Every manifest built here also has a top-level url and signature, so each call shows which
  // entry wins; the lambda returns the chosen url or the error text.
  const auto entry_for = [](const std::string& platforms) {
    auto manifest = parse_manifest(R"({"version": "0.2.0", "url": "https://karvo.gg/top", "signature": "top",
                                       "platforms": )" +
                                       platforms + "}",
                                   kNotJson);
    // EXPECT rather than ASSERT: ASSERT's early return only compiles in a function returning void,
    // and this lambda returns a string.
    EXPECT_TRUE(manifest) << manifest.error();
    auto entry = choose_platform(*manifest);
    return entry ? entry->url : entry.error();
  };
  EXPECT_EQ(entry_for(R"({"linux-x86_64": {"url": "https://karvo.gg/plain", "signature": "s"},
                          "linux-x86_64-appimage": {"url": "https://karvo.gg/appimage", "signature": "s"}})"),
            "https://karvo.gg/appimage");
  EXPECT_EQ(entry_for(R"({"linux-x86_64": {"url": "https://karvo.gg/plain", "signature": "s"}})"),
            "https://karvo.gg/plain");
  EXPECT_EQ(
      entry_for(R"({"linux-aarch64": {"url": "https://karvo.gg/arm", "signature": "s"}})"),
      "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
      "response `platforms` object");
  EXPECT_EQ(entry_for("null"), "https://karvo.gg/top");
}

}  // namespace
}  // namespace karvo::update
