// Recording control as a host sees it: files judged by ffprobe, a full decode
// and castvault-verify; callback codes for refusals and write errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/Probe.h"
#include "common/Host.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using testutil::Host;
using testutil::TempDir;

namespace {

// Converts UTF-8 test paths to the wide paths that StartRecord takes and the callbacks report, so
// both sides compare equal.
std::wstring Wide(const std::string& s) { return platform::Utf8ToWide(s); }

// Existence check only: a successful stat of any kind counts.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Starts the encode cache and waits until pictures are being encoded.
void StartEncoding(Host& host) {
  // The threshold of 1 keeps the free-space check from refusing files. The cache is started before
  // pictures are pushed. The ASSERT only returns from this helper, so the calling test goes on
  // after a failure.
  host.manager.SetDiskWarningSpace(1);
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  host.StartPictures(320, 240, 30);
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s)) << "no picture was encoded";
}

}  // namespace

TEST(RecordControl, RecordingIsAPlayableSignedFile) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  const std::string file = dir.File("record.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(file)), 0);
  EXPECT_TRUE(host.manager.isRecording());
  std::this_thread::sleep_for(1500ms);
  // StopRecord returns the recording's length in milliseconds. The 300 ms margin allows for
  // scheduling around the 1500 ms sleep.
  int length_ms = host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  EXPECT_NEAR(length_ms, 1500, 300);

  std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(file);
  // Streams are expected with audio first (index 0) and video second (index 1).
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[0].sample_rate, 44100);
  EXPECT_EQ(streams[0].channels, 2);
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_EQ(streams[1].width, 320);
  EXPECT_EQ(streams[1].height, 240);
  EXPECT_NEAR(streams[1].duration, 1.5, 0.3);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(file), "intact");
  EXPECT_TRUE(host.Logged("Write file successful:" + file));
}

TEST(RecordControl, PausedTimeIsLeftOutOfLengthFileAndClock) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  const std::string file = dir.File("paused.mp4");
  // The sleeps may run long on a busy machine: the expected length is what
  // the clock measured around the calls.
  using Clock = std::chrono::steady_clock;
  // Times are taken just outside each call, so the expected length comes from what actually
  // elapsed, not from the nominal sleeps.
  const Clock::time_point started = Clock::now();
  ASSERT_EQ(host.manager.StartRecord(Wide(file)), 0);
  std::this_thread::sleep_for(1000ms);

  const Clock::time_point paused = Clock::now();
  host.manager.PauseRecord();
  // The sync origin at the first pause. After the resume it must have moved by the whole pause,
  // about 1000 + 1000 = 2000 ms, although a second PauseRecord came in between.
  uint64_t origin_at_pause = host.manager.GetSyncTimeStart();
  EXPECT_FALSE(host.manager.IsSyncStreamStart());
  RawBuffer picture{};
  std::vector<uint8_t> pixels(320 * 240 * 4, 0x80);
  picture.plane[0] = pixels.data();
  // While paused the stream reports not started, and a pushed picture is answered with 0 rather
  // than a negative refusal.
  EXPECT_EQ(host.manager.PushFrameToEncoder(picture, 320, 240), 0);
  std::this_thread::sleep_for(1000ms);
  // A second pause keeps the first one's start; a second resume adds nothing.
  host.manager.PauseRecord();
  std::this_thread::sleep_for(1000ms);
  const Clock::time_point resumed = Clock::now();
  host.manager.ResumeRecord();
  host.manager.ResumeRecord();
  // The origin moves by the paused time, so the clock stood still meanwhile.
  EXPECT_NEAR(static_cast<double>(host.manager.GetSyncTimeStart() - origin_at_pause), 2000.0, 100.0);
  EXPECT_TRUE(host.manager.IsSyncStreamStart());

  std::this_thread::sleep_for(1000ms);
  int length_ms = host.manager.StopRecord();
  const Clock::time_point stopped = Clock::now();
  ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  // Recorded time is (paused - started) + (stopped - resumed), about 1 s + 1 s = 2 s, while the
  // wall time is about 4 s. The returned length and the container's duration must both match the 2
  // s.
  const double recorded_s = std::chrono::duration<double>((paused - started) + (stopped - resumed)).count();
  EXPECT_NEAR(length_ms, recorded_s * 1000.0, 300);
  EXPECT_NEAR(testutil::ProbeFormatDuration(file), recorded_s, 0.35);
  EXPECT_TRUE(testutil::DecodesCleanly(file));
}

