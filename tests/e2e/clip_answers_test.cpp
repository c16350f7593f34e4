// What the host is told about clips, and what is left at their paths: one
// answer per request (at once for a request that can make no file), clips
// that end on the stream clock when the pictures stop, a cache that trims
// after a late first picture, paths refused before anything is written, and
// nothing unplayable at a clip's path after a full disk or a killed process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using e2e::StreamTimeMs;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;

std::string Config(int cache_ms) {
  std::string text =
      "{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":600000,\"gopsize\":30,\"spr\":44100,"
      "\"channels\":2,\"abr\":96000,\"encmode\":0,\"capture_audio\":true";
  if (cache_ms > 0) text += ",\"VideoCacheMs\":" + std::to_string(cache_ms);
  return text + "}";
}

using Answers = std::vector<std::pair<std::wstring, int>>;

class ClipAnswers : public ::testing::Test {
 protected:
  void SetUp() override { host_.manager.SetDiskWarningSpace(1); }
  void TearDown() override {
    host_.StopPictures();
    host_.manager.StopEncodeCache();
  }

  // Encoding with audio; pictures too unless `pictures` is false.
  void StartStream(bool pictures = true, int cache_ms = 0) {
    host_.manager.StartEncodeCache(nullptr, nullptr, Config(cache_ms), nullptr);
    host_.StartTone(kSampleRate, kChannels);
    if (!pictures) return;
    host_.StartPictures(320, 240, 30);
    ASSERT_TRUE(host_.WaitForEncodedPictures(1, 10s)) << "no picture was encoded";
  }
  void WaitForStreamTime(int64_t ms) {
    ASSERT_TRUE(e2e::WaitUntil([&] { return StreamTimeMs(host_.manager) >= ms; }, 30s));
  }
  int DoneCount(const std::string& path) const {
    const std::vector<std::wstring> done = host_.files_done();
    return static_cast<int>(std::count(done.begin(), done.end(), Wide(path)));
  }
  Answers ErrorsFor(const std::string& path) const {
    Answers mine;
    for (const auto& error : host_.errors()) {
      if (error.first == Wide(path)) mine.push_back(error);
    }
    return mine;
  }
  // A file that plays: both streams, a clean decode, an intact signature.
  static void ExpectPlayable(const std::string& path) {
    SCOPED_TRACE(path);
    ASSERT_EQ(testutil::ProbeStreams(path).size(), 2u);
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
  std::vector<std::string> FilesIn(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  Host host_;
};

enum class Kind { kRecord, kHighlight, kPlayback };

const char* Name(Kind kind) {
  return kind == Kind::kRecord ? "recording" : kind == Kind::kHighlight ? "highlight" : "playback";
}

// Asks for a file of `kind`; StartRecord's result, 0 for the clips.
int Ask(RecordManager& manager, Kind kind, const std::wstring& path) {
  switch (kind) {
    case Kind::kRecord:
      return manager.StartRecord(path);
    case Kind::kHighlight:
      manager.StartHighlight(path, -2000, 0, 0);
      return 0;
    case Kind::kPlayback:
      manager.StartPlayback(path, -2000, 0);
      return 0;
  }
  return 0;
}

TEST_F(ClipAnswers, AClipWithNothingCachedIsAnsweredMinus10BeforeTheCallReturns) {
  // Audio flows from the start; the pictures never come.
  ASSERT_NO_FATAL_FAILURE(StartStream(/*pictures=*/false));
  std::this_thread::sleep_for(1500ms);
  ASSERT_GT(host_.tone_samples_served(), 0) << "no audio reached the library";
  int asked = 0;
  for (const char* when : {"video never started", "after StopEncodeCache"}) {
    if (asked > 0) host_.manager.StopEncodeCache();
    for (Kind kind : {Kind::kHighlight, Kind::kPlayback}) {
      SCOPED_TRACE(std::string(when) + ", " + Name(kind));
      const std::string path = dir_.File("clip" + std::to_string(asked++) + ".mp4");
      Ask(host_.manager, kind, Wide(path));
      EXPECT_EQ(ErrorsFor(path), (Answers{{Wide(path), -10}}));
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host_.files_done().empty());
  EXPECT_EQ(host_.errors().size(), 4u);
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

TEST_F(ClipAnswers, AHighlightExtendedUnderAnotherPathAnswersThatPathMinus10AtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(2500));
  const std::string first = dir_.File("first.mp4");
  const std::string second = dir_.File("second.mp4");
  host_.manager.StartHighlight(Wide(first), -1000, 1500, 1500);
  host_.manager.StartHighlight(Wide(second), -1000, 2000, 2000);
  EXPECT_EQ(ErrorsFor(second), (Answers{{Wide(second), -10}})) << "not answered at once";
  // The running highlight's own path extends it again, with no answer of its own.
  host_.manager.StartHighlight(Wide(first), -1000, 2500, 2500);
  ASSERT_TRUE(host_.WaitForFileDone(Wide(first), 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(DoneCount(first), 1);
  EXPECT_TRUE(ErrorsFor(first).empty());
  EXPECT_EQ(DoneCount(second), 0);
  EXPECT_EQ(host_.errors().size(), 1u);
  EXPECT_FALSE(e2e::Exists(second));
  ExpectPlayable(first);
  // Grown to the last extension: 1 s before the request to 2.5 s after it.
  EXPECT_GT(testutil::ProbeStreams(first)[1].duration, 2.8);
}

TEST_F(ClipAnswers, AnExtensionAsTheHighlightClosesIsAnsweredThatItHadClosed) {
  // The host's log callback holds the highlight's muxing thread as it ends
  // the file: after the highlight's last packet, before its answer. The
  // extension is asked at that moment, every time. The callback's state
  // lives as long as the callback: library threads call it until teardown.
  struct Gate {
    std::function<void(int, std::string)> host_log;
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;  // guarded by mutex
    bool release = false;  // guarded by mutex
    void Open() {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      changed.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  gate->host_log = host_.manager.m_logCallback;
  host_.manager.m_logCallback = [gate](int level, std::string text) {
    const bool close = text == "[mp4] Mp4Mux close";
    gate->host_log(level, std::move(text));
    if (!close) return;
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->closing = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->release; });
  };
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } open_at_end{gate};
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(1500));
  const std::string path = dir_.File("highlight.mp4");
  host_.manager.StartHighlight(Wide(path), -1000, 0, 0);
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 15s, [&] { return gate->closing; }))
        << "the file never ended";
  }
  host_.manager.StartHighlight(Wide(path), -1000, 500, 500);
  EXPECT_EQ(ErrorsFor(path), (Answers{{Wide(path), -10}})) << "not answered at once";
  EXPECT_TRUE(host_.Logged("RecordManager refused the file, the highlight had already closed at "
                           "its end, not extended:" + path));
  EXPECT_FALSE(host_.Logged("RecordManager refused the file, a file being written uses the path:" +
                            path));
  gate->Open();
  ASSERT_TRUE(host_.WaitForFileDone(Wide(path), 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(DoneCount(path), 1);
  EXPECT_EQ(host_.errors().size(), 1u);
  ExpectPlayable(path);
  // As first asked (from the key frame at most 1.5 s before the request, to
  // it), not 500 ms longer.
  EXPECT_LT(testutil::ProbeStreams(path)[1].duration, 1.6);
}

TEST_F(ClipAnswers, StopHighlightFromTheHighlightsOwnFileDoneCallbackReturnsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(1500));
  const std::string path = dir_.File("highlight.mp4");
  std::atomic<int64_t> stop_ms{-1};
  std::atomic<bool> stopped{false};
  auto host_done = host_.manager.m_fileDoneCallback;
  host_.manager.m_fileDoneCallback = [&](const std::wstring& done) {
    const int64_t t0 = platform::now_ms();
    stopped = host_.manager.StopHighlight();
    stop_ms = platform::now_ms() - t0;
    host_done(done);
  };
  host_.manager.StartHighlight(Wide(path), -1000, 0, 0);
  ASSERT_TRUE(host_.WaitForFileDone(Wide(path), 15s));
  EXPECT_TRUE(stopped);
  EXPECT_LT(stop_ms.load(), 500) << "StopHighlight waited for the callback it was called from";
  host_.manager.m_fileDoneCallback = host_done;
  ExpectPlayable(path);
}

TEST_F(ClipAnswers, AClipEndsOnTheStreamClockWhenThePicturesStop) {
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(3500));
  const std::string path = dir_.File("highlight.mp4");
  // The window reaches 1 s past the request; the pictures stop at once.
  host_.manager.StartHighlight(Wide(path), -2000, 1000, 1000);
  host_.StopPictures();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_.WaitForFileDone(Wide(path), 10s)) << "no answer while the audio goes on";
  // The end (1 s), the time that tells stopped video from late video (1 s),
  // and slack for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  ExpectPlayable(path);
  const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  // The audio ends by the window's end (its 500 ms start margin included),
  // the video where the pictures stopped.
  EXPECT_LE(streams[0].duration, 2.0 + 1.0 + 1.0 + 0.2);
  EXPECT_LE(streams[1].duration, 2.0 + 0.5 + 0.3);
}

