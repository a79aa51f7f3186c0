// The launcher's update check and installation, end to end against a real
// HTTPS server, with packages signed by the real minisign tool and a
// temporary file standing for the AppImage.
#include "src/app_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/app/app.h"
#include "src/commands.h"
#include "src/shared.h"
#include "tests/platform/update/update_fixtures.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

namespace fs = std::filesystem;
using test::base64;
using test::elf_image;
using test::kOldProgram;
using test::mode_of;
using test::read_file;
using test::Route;
using test::run_command;
using test::write_file;

// The release manifest's path on the test server; every settings endpoint points here.
constexpr const char* kEndpointPath = "/downloads/store/latest.json";

// Builds a manifest with one platform entry. extra is spliced in after notes, and the signature
// file text goes in as Base64. The "Fixes" notes reappear in check replies.
std::string release(const std::string& version, const std::string& signature_file,
                    const std::string& extra = "") {
  return R"({"version": ")" + version + R"(", "notes": "Fixes")" + extra +
         R"(, "platforms": {"linux-x86_64-appimage": {"url": "https://cdn.karvo.gg/store.AppImage", "signature": ")" +
         base64(signature_file) + R"("}}})";
}

// What the Reply received, copied out once the command has returned.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string json;
  bool reply_kept = false;  // the reply still existed, unanswered or not, when the command returned
};

// current_version 0.1.0 makes any release from 0.2.0 on newer. app_image is the file that an
// installation replaces.
update::Settings settings_for(const test::HttpsServer& server, const test::MinisignKeys& keys,
                              fs::path target) {
  update::Settings settings;
  settings.endpoint = test::https_url("karvo.gg", kEndpointPath);
  settings.pubkey = keys.pubkey_base64();
  settings.current_version = "0.1.0";
  settings.app_image = std::move(target);
  // Copies, so that a task that outlives the server only sees it gone.
  const http::ClientOptions server_options = server.client_options();
  settings.adjust_transport = [server_options](http::ClientOptions& options) {
    options.ca_file = server_options.ca_file;
    options.connect_to = server_options.connect_to;
  };
  return settings;
}

class AppUpdate : public ::testing::Test {
 protected:
  // The old program gets mode 0755 so it can be run, and so its mode can be checked after a
  // refused update. Restart is replaced by a recorder, so a successful installation leaves the
  // test process running.
  void SetUp() override {
    write_file(target, kOldProgram);
    fs::permissions(target, fs::perms(0755));
    register_update_facility(app, settings_for(server, keys, target));
    app.manage(std::make_shared<Shared>(dir / "data", LibraryState{}));
    app.set_restart([this](App::Handover handover) {
      ++restarts;
      this->handover = std::move(handover);
    });
  }

  // Runs a command directly on this thread and returns what its Reply saw. reply_token lives only
  // inside the Reply, so the weak pointer shows whether the Reply (or a copy of it) still existed
  // when the command returned.
  Answer call(void (*command)(CommandCall)) {
    auto answer = std::make_shared<Answer>();
    auto reply_token = std::make_shared<int>();
    const std::weak_ptr<int> reply_alive = reply_token;
    CommandCall call{"command", nlohmann::json::object(), "main", &app,
                     Reply([answer, reply_token](bool ok, std::string json) {
                       *answer = {true, ok, std::move(json)};
                     })};
    // Dropping the local token leaves the Reply's captured copy as its only owner.
    reply_token.reset();
    command(std::move(call));
    Answer out = *answer;
    out.reply_kept = !reply_alive.expired();
    return out;
  }
  void serve(const std::string& manifest, const Route& package) {
    server.route(kEndpointPath, Route::bytes(manifest));
    server.route("/store.AppImage", package);
  }
  // pending_update is a locked slot; lock() gives access to the optional pending release.
  bool pending() { return shared_of(app).pending_update.lock()->has_value(); }
  int package_requests() {
    int count = 0;
    // Counts package downloads across all requests; manifest requests are not counted.
    for (const auto& request : server.requests()) count += request.path == "/store.AppImage";
    return count;
  }
  // Intact means the same bytes and mode, still runnable with exit status 0, and no leftover file
  // beside it in its folder.
  void expect_old_program_intact() {
    EXPECT_EQ(read_file(target), kOldProgram);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(run_command(target.string() + " >/dev/null"), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }

  // Entries of the program's folder besides the program itself.
  std::vector<std::string> kept_beside() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
      if (entry.path() != target) names.push_back(entry.path().filename());
    return names;
  }

