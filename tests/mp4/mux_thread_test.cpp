// Mp4MuxThread and VideoRecorder: order of commands and packets, callbacks,
// failing files, lifetime of the run loop, shared parameters and per-recorder
// stamps. Every wait is bounded; nothing is timed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mp4/Mp4MuxThread.h"
#include "mp4/VideoRecorder.h"
#include "common/Probe.h"
#include "mp4/MediaSource.h"
#include "mp4/MuxEvents.h"
#include "platform/Platform.h"

namespace {

using castvault::Mp4MuxThread;
using castvault::StampedPacket;
using castvault::VideoRecorder;
using mp4test::Events;
using mp4test::H264Options;
using mp4test::H264Stream;
using namespace std::chrono_literals;

constexpr int64_t kOriginMs = 1000;
constexpr int kAudioRate = 44100;

int64_t VideoPtsMs(int frame) { return kOriginMs + frame * 100 / 3; }

std::wstring Wide(const std::string& path) { return platform::Utf8ToWide(path); }

StampedPacket VideoPacket(const H264Stream& video, int frame, int64_t origin = kOriginMs) {
  const auto& encoded = video.frames[static_cast<size_t>(frame)];
  return mp4test::Stamp(mp4test::MakePacket(encoded.bytes, VideoPtsMs(frame), VideoPtsMs(frame), encoded.key),
                        0, origin, frame);
}

// Queues video frames [0, count) and a stop.
void QueueFile(Mp4MuxThread& mux, const H264Stream& video, int count, const std::string& path) {
  for (int i = 0; i < count; ++i) EXPECT_EQ(mux.PushPacket(VideoPacket(video, i)), 0) << i;
  mux.Stop(Wide(path));
}

int VideoFrames(const std::string& path) {
  const auto streams = testutil::ProbeStreams(path);
  return streams.size() == 2 ? streams[1].frames : -1;
}

class MuxThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { video_ = mp4test::EncodeH264(H264Options{}, 100); }
  std::shared_ptr<castvault::Mp4RecordParams> Params() {
    return mp4test::MakeParams(video_, 192, 108, kAudioRate, 2, &log_);
  }

  H264Stream video_;
  mp4test::CaptureLog log_;
  testutil::TempDir dir_;
};

TEST_F(MuxThreadTest, HundredPacketsQueuedBeforeAStopAreAllWrittenAndDoneComesOnce) {
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  mux->Exit();  // idle: returns at once
  EXPECT_EQ(mux->PushPacket(VideoPacket(video_, 0)), -1) << "no loop before the first start";

  const std::string path = dir_.File("hundred.mp4");
  mux->Start(Wide(path), Params());
  EXPECT_EQ(mux->PushPacket(mp4test::Stamp(mp4test::MakePacket({1, 2, 3, 4}, 1000, 1000, false), 7, kOriginMs)), 0)
      << "neither video nor audio: taken, then dropped";
  QueueFile(*mux, video_, 100, path);
  ASSERT_TRUE(events.WaitForDone(1));
  mux->Exit();  // the loop has ended: no later report can come

  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(path)});
  EXPECT_TRUE(events.errors().empty());
  EXPECT_EQ(VideoFrames(path), 100);
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

TEST_F(MuxThreadTest, AFileThatCannotBeWrittenIsReportedOnceAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::string path;
    bool no_sample_rate;  // the audio stream never started: the header cannot be written
  };
  std::filesystem::create_directory(dir_.File("folder.mp4"));
  const Case cases[] = {
      {"a missing directory", dir_.File("missing/record.mp4"), false},
      {"a path that is a folder", dir_.File("folder.mp4"), false},
      {"a name without an extension", dir_.File("record"), false},
      {"a stream that never started", dir_.File("never.mp4"), true},
  };
  for (const bool crash_safe : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (crash_safe ? ", crash-safe" : ""));
      auto mux = std::make_shared<Mp4MuxThread>();
      Events events;
      events.Attach(*mux);
      auto params = Params();
      if (c.no_sample_rate) params->sample_rate = 0;
      mux->Start(Wide(c.path), params, castvault::Mp4FileOptions{crash_safe});
      ASSERT_TRUE(events.WaitForErrors(1));
      // The failed file's packets and stop are taken and dropped without a
      // second report; the loop goes on with the next file.
      QueueFile(*mux, video_, 10, c.path);
      const std::string good = dir_.File("good.mp4");
      mux->Start(Wide(good), Params(), castvault::Mp4FileOptions{crash_safe});
      QueueFile(*mux, video_, 30, good);
      ASSERT_TRUE(events.WaitForDone(1));
      mux->Exit();

      EXPECT_EQ(events.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(c.path), -10}}));
      EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(good)});
      EXPECT_EQ(VideoFrames(good), 30);
      EXPECT_EQ(testutil::VerifyVerdict(good), "intact");
      if (c.path != dir_.File("folder.mp4")) {
        EXPECT_FALSE(std::filesystem::exists(c.path)) << "nothing is left at the failed path";
      } else {
        EXPECT_TRUE(std::filesystem::is_directory(c.path)) << "the folder is left alone";
      }
      std::filesystem::remove(good);
    }
  }
}

