// The program's entry: everything else happens in run (src/lib.cpp), which
// ends the process itself.
#include <sys/resource.h>

#include "platform/base/os_error.h"

namespace karvo {

[[noreturn]] void run();

// The window's web engine and the install tasks open many files at once, and
// desktops start programs with a soft open-file limit far below the hard one:
// take what the system allows, as long-running desktop programs do. Nothing
// depends on it for correctness (folder trees are walked with a bounded number
// of descriptors); a failure keeps the limit as it was.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

[[noreturn]] void main_entry() {
  raise_open_file_limit();
  run();
}

}  // namespace karvo

int main() { karvo::main_entry(); }