TEST(RecordControl, LowDiskSpaceRefusesEveryFileWithCodeMinus5) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  // The threshold is raised after encoding has started, so the refusals show it is checked when
  // each file starts.
  host.manager.SetDiskWarningSpace(1u << 30);  // a billion GiB
  const std::string record = dir.File("record.mp4");
  const std::string clip = dir.File("clip.mp4");
  EXPECT_EQ(host.manager.StartRecord(Wide(record)), -1);
  host.manager.StartHighlight(Wide(clip), -1000, 0, 0);
  host.manager.StartPlayback(Wide(clip), -1000, 0);
  std::vector<std::pair<std::wstring, int>> errors = host.errors();
  // Exactly three errors, one for each call, all -5. The highlight and the playback share the clip
  // path, so only the first error's path is checked.
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& error : errors) EXPECT_EQ(error.second, -5);
  EXPECT_EQ(errors[0].first, Wide(record));
  // Waits so that a file created late by a background writer would be seen.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Exists(record));
  EXPECT_FALSE(Exists(clip));
  EXPECT_EQ(host.manager.StopRecord(), 0);
}

TEST(RecordControl, UnwritablePathReportsMinus10AndTheNextRecordingWorks) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  // The folder does not exist, yet StartRecord returns 0. The failure comes later through the
  // error callback as -10.
  const std::string bad = dir.File("missing-folder/record.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(bad)), 0);
  EXPECT_TRUE(host.WaitForError(-10, 5s));
  std::this_thread::sleep_for(300ms);
  host.manager.StopRecord();
  // Every error collected must name the bad path, so the later good recording may add none.
  for (const auto& error : host.errors()) EXPECT_EQ(error.first, Wide(bad));

  const std::string good = dir.File("record.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(good)), 0);
  std::this_thread::sleep_for(1000ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(good), 10s));
  EXPECT_TRUE(testutil::DecodesCleanly(good));
  EXPECT_EQ(testutil::VerifyVerdict(good), "intact");
}

TEST(RecordControl, RecordingsStartAndStopWhilePicturesFlow) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  std::vector<std::string> files;
  // Four short recordings, each started and stopped while the picture thread keeps pushing; each
  // must finish, decode, and raise no error.
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir.File("cycle" + std::to_string(i) + ".mp4"));
    ASSERT_EQ(host.manager.StartRecord(Wide(files.back())), 0);
    std::this_thread::sleep_for(400ms);
    host.manager.StopRecord();
  }
  for (const std::string& file : files) {
    ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s)) << file;
    EXPECT_TRUE(testutil::DecodesCleanly(file)) << file;
  }
  EXPECT_TRUE(host.errors().empty());
}

