/*
 * Runs a program with posix_spawnp, its standard output and standard error sharing one pipe, reads
 * that pipe until end of file or the deadline, kills the child at the deadline and reaps it either
 * way. Fd and SpawnActions free the pipe ends and the spawn actions on every return path.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "Text.h"

extern char** environ;

namespace demo {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // -1 means none, so Reset twice, or Reset and then the destructor, closes the descriptor once.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, double timeout_s) {
  ProcessResult result;
  if (argv.empty()) return result;
  int fds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; only the dup2 copies on 1 and 2
  // survive exec, so the child's exit closes the last writer it holds.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.output = Format("pipe: %s", std::strerror(errno));
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  // The parent must drop its write end at once: while it held one, read would never see end of
  // file.
  write_end.Reset();
  if (rc != 0) {
    result.output = Format("cannot run %s: %s", argv[0].c_str(), std::strerror(rc));
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      kill(pid, SIGKILL);  // the child we started, by its id
      result.timed_out = true;
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    // Waits at most a second per round, or what is left: with 2500 ms left, 1000.
    const int ready = poll(&pfd, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(read_end.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, once every writer of the pipe has closed it.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  // Reaps the child also after SIGKILL; then WIFEXITED is false and exit_code stays -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // posix_spawnp reports a missing program as exit status 127 of the child.
  if (result.exit_code == 127 && result.output.empty()) {
    // Only when nothing was printed, so a program that ran, printed and itself exited with 127
    // keeps started.
    result.started = false;
    result.output = Format("cannot run %s: not found", argv[0].c_str());
  }
  return result;
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string full(path);
  const size_t slash = full.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return full.substr(0, slash);
}

}  // namespace demo
