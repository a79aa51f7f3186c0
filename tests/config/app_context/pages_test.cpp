// The built-in pages as the page scheme serves them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "config/app_context.h"
#include "config/settings.h"
#include "tests/support/temp_dir.h"

namespace karvo::config {
namespace {

const std::filesystem::path source_dir = KARVO_SOURCE_DIR;

// Returns the SHA-256 of `bytes` as a policy source expression. The 32 digest bytes base64-encode
// to 44 characters plus a closing NUL, which fills the 45-byte buffer. With "'sha256-" before and
// "'" after, the text is 8 + 44 + 1 = 53 characters long.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr));
  unsigned char base64[45] = {};
  EVP_EncodeBlock(base64, digest, length);
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

TEST(Pages, ServedAsWrittenWithTheirTypes) {
  const auto context = build_app_context(embedded_page_set());
  // The name "index.html" is served with or without the leading slash, and only the document
  // carries a content security policy.
  for (const auto& [path, file, type] : {std::tuple{"/index.html", "index.html", "text/html"},
                                         std::tuple{"index.html", "index.html", "text/html"},
                                         std::tuple{"/app.js", "app.js", "text/javascript"},
                                         std::tuple{"/style.css", "style.css", "text/css"}}) {
    SCOPED_TRACE(path);
    const auto page = serve_page(context, path);
    ASSERT_TRUE(page);
    // Each served body must equal, byte for byte, the file under ui/ in the source tree.
    EXPECT_EQ(page->body, test::read_file(source_dir / "ui" / file));
    EXPECT_EQ(page->mime_type, type);
    EXPECT_EQ(page->content_security_policy.has_value(), std::string_view(file) == "index.html");
  }
  // The test expects no page for an unknown name, for the root "/" and for a path that includes
  // the ui/ folder.
  EXPECT_FALSE(serve_page(context, "/missing.html"));
  EXPECT_FALSE(serve_page(context, "/"));
  EXPECT_FALSE(serve_page(context, "/ui/index.html"));
}

TEST(Pages, DocumentPolicyAddsScriptSourceWithTheHashOfTheServedScript) {
  const auto context = build_app_context(embedded_page_set());
  const auto script = serve_page(context, "/app.js");
  ASSERT_TRUE(script);
  const auto hash = hash_source(script->body);
  // 53 is the length worked out in hash_source.
  EXPECT_EQ(hash.size(), 53u);
  // The hash of the served app.js must be the only global script hash.
  EXPECT_EQ(context.pages.global_script_hashes, std::vector<std::string_view>{hash});

  const auto document = serve_page(context, "/index.html");
  ASSERT_TRUE(document);
  // The whole policy is compared literally, so any change to a directive in the app context must
  // also change this string.
  EXPECT_EQ(
      *document->content_security_policy,
      "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ipc: http://ipc.localhost https:; frame-ancestors 'none'; script-src 'self' " +
          hash);
}

TEST(Pages, InlineScriptHashesFollowTheGlobalOnes) {
  auto pages = embedded_page_set();
  // The embedded set has an entry for the document with no inline hashes. Giving it one shows that
  // inline hashes come after the global ones in script-src.
  ASSERT_TRUE(pages.inline_script_hashes.contains("/index.html"));
  EXPECT_TRUE(pages.inline_script_hashes.at("/index.html").empty());
  pages.inline_script_hashes["/index.html"] = {"'sha256-inline'"};
  const auto context = build_app_context(std::move(pages));
  const auto policy = *serve_page(context, "/index.html")->content_security_policy;
  EXPECT_TRUE(policy.ends_with("; script-src 'self' " +
                               std::string(context.pages.global_script_hashes.at(0)) + " 'sha256-inline'"))
      << policy;
}

TEST(Pages, WindowIconIsTheCommittedPicture) {
  // The raw pixels must match the PNG they were made from.
  test::TempDir dir;
  // ImageMagick's convert decodes the committed PNG to raw 8-bit RGBA, and the test fails when the
  // command does not succeed.
  ASSERT_EQ(test::run_command("convert " + (source_dir / "config/icons/32x32.png").string() +
                              " -depth 8 rgba:" + (dir / "icon.rgba").string()),
            0);
  const auto expected = test::read_file(dir / "icon.rgba");
  const auto icon = window_icon_rgba();
  // The embedded icon is compared byte for byte with the decoded pixels.
  EXPECT_EQ(std::string(icon.begin(), icon.end()), expected);
}

}  // namespace
}  // namespace karvo::config
