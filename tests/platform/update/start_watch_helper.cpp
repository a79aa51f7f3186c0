// Both sides of a restart after an update, in processes of their own.
//
//   restart TARGET PACKAGE BOUND_MS MODE MARKER
//     installs PACKAGE (a copy of this program) over TARGET, begins the watch
//     and execs TARGET as the restart does, with the arguments "new MODE
//     MARKER";
//   new MODE MARKER
//     the new program: "exits" ends at once with status 1, "silent" waits
//     without end, "shows" reports its window up and ends, "forks" leaves a
//     child behind with the report descriptor (its id in MARKER.child) and
//     ends at once with status 1.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/update/package_install.h"
#include "platform/update/start_report.h"
#include "platform/update/start_watch.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  using namespace karvo::update;
  if (argc == 4 && std::strcmp(argv[1], "new") == 0) {
    take_start_report();
    const std::string mode = argv[2];
    if (mode == "exits") return 1;
    if (mode == "forks") {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      const std::string id = std::to_string(child);
      karvo::test::write_file(std::string(argv[3]) + ".child", id);
      return 1;
    }
    if (mode == "shows") {
      report_started();
      return 0;
    }
    for (;;) ::pause();
  }
  if (argc != 7 || std::strcmp(argv[1], "restart") != 0) return 2;
  const std::string target = argv[2];
  auto kept = install_package(target, karvo::test::read_file(argv[3]));
  if (!kept) return 3;
  std::vector<std::string> args = {target, "new", argv[5], argv[6]};
  auto watch = StartWatch::begin(*kept, args, std::chrono::milliseconds(std::stol(argv[4])));
  if (!watch) return 4;
  std::string entry = watch->environment_entry();
  std::vector<char*> env;
  for (char** variable = environ; *variable; ++variable) env.push_back(*variable);
  env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char*> new_argv;
  for (auto& arg : args) new_argv.push_back(arg.data());
  new_argv.push_back(nullptr);
  ::execve(target.c_str(), new_argv.data(), env.data());
  return 5;
}
