// The parser's readings that host checks depend on.
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace karvo::url {
namespace {

// Each case checks the host a browser would contact, so that a host check built on this parser
// reads the authority the same way. The backslash is read as a path slash, which is why the text
// after it shows up in pathname and nothing counts as credentials.
TEST(Url, HostileHostsReadAsABrowserReadsThem) {
  // The backslash ends the authority of a special URL: the host is evil.example.
  const auto backslash = Url::parse("https://evil.example\\@karvo.gg/");
  ASSERT_TRUE(backslash);
  EXPECT_EQ(backslash->hostname(), "evil.example");
  EXPECT_EQ(backslash->pathname(), "/@karvo.gg/");
  EXPECT_FALSE(backslash->has_credentials());

  // An encoded dot is decoded in the host, so this is a subdomain of evil.example.
  const auto encoded_dot = Url::parse("https://karvo.gg%2eevil.example/");
  ASSERT_TRUE(encoded_dot);
  // Once the dot is decoded, the host is an ordinary domain name, and the name on its left is only
  // a subdomain label.
  EXPECT_EQ(encoded_dot->hostname(), "karvo.gg.evil.example");
  EXPECT_EQ(encoded_dot->host_kind(), HostKind::Domain);

  // User information before the last "@" is not the host.
  const auto userinfo = Url::parse("https://karvo.gg:pw@evil.example@cdn.karvo.gg/x");
  ASSERT_TRUE(userinfo);
  EXPECT_EQ(userinfo->hostname(), "cdn.karvo.gg");
  EXPECT_EQ(userinfo->username(), "karvo.gg");
  // Only the last "@" ends the user information. The earlier "@" stays inside the password and is
  // percent-encoded as %40, and the first ":" splits username from password.
  EXPECT_EQ(userinfo->password(), "pw%40evil.example");
  EXPECT_TRUE(userinfo->has_credentials());
}

TEST(Url, UnicodeHostsFoldToTheAsciiFormABrowserContacts) {
  // Each input is paired with the lower-case ASCII hostname it must produce after mapping and
  // punycode encoding. An upper-case punycode host only needs lowering.
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn\xE3\x80\x82karvo.gg/", "cdn.karvo.gg"},     // ideographic full stop
      {"https://\xEF\xBD\x8B\xEF\xBD\x81rvo.gg/", "karvo.gg"},  // fullwidth letters
      {"https://k\xC3\xA4rvo.gg/", "xn--krvo-loa.gg"},          // a real IDN
      {"https://karvo.gg\xE2\x80\x8B/", "karvo.gg"},            // zero-width space is ignored
      {"https://XN--KRVO-LOA.GG/", "xn--krvo-loa.gg"},
  };
  for (const auto& [input, hostname] : cases) {
    const auto url = Url::parse(input);
    // ASSERT stops at the first input that fails to parse, and the streamed input names which case
    // it was.
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), hostname) << input;
  }
  // A fullwidth solidus maps to "/" and a decoded NUL or "%" cannot stand in a host: all are refused.
  for (const char* input : {"https://karvo.gg\xEF\xBC\x8F"
                            "evil.example/",
                            "https://ka%00rvo.gg/", "https://\xEF\xBC\x85/"})
    EXPECT_FALSE(Url::parse(input)) << input;
}

TEST(Url, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // Each maximal prefix of a broken sequence becomes one U+FFFD, as a browser decodes it.
  constexpr const char* fffd = "%EF%BF%BD";
  // Path bytes are percent-encoded after decoding. A valid sequence comes back as its own bytes
  // encoded, and each replacement character adds the three encoded bytes held in fffd.
  const std::pair<const char*, std::string> cases[] = {
      {"https://h/\xC3\xA4", "/%C3%A4"},                                             // valid: kept
      {"https://h/\xC3", std::string("/") + fffd},                                   // cut short at the end
      {"https://h/\xF0\x9F\x98x", std::string("/") + fffd + "x"},                    // cut short before ASCII
      {"https://h/\xE0\x80", std::string("/") + fffd + fffd},                        // overlong: lead alone
      {"https://h/\xED\xA0\x80", std::string("/") + fffd + fffd + fffd},             // surrogate
      {"https://h/\xF4\x90\x80\x80", std::string("/") + fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"https://h/\x80\xF5\xC1", std::string("/") + fffd + fffd + fffd},             // never valid
  };
  for (const auto& [input, pathname] : cases) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->pathname(), pathname) << input;
  }
}