TEST_F(ClipAnswers, TheCacheKeepsItsLengthAfterALateFirstPicture) {
  // Audio alone for 6 s (on a clock the first picture restarts), then 6 s of
  // pictures into a 1.5 s cache.
  host_.manager.StartEncodeCache(nullptr, nullptr, Config(/*cache_ms=*/1500), nullptr);
  host_.StartTone(kSampleRate, kChannels);
  std::this_thread::sleep_for(6s);
  host_.StartPictures(320, 240, 30);
  ASSERT_TRUE(host_.WaitForEncodedPictures(1, 10s));
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(6000));
  const std::string path = dir_.File("playback.mp4");
  host_.manager.StartPlayback(Wide(path), -20000, 0);
  ASSERT_TRUE(host_.WaitForFileDone(Wide(path), 10s));
  ExpectPlayable(path);
  // The cache (1.5 s), the key frame before it (1 s GOP), and slack.
  EXPECT_LT(testutil::ProbeStreams(path)[1].duration, 3.3) << "the cache kept what it should trim";
}

TEST_F(ClipAnswers, APathInUseIsRefusedMinus10AndTheFileUsingItIsUntouched) {
  struct Case {
    const char* name;
    Kind first;
    Kind second;
    const char* second_form;  // the same file under another spelling
  };
  const Case cases[] = {
      {"recording, then a playback", Kind::kRecord, Kind::kPlayback, "x.mp4"},
      {"playback, then a recording", Kind::kPlayback, Kind::kRecord, "./x.mp4"},
      {"playback, then a playback", Kind::kPlayback, Kind::kPlayback, "sub/../x.mp4"},
      {"playback, then a highlight", Kind::kPlayback, Kind::kHighlight, "x.mp4"},
  };
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(2500));
  std::filesystem::create_directory(dir_.File("sub"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(&c - cases);
    std::filesystem::create_directory(dir_.File(name));
    std::filesystem::create_directory(dir_.File(name + "/sub"));
    const std::string path = dir_.File(name + "/x.mp4");
    const std::string other = dir_.File(name + "/" + c.second_form);
    // A playback reaching 1.5 s ahead is still being written at the second request.
    if (c.first == Kind::kPlayback) {
      host_.manager.StartPlayback(Wide(path), -1000, 1500);
    } else {
      ASSERT_EQ(host_.manager.StartRecord(Wide(path)), 0);
    }
    EXPECT_EQ(Ask(host_.manager, c.second, Wide(other)), c.second == Kind::kRecord ? -1 : 0);
    EXPECT_EQ(ErrorsFor(other), (Answers{{Wide(other), -10}})) << "not refused at once";
    if (c.first == Kind::kRecord) {
      std::this_thread::sleep_for(1500ms);
      host_.manager.StopRecord();
    }
    ASSERT_TRUE(host_.WaitForFileDone(Wide(path), 15s));
    EXPECT_EQ(DoneCount(path), 1);
    EXPECT_EQ(DoneCount(other), other == path ? 1 : 0);
    ExpectPlayable(path);
    // The path is free again once its file was answered.
    host_.manager.StartPlayback(Wide(other), -1000, 0);
    ASSERT_TRUE(e2e::WaitUntil([&] { return DoneCount(other) == (other == path ? 2 : 1); }, 15s));
  }
  for (const auto& error : host_.errors()) EXPECT_EQ(error.second, -10);
  EXPECT_EQ(host_.errors().size(), 4u);
}

