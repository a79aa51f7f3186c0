#pragma once
// Programs started as independent children: a process group of their own, the
// null device as standard input, output and error, no other descriptor of the
// launcher, default handling of every signal the launcher handles or of
// SIGPIPE, no blocked signal, and the open-file limits the launcher itself
// was started with (see open_file_limit.h).
#include <sys/types.h>

#include <expected>

namespace karvo {

// Starts `program`, with its path as its only argument and the launcher's
// environment, in the folder `folder`. Answers its process id, or the errno
// of the failure, a failed exec included. The caller reaps the child.
std::expected<pid_t, int> start_program(const char* program, const char* folder);

// In a child of the launcher, before its exec: the launcher's handlers must
// not run there, on memory it may share with the launcher, so every handled
// signal goes back to the default, as the exec would do anyway. Ignored
// signals stay ignored across the exec, but SIGPIPE, which the launcher
// ignores for itself, a program expects to end it. Async-signal-safe.
void default_signal_handling();

// Waits for the child `pid`, and for that child alone, on a detached thread
// that ends with it, and drops its exit status: the launcher never waits on
// the thread that starts a program. False when no thread could be started.
bool reap_in_background(pid_t pid);

}  // namespace karvo
