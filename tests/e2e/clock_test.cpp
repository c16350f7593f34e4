// The stream clock and the recording's pauses as a host sees them: the
// clock's offset only grows while the encode cache runs, each recording
// counts its own pauses, a pause needs a recording, a recording needs an
// encode cache, and what the host set (texts, audio callbacks, setters from
// callbacks) holds across restarts and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

void StartEncoding(Host& host, bool capture_audio) {
  host.manager.SetDiskWarningSpace(1);
  host.manager.StartEncodeCache(nullptr, nullptr,
                                testutil::SmallConfig(320, 240, 30, capture_audio), nullptr);
  if (capture_audio) host.StartTone(44100, 2);
  host.StartPictures(320, 240, 30);
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s)) << "no picture was encoded";
}

// ffprobe's packets of one stream: "pts,flags" per line, in file order.
std::vector<std::pair<int64_t, std::string>> Packets(const std::string& file, const char* stream) {
  std::string out = testutil::RunCommand(
      std::string("ffprobe -v error -select_streams ") + stream +
      " -show_entries packet=pts,flags -of csv=p=0 " + testutil::Quote(file));
  std::vector<std::pair<int64_t, std::string>> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.emplace_back(std::atoll(line.substr(0, comma).c_str()), line.substr(comma + 1));
  }
  return packets;
}

double StreamDuration(const std::string& file, int index) {
  std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(file);
  return static_cast<int>(streams.size()) > index ? streams[index].duration : -1.0;
}

}  // namespace

// A pause ended by StopRecord: the clock goes on from where it stood (no
// jump by the pause), the replay cache keeps its history, and the audio does
// not make up the pause with a burst of silence.
TEST(StreamClock, PauseThenStopKeepsTheClockAndTheReplayHistory) {
  TempDir dir;
  Host host;
  StartEncoding(host, /*capture_audio=*/true);
  std::this_thread::sleep_for(3000ms);
  const std::string record = dir.File("record.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  std::this_thread::sleep_for(500ms);
  host.manager.PauseRecord();
  const int64_t clock_at_pause = e2e::StreamTimeMs(host.manager);
  std::this_thread::sleep_for(2500ms);
  host.manager.StopRecord();
  const int64_t clock_after_stop = e2e::StreamTimeMs(host.manager);
  EXPECT_LT(clock_after_stop - clock_at_pause, 200) << "the clock jumped by the pause";
  EXPECT_GE(clock_after_stop, clock_at_pause);
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 10s));

  // A 3 s playback asked for right after the stop has its whole window.
  const std::string clip = dir.File("playback.mp4");
  host.manager.StartPlayback(Wide(clip), -3000, 0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(clip), 10s));
  EXPECT_GT(StreamDuration(clip, 1), 2.6);
  EXPECT_TRUE(testutil::DecodesCleanly(clip));

  // 2 s after the stop: about 2 s of audio more, not 2 s plus the pause.
  std::this_thread::sleep_for(2000ms);
  const std::string later = dir.File("later.mp4");
  host.manager.StartPlayback(Wide(later), -4000, 0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(later), 10s));
  const double video_s = StreamDuration(later, 1);
  const double audio_s = StreamDuration(later, 0);
  EXPECT_GT(video_s, 3.5);
  // Silence making up the pause would lie ahead of the pictures.
  EXPECT_LE(audio_s, video_s + 0.15) << "audio made up the pause";
  const auto audio = Packets(later, "a:0");
  ASSERT_GT(audio.size(), 2u);
  for (size_t i = 1; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].first - audio[i - 1].first, 1024) << "packet " << i;
  }
}

