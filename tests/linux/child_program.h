// Running a program as a child of the test process, which holds the testbed and the board
// simulators. The child inherits the environment: the umockdev preload (LD_PRELOAD, a sanitizer's
// runtime first) and the testbed's folder (UMOCKDEV_DIR, which startTestbed() sets), so it sees
// the boards faked here while their simulators answer from this process's threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fake_hid {

struct ChildOptions {
  // NAME=value entries added to the inherited environment, replacing any of the same name.
  std::vector<std::string> environment;
  // The child gives up root (to nobody) before it runs the program: see restrictNodeToRoot().
  bool asNobody = false;
  // When 0 or more, the child's standard output instead of a captured file (then `out` is "").
  int standardOutput = -1;
  // Called with the child's process id while it runs, before this process waits for it.
  std::function<void(pid_t child)> whileRunning;
};

struct ChildResult {
  int status = -1;  // the exit status; -1 when the child was killed or could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `arguments` (the program's path first; no search of PATH) with standard input from
// /dev/null and waits for it to end.
ChildResult runChild(const std::vector<std::string>& arguments, const ChildOptions& options = {});

}  // namespace fake_hid