TEST_F(MuxThreadTest, ExitWritesEveryPacketQueuedBeforeTheStop) {
  for (const bool crash_safe : {false, true}) {
    SCOPED_TRACE(crash_safe ? "crash-safe" : "plain");
    auto mux = std::make_shared<Mp4MuxThread>();
    Events events;
    events.Attach(*mux);
    const std::string path = dir_.File(crash_safe ? "exit-safe.mp4" : "exit.mp4");
    mux->Start(Wide(path), Params(), castvault::Mp4FileOptions{crash_safe});
    QueueFile(*mux, video_, 100, path);
    mux->Exit();  // as teardown does, right after the stop
    EXPECT_EQ(mux->PushPacket(VideoPacket(video_, 0)), -1) << "nothing is taken after Exit";

    EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(path)}) << "reported before Exit returned";
    EXPECT_TRUE(events.errors().empty());
    EXPECT_EQ(VideoFrames(path), 100);
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
}

TEST_F(MuxThreadTest, FullDiskIsReportedAndTheNextFileWorks) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  const std::string full = dir_.File("full.mp4");
  std::filesystem::create_symlink("/dev/full", full);
  mux->Start(Wide(full), Params());
  QueueFile(*mux, video_, 100, full);
  ASSERT_TRUE(events.WaitForErrors(1));
  // Where /dev/full fails (header, data or trailer) decides whether the loop
  // goes on; Exit ends it either way.
  mux->Exit();
  EXPECT_EQ(mux->PushPacket(VideoPacket(video_, 0)), -1);

  const std::string good = dir_.File("after.mp4");
  mux->Start(Wide(good), Params());
  QueueFile(*mux, video_, 30, good);
  ASSERT_TRUE(events.WaitForDone(1));
  mux->Exit();

  ASSERT_EQ(events.errors().size(), 1u) << "the lost file is reported once";
  EXPECT_EQ(events.errors()[0].first, Wide(full));
  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(good)}) << "no done for the lost file";
  EXPECT_EQ(VideoFrames(good), 30);
  EXPECT_EQ(testutil::VerifyVerdict(good), "intact");
}

TEST_F(MuxThreadTest, StartFromAnErrorCallbackRunsTheNextFile) {
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  const std::string bad = dir_.File("missing/record.mp4");
  const std::string good = dir_.File("record.mp4");
  // The next file is queued from inside the report, on the loop's thread.
  events.on_error = [&](const std::wstring&, int) {
    mux->Start(Wide(good), Params());
    QueueFile(*mux, video_, 60, good);
  };
  mux->Start(Wide(bad), Params());
  ASSERT_TRUE(events.WaitForDone(1));
  mux->Exit();

  EXPECT_EQ(events.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(bad), -10}}));
  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(good)});
  EXPECT_EQ(VideoFrames(good), 60);
  EXPECT_EQ(testutil::VerifyVerdict(good), "intact");
}

TEST_F(MuxThreadTest, FilesQueuedBehindAFailedOpenAreStillWritten) {
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  const std::string bad = dir_.File("missing/record.mp4");
  const std::string next = dir_.File("next.mp4");
  // Queued from the -10 report, so that the loop meets them in this order:
  // a packet of the failed file, its stop, the next start and its packets.
  events.on_error = [&](const std::wstring&, int code) {
    if (code != -10 || events.errors().size() != 1) return;
    EXPECT_EQ(mux->PushPacket(VideoPacket(video_, 0)), 0);
    mux->Stop(Wide(bad));
    mux->Start(Wide(next), Params());
    QueueFile(*mux, video_, 30, next);
  };
  mux->Start(Wide(bad), Params());
  ASSERT_TRUE(events.WaitForDone(1));
  mux->Exit();
  EXPECT_EQ(events.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(bad), -10}}));
  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(next)});
  EXPECT_EQ(VideoFrames(next), 30);
}

