// castvault::AudioEncodeThread wired to a real RecordManager (stream start,
// pause state) and the real libAudioNimbus.so.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_fakes.h"
#include "castvault/RecordManager.h"
#include "audio/AudioEncodeThread.h"

extern char** environ;

namespace {

using audiotest::WaitFor;

// Collects the lines a RecordManager hands to its host log callback.
struct HostLog {
  void Attach(RecordManager& manager) {
    manager.m_logCallback = [this](int level, std::string text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(level, std::move(text));
    };
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto& line) { return line.second == text; }));
  }
  bool Has(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
  }
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

// --- Log ---------------------------------------------------------------------

// Sink for the log tests: a plain function, as the C sink type requires.
std::mutex g_sinkMutex;
std::vector<std::pair<int, std::string>> g_sinkLines;
void* g_sinkUser = nullptr;

void RecordingSink(int level, const char* text, void* user) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sinkLines.emplace_back(level, text);
  g_sinkUser = user;
}

void ResetSink() {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sinkLines.clear();
  g_sinkUser = nullptr;
}

TEST(AudioEncodeThreadLog, WithoutSinkReturnsEmptyText) {
  castvault::AudioEncodeThread worker(nullptr, nullptr);
  EXPECT_EQ(worker.Log(3, "lost %d", 1), "");
}

TEST(AudioEncodeThreadLog, SinkGetsTheLineWithTheOwnerAndLongLinesAreCut) {
  ResetSink();
  RecordManager manager;
  castvault::AudioEncodeThread worker(&manager, nullptr);
  worker.m_logSink = &RecordingSink;
  EXPECT_EQ(worker.Log(4, "code %d in %s", -10, "file"), "code -10 in file");
  const std::string long_text(3000, 'x');
  EXPECT_EQ(worker.Log(3, "%s", long_text.c_str()), std::string(1023, 'x'));
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  ASSERT_EQ(g_sinkLines.size(), 2u);
  EXPECT_EQ(g_sinkLines[0], std::make_pair(4, std::string("code -10 in file")));
  EXPECT_EQ(g_sinkLines[1].second.size(), 1023u);
  EXPECT_EQ(g_sinkUser, &manager);
}

