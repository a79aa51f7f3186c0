/*
 * Carries out the self-update on an Updater. check fetches the manifest and returns a FoundUpdate
 * when its version is newer than the running one. download fetches that update's package into
 * memory under a size bound. verify checks the package's minisign signature, then the version it
 * was signed for. install writes the package over the target fixed in build. Both requests get
 * their options from client_options, so they share the user agent and the https-only redirect
 * policy.
 */
#include "platform/update/updater.h"

#include <span>
#include <system_error>

#include "platform/base/os_error.h"
#include "platform/base/text.h"
#include "platform/http/client.h"
#include "platform/update/base64.h"
#include "platform/update/manifest.h"
#include "platform/update/minisign.h"
#include "platform/update/package_install.h"
#include "platform/update/semver.h"
#include "platform/url/url.h"

namespace karvo::update {
namespace {

// Accepts the whole 2xx range; 204 counts as success here, and check tells it apart afterwards.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The manifest and the package travel over TLS only: a redirect to plain
// http would hand an attacker on the path the announcement or the package.
// (The client's own limit bounds how many redirects are followed.)
std::optional<std::string> update_redirect_policy(const url::Url& target, std::span<const url::Url>) {
  // A returned text refuses the redirect with that reason; nullopt lets the client follow it.
  if (target.scheme() != "https") return "redirect to an address that is not https";
  return std::nullopt;
}

// `wait` bounds the time to the response head and every further wait for data.
http::ClientOptions client_options(const Settings& settings, std::string accept,
                                   std::chrono::milliseconds connect, std::chrono::milliseconds wait) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.headers.push_back("Accept: " + std::move(accept));
  options.connect_timeout = connect;
  options.total_timeout = wait;
  options.read_timeout = wait;
  options.redirect_policy = update_redirect_policy;
  // Runs after every default is set, so the hook can override any field, the redirect policy
  // included.
  if (settings.adjust_transport) settings.adjust_transport(options);
  return options;
}

// Parses without a base, so only an absolute address succeeds; the failure text is shaped as an
// http Builder error.
Result<url::Url> parse_address(const std::string& address) {
  auto parsed = url::Url::parse(address);
  if (!parsed)
    return fail(http::Error{http::ErrorKind::Builder, address, "relative URL without a base"}.text());
  return std::move(*parsed);
}

// Strips every leading 'v', not just one: "vv1.2.0" becomes "1.2.0".
std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace

// A configured AppImage path wins; otherwise the target is where the /proc/self/exe link points.
Result<Updater> Updater::build(Settings settings) {
  if (settings.app_image) {
    std::filesystem::path target = *settings.app_image;
    return Updater(std::move(settings), std::move(target));
  }
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error_text(error));
  return Updater(std::move(settings), std::move(target));
}

Result<std::optional<FoundUpdate>> Updater::check() const {
  auto current = parse_version(settings_.current_version);
  if (!current) internal_failure("the running version is not a semantic version: " + current.error());
  auto endpoint = parse_address(settings_.endpoint);
  if (!endpoint) return fail(endpoint.error());

  http::Client client(
      client_options(settings_, "application/json", settings_.manifest_timeout, settings_.manifest_timeout));
  // Shared by reference with the handler lambdas and read only after client.get returns.
  int status = 0;
  bool too_large = false;
  std::string body;
  const http::ResponseHandler handler{
      .on_head =
          [&](const http::ResponseHead& head) {
            status = head.status;
            too_large = head.content_length && *head.content_length > kMaxManifestSize;
            // 204 says there is nothing newer; other statuses carry no release.
            return is_success(status) && status != 204 && !too_large;
          },
      .on_data =
          [&](std::span<const std::byte> piece) {
            // Reading stops at the bound, whatever the length announced.
            too_large = piece.size() > kMaxManifestSize - body.size();
            // body never exceeds kMaxManifestSize, so the subtraction above cannot wrap; a piece
            // that would pass the bound stops the transfer with too_large set.
            if (!too_large) body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return !too_large;
          },
  };
  auto outcome = client.get(*endpoint, handler);
  if (!outcome) return fail(outcome.error().text());
  // A transfer stopped by either handler is judged here: a non-2xx status and an oversize manifest
  // give the same generic failure.
  if (!is_success(status) || too_large) return fail("Could not fetch a valid release JSON from the remote");
  if (status == 204) return std::nullopt;

  const std::string not_json = http::Error{http::ErrorKind::Body, std::nullopt, "not JSON"}.text();
  auto manifest = parse_manifest(body, not_json);
  if (!manifest) return fail(manifest.error());
  // Only a strictly greater semantic version is an update; an equal or older manifest version
  // yields none.
  if (!(manifest->version > *current)) return std::nullopt;
  auto entry = choose_platform(*manifest);
  if (!entry) return fail(entry.error());
  // The update carries target_, so install needs nothing else from the Updater.
  return FoundUpdate{
      .version = manifest->version.text(),
      .notes = std::move(manifest->notes),
      .pub_date = std::move(manifest->pub_date),
      .download_url = std::move(entry->url),
      .signature = std::move(entry->signature),
      .current_version = settings_.current_version,
      .target = target_,
  };
}