TEST_F(MuxThreadTest, StartDoesNotWaitForACallbackThatIsRunning) {
  // The owner calls Start under its own lock, and its done handler takes the
  // same lock: Start must not wait for the handler.
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  std::mutex owner_lock;
  std::promise<void> entered;
  events.on_done = [&](const std::wstring&) {
    entered.set_value();
    std::lock_guard<std::mutex> lock(owner_lock);
  };
  const std::string first = dir_.File("first.mp4");
  const std::string second = dir_.File("second.mp4");
  mux->Start(Wide(first), Params());
  std::unique_lock<std::mutex> hold(owner_lock);
  QueueFile(*mux, video_, 5, first);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto start = std::async(std::launch::async, [&] { mux->Start(Wide(second), Params()); });
  const bool returned = start.wait_for(10s) == std::future_status::ready;
  hold.unlock();
  start.wait();
  EXPECT_TRUE(returned) << "Start waited for the running callback";
  events.on_done = nullptr;
  QueueFile(*mux, video_, 5, second);
  ASSERT_TRUE(events.WaitForDone(2));
  mux->Exit();
  EXPECT_EQ(events.done(), (std::vector<std::wstring>{Wide(first), Wide(second)}));
}

// A log whose hook runs on the loop's thread for each line.
class HookLog : public EncodeCommon::ILog {
 public:
  std::function<void(const std::string&)> hook;
  std::string Log(int level, const char* format, ...) override {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(buffer);
    }
    if (hook) hook(buffer);
    return buffer;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(MuxThreadTest, DestroyedWhileItsLoopRunsTheLoopFinishesAloneAndReportsNothing) {
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  HookLog log;
  std::mutex mutex;
  std::condition_variable changed;
  bool queued = false, destroyed = false;
  // The object goes away while its loop is inside Init: the last reference is
  // dropped on the loop's own thread, from the log line that ends the open.
  log.hook = [&](const std::string& line) {
    if (line != "[mp4] write mp4 header finish.") return;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 10s, [&] { return queued; });
    mux.reset();
    destroyed = true;
    changed.notify_all();
  };
  auto params = Params();
  params->log = &log;
  const std::string path = dir_.File("orphan.mp4");
  std::vector<std::weak_ptr<FramePacket>> packets;
  mux->Start(Wide(path), params);
  for (int i = 0; i < 60; ++i) {
    StampedPacket packet = VideoPacket(video_, i);
    packets.push_back(packet.packet);
    EXPECT_EQ(mux->PushPacket(std::move(packet)), 0);
  }
  mux->Stop(Wide(path));
  std::weak_ptr<Mp4MuxThread> weak = mux;
  {
    std::unique_lock<std::mutex> lock(mutex);
    queued = true;  // from here on only the loop touches `mux`
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return destroyed; }));
  }
  EXPECT_TRUE(weak.expired());

  // The loop ends alone: it finishes the file whose stop was queued and lets
  // go of every packet.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto all_released = [&] {
    for (const auto& packet : packets) {
      if (!packet.expired()) return false;
    }
    return true;
  };
  while (!all_released() && std::chrono::steady_clock::now() < deadline) platform::SleepMs(5);
  ASSERT_TRUE(all_released());
  for (int i = 0; i < 1000 && mp4test::TopLevelBoxes(path).size() < 3; ++i) platform::SleepMs(5);

  EXPECT_TRUE(events.done().empty());
  EXPECT_TRUE(events.errors().empty());
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.lines.back(), "[mp4] write mp4 header finish.") << "nothing logged after the destructor";
  }
  const auto boxes = mp4test::TopLevelBoxes(path);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moov"), boxes.end()) << "the file was finished";
}

