/*
 * Checks the library file's text form, its reader and its saver. `library_file_text` writes an
 * indented layout with games ordered by id, and `installed_game_json` writes one record compactly
 * with the same field order. `parse_library` takes records as objects or as 8- or 9-element arrays
 * and refuses every other shape, with error texts that name the expected kind. `save_library`
 * writes a `library.json.tmp` sibling and moves it over `library.json`, reporting a failing step
 * as the system's text with "(os error N)". The `game` and `library_of` helpers build the fixtures
 * that the tests compare against.
 */
#include "src/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

// Every string field is derived from `id`, so two records differ only where a test changes them;
// with no `last_played`, the file writes `lastPlayed` as null.
InstalledGame game(std::string id, std::optional<std::uint64_t> last_played = std::nullopt) {
  return {id,        id + "-slug", "Title of " + id, "1.0.0",    "/data/games/" + id + "/1.0.0",
          "bin/run", 1234,         1700000000,       last_played};
}

LibraryState library_of(std::initializer_list<InstalledGame> games) {
  LibraryState library;
  // Keyed by `gameId`, so a later game with the same id replaces an earlier one.
  for (const auto& g : games) library.games[g.gameId] = g;
  return library;
}

TEST(LibraryFile, EmptyLibraryIsThreeLinesWithoutFinalBreak) {
  // An empty library still writes the `games` key, and no line break follows the closing brace.
  EXPECT_EQ(library_file_text({}), "{\n  \"games\": {}\n}");
}

TEST(LibraryFile, WritesExactLayoutAndEscapes) {
  InstalledGame a = game("a");
  // The explicit length of 18 keeps the embedded NUL and the `z` after it; without it, the string
  // would end at the NUL.
  a.title = std::string("q\"b\\c\b\t\n\f\r\x01\x1f\x7f/é\0z", 18);
  InstalledGame b = game("b", 1700000500);
  b.launch = "My Game/run.sh";
  // The largest 64-bit value must print in full, with no rounding through a floating type.
  b.sizeOnDisk = 18446744073709551615u;
  const std::string expected = R"({
  "games": {
    "a": {
      "gameId": "a",
      "slug": "a-slug",
      "title": "q\"b\\c\b\t\n\f\r\u0001\u001f)"
                               "\x7f"
                               R"(/é\u0000z",
      "version": "1.0.0",
      "installDir": "/data/games/a/1.0.0",
      "launch": "bin/run",
      "sizeOnDisk": 1234,
      "installedAt": 1700000000,
      "lastPlayed": null
    },
    "b": {
      "gameId": "b",
      "slug": "b-slug",
      "title": "Title of b",
      "version": "1.0.0",
      "installDir": "/data/games/b/1.0.0",
      "launch": "My Game/run.sh",
      "sizeOnDisk": 18446744073709551615,
      "installedAt": 1700000000,
      "lastPlayed": 1700000500
    }
  }
})";
  // `b` is given first, yet `a` is written first: the output order comes from the ids, not from
  // the order the games were added.
  EXPECT_EQ(library_file_text(library_of({b, a})), expected);
}

TEST(LibraryFile, OrdersGameIdsByteWise) {
  const std::string text =
      library_file_text(library_of({game("g-7"), game("g-100"), game("alpha"), game("Zeta")}));
  // The search includes the four-space indent and `": {"`, so it finds only the key at the games
  // level and not a `"gameId"` value.
  const auto at = [&](std::string_view id) { return text.find("    \"" + std::string(id) + "\": {"); };
  // The comparison is byte-wise: uppercase `Z` sorts before lowercase `a`, and `g-100` sorts
  // before `g-7` because '1' < '7'. The ids are not compared as numbers.
  EXPECT_LT(at("Zeta"), at("alpha"));
  EXPECT_LT(at("alpha"), at("g-100"));
  EXPECT_LT(at("g-100"), at("g-7"));
}

TEST(LibraryFile, CompactRecordForTheReply) {
  InstalledGame g = game("x");
  g.title = "a\"/é";
  // The reply form has no spaces, and an unset `lastPlayed` is written as null, as in the file.
  EXPECT_EQ(
      installed_game_json(g),
      R"({"gameId":"x","slug":"x-slug","title":"a\"/é","version":"1.0.0","installDir":"/data/games/x/1.0.0",)"
      R"("launch":"bin/run","sizeOnDisk":1234,"installedAt":1700000000,"lastPlayed":null})");
  g.lastPlayed = 5;
  // A set `lastPlayed` is written as a bare number.
  EXPECT_TRUE(installed_game_json(g).ends_with(R"("lastPlayed":5})"));
}

