// Runs the shared URL conformance data (web-platform-tests) through the parser.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "platform/url/url.h"

namespace karvo::url {
namespace {

using nlohmann::json;

bool is_surrogate_escape(std::string_view text, std::size_t i, char first, char last) {
  return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u' &&
         (text[i + 2] == 'd' || text[i + 2] == 'D') && std::tolower(text[i + 3]) >= first &&
         std::tolower(text[i + 3]) <= last;
}

// The data holds lone surrogates, which a page's string turns into U+FFFD on
// its way to the parser; the JSON reader refuses them, so they are replaced first.
std::string replace_lone_surrogates(std::string text) {
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == '\\') {
      ++i;
    } else if (is_surrogate_escape(text, i, '8', 'b')) {
      if (is_surrogate_escape(text, i + 6, 'c', 'f'))
        i += 11;
      else
        text.replace(i, 6, "\\ufffd");
    } else if (is_surrogate_escape(text, i, 'c', 'f')) {
      text.replace(i, 6, "\\ufffd");
    }
  }
  return text;
}

json load(const std::string& name) {
  std::ifstream file(std::string(KARVO_SOURCE_DIR) + "/tests/platform/url/data/" + name);
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

struct Tally {
  int passed = 0;
  std::set<std::string> failed;

  void record(bool ok, const std::string& input) {
    if (ok)
      ++passed;
    else
      failed.insert(input);
  }
  void report(const std::string& title) const {
    std::cout << title << ": " << passed << " passed, " << failed.size() << " failed\n";
    for (const auto& input : failed) std::cout << "  failing: " << json(input).dump() << "\n";
  }
};

// Inputs known to fail, each with its reason; any failure not listed fails the test.
const std::set<std::string> known_failures = {};

// The expected value of every URL part must match; origin only where the data gives it.
bool matches(const Url& url, const json& expected) {
  const std::pair<const char*, std::string> parts[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
      {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()}};
  for (const auto& [key, value] : parts)
    if (expected.value(key, std::string()) != value) return false;
  return !expected.contains("origin") || expected["origin"] == url.origin();
}

TEST(UrlConformance, UrlTestData) {
  Tally tally;
  for (const auto& entry : load("urltestdata.json")) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    std::optional<Url> base;
    bool ok;
    if (!entry["base"].is_null()) base = Url::parse(entry["base"].get<std::string>());
    if (!entry["base"].is_null() && !base) {
      ok = entry.value("failure", false);
    } else {
      const auto url = Url::parse(input, base ? &*base : nullptr);
      ok = entry.value("failure", false) ? !url : url && matches(*url, entry);
    }
    tally.record(ok, input);
  }
  tally.report("urltestdata.json");
  for (const auto& input : tally.failed)
    EXPECT_TRUE(known_failures.contains(input)) << "new failure: " << input;
}

TEST(UrlConformance, ToAscii) {
  Tally tally;
  for (const auto& entry : load("toascii.json")) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    const auto url = Url::parse("https://" + input + "/x");
    const bool ok =
        entry["output"].is_null() ? !url : url && url->host() == entry["output"].get<std::string>();
    tally.record(ok, input);
  }
  tally.report("toascii.json");
  for (const auto& input : tally.failed)
    EXPECT_TRUE(known_failures.contains(input)) << "new failure: " << input;
}

// The query of a special URL is percent-encoded from UTF-8.
TEST(UrlConformance, PercentEncoding) {
  Tally tally;
  for (const auto& entry : load("percent-encoding.json")) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    const auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#");
    tally.record(url && url->search() == "?" + entry["output"]["utf-8"].get<std::string>(), input);
  }
  tally.report("percent-encoding.json");
  EXPECT_TRUE(tally.failed.empty());
}

// Unicode's own IDNA conformance data: a figure to watch, not a gate.
TEST(UrlConformance, IdnaTestV2Figure) {
  Tally tally;
  for (const auto& entry : load("IdnaTestV2.json")) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    if (input.empty()) continue;  // "https:///x" has another host, not an empty one
    const auto url = Url::parse("https://" + input + "/x");
    const bool ok =
        entry["output"].is_null() ? !url : url && url->host() == entry["output"].get<std::string>();
    tally.record(ok, input);
  }
  tally.report("IdnaTestV2.json");
}

}  // namespace
}  // namespace karvo::url