TEST_F(MuxThreadTest, ThreeThreadsShareOneParamsAndEachWritesWithItsOwnRecordersStamps) {
  const H264Stream& video = video_;  // key frames at 0, 30, 60, 90
  const auto audio = mp4test::EncodeAac(kAudioRate, 2, 140);
  auto params = Params();
  struct File {
    File(std::string file_path, int first) : path(std::move(file_path)), first_frame(first) {}
    std::string path;
    int first_frame;
    std::shared_ptr<Mp4MuxThread> mux = std::make_shared<Mp4MuxThread>();
    VideoRecorder recorder;
  };
  File files[3] = {{dir_.File("record.mp4"), 0}, {dir_.File("highlight.mp4"), 30}, {dir_.File("playback.mp4"), 60}};
  Events events;
  for (File& file : files) {
    events.Attach(*file.mux);
    file.recorder.Start(Wide(file.path).c_str(), params, file.mux);
  }

  // One set of shared packets, as the cache holds them. Audio dts is -1 so
  // that a write of it into the shared packet would show.
  std::vector<std::shared_ptr<FramePacket>> shared_video, shared_audio;
  size_t a = 0;
  for (int v = 0; v < 100; ++v) {
    for (; a < audio.size() && kOriginMs + static_cast<int64_t>(a) * 1024000 / kAudioRate < VideoPtsMs(v); ++a) {
      const int64_t pts = kOriginMs + static_cast<int64_t>(a) * 1024000 / kAudioRate;
      auto packet = mp4test::MakePacket(audio[a], pts, /*dts_ms=*/-1, false);
      shared_audio.push_back(packet);
      for (File& file : files) {
        // Before its first key frame a recorder holds the audio (the key
        // frame's own may come before it); none is older than it after.
        EXPECT_EQ(file.recorder.WriteAudio(packet, file.mux), 0) << file.path << " audio " << a;
      }
    }
    auto packet = mp4test::MakePacket(video.frames[v].bytes, VideoPtsMs(v), VideoPtsMs(v), video.frames[v].key);
    shared_video.push_back(packet);
    for (File& file : files) {
      if (v < file.first_frame && !video.frames[v].key) {
        EXPECT_EQ(file.recorder.WriteVideo(0, packet, file.mux), -1);
      } else if (v >= file.first_frame) {
        EXPECT_EQ(file.recorder.WriteVideo(video.frames[v].key ? 1 : 0, packet, file.mux), 0);
      }
    }
  }
  for (File& file : files) file.mux->Stop(Wide(file.path));
  ASSERT_TRUE(events.WaitForDone(3));
  for (File& file : files) file.mux->Exit();

  EXPECT_TRUE(params->path.empty()) << "the shared parameters keep no path";
  EXPECT_TRUE(events.errors().empty());
  for (const File& file : files) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(VideoFrames(file.path), 100 - file.first_frame);
    const auto contents = mp4test::ReadFile(file.path);
    ASSERT_FALSE(contents.Stream(1).empty());
    EXPECT_EQ(contents.Stream(1)[0].pts, 0) << "its own first key frame at time 0";
    ASSERT_FALSE(contents.Stream(0).empty());
    EXPECT_GE(contents.Stream(0)[0].pts_s, 0.0);
    EXPECT_LT(contents.Stream(0)[0].pts_s, 0.034);
    EXPECT_EQ(testutil::VerifyVerdict(file.path), "intact");
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(file.path, &errors)) << errors;
  }
  for (const auto* list : {&shared_video, &shared_audio}) {
    for (const auto& packet : *list) {
      EXPECT_EQ(packet->first_frame_pts, 0);
      EXPECT_EQ(packet->index, 0);
      EXPECT_EQ(packet->media_type, -1);
      EXPECT_EQ(packet->dts, list == &shared_audio ? -1 : packet->pts);
    }
  }
}

TEST(VideoRecorder, RefusesWhatComesBeforeItsFirstKeyFrame) {
  struct Step {
    const char* what;
    bool audio;
    int key;
    int64_t pts;
    int expected;
  };
  const Step steps[] = {
      {"audio before any key frame, later than it: held for the file", true, 0, 2000, 0},
      {"video before the first key frame", false, 0, 1000, -1},
      {"the first key frame", false, 1, 1500, 0},
      {"video after it", false, 0, 1533, 0},
      {"audio at the key frame's pts", true, 0, 1500, 0},
      {"audio 1 ms earlier", true, 0, 1499, -1},
      {"audio later", true, 0, 1600, 0},
      {"a later key frame", false, 1, 2000, 0},
  };
  VideoRecorder recorder;
  for (const Step& step : steps) {
    auto packet = mp4test::MakePacket({0, 0, 0, 1, 0x65}, step.pts, step.pts, step.key == 1);
    const int result = step.audio ? recorder.WriteAudio(packet, nullptr)
                                  : recorder.WriteVideo(step.key, packet, nullptr);
    EXPECT_EQ(result, step.expected) << step.what;
    EXPECT_EQ(packet->media_type, -1) << step.what;
    EXPECT_EQ(packet->first_frame_pts, 0) << step.what;
  }
}

