/*
 * Helpers for end-to-end tests: path and clock utilities, a thread that measures the longest stall
 * between encoded pictures, polling waits, thread and descriptor counts read from /proc,
 * single-picture and colour probes run through ffmpeg and ffprobe, and running the current test
 * again in a child process. Parent and child talk through two environment variables: the parent
 * passes the verdict file's path and a mode, the child writes "passed", "failed" or "skipped:
 * reason" into that file, and JudgeChild turns what came back into assertions.
 * RunCurrentTestInChild must be called inside a running test, since it builds the child's filter
 * from the current test's name.
 */
#include "e2e/E2eSupport.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/Probe.h"
#include "platform/Platform.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Its presence is what InChild tests; the parent strips any inherited copy before setting its own.
constexpr const char* kVerdictEnv = "CASTVAULT_E2E_CHILD_VERDICT";
constexpr const char* kModeEnv = "CASTVAULT_E2E_CHILD_MODE";
// Used as both the group id and the user id in DropPrivileges.
constexpr uid_t kNobody = 65534;

// Skips "." and ".."; returns -1 when the folder cannot be opened.
int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

// Outside a child this writes nothing; a failed open is silent, leaving the verdict file empty as
// the parent created it.
void WriteVerdict(const std::string& verdict) {
  const char* path = std::getenv(kVerdictEnv);
  if (!path) return;
  if (FILE* file = std::fopen(path, "w")) {
    std::fputs(verdict.c_str(), file);
    std::fclose(file);
  }
}

}  // namespace

std::wstring Wide(const std::string& text) { return platform::Utf8ToWide(text); }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int64_t StreamTimeMs(RecordManager& manager) {
  return platform::now_ms() - static_cast<int64_t>(manager.GetSyncTimeStart());
}

// The sampling thread starts at construction and runs until Stop.
EncodeGapMeter::EncodeGapMeter(const testutil::Host& host)
    : host_(host), thread_([this] { Run(); }) {}

EncodeGapMeter::~EncodeGapMeter() { Stop(); }

// A second call, such as the destructor's, finds the thread already joined and just returns the
// longest gap.
double EncodeGapMeter::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  return longest_s_;
}

// Every 2 ms it measures the time since the encoded count last changed, so a count stuck at 40 for
// 150 ms makes longest_s_ at least 0.15; the sleep bounds the resolution to roughly 2 ms.
void EncodeGapMeter::Run() {
  int count = host_.pictures_encoded();
  auto last = std::chrono::steady_clock::now();
  while (running_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto now = std::chrono::steady_clock::now();
    longest_s_ = std::max(longest_s_, std::chrono::duration<double>(now - last).count());
    const int encoded = host_.pictures_encoded();
    if (encoded != count) {
      count = encoded;
      last = now;
    }
  }
}

// Checks the condition before the deadline, so one already true returns true even with a zero
// timeout; otherwise it polls every 10 ms.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ThreadCount() { return CountEntries("/proc/self/task"); }

// The directory stream's own descriptor is counted every time, so counts
// compare.
int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

// Picks the picture by its zero-based index in ffmpeg's output order (the comma inside the filter
// is escaped); a 192x108 picture must come back as exactly 20736 gray bytes, else the result is
// empty.
std::vector<uint8_t> DecodeLuma(const std::string& path, int index, int width, int height) {
  int status = 0;
  std::string out = testutil::RunCommand(
      "ffmpeg -nostdin -v error -i " + testutil::Quote(path) + " -vf 'select=eq(n\\," +
          std::to_string(index) + ")' -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null",
      &status);
  if (status != 0 || out.size() != static_cast<size_t>(width) * height) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

ColourTags ProbeColourTags(const std::string& path) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=color_space,color_primaries,color_transfer,color_range -of default=nw=1 " +
      testutil::Quote(path) + " 2>/dev/null");
  // A missing key reads "unknown"; a value runs up to the next newline, or to the end of the
  // output when there is none.
  auto value = [&](const std::string& key) {
    const size_t at = out.find(key + "=");
    if (at == std::string::npos) return std::string("unknown");
    const size_t begin = at + key.size() + 1;
    return out.substr(begin, out.find('\n', begin) - begin);
  };
  return ColourTags{value("color_space"), value("color_primaries"), value("color_transfer"),
                    value("color_range")};
}

