// Download speed and memory of the install pipeline's download step (HTTPS,
// SHA-256 of every piece, written to the partial file) against curl writing
// the same file, and curl piped into sha256sum, from the same local server in
// the same run.
//
//   download_bench [--mib N] [--small-mib N] [--runs N] [--dir PATH]
//
// The server is a small HTTPS file server in this program (OpenSSL, one
// thread per connection, 1 MiB writes); `curl -o /dev/null` shows what it
// and TLS can deliver, so the other figures can be read against it. Our
// download runs in a child process of its own, so that its peak resident
// memory is its own: it is measured for two file sizes to show that it does
// not grow with the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/app.h"
#include "src/download.h"
#include "src/install.h"
#include "src/shared.h"

namespace fs = std::filesystem;
using namespace karvo;

namespace {

// Settings read by main from flag/value pairs: mib and small_mib size the two served files, runs
// is how many timed rounds each file gets, and dir holds the certificate, key, served files and
// outputs.
struct Options {
  std::uint64_t mib = 1024;
  std::uint64_t small_mib = 256;
  int runs = 3;
  fs::path dir = fs::temp_directory_path() / "karvo-download-bench";
};

// Host name every client asks for and the certificate is issued to; --connect-to (curl) and
// connect_to (our client) send the connection to the loopback server whatever the name resolves
// to.
const char* const host = "karvo.gg";

// ---- the server ---------------------------------------------------------

// CPU seconds of the last connection's serving thread: when it comes close to
// a transfer's wall time, the server is what limits it.
std::atomic<double> last_server_cpu{0};

// CPU time used so far by the calling thread alone; each connection has its own thread, so at the
// end of serve_connection this is that connection's whole serving cost.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Takes root by value because the thread is detached and must not refer to the caller's path.
void serve_connection(SSL_CTX* context, int fd, fs::path root) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    // Headers may arrive over several TLS records, so reads accumulate until the blank line that
    // ends them appears or the peer stops sending.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The request target lies between the first two spaces: for "GET /big.bin HTTP/1.1", start is
    // 4 and path is "/big.bin".
    const auto start = request.find(' ') + 1;
    const auto path = request.substr(start, request.find(' ', start) - start);
    // The leading slash is dropped so the path joins below root instead of replacing it:
    // "/big.bin" opens root/big.bin.
    const int file = ::open((root / path.substr(1)).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, missing.data(), static_cast<int>(missing.size()));
    } else {
      // Size comes from seeking to the end, then the file is rewound so the read loop starts at
      // byte 0.
      const auto size = static_cast<std::uint64_t>(::lseek(file, 0, SEEK_END));
      ::lseek(file, 0, SEEK_SET);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      // 1 << 20 = 1048576 bytes; each chunk read goes out in one SSL_write.
      std::vector<char> chunk(1 << 20);
      for (;;) {
        const ssize_t n = ::read(file, chunk.data(), chunk.size());
        if (n <= 0) break;
        // A failed write means the client is gone, so sending stops there.
        if (SSL_write(ssl, chunk.data(), static_cast<int>(n)) <= 0) break;
      }
      ::close(file);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  // Overwritten by every connection, so it holds whichever finished last; measure reads it right
  // after the curl -o /dev/null run.
  last_server_cpu = thread_cpu_seconds();
}