// A recording stopped, or replaced by a second StartRecord, before its first
// picture has nothing to write: no file is left and the host gets -10, never
// a file-done for a file without video.
TEST(RecordControl, ARecordingThatGetsNoPictureLeavesNoFileAndReportsMinus10) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  // With no pictures arriving, the next two recordings get no video.
  host.StopPictures();  // nothing is encoded until the pictures come again
  const std::string stopped = dir.File("stopped.mp4");
  const std::string replaced = dir.File("replaced.mp4");
  const std::string kept = dir.File("kept.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(stopped)), 0);
  host.manager.StopRecord();
  ASSERT_EQ(host.manager.StartRecord(Wide(replaced)), 0);
  // A second StartRecord with no StopRecord in between replaces the recording that had no picture.
  // Only kept receives the pictures that follow.
  ASSERT_EQ(host.manager.StartRecord(Wide(kept)), 0);
  host.StartPictures(320, 240, 30);
  std::this_thread::sleep_for(1000ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(kept), 10s));
  EXPECT_TRUE(testutil::DecodesCleanly(kept));
  EXPECT_EQ(testutil::VerifyVerdict(kept), "intact");

  const std::vector<std::pair<std::wstring, int>> errors = host.errors();
  const std::vector<std::pair<std::wstring, int>> expected = {{Wide(stopped), -10},
                                                              {Wide(replaced), -10}};
  // Errors arrive in the order the recordings ended: stopped first, then replaced.
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(host.files_done(), std::vector<std::wstring>{Wide(kept)});
  EXPECT_FALSE(Exists(stopped));
  EXPECT_FALSE(Exists(replaced));
}

TEST(RecordControl, StopEncodeCacheFinishesFilesBeingWritten) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  const std::string record = dir.File("record.mp4");
  const std::string highlight = dir.File("highlight.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  std::this_thread::sleep_for(1200ms);
  // Started 300 ms before the teardown, so the highlight is still being written when
  // StopEncodeCache runs.
  host.manager.StartHighlight(Wide(highlight), -1000, 3000, 3000);
  std::this_thread::sleep_for(300ms);
  host.StopPictures();
  host.manager.StopEncodeCache();
  EXPECT_FALSE(host.manager.isCaching());
  // The 1 s waits mean both files must be finished by the time StopEncodeCache returns or very
  // soon after.
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 1s));
  EXPECT_TRUE(testutil::DecodesCleanly(record));
  EXPECT_EQ(testutil::VerifyVerdict(record), "intact");
  ASSERT_TRUE(host.WaitForFileDone(Wide(highlight), 1s));
  std::string highlight_errors;
  EXPECT_TRUE(testutil::DecodesCleanly(highlight, &highlight_errors)) << highlight_errors;
  EXPECT_EQ(testutil::VerifyVerdict(highlight), "intact");
  // A later start works again.
  StartEncoding(host);
  const std::string again = dir.File("again.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(again)), 0);
  std::this_thread::sleep_for(800ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(again), 10s));
  EXPECT_TRUE(testutil::DecodesCleanly(again));
}

TEST(RecordControl, SignatureTextsApplyToFilesStartedAfterThem) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  host.manager.SetMp4EncroptInfo("user=first", "s1");
  const std::string first = dir.File("first.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(first)), 0);
  std::this_thread::sleep_for(500ms);
  // Set while the first file is being written; only files started afterwards take the new texts.
  host.manager.SetMp4EncroptInfo("user=second", "s2");  // the running file keeps its texts
  std::this_thread::sleep_for(300ms);
  host.manager.StopRecord();
  const std::string second = dir.File("second.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(second)), 0);
  std::this_thread::sleep_for(500ms);
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(first), 10s));
  ASSERT_TRUE(host.WaitForFileDone(Wide(second), 10s));

  std::string tool = platform::HostExecutableDir() + "/castvault-verify";
  std::string out_first = testutil::RunCommand(testutil::Quote(tool) + " " + testutil::Quote(first));
  std::string out_second = testutil::RunCommand(testutil::Quote(tool) + " " + testutil::Quote(second));
  // castvault-verify must show each file's own user and sec texts, followed by a signature. The
  // first file must not mention the second texts at all.
  EXPECT_NE(out_first.find("\"user=first&sec=s1&sign="), std::string::npos) << out_first;
  EXPECT_EQ(out_first.find("user=second"), std::string::npos) << out_first;
  EXPECT_NE(out_second.find("\"user=second&sec=s2&sign="), std::string::npos) << out_second;
  EXPECT_EQ(testutil::VerifyVerdict(first), "intact");
  EXPECT_EQ(testutil::VerifyVerdict(second), "intact");
}
