// Placeholder until the parser lands: accepts nothing.
#include "platform/url/url.h"

namespace karvo::url {

std::optional<Url> Url::parse(std::string_view, const Url*) { return std::nullopt; }
std::string Url::protocol() const { return {}; }
std::string Url::username() const { return {}; }
std::string Url::password() const { return {}; }
std::string Url::host() const { return {}; }
std::string Url::hostname() const { return {}; }
std::string Url::port() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
std::string Url::origin() const { return "null"; }
std::string_view Url::scheme() const { return {}; }
bool Url::is_special() const { return false; }
bool Url::has_credentials() const { return false; }
std::vector<std::string_view> Url::path_segments() const { return {}; }

}  // namespace karvo::url