// Listens on 127.0.0.1; answers the port.
std::uint16_t start_server(const fs::path& root, const fs::path& cert, const fs::path& key) {
  // One TLS context shared by every connection thread; it is never freed and lives as long as the
  // process.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from value-initialisation, so bind lets the kernel pick a free port, which
  // getsockname then reads back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  // The accept loop runs on a detached thread until the process exits, and each connection gets a
  // detached thread of its own, so transfers never queue behind each other.
  std::thread([=] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve_connection, context, fd, root).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

// ---- the clients --------------------------------------------------------

struct Run {
  // Wall-clock time from before fork to after the child was reaped.
  double seconds = 0;
  // ru_maxrss of the reaped child, in KiB as Linux reports it.
  long max_rss_kib = 0;
  // Exit code, or 128 when the child did not exit normally, so any abnormal end counts as a
  // failure in measure.
  int status = 0;
};

// Runs a command through /bin/sh and measures it with its children.
Run timed(const std::vector<std::string>& argv) {
  // execvp needs a null-terminated array of char*; the pointers point into argv's strings, which
  // stay alive until the child has exec'd.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before fork, so fork and exec costs fall on every contender alike.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    // Reached only if exec failed; _Exit skips atexit handlers and does not flush the stdio
    // buffers copied from the parent.
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.max_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

// Strips trailing newlines, spaces and dashes, so sha256sum's "HEX  -" line and fetch's "HEX" line
// compare as the same hex text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '-')) text.pop_back();
  return text;
}

// The child: the launcher's download step into `out`, digest to stdout.
int fetch(const std::string& address, const fs::path& out, const std::string& ca_file,
          const std::string& port) {
  // Builds what download_to_partial is given: an App managing a Shared rooted at the output's
  // folder and an InstallEnvironment.
  App app;
  auto shared = std::make_shared<Shared>(out.parent_path(), LibraryState{});
  app.manage(shared);
  auto environment = std::make_shared<InstallEnvironment>();
  // Points the HTTP client at the generated certificate and at the loopback port, as curl's
  // --cacert and --connect-to do, so the URL keeps the certificate's host name.
  environment->adjust_client = [&](http::ClientOptions& options) {
    options.ca_file = ca_file;
    options.connect_to = {"::127.0.0.1:" + port};
  };
  app.manage(environment);
  InstallRequest request;
  request.gameId = "bench";
  request.url = *url::Url::parse(address);
  // Never set, so the download runs to its end.
  std::atomic<bool> cancel{false};
  auto digest = download_to_partial(app, *shared, request, cancel, out);
  if (!digest) {
    std::fprintf(stderr, "download failed: %s\n", digest.error().c_str());
    return 1;
  }
  // The digest alone on stdout; the parent redirects it to digest.txt and compares it with
  // sha256sum's.
  std::printf("%s\n", digest->c_str());
  return 0;
}

// Keeps an existing file of exactly mib << 20 bytes (256 gives 268435456), so repeated runs skip
// writing it.
void make_file(const fs::path& path, std::uint64_t mib) {
  if (fs::exists(path) && fs::file_size(path) == mib << 20) return;
  // Seeded with the size, so a given size always yields the same bytes.
  std::mt19937_64 random(mib);
  // (1 << 20) / 8 = 131072 words, one MiB per block.
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

// Takes a copy so sorting leaves the caller's order alone; with an even count it returns the upper
// middle, e.g. four runs give the third smallest. It needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // With --fetch and four arguments the program is the measured child and only downloads;
  // otherwise it drives the whole benchmark.
  if (argc == 6 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3], argv[4], argv[5]);
  Options options;
  // Flags are read in pairs; an unknown flag is skipped together with its value, and a trailing
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib")
      options.mib = std::stoull(argv[i + 1]);
    else if (flag == "--small-mib")
      options.small_mib = std::stoull(argv[i + 1]);
    else if (flag == "--runs")
      options.runs = std::stoi(argv[i + 1]);
    else if (flag == "--dir")
      options.dir = argv[i + 1];
  }
  const fs::path dir = options.dir;
  fs::create_directories(dir / "www");
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  // A new self-signed P-256 certificate for the host name is made on every run; if the openssl
  // command fails, main returns 1.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key.string() +
      " -out " + cert.string() +
      " -days 2 -subj /CN=karvo.gg -addext subjectAltName=DNS:karvo.gg 2>/dev/null";
  if (std::system(make_cert.c_str()) != 0) return 1;
  std::printf("making the files (%llu MiB and %llu MiB)...\n", static_cast<unsigned long long>(options.mib),
              static_cast<unsigned long long>(options.small_mib));
  make_file(dir / "www" / "big.bin", options.mib);
  make_file(dir / "www" / "small.bin", options.small_mib);

  const std::uint16_t port = start_server(dir / "www", cert, key);
  const std::string port_text = std::to_string(port);
  // Path of this executable, so measure can start it again with --fetch.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const auto curl = [&](const std::string& file, const std::string& out) {
    return std::vector<std::string>{"curl",
                                    "-sS",
                                    "--fail",
                                    "--cacert",
                                    cert.string(),
                                    "--connect-to",
                                    "::127.0.0.1:" + port_text,
                                    "-o",
                                    out,
                                    std::string("https://") + host + "/" + file};
  };
  const auto out = dir / "out.bin";
  const auto digest_file = dir / "digest.txt";

  // Seconds per run for each contender, the server thread's CPU after each curl -o /dev/null, and
  // the largest RSS our child reached over all runs.
  struct Figures {
    std::vector<double> ours, curl_file, curl_sha, curl_null, server_cpu;
    long ours_rss = 0;
  };
  // Every timed run starts with its output gone and nothing dirty left by the
  // run before it, so that no run pays for another's write-back or discard.
  const auto settle = [&] {
    fs::remove(out);
    ::sync();
  };
  // Each round runs curl to a file, curl through sha256sum, curl to /dev/null and then our
  // download, each after settle, and checks every status, the digest and the file size.
  const auto measure = [&](const std::string& file, std::uint64_t mib) {
    Figures figures;
    for (int run = 0; run < options.runs; ++run) {
      settle();
      auto c = timed(curl(file, out.string()));
      figures.curl_file.push_back(c.seconds);
      settle();
      // sha256sum of the same bytes gives the reference digest our run must match.
      auto cs =
          timed({"/bin/sh", "-c",
                 "curl -sS --fail --cacert '" + cert.string() + "' --connect-to ::127.0.0.1:" + port_text +
                     " -o - https://" + host + "/" + file + " | sha256sum > '" + digest_file.string() + "'"});
      figures.curl_sha.push_back(cs.seconds);
      const std::string expected = slurp(digest_file);
      settle();
      auto n = timed(curl(file, "/dev/null"));
      figures.curl_null.push_back(n.seconds);
      // Read just after the /dev/null transfer, so this is the serving thread's CPU for the
      // transfer that writes nothing to disk.
      figures.server_cpu.push_back(last_server_cpu);
      settle();
      auto ours = timed({"/bin/sh", "-c",
                         "'" + self + "' --fetch https://" + host + "/" + file + " '" + out.string() + "' '" +
                             cert.string() + "' " + port_text + " > '" + digest_file.string() + "'"});
      figures.ours.push_back(ours.seconds);
      // RSS keeps the worst run, not the median.
      figures.ours_rss = std::max(figures.ours_rss, ours.max_rss_kib);
      const std::string got = slurp(digest_file);
      // Any nonzero status, a digest differing from sha256sum's, or an output of the wrong size
      // ends the program with 1.
      if (c.status || cs.status || n.status || ours.status || got != expected ||
          fs::file_size(out) != mib << 20) {
        std::fprintf(stderr,
                     "run failed: curl %d, curl|sha256sum %d, curl null %d, ours %d, digests %s / %s\n",
                     c.status, cs.status, n.status, ours.status, got.c_str(), expected.c_str());
        std::exit(1);
      }
    }
    fs::remove(out);
    return figures;
  };

  const auto report = [&](const char* name, std::uint64_t mib, const Figures& f) {
    // Decimal megabytes: 1024 MiB is 1073741824 bytes, 1073.7 MB, so a 1.000 s run prints 1074
    // MB/s.
    const double mb = static_cast<double>(mib << 20) / 1e6;
    const double ours = median(f.ours), file = median(f.curl_file), sha = median(f.curl_sha),
                 null = median(f.curl_null);
    std::printf("\n%s file, %llu MiB, median of %d runs:\n", name, static_cast<unsigned long long>(mib),
                options.runs);
    std::printf("  %-34s %7.3f s  %7.0f MB/s  (server thread CPU %.3f s)\n",
                "curl -o /dev/null (server + TLS)", null, mb / null, median(f.server_cpu));
    std::printf("  %-34s %7.3f s  %7.0f MB/s\n", "curl -o FILE", file, mb / file);
    std::printf("  %-34s %7.3f s  %7.0f MB/s\n", "curl -o - | sha256sum", sha, mb / sha);
    std::printf("  %-34s %7.3f s  %7.0f MB/s  max RSS %ld KiB\n", "launcher: download + SHA-256 + write",
                ours, mb / ours, f.ours_rss);
    const auto runs = [](const std::vector<double>& v) {
      std::string text;
      // Each time is cut to five characters of to_string's six decimals: 1.234567 prints as 1.234,
      // 12.345678 as 12.34.
      for (const double x : v) text += (text.empty() ? "" : " ") + std::to_string(x).substr(0, 5);
      return text;
    };
    std::printf("  every run, curl -o FILE: %s; launcher: %s\n", runs(f.curl_file).c_str(),
                runs(f.ours).c_str());
    std::printf("  ratio launcher / curl -o FILE:          %.2f (below 1 is faster)\n", ours / file);
    std::printf("  ratio launcher / curl | sha256sum:      %.2f\n", ours / sha);
  };

  const Figures big = measure("big.bin", options.mib);
  const Figures small = measure("small.bin", options.small_mib);
  report("large", options.mib, big);
  report("small", options.small_mib, small);
  // Big over small peak RSS; near 1 means memory does not grow with the file, e.g. equal peaks for
  // 1024 MiB and 256 MiB give 1.00.
  std::printf("\nlauncher max RSS: %ld KiB for %llu MiB, %ld KiB for %llu MiB (ratio %.2f)\n", small.ours_rss,
              static_cast<unsigned long long>(options.small_mib), big.ours_rss,
              static_cast<unsigned long long>(options.mib),
              static_cast<double>(big.ours_rss) / static_cast<double>(small.ours_rss));
  return 0;
}
