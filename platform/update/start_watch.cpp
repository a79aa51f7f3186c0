#include "platform/update/start_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/base/child_process.h"
#include "platform/base/os_error.h"

namespace karvo::update {
namespace {

// All the watcher needs, made before the fork: after it, in a copy of a
// process with many threads, only async-signal-safe calls are allowed (no
// allocation).
struct Plan {
  const char* target;
  const char* kept;
  const char* folder;
  char* const* argv;
  int report;  // the pipe's reading end
  int lock;    // the kept folder's lock
  int program_fd;  // a pidfd of the process that execs the new program, or -1
  pid_t program;
  long bound_ms;
};

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// Every descriptor but the standard ones and `keep` goes: a copy of the
// launcher's lock on its data folder, its display connection or a socket
// would keep them alive for as long as the watcher waits.
void close_all_but(int (&keep)[3]) {
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (const int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// True once the new program has written its byte; false when the pipe
// closed unwritten, the new program ended without a word, or the bound
// passed. The pipe alone does not tell the end: a process that the new
// program left behind (one it forked, the image runtime's mount helper) may
// still hold a copy of its writing end.
bool new_program_reported(const Plan& plan) {
  const long deadline = now_ms() + plan.bound_ms;
  for (;;) {
    const long left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd ready[2] = {{plan.report, POLLIN, 0}, {plan.program_fd, POLLIN, 0}};
    const int polled = ::poll(ready, plan.program_fd >= 0 ? 2 : 1, static_cast<int>(std::min(left, 60'000L)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return false;
    if (polled == 0) continue;
    // A byte written just before the end is in the pipe, and seen with it.
    if (ready[0].revents == 0) return false;
    char byte = 0;
    const ssize_t got = ::read(plan.report, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1;
  }
}

// The new program goes (it may still run, silent, or have closed the pipe
// itself), and is waited for: its lock on the data folder and its name on
// the session bus go with it, before the previous program starts.
void end_new_program(const Plan& plan) {
  if (plan.program_fd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, plan.program_fd, SIGKILL, nullptr, 0);
    pollfd ended{plan.program_fd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // Without pidfds: the process is the watcher's parent for as long as it runs.
  const timespec pause{0, 10'000'000};
  while (::getppid() == plan.program) {
    ::kill(plan.program, SIGKILL);
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void watch(Plan plan) {
  default_signal_handling();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int keep[3] = {plan.report, plan.lock, plan.program_fd};
  close_all_but(keep);

  if (new_program_reported(plan)) {
    (void)::unlink(plan.kept);
    (void)::rmdir(plan.folder);
    ::_exit(0);
  }
  end_new_program(plan);
  if (::rename(plan.kept, plan.target) != 0) ::_exit(1);  // the previous program stays where it is
  (void)::rmdir(plan.folder);
  ::execv(plan.target, plan.argv);
  ::_exit(127);
}

}  // namespace

Result<StartWatch> StartWatch::begin(const KeptProgram& kept, const std::vector<std::string>& args,
                                     std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error());
  OwnedFd report_read(ends[0]);
  OwnedFd report_write(ends[1]);
  struct stat pipe_info {};
  if (::fstat(report_write.get(), &pipe_info) != 0) return fail(last_os_error());

  const std::string target = kept.target().native();
  const std::string kept_path = kept.path().native();
  const std::string folder = kept.path().parent_path().native();
  std::vector<std::string> arg_texts = args;
  if (arg_texts.empty()) arg_texts.push_back(target);
  std::vector<char*> argv;
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t self = ::getpid();
  OwnedFd program_fd(static_cast<int>(::syscall(SYS_pidfd_open, self, 0)));
  const Plan plan{target.c_str(), kept_path.c_str(), folder.c_str(), argv.data(), report_read.get(), kept.lock(),
                  program_fd.get(), self, static_cast<long>(bound.count())};

  // Closed by the watcher with the rest of its copies: the new program must
  // not find the data folder's lock still held by the watcher.
  int settled[2];
  if (::pipe2(settled, O_CLOEXEC) != 0) return fail(last_os_error());
  OwnedFd settled_read(settled[0]);
  OwnedFd settled_write(settled[1]);

  // Blocked until the watcher has set the handlers back: a signal must not
  // run one of the launcher's handlers there.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t watcher = ::fork();
  if (watcher == 0) watch(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (watcher < 0) return fail(os_error_text(fork_error));
  settled_write.reset();
  char byte = 0;
  while (::read(settled_read.get(), &byte, 1) < 0 && errno == EINTR) {
  }

  // The writing end alone crosses the exec.
  if (::fcntl(report_write.get(), F_SETFD, 0) != 0) {
    const std::string error = last_os_error();
    StartWatch abandoned(watcher, std::move(report_write), {});
    return fail(error);
  }
  std::string entry = std::string(kStartReportVariable) + "=" + std::to_string(report_write.get()) + ":" +
                      std::to_string(pipe_info.st_ino);
  return StartWatch(watcher, std::move(report_write), std::move(entry));
}

void StartWatch::stop() {
  if (watcher_ > 0) {
    ::kill(watcher_, SIGKILL);
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
  }
  report_.reset();
}

}  // namespace karvo::update
