/*
 * Checks which addresses the webview may open and which get handed to the desktop instead. Each
 * row of a table goes through navigation_allowed with the app's opener replaced by a recorder, so
 * one pass checks both the decision and any hand-off. The LocalDev test sets KARVO_STORE_URL row
 * by row and checks that compute_local_dev turns on only for a plain-http store address on
 * localhost or 127.0.0.1. That flag is the local_dev argument the table passes in.
 */
#include "src/navigation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/app/app.h"

namespace karvo {
namespace {

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table spells out the default store and checkout hosts, so a build configured with other
    // hosts would fail rows that say nothing about its own rules.
    if (config::store_domain != "karvo.gg" || config::checkout_host != "checkout.payvia.net")
      GTEST_SKIP() << "written for the default store and checkout hosts";
    // Only the second callback records anything, so a non-empty opened shows that the address
    // reached that one; the first always returns success.
    app.set_opener([](const std::string&) -> Result<> { return {}; },
                   [this](const std::string& url) -> Result<> {
                     // The address is recorded before the failure check, so a failing opener still
                     // shows the attempt.
                     opened.push_back(url);
                     if (opener_fails) return fail("no default browser");
                     return {};
                   });
  }

  App app;
  std::vector<std::string> opened;
  // A test sets this before navigating to make the recorded opener report failure.
  bool opener_fails = false;
};

// One table row: the address, whether local development is on, whether the webview may load it,
// and whether it is handed over.
struct NavigationCase {
  const char* address;
  bool local_dev;
  bool allowed;
  bool opened;  // handed to the desktop's default program
};

TEST_F(NavigationTest, DecidesByRowAndOpensOnlyWebAndMailAddresses) {
  const NavigationCase cases[] = {
      {"karvo://localhost/index.html", false, true, false},
      {"about:blank", false, true, false},
      {"http://karvo.localhost/index.html", false, true, false},
      // The store domain, its subdomains on any port, and the checkout, over https only.
      {"https://karvo.gg/", false, true, false},
      {"https://store.karvo.gg:8443/library/?q=1#top", false, true, false},
      {"https://a.b.karvo.gg/", false, true, false},
      {"https://STORE.Karvo.GG/", false, true, false},
      {"https://checkout.payvia.net/pay", false, true, false},
      {"http://karvo.gg/", true, false, true},
      {"http://store.karvo.gg/", false, false, true},
      {"http://checkout.payvia.net/", false, false, true},
      {"https://evilkarvo.gg/", false, false, true},
      {"https://karvo.gg.example.com/", false, false, true},
      {"https://user@example.com", false, false, true},
      // Local development pages only with local_dev, and only plain http on the two names.
      {"http://localhost:5173/", false, false, true},
      {"http://localhost:5173/", true, true, false},
      {"http://127.0.0.1:8080/x?y", true, true, false},
      {"http://127.0.0.1/", true, true, false},
      {"https://localhost/", true, false, true},
      {"http://[::1]:5173/", true, false, true},
      {"http://localhost./", true, false, true},
      {"http://dev.localhost/", true, false, true},
      {"http://127.0.0.2/", true, false, true},
      {"mailto:help@karvo.gg", false, false, true},
      // Any other scheme is refused and opens nothing.
      {"data:text/html,hi", false, false, false},
      {"blob:https://store.karvo.gg/1f0e", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"tel:+4912345", false, false, false},
      {"javascript:alert(1)", true, false, false},
      {"karvo-evil://localhost/", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto target = url::Url::parse(c.address);
    // Every row must parse, including blob, data and javascript addresses; an unparsable row stops
    // the test rather than counting as a refusal.
    ASSERT_TRUE(target);
    // Cleared per row so that opened holds only this row's hand-off.
    opened.clear();
    EXPECT_EQ(navigation_allowed(app, *target, c.local_dev), c.allowed);
    // The opener gets the parser's form of the address.
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{target->href()} : std::vector<std::string>{});
  }
}

// A failing opener does not turn a refusal into permission, and a second identical navigation is
// not suppressed.
TEST_F(NavigationTest, OpenerFailureStillDenies) {
  opener_fails = true;
  const auto target = url::Url::parse("https://example.com/news");
  ASSERT_TRUE(target);
  EXPECT_FALSE(navigation_allowed(app, *target, false));
  EXPECT_FALSE(navigation_allowed(app, *target, false));
  // Nothing limits the repetition: each navigation opens the address again.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/news", "https://example.com/news"}));
}

TEST(LocalDev, OnlyALocalHttpStoreAddressSetsIt) {
  struct Case {
    const char* value;  // nullptr: unset
    bool local_dev;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"http://localhost:3000/", true},
      {"http://127.0.0.1", true},
      {" http://localhost/ ", true},  // the parser trims the spaces
      {"HTTP://LOCALHOST/", true},
      {"https://localhost/", false},
      {"http://[::1]:3000/", false},
      {"http://localhost./", false},
      {"https://store.example.com/", false},
      {"localhost:3000", false},
      {"http://localhost/\xff", false},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The third argument 1 overwrites the previous row's value.
    if (c.value)
      setenv("KARVO_STORE_URL", c.value, 1);
    else
      unsetenv("KARVO_STORE_URL");
    EXPECT_EQ(compute_local_dev(), c.local_dev);
  }
  // Unset at the end so later tests in the same process do not inherit the last row's address.
  unsetenv("KARVO_STORE_URL");
}

}  // namespace
}  // namespace karvo
