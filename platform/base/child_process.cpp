#include "platform/base/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/open_file_limit.h"

extern char** environ;

namespace karvo {
namespace {

struct Start {
  const char* program;
  char* const* argv;
  const char* folder;
  volatile int* error;  // set by the child when it fails before or at the exec
};

[[noreturn]] void child_failed(Start& start) {
  *start.error = errno;
  ::_exit(127);
}

// The child, on memory shared with the parent's thread, which waits until the
// exec or the exit (CLONE_VFORK): async-signal-safe calls only. posix_spawn
// works the same way, but has no way to set a resource limit.
int child_main(void* raw) {
  Start& start = *static_cast<Start*>(raw);
  default_signal_handling();
  if (::setpgid(0, 0) != 0) child_failed(start);
  restore_open_file_limit();
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || (in != 0 && ::dup2(in, 0) < 0)) child_failed(start);
  const int out = ::open("/dev/null", O_WRONLY);
  if (out < 0 || (out != 1 && ::dup2(out, 1) < 0) || (out != 2 && ::dup2(out, 2) < 0)) child_failed(start);
  ::closefrom(3);
  if (::chdir(start.folder) != 0) child_failed(start);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(start.program, start.argv, environ);
  child_failed(start);
}

constexpr std::size_t child_stack_size = 256 * 1024;

// Never waitpid(-1): GLib and the web engine wait for their own children, and
// a status taken from under them is lost to them.
void wait_for_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ThreadSanitizer follows a clone only as a fork: the child it sets up must
// not share the parent's memory. It then works on a copy, and its error still
// reaches the parent through the shared mapping.
#if defined(__SANITIZE_THREAD__)
constexpr int shared_memory = 0;
#else
constexpr int shared_memory = CLONE_VM;
#endif

}  // namespace

void default_signal_handling() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
    if (action.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
}

std::expected<pid_t, int> start_program(const char* program, const char* folder) {
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  // The child's stack, with room for its error at the bottom; shared, so that
  // the error reaches the parent whether or not the child shares its memory.
  void* mapping = ::mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(errno);
  volatile int* error = static_cast<int*>(mapping);
  *error = 0;
  Start start{path.c_str(), argv, folder, error};

  // Blocked until the child has set its handlers back: a signal must not run
  // one of the launcher's handlers on the child's side.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_main, static_cast<char*>(mapping) + child_stack_size,
                            shared_memory | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const int child_error = *error;
  ::munmap(mapping, child_stack_size);

  if (pid < 0) return std::unexpected(clone_error);
  if (child_error != 0) {
    wait_for_child(pid);
    return std::unexpected(child_error);
  }
  return pid;
}

bool reap_in_background(pid_t pid) {
  try {
    std::thread(wait_for_child, pid).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace karvo
