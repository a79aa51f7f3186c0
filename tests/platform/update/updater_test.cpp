// The updater against a real HTTPS server on 127.0.0.1: the manifest check and
// the package download with its bounds.
#include "platform/update/updater.h"

#include <gtest/gtest.h>

#include "platform/update/manifest.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace karvo::update {
namespace {

using test::Route;

// The manifest is served only on this path; both `check` and `settings` use it, so a route set on
// any other path leaves the updater with no answer.
constexpr const char* kEndpointPath = "/downloads/store/latest.json";

// Each test gets a fresh temporary folder and HTTPS server, and every updater is built from
// `settings()` against both.
class UpdaterTest : public ::testing::Test {
 protected:
  Settings settings() {
    Settings s;
    s.endpoint = test::https_url("karvo.gg", kEndpointPath);
    s.current_version = "0.1.0";
    s.app_image = dir / "Karvo.AppImage";
    // The server adjusts the client's options; the untrusted-server test shows these include the
    // CA file that lets the test authority's certificate pass.
    s.adjust_transport = [this](http::ClientOptions& options) { server.apply(options); };
    return s;
  }
  // "none", "found <version> <url> <notes>" or the error text.
  std::string check(const Route& route) {
    // Every call sets the endpoint's route and builds a new updater from fresh settings, so no
    // case sees an updater left over from another.
    server.route(kEndpointPath, route);
    auto updater = Updater::build(settings());
    // The result nests an optional inside a result: failures give the error text, an empty
    // optional gives "none", and a found update gives its fields.
    if (!updater) return updater.error();
    const auto found = updater->check();
    if (!found) return found.error();
    if (!*found) return "none";
    return "found " + (*found)->version + " " + (*found)->download_url + " " +
           (*found)->notes.value_or("<none>");
  }

  test::TempDir dir;
  test::HttpsServer server;
};

// `more` is spliced in before the closing brace, so it must begin with a comma: manifest("0.2.0",
// kBoth, R"(, "notes": "New")") gives {"version": "0.2.0", "platforms": {...}, "notes": "New"}.
std::string manifest(const std::string& version, const std::string& platforms, const std::string& more = "") {
  return R"({"version": ")" + version + R"(", "platforms": )" + platforms + more + "}";
}
// Both x86-64 entries are offered; the expected URLs in every found case are the appimage entry's,
// so that name is tried first.
const std::string kBoth = R"({"linux-x86_64": {"url": "https://karvo.gg/plain", "signature": "s"},
                              "linux-x86_64-appimage": {"url": "https://karvo.gg/app", "signature": "s"}})";
const std::string kArmOnly = R"({"linux-aarch64": {"url": "https://karvo.gg/arm", "signature": "s"}})";