// The default port for https is dropped. port_number is then empty and href leaves it out, while
// host() carries a non-default port and hostname() never does.
TEST(Url, NormalisesSchemeHostAndDefaultPort) {
  const auto url = Url::parse("HTTPS://CDN.KARVO.GG:443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "cdn.karvo.gg");
  EXPECT_EQ(url->port_number(), std::nullopt);
  EXPECT_EQ(url->href(), "https://cdn.karvo.gg/x");

  const auto other_port = Url::parse("https://karvo.gg:8443/");
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->port_number(), 8443);
  EXPECT_EQ(other_port->host(), "karvo.gg:8443");
  EXPECT_EQ(other_port->hostname(), "karvo.gg");
}

// Every input spells the same address. 0x7f is hex 127, 0177 is octal 127 and a trailing dot is
// dropped. With fewer than four parts, the last part fills the remaining bytes: "127.1" puts 1
// across the low three bytes, and 2130706433 equals 127 × 16777216 + 1.
TEST(Url, Ipv4HostsInEveryNumberForm) {
  for (const char* input : {"https://0x7f.1/", "https://127.1/", "https://2130706433/", "https://0177.0.0.1/",
                            "https://127.0.0.1./"}) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), "127.0.0.1") << input;
    EXPECT_EQ(url->host_kind(), HostKind::IPv4) << input;
  }
  // A part above 255 fails the parse outright.
  EXPECT_FALSE(Url::parse("https://256.256.256.256/"));
  // More than four numeric parts also fails, instead of being read as a domain.
  EXPECT_FALSE(Url::parse("https://1.2.3.4.5/"));
  const auto v6 = Url::parse("http://[0:0:0:0:0:ffff:127.0.0.1]/");
  ASSERT_TRUE(v6);
  // The embedded dotted part becomes two hex groups (127.0 → 7f00, 0.1 → 1), and the longest run
  // of zero groups is written as "::".
  EXPECT_EQ(v6->hostname(), "[::ffff:7f00:1]");
  EXPECT_EQ(v6->host_kind(), HostKind::IPv6);
}

TEST(Url, HostlessAndOpaqueAddresses) {
  // A scheme without "//" has no host, and its path is opaque, so path_segments has nothing to
  // split.
  const auto mail = Url::parse("mailto:someone@karvo.gg");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host());
  EXPECT_EQ(mail->hostname(), "");
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->pathname(), "someone@karvo.gg");
  EXPECT_TRUE(mail->path_segments().empty());

  const auto blank = Url::parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->scheme(), "about");
  EXPECT_EQ(blank->href(), "about:blank");
  // A URL like this has an opaque origin, which serialises as "null".
  EXPECT_EQ(blank->origin(), "null");

  const auto file = Url::parse("file:///home/user/x");
  ASSERT_TRUE(file);
  // With "///" the host is present but empty. host_kind Empty tells it apart from the mailto case,
  // where has_host is false.
  EXPECT_EQ(file->host_kind(), HostKind::Empty);
  EXPECT_TRUE(file->has_host());
}

// path_segments returns the segments still percent-encoded and leaves out the query and fragment.
TEST(Url, PathSegmentsStayEncoded) {
  const auto url = Url::parse("https://cdn.karvo.gg/files/My%20Game.x86_64?x=1#y");
  ASSERT_TRUE(url);
  const std::vector<std::string_view> expected = {"files", "My%20Game.x86_64"};
  EXPECT_EQ(url->path_segments(), expected);

  const auto trailing = Url::parse("https://karvo.gg/a/b/");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->path_segments(), (std::vector<std::string_view>{"a", "b", ""}));
  const auto root = Url::parse("https://karvo.gg");
  ASSERT_TRUE(root);
  // A special URL with no path is given "/", which yields one empty segment, just as a trailing
  // slash yields a final empty one.
  EXPECT_EQ(root->path_segments(), (std::vector<std::string_view>{""}));
}

TEST(Url, RedirectTargetsResolveAgainstTheAnsweringUrl) {
  const auto base = Url::parse("https://cdn.karvo.gg/a/b/file.zip?sig=1");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"other.zip", "https://cdn.karvo.gg/a/b/other.zip"},   {"../c.zip", "https://cdn.karvo.gg/a/c.zip"},
      {"/root.zip", "https://cdn.karvo.gg/root.zip"},        {"//evil.example/x", "https://evil.example/x"},
      {"?sig=2", "https://cdn.karvo.gg/a/b/file.zip?sig=2"}, {"http://karvo.gg/", "http://karvo.gg/"},
  };
  for (const auto& [input, href] : cases) {
    // A reference that starts with "//" keeps only the base's scheme and replaces the host, so a
    // redirect can move to another host.
    const auto url = Url::parse(input, &*base);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
  // Without a base, a path-only reference has no scheme and fails to parse.
  EXPECT_FALSE(Url::parse("/downloads/game.zip"));
}

}  // namespace
}  // namespace karvo::url
