// The command permission table and the bridge's decision with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/settings.h"

namespace karvo::config {
namespace {

// The ten commands, in the order that context.commands must list them; callable() keeps this
// order, so its results compare directly with this vector.
const std::vector<std::string> all_commands = {
    "cancel_install", "check_app_update", "desktop_info", "install_app_update", "install_game",
    "install_status", "installed_games",  "launch_game",  "reveal_game",        "uninstall_game"};

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The grant patterns and addresses below spell out the default store host, so a build with
    // another host skips these tests instead of failing.
    if (store_host != "store.karvo.gg") GTEST_SKIP() << "written for the default store host";
  }
  const AppContext context = build_app_context(embedded_page_set());

  // The commands of the launcher that `origin` in `window` may call.
  std::vector<std::string> callable(const Origin& origin, std::string_view window = "main") const {
    std::vector<std::string> allowed;
    // A command is callable when allowed_grant finds a grant for it in this window and origin.
    for (const auto& command : all_commands)
      if (allowed_grant(context, command, window, origin)) allowed.push_back(command);
    return allowed;
  }
};

TEST_F(PermissionsTest, TableHoldsTheGrantsOfEachCommandInOrder) {
  const std::vector<std::string> remote = {"https://store.karvo.gg/*", "http://localhost:*/*",
                                           "http://127.0.0.1:*/*"};
  std::vector<std::string> commands;
  for (const auto& [command, grants] : context.commands) {
    commands.push_back(command);
    std::vector<std::string> contexts;
    for (const auto& grant : grants) {
      // A local grant is written as "local" and a remote one as its URL pattern, so the order of
      // the grants is checked as well as their kind.
      contexts.push_back(grant.local ? "local" : grant.url_pattern);
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << command;
      EXPECT_TRUE(grant.webviews.empty()) << command;
    }
    // Every command has one local grant followed by the three remote patterns. desktop_info,
    // installed_games and launch_game have a second local grant, which makes five entries instead
    // of four.
    std::vector<std::string> expected = {"local"};
    if (command == "desktop_info" || command == "installed_games" || command == "launch_game")
      expected.push_back("local");
    expected.insert(expected.end(), remote.begin(), remote.end());
    EXPECT_EQ(contexts, expected) << command;
  }
  // The table's keys must come out in the same order as all_commands.
  EXPECT_EQ(commands, all_commands);
  EXPECT_TRUE(context.app_acl);
}

TEST_F(PermissionsTest, RemotePagesByAddress) {
  struct Case {
    const char* address;
    bool allowed;  // all ten commands, or none
  };
  const Case cases[] = {
      {"https://store.karvo.gg/library/", true},
      {"https://store.karvo.gg/library/game/7?tab=dlc#buy", true},
      {"https://store.karvo.gg", true},
      {"https://STORE.karvo.gg/x", true},
      {"https://user:pw@store.karvo.gg/", true},
      {"http://localhost/", true},
      {"http://localhost:5173/dev/page", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1/", true},
      // What the navigation policy shows is not what may call commands.
      {"https://karvo.gg/", false},
      {"https://www.karvo.gg/", false},
      {"https://checkout.payvia.net/", false},
      {"https://store.karvo.gg:8443/", false},
      {"https://store.karvo.gg.example.com/", false},
      {"http://store.karvo.gg/", false},
      {"https://localhost/", false},
      {"https://127.0.0.1/", false},
      {"http://[::1]:5173/", false},
      {"http://127.0.0.2/", false},
      {"http://localhost./", false},
      {"http://dev.localhost/", false},
      {"http://localhost@example.com/", false},
      {"http://karvo.localhost/index.html",
       false},  // the http form of the built-in pages is local, never remote
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Origin{false, address} is a remote page, and the result is either all ten commands or none.
    EXPECT_EQ(callable(Origin{false, c.address}), c.allowed ? all_commands : std::vector<std::string>{});
  }
}

TEST_F(PermissionsTest, LocalPagesInMainOnly) {
  // A local page may call every command in "main" and none in any other window, not even one whose
  // name only begins with "main". A remote store page outside "main" gets nothing either.
  EXPECT_EQ(callable(Origin{true, ""}), all_commands);
  EXPECT_TRUE(callable(Origin{true, ""}, "other").empty());
  EXPECT_TRUE(callable(Origin{true, ""}, "main2").empty());
  EXPECT_TRUE(callable(Origin{false, "https://store.karvo.gg/"}, "other").empty());
  EXPECT_TRUE(callable(Origin{false, "https://store.karvo.gg/"}, "").empty());
}

TEST_F(PermissionsTest, FrameworkAndUnknownCommandsAreRefused) {
  // Framework plugin commands, commands differing only in letter case or separator, and the empty
  // name all find no grant.
  for (const char* command : {"plugin:event|listen", "plugin:window|close", "plugin:opener|open_url",
                              "plugin:updater|check", "Installed_games", "installed-games", ""}) {
    EXPECT_EQ(allowed_grant(context, command, "main", Origin{true, ""}), nullptr) << command;
    EXPECT_EQ(allowed_grant(context, command, "main", Origin{false, "https://store.karvo.gg/"}), nullptr)
        << command;
  }
}

TEST(AppContext, IdentityUpdateSettingsAndIcon) {
  const auto context = build_app_context(embedded_page_set());
  EXPECT_EQ(context.product_name, "Karvo Store");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.identifier, identifier);
  // The update settings JSON must match this exact text: one endpoint, the public key, and the
  // passive install mode for Windows.
  EXPECT_EQ(context.update_settings_json, R"({"endpoints":[")" + std::string(update_endpoint) +
                                              R"("],"pubkey":")" + std::string(update_pubkey) +
                                              R"(","windows":{"installMode":"passive"}})");
  // 32 × 32 pixels × 4 bytes of RGBA is 4096 bytes.
  EXPECT_EQ(context.window_icon_rgba.size(), 32u * 32u * 4u);
}

}  // namespace
}  // namespace karvo::config
