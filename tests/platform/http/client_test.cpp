// The HTTP client against a real HTTPS server on 127.0.0.1.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/https_server.h"

namespace karvo::http {
namespace {

using test::https_url;
using test::HttpsServer;
using test::Route;

// A text that does not parse records a failure and yields a fixed placeholder URL, so the test can
// go on and report more.
url::Url parse(const std::string& text) {
  auto url = url::Url::parse(text);
  if (!url) ADD_FAILURE() << "not a URL: " << text;
  return url.value_or(*url::Url::parse("https://invalid.invalid/"));
}

struct Received {
  std::optional<ResponseHead> head;
  std::string body;
  int pieces = 0;
};

// Both handlers answer true so the whole body is read; the head is copied because it is only lent
// to the callback.
std::expected<Outcome, Error> fetch(Client& client, const std::string& address, Received& into) {
  ResponseHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    into.head = head;
    return true;
  };
  handler.on_data = [&](std::span<const std::byte> piece) {
    into.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++into.pieces;
    return true;
  };
  return client.get(parse(address), handler);
}

class ClientTest : public ::testing::Test {
 protected:
  HttpsServer server;
  // Every URL uses this name, which the test certificate covers, unlike the name tried in the TLS
  // refusal case.
  const std::string host = "karvo.gg";
};

// content_length is set only when the server sends an exact length; chunked bodies and bodies
// ended by closing the connection still arrive whole but report no length. Error statuses such as
// 404 are still a completed exchange, not an error.
TEST_F(ClientTest, StreamsTheBodyAndKnowsItsLengthOnlyWhenAnnounced) {
  const std::string body(200'000, 'x');
  struct Case {
    Route::Length length;
    int status;
    std::string body;
    std::optional<std::uint64_t> content_length;
  } cases[] = {
      {Route::Length::Exact, 200, body, body.size()},
      {Route::Length::Chunked, 200, body, std::nullopt},
      {Route::Length::None, 200, body, std::nullopt},
      {Route::Length::Exact, 404, "missing", 7},
      {Route::Length::Exact, 204, "", 0},
  };
  Client client(server.client_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Route route = Route::bytes(c.body, c.length);
    route.status = c.status;
    server.route("/file", route);
    Received got;
    auto outcome = fetch(client, https_url(host, "/file"), got);
    ASSERT_TRUE(outcome) << outcome.error().text() << " / " << outcome.error().cause;
    EXPECT_EQ(*outcome, Outcome::Completed);
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, c.status);
    EXPECT_EQ(got.head->content_length, c.content_length);
    // The head carries the final URL, after any redirects.
    EXPECT_EQ(got.head->url.href(), "https://karvo.gg/file");
    EXPECT_EQ(got.body, c.body);
  }
}

// The first client sets neither option, so no User-Agent reaches the server; the recorded requests
// come in the order sent.
TEST_F(ClientTest, SendsTheUserAgentAndHeadersOnlyWhenGiven) {
  server.route("/ua", Route::bytes("ok"));
  {
    Client client(server.client_options());
    Received got;
    ASSERT_TRUE(fetch(client, https_url(host, "/ua"), got));
  }
  {
    auto options = server.client_options();
    options.user_agent = "KarvoStore/0.1.0";
    options.headers = {"X-Test: yes"};
    Client client(options);
    Received got;
    ASSERT_TRUE(fetch(client, https_url(host, "/ua"), got));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(requests[1].header("User-Agent"), "KarvoStore/0.1.0");
  EXPECT_EQ(requests[1].header("X-Test"), "yes");
  // The Host header carries the name from the URL.
  EXPECT_EQ(requests[1].host, "karvo.gg");
}

// Resolution traced: "/r3" keeps the second host and replaces the path, giving that host's /r3;
// "r4?x=1" replaces only the last segment of /r3, giving /r4?x=1. The policy answers an empty
// optional to allow each hop.
TEST_F(ClientTest, FollowsRedirectsWithTheChainAndResolvesRelativeLocations) {
  server.route("/r1", Route::redirect("https://cdn.karvo.gg/r2", 301));
  server.route("/r2", Route::redirect("/r3", 307));     // relative to cdn.karvo.gg
  server.route("/r3", Route::redirect("r4?x=1", 308));  // relative to /r3
  server.route("/r4", Route::bytes("landed"));
  std::vector<std::vector<std::string>> chains;
  std::vector<std::string> targets;
  auto options = server.client_options();
  options.redirect_policy = [&](const url::Url& target, std::span<const url::Url> chain) {
    targets.push_back(target.href());
    std::vector<std::string> hrefs;
    for (const auto& u : chain) hrefs.push_back(u.href());
    chains.push_back(hrefs);
    return std::optional<std::string>();
  };
  Client client(options);
  Received got;
  auto outcome = fetch(client, https_url(host, "/r1"), got);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(got.body, "landed");
  EXPECT_EQ(got.head->url.href(), "https://cdn.karvo.gg/r4?x=1");
  EXPECT_EQ(targets, (std::vector<std::string>{"https://cdn.karvo.gg/r2", "https://cdn.karvo.gg/r3",
                                               "https://cdn.karvo.gg/r4?x=1"}));
  ASSERT_EQ(chains.size(), 3u);
  // The chain handed to the policy holds every URL visited so far, the start included, but not the
  // target being asked about.
  EXPECT_EQ(chains[2], (std::vector<std::string>{"https://karvo.gg/r1", "https://cdn.karvo.gg/r2",
                                                 "https://cdn.karvo.gg/r3"}));
}

// A policy that answers a text refuses the hop; that text becomes the error's cause, and the error
// names the URL that sent the redirect.
TEST_F(ClientTest, ARefusedRedirectNamesTheUrlThatRedirectedAndIsNeverFetched) {
  server.route("/start", Route::redirect("https://other.example/elsewhere"));
  server.route("/elsewhere", Route::bytes("should not be fetched"));
  auto options = server.client_options();
  options.redirect_policy = [](const url::Url&, std::span<const url::Url>) {
    return std::optional<std::string>("no");
  };
  Client client(options);
  Received got;
  auto outcome = fetch(client, https_url(host, "/start"), got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "error following redirect for url (https://karvo.gg/start)");
  EXPECT_EQ(outcome.error().cause, "no");
  EXPECT_FALSE(got.head);
  // Only the first request reached the server; the refused target was never asked for.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Four hops from /hop0 to /hop4 fit a limit of 4; with a limit of 3 the fourth redirect, sent by
// /hop3, is the one refused.
TEST_F(ClientTest, WithoutAPolicyFollowsUpToTheLimit) {
  for (int i = 0; i < 4; ++i)
    server.route("/hop" + std::to_string(i), Route::redirect("/hop" + std::to_string(i + 1)));
  server.route("/hop4", Route::bytes("end"));
  auto options = server.client_options();
  options.max_redirects = 4;
  {
    Client client(options);
    Received got;
    ASSERT_TRUE(fetch(client, https_url(host, "/hop0"), got));
    EXPECT_EQ(got.body, "end");
  }
  options.max_redirects = 3;
  Client client(options);
  Received got;
  auto outcome = fetch(client, https_url(host, "/hop0"), got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "error following redirect for url (https://karvo.gg/hop3)");
}

// A 302 without a Location, a 304 and a 300 are not followed; each is returned as the final
// response.
TEST_F(ClientTest, RedirectStatusesItDoesNotFollowAreTheAnswer) {
  Route no_location = Route::status_only(302);
  server.route("/no-location", no_location);
  server.route("/not-modified", Route::redirect("/elsewhere", 304));
  server.route("/multiple", Route::redirect("/elsewhere", 300));
  Client client(server.client_options());
  for (const auto& [path, status] :
       {std::pair{"/no-location", 302}, {"/not-modified", 304}, {"/multiple", 300}}) {
    Received got;
    ASSERT_TRUE(fetch(client, https_url(host, path), got));
    EXPECT_EQ(got.head->status, status);
  }
}

// The Authorization header is dropped once a redirect leads to another host, while plain headers
// go along.
TEST_F(ClientTest, SensitiveHeadersStayWithTheirOrigin) {
  server.route("/a", Route::redirect("https://other.example/b"));
  server.route("/b", Route::bytes("b"));
  auto options = server.client_options();
  options.headers = {"Authorization: Bearer secret", "X-Plain: kept"};
  Client client(options);
  Received got;
  ASSERT_TRUE(fetch(client, https_url(host, "/a"), got));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("X-Plain"), "kept");
}

// The stalled route sends 20,000 bytes and then pauses for longer than the 2-second read time-out.
// The slow route pauses for less than that between 1000-byte chunks, though its four chunks take
// longer in total, so the time-out applies to each wait and not to the whole body.
TEST_F(ClientTest, ReadTimeOutCutsAStalledBodyButNotASlowOne) {
  const std::string body(64 * 1024, 'z');
  Route stalled = Route::bytes(body);
  stalled.stall_after = 20'000;
  stalled.stall = 5;
  server.route("/stall", stalled);
  Route slow = Route::bytes(body.substr(0, 4000));
  slow.chunk = 1000;
  slow.interval = 0.7;
  server.route("/slow", slow);

  auto options = server.client_options();
  options.read_timeout = std::chrono::seconds(2);
  Client client(options);
  Received cut;
  auto outcome = fetch(client, https_url(host, "/stall"), cut);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "error decoding response body");
  // Bytes delivered before the stall reach the handler even though the exchange then fails.
  EXPECT_EQ(cut.body.size(), 20'000u);

  Received slowly;
  outcome = fetch(client, https_url(host, "/slow"), slowly);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(slowly.body.size(), 4000u);
}

// No response head arrives within the read time-out, which is reported as a send error naming the
// URL, not as a body error.
TEST_F(ClientTest, FailuresBeforeTheResponseAreSendErrorsWithTheUrl) {
  Route late = Route::bytes("late");
  late.delay = 4;
  server.route("/late", late);
  auto options = server.client_options();
  options.read_timeout = std::chrono::seconds(1);
  Client client(options);
  Received got;
  auto outcome = fetch(client, https_url(host, "/late"), got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "error sending request for url (https://karvo.gg/late)");

  // A name the certificate does not cover: the TLS check refuses it.
  outcome = fetch(client, https_url("not-covered.example", "/late"), got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "error sending request for url (https://not-covered.example/late)");

  // The test authority is not trusted without ca_file.
  auto untrusting = server.client_options();
  // Without the test authority's file the certificate is not trusted, which is also a Send error.
  untrusting.ca_file.clear();
  Client strict(untrusting);
  outcome = fetch(strict, https_url(host, "/late"), got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Send);
}

// The connection closes after 10,000 of the announced 50,000 bytes; a short body is a body error,
// not a completed exchange.
TEST_F(ClientTest, ABodyCutShortIsABodyError) {
  Route cut = Route::bytes(std::string(50'000, 'c'));
  cut.close_after = 10'000;
  server.route("/cut", cut);
  Client client(server.client_options());
  Received got;
  auto outcome = fetch(client, https_url(host, "/cut"), got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "error decoding response body");
}

// Refusing at the head means no body piece is ever handed over; refusing the first piece ends the
// exchange well before the full mebibyte is read.
TEST_F(ClientTest, AHandlerThatAnswersFalseStopsTheExchange) {
  server.route("/big", Route::bytes(std::string(1 << 20, 'b')));
  Client client(server.client_options());
  ResponseHandler at_head{[](const ResponseHead&) { return false; },
                          [](std::span<const std::byte>) {
                            ADD_FAILURE() << "body read after the head was refused";
                            return true;
                          }};
  EXPECT_EQ(client.get(parse(https_url(host, "/big")), at_head), Outcome::StoppedByHandler);

  std::size_t seen = 0;
  ResponseHandler at_first_piece{[](const ResponseHead&) { return true; },
                                 [&](std::span<const std::byte> piece) {
                                   seen += piece.size();
                                   return false;
                                 }};
  EXPECT_EQ(client.get(parse(https_url(host, "/big")), at_first_piece), Outcome::StoppedByHandler);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, std::size_t{1} << 20);
}

// HEAD still reports the announced length of 10 although no body follows.
TEST_F(ClientTest, HeadAsksWithoutABodyAndHonoursTheTotalTimeOut) {
  server.route("/probe", Route::bytes("0123456789"));
  Route slow = Route::bytes("x");
  slow.delay = 4;
  server.route("/slow-probe", slow);
  auto options = server.client_options();
  options.total_timeout = std::chrono::milliseconds(1500);
  Client client(options);
  auto head = client.head(parse(https_url(host, "/probe")));
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, 10u);
  EXPECT_EQ(server.requests().at(0).method, "HEAD");

  // The response is delayed for 4 seconds while the total time-out is 1.5 s; finishing under 3.5 s
  // shows the call gave up at the time-out instead of waiting.
  const auto start = std::chrono::steady_clock::now();
  head = client.head(parse(https_url(host, "/slow-probe")));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text(), "error sending request for url (https://karvo.gg/slow-probe)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

// The URL parses, but the client refuses the scheme before sending anything, with a builder error.
TEST_F(ClientTest, OnlyHttpAndHttpsAreSpoken) {
  Client client(server.client_options());
  Received got;
  auto outcome = fetch(client, "ftp://karvo.gg/file", got);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "builder error for url (ftp://karvo.gg/file)");
}

// Codes without a standard phrase, whether near known ones (299) or within a known class (599),
// get a fixed placeholder text.
TEST(ReasonPhrase, StandardPhrasesAndUnknownNumbers) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(304), "Not Modified");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace karvo::http