  test::TempDir dir;
  // The program lives alone in app/, so any other entry in that folder was left by an update.
  fs::path target = dir / "app" / "Karvo_Store.AppImage";
  test::MinisignKeys keys;
  test::HttpsServer server;
  App app;
  std::atomic<int> restarts{0};
  App::Handover handover;  // what the restart was given by the update
};

// Keys come in the order available, version, notes, current, with no spaces; an empty optional
// becomes null.
TEST(UpdateInfoJson, IsCompactWithItsKeysInOrder) {
  EXPECT_EQ(write_update_info({true, "0.2.0", std::nullopt, "0.1.0"}),
            R"({"available":true,"version":"0.2.0","notes":null,"current":"0.1.0"})");
  EXPECT_EQ(write_update_info({false, std::nullopt, std::nullopt, "0.1.0"}),
            R"({"available":false,"version":null,"notes":null,"current":"0.1.0"})");
}

// The manifest says v0.2.0 and the reply says 0.2.0, so the leading v is dropped. The sequence
// shows three outcomes: a successful check fills the slot, a failed one keeps it, and a 204
// meaning nothing newer empties it.
TEST_F(AppUpdate, EachSuccessfulCheckReplacesThePendingUpdate) {
  server.route(kEndpointPath, Route::bytes(release("v0.2.0", "sig")));
  const Answer found = call(check_app_update);
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.json, R"({"available":true,"version":"0.2.0","notes":"Fixes","current":"0.1.0"})");
  ASSERT_TRUE(pending());
  EXPECT_EQ(shared_of(app).pending_update.lock()->value().target, target);

  server.route(kEndpointPath, Route::status_only(404));
  const Answer failed = call(check_app_update);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("Could not fetch a valid release JSON from the remote")");
  EXPECT_TRUE(pending()) << "a failed check leaves the slot";

  server.route(kEndpointPath, Route::status_only(204));
  EXPECT_EQ(call(check_app_update).json,
            R"({"available":false,"version":null,"notes":null,"current":"0.1.0"})");
  EXPECT_FALSE(pending()) << "nothing newer empties the slot";
}

// dispatch_command returns before the reply comes: the manifest is delayed 0.5 s, so the future
// cannot be ready at 0 ms.
TEST_F(AppUpdate, DispatcherReturnsAtOnceAndTheTaskAnswers) {
  Route slow = Route::bytes(release("0.2.0", "sig"));
  slow.delay = 0.5;
  server.route(kEndpointPath, slow);
  const auto answer = std::make_shared<std::promise<std::string>>();
  auto answered = answer->get_future();
  CommandCall call{"check_app_update", nlohmann::json::object(), "main", &app,
                   Reply([answer](bool, std::string json) { answer->set_value(std::move(json)); })};
  EXPECT_TRUE(dispatch_command(std::move(call)));
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answered.get(), R"({"available":true,"version":"0.2.0","notes":"Fixes","current":"0.1.0"})");
}

// The trusted comment names version v0.2.0 and the manifest 0.2.0, and they still match. Once the
// check has filled the slot, the endpoint answers 500, so success shows the installation used the
// pending release.
TEST_F(AppUpdate, InstallsThePendingImageAndRestarts) {
  const std::string image = elf_image(70000, 'n');
  serve(release("0.2.0", keys.sign(image, "timestamp:1\tversion:v0.2.0\tfile:store.AppImage")),
        Route::bytes(image));
  ASSERT_TRUE(call(check_app_update).ok);
  // The installation takes what the check left; it does not ask again.
  server.route(kEndpointPath, Route::status_only(500));

  const Answer answer = call(install_app_update);
  EXPECT_FALSE(answer.answered) << answer.json;
  // The shell answers a dropped call with a failure: it must stay open until
  // the restart replaces the process.
  EXPECT_TRUE(answer.reply_kept);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(target), image);
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_FALSE(pending());
  // The previous program stays beside the new one until that one runs: the
  // launcher's next start from the file removes it.
  EXPECT_EQ(kept_beside().size(), 1u);
  handover = {};  // the restart's exec lets go of its folder's lock
  App next_start;
  register_update_facility(next_start, settings_for(server, keys, target));
  EXPECT_TRUE(kept_beside().empty());
  EXPECT_EQ(read_file(target), image);
}