Result<std::string> Updater::download(const FoundUpdate& update) const {
  auto address = parse_address(update.download_url);
  if (!address) return fail(address.error());
  // As with a redirect: over plain http anyone on the path could stall the
  // package or put an older signed release in its place.
  if (address->scheme() != "https")
    return fail("The update package address is not an https address: " + address->href());

  http::Client client(client_options(settings_, "application/octet-stream", settings_.package_connect_timeout,
                                     settings_.package_stall_timeout));
  const std::uint64_t limit = settings_.max_package_size;
  // The limit is shown in GiB only when it is a whole number of them: 1<<30 gives "1 GiB", 1000
  // gives "1000 bytes".
  const std::string too_large =
      "The update package is larger than the limit of " +
      (limit % (1u << 30) == 0 ? std::to_string(limit >> 30) + " GiB" : std::to_string(limit) + " bytes");
  std::optional<std::string> refusal;
  std::string package;
  const http::ResponseHandler handler{
      .on_head =
          [&](const http::ResponseHead& head) {
            if (!is_success(head.status)) {
              refusal = "`Download request failed with status: " + std::to_string(head.status) + " " +
                        http::reason_phrase(head.status) + "`";
            } else if (head.content_length && *head.content_length > limit) {
              // An announced length over the limit is refused before any body byte is read; an
              // acceptable one only sizes the buffer.
              refusal = too_large;
            } else if (head.content_length) {
              package.reserve(*head.content_length);
            }
            return !refusal;
          },
      .on_data =
          [&](std::span<const std::byte> piece) {
            // The announced length is only a promise: the count is what holds.
            if (piece.size() > limit - package.size()) {
              // package never exceeds limit, so the subtraction cannot wrap: with limit 100 and 90
              // bytes held, a 20-byte piece is refused since 20 > 10.
              refusal = too_large;
              return false;
            }
            package.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
          },
  };
  auto outcome = client.get(*address, handler);
  // A transport error is reported ahead of any refusal set by the handlers.
  if (!outcome) return fail(outcome.error().text());
  if (refusal) return fail(*refusal);
  return package;
}

Result<> Updater::verify(const FoundUpdate& update, std::string_view package) const {
  auto key_text = base64_decode(settings_.pubkey);
  if (!key_text) return fail(key_text.error());
  auto key = parse_public_key(*key_text);
  if (!key) return fail(key.error());

  auto signature_text = base64_decode(update.signature);
  if (!signature_text) return fail(signature_text.error());
  // The decoded signature must be UTF-8 text before parse_signature reads it.
  if (!is_valid_utf8(*signature_text)) {
    return fail("The signature \"" + update.signature +
                "\" cannot be decoded as text: it must be the Base64 text of the minisign signature file");
  }
  auto signature = parse_signature(*signature_text);
  if (!signature) return fail(signature.error());
  // The trusted comment is consulted only once the signature over the package holds; a failed
  // verification is returned unchanged.
  if (auto verified = verify_signature(*key, *signature, package); !verified) return verified;
  return check_signed_version(signature->trusted_comment, update.version);
}

Result<KeptProgram> Updater::install(const FoundUpdate& update, std::string_view package) const {
  return install_package(update.target, package);
}

Result<> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  std::optional<std::string_view> signed_version;
  // The bound includes size(), so a field after the last tab, even an empty one, is examined;
  // start = tab + 1 then passes the bound and ends the loop.
  for (std::size_t start = 0; start <= trusted_comment.size();) {
    const std::size_t tab = std::min(trusted_comment.find('\t', start), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(start, tab - start);
    if (field.starts_with("version:")) {
      // Only the first matching field counts; the 8 characters of "version:" are dropped.
      signed_version = field.substr(8);
      break;
    }
    start = tab + 1;
  }
  if (!signed_version) return {};
  const auto signed_parsed = parse_version(without_leading_v(*signed_version));
  const auto announced_parsed = parse_version(without_leading_v(announced));
  // Compared as semantic versions when both parse after leading 'v's are removed, else as exact
  // text: signed "v2.0.0" matches announced "2.0.0", while an unparsable "beta" matches only
  // "beta".
  const bool match =
      signed_parsed && announced_parsed ? *signed_parsed == *announced_parsed : *signed_version == announced;
  if (match) return {};
  return fail("The update was signed for version " + std::string(*signed_version) +
              " but the update endpoint announced version " + std::string(announced) +
              ". The endpoint response may have been tampered with to force installing a different release.");
}

}  // namespace karvo::update
