#include "platform/base/inherited_children.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace karvo {
namespace {

// A child that ends with `status` once the pipe `gate` is closed by this
// process, or at once without a gate.
pid_t start_child(int status, const int* gate = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char byte;
    if (gate) {
      ::close(gate[1]);
      while (::read(gate[0], &byte, 1) > 0) {
      }
    }
    ::_exit(status);
  }
  return pid;
}

// Until the child has ended, without collecting it.
void wait_until_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

bool collected(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The children the process had (one still running, one ended and not yet
// collected) are collected; a child started afterwards is left to whoever
// waits for it, with its exit status.
TEST(InheritedChildren, CollectsTheChildrenItHadAndNoOther) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t running = start_child(3, gate);
  ::close(gate[0]);
  const pid_t ended = start_child(4);
  ASSERT_GT(running, 0);
  ASSERT_GT(ended, 0);
  wait_until_ended(ended);
  EXPECT_THAT(current_children(), ::testing::UnorderedElementsAre(running, ended));

  reap_inherited_children();
  const pid_t later = start_child(7);
  ASSERT_GT(later, 0);
  wait_until_ended(later);
  ::close(gate[1]);  // now the running one ends too

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(collected(running) && collected(ended)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(collected(running));
  EXPECT_TRUE(collected(ended));

  int status = 0;
  ASSERT_EQ(::waitpid(later, &status, 0), later) << "the later child was taken from its waiter";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace karvo