TEST_F(ClipAnswers, PathsTheSystemCannotTakeAreRefusedMinus10BeforeAnythingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(2500));
  const std::wstring folder = Wide(dir_.path()) + L"/";
  struct Case {
    const char* name;
    std::wstring path;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", L"", "the path is empty"},
      {"5000 characters", folder + std::wstring(5000, L'a') + L".mp4", "bytes long, more than"},
      {"a name of 300 characters", folder + std::wstring(300, L'b') + L".mp4", "a name in the path"},
      {"embedded NUL", folder + std::wstring(L"clip\0tail.mp4", 13), "NUL character"},
      {"lone surrogate", folder + L"clip\xD800.mp4", "not a Unicode character"},
      {"a folder", folder, "names a folder"},
  };
  int refusals = 0;
  for (const Case& c : cases) {
    for (Kind kind : {Kind::kRecord, Kind::kHighlight, Kind::kPlayback}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(kind));
      EXPECT_EQ(Ask(host_.manager, kind, c.path), kind == Kind::kRecord ? -1 : 0);
      ++refusals;
      EXPECT_EQ(host_.errors().size(), static_cast<size_t>(refusals));
      if (!host_.errors().empty()) {
        EXPECT_EQ(host_.errors().back(), std::make_pair(c.path, -10));
      }
    }
    int lines = 0;
    for (const std::string& line : host_.log_lines()) {
      lines += line.rfind("RecordManager refused the file, ", 0) == 0 &&
               line.find(c.reason) != std::string::npos;
    }
    EXPECT_EQ(lines, 3) << c.name;
  }
  host_.manager.StopRecord();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host_.files_done().empty());
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