// Lines logged from several threads at once arrive whole: each is made of
// one thread's letter only, with that thread's own number at the end.
TEST(AudioEncodeThreadLog, ConcurrentLinesNeverMix) {
  ResetSink();
  castvault::AudioEncodeThread worker(nullptr, nullptr);
  worker.m_logSink = &RecordingSink;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::atomic<int> mismatched_returns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(900, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        std::string expected = body + "#" + std::to_string(t);
        if (worker.Log(3, "%s#%d", body.c_str(), t) != expected) ++mismatched_returns;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(mismatched_returns.load(), 0);
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  ASSERT_EQ(g_sinkLines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : g_sinkLines) {
    const std::string& text = line.second;
    ASSERT_EQ(text.size(), 902u);
    const char letter = text[0];
    ASSERT_EQ(text.find_first_not_of(letter), 900u) << text.substr(0, 40);
    ASSERT_EQ(text.substr(900), "#" + std::to_string(letter - 'a'));
  }
}

// --- Running with a RecordManager -------------------------------------------

// Starts a worker whose RecordManager already has the video report, so the
// encoder's own start report makes the stream ready.
struct RunningWorker {
  RunningWorker() : worker(&manager, [this](bool ok) { started_calls.push_back(ok); }) {
    log.Attach(manager);
    worker.m_logSink = &RecordManager::MaskLog;
    manager.TrySyncStreamStart();  // the video side's report
  }
  ~RunningWorker() { worker.Stop(); }

  HostLog log;  // outlives the manager, which logs while it is destroyed
  RecordManager manager;
  std::vector<bool> started_calls;
  castvault::AudioEncodeThread worker;
};

TEST(AudioEncodeThread, StartRunsTheThreadAndNotifiesOnce) {
  RunningWorker w;
  w.worker.Init(/*sample_rate=*/48000, /*channels=*/1, /*bitrate=*/64000, /*use_aac_lc=*/false,
                /*capture_audio=*/false);
  ASSERT_TRUE(w.worker.Start());
  EXPECT_EQ(w.started_calls, std::vector<bool>{true});
  ASSERT_TRUE(WaitFor([&] { return w.manager.IsSyncStreamStart(); }, 2000));
  EXPECT_EQ(w.log.Count("=====audio encode thread begin====="), 1);
  EXPECT_TRUE(w.worker.Stop());
  EXPECT_EQ(w.log.Count("=====audio encode thread end====="), 1);
  EXPECT_EQ(w.started_calls.size(), 1u);
}

TEST(AudioEncodeThread, ReplacedAudioCallbackIsUsedFromTheNextRead) {
  RunningWorker w;
  std::atomic<int> old_calls{0};
  std::atomic<int> new_calls{0};
  std::atomic<int> old_calls_when_new_began{-1};
  w.worker.SetGetAudioDataCallback([&](void*, int) {
    ++old_calls;
    return 0;
  });
  w.worker.Init(44100, 2, /*bitrate=*/0, /*use_aac_lc=*/true, /*capture_audio=*/true);
  ASSERT_TRUE(w.worker.Start());
  ASSERT_TRUE(WaitFor([&] { return old_calls.load() >= 5; }, 2000));

  w.worker.SetGetAudioDataCallback([&](void*, int) {
    if (new_calls++ == 0) old_calls_when_new_began = old_calls.load();
    return 0;
  });
  const int old_at_swap = old_calls.load();
  ASSERT_TRUE(WaitFor([&] { return new_calls.load() >= 5; }, 2000));
  EXPECT_TRUE(w.worker.Stop());

  // At most the read already under way when the callback was replaced still
  // used the old one; none after the new one was first called.
  EXPECT_LE(old_calls.load(), old_at_swap + 1);
  EXPECT_EQ(old_calls.load(), old_calls_when_new_began.load());
}

// A pause belongs to a recording: without one it changes nothing, and the
// audio goes on being read on an unmoved clock. (A recording's pause, which
// stops the reads, is judged end to end by the clock tests.)
TEST(AudioEncodeThread, PauseWithoutARecordingKeepsReading) {
  RunningWorker w;
  std::atomic<int> reads{0};
  w.worker.SetGetAudioDataCallback([&](void*, int) {
    ++reads;
    return 0;
  });
  w.worker.Init(44100, 2, 128000, /*use_aac_lc=*/false, /*capture_audio=*/true);
  ASSERT_TRUE(w.worker.Start());
  ASSERT_TRUE(WaitFor([&] { return reads.load() >= 5; }, 2000));

  const uint64_t origin_before = w.manager.GetSyncTimeStart();
  w.manager.PauseRecord();
  const int reads_at_pause = reads.load();
  EXPECT_TRUE(w.manager.IsSyncStreamStart());
  ASSERT_TRUE(WaitFor([&] { return reads.load() >= reads_at_pause + 5; }, 2000));
  w.manager.ResumeRecord();
  EXPECT_EQ(w.manager.GetSyncTimeStart(), origin_before);
  EXPECT_TRUE(w.worker.Stop());
}

// --- Missing library ----------------------------------------------------------

constexpr const char* kChildMarkerEnv = "CASTVAULT_AUDIO_TEST_NO_LIBRARY_MARKER";

// Runs in a copy of the test binary placed where libAudioNimbus.so is not.
void CheckWorkerStaysIdleWithoutLibrary(const char* marker) {
  auto report = [marker](const char* result) {
    if (FILE* file = std::fopen(marker, "w")) {
      std::fputs(result, file);
      std::fclose(file);
    }
  };
  if (void* system_copy = platform::LoadModule("AudioNimbus.dll")) {
    platform::FreeModule(system_copy);
    report("skipped");
    GTEST_SKIP() << "the loader finds a libAudioNimbus.so elsewhere on this system";
  }
  HostLog log;
  RecordManager manager;
  log.Attach(manager);
  manager.TrySyncStreamStart();
  int started_calls = 0;
  {
    castvault::AudioEncodeThread worker(&manager, [&](bool) { ++started_calls; });
    worker.m_logSink = &RecordManager::MaskLog;
    worker.Init(44100, 2, 128000, false, true);
    EXPECT_FALSE(worker.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(worker.Stop());
  }
  EXPECT_EQ(started_calls, 0);
  EXPECT_TRUE(log.Has(4, "EncodeCommon::AudioEncoder::InitAudioEncoder Load AudioNimbus64 failed."));
  EXPECT_EQ(log.Count("=====audio encode thread begin====="), 0);
  EXPECT_FALSE(manager.IsSyncStreamStart());  // the audio side never reported
  if (!::testing::Test::HasFailure()) report("passed");
}

TEST(AudioEncodeThread, MissingLibraryLeavesTheWorkerIdle) {
  if (const char* marker = std::getenv(kChildMarkerEnv)) {
    CheckWorkerStaysIdleWithoutLibrary(marker);
    return;
  }
  namespace fs = std::filesystem;
  // Copy this binary and the libraries beside it, except libAudioNimbus.so,
  // into a scratch folder and run this test there.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string pattern = (fs::temp_directory_path() / "castvault-audio-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  for (const fs::directory_entry& entry : fs::directory_iterator(self.parent_path())) {
    const std::string name = entry.path().filename().string();
    const bool library = name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos;
    if (!entry.is_regular_file() || name.rfind("libAudioNimbus", 0) == 0) continue;
    if (library || entry.path() == self) fs::copy_file(entry.path(), dir / name);
  }
  const std::string child = (dir / self.filename()).string();
  const std::string marker = (dir / "passed").string();

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (var.rfind("LD_LIBRARY_PATH=", 0) == 0 || var.rfind(kChildMarkerEnv, 0) == 0) continue;
    env_strings.push_back(var);
  }
  env_strings.push_back(std::string(kChildMarkerEnv) + "=" + marker);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=AudioEncodeThread.MissingLibraryLeavesTheWorkerIdle";
  std::string program = child;
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string result;
  platform::ReadWholeFile(marker, &result);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (result == "skipped") GTEST_SKIP() << "the loader finds a libAudioNimbus.so elsewhere";
  EXPECT_EQ(result, "passed") << "the check did not pass in the copy without the library";
}

}  // namespace
