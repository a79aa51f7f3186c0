#pragma once
// Children that the process has before it has started any of its own. A
// restart after an update replaces the program image in the same process:
// the games and web-engine helpers that the old image started stay its
// children, but the threads and event sources that waited for them went
// with the old image, so nothing would ever collect them once they end.
#include <sys/types.h>

#include <vector>

namespace karvo {

// The process's children now, as the kernel lists them for each of its
// threads; none when the system does not list them.
std::vector<pid_t> current_children();

// Waits for each child the process has now, each on a thread of its own that
// waits for that one child alone (see reap_in_background), so that a child
// started later, and waited for by whoever started it, is never taken from
// them. Call it first thing, before anything can start a child.
void reap_inherited_children();

}  // namespace karvo
