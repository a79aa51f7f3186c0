#pragma once
// Keeping the previous program until the new one has shown its window.
//
// The restart after an update replaces the process's image with the new
// program. A new program that starts and then ends at once (one built for a
// newer system, say), or that never shows its window, must not leave the
// user without a launcher. So a small watcher, forked just before the exec,
// outlives it: it holds the previous program's folder, with its lock, and
// waits on a pipe whose writing end the new program inherits (see
// start_report.h). Once the new program's window is up it writes one byte:
// the update is done, and the watcher removes the previous program and ends.
// When the new program ends or closes the pipe unwritten, or nothing comes
// within a generous bound, the watcher ends the new program, puts the
// previous one back by one rename, and starts it with the same arguments.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/result.h"
#include "platform/update/package_install.h"

namespace karvo::update {

// The environment variable that names the report descriptor to the new
// program: "<descriptor>:<inode of the pipe>".
inline constexpr std::string_view kStartReportVariable = "KARVO_UPDATE_START_REPORT";
// Long enough for a start on a loaded machine: the store probe alone may take
// four seconds before the window opens.
inline constexpr std::chrono::milliseconds kStartBound{60'000};

class StartWatch {
 public:
  // Forks the watcher of `kept` for the program that the caller execs next,
  // in this process, with the arguments `args` (the previous program is
  // started with them when the new one fails). The report descriptor is left
  // open across the exec.
  static Result<StartWatch> begin(const KeptProgram& kept, const std::vector<std::string>& args,
                                  std::chrono::milliseconds bound = kStartBound);
  StartWatch(StartWatch&& other) noexcept
      : watcher_(std::exchange(other.watcher_, -1)), report_(std::move(other.report_)),
        entry_(std::move(other.entry_)) {}
  StartWatch& operator=(StartWatch&&) = delete;
  ~StartWatch() { stop(); }

  // "KARVO_UPDATE_START_REPORT=…", for the new program's environment.
  const std::string& environment_entry() const { return entry_; }
  // The exec failed: the watcher ends without touching anything, and the
  // report descriptor closes.
  void stop();

 private:
  StartWatch(pid_t watcher, OwnedFd report, std::string entry)
      : watcher_(watcher), report_(std::move(report)), entry_(std::move(entry)) {}
  pid_t watcher_;
  OwnedFd report_;
  std::string entry_;
};

}  // namespace karvo::update
