/*
 * Runs a Python HTTPS server as a child process and drives it through files in a private temporary
 * folder. Each route's body goes to its own file, and its settings become one JSON entry in a
 * routes table that is rewritten whole after every change. The constructor writes the table before
 * starting the child, then blocks until the child prints its port. requests() reads back the
 * request log the child appends to. The destructor gives the child end-of-input, then kills and
 * reaps it.
 */
#include "tests/support/https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "config/settings.h"
#include "platform/base/text.h"

extern char** environ;

namespace karvo::test {
namespace {

// The body travels as a file path, not inline. An announced_length replaces the length word.
// Delay, interval, stall and close_after are written only when set, so a missing key means off.
// For example, Route::bytes("hi") gives status 200, length "exact", chunk 16384 and none of the
// optional keys.
nlohmann::json route_json(const Route& route, const std::filesystem::path& body_file) {
  nlohmann::json out = {{"status", route.status}, {"body_file", body_file.string()}, {"chunk", route.chunk}};
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : route.headers) headers.push_back({name, value});
  out["headers"] = headers;
  if (route.announced_length)
    out["length"] = *route.announced_length;
  else
    out["length"] = route.length == Route::Length::Exact  ? "exact"
                    : route.length == Route::Length::None ? "none"
                                                          : "chunked";
  if (route.delay > 0) out["delay"] = route.delay;
  if (route.interval > 0) out["interval"] = route.interval;
  if (route.stall_after) {
    out["stall_after"] = *route.stall_after;
    out["stall"] = route.stall;
  }
  if (route.close_after) out["close_after"] = *route.close_after;
  return out;
}

}  // namespace

Route Route::bytes(std::string body, Length length) {
  Route route;
  route.body = std::move(body);
  route.length = length;
  return route;
}

Route Route::status_only(int status) {
  Route route;
  route.status = status;
  return route;
}

// The target goes in a Location header, and the status defaults to 302.
Route Route::redirect(std::string location, int status) {
  Route route;
  route.status = status;
  route.headers.emplace_back("Location", std::move(location));
  return route;
}

// Both names are lowercased before comparing, and the first match wins, so a repeated header
// answers only its first value.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_lowercase(key) == ascii_lowercase(name)) return value;
  return std::nullopt;
}

std::vector<std::string> HttpsServer::default_names() {
  const std::string domain(config::store_domain);
  const std::string bucket(config::download_bucket);
  const std::string s3(config::s3_domain);
  return {domain,
          "*." + domain,
          "a.b." + domain,
          bucket + ".s3." + s3,
          bucket + ".s3.eu-west-1." + s3,
          bucket + ".s3-eu-west-1." + s3,
          "other.example"};
}

// Names are joined with commas, so {"a", "b"} becomes "a,b". The table is written before the
// spawn, so routes.json already holds "{}" when the child starts.
HttpsServer::HttpsServer(std::vector<std::string> names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  write_routes();
  const std::string script = std::string(KARVO_SOURCE_DIR) + "/tests/support/https_server.py";
  const std::string dir = dir_.path().string();
  const std::string routes = (dir_.path() / "routes.json").string();
  const std::string log = (dir_.path() / "requests.log").string();
  // Debian's interpreter when it is there: a version-manager shim costs a
  // second per start.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python, script,  "--dir", dir,       "--routes",
                                   routes, "--log", log,     "--names", joined};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Its standard output tells the port; its standard input stays open for
  // as long as this process lives, so a test that dies leaves no server.
  int out[2];
  int in[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 copies on 0 and 1 are made
  // without the flag, so only those survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  const int spawned = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  keep_alive_ = in[1];
  if (spawned != 0) {
    ::close(out[0]);
    ::close(keep_alive_);
    throw std::runtime_error("could not start the test HTTPS server");
  }
  // Blocks until the child prints "PORT n". fclose also closes out[0]. Zero and values above 65535
  // count as failure.
  FILE* stream = ::fdopen(out[0], "r");
  unsigned port = 0;
  const bool ready = stream && std::fscanf(stream, "PORT %u", &port) == 1;
  if (stream) std::fclose(stream);
  // The child is killed and reaped so that a failed start leaves no zombie.
  if (!ready || port == 0 || port > 65535) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(keep_alive_);
    throw std::runtime_error("the test HTTPS server did not start");
  }
  port_ = static_cast<std::uint16_t>(port);
}

// Closing stdin first lets the server see end-of-input; SIGKILL and waitpid then make sure it is
// gone and reaped.
HttpsServer::~HttpsServer() {
  if (keep_alive_ >= 0) ::close(keep_alive_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

http::ClientOptions HttpsServer::client_options() const {
  http::ClientOptions options;
  apply(options);
  return options;
}

void HttpsServer::apply(http::ClientOptions& options) const {
  options.ca_file = ca_file().string();
  // Any host, any port: the connection goes here, the URL stays as it is.
  options.connect_to = {"::127.0.0.1:" + std::to_string(port_)};
}

// Every call writes a new numbered body file (body-0, body-1, …). Routing the same path again
// replaces its map entry, while the old body file stays on disk.
void HttpsServer::route(const std::string& path, const Route& route) {
  const auto body_file = dir_.path() / ("body-" + std::to_string(body_files_++));
  write_file(body_file, route.body);
  route_json_[path] = route_json(route, body_file).dump();
  write_routes();
}

void HttpsServer::write_routes() const {
  // Written beside and renamed, so the server never reads half a table.
  const auto file = dir_.path() / "routes.json";
  const auto temporary = dir_.path() / "routes.json.tmp";
  // The object is assembled from entries that are already dumped. Only the path key is escaped,
  // through json. The map keeps keys sorted, for example {"/a":…,"/b":…}.
  std::string table = "{";
  for (const auto& [path, entry] : route_json_)
    table += (table.size() > 1 ? "," : "") + nlohmann::json(path).dump() + ":" + entry;
  write_file(temporary, table + "}");
  std::filesystem::rename(temporary, file);
}

std::vector<LoggedRequest> HttpsServer::requests() const {
  std::vector<LoggedRequest> out;
  std::istringstream lines(read_file(dir_.path() / "requests.log"));
  for (std::string line; std::getline(lines, line);) {
    // Each log line is one JSON object whose headers are [name, value] pairs. A malformed line
    // makes parse throw.
    const auto entry = nlohmann::json::parse(line);
    LoggedRequest request{entry["method"], entry["host"], entry["path"], {}};
    for (const auto& header : entry["headers"]) request.headers.emplace_back(header[0], header[1]);
    out.push_back(std::move(request));
  }
  return out;
}

}  // namespace karvo::test
