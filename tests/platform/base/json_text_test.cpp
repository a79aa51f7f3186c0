/*
 * Checks that texts which are not valid UTF-8, such as a system message written under a Latin-1
 * locale, still come out as valid JSON strings. json_string, dump_json and a failed Reply all
 * replace each invalid byte, while escapes and valid multi-byte characters are kept.
 */
#include "platform/base/json_text.h"

#include <gtest/gtest.h>

#include "platform/app/command.h"

namespace karvo {
namespace {

// "Permission non accordée" as strerror wrote it under a Latin-1 locale.
const std::string latin1 =
    "Permission non accord\xE9"
    "e";
// The same text with its one invalid byte turned into the three-byte UTF-8 replacement character.
const std::string replaced =
    "Permission non accord\xEF\xBF\xBD"
    "e";

TEST(JsonText, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  EXPECT_EQ(json_string(latin1), "\"" + replaced + "\"");
  EXPECT_EQ(json_string("a\"\\\b\t\n\f\r\x01/\x7f\xC3\xA9"), R"("a\"\\\b\t\n\f\r\u0001/)"
                                                             "\x7f\xC3\xA9\"");
  // An ordered_json value goes through the same replacement when dumped, not only plain strings.
  nlohmann::ordered_json object;
  object["notes"] = latin1;
  EXPECT_EQ(dump_json(object), "{\"notes\":\"" + replaced + "\"}");
}

TEST(JsonText, AFailedCallAnswersAnyTextAsAJsonString) {
  std::string answer;
  // The reply callback gets the success flag and the JSON text; fail() sends its message as a JSON
  // string with a false flag.
  Reply reply([&](bool ok, std::string json) { answer = (ok ? "ok " : "failed ") + json; });
  reply.fail("Could not start the game: " + latin1);
  EXPECT_EQ(answer, "failed \"Could not start the game: " + replaced + "\"");
}

}  // namespace
}  // namespace karvo
