// The start-up probe when name resolution never answers: a private mount and
// network namespace whose resolver file names a UDP port on loopback that
// takes queries and never replies, so glibc waits its full time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "src/store.h"
#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

constexpr int kNoNamespaces = 77;

// Runs in a child process: from here on the process has its own view of
// /etc and its own network, and the probe uses the system's resolver and
// trust store as in the program.
[[noreturn]] void probe_with_silent_resolver(const test::TempDir& files, int report) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) std::_Exit(kNoNamespaces);
  const auto bind_over = [](const std::filesystem::path& file, const char* target) {
    return ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  };
  // With loopback alone glibc's AI_ADDRCONFIG refuses every name at once;
  // one documentation address (to which nothing is sent) makes it ask.
  const int network = std::system(
      "ip link set lo up && ip link add karvo0 type veth peer name karvo1 && "
      "ip addr add 192.0.2.1/32 dev karvo0 && ip link set karvo0 up && ip link set karvo1 up");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || network != 0 ||
      !bind_over(files / "hosts", "/etc/hosts") || !bind_over(files / "resolv.conf", "/etc/resolv.conf"))
    std::_Exit(1);

  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(1);

  const auto start = std::chrono::steady_clock::now();
  const FirstPage page = probe_first_page("https://store.karvo.gg/library/", probe_client_options());
  const long long waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const bool offline = page == FirstPage{AppPage{"index.html"}};
  const long long message[2] = {offline, waited};
  std::_Exit(::write(report, message, sizeof message) == sizeof message ? 0 : 1);
}

TEST(ProbeWithASilentResolver, GivesUpAfterFourSeconds) {
  test::TempDir files;
  test::write_file(files / "hosts", "127.0.0.1 localhost\n");
  test::write_file(files / "resolv.conf", "nameserver 127.0.0.1\n");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) probe_with_silent_resolver(files, report[1]);
  ::close(report[1]);
  long long message[2] = {};
  const auto got = ::read(report[0], message, sizeof message);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "no namespaces here";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof message)) << "the probe's process failed";
  EXPECT_TRUE(message[0]) << "the store counts as unreachable";
  // glibc alone would wait 5 s twice; the probe's 4 s must hold.
  EXPECT_LT(message[1], 7000) << "waited " << message[1] << " ms";
}

}  // namespace
}  // namespace karvo