// A pause without a recording does nothing (logged); each recording's length
// counts its own pauses only; a start replacing a paused recording runs.
TEST(StreamClock, PausesBelongToTheRecordingTheyPause) {
  TempDir dir;
  Host host;
  StartEncoding(host, /*capture_audio=*/false);
  host.manager.PauseRecord();
  EXPECT_TRUE(host.Logged("RecordManager::PauseRecord no recording running, ignored"));
  EXPECT_TRUE(host.manager.IsSyncStreamStart());
  const int encoded = host.pictures_encoded();
  ASSERT_TRUE(host.WaitForEncodedPictures(encoded + 10, 3s)) << "pictures stopped";

  using Clock = std::chrono::steady_clock;
  const std::string first = dir.File("first.mp4");
  Clock::time_point started = Clock::now();
  ASSERT_EQ(host.manager.StartRecord(Wide(first)), 0);
  std::this_thread::sleep_for(1500ms);
  int length_ms = host.manager.StopRecord();
  double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  EXPECT_NEAR(length_ms, wall_ms, 300);
  ASSERT_TRUE(host.WaitForFileDone(Wide(first), 10s));

  // Paused, then replaced: the paused one loses its pause, the new one runs.
  const std::string paused = dir.File("paused.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(paused)), 0);
  std::this_thread::sleep_for(1000ms);
  host.manager.PauseRecord();
  std::this_thread::sleep_for(1000ms);
  const std::string second = dir.File("second.mp4");
  started = Clock::now();
  ASSERT_EQ(host.manager.StartRecord(Wide(second)), 0);
  EXPECT_TRUE(host.manager.IsSyncStreamStart()) << "the new recording starts paused";
  std::this_thread::sleep_for(1500ms);
  length_ms = host.manager.StopRecord();
  wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  EXPECT_NEAR(length_ms, wall_ms, 300);
  ASSERT_TRUE(host.WaitForFileDone(Wide(paused), 10s));
  ASSERT_TRUE(host.WaitForFileDone(Wide(second), 10s));
  EXPECT_NEAR(testutil::ProbeFormatDuration(second), wall_ms / 1000.0, 0.35);
  EXPECT_TRUE(host.errors().empty());
}

// StartRecord before StartEncodeCache is refused (-10 for its path, no
// file); the next recording starts clean: a key frame at time 0.
TEST(StreamClock, RecordingBeforeTheEncodeCacheIsRefusedAndTheNextStartsClean) {
  TempDir dir;
  Host host;
  host.manager.SetDiskWarningSpace(1);
  const std::string early = dir.File("early.mp4");
  EXPECT_EQ(host.manager.StartRecord(Wide(early)), -1);
  EXPECT_TRUE(host.WaitForError(-10, 1s));
  EXPECT_FALSE(host.manager.isRecording());
  EXPECT_EQ(host.manager.StopRecord(), 0);

  StartEncoding(host, /*capture_audio=*/false);
  std::this_thread::sleep_for(1500ms);
  const std::string file = dir.File("clean.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(file)), 0);
  std::this_thread::sleep_for(1500ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  EXPECT_FALSE(e2e::Exists(early));
  const auto video = Packets(file, "v:0");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front().second.find('K'), 0u) << "first sample is not a key frame";
  EXPECT_EQ(video.front().first, 0);
  EXPECT_NEAR(StreamDuration(file, 1), 1.5, 0.3);
  EXPECT_EQ(host.errors().size(), 1u);
}

// Texts and audio callbacks set once stay in force across restarts of the
// encode cache: every file carries the texts, and audio agrees with video.
TEST(StreamClock, TextsAndAudioCallbacksHoldAcrossRestarts) {
  TempDir dir;
  Host host;
  host.manager.SetMp4EncroptInfo("user=kept", "s9");  // before any start
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    host.manager.SetDiskWarningSpace(1);
    host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(320, 240, 30, true),
                                  nullptr);
    if (cycle == 0) host.StartTone(44100, 2);  // sets the audio callbacks once
    host.StartPictures(320, 240, 30);
    ASSERT_TRUE(host.WaitForEncodedPictures(host.pictures_encoded() + 5, 5s));
    std::this_thread::sleep_for(500ms);
    const std::string file = dir.File("cycle" + std::to_string(cycle) + ".mp4");
    ASSERT_EQ(host.manager.StartRecord(Wide(file)), 0);
    std::this_thread::sleep_for(2500ms);
    host.manager.StopRecord();
    ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
    host.StopPictures();
    host.manager.StopEncodeCache();

    const double video_s = StreamDuration(file, 1);
    const double audio_s = StreamDuration(file, 0);
    EXPECT_NEAR(video_s, 2.5, 0.35);
    EXPECT_NEAR(audio_s, video_s, 1.0 / 30) << "audio and video disagree by more than a picture";
    EXPECT_GT(e2e::MeanVolumeDb(file), -40.0) << "the tone is missing";
    std::string tool = platform::HostExecutableDir() + "/castvault-verify";
    std::string out = testutil::RunCommand(testutil::Quote(tool) + " " + testutil::Quote(file));
    EXPECT_NE(out.find("\"user=kept&sec=s9&sign="), std::string::npos) << out;
  }
}

