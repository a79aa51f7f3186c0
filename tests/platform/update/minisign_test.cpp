// Minisign keys and signatures made by the real minisign tool.
#include "platform/update/minisign.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/update/base64.h"
#include "tests/platform/update/update_fixtures.h"

namespace karvo::update {
namespace {

using test::base64;
using test::MinisignKeys;

// Keeps only text that ends in a newline, dropping any remainder after the last one; join_lines
// writes a newline after every line, so a file ending in one survives a split and join unchanged.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Rewrites the bytes of one Base64 line of a minisign file.
std::string rewrite_line(const std::string& file, std::size_t index,
                         const std::function<void(std::string&)>& change) {
  // The line is decoded, changed and encoded again, so the result is still valid Base64 and a
  // refusal comes from the changed bytes, not the encoding; at throws if the file has fewer lines
  // than index + 1.
  auto lines = split_lines(file);
  std::string bytes = *base64_decode(lines.at(index));
  change(bytes);
  lines[index] = base64(bytes);
  return join_lines(lines);
}

// Each test gets a fresh key pair; check folds a parse failure into the same Result as a failed
// verification, so table rows compare either error text.
class Minisign : public ::testing::Test {
 protected:
  MinisignKeys keys;
  PublicKey key() { return *parse_public_key(keys.public_key_file()); }
  Result<> check(const std::string& signature_file, std::string_view message) {
    auto signature = parse_signature(signature_file);
    if (!signature) return fail(signature.error());
    return verify_signature(key(), *signature, message);
  }
};

// keys.sign makes a prehashed signature unless legacy is passed; the parsed prehashed flag tells
// them apart and the one public key verifies both. The trusted comment comes back without its
// prefix, tab included.
TEST_F(Minisign, VerifiesBothAlgorithmsOfTheTool) {
  const std::string message = "the package\n";
  auto prehashed = parse_signature(keys.sign(message, "timestamp:1\tversion:0.2.0"));
  ASSERT_TRUE(prehashed) << prehashed.error();
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1\tversion:0.2.0");
  EXPECT_TRUE(verify_signature(key(), *prehashed, message));

  auto legacy = parse_signature(keys.sign(message, "legacy", /*legacy=*/true));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_TRUE(verify_signature(key(), *legacy, message));
}

// Every change must be caught: the message, index 2 holding the trusted comment, index 3 the
// global signature and index 1 the signature itself.
TEST_F(Minisign, RefusesWhatWasNotSignedByThisKey) {
  const std::string message = "the package\n";
  const std::string good = keys.sign(message, "version:0.2.0");
  MinisignKeys other;

  std::string flipped = message;
  flipped[3] ^= 0x01;
  const std::string tampered_comment = [&] {
    auto lines = split_lines(good);
    lines[2] = "trusted comment: version:0.3.0";
    return join_lines(lines);
  }();
  const std::string tampered_global = rewrite_line(good, 3, [](std::string& b) { b[0] ^= 1; });
  // Byte 20 of the signature line is changed; the expected error shows the key check still passes,
  // so verification itself rejects it.
  const std::string tampered_signature = rewrite_line(good, 1, [](std::string& b) { b[20] ^= 1; });

  struct {
    const char* name;
    std::string signature;
    std::string message;
    std::string error;
  } cases[] = {
      {"other key", other.sign(message, "version:0.2.0"), message,
       "The signature was created with a different key than the one provided"},
      {"flipped byte", good, flipped, "The signature verification failed"},
      {"legacy, flipped byte", keys.sign(message, "x", true), flipped, "The signature verification failed"},
      {"trusted comment", tampered_comment, message, "The signature verification failed"},
      {"global signature", tampered_global, message, "The signature verification failed"},
      {"signature bytes", tampered_signature, message, "The signature verification failed"},
  };
  // Only a signature from the other key gets its own message; every tampering gives the one
  // generic verification failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(c.signature, c.message);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// Layout faults in keys and signatures share one encoding error; only an unknown algorithm has its
// own message, which differs between keys and signatures. A bare key line without the comment line
// above it still parses.
TEST_F(Minisign, ExplainsMalformedKeysAndSignatures) {
  const std::string key_file = keys.public_key_file();
  const std::string signature = keys.sign("m", "c");
  const auto key_lines = split_lines(key_file);
  auto signature_lines = split_lines(signature);

  EXPECT_TRUE(parse_public_key(key_lines[1])) << "a bare key line is a key";
  // Results become strings while the table is built, so an accepted input shows up as <accepted>
  // in a failed comparison instead of error() being read from a success.
  const auto error_of = [](const auto& result) {
    return result ? std::string("<accepted>") : result.error();
  };
  struct {
    const char* name;
    std::string error_seen;
    std::string error;
  } cases[] = {
      {"key: not Base64", error_of(parse_public_key(key_lines[0] + "\nnot base64!\n")),
       "Invalid encoding in minisign data"},
      {"key: short", error_of(parse_public_key(key_lines[0] + "\n" + base64("Ed1234567") + "\n")),
       "Invalid encoding in minisign data"},
      {"key: three lines", error_of(parse_public_key(key_file + "extra\n")),
       "Invalid encoding in minisign data"},
      {"key: algorithm",
       error_of(parse_public_key(rewrite_line(key_file, 1, [](std::string& b) { b[1] = 'D'; }))),
       "Unexpected signature algorithm"},
      {"signature: three lines",
       error_of(parse_signature(join_lines({signature_lines[0], signature_lines[1], signature_lines[2]}))),
       "Invalid encoding in minisign data"},
      {"signature: no trusted comment prefix",
       error_of(
           parse_signature(join_lines({signature_lines[0], signature_lines[1], "c", signature_lines[3]}))),
       "Invalid encoding in minisign data"},
      {"signature: global signature not Base64",
       error_of(
           parse_signature(join_lines({signature_lines[0], signature_lines[1], signature_lines[2], "@@@@"}))),
       "Invalid encoding in minisign data"},
      {"signature: algorithm",
       error_of(parse_signature(rewrite_line(signature, 1, [](std::string& b) { b[0] = 'X'; }))),
       "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error_seen, c.error);
  }
}

}  // namespace
}  // namespace karvo::update
