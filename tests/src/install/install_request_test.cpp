/*
 * Tests validate_install_request and related helpers through InstallFixture, which runs an App
 * against a local HTTPS server. The first test applies one change per case to the default
 * InstallArgs and expects the named failure, with no job, event, request or tmp folder left
 * behind. Other tests check accepted jobs, the install_game command's answers, title sanitizing
 * (including a read bound enforced by a guard page) and the hex helpers. Accepted installs are
 * driven to their end against a 404 route before the test finishes.
 */
#include "src/install_request.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "src/commands.h"
#include "tests/src/install/install_fixture.h"

namespace karvo::test {
namespace {

class InstallRequestChecks : public InstallFixture {};

// An allowed download link of exactly `length` bytes.
std::string download_url_of_length(std::size_t length) {
  std::string url = "https://karvo.gg/game.zip?pad=";
  // resize pads the prefix with 'x' up to exactly `length` bytes.
  url.resize(length, 'x');
  return url;
}

TEST_F(InstallRequestChecks, TheFirstFailingCheckAnswersAndNothingStarts) {
  const std::string hex64(64, 'a');
  std::string long_host = "https://";
  // The resulting link is far past the length limit, so it is refused before any host parsing.
  for (int i = 0; i < 150000; ++i) long_host += "\xC3\xA9";  // 300 KB of "é"
  long_host += ".example/game.zip";
  struct Case {
    std::function<void(InstallArgs&)> change;
    std::string sentence;
  } cases[] = {
      {[](InstallArgs& a) { a.game_id = "../x"; }, "Invalid game id"},
      {[](InstallArgs& a) { a.slug = ".hidden", a.url = "not a url"; }, "Invalid slug"},
      {[](InstallArgs& a) { a.version = ""; }, "Invalid version"},
      {[](InstallArgs& a) { a.url = "/downloads/game.zip"; }, "The download link is not a valid URL"},
      {[](InstallArgs& a) { a.url = "not a url"; }, "The download link is not a valid URL"},
      // Long links are refused before they are parsed, whatever they hold.
      {[](InstallArgs& a) { a.url = download_url_of_length(8 * 1024 + 1); },
       "The download link is not a valid URL"},
      {[&](InstallArgs& a) { a.url = long_host; }, "The download link is not a valid URL"},
      {[](InstallArgs& a) { a.url = "http://karvo.gg/game.zip"; },
       "The download link is not from an allowed host"},
      {[](InstallArgs& a) { a.url = "https://me@karvo.gg/game.zip"; },
       "The download link is not from an allowed host"},
      {[](InstallArgs& a) { a.url = "https://karvo.gg:8443/game.zip"; },
       "The download link is not from an allowed host"},
      {[](InstallArgs& a) { a.url = "https://other.example/game.zip"; },
       "The download link is not from an allowed host"},
      {[](InstallArgs& a) { a.launch = "../game"; }, "Invalid launch path"},
      // The launch path is checked before the checksum.
      {[](InstallArgs& a) { a.launch = "/abs", a.sha256 = "x"; }, "Invalid launch path"},
      {[&](InstallArgs& a) { a.sha256 = hex64.substr(1); }, "Invalid checksum"},
      {[&](InstallArgs& a) { a.sha256 = hex64 + "a"; }, "Invalid checksum"},
      {[&](InstallArgs& a) { a.sha256 = hex64.substr(1) + "\n"; }, "Invalid checksum"},
      {[&](InstallArgs& a) { a.sha256 = hex64 + "\n"; }, "Invalid checksum"},
      {[&](InstallArgs& a) { a.sha256 = "g" + hex64.substr(1); }, "Invalid checksum"},
  };
  for (const auto& c : cases) {
    InstallArgs args;
    c.change(args);
    SCOPED_TRACE(c.sentence + " / " + args.url);
    EXPECT_EQ(install(args), fail(c.sentence));
  }
  EXPECT_TRUE(shared->jobs.lock()->empty());
  EXPECT_TRUE(events_of("game").empty());
  EXPECT_TRUE(server.requests().empty());
  // Not even the download folder is created by a refused request.
  EXPECT_FALSE(std::filesystem::exists(root / "tmp"));
}

TEST_F(InstallRequestChecks, AcceptedRequestsRegisterAJobWithTheExpectedSize) {
  // The server holds its answer back, so the registered job can be read.
  Route late = Route::status_only(404);
  late.delay = 1;
  server.route("/game.zip", late);
  const std::string upper_hex(64, 'F');
  struct Case {
    std::string id;
    std::optional<std::string> sha256;
    std::optional<std::string> launch;
    std::optional<std::uint64_t> size;
    std::string url = "https://karvo.gg/game.zip";
  } cases[] = {
      {"a", upper_hex, std::nullopt, 1234},
      {"b", "", "", std::nullopt},
      {"c", std::nullopt, "./bin/game", 7},
      {"d", std::nullopt, std::nullopt, std::nullopt, download_url_of_length(8 * 1024)},
  };
  for (const auto& c : cases) {
    InstallArgs args;
    args.game_id = c.id;
    args.url = c.url;
    args.sha256 = c.sha256;
    args.launch = c.launch;
    args.size = c.size;
    // Control characters in the title do not refuse the request.
    args.title = "\x01\x02";
    ASSERT_TRUE(install(args)) << c.id;
    // A fresh job has received 0 bytes, and its total is the given size or 0 when none is given.
    EXPECT_EQ(job_of(c.id), (JobStatus{c.id, JobPhase::Downloading, 0, c.size.value_or(0), std::nullopt}));
  }
  for (const auto& c : cases)
    EXPECT_EQ(wait_for_end(c.id).error, "Download failed: the server answered 404 Not Found");
}

TEST_F(InstallRequestChecks, TheCommandReadsItsArgumentsAndAnswersNullOrTheSentence) {
  server.route("/game.zip", Route::status_only(404));
  // The reply is read right after dispatch, so a missing or later reply shows as "no answer".
  const auto call = [this](nlohmann::json args) {
    std::optional<std::pair<bool, std::string>> answer;
    CommandCall c;
    c.name = "install_game";
    c.args = std::move(args);
    c.app = &app;
    c.reply = Reply([&answer](bool ok, std::string json) { answer.emplace(ok, std::move(json)); });
    EXPECT_TRUE(dispatch_command(std::move(c)));
    return answer.value_or(std::pair{false, std::string("no answer")});
  };
  nlohmann::json args = {{"gameId", "g"},
                         {"slug", "g"},
                         {"title", "G"},
                         {"version", "1"},
                         {"url", "https://karvo.gg/game.zip"},
                         {"size", nullptr},
                         {"sha256", nullptr}};
  auto bad = args;
  bad["slug"] = "";
  bad["url"] = 7;  // read before the checks run: the argument error wins
  // Errors come back as JSON strings, hence the escaped quotes.
  EXPECT_EQ(call(bad).second, R"("invalid args \"url\" for command \"install_game\": expected a string")");
  bad["url"] = "nope";
  EXPECT_EQ(call(bad), std::pair(false, std::string(R"("Invalid slug")")));
  EXPECT_TRUE(shared->jobs.lock()->empty());

  {
    // The command bypasses install(), so this marks where game g's events start.
    std::lock_guard lock(mutex);
    first_event["g"] = events.size();
  }
  EXPECT_EQ(call(args), std::pair(true, std::string("null")));
  EXPECT_EQ(wait_for_end("g").error, "Download failed: the server answered 404 Not Found");
}

TEST(SanitizeTitle, DropsControlsAndKeepsTwoHundredCharacters) {
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += e_acute;
  std::string two_hundred_accents;
  for (int i = 0; i < 200; ++i) two_hundred_accents += e_acute;
  const std::pair<std::string, std::string> cases[] = {
      {std::string(250, 'a'), std::string(200, 'a')},
      {"ab\ncd\tef" + std::string(250, 'x'), "abcdef" + std::string(194, 'x')},
      {"\x01\x1f\x7f\xc2\x80\xc2\x9f", ""},
      {accents, two_hundred_accents},
      {" Space\xc2\xa0kept ", " Space\xc2\xa0kept "},
      {"", ""},
  };
  for (const auto& [title, cleaned] : cases) EXPECT_EQ(sanitize_title(title), cleaned) << title;
  EXPECT_EQ(sanitize_title("abcdef", 3), "abc");
  // Each invalid or truncated sequence becomes one U+FFFD (EF BF BD), including the cut-off
  // sequence at the end.
  EXPECT_EQ(sanitize_title("a\xFF\xC3(b\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD");
}

TEST_F(InstallRequestChecks, TheTitleIsReadNoFurtherThanItsLastKeptCharacter) {
  // A 64 MiB title of which only the first page can be read: touching any
  // byte after it ends the test with a fault.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = 64u << 20;
  void* mapped = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<char*>(mapped);
  ASSERT_EQ(::mprotect(bytes, page, PROT_READ | PROT_WRITE), 0);
  std::memset(bytes, '\n', page);
  std::memset(bytes + page - 400, 'a', 400);
  // The view holds 200 newlines, then 400 'a' ending at the page edge, then unreadable bytes. The
  // 200th kept 'a' lies 200 bytes before the edge, so reading any further than that faults.
  const std::string_view title(bytes + page - 600, length - page + 600);
  EXPECT_EQ(sanitize_title(title), std::string(200, 'a'));

  server.route("/game.zip", Route::status_only(404));
  // The same bound holds along the request path, which must not copy the whole title first.
  EXPECT_TRUE(validate_install_request(app, "g", "g", title, "1", "https://karvo.gg/game.zip", std::nullopt,
                                       std::nullopt, std::nullopt));
  EXPECT_EQ(wait_for_end("g").error, "Download failed: the server answered 404 Not Found");
  ::munmap(mapped, length);
}

TEST(IsHexString, AllDigitsOfEitherCase) {
  // An empty string counts as hex.
  EXPECT_TRUE(is_hex_string(""));
  EXPECT_TRUE(is_hex_string("0123456789abcdefABCDEF"));
  EXPECT_FALSE(is_hex_string("g"));
  EXPECT_FALSE(is_hex_string(" 0"));
}

TEST(HexDigest, TwoLowerCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte gives exactly two lowercase digits, with leading zeros kept.
  EXPECT_EQ(hex_digest(bytes), "000fa0ff");
  EXPECT_EQ(hex_digest({}), "");
}

}  // namespace
}  // namespace karvo::test