// A clip whose disk fills while it is written (the file size limit stands for
// the full disk) is answered -10 and leaves nothing behind.
TEST_F(ClipAnswers, APlaybackCutByAFullDiskLeavesNothing) {
  if (!e2e::InChild()) {
    e2e::JudgeChild(e2e::RunCurrentTestInChild({}));
    return;
  }
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(3500));
  const rlimit limit{64 * 1024, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string path = dir_.File("playback.mp4");
  host_.manager.StartPlayback(Wide(path), -3000, 0);
  ASSERT_TRUE(host_.WaitForError(-10, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ErrorsFor(path).size(), 1u);
  EXPECT_EQ(DoneCount(path), 0);
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
  e2e::ReportChildVerdict();
}

// The process is killed while a clip is written: nothing at the clip's path
// that a player rejects; the unfinished file beside it says what it is.
TEST_F(ClipAnswers, AClipBeingWrittenWhenTheHostIsKilledLeavesNothingUnplayableAtItsPath) {
  if (!e2e::InChild()) {
    e2e::ChildSetup setup;
    setup.mode = dir_.path();
    const e2e::ChildOutcome outcome = e2e::RunCurrentTestInChild(setup);
    ASSERT_TRUE(outcome.ended);
    ASSERT_EQ(outcome.verdict, "") << "the child was to be killed";
    const std::string path = dir_.File("highlight.mp4");
    if (e2e::Exists(path)) ExpectPlayable(path);
    EXPECT_FALSE(e2e::Exists(path)) << "the clip could not have been finished";
    EXPECT_TRUE(e2e::Exists(dir_.File("highlight.unfinished.mp4")));
    return;
  }
  ASSERT_NO_FATAL_FAILURE(StartStream());
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(2500));
  const std::string path = e2e::ChildMode() + "/highlight.mp4";
  host_.manager.StartHighlight(Wide(path), -2000, 10000, 10000);
  std::this_thread::sleep_for(1500ms);
  raise(SIGKILL);
}

}  // namespace