// A record in object form with every required field; `extra` goes inside it.
std::string record(std::string_view id, std::string_view extra = "", std::string_view size = "1") {
  // `extra` is placed after `installedAt`, and `size` replaces the `sizeOnDisk` value so that
  // tests can pass bad numbers. `lastPlayed` is left out, which shows that it is optional.
  return R"({"gameId":")" + std::string(id) + R"(","slug":"s","title":"t","version":"1","installDir":"/d",)" +
         R"("launch":"run","sizeOnDisk":)" + std::string(size) + R"(,"installedAt":2)" + std::string(extra) +
         "}";
}

TEST(LibraryReader, AcceptsEveryFormOfALibrary) {
  struct Case {
    std::string content;
    std::vector<std::string> ids;
  };
  // Accepted: `{}` or `[]` with whitespace around them, an object with `games`, a one-element
  // array holding an object, array records with 8 elements or with a null or number ninth, and
  // unknown members at any depth. When the map key differs from the record's `gameId`, the key is
  // what the library uses.
  const std::vector<Case> cases = {
      {"{}", {}},
      {"[]", {}},
      {" \t\r\n{} \n", {}},
      {R"({"games":{}})", {}},
      {R"([{}])", {}},
      {R"({"games":{"a":["a","s","t","1","/d","run",1,2]}})", {"a"}},
      {R"({"games":{"a":["a","s","t","1","/d","run",1,2,null]}})", {"a"}},
      {R"({"games":{"a":["a","s","t","1","/d","run",1,2,3]}})", {"a"}},
      {R"({"other":[1,{"games":{}},"x",null,true,-1.5e3],"games":{"b":)" + record("b") + "}}", {"b"}},
      {R"({"games":{"a":)" + record("a", R"(,"extra":{"k":[1,2]},"lastPlayed":null)") + "}}", {"a"}},
      {R"({"games":{"a":)" + record("a", "", "18446744073709551615") + "}}", {"a"}},
      {R"({"games":{"k":)" + record("other-id") + "}}", {"k"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_library(c.content);
    // ASSERT stops at the first refused case and prints the content with the parser's error.
    ASSERT_TRUE(parsed) << c.content << ": " << parsed.error();
    std::vector<std::string> ids;
    for (const auto& [id, _] : parsed->games) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.content;
  }
}

TEST(LibraryReader, ReadsRecordValuesInBothForms) {
  const auto parsed =
      parse_library(R"({"games":{"a":["a","s","t\n\u00e9","1","/d","run",18446744073709551615,2],)"
                    R"("b":)" +
                    record("b", R"(,"lastPlayed":7)") + "}}");
  ASSERT_TRUE(parsed) << parsed.error();
  const InstalledGame& a = parsed->games.at("a");
  EXPECT_EQ(a.title, "t\né");
  EXPECT_EQ(a.sizeOnDisk, 18446744073709551615u);
  EXPECT_EQ(a.installedAt, 2u);
  // An 8-element array leaves `lastPlayed` unset.
  EXPECT_FALSE(a.lastPlayed);
  EXPECT_EQ(parsed->games.at("b").lastPlayed, 7u);
}

TEST(LibraryReader, LaterRecordOfTheSameIdWins) {
  const auto parsed =
      parse_library(R"({"games":{"a":)" + record("a", "", "1") + R"(,"a":)" + record("a", "", "9") + "}}");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->games.at("a").sizeOnDisk, 9u);
}

TEST(LibraryReader, RefusesAnythingElse) {
  const std::string wrap = R"({"games":{"a":)";
  // Refused: empty or blank text, scalars, bytes before the object, a repeated `games`, `games` as
  // null or an array, arrays of other lengths or holding null, trailing text, truncation, repeated
  // fields, a missing `installedAt`, and sizes that are strings, negative, fractional,
  // exponent-written, null or 2^64 (one past the maximum). Also refused: a non-number
  // `lastPlayed`, a non-string `gameId`, a nested array field, malformed UTF-8 and a raw control
  // byte inside a string.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "null",
      "true",
      "\"games\"",
      "7",
      "\xEF\xBB\xBF{}",
      R"({"games":{},"games":{}})",
      R"({"games":null})",
      R"({"games":[]})",
      R"([{},{}])",
      R"([null])",
      "{} x",
      "{}{}",
      "{",
      R"({"games":{"a":)" + record("a").substr(0, 40),
      wrap + record("a", R"(,"slug":"again")") + "}}",
      wrap + record("a", R"(,"lastPlayed":1,"lastPlayed":2)") + "}}",
      wrap +
          R"({"gameId":"a","slug":"s","title":"t","version":"1","installDir":"/d","launch":"run","sizeOnDisk":1}}})",
      wrap + record("a", "", R"("1")") + "}}",
      wrap + record("a", "", "-1") + "}}",
      wrap + record("a", "", "1.0") + "}}",
      wrap + record("a", "", "1e3") + "}}",
      wrap + record("a", "", "18446744073709551616") + "}}",
      wrap + record("a", "", "null") + "}}",
      wrap + record("a", R"(,"lastPlayed":"x")") + "}}",
      wrap + record("a", R"(,"lastPlayed":true)") + "}}",
      wrap +
          R"({"gameId":1,"slug":"s","title":"t","version":"1","installDir":"/d","launch":"run","sizeOnDisk":1,"installedAt":2}}})",
      wrap +
          R"({"gameId":null,"slug":"s","title":"t","version":"1","installDir":"/d","launch":"run","sizeOnDisk":1,"installedAt":2}}})",
      wrap + R"(["a","s","t","1","/d","run",1]}})",
      wrap + R"(["a","s","t","1","/d","run",1,2,3,4]}})",
      wrap + R"(["a","s","t","1","/d",["run"],1,2]}})",
      wrap + "null}}",
      wrap + "\"a\"}}",
      wrap + record("a", ",\"x\":\"\xC3\x28\"") + "}}",
      R"({"x":")"
      "\xFF"
      R"(","games":{}})",
      "{\"x\":\"a\x01\"}",
  };
  for (const auto& content : cases) EXPECT_FALSE(parse_library(content)) << content;
}

