/*
 * Checks the two input rules: validate_id for identifiers such as game ids, slugs and versions,
 * and validate_launch_path, which either normalises a launch path or refuses it. The tables of
 * accepted and refused inputs show the rule boundaries, and the error tests show the exact text of
 * each refusal.
 */
#include "src/input_rules.h"

#include <gtest/gtest.h>

namespace karvo {
namespace {

TEST(IdentifierRule, AcceptsAndRefuses) {
  // Up to 128 characters are accepted and 129 are refused. A leading dot is refused, but a
  // trailing dot or a leading "-" or "+" is accepted. Spaces, separators, colons, non-ASCII bytes
  // and an embedded NUL are all refused.
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"1.0.0-beta+build_7", true},
      {"x.", true},
      {"-x", true},
      {"+x", true},
      {"Zz09", true},
      {".x", false},
      {".", false},
      {"..", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {"a:b", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(validate_id(text, "game id").has_value(), valid) << text;
}

TEST(IdentifierRule, ErrorCarriesTheLabel) {
  // The error text is "Invalid " followed by the label passed in.
  EXPECT_EQ(validate_id("", "game id").error(), "Invalid game id");
  EXPECT_EQ(validate_id("a b", "slug").error(), "Invalid slug");
  EXPECT_EQ(validate_id(".1", "version").error(), "Invalid version");
}

TEST(LaunchPathRule, NormalisesValidPaths) {
  // Parts that are "." and empty parts from doubled or trailing slashes are dropped. For example,
  // "./././x//" becomes "x". Names that start with a dot, contain spaces, are "..." or are
  // non-ASCII are kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"game.x86_64", "game.x86_64"},         {"./game", "game"},     {"bin//run.sh", "bin/run.sh"},
      {"bin/./run.sh", "bin/run.sh"},         {"bin/", "bin"},        {".hidden/run", ".hidden/run"},
      {"my game/run", "my game/run"},         {"a/.../b", "a/.../b"}, {"./././x//", "x"},
      {"caf\xC3\xA9/run", "caf\xC3\xA9/run"},
  };
  for (const auto& [input, normal] : cases) {
    const auto result = validate_launch_path(input);
    ASSERT_TRUE(result) << input;
    EXPECT_EQ(*result, normal);
  }
}

TEST(LaunchPathRule, RefusesPathsThatLeaveTheFolder) {
  // Refused inputs include those left with no parts, absolute ones (including "//x"), any ".."
  // part, a backslash or a NUL. Each gives the same error.
  const std::string_view cases[] = {"",        ".",
                                    "./",      "/usr/bin/game",
                                    "../game", "bin/../game",
                                    "bin/..",  "bin\\run",
                                    "//x",     std::string_view("a\0b", 3)};
  for (const auto input : cases) {
    const auto result = validate_launch_path(input);
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error(), "Invalid launch path");
  }
}

}  // namespace
}  // namespace karvo
