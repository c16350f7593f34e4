/*
 * Spawns a child with posix_spawn, its standard output on a close-on-exec pipe, then drains that
 * pipe and reaps the child under one deadline. Start builds the pipe and the file actions, spawns,
 * and keeps the child's pid and the pipe's read end. ReadAllAndWait polls and reads until end of
 * file, then polls waitpid with short sleeps. Kill and the destructor send SIGKILL and reap. pid_
 * and output_fd_ are the only state, and every path that ends a child sets both back to -1, so a
 * later Start, Kill or destructor finds nothing left to act on.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Platform.h"

// Handed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace platform {
namespace {

// Marks the descriptor -1 after closing it, so a second call (Kill after CloseOutput, for
// instance) does nothing.
void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Folds a waitpid status into one number: a killed child gives 128 + signal, so SIGKILL (9) gives
// 137; any other status gives -1.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Owns posix_spawn's file actions for the length of one Start.
class SpawnActions {
 public:
  // ok_ lets the destructor destroy only actions that were initialised, and lets Start refuse
  // actions that failed to initialise.
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

ChildProcess::~ChildProcess() { Kill(); }

// The moved-from object is left holding -1 for both, so its destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_fd_(std::exchange(other.output_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Whatever child this object held is killed and reaped before the other's is taken over.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
  }
  return *this;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, std::string* error,
                         SpawnOptions options) {
  // A previous child is killed and reaped first, so one object never holds two children.
  Kill();
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (argv.empty() || argv[0].empty()) return fail("no program");

  int fds[2] = {-1, -1};
  // Close-on-exec on both ends keeps the pipe from reaching any other process this one starts
  // meanwhile; the child gets the write end only through the dup2 action below.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  int read_fd = fds[0];
  int write_fd = fds[1];

  SpawnActions actions;
  // The write end becomes the child's standard output (dup2 clears its
  // close-on-exec flag there); everything else beyond the three standard
  // descriptors is closed in the child.
  bool ok = actions.ok() &&
            posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(actions.get(), write_fd, 1) == 0 &&
            (options.merge_stderr
                 ? posix_spawn_file_actions_adddup2(actions.get(), write_fd, 2) == 0
                 : posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) ==
                       0) &&
            posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) == 0;
  if (!ok) {
    CloseFd(&read_fd);
    CloseFd(&write_fd);
    return fail("spawn file actions could not be set up");
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The cast only meets posix_spawn's parameter type; argv outlives the call, so the pointers stay
  // valid.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      options.search_path
          ? posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ)
          : posix_spawn(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ);
  // The parent's copy of the write end must go now: while this process holds a writer the pipe
  // never reports end of file, and ReadAllAndWait would run to its deadline.
  CloseFd(&write_fd);
  // posix_spawn returns the error number itself rather than setting errno, hence strerror(rc).
  if (rc != 0) {
    CloseFd(&read_fd);
    return fail("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  output_fd_ = read_fd;
  return true;
}

void ChildProcess::CloseOutput() { CloseFd(&output_fd_); }

void ChildProcess::Kill() {
  CloseOutput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried only on EINTR; any other error just forgets the pid.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

ChildProcess::Result ChildProcess::ReadAllAndWait(std::string* output, int64_t timeout_ms,
                                                  size_t chunk_bytes, int* exit_code) {
  // Stays -1 unless the child is reaped normally.
  if (exit_code) *exit_code = -1;
  if (pid_ <= 0) {
    CloseOutput();
    return Result::kFailed;
  }
  // A zero-byte read would return 0 and look like end of file, so the buffer always holds at least
  // one byte.
  if (chunk_bytes == 0) chunk_bytes = 1;
  // An absolute deadline shared by reading and waiting: at now 5000 with timeout 300 it is 5300,
  // and remaining_ms clamps to 0, which both loops treat as timed out.
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  auto remaining_ms = [deadline]() -> int64_t {
    if (deadline < 0) return -1;
    int64_t left = deadline - now_ms();
    return left < 0 ? 0 : left;
  };

  std::vector<char> chunk(chunk_bytes);
  bool read_failed = false;
  while (output_fd_ >= 0) {
    struct pollfd pfd = {output_fd_, POLLIN, 0};
    int64_t left = remaining_ms();
    if (left == 0) {
      Kill();
      return Result::kTimedOut;
    }
    // poll takes an int, so a long remaining time is capped at 1,000,000 ms; the loop then polls
    // again.
    int ready = poll(&pfd, 1, left < 0 ? -1 : static_cast<int>(left > 1000000 ? 1000000 : left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = read(output_fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;  // the child closed its output
    if (output) output->append(chunk.data(), static_cast<size_t>(n));
  }
  // Closed before the wait, so the object never keeps the pipe past this call.
  CloseOutput();

  // The child has closed its output; it may still be running.
  for (;;) {
    int status = 0;
    // WNOHANG keeps the wait bounded by the deadline instead of blocking on a child that outlives
    // its output.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (exit_code) *exit_code = ExitCodeOf(status);
      // A read failure still reaps the child and fills *exit_code, but reports kFailed.
      return read_failed ? Result::kFailed : Result::kExited;
    }
    if (done < 0 && errno != EINTR) {
      pid_ = -1;  // not our child any more (reaped elsewhere)
      return Result::kFailed;
    }
    int64_t left = remaining_ms();
    if (left == 0) {
      Kill();
      return Result::kTimedOut;
    }
    // Sleeps 2 ms per round, or less near the deadline: with 1 ms left it sleeps 1.
    SleepMs(left < 0 || left > 2 ? 2 : left);
  }
}

ProcessRun RunProcess(const std::vector<std::string>& argv, int64_t timeout_ms,
                      SpawnOptions options) {
  // child is local, so its destructor kills and reaps a child that is still running on any return.
  ProcessRun run;
  ChildProcess child;
  run.started = child.Start(argv, &run.error, options);
  if (!run.started) return run;
  run.result = child.ReadAllAndWait(&run.output, timeout_ms, 2048, &run.exit_code);
  return run;
}

}  // namespace platform
