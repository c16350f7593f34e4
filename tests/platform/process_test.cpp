// The child-process runner: argument vector, standard output on a pipe,
// standard input and standard error on /dev/null, the bound on the wait.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/Process.h"

namespace {

using platform::ChildProcess;
using platform::ProcessRun;
using platform::RunProcess;

// Runs `script` through /bin/sh -c and passes `args` as separate argument-vector entries after it,
// so the shell never re-parses them. The wait is bounded by 20000 ms unless a test asks for less.
ProcessRun Shell(const std::string& script, std::vector<std::string> args = {},
                 int64_t timeout_ms = 20000) {
  // "sh" fills $0, so the first of `args` becomes $1 and "$@" holds exactly `args`.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, timeout_ms);
}

TEST(ChildProcess, ArgumentsReachTheChildUntouched) {
  // Each argument would be split, expanded or cut if it went through a command line: a blank, a
  // dollar sign, a semicolon and an empty string. The expected "<>" shows that the empty argument
  // still arrives as one argument.
  const ProcessRun run =
      Shell("for a in \"$@\"; do printf '<%s>' \"$a\"; done", {"a b", "$HOME", "x;y", ""});
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.result, ChildProcess::Result::kExited);
  EXPECT_EQ(run.output, "<a b><$HOME><x;y><>");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ChildProcess, ProgramPathWithBlanksIsOneArgument) {
  // mkdtemp replaces the trailing XXXXXX. The blanks in the directory name and in "say hello"
  // would split the program path if it were ever parsed.
  char dir_template[] = "/tmp/castvault process XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string program = dir + "/say hello";
  ASSERT_EQ(symlink("/bin/echo", program.c_str()), 0);
  const ProcessRun run = RunProcess({program, "hello"}, 20000);
  // The cleanup comes before the assertions, because a failing ASSERT returns at once and would
  // leave the link and the directory behind.
  unlink(program.c_str());
  rmdir(dir.c_str());
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.output, "hello\n");
}

TEST(ChildProcess, OnlyStandardOutputReachesThePipeAndInputIsEmpty) {
  // With standard input on /dev/null, cat ends at once with no output. The "err" written to
  // standard error must not appear, and exit 7 checks that the exit code is reported.
  const ProcessRun run = Shell("echo err >&2; cat; echo out; exit 7");
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.result, ChildProcess::Result::kExited);
  EXPECT_EQ(run.output, "out\n");
  EXPECT_EQ(run.exit_code, 7);
}

TEST(ChildProcess, NoOtherDescriptorIsInherited) {
  int fds[2];
  // The pipe is created before the run and closed only after it, so both ends are open while the
  // child starts.
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec on purpose
  // sort and tr join the descriptor numbers into one line, such as "0 1 2 3 ".
  const ProcessRun run = Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(run.started) << run.error;
  // 0, 1, 2 and the descriptor ls itself opens for the directory.
  EXPECT_EQ(run.output, "0 1 2 3 ");
}

TEST(ChildProcess, LongOutputIsReadWholeInSmallChunks) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"}));
  std::string output;
  // 100000 is not a multiple of 7 (14285 × 7 = 99995), so a last piece of 5 bytes must also
  // arrive.
  EXPECT_EQ(child.ReadAllAndWait(&output, 20000, 7), ChildProcess::Result::kExited);
  EXPECT_EQ(output, std::string(100000, 'x'));
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, MissingProgramDoesNotStart) {
  ChildProcess child;
  std::string error;
  EXPECT_FALSE(child.Start({"/nonexistent/program"}, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
  EXPECT_FALSE(child.running());
  std::string output;
  // Reading from a child that never started gives kFailed at once.
  EXPECT_EQ(child.ReadAllAndWait(&output, 100), ChildProcess::Result::kFailed);
  EXPECT_FALSE(child.Start({}, &error));
}

struct HangCase {
  const char* name;
  const char* script;
  const char* printed;
};

class ChildProcessHang : public ::testing::TestWithParam<HangCase> {};

// Both scripts exec sleep 60, so the shell is replaced by the sleeping process. The 300 ms bound
// must end the wait, kill the child and leave the output printed so far.
TEST_P(ChildProcessHang, BoundKillsAndReapsTheChild) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", GetParam().script}));
  std::string output;
  const int64_t start = platform::now_ms();
  EXPECT_EQ(child.ReadAllAndWait(&output, 300), ChildProcess::Result::kTimedOut);
  const int64_t elapsed = platform::now_ms() - start;
  // 290 ms rather than 300 ms leaves room for clock granularity.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 10000);  // far below the child's 60 s
  EXPECT_EQ(output, GetParam().printed);
  EXPECT_FALSE(child.running());
}

// In OutputOpen the child still holds the pipe. In OutputClosed the pipe reaches end of file while
// the process still runs, so the bound must also cover the wait for its exit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessHang,
    ::testing::Values(HangCase{"OutputOpen", "echo partial; exec sleep 60", "partial\n"},
                      HangCase{"OutputClosed", "exec >&-; exec sleep 60", ""}),
    [](const ::testing::TestParamInfo<HangCase>& case_info) { return std::string(case_info.param.name); });

TEST(ChildProcess, DestroyingARunningChildKillsIt) {
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({"/bin/sh", "-c", "exec sleep 60"}));
    ASSERT_TRUE(child.running());
    // The moved-from object no longer reports a running child. Only `moved` does, and destroying
    // it at the end of the block must kill and reap the child.
    ChildProcess moved = std::move(child);
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(moved.running());
  }
  // No child is left: waiting for any child finds none.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
