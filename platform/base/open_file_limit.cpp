#include "platform/base/open_file_limit.h"

#include <sys/resource.h>

namespace karvo {
namespace {

// Written once at start-up, before any other thread or child exists; read
// only afterwards, in children that must not take locks.
rlimit original_limit{};
bool recorded = false;

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  original_limit = limit;
  recorded = true;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void restore_open_file_limit() noexcept {
  if (recorded) ::setrlimit(RLIMIT_NOFILE, &original_limit);
}

}  // namespace karvo
