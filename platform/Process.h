// Child processes with their standard output on a pipe (the probes of the
// hardware encoders). Stands in for CreateProcess with redirected handles.
//
// The program runs from an argument vector through posix_spawn: no shell, so
// a path with blanks stays one argument and nothing in an argument is
// interpreted. The child's standard output is the write end of a pipe whose
// read end stays with the caller; its standard input and standard error are
// /dev/null; no other descriptor of this process reaches it.
//
// A ChildProcess is used by one thread at a time; distinct objects are
// independent. Destroying one that still runs kills and reaps the child, so no
// child and no descriptor outlives its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// How a child is started; the defaults are the probes' form.
struct SpawnOptions {
  bool search_path = false;   // argv[0] without a "/" is looked up in PATH
  bool merge_stderr = false;  // standard error on the pipe too (else /dev/null)
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, unless options.search_path) with the arguments
  // argv. False, with *error saying why, when the pipe or the process cannot
  // be made (a program that does not exist included); the object then holds
  // nothing.
  bool Start(const std::vector<std::string>& argv, std::string* error = nullptr,
             SpawnOptions options = {});

  bool running() const { return pid_ > 0; }

  enum class Result {
    kExited,    // output read to its end and the child reaped
    kTimedOut,  // the bound ran out: the child was killed and reaped
    kFailed,    // nothing started, or the pipe could not be read
  };

  // Appends everything the child prints to *output, reading in chunks of at
  // most `chunk_bytes` until end of file, then waits for the child to end.
  // Reading and waiting together take at most `timeout_ms` (negative: no
  // bound); when it runs out the child is killed (SIGKILL) and reaped. The
  // pipe is closed and the object is empty afterwards, whatever the result.
  // *exit_code (when given) is the exit status, or 128 + signal number.
  Result ReadAllAndWait(std::string* output, int64_t timeout_ms, size_t chunk_bytes = 2048,
                        int* exit_code = nullptr);

  // Kills and reaps a running child and closes the pipe.
  void Kill();

 private:
  void CloseOutput();

  pid_t pid_ = -1;
  int output_fd_ = -1;
};

// Runs argv to its end and returns what it printed (see ReadAllAndWait).
struct ProcessRun {
  bool started = false;
  ChildProcess::Result result = ChildProcess::Result::kFailed;
  std::string output;
  int exit_code = -1;
  std::string error;  // why it did not start
};
ProcessRun RunProcess(const std::vector<std::string>& argv, int64_t timeout_ms,
                      SpawnOptions options = {});

}  // namespace platform
