// Parses every input of the URL conformance data with our parser, libcurl's
// URL API and GLib's GUri in one run, and prints our time over theirs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/url/url.h"

namespace {

// One conformance entry: the text to parse and the base to resolve it against.
struct Case {
  std::string input;
  std::string base;  // empty: none
};

// Loaded once on first call; entries that are not objects are skipped, and a null base becomes the
// empty string that stands for no base.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::ifstream file(KARVO_SOURCE_DIR "/tests/platform/url/data/urltestdata.json");
    const auto data = nlohmann::json::parse(file);
    std::vector<Case> out;
    for (const auto& entry : data) {
      if (!entry.is_object()) continue;
      out.push_back({entry["input"], entry["base"].is_null() ? "" : entry["base"].get<std::string>()});
    }
    return out;
  }();
  return all;
}

// Bases are parsed outside the timing loop; a base that fails to parse becomes nullopt, and its
// input is then parsed with no base.
void ours(benchmark::State& state) {
  // Bases are parsed once, as a caller resolving against a known URL would.
  std::vector<std::optional<karvo::url::Url>> bases;
  for (const Case& c : cases())
    bases.push_back(c.base.empty() ? std::nullopt : karvo::url::Url::parse(c.base));
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < cases().size(); ++i) {
      const auto url = karvo::url::Url::parse(cases()[i].input, bases[i] ? &*bases[i] : nullptr);
      // The success count becomes a counter, so how many inputs each library accepts can be
      // compared beside the times.
      parsed += url.has_value();
      benchmark::DoNotOptimize(url);
    }
    state.counters["parsed"] = static_cast<double>(parsed);
  }
}

// A base that curl rejects is freed and stored as null, so its input is parsed without a base.
void curl(benchmark::State& state) {
  std::vector<CURLU*> bases;
  for (const Case& c : cases()) {
    CURLU* base = nullptr;
    if (!c.base.empty()) {
      base = curl_url();
      if (curl_url_set(base, CURLUPART_URL, c.base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        curl_url_cleanup(base);
        base = nullptr;
      }
    }
    bases.push_back(base);
  }
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < cases().size(); ++i) {
      // A relative reference resolves against a copy of the base handle.
      CURLU* url = bases[i] ? curl_url_dup(bases[i]) : curl_url();
      parsed +=
          curl_url_set(url, CURLUPART_URL, cases()[i].input.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
      benchmark::DoNotOptimize(url);
      curl_url_cleanup(url);
    }
    state.counters["parsed"] = static_cast<double>(parsed);
  }
  for (CURLU* base : bases) curl_url_cleanup(base);
}

// Each input is resolved with g_uri_parse_relative when it has a base and parsed alone otherwise;
// a null result counts as a failure.
void glib(benchmark::State& state) {
  std::vector<GUri*> bases;
  for (const Case& c : cases())
    bases.push_back(c.base.empty() ? nullptr : g_uri_parse(c.base.c_str(), G_URI_FLAGS_NONE, nullptr));
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < cases().size(); ++i) {
      GUri* url = bases[i]
                      ? g_uri_parse_relative(bases[i], cases()[i].input.c_str(), G_URI_FLAGS_NONE, nullptr)
                      : g_uri_parse(cases()[i].input.c_str(), G_URI_FLAGS_NONE, nullptr);
      parsed += url != nullptr;
      benchmark::DoNotOptimize(url);
      if (url) g_uri_unref(url);
    }
    state.counters["parsed"] = static_cast<double>(parsed);
  }
  for (GUri* base : bases)
    if (base) g_uri_unref(base);
}

BENCHMARK(ours)->Name("url/ours");
BENCHMARK(curl)->Name("url/curl_url");
BENCHMARK(glib)->Name("url/g_uri_parse");

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only iteration runs are kept, not aggregates such as mean or median, and each keeps its
  // adjusted CPU time per iteration.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // operator[] yields 0 when url/ours did not run, and the guard below then prints no ratios.
  const double ours_time = reporter.times["url/ours"];
  std::printf("\n%zu inputs per iteration\n", cases().size());
  for (const char* other : {"url/curl_url", "url/g_uri_parse"})
    if (reporter.times.contains(other) && ours_time > 0)
      std::printf("ours/%s = %.2f (%.1fx faster)\n", other + 4, ours_time / reporter.times[other],
                  reporter.times[other] / ours_time);
  benchmark::Shutdown();
  curl_global_cleanup();
}
