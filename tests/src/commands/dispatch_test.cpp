/*
 * Tests command dispatch: which names are handled, how argument errors name both the command and
 * the key, that a command's body never runs after an argument error, how optional and extra keys
 * are treated, and what happens when shared state is absent. Most tests go through GameFixture's
 * call, which returns an answer with handled, answered, ok and the reply text. error_text pulls
 * out the error message. The last two tests drive optional_u64_arg and ArgReader directly on a
 * CommandCall built by hand.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/command_args.h"
#include "tests/src/commands/game_fixture.h"

namespace karvo::test {
namespace {

using nlohmann::json;

class DispatchTest : public GameFixture {};

TEST_F(DispatchTest, MatchesNamesExactlyAndLeavesUnknownCallsUnanswered) {
  // Names that differ by a space, by case, by one character, or by a suffix are neither handled
  // nor answered, so names match only exactly.
  for (const char* name : {"launch_game ", "Launch_game", "launch_gam", "launch_gamf", "", "LAUNCH_GAME",
                           " launch_game", "desktop_info2"}) {
    const auto answer = call(name);
    EXPECT_FALSE(answer.handled) << name;
    EXPECT_FALSE(answer.answered) << name;
  }
  // A name with a NUL byte inside is another name, not a prefix match.
  EXPECT_FALSE(call(std::string("desktop_info\0", 13)).handled);
  for (const char* name : {"installed_games", "install_status", "desktop_info"}) {
    const auto answer = call(name);
    EXPECT_TRUE(answer.handled && answer.answered && answer.ok) << name << ": " << answer.json;
  }
}

TEST_F(DispatchTest, ArgumentErrorsNameTheCommandAndTheKey) {
  struct Case {
    const char* command;
    std::optional<json> args;
    const char* error;
  };
  // Keys are case-sensitive, so "gameid" counts as missing. cancel_install refuses a null gameId,
  // while install_status accepts null. A nullopt body stands for raw bytes rather than JSON.
  const Case cases[] = {
      {"launch_game", json{{"gameId", 7}},
       R"(invalid args "gameId" for command "launch_game": expected a string)"},
      {"launch_game", json::object(),
       R"(invalid args "gameId" for command "launch_game": missing required key)"},
      {"launch_game", json{{"gameid", "g"}},
       R"(invalid args "gameId" for command "launch_game": missing required key)"},
      {"cancel_install", json{{"gameId", nullptr}},
       R"(invalid args "gameId" for command "cancel_install": expected a string)"},
      {"install_status", json{{"gameId", 7}},
       R"(invalid args "gameId" for command "install_status": expected a string or null)"},
      // A raw byte body has no keys, not even optional ones.
      {"install_status", std::nullopt,
       R"(invalid args "gameId" for command "install_status": the arguments are not a JSON object)"},
      {"reveal_game", json::array({"g"}),
       R"(invalid args "gameId" for command "reveal_game": the arguments are not a JSON object)"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ(error_text(answer), c.error) << c.command;
  }
  // Commands without keyed arguments do not look at the body.
  EXPECT_TRUE(call("installed_games", std::nullopt).ok);
  EXPECT_TRUE(call("desktop_info", std::nullopt).ok);
}

TEST_F(DispatchTest, BodyDoesNotRunOnArgumentError) {
  add_game("g");
  const auto library_file = root / "library.json";
  EXPECT_FALSE(call("uninstall_game", json{{"gameId", 1}}).ok);
  EXPECT_FALSE(call("launch_game", json{{"gameId", true}}).ok);
  add_job("g", JobPhase::Downloading);
  // An empty object makes cancel_install fail before it looks up any job.
  EXPECT_FALSE(call("cancel_install", json::object()).ok);

  EXPECT_TRUE(std::filesystem::exists(version_dir("g")));
  // No library file means uninstall neither saved the library nor stamped lastPlayed.
  EXPECT_FALSE(std::filesystem::exists(library_file));  // neither saved nor stamped
  EXPECT_FALSE(shared->library.lock()->games.at("g").lastPlayed);
  // The job's cancel flag was never set.
  EXPECT_FALSE(shared->jobs.lock()->at("g").cancel->load());
}

TEST_F(DispatchTest, OptionalArgumentsAcceptMissingAndNullAndIgnoreExtraKeys) {
  add_job("a", JobPhase::Done);
  // Missing, null, and unrelated extra keys (including one named "shared") all mean "every job".
  for (const json& args : {json::object(), json{{"gameId", nullptr}}, json{{"shared", 1}, {"other", "x"}}}) {
    const auto answer = call("install_status", args);
    ASSERT_TRUE(answer.ok) << args;
    EXPECT_EQ(answer.json, R"([{"gameId":"a","phase":"done","received":0,"total":0,"error":null}])");
  }
  // cancel_install answers with JSON null.
  EXPECT_EQ(call("cancel_install", json{{"gameId", "a"}, {"shared", "ignored"}}).json, "null");
}

TEST_F(DispatchTest, MissingSharedStateIsAStateError) {
  // An App with no shared state attached.
  App bare;
  const auto answer = call_command(bare, "installed_games", json::object());
  EXPECT_TRUE(answer.handled);
  const auto error = error_text(answer);
  // The error names both the missing "shared" state and the command.
  EXPECT_NE(error.find("\"shared\""), std::string::npos) << error;
  EXPECT_NE(error.find("\"installed_games\""), std::string::npos) << error;
  // desktop_info needs no state.
  EXPECT_TRUE(call_command(bare, "desktop_info", std::nullopt).ok);
}

// The kind that only install_game reads so far, read through a JSON text as
// the bridge receives it.
TEST(OptionalU64Arg, AcceptsOnlyIntegersThatFitSixtyFourBits) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> value;
    bool ok;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, true},
      {R"({"size":null})", std::nullopt, true},
      {R"({"size":0})", 0, true},
      {R"({"size":18446744073709551615})", std::numeric_limits<std::uint64_t>::max(), true},
      {R"({"size":18446744073709551616})", std::nullopt, false},
      {R"({"size":-1})", std::nullopt, false},
      {R"({"size":1.5})", std::nullopt, false},
      {R"({"size":1.0})", std::nullopt, false},
      {R"({"size":1e3})", std::nullopt, false},
      {R"({"size":"7"})", std::nullopt, false},
      {R"({"size":true})", std::nullopt, false},
      {R"({"size":[1]})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    CommandCall call;
    call.name = "install_game";
    call.args = json::parse(c.body);
    const auto read = optional_u64_arg(call, "size");
    ASSERT_EQ(read.has_value(), c.ok) << c.body;
    if (read) {
      EXPECT_EQ(*read, c.value) << c.body;
    } else {
      // Every refusal gives the same text, naming the key and the command.
      EXPECT_EQ(
          read.error(),
          R"(invalid args "size" for command "install_game": expected an unsigned 64-bit integer or null)");
    }
  }
}

TEST(ArgReader, ReportsTheFirstFailingKeyInReadingOrder) {
  auto answer = std::make_shared<Answer>();
  CommandCall call;
  call.name = "install_game";
  // slug has the wrong type and size is negative, so two keys fail in reading order.
  call.args = json{{"gameId", "g"}, {"slug", 3}, {"size", -1}};
  // The reply writes into a shared Answer that the test reads back afterwards.
  call.reply = Reply([answer](bool ok, std::string text) {
    answer->answered = true;
    answer->ok = ok;
    answer->json = std::move(text);
  });
  ArgReader args(call);
  EXPECT_EQ(args.text("gameId"), "g");
  // Reading continues after a failure. Only the first failure, slug, is kept and reported, not the
  // later size.
  args.text("slug");
  args.optional_u64("size");
  EXPECT_FALSE(args.optional_text("launch"));
  // ok() stays false once any read has failed.
  EXPECT_FALSE(args.ok());
  EXPECT_EQ(error_text(*answer), R"(invalid args "slug" for command "install_game": expected a string)");
}

}  // namespace
}  // namespace karvo::test