TEST_F(UpdaterTest, CheckReadsTheEndpointsAnswer) {
  // In the older-version row this error does not appear, so the version comparison settles "none"
  // before any platform is looked up.
  const std::string no_platform =
      "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
      "response "
      "`platforms` object";
  // The rows pin the version rules: a leading "v" is dropped, a pre-release of the running version
  // is not newer, and build metadata on it is.
  const struct {
    const char* name;
    Route route;
    std::string expected;
  } cases[] = {
      {"same version", Route::bytes(manifest("0.1.0", kBoth)), "none"},
      {"older version", Route::bytes(manifest("0.0.9", kBoth)), "none"},
      {"newer, leading v, notes", Route::bytes(manifest("v0.2.0", kBoth, R"(, "notes": "New")")),
       "found 0.2.0 https://karvo.gg/app New"},
      {"newer without notes", Route::bytes(manifest("0.2.0", kBoth)),
       "found 0.2.0 https://karvo.gg/app <none>"},
      {"pre-release of a newer patch", Route::bytes(manifest("0.1.1-rc.1", kBoth)),
       "found 0.1.1-rc.1 https://karvo.gg/app <none>"},
      {"pre-release of the running version", Route::bytes(manifest("0.1.0-rc.1", kBoth)), "none"},
      {"build metadata of the running version", Route::bytes(manifest("0.1.0+b.1", kBoth)),
       "found 0.1.0+b.1 https://karvo.gg/app <none>"},
      {"newer, another processor only", Route::bytes(manifest("0.2.0", kArmOnly)), no_platform},
      {"older, another processor only", Route::bytes(manifest("0.0.1", kArmOnly)), "none"},
      {"top-level package",
       Route::bytes(R"({"name": "0.3.0", "url": "https://karvo.gg/top", "signature": "s"})"),
       "found 0.3.0 https://karvo.gg/top <none>"},
      {"malformed entry of another platform",
       Route::bytes(manifest("0.2.0", R"({"linux-x86_64": {"url": "https://karvo.gg/p", "signature": "s"},
                                         "windows-x86_64": {"url": "https://karvo.gg/w"}})")),
       "missing field `signature`"},
      {"204", Route::status_only(204), "none"},
      {"404", Route::status_only(404), "Could not fetch a valid release JSON from the remote"},
      {"500 with a manifest",
       [] {
         // A manifest that would parse is still refused when the status is 500.
         Route r = Route::bytes(manifest("0.2.0", kBoth));
         r.status = 500;
         return r;
       }(),
       "Could not fetch a valid release JSON from the remote"},
      {"HTML page", Route::bytes("<html><body>maintenance</body></html>"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.route), c.expected);
  }
  // Requests build up across all rows, so this checks only the last one the server saw.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().host, "karvo.gg");
  EXPECT_EQ(requests.back().header("Accept"), "application/json");
  EXPECT_EQ(requests.back().header("User-Agent"), std::string(kUserAgent));
}

TEST_F(UpdaterTest, ReadingStopsAtTheManifestBound) {
  // A manifest padded with an ignored key to `size` bytes.
  const auto padded = [](std::size_t size) {
    const std::string head =
        R"({"version": "0.2.0", "url": "https://karvo.gg/p", "signature": "s", "pad": ")";
    // The closing quote and brace take two bytes, so the result is exactly `size` bytes: for size
    // 100 and a head of h bytes, 100 − h − 2 spaces go between them.
    return head + std::string(size - head.size() - 2, ' ') + "\"}";
  };
  const std::string refused = "Could not fetch a valid release JSON from the remote";
  // Without a length, and never ending: only the bound can end the reading.
  Route endless = Route::bytes(padded(3 * kMaxManifestSize), Route::Length::None);
  // With no length and a stall after twice the bound, the case ends promptly only if reading stops
  // at the bound.
  endless.stall_after = 2 * kMaxManifestSize;
  endless.stall = 120;

  // Exactly the bound, sent chunked, is accepted; one byte more, sent with its length announced,
  // is refused.
  EXPECT_EQ(check(Route::bytes(padded(kMaxManifestSize), Route::Length::Chunked)),
            "found 0.2.0 https://karvo.gg/p <none>");
  EXPECT_EQ(check(Route::bytes(padded(kMaxManifestSize + 1))), refused);
  EXPECT_EQ(check(endless), refused);
}

TEST_F(UpdaterTest, CheckFailsOnAnUntrustedServer) {
  Settings s = settings();
  s.adjust_transport = [this](http::ClientOptions& options) {
    server.apply(options);
    options.ca_file.clear();  // the system's store does not know the test authority
  };
  server.route(kEndpointPath, Route::bytes(manifest("0.2.0", kBoth)));
  // `build` succeeds with these settings; the failure shows only at `check`, and its text names
  // the requested URL.
  const auto found = Updater::build(s)->check();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("error sending request for url (https://karvo.gg")) << found.error();
}

// The target is `app_image` when set; when reset, it is the running test binary itself.
TEST_F(UpdaterTest, TargetIsTheAppImageElseTheRunningExecutable) {
  EXPECT_EQ(Updater::build(settings())->target(), dir / "Karvo.AppImage");
  Settings s = settings();
  s.app_image.reset();
  EXPECT_EQ(Updater::build(s)->target(), std::filesystem::read_symlink("/proc/self/exe"));
}

