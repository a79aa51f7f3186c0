#pragma once
// The open-file limit: raised for the launcher itself at start-up, and given
// back as it was to every program the launcher starts, which must not inherit
// a soft limit that select() or a close-every-descriptor loop cannot cope with.
namespace karvo {

// Records the limits the process was started with, then raises the soft
// open-file limit to the hard one. A failure keeps the limit as it was.
void raise_open_file_limit();

// Sets the soft and hard open-file limits recorded by raise_open_file_limit;
// nothing when none were recorded. Async-signal-safe: a child calls it
// between its start and its exec.
void restore_open_file_limit() noexcept;

}  // namespace karvo
