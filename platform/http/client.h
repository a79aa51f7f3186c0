#pragma once
// A small HTTP client on libcurl for the launcher's requests: game downloads,
// the store probe and the self-update facility's manifest and package.
//
// Redirects are followed by hand: every Location is resolved by the launcher's
// URL parser against the URL that answered and handed to the redirect policy
// with the chain so far, so that the policy sees the same URL the next request
// goes to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/url/url.h"

namespace karvo::http {

// Answers none to follow the redirect, or the message with which to stop.
// `chain` holds every URL requested so far, the one that answered included.
using RedirectPolicy =
    std::function<std::optional<std::string>(const url::Url& target, std::span<const url::Url> chain)>;

struct ClientOptions {
  std::string user_agent;                          // empty: no User-Agent header
  std::vector<std::string> headers;                // extra request headers, "Name: value"
  std::chrono::milliseconds connect_timeout{0};    // 0: libcurl's default
  std::chrono::milliseconds read_timeout{0};       // longest wait for the response and each further piece; 0: none
  std::chrono::milliseconds total_timeout{0};      // whole exchange up to the response head; 0: none
  int max_redirects = 10;                          // the most followed, with a policy or without
  RedirectPolicy redirect_policy;                  // when set, also judges each redirect
  // Trust and name overrides for tests; the program leaves them empty and
  // uses the system's CA bundle and resolver.
  std::string ca_file;
  std::vector<std::string> resolve;                // CURLOPT_RESOLVE entries "host:port:address"
  // CURLOPT_CONNECT_TO entries "host:port:connect-host:connect-port": the URL,
  // the Host header and the TLS name stay, only the connection goes elsewhere.
  std::vector<std::string> connect_to;
};

enum class ErrorKind { Builder, Send, Redirect, Body };

struct Error {
  ErrorKind kind;
  std::optional<std::string> url;  // the address concerned, when there is one
  std::string cause;               // detail for diagnostics; not part of the text
  // "error sending request for url (https://…)" and the like.
  std::string text() const;
};

struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // when the server announced it exactly
  url::Url url;                                  // the URL that answered
};

// Receives a response. `on_head` is called once; answering false ends the
// exchange without reading the body. `on_data` is called for each piece of
// the body; answering false ends the exchange (the caller keeps its reason).
// `keep_going` is asked at least once a second for as long as the exchange
// lasts, also while nothing arrives; answering false ends it the same way.
struct ResponseHandler {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::span<const std::byte>)> on_data;
  std::function<bool()> keep_going = {};
};

enum class Outcome { Completed, StoppedByHandler };

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and streams the response into `handler`, blocking the
  // calling thread. Errors come as Error; a handler that stops the exchange
  // gives Outcome::StoppedByHandler.
  std::expected<Outcome, Error> get(const url::Url& target, const ResponseHandler& handler);
  std::expected<ResponseHead, Error> head(const url::Url& target);

 private:
  struct Impl;
  Impl* impl_;
};

// "Not Found" for 404; "<unknown status code>" for a number without a phrase.
std::string reason_phrase(int status);

}  // namespace karvo::http