// No check comes first: the installation fetches the manifest itself. put_back is the restart's
// way back when the new file cannot run.
TEST_F(AppUpdate, ANewProgramThatCannotStartGivesWayToThePreviousOne) {
  const std::string image = elf_image(70000, 'n');
  serve(release("0.2.0", keys.sign(image, "version:0.2.0")), Route::bytes(image));
  EXPECT_FALSE(call(install_app_update).answered);
  ASSERT_EQ(restarts, 1);
  ASSERT_TRUE(handover.put_back);

  // What the restart does when the new file cannot be started.
  const auto back = handover.put_back();
  // After put_back the old bytes, mode and runnability are back, and the next start leaves nothing
  // beside the program.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(read_file(target), kOldProgram);
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(run_command(target.string() + " >/dev/null"), 0);
  handover = {};
  App next_start;
  register_update_facility(next_start, settings_for(server, keys, target));
  EXPECT_TRUE(kept_beside().empty());
}

// The package is a gzip tar that holds the AppImage. Its signature is in the legacy form, with a
// trusted comment that names no version, and the install still goes through.
TEST_F(AppUpdate, ChecksWhenNothingIsPendingAndUnpacksAGzipTar) {
  const std::string image = elf_image(5000, 't');
  write_file(dir / "tar/Karvo_Store.AppImage", image);
  ASSERT_EQ(
      run_command("cd " + (dir / "tar").string() + " && tar czf ../package.tar.gz Karvo_Store.AppImage"), 0);
  const std::string package = read_file(dir / "package.tar.gz");
  serve(release("0.2.0", keys.sign(package, "no version here", /*legacy=*/true)), Route::bytes(package));

  const Answer answer = call(install_app_update);
  EXPECT_FALSE(answer.answered) << answer.json;
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(target), image);
}

// A release equal to the current version is refused before any package download and without a
// restart.
TEST_F(AppUpdate, NothingNewerIsNoUpdate) {
  serve(release("0.1.0", keys.sign("x", "c")), Route::bytes(elf_image(60, 'x')));
  const Answer answer = call(install_app_update);
  EXPECT_EQ(answer.json, R"("No update available")");
  EXPECT_EQ(package_requests(), 0);
  EXPECT_EQ(restarts, 0);
}

TEST_F(AppUpdate, RefusedUpdatesLeaveTheOldProgramAndNothingPending) {
  const std::string image = elf_image(4096, 'i');
  // good signs image for version 0.2.0; the other cases alter it in one way each.
  const std::string good = keys.sign(image, "version:0.2.0");
  test::MinisignKeys other;
  std::string flipped = image;
  // Toggles one bit of the byte at offset 100, so the image no longer matches good.
  flipped[100] ^= 0x20;
  const std::string tampered_comment = [&] {
    std::string text = good;
    // 18 is the length of "\ntrusted comment: ", so at points at the comment text, which is then
    // replaced up to its newline.
    const auto at = text.find("\ntrusted comment: ") + 18;
    return text.replace(at, text.find('\n', at) - at, "version:0.2.0\tretouched");
  }();
  write_file(dir / "zip/Karvo.AppImage", image);
  ASSERT_EQ(run_command("cd " + (dir / "zip").string() + " && zip -q ../package.zip Karvo.AppImage"), 0);
  const std::string zip = read_file(dir / "package.zip");
  const std::string html = "<!doctype html><title>Not Found</title>";
  write_file(dir / "tar/README", "no program here");
  ASSERT_EQ(run_command("cd " + (dir / "tar").string() + " && tar czf ../package.tar.gz README"), 0);
  const std::string tar = read_file(dir / "package.tar.gz");
  const std::string short_elf = elf_image(52, 's');

  // Unlike release, the signature text goes in as given, not Base64-encoded, so rows can supply
  // invalid Base64.
  const auto with_signature = [](const std::string& signature_text) {
    return R"({"version": "0.2.0", "url": "https://cdn.karvo.gg/store.AppImage", "signature": ")" +
           signature_text + R"("})";
  };
  const struct {
    const char* name;
    std::string manifest;
    Route package;
    std::string error;
  } cases[] = {
      {"another key", release("0.2.0", other.sign(image, "version:0.2.0")), Route::bytes(image),
       "The signature was created with a different key than the one provided"},
      {"flipped byte", release("0.2.0", good), Route::bytes(flipped), "The signature verification failed"},
      {"tampered trusted comment", release("0.2.0", tampered_comment), Route::bytes(image),
       "The signature verification failed"},
      {"signed for another version", release("0.2.0", keys.sign(image, "timestamp:1\tversion:0.3.0")),
       Route::bytes(image),
       "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signature not Base64", with_signature("bm90 YmFzZTY0"), Route::bytes(image),
       "Invalid symbol 32, offset 4."},
      {"signature not text", with_signature(base64("\xFF\xFE")), Route::bytes(image),
       "The signature \"//4=\" cannot be decoded as text: it must be the Base64 text of the minisign "
       "signature file"},
      {"signature not minisign", with_signature(base64("hello")), Route::bytes(image),
       "Invalid encoding in minisign data"},
      {"package 404", release("0.2.0", good), Route::status_only(404),
       "`Download request failed with status: 404 Not Found`"},
      {"package over http",
       R"({"version": "0.2.0", "url": "http://cdn.karvo.gg/store.AppImage", "signature": ")" + base64(good) +
           R"("})",
       Route::bytes(image),
       "The update package address is not an https address: http://cdn.karvo.gg/store.AppImage"},
      {"ZIP", release("0.2.0", keys.sign(zip, "version:0.2.0")), Route::bytes(zip),
       "invalid updater binary format"},
      {"HTML", release("0.2.0", keys.sign(html, "version:0.2.0")), Route::bytes(html),
       "invalid updater binary format"},
      {"52-byte ELF", release("0.2.0", keys.sign(short_elf, "version:0.2.0")), Route::bytes(short_elf),
       "invalid updater binary format"},
      {"tar without AppImage", release("0.2.0", keys.sign(tar, "version:0.2.0")), Route::bytes(tar),
       "binary for the current target not found in the archive"},
  };
  // Every row must answer with a failure whose JSON is the quoted error text, leave the old
  // program as it was, and leave nothing pending.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, c.package);
    const Answer answer = call(install_app_update);
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, nlohmann::json(c.error).dump());
    expect_old_program_intact();
    EXPECT_FALSE(pending());
  }
  EXPECT_EQ(restarts, 0);
  // Every package was fetched but the one over http.
  EXPECT_EQ(package_requests(), static_cast<int>(std::size(cases)) - 1);
}