TEST(LibraryReader, ErrorsNameTheExpectedKind) {
  // The messages name the JSON kind that was found and the struct that was expected.
  EXPECT_EQ(parse_library("null").error(), "invalid type: null, expected struct LibraryState");
  EXPECT_EQ(parse_library(R"({"games":{"a":7}})").error(),
            "invalid type: integer, expected struct InstalledGame");
  EXPECT_EQ(parse_library(R"({"games":{"a":)" +
                          record("a").replace(record("a").find(R"(,"installedAt":2)"), 16, "") + "}}")
                .error(),
            "missing field `installedAt`");
}

TEST(LibraryReader, RoundTripsAndDropsUnknownMembers) {
  InstalledGame a = game("g-100", 42);
  a.title = "Tab\there \"quoted\" \x7f é/ü \x02";
  const LibraryState library = library_of({a, game("g-7")});
  // Escapes, a set `lastPlayed` and several games all survive writing and then reading back.
  EXPECT_EQ(parse_library(library_file_text(library)), library);

  // Unknown members at both levels are dropped on rewrite, and the absent `lastPlayed` comes back
  // as an explicit null.
  const auto parsed = parse_library(R"({"junk":1,"games":{"a":)" + record("a", R"(,"junk":[])") + "}}");
  ASSERT_TRUE(parsed);
  const std::string text = library_file_text(*parsed);
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_NE(text.find("\"lastPlayed\": null"), std::string::npos);
}

TEST(LibrarySave, CreatesMissingRootAndReplacesTheFile) {
  test::TempDir dir;
  const auto root = dir / "deep/er/root";
  // The missing folders above the root are created.
  ASSERT_TRUE(save_library(root, library_of({game("a")})));
  ASSERT_TRUE(save_library(root, library_of({game("b")})));
  EXPECT_EQ(test::read_file(root / "library.json"), library_file_text(library_of({game("b")})));
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(root / "library.json.tmp"));
}

TEST(LibrarySave, FailedRenameKeepsTheOldFileAndLeavesTheNewText) {
  test::TempDir dir;
  // A non-empty folder named library.json cannot be replaced by a file.
  test::write_file(dir / "library.json/keep", "old");
  // The temporary file is written, then the rename onto the non-empty folder fails with EISDIR.
  const auto result = save_library(dir.path(), library_of({game("a")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(dir / "library.json/keep"), "old");
  // The new text stays in the temporary sibling; it is not removed after the failed rename.
  EXPECT_EQ(test::read_file(dir / "library.json.tmp"), library_file_text(library_of({game("a")})));
}

TEST(LibrarySave, ReportsTheFailedStepAsOsError) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // The root is a file, or lies under one.
  EXPECT_EQ(save_library(dir / "file", {}).error(), "File exists (os error 17)");
  EXPECT_EQ(save_library(dir / "file/root", {}).error(), "Not a directory (os error 20)");
  // The temporary sibling cannot be written.
  std::filesystem::create_directory(dir / "library.json.tmp");
  // Opening the temporary path for writing fails because a folder already has that name.
  EXPECT_EQ(save_library(dir.path(), {}).error(), "Is a directory (os error 21)");
}

TEST(LibrarySave, UnwritableFolderIsPermissionDenied) {
  // Root bypasses the permission bits, so the save would not fail and the check would mean
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_EQ(save_library(dir.path(), {}).error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace karvo