// An untagged matrix or range is read as BT.709 limited range, so the conversion to RGB is fixed
// rather than left to ffmpeg's default; the output must be width*height*3 bytes.
std::vector<uint8_t> DecodeRgb(const std::string& path, int index, int width, int height) {
  const ColourTags tags = ProbeColourTags(path);
  std::string scale = "scale=flags=accurate_rnd+full_chroma_int";
  if (tags.space == "unknown" || tags.space == "unspecified") scale += ":in_color_matrix=bt709";
  if (tags.range == "unknown" || tags.range == "unspecified") scale += ":in_range=tv";
  int status = 0;
  const std::string out = testutil::RunCommand(
      "ffmpeg -nostdin -v error -i " + testutil::Quote(path) + " -vf 'select=eq(n\\," +
          std::to_string(index) + ")," + scale + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - " +
          "2>/dev/null",
      &status);
  if (status != 0 || out.size() != static_cast<size_t>(width) * height * 3) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

// volumedetect prints to stderr, hence the 2>&1; -1000 comes back when no mean_volume line
// appears, as with no audio stream.
double MeanVolumeDb(const std::string& path) {
  std::string out = testutil::RunCommand("ffmpeg -nostdin -i " + testutil::Quote(path) +
                                         " -map 0:a -af volumedetect -f null - 2>&1");
  const std::string key = "mean_volume: ";
  size_t at = out.find(key);
  if (at == std::string::npos) return -1000;
  return std::atof(out.c_str() + at + key.size());
}

// --- Child processes ---------------------------------------------------------

void JudgeChild(const ChildOutcome& outcome) {
  // A failed spawn also leaves ended false, and lands here as well.
  ASSERT_TRUE(outcome.ended) << "the child was killed at its time limit";
  if (outcome.verdict.rfind("skipped", 0) == 0) GTEST_SKIP() << outcome.verdict;
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.verdict, "passed") << "(empty: the child reported nothing)";
}

bool InChild() { return std::getenv(kVerdictEnv) != nullptr; }

std::string ChildMode() {
  const char* mode = std::getenv(kModeEnv);
  return mode ? mode : "";
}

void ReportChildVerdict() {
  WriteVerdict(::testing::Test::HasFailure() ? "failed" : "passed");
}

void ReportChildSkip(const std::string& reason) { WriteVerdict("skipped: " + reason); }

// Groups and group id are dropped before the user id, since after setuid the process could no
// longer change them.
bool DropPrivileges(std::string* reason) {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    *reason = std::string("cannot become uid 65534: ") + std::strerror(errno);
    return false;
  }
  // A change of uid makes the process undumpable, which keeps the leak
  // checker from attaching to it at exit.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return true;
}

ChildOutcome RunCurrentTestInChild(const ChildSetup& setup) {
  ChildOutcome outcome;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();

  // The scratch folder is open to every user: a child that drops root still
  // writes its verdict there.
  testutil::TempDir scratch;
  // The child writes the verdict as uid 65534, so the file is made world-writable; creating it
  // empty first means a child that reports nothing leaves an empty verdict.
  chmod(scratch.path().c_str(), 0755);
  const std::string verdict_path = scratch.File("verdict");
  if (FILE* file = std::fopen(verdict_path.c_str(), "w")) std::fclose(file);
  chmod(verdict_path.c_str(), 0666);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string program = self.string();
  // The copy runs from a private folder holding the executable, every lib*.so* file,
  // castvault-verify and the also_copy names, minus leave_out prefixes, plus the setup.files
  // contents.
  if (setup.copy_binary) {
    const fs::path dir = scratch.path();
    for (const fs::directory_entry& entry : fs::directory_iterator(self.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file()) continue;
      bool left_out = false;
      for (const std::string& prefix : setup.leave_out) left_out = left_out || name.rfind(prefix, 0) == 0;
      const bool library = name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos;
      const bool also = std::find(setup.also_copy.begin(), setup.also_copy.end(), name) !=
                        setup.also_copy.end();
      const bool wanted = library || also || name == "castvault-verify" || entry.path() == self;
      if (!left_out && wanted) fs::copy_file(entry.path(), dir / name);
    }
    for (const auto& file : setup.files) {
      if (FILE* out = std::fopen((dir / file.first).c_str(), "w")) {
        std::fputs(file.second.c_str(), out);
        std::fclose(out);
      }
    }
    program = (dir / self.filename()).string();
  }

  // Inherited verdict and mode variables are dropped so the child sees only the ones set below.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (var.rfind(kVerdictEnv, 0) == 0 || var.rfind(kModeEnv, 0) == 0) continue;
    // The copy must find only what lies beside it.
    if (setup.copy_binary && var.rfind("LD_LIBRARY_PATH=", 0) == 0) continue;
    env_strings.push_back(var);
  }
  env_strings.push_back(std::string(kVerdictEnv) + "=" + verdict_path);
  env_strings.push_back(std::string(kModeEnv) + "=" + setup.mode);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter_arg = filter;
  std::vector<char*> argv = {program.data(), filter_arg.data(), nullptr};

  // Output printed so far goes out before the child's output joins the same stream.
  std::fflush(stdout);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return outcome;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + setup.timeout;
  // Polls every 20 ms; at the deadline the child is killed and reaped, and ended stays false, as
  // it does on a waitpid error other than EINTR.
  for (;;) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      outcome.ended = true;
      break;
    }
    if (waited < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal reports -1.
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  platform::ReadWholeFile(verdict_path, &outcome.verdict);
  return outcome;
}

}  // namespace e2e
