// Runs a helper program (ffprobe, castvault-verify) and collects what it
// prints.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct ProcessResult {
  bool started = false;   // false: the program could not be run (see output)
  bool timed_out = false;  // killed after the time limit
  int exit_code = -1;     // -1 when it ended by a signal
  std::string output;     // standard output and standard error together
};

// argv[0] is looked up in PATH when it holds no slash. Standard input is
// /dev/null. The program is killed after timeout_s seconds.
ProcessResult RunProcess(const std::vector<std::string>& argv, double timeout_s);

// Directory of this executable (from /proc/self/exe), without a trailing slash.
std::string ExecutableDirectory();

}  // namespace demo