// Packages are served from the same server under another host name, so host-based routing is
// exercised too.
class DownloadTest : public UpdaterTest {
 protected:
  // Settings come by value so each case can pass its own limits.
  Result<std::string> download(const Route& route, Settings s) {
    server.route("/package", route);
    FoundUpdate update;
    update.version = "0.2.0";
    update.download_url = test::https_url("cdn.karvo.gg", "/package");
    return Updater::build(std::move(s))->download(update);
  }
};

TEST_F(DownloadTest, TakesTheWholeBodyWithItsOwnHeaders) {
  const std::string body(300000, 'p');
  // 300000 bytes sent in chunks must come back whole.
  const auto package = download(Route::bytes(body, Route::Length::Chunked), settings());
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(*package, body);
  const auto request = server.requests().back();
  EXPECT_EQ(request.header("Accept"), "application/octet-stream");
  EXPECT_EQ(request.header("User-Agent"), std::string(kUserAgent));
}

TEST_F(DownloadTest, RefusesBadStatusesOversizedAndStalledPackages) {
  Settings small = settings();
  // `small` caps a package at 1000 bytes, which the announced row passes by one byte and the
  // unannounced row by 4000.
  small.max_package_size = 1000;
  Settings impatient = settings();
  impatient.package_stall_timeout = std::chrono::milliseconds(500);
  Route announced_too_much = Route::bytes(std::string(1001, 'x'));
  // With no length, only a running count of received bytes can catch the excess; 100-byte chunks
  // make that count grow step by step.
  Route unannounced_too_much = Route::bytes(std::string(5000, 'x'), Route::Length::None);
  unannounced_too_much.chunk = 100;
  Route stalled = Route::bytes(std::string(5000, 'x'));
  // The body pauses after 100 bytes, longer than the 500 ms stall timeout allows.
  stalled.stall_after = 100;
  stalled.stall = 5;
  const std::string too_large = "The update package is larger than the limit of 1000 bytes";

  // Every download runs while the array is built, before the loop checks any result.
  struct {
    const char* name;
    Result<std::string> result;
    std::string error;  // empty: any text
  } cases[] = {
      {"404", download(Route::status_only(404), settings()),
       "`Download request failed with status: 404 Not Found`"},
      {"unknown status", download(Route::status_only(599), settings()),
       "`Download request failed with status: 599 <unknown status code>`"},
      {"announced length", download(announced_too_much, small), too_large},
      {"running count", download(unannounced_too_much, small), too_large},
      {"stall", download(stalled, impatient), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    if (!c.error.empty()) {
      EXPECT_EQ(c.result.error(), c.error);
    }
  }
  // A body of exactly `max_package_size` bytes is accepted.
  EXPECT_TRUE(download(Route::bytes(std::string(1000, 'x')), small)) << "the limit itself is allowed";
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttps) {
  server.route("/moved.json", Route::bytes(manifest("0.2.0", kBoth)));
  server.route("/moved-package", Route::bytes(std::string(100, 'p')));
  const std::string manifest_url = test::https_url("karvo.gg", kEndpointPath);
  const std::string package_url = test::https_url("cdn.karvo.gg", "/package");

  // Redirecting to another host over HTTPS is followed, and the manifest found there is used.
  EXPECT_EQ(check(Route::redirect("https://cdn.karvo.gg/moved.json")),
            "found 0.2.0 https://karvo.gg/app <none>");
  // A redirect to plain HTTP is refused, and the error names the URL first requested, not the
  // redirect target.
  EXPECT_EQ(check(Route::redirect("http://karvo.gg/moved.json")),
            "error following redirect for url (" + manifest_url + ")");

  // A relative redirect keeps the HTTPS scheme and is followed.
  const auto followed = download(Route::redirect("/moved-package"), settings());
  EXPECT_TRUE(followed) << followed.error();
  const auto refused = download(Route::redirect("http://cdn.karvo.gg/moved-package", 307), settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error following redirect for url (" + package_url + ")");
}

}  // namespace
}  // namespace karvo::update