// The package is delayed 1.5 s so the first installation is still downloading when the second
// starts.
TEST_F(AppUpdate, ASecondInstallationWhileOneRunsIsRefused) {
  const std::string image = elf_image(1000, 'c');
  Route slow = Route::bytes(image);
  slow.delay = 1.5;
  serve(release("0.2.0", keys.sign(image, "version:0.2.0")), slow);

  Answer first;
  std::thread running([&] { first = call(install_app_update); });
  // Wait until the first installation is downloading.
  for (int i = 0; i < 200 && package_requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Answer second = call(install_app_update);
  running.join();
  EXPECT_EQ(second.json, R"("An update is already being installed")");
  EXPECT_FALSE(first.answered) << first.json;
  // Only the first installation restarts, and its image is what ends up installed.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(target), image);
}

TEST_F(AppUpdate, LoopAnnouncesOnlyNewerReleases) {
  // The loop never returns, so its app lives on with the test program.
  static App* loop_app = new App;
  register_update_facility(*loop_app, settings_for(server, keys, target));
  loop_app->manage(std::make_shared<Shared>(dir / "data", LibraryState{}));
  // Shared with the listener, which may outlive this test.
  struct Seen {
    std::atomic<int> announcements{0};
    std::mutex mutex;
    std::string payload;
  };
  // The listener holds a shared pointer, so its counters stay valid even if it runs after the test
  // ends.
  const auto seen = std::make_shared<Seen>();
  const int listener = loop_app->listen("app-update-available", [seen](std::string_view json) {
    std::lock_guard lock(seen->mutex);
    seen->payload = json;
    ++seen->announcements;
  });

  server.route(kEndpointPath, Route::bytes(release("0.1.0", "sig")));
  loop_app->runtime().spawn(
      [] { update_check_loop(*loop_app, std::chrono::milliseconds(10), std::chrono::milliseconds(300)); });
  // For 800 ms the manifest announces only 0.1.0, equal to the current version: no event is sent
  // and the slot stays empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(seen->announcements, 0);
  EXPECT_FALSE(shared_of(*loop_app).pending_update.lock()->has_value());

  server.route(kEndpointPath, Route::bytes(release("0.2.0", "sig")));
  // Waits up to 300 times 10 ms for a second announcement of the same release.
  for (int i = 0; i < 300 && seen->announcements < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(seen->announcements, 2) << "announced again each period";
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->payload, R"({"available":true,"version":"0.2.0","notes":"Fixes","current":"0.1.0"})");
  }
  // Removes the listener so later checks from the still-running loop stop reaching this test's
  // counters.
  loop_app->unlisten(listener);
}

}  // namespace
}  // namespace karvo
