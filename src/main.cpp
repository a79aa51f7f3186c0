// The program's entry: everything else happens in run (src/lib.cpp), which
// ends the process itself.
#include "platform/base/os_error.h"

namespace karvo {

[[noreturn]] void run();

[[noreturn]] void main_entry() { run(); }

}  // namespace karvo

int main() { karvo::main_entry(); }
