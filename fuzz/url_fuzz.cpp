// libFuzzer target: the URL parser reads any bytes without reading past them
// or crashing, and its serialisation parses back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

using karvo::url::Url;

namespace {

void check_round_trip(const Url& url) {
  // Every accessor walks the offsets; the sanitizers catch any that point outside.
  const std::string parts = url.protocol() + url.username() + url.password() + url.host() + url.hostname() +
                            url.port() + url.pathname() + url.search() + url.hash() + url.origin();
  (void)parts;
  (void)url.path_segments();
  const auto again = Url::parse(url.href());
  if (!again || again->href() != url.href() || again->pathname() != url.pathname() ||
      again->host_kind() != url.host_kind() || again->port_number() != url.port_number()) {
    std::fprintf(stderr, "not idempotent: %s -> %s\n", url.href().c_str(),
                 again ? again->href().c_str() : "failure");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Url bases[] = {*Url::parse("https://user:pw@karvo.gg:8080/a/b/c?q#f"),
                              *Url::parse("file:///C:/games/x"), *Url::parse("sc://host/p/q"),
                              *Url::parse("mailto:someone@karvo.gg")};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = Url::parse(input)) check_round_trip(*url);
  for (const Url& base : bases)
    if (const auto url = Url::parse(input, &base)) check_round_trip(*url);
  return 0;
}