// A recording that spans a pause has no step in its audio: every AAC packet
// follows the one before by exactly one frame.
TEST(StreamClock, APauseLeavesNoStepInTheAudio) {
  TempDir dir;
  Host host;
  StartEncoding(host, /*capture_audio=*/true);
  std::this_thread::sleep_for(500ms);
  const std::string file = dir.File("paused.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(file)), 0);
  for (int pause = 0; pause < 2; ++pause) {
    std::this_thread::sleep_for(1000ms);
    host.manager.PauseRecord();
    std::this_thread::sleep_for(700ms);
    host.manager.ResumeRecord();
  }
  std::this_thread::sleep_for(1000ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  const auto audio = Packets(file, "a:0");
  ASSERT_GT(audio.size(), 100u);
  for (size_t i = 1; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].first - audio[i - 1].first, 1024) << "packet " << i;
  }
  EXPECT_NEAR(StreamDuration(file, 0), StreamDuration(file, 1), 0.15);
}

// The host's callbacks call every setter the header allows while the control
// thread works; run under ThreadSanitizer this shows the members they set
// are safe to share.
TEST(StreamClock, CallbacksCallTheSettersWhileTheControlThreadWorks) {
  TempDir dir;
  Host host;
  std::atomic<int> calls{0};
  std::atomic<int> answers{0};
  RecordManager& m = host.manager;
  auto call_setters = [&m, &calls](unsigned int n) {
    m.SetDiskWarningSpace(1 + n % 2);
    m.SetVideoCache(20000 + 1000 * (n % 3));
    m.SetMp4EncroptInfo("user=cb" + std::to_string(n % 3), "s");
    m.isRecording();
    m.isCaching();
    m.IsSupportD3D11HWEncode();
    m.getAudioCacheData();
    ++calls;
  };
  m.m_fileDoneCallback = [&, call_setters](const std::wstring&) {
    call_setters(static_cast<unsigned int>(calls.load()));
    m.setClearAudioDataCallback([] { return 0; });
    ++answers;
  };
  m.m_errorCallback = [&, call_setters](const std::wstring&, int) {
    call_setters(static_cast<unsigned int>(calls.load()));
    ++answers;
  };
  StartEncoding(host, /*capture_audio=*/true);
  for (int i = 0; i < 6; ++i) {
    const std::string file = dir.File("r" + std::to_string(i) + ".mp4");
    ASSERT_EQ(m.StartRecord(Wide(file)), 0);
    m.StartPlayback(Wide(dir.File("p" + std::to_string(i) + ".mp4")), -500, 0);
    call_setters(static_cast<unsigned int>(i));
    m.SetTrace(reinterpret_cast<NIMBUSLIVE::Trace*>(&host));
    std::this_thread::sleep_for(300ms);
    m.StopRecord();
  }
  // Every file gets its one answer.
  ASSERT_TRUE(e2e::WaitUntil([&] { return answers.load() >= 12; }, 15s)) << answers.load();
  EXPECT_GE(calls.load(), 12);
}
