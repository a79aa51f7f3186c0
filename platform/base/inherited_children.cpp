#include "platform/base/inherited_children.h"

#include <dirent.h>

#include <fstream>
#include <string>

#include "platform/base/child_process.h"

namespace karvo {

std::vector<pid_t> current_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return children;
  // After an exec there is one thread left, and the children of the threads
  // that went are its own; every thread is read all the same.
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  }
  ::closedir(tasks);
  return children;
}

void reap_inherited_children() {
  // A child left without a thread to wait for it costs a process-table entry
  // once it ends, not a reason to stop the launcher.
  for (const pid_t pid : current_children()) (void)reap_in_background(pid);
}

}  // namespace karvo
