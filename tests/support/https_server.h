#pragma once
// A real HTTPS server on 127.0.0.1 for tests (tests/support/https_server.py),
// with a certificate authority made for the test. Clients reach it by trusting
// ca_file() and sending every connection to it (client_options()), so URLs
// keep their real host names and port 443.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {

// What the server answers for one path.
struct Route {
  enum class Length { Exact, None, Chunked };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double delay = 0;  // seconds before the head is sent
  // Exact: Content-Length; None: no length, the body ends when the connection
  // closes; Chunked: chunked transfer coding.
  Length length = Length::Exact;
  std::optional<std::uint64_t> announced_length;  // a Content-Length of this value instead
  std::size_t chunk = 16384;                      // bytes per write
  double interval = 0;                            // seconds between writes
  std::optional<std::uint64_t> stall_after;       // sleep `stall` seconds after this many bytes
  double stall = 0;
  std::optional<std::uint64_t> close_after;  // hang up after this many bytes

  static Route bytes(std::string body, Length length = Length::Exact);
  static Route status_only(int status);
  static Route redirect(std::string location, int status = 302);
};

struct LoggedRequest {
  std::string method;
  std::string host;  // the Host header
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;  // any case
};

class HttpsServer {
 public:
  // The certificate covers `names` (and 127.0.0.1); default_names() serves the
  // store domain, some of its subdomains, the download bucket's hosts and
  // other.example.
  explicit HttpsServer(std::vector<std::string> names = default_names());
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  static std::vector<std::string> default_names();

  std::uint16_t port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // Trust in the test authority and every connection sent to this server.
  http::ClientOptions client_options() const;
  void apply(http::ClientOptions& options) const;

  // Sets what `path` answers ("/a/b", or "//host/a/b" for one host only).
  void route(const std::string& path, const Route& route);
  std::vector<LoggedRequest> requests() const;

 private:
  void write_routes() const;

  TempDir dir_;
  pid_t pid_ = -1;
  int keep_alive_ = -1;  // the write end of the server's standard input
  std::uint16_t port_ = 0;
  int body_files_ = 0;
  std::map<std::string, std::string> route_json_;  // path → its entry of the table
};

// "https://" + host + path.
inline std::string https_url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

}  // namespace karvo::test
