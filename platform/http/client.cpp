/*
 * Runs HTTP GET and HEAD exchanges on one libcurl easy handle and follows redirects itself rather
 * than through libcurl. exchange sets the options shared by all hops once, then builds a fresh Hop
 * for each URL, which libcurl's header, body and progress callbacks update. At the blank line
 * ending a header block, the header callback chooses between skipping an interim block, stopping
 * to follow a redirect, and handing the head to the handler. Stops and time-outs are recorded in
 * the Hop, and exchange reads them back after curl_easy_perform to pick the outcome or the Error
 * kind.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "platform/base/os_error.h"
#include "platform/base/text.h"

namespace karvo::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide setup runs once, on whichever thread makes the first Client; a failure
// ends the program.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) internal_failure("could not initialise libcurl");
  });
}

// Only these codes are followed. Any other 3xx, such as 300, is handed to the handler as the
// response.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "Name: value" → value, when the line is a header of that name (any case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  // The name must be followed directly by ':', and it must be given in lower case, because only
  // the line's side is lowered.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (ascii_lowercase(line.substr(0, name.size())) != name) return std::nullopt;
  return trim(line.substr(name.size() + 1));
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // At most 19 digits keeps the value below 2^64, so the sum cannot overflow. An empty value, a
  // sign or any other character gives none.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_number() == b.port_number();
}

// Headers that must not travel to another origin when a redirect leaves it.
bool is_sensitive_header(std::string_view header) {
  // Matches on the line's name in any case, so "Cookie: a=1" in options.headers is dropped once a
  // redirect has left the origin.
  for (const std::string_view name : {"authorization", "cookie", "proxy-authorization", "www-authenticate"})
    if (header_value(header, name)) return true;
  return false;
}

// The state of one request/response exchange with one URL (one hop).
struct Hop {
  // These pointers borrow from exchange, which outlives every callback of the hop.
  CURL* curl = nullptr;
  const url::Url* current = nullptr;
  const ResponseHandler* handler = nullptr;

  // Response head, gathered line by line.
  std::optional<std::string> location;
  // Reset at the end of each 1xx block, so headers of a 100 Continue never describe the final
  // response.
  std::optional<std::uint64_t> announced_length;
  bool chunked = false;
  bool head_done = false;
  std::optional<url::Url> redirect_target;
  bool stopped_by_handler = false;

  // Time-outs.
  std::chrono::milliseconds read_timeout{0};
  // One deadline shared by every hop of the exchange, checked only until a head is done.
  std::optional<Clock::time_point> head_deadline;
  bool request_sent = false;
  Clock::time_point last_activity;
  // Set only by on_progress when it ends the transfer; exchange prefers this text as the cause.
  const char* timeout_cause = nullptr;

  // Every header or body callback counts as activity and marks the request as sent.
  void touch() {
    request_sent = true;
    last_activity = Clock::now();
  }

  // The end of one header block: informational blocks are skipped, a
  // redirect that will be followed stops the exchange, anything else is the
  // response. Answers false to stop the transfer.
  bool end_of_head() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      location.reset();
      announced_length.reset();
      chunked = false;
      return true;
    }
    // A Location that is not valid UTF-8 is not parsed, and the 3xx becomes the response.
    if (is_followed_redirect(status) && location && is_valid_utf8(*location)) {
      // A Location that does not resolve is not followed: the 3xx is the answer.
      if (auto target = url::Url::parse(*location, current)) {
        redirect_target = std::move(target);
        return false;
      }
    }
    head_done = true;
    // The length stays none for chunked bodies, where Content-Length does not give the body's
    // size.
    ResponseHead head{static_cast<int>(status), std::nullopt, *current};
    if (status == 204 || status == 304)
      head.content_length = 0;  // such responses never carry a body
    else if (!chunked)
      head.content_length = announced_length;
    // A false from on_head ends the transfer before any body, and exchange then answers
    // StoppedByHandler.
    if (handler && handler->on_head && !handler->on_head(head)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    const std::size_t length = size * count;
    hop.touch();
    // Header lines after the head are trailers and change nothing.
    if (hop.head_done) return length;  // trailers
    const std::string_view line(data, length);
    // Each status line, including the one after a 1xx block, starts the block without a Location.
    if (line.starts_with("HTTP/")) {
      hop.location.reset();
    } else if (trim(line).empty()) {
      // Returning 0, less than the length, makes libcurl abort. exchange then goes by
      // redirect_target or stopped_by_handler rather than by the code.
      if (!hop.end_of_head()) return 0;
    } else if (const auto value = header_value(line, "location")) {
      hop.location = std::string(*value);
    } else if (const auto value = header_value(line, "content-length")) {
      // An unreadable length becomes none, not an error.
      hop.announced_length = parse_length(*value);
    } else if (const auto value = header_value(line, "transfer-encoding")) {
      // A substring test, so "gzip, chunked" counts as chunked.
      hop.chunked = ascii_lowercase(*value).find("chunked") != std::string::npos;
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    const std::size_t length = size * count;
    hop.touch();
    // Without an on_data the body is read and dropped.
    if (!hop.handler || !hop.handler->on_data) return length;
    if (!hop.handler->on_data(std::span(reinterpret_cast<const std::byte*>(data), length))) {
      hop.stopped_by_handler = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  // Called by libcurl at least once a second while it waits.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(self);
    // Checked before the deadlines, so when both apply the handler's stop wins and the exchange
    // answers StoppedByHandler.
    if (hop.handler && hop.handler->keep_going && !hop.handler->keep_going()) {
      hop.stopped_by_handler = true;
      return 1;
    }
    const auto now = Clock::now();
    // The total time-out only bounds the wait for the head; a body is then limited only by
    // read_timeout.
    if (hop.head_deadline && !hop.head_done && now >= *hop.head_deadline) {
      hop.timeout_cause = "operation timed out";
      return 1;
    }
    if (hop.read_timeout.count() == 0) return 0;
    if (!hop.request_sent) {
      // The read clock starts when the request has gone out: connecting has
      // its own time-out.
      curl_off_t sent = 0;
      // The read clock starts once libcurl reports a nonzero pre-transfer time, or earlier at the
      // first callback byte.
      curl_easy_getinfo(hop.curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
      if (sent > 0) hop.touch();
      return 0;
    }
    // With read_timeout at 30 s, 30 s without a header or body byte ends the transfer.
    if (now - hop.last_activity >= hop.read_timeout) {
      hop.timeout_cause = "operation timed out while reading";
      return 1;
    }
    return 0;
  }
};

struct CurlHandle {
  // curl_easy_init may answer null; exchange checks this before any use.
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// A libcurl string list: request headers, resolve and connect-to entries.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  // On a failed append the list built so far is kept, and the destructor still frees it.
  bool add(const std::string& header) {
    curl_slist* next = curl_slist_append(list, header.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

// The kind's phrase, then the URL in parentheses when one is known; the cause field is not part of
// this text.
std::string Error::text() const {
  std::string out;
  switch (kind) {
    case ErrorKind::Builder:
      out = "builder error";
      break;
    case ErrorKind::Send:
      out = "error sending request";
      break;
    case ErrorKind::Redirect:
      out = "error following redirect";
      break;
    case ErrorKind::Body:
      out = "error decoding response body";
      break;
  }
  if (url) out += " for url (" + *url + ")";
  return out;
}

struct Client::Impl {
  ClientOptions options;

  std::expected<Outcome, Error> exchange(const url::Url& target, const ResponseHandler& handler,
                                         bool no_body);
};

namespace {

// Options that stay the same for every hop of one exchange.
bool set_common_options(CURL* curl, const ClientOptions& options, CurlList& resolve, CurlList& connect_to,
                        char* error_buffer) {
  bool ok = true;
  // After the first failing option the rest are skipped, and ok stays false.
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  // A stopped transfer (a time-out or a handler's stop) must not wait for
  // the resolver thread: with a name server that never answers, glibc takes
  // 10 s, and every deadline of the caller would stretch to that.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A proxy's answer to CONNECT must not be taken for the server's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Hop::on_header);
  set(CURLOPT_WRITEFUNCTION, &Hop::on_body);
  set(CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
  set(CURLOPT_NOPROGRESS, 0L);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  // Zero leaves libcurl's own connect time-out in place.
  if (options.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // A given CA file replaces the default store: the CA path is cleared, so only that file's
  // certificates are trusted for verification.
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // The lists live in exchange because libcurl keeps pointing at them for every transfer on the
  // handle.
  for (const auto& entry : options.resolve)
    if (!resolve.add(entry)) return false;
  for (const auto& entry : options.connect_to)
    if (!connect_to.add(entry)) return false;
  if (resolve.list) set(CURLOPT_RESOLVE, resolve.list);
  if (connect_to.list) set(CURLOPT_CONNECT_TO, connect_to.list);
  return ok;
}

}  // namespace

std::expected<Outcome, Error> Client::Impl::exchange(const url::Url& target, const ResponseHandler& handler,
                                                     bool no_body) {
  const auto builder_error = [](const url::Url& at, std::string cause) {
    return std::unexpected(Error{ErrorKind::Builder, at.href(), std::move(cause)});
  };
  CurlHandle handle;
  if (!handle.curl) return builder_error(target, "could not create a transfer");
  // libcurl writes its detailed message here. It is cleared before each hop so that a message from
  // an earlier hop is never reported.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CurlList resolve;
  CurlList connect_to;
  if (!set_common_options(handle.curl, options, resolve, connect_to, error_buffer))
    return builder_error(target, "could not configure the transfer");

  std::optional<Clock::time_point> head_deadline;
  // Set once before the first hop, so all redirects draw on the same budget.
  if (options.total_timeout.count() > 0) head_deadline = Clock::now() + options.total_timeout;

  std::vector<url::Url> chain;
  url::Url current = target;
  // Once any hop leaves the origin, sensitive headers stay off for every later hop, even one that
  // returns to the first origin.
  bool cross_origin = false;
  for (;;) {
    // Checked for every hop, because a Location may name any scheme.
    if (current.scheme() != "http" && current.scheme() != "https")
      return builder_error(current, "URL scheme is not allowed");
    // A new list for each hop, kept alive until this hop's curl_easy_perform has returned.
    CurlList headers;
    for (const auto& header : options.headers) {
      if (cross_origin && is_sensitive_header(header)) continue;
      if (!headers.add(header)) return builder_error(current, "could not add a header");
    }
    Hop hop;
    hop.curl = handle.curl;
    hop.current = &current;
    hop.handler = &handler;
    hop.read_timeout = options.read_timeout;
    hop.head_deadline = head_deadline;
    error_buffer[0] = '\0';
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(handle.curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, current.href().c_str());
    set(CURLOPT_NOBODY, no_body ? 1L : 0L);
    set(CURLOPT_HTTPHEADER, headers.list);
    set(CURLOPT_HEADERDATA, &hop);
    set(CURLOPT_WRITEDATA, &hop);
    set(CURLOPT_XFERINFODATA, &hop);
    if (!ok) return builder_error(current, "could not configure the transfer");

    // The callbacks fill hop while this call runs, and every stop they make shows up here as a
    // failing code.
    const CURLcode code = curl_easy_perform(handle.curl);

    // A followed redirect is looked at before the code, which only reports the abort made in
    // end_of_head.
    if (hop.redirect_target) {
      chain.push_back(current);
      std::optional<std::string> stop;
      if (options.redirect_policy) stop = options.redirect_policy(*hop.redirect_target, chain);
      // chain counts the redirects taken. With max_redirects 2, the third redirect makes the size
      // 3 > 2 and stops; a negative maximum acts as 0.
      if (!stop && chain.size() > static_cast<std::size_t>(std::max(options.max_redirects, 0)))
        stop = "too many redirects";
      if (stop) return std::unexpected(Error{ErrorKind::Redirect, current.href(), std::move(*stop)});
      cross_origin = cross_origin || !same_origin(current, *hop.redirect_target);
      current = std::move(*hop.redirect_target);
      continue;
    }
    if (hop.stopped_by_handler) return Outcome::StoppedByHandler;
    // Success needs a head as well as CURLE_OK.
    if (code == CURLE_OK && hop.head_done) return Outcome::Completed;

    // The cause is, in order of preference, the hop's own time-out text, libcurl's detailed
    // message, then the generic text for the code.
    std::string cause = hop.timeout_cause ? hop.timeout_cause
                        : error_buffer[0] ? error_buffer
                                          : curl_easy_strerror(code);
    // Once the head has reached the handler, a failure is a body error and carries no URL.
    if (hop.head_done) return std::unexpected(Error{ErrorKind::Body, std::nullopt, std::move(cause)});
    return std::unexpected(Error{ErrorKind::Send, current.href(), std::move(cause)});
  }
}

Client::Client(ClientOptions options) : impl_(new Impl{std::move(options)}) { global_init(); }

Client::~Client() { delete impl_; }

std::expected<Outcome, Error> Client::get(const url::Url& target, const ResponseHandler& handler) {
  return impl_->exchange(target, handler, false);
}

std::expected<ResponseHead, Error> Client::head(const url::Url& target) {
  std::optional<ResponseHead> answer;
  ResponseHandler handler;
  handler.on_head = [&answer](const ResponseHead& head) {
    answer = head;
    return true;
  };
  auto outcome = impl_->exchange(target, handler, true);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Completed needs head_done, which is set just before on_head runs, and this on_head never stops
  // the transfer, so answer is always set here.
  if (!answer) internal_failure("HEAD exchange completed without a response head");
  return std::move(*answer);
}

}  // namespace karvo::http
