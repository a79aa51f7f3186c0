/*
 * Checks the download policy against URLs built from the configured store domain, bucket and S3
 * domain, so every case follows whatever those settings hold. One test runs each URL through
 * is_allowed_download_url and compares the result with the expected verdict. The other grows a
 * redirect chain one hop at a time and checks the message download_redirect_policy returns at each
 * length.
 */
#include "src/download_policy.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace karvo {
namespace {

// Text that does not parse records a test failure but still yields a fixed fallback URL. The case
// then fails on its verdict instead of the test dereferencing an empty optional.
url::Url parse(const std::string& text) {
  auto url = url::Url::parse(text);
  if (!url) ADD_FAILURE() << "not a URL: " << text;
  return url.value_or(*url::Url::parse("https://invalid.invalid/"));
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative values,
  // which it does not accept.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::string D(config::store_domain);
const std::string B(config::download_bucket);
const std::string S(config::s3_domain);

TEST(DownloadPolicy, AdmitsTheStoreDomainAndTheBucketOverHttpsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"https://" + D + "/game.zip", true},
      {"https://cdn." + D + "/game.zip", true},
      {"https://a.b." + D + "/game.zip", true},
      {"https://CDN." + upper(D) + "/game.zip", true},
      {"https://" + D + ":443/game.zip", true},
      {"https://x" + D + "/game.zip", false},
      {"https://" + D + ".evil.example/game.zip", false},
      {"https://" + D + "./game.zip", false},
      {"https://" + D + ":8443/game.zip", false},
      {"http://" + D + "/game.zip", false},
      {"https://user@" + D + "/game.zip", false},
      {"https://:secret@" + D + "/game.zip", false},
      {"https://" + B + ".s3." + S + "/game.zip", true},
      {"https://" + B + ".s3.eu-west-1." + S + "/game.zip", true},
      {"https://" + B + ".s3-eu-west-1." + S + "/game.zip", true},
      {"https://s3." + S + "/" + B + "/game.zip", false},
      {"https://" + B + "x.s3." + S + "/game.zip", false},
      {"https://other-bucket.s3." + S + "/game.zip", false},
      {"https://" + B + ".s3." + S + ".evil.example/game.zip", false},
      {"https://" + B + ".s3.x.evil.example/game.zip", false},
      // Bucket-like but not the bucket form, still under the store domain.
      {"https://" + B + ".s3-x." + D + "/game.zip", true},
      {"https://127.0.0.1/game.zip", false},
      {"https://[::1]/game.zip", false},
      {"file:///game.zip", false},
  };
  // Streaming the text makes each failing case name its own URL.
  for (const auto& [text, allowed] : cases) EXPECT_EQ(is_allowed_download_url(parse(text)), allowed) << text;
}

TEST(DownloadPolicy, RedirectsStopAtTheFifthOrAtAHostThatIsNotAllowed) {
  const url::Url allowed = parse("https://cdn." + D + "/next");
  std::vector<url::Url> chain;
  // With one to four URLs in the chain, an allowed target gets no objection (nullopt).
  for (int hop = 1; hop <= 4; ++hop) {
    chain.push_back(parse("https://" + D + "/hop" + std::to_string(hop)));
    EXPECT_EQ(download_redirect_policy(allowed, chain), std::nullopt) << hop;
  }
  // A fifth entry in the chain makes the same allowed target fail, so the limit counts the chain,
  // not the target.
  chain.push_back(parse("https://" + D + "/hop5"));
  EXPECT_EQ(download_redirect_policy(allowed, chain), "too many redirects");

  // From a one-entry chain, an http target on the store domain and an https target on another host
  // both get the host message. A wrong scheme is therefore reported as a disallowed host.
  const std::vector<url::Url> first = {parse("https://" + D + "/start")};
  for (const std::string& target : std::vector<std::string>{"http://" + D + "/x", "https://other.example/x"})
    EXPECT_EQ(download_redirect_policy(parse(target), first), "redirect to a host that is not allowed")
        << target;
}

}  // namespace
}  // namespace karvo