// An encoder hands each picture over some time after it was taken, so the
// audio of a moment reaches the recorder before its picture: the file's
// audio still begins at its first picture and ends with its last.
TEST_F(MuxThreadTest, RecorderStartsAndEndsTheAudioWithThePictures) {
  const auto audio = mp4test::EncodeAac(kAudioRate, 2, 200);
  for (const int delay_ms : {0, 300, 1000}) {
    SCOPED_TRACE("encoder delay " + std::to_string(delay_ms) + " ms");
    const std::string path = dir_.File("delay-" + std::to_string(delay_ms) + ".mp4");
    auto mux = std::make_shared<Mp4MuxThread>();
    Events events;
    events.Attach(*mux);
    VideoRecorder recorder;
    recorder.Start(Wide(path).c_str(), Params(), mux);
    // Pictures 10 .. 89 (key frames at 30 and 60; the recording starts at
    // 30), each handed over delay_ms after its time; audio at its own time,
    // from before the first picture to after the last.
    size_t a = 0;
    const auto audio_pts = [](size_t i) { return kOriginMs + static_cast<int64_t>(i) * 1024000 / kAudioRate; };
    for (int v = 10; v < 90; ++v) {
      const int64_t arrives_ms = VideoPtsMs(v) + delay_ms;
      for (; a < audio.size() && audio_pts(a) <= arrives_ms; ++a) {
        recorder.WriteAudio(mp4test::MakePacket(audio[a], audio_pts(a), audio_pts(a), false), mux);
      }
      const auto& encoded = video_.frames[static_cast<size_t>(v)];
      recorder.WriteVideo(encoded.key ? 1 : 0,
                          mp4test::MakePacket(encoded.bytes, VideoPtsMs(v), VideoPtsMs(v), encoded.key), mux);
    }
    ASSERT_LT(a, audio.size()) << "audio runs on past the last picture";
    mux->Stop(Wide(path));
    ASSERT_TRUE(events.WaitForDone(1));
    mux->Exit();

    const auto contents = mp4test::ReadFile(path);
    const auto pictures = contents.Stream(1);
    const auto sound = contents.Stream(0);
    ASSERT_EQ(pictures.size(), 60u);
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(pictures.front().pts, 0);
    EXPECT_GE(sound.front().pts_s, 0.0);
    EXPECT_LT(sound.front().pts_s, 0.06);
    const double video_end_s = pictures.back().pts_s + 1.0 / 30;
    const double audio_end_s = sound.back().pts_s + 1024.0 / kAudioRate;
    EXPECT_NEAR(audio_end_s, video_end_s, 0.2);
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
}

// Video of an encoder with B-frames comes in decode order; a reference frame
// is written once the B-frames shown before it came, and one still waiting
// when the file stops is left out, so the file shows no picture twice.
TEST_F(MuxThreadTest, RecorderWritesAReferenceFrameOnceTheBFramesBeforeItCame) {
  struct Case {
    const char* name;
    int packets;     // of the decode order below, before the stop
    int written;     // video samples in the file
  };
  // Decode order I0 P2 B1 P4 B3 P6 B5: picture number and decode-time rank
  // (the picture times one frame behind).
  const int shows[] = {0, 2, 1, 4, 3, 6, 5};
  const Case cases[] = {
      {"stop after a B-frame", 5, 3},         // P4 and B3 wait for P6's decode time
      {"stop after a reference frame", 4, 3},  // P4 waits for B3
      {"stop after the next reference", 6, 5},
      {"all of it", 7, 5},                     // P6 waits for B5, B5 behind it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("bframes-" + std::to_string(c.packets) + ".mp4");
    auto mux = std::make_shared<Mp4MuxThread>();
    Events events;
    events.Attach(*mux);
    VideoRecorder recorder;
    recorder.Start(Wide(path).c_str(), Params(), mux);
    for (int k = 0; k < c.packets; ++k) {
      const auto& encoded = video_.frames[static_cast<size_t>(k)];
      auto packet = mp4test::MakePacket(encoded.bytes, VideoPtsMs(shows[k]),
                                        k == 0 ? VideoPtsMs(0) - 33 : VideoPtsMs(k - 1),
                                        encoded.key);
      EXPECT_EQ(recorder.WriteVideo(encoded.key ? 1 : 0, packet, mux), 0) << k;
    }
    mux->Stop(Wide(path));
    ASSERT_TRUE(events.WaitForDone(1));
    mux->Exit();

    const auto samples = mp4test::ReadFile(path).Stream(1);
    ASSERT_EQ(static_cast<int>(samples.size()), c.written);
    std::vector<double> shown;
    for (size_t i = 0; i < samples.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(samples[i].dts, samples[i - 1].dts) << i;
      }
      EXPECT_LE(samples[i].dts, samples[i].pts) << i;
      shown.push_back(samples[i].pts_s);
    }
    // Pictures 0 .. written - 1, each once, a frame apart.
    std::sort(shown.begin(), shown.end());
    for (size_t i = 0; i < shown.size(); ++i) {
      const int64_t frame_ms = VideoPtsMs(static_cast<int>(i)) - kOriginMs;
      EXPECT_NEAR(shown[i] - shown[0], static_cast<double>(frame_ms) / 1000.0, 0.0011) << i;
    }
  }
}

}  // namespace
