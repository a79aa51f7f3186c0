/*
 * Checks the start-up probe that picks the first page: the store's address when the store answers,
 * otherwise the bundled offline page index.html. probe_first_page sends its request to a local
 * HTTPS test server, and these tests inspect both what it returns and what the server received.
 * probe_store is then run against an App whose main-thread dispatch runs work at once. This shows
 * the chosen page reaching the window callback, and also what happens when no dispatch is set.
 * PlainServer stands in for a local development store over plain http.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/app/app.h"
#include "src/store.h"
#include "tests/support/https_server.h"

namespace karvo {
namespace {

// The test server's /library/ route matches this address's path.
const std::string store_address = "https://store.karvo.gg/library/";

// FirstPage is a variant; the store case holds a url::Url, compared by its href.
bool is_store(const FirstPage& page, const std::string& href) {
  const auto* url = std::get_if<url::Url>(&page);
  return url && url->href() == href;
}
bool is_offline(const FirstPage& page) { return page == FirstPage{AppPage{"index.html"}}; }

class ProbeTest : public ::testing::Test {
 protected:
  // The default probe options are adjusted by the test server before use, so the probe reaches it
  // and not the real host.
  FirstPage probe(const std::string& address) {
    auto options = probe_client_options();
    server.apply(options);
    return probe_first_page(address, options);
  }
  test::HttpsServer server;
};

// Only 500 to 599 count as unreachable: 600 falls outside that range and counts as an answer, like
// 404.
TEST_F(ProbeTest, AnyAnswerBelowServerErrorsIsTheStore) {
  const struct {
    int status;
    bool reachable;
  } cases[] = {{200, true},  {204, true},  {401, true},  {404, true}, {499, true},
               {500, false}, {503, false}, {599, false}, {600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("/library/", test::Route::status_only(c.status));
    const auto page = probe(store_address);
    EXPECT_EQ(is_store(page, store_address), c.reachable);
    EXPECT_EQ(is_offline(page), !c.reachable);
  }
}

TEST_F(ProbeTest, SendsOneBareHeadRequest) {
  server.route("/library/", test::Route::status_only(200));
  ASSERT_TRUE(is_store(probe(store_address), store_address));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].host, "store.karvo.gg");
  EXPECT_EQ(requests[0].path, "/library/");
  EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
  EXPECT_EQ(requests[0].header("accept"), "*/*");
}

// The uppercase host comes back lowercased, with the root path "/" added.
TEST_F(ProbeTest, TheStorePageIsTheParsersForm) {
  // The page gets the parsed address, not the variable's text.
  EXPECT_TRUE(is_store(probe("https://STORE.karvo.gg"), "https://store.karvo.gg/"));
}

// The first redirect lands on a 200 page and counts as the store; a route that redirects to itself
// never ends and counts as offline.
TEST_F(ProbeTest, RedirectsAreFollowedButALoopIsUnreachable) {
  server.route("/library/", test::Route::redirect("/welcome"));
  server.route("/welcome", test::Route::status_only(200));
  EXPECT_TRUE(is_store(probe(store_address), store_address));

  server.route("/library/", test::Route::redirect("/library/"));
  EXPECT_TRUE(is_offline(probe(store_address)));
}

// The empty string and unparsable text count like an address without a host: nothing is sent.
TEST_F(ProbeTest, AddressesWithoutHostSendNothing) {
  for (const char* address : {"mailto:help@karvo.gg", "not a url", ""}) {
    EXPECT_TRUE(is_offline(probe(address))) << address;
  }
  EXPECT_TRUE(server.requests().empty());
}

// The answer is held back 20 seconds; the probe must give up near 4 s, so the lower bound rejects
// an early failure and the upper one leaves room for slow machines.
TEST_F(ProbeTest, NoAnswerGivesUpAfterFourSeconds) {
  auto slow = test::Route::status_only(200);
  slow.delay = 20;
  server.route("/library/", slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_offline(probe(store_address)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

// A plain-http development server on 127.0.0.1 that answers every request
// with 204, as a local store address needs no TLS.
class PlainServer {
 public:
  // The zeroed address has port 0, so the kernel picks a free port; getsockname then reads it
  // back.
  PlainServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
    // The thread serves exactly one connection and exits, which is all a single probe needs.
    thread_ = std::thread([this] {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[1024];
      // Reads only until the blank line that ends the headers; a HEAD request has no body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, n);
      }
      first_line_ = request.substr(0, request.find("\r\n"));
      // Connection: close keeps the client from waiting on this connection after the 204.
      const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!write(connection, answer.data(), answer.size());
      close(connection);
    });
  }
  ~PlainServer() {
    // shutdown makes a still-blocked accept return, so join does not hang when no client ever
    // connected.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string first_line_;
};

// Work handed to the main thread runs at once, as the event loop would run it.
void do_main_thread_work_at_once(App& app) {
  // The work runs inside the dispatch call, so everything handed to the main thread has finished
  // before dispatch returns.
  app.set_main_thread_dispatch([](std::function<void()> work) -> Result<> {
    work();
    return {};
  });
}

// The window the probe opens, if any.
std::optional<FirstPage> run_probe(App& app) {
  std::optional<FirstPage> opened;
  // The callback must get the same App the probe was started with.
  probe_store(app, [&](App& from, FirstPage page) {
    EXPECT_EQ(&from, &app);
    opened = std::move(page);
  });
  return opened;
}

// The store address comes from KARVO_STORE_URL on a random local port. The window must open on
// exactly that address, after one HEAD request for its path.
TEST(ProbeStore, OpensTheWindowOnALocalDevelopmentStore) {
  PlainServer server;
  const auto address = "http://127.0.0.1:" + std::to_string(server.port()) + "/dev";
  setenv("KARVO_STORE_URL", address.c_str(), 1);
  App app;
  do_main_thread_work_at_once(app);
  const auto opened = run_probe(app);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(is_store(*opened, address));
  EXPECT_EQ(server.first_line(), "HEAD /dev HTTP/1.1");
}

TEST(ProbeStore, OpensTheOfflinePageWhenTheAddressHasNoHost) {
  setenv("KARVO_STORE_URL", "mailto:help@karvo.gg", 1);
  App app;
  do_main_thread_work_at_once(app);
  const auto opened = run_probe(app);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(is_offline(*opened));
}

// Without a dispatch the callback is never called, so opened stays empty.
TEST(ProbeStore, NoWindowWhenTheMainThreadTakesNoWork) {
  setenv("KARVO_STORE_URL", "mailto:help@karvo.gg", 1);
  App app;  // no event loop: the hand-off fails and is dropped
  EXPECT_FALSE(run_probe(app));
}

}  // namespace
}  // namespace karvo
