// The program's entry: everything else happens in run (src/lib.cpp), which
// ends the process itself.
#include "platform/base/inherited_children.h"
#include "platform/base/open_file_limit.h"
#include "platform/update/start_report.h"

namespace karvo {

[[noreturn]] void run();

// The window's web engine and the install tasks open many files at once, and
// desktops start programs with a soft open-file limit far below the hard one:
// take what the system allows, as long-running desktop programs do. Nothing
// depends on it for correctness (folder trees are walked with a bounded number
// of descriptors). The programs the launcher starts get the original limits
// back.
//
// A restart after an update comes back here in the same process, which may
// still have children of the image before it: they are collected as they end
// (the watcher that keeps the previous program among them). The report to
// that watcher is taken before any thread runs.
[[noreturn]] void main_entry() {
  update::take_start_report();
  reap_inherited_children();
  raise_open_file_limit();
  run();
}

}  // namespace karvo

int main() { karvo::main_entry(); }
