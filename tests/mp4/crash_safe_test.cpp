// Crash-safe recordings: the file grows as fragments that play at any moment,
// survives a killed process and a full disk, and becomes the usual faststart
// file at a clean stop. Files are judged with ffprobe, a full ffmpeg decode,
// castvault-verify and a sample-by-sample read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "mp4/Mp4Boxes.h"
#include "mp4/Mp4Finish.h"
#include "mp4/Mp4Mux.h"
#include "mp4/Mp4MuxThread.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "mp4/MediaSource.h"
#include "mp4/MuxEvents.h"
#include "platform/Platform.h"

extern char** environ;

namespace {

using castvault::Mp4FileOptions;
using castvault::Mp4MuxThread;
using castvault::StampedPacket;
using mp4test::Events;
using mp4test::H264Options;
using mp4test::H264Stream;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr int64_t kOriginMs = 1000;
constexpr int kAudioRate = 44100;
constexpr char kChildDirVariable[] = "CASTVAULT_CRASH_CHILD_DIR";
constexpr char kNextChildDirVariable[] = "CASTVAULT_NEXT_CHILD_DIR";

std::wstring Wide(const std::string& path) { return platform::Utf8ToWide(path); }

int64_t VideoPtsMs(int frame) { return kOriginMs + int64_t{frame} * 100 / 3; }
int64_t AudioPtsMs(int frame) { return kOriginMs + int64_t{frame} * 1024 * 1000 / kAudioRate; }

// `cycles` repetitions of the video (each starting with a key frame) and the
// audio of that time, in pts order, stamped as a recorder would.
std::vector<StampedPacket> Interleave(const H264Stream& video, const std::vector<Bytes>& audio,
                                      int cycles = 1) {
  std::vector<StampedPacket> packets;
  const int frames = static_cast<int>(video.frames.size());
  int a = 0;
  for (int v = 0; v < frames * cycles; ++v) {
    for (; AudioPtsMs(a) < VideoPtsMs(v); ++a) {
      const Bytes& bytes = audio[static_cast<size_t>(a) % audio.size()];
      packets.push_back(mp4test::Stamp(mp4test::MakePacket(bytes, AudioPtsMs(a), AudioPtsMs(a), false), 1,
                                       kOriginMs, a));
    }
    const auto& frame = video.frames[static_cast<size_t>(v % frames)];
    packets.push_back(mp4test::Stamp(mp4test::MakePacket(frame.bytes, VideoPtsMs(v), VideoPtsMs(v), frame.key),
                                     0, kOriginMs, v));
  }
  return packets;
}

bool Has(const std::vector<std::string>& boxes, const std::string& type) {
  return std::find(boxes.begin(), boxes.end(), type) != boxes.end();
}

bool MoovBeforeMdat(const std::vector<std::string>& boxes) {
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  return moov != boxes.end() && moov < std::find(boxes.begin(), boxes.end(), "mdat");
}

// The top-level boxes of a finished recording: the room's head, the index,
// the rest of the room, the old fragmented index, the samples (one mdat up
// to 4 GiB).
std::vector<std::string> FinishedLayout(bool index_at_front) {
  return index_at_front ? std::vector<std::string>{"ftyp", "free", "moov", "free", "free", "mdat"}
                        : std::vector<std::string>{"ftyp", "free", "free", "mdat", "moov"};
}

// AtomicParsley lists the file's boxes without complaint (it refuses some
// brands and 64-bit box sizes outside an mdat).
bool AtomicParsleyAccepts(const std::string& path, std::string* output) {
  int status = -1;
  *output = testutil::RunCommand("AtomicParsley " + testutil::Quote(path) + " -T 1 2>&1", &status);
  return status == 0 && output->find("Atom moov") != std::string::npos &&
         output->find("error") == std::string::npos && output->find("too many atoms") == std::string::npos;
}

// mediainfo's length of the file, in ms.
double MediainfoDurationMs(const std::string& path) {
  const std::string text =
      testutil::RunCommand("mediainfo --Inform='General;%Duration%' " + testutil::Quote(path));
  return text.empty() ? -1 : std::atof(text.c_str());
}

// Everything castvault-verify prints for a file.
std::string VerifyOutput(const std::string& path) {
  return testutil::RunCommand(testutil::Quote(platform::HostExecutableDir() + "/castvault-verify") + " " +
                              testutil::Quote(path));
}

// The samples of each stream, in decode order, as (bytes, times, key flag).
void ExpectSameSamples(const std::string& expected_path, const std::string& actual_path) {
  SCOPED_TRACE(actual_path + " against " + expected_path);
  const auto expected = mp4test::ReadFile(expected_path);
  const auto actual = mp4test::ReadFile(actual_path);
  ASSERT_TRUE(expected.readable && actual.readable);
  for (int stream : {0, 1}) {
    const auto want = expected.Stream(stream);
    const auto got = actual.Stream(stream);
    ASSERT_EQ(got.size(), want.size()) << "stream " << stream;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].bytes, want[i].bytes) << "stream " << stream << " sample " << i;
      EXPECT_DOUBLE_EQ(got[i].pts_s, want[i].pts_s) << "stream " << stream << " sample " << i;
      EXPECT_DOUBLE_EQ(got[i].dts_s, want[i].dts_s) << "stream " << stream << " sample " << i;
      EXPECT_EQ(got[i].key, want[i].key) << "stream " << stream << " sample " << i;
    }
  }
}

// A log whose hook runs on the loop's thread for each line; keeps the lines
// of level 4.
class HookLog : public EncodeCommon::ILog {
 public:
  std::function<void(const std::string&)> hook;
  std::string Log(int level, const char* format, ...) override {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (level == 4) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_errors.push_back(buffer);
    }
    if (hook) hook(buffer);
    return buffer;
  }
  // The level-4 lines that begin with `prefix`.
  int ErrorsStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_errors.begin(), m_errors.end(),
                                          [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_errors;
};

// Runs this test binary again as a child with `filter` and the extra
// environment; returns its pid.
pid_t SpawnSelf(const std::string& test_filter, const std::vector<std::string>& extra_env) {
  std::string filter = "--gtest_filter=" + test_filter;
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return child;
}

bool KilledBySigkill(pid_t child) {
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// castvault-verify --finish FILE: its output and exit status.
std::string VerifyFinish(const std::string& path, int* status) {
  return testutil::RunCommand(testutil::Quote(platform::HostExecutableDir() + "/castvault-verify") +
                                  " --finish " + testutil::Quote(path),
                              status);
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

constexpr char kFinishChildDirVariable[] = "CASTVAULT_FINISH_CHILD_DIR";
constexpr char kFinishChildRoomVariable[] = "CASTVAULT_FINISH_CHILD_ROOM";
constexpr char kFinishChildEarlyVariable[] = "CASTVAULT_FINISH_CHILD_EARLY";

class CrashSafe : public ::testing::Test {
 protected:
  void SetUp() override {
    H264Options options;
    options.gop = 30;
    video_ = mp4test::EncodeH264(options, 120);  // key frames at 0, 30, 60, 90
    audio_ = mp4test::EncodeAac(kAudioRate, 2, 173);
  }
  std::shared_ptr<castvault::Mp4RecordParams> Params(EncodeCommon::ILog* log) {
    return mp4test::MakeParams(video_, 192, 108, kAudioRate, 2, log);
  }

  H264Stream video_;
  std::vector<Bytes> audio_;
  testutil::TempDir dir_;
};

// The header's own word on the length (mvhd, and mehd in a fragmented
// index), in seconds; -1 when the file has no index.
struct HeaderDuration {
  double movie_s = -1;
  double fragments_s = -1;  // mehd; -1 without one
};

HeaderDuration ReadHeaderDuration(const std::string& path) {
  HeaderDuration result;
  const auto file = platform::Files().Open(path, platform::OpenMode::kReadOnly);
  if (!file) return result;
  const auto size = std::filesystem::file_size(path);
  for (const auto& box : castvault::mp4box::ScanTopLevel(*file, size)) {
    if (box.type != "moov" || !box.complete) continue;
    castvault::mp4box::Bytes bytes;
    std::vector<castvault::mp4box::Box> boxes;
    if (!castvault::mp4box::ReadAt(*file, box.offset, box.size, &bytes) ||
        !castvault::mp4box::ParseBoxes(bytes.data(), bytes.size(), &boxes) || boxes.empty()) {
      return result;
    }
    const auto* mvhd = boxes[0].Child("mvhd");
    if (!mvhd) return result;
    const double scale = castvault::mp4box::FullBoxTimescale(*mvhd);
    result.movie_s = castvault::mp4box::FullBoxDuration(*mvhd) / scale;
    if (const auto* mvex = boxes[0].Child("mvex")) {
      if (const auto* mehd = mvex->Child("mehd"); mehd && mehd->payload.size() >= 12) {
        result.fragments_s = castvault::mp4box::Be64(&mehd->payload[4]) / scale;
      }
    }
    return result;
  }
  return result;
}

TEST_F(CrashSafe, TheFileGrowsAsPlayableFragmentsAndFinishesIntoTheSameSamplesAsAPlainFile) {
  const std::string path = dir_.File("record.mp4");
  const std::string growing = dir_.File("growing.mp4");     // copied while packets still come
  const std::string fragments = dir_.File("fragments.mp4");  // copied right before the finish
  const std::string plain = dir_.File("plain.mp4");
  HookLog log;
  log.hook = [&](const std::string& line) {
    if (line == "[mp4] Mp4Mux finishing") std::filesystem::copy_file(path, fragments);
  };
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  std::vector<std::string> boxes_when_done;
  events.on_done = [&](const std::wstring&) { boxes_when_done = mp4test::TopLevelBoxes(path); };

  const auto packets = Interleave(video_, audio_);
  mux->Start(Wide(path), Params(&log), Mp4FileOptions{/*crash_safe=*/true});
  // Up to frame 70: the fragments of key frames 0 and 30 are complete.
  size_t next = 0;
  for (; next < packets.size() && !(packets[next].media_type == 0 && packets[next].index == 70); ++next) {
    ASSERT_EQ(mux->PushPacket(packets[next]), 0);
  }
  // Two fragments on the disk, and the header brought up to them.
  for (int i = 0; i < 2000 && (mp4test::TopLevelBoxes(path).size() < 7 || ReadHeaderDuration(path).movie_s < 1.9);
       ++i) {
    platform::SleepMs(5);
  }
  std::filesystem::copy_file(path, growing);
  for (; next < packets.size(); ++next) ASSERT_EQ(mux->PushPacket(packets[next]), 0);
  mux->Stop(Wide(path));
  ASSERT_TRUE(events.WaitForDone(1));
  mux->Exit();

  // While it grew: our ftyp, the index room, the header, then two complete
  // fragments, nothing else; the header knows how long they last.
  EXPECT_EQ(mp4test::TopLevelBoxes(growing),
            (std::vector<std::string>{"ftyp", "free", "moov", "moof", "mdat", "moof", "mdat"}));
  const HeaderDuration growing_header = ReadHeaderDuration(growing);
  EXPECT_NEAR(growing_header.movie_s, 2.0, 0.05);
  EXPECT_NEAR(growing_header.fragments_s, 2.0, 0.05);
  const std::string brands = testutil::RunCommand("ffprobe -v error -show_entries format_tags=major_brand -of "
                                                  "default=nw=1:nk=1 " + testutil::Quote(growing));
  EXPECT_EQ(brands, "isom\n");
  std::string parsley;
  EXPECT_TRUE(AtomicParsleyAccepts(growing, &parsley)) << parsley;
  EXPECT_NEAR(MediainfoDurationMs(growing), 2000, 50);
  auto streams = testutil::ProbeStreams(growing);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].frames, 60);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(growing, &errors)) << errors;
  const std::string growing_report = VerifyOutput(growing);
  EXPECT_NE(growing_report.find("recording: cut short after key frame 2 at 1.000 s"), std::string::npos)
      << growing_report;
  EXPECT_EQ(testutil::VerifyVerdict(growing), "intact");

  // Right before the finish: one fragment per key frame, marked closed.
  const auto fragment_boxes = mp4test::TopLevelBoxes(fragments);
  EXPECT_EQ(std::count(fragment_boxes.begin(), fragment_boxes.end(), "moof"), 4);
  EXPECT_NE(VerifyOutput(fragments).find("recording: finished as fragments, not rewritten"), std::string::npos);
  EXPECT_NEAR(ReadHeaderDuration(fragments).movie_s, 4.0, 0.05);

  // Reported once, with the finished file already in place; finished in
  // place: not a byte longer than the fragments.
  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(path)});
  EXPECT_TRUE(events.errors().empty());
  EXPECT_FALSE(Has(boxes_when_done, "moof"));
  const auto boxes = mp4test::TopLevelBoxes(path);
  EXPECT_TRUE(MoovBeforeMdat(boxes));
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_FALSE(Has(boxes, "moof"));
  EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(fragments));
  EXPECT_FALSE(std::filesystem::exists(castvault::PartialPath(path)));
  streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].frames, 120);
  EXPECT_EQ(streams[0].frames, std::count_if(packets.begin(), packets.end(),
                                             [](const StampedPacket& p) { return p.media_type == 1; }));
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  const std::string report = VerifyOutput(path);
  EXPECT_NE(report.find("layout: index at the front\nrecording: finished, index at byte 84 (before the samples)\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  EXPECT_TRUE(AtomicParsleyAccepts(path, &parsley)) << parsley;
  EXPECT_NEAR(MediainfoDurationMs(path), 4000, 50);

  // The same packets written the plain way: the same samples, times and
  // length.
  castvault::Mp4Mux writer;
  ASSERT_EQ(writer.Init(Params(nullptr), plain), 1);
  for (const auto& packet : packets) {
    ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
  }
  ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFinished);
  EXPECT_NEAR(ReadHeaderDuration(path).movie_s, ReadHeaderDuration(plain).movie_s, 0.001);
  EXPECT_NEAR(testutil::ProbeFormatDuration(path), testutil::ProbeFormatDuration(plain), 0.001);
  ExpectSameSamples(fragments, path);
  ExpectSameSamples(plain, path);
}

// Where the finished index goes: into the room at the front when it fits,
// after the data otherwise. Either way the file keeps its samples where they
// are and grows by the index at most.
TEST_F(CrashSafe, TheIndexGoesToTheFrontWhenItFitsAndAfterTheDataOtherwise) {
  const std::string plain = dir_.File("plain.mp4");
  const auto packets = Interleave(video_, audio_);
  castvault::Mp4Mux reference;
  ASSERT_EQ(reference.Init(Params(nullptr), plain), 1);
  for (const auto& packet : packets) {
    ASSERT_EQ(packet.media_type == 0 ? reference.WriteVideo(packet) : reference.WriteAudio(packet), 1);
  }
  ASSERT_EQ(reference.Close(), castvault::Mp4Mux::CloseResult::kFinished);

  struct Case {
    const char* what;
    int64_t room_bytes;
    bool front;
    const char* layout;
  };
  const Case cases[] = {
      {"room", castvault::kIndexRoomBytes, true, "layout: index at the front"},
      {"small room", 64, false, "layout: index at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File(std::string(c.what) + ".mp4");
    const std::string fragments = dir_.File(std::string(c.what) + "-fragments.mp4");
    HookLog log;
    std::string finished_line;
    log.hook = [&](const std::string& line) {
      if (line == "[mp4] Mp4Mux finishing") std::filesystem::copy_file(path, fragments);
      if (line.rfind("[mp4] Mp4Mux finished", 0) == 0) finished_line = line;
    };
    castvault::Mp4Mux writer;
    Mp4FileOptions options{/*crash_safe=*/true};
    options.index_room_bytes = c.room_bytes;
    ASSERT_EQ(writer.Init(Params(&log), path, nullptr, options), 1);
    for (const auto& packet : packets) {
      ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
    }
    ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFinished);
    EXPECT_NE(finished_line.find(c.front ? "at the front" : "after the data"), std::string::npos) << finished_line;
    // The fragments become one stretch of sample data: a finish writes a
    // few headers, not one per fragment.
    EXPECT_EQ(mp4test::TopLevelBoxes(path), FinishedLayout(c.front));
    const auto grown = std::filesystem::file_size(path) - std::filesystem::file_size(fragments);
    if (c.front) {
      EXPECT_EQ(grown, 0u);
    } else {
      EXPECT_GT(grown, 0u);
      EXPECT_LT(grown, std::filesystem::file_size(path) / 20) << "the index alone";
    }
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_NE(VerifyOutput(path).find(c.layout), std::string::npos);
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
    std::string parsley;
    EXPECT_TRUE(AtomicParsleyAccepts(path, &parsley)) << parsley;
    EXPECT_NEAR(ReadHeaderDuration(path).movie_s, ReadHeaderDuration(plain).movie_s, 0.001);
    ExpectSameSamples(plain, path);
  }
}

// A small tmpfs mounted for one test; unmounted by the destructor.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directory(path_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The first times of each stream as ffprobe reads them (stream 0, 1).
std::pair<double, double> FirstPts(const std::string& path) {
  double first[2] = {1e9, 1e9};
  std::istringstream rows(testutil::RunCommand(
      "ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 " + testutil::Quote(path)));
  for (std::string row; std::getline(rows, row);) {
    int stream = -1;
    double pts_s = 0;
    if (std::sscanf(row.c_str(), "%d,%lf", &stream, &pts_s) == 2 && stream >= 0 && stream < 2) {
      first[stream] = std::min(first[stream], pts_s);
    }
  }
  return {first[0], first[1]};
}

// A stream that starts later than the other keeps its start: the finished
// file presents both where the fragments and a plain file of the same
// packets do.
TEST_F(CrashSafe, AStreamThatStartsLateKeepsItsStartWhenFinished) {
  struct Case {
    const char* what;
    int late_stream;  // 0 audio, 1 video
  };
  const Case cases[] = {{"audio half a second late", 0}, {"video after the audio", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StampedPacket> packets;
    for (const auto& packet : Interleave(video_, audio_)) {
      const bool late = packet.media_type == c.late_stream && packet.packet->pts < kOriginMs + 500;
      if (!late || (c.late_stream == 1 && packet.index == 0)) packets.push_back(packet);
    }
    const std::string plain = dir_.File(std::string(c.what) + "-plain.mp4");
    const std::string path = dir_.File(std::string(c.what) + ".mp4");
    const std::string fragments = dir_.File(std::string(c.what) + "-fragments.mp4");
    HookLog log;
    log.hook = [&](const std::string& line) {
      if (line == "[mp4] Mp4Mux finishing") std::filesystem::copy_file(path, fragments);
    };
    for (const bool crash_safe : {false, true}) {
      castvault::Mp4Mux writer;
      ASSERT_EQ(writer.Init(Params(&log), crash_safe ? path : plain, nullptr, Mp4FileOptions{crash_safe}), 1);
      for (const auto& packet : packets) {
        ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
      }
      ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFinished);
    }
    const auto want = FirstPts(fragments);
    const auto got = FirstPts(path);
    const auto plain_first = FirstPts(plain);
    EXPECT_NEAR(got.first, want.first, 0.001);
    EXPECT_NEAR(got.second, want.second, 0.001);
    EXPECT_NEAR(got.first, plain_first.first, 0.03);
    EXPECT_NEAR(got.second, plain_first.second, 0.03);
    ExpectSameSamples(fragments, path);
  }
}

// The child of the kill tests: writes the recording into the directory
// the parent names and finishes it (the parent sets the step after which
// the finish kills the process), or, with the "early" variable, kills
// itself before the first fragment is complete. Skipped unless run so.
TEST_F(CrashSafe, ChildWritesAndFinishesUntilKilled) {
  const char* dir = std::getenv(kFinishChildDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the kill tests";
  const char* room = std::getenv(kFinishChildRoomVariable);
  const bool early = std::getenv(kFinishChildEarlyVariable) != nullptr;
  castvault::Mp4Mux writer;
  Mp4FileOptions options{/*crash_safe=*/true};
  if (room) options.index_room_bytes = std::atoll(room);
  ASSERT_EQ(writer.Init(Params(nullptr), std::string(dir) + "/record.mp4", nullptr, options), 1);
  for (const auto& packet : Interleave(video_, audio_)) {
    if (early && packet.media_type == 0 && packet.index == 20) ::raise(SIGKILL);
    ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
  }
  writer.Close();
}

// Killed after each step of the finish (each synced), the file at the
// recording's path plays whole, verifies, says how long it is, and
// castvault-verify --finish finishes it into the same samples as a plain
// file of the same packets.
TEST_F(CrashSafe, AKillAfterAnyStepOfTheFinishLeavesAFileThatPlaysAndCanBeFinished) {
  const std::string plain = dir_.File("plain.mp4");
  const auto packets = Interleave(video_, audio_);
  castvault::Mp4Mux reference;
  ASSERT_EQ(reference.Init(Params(nullptr), plain), 1);
  for (const auto& packet : packets) {
    ASSERT_EQ(packet.media_type == 0 ? reference.WriteVideo(packet) : reference.WriteAudio(packet), 1);
  }
  ASSERT_EQ(reference.Close(), castvault::Mp4Mux::CloseResult::kFinished);
  const auto audio_frames = std::count_if(packets.begin(), packets.end(),
                                          [](const StampedPacket& p) { return p.media_type == 1; });

  struct Case {
    const char* what;
    int64_t room_bytes;
    int steps;
  };
  const Case cases[] = {
      {"index in the room", castvault::kIndexRoomBytes, 4},
      {"index after the data", 64, 5},
  };
  for (const Case& c : cases) {
    for (int step = 1; step <= c.steps; ++step) {
      SCOPED_TRACE(std::string(c.what) + ", killed after step " + std::to_string(step));
      testutil::TempDir dir;
      const std::string path = dir.File("record.mp4");
      const pid_t child = SpawnSelf("CrashSafe.ChildWritesAndFinishesUntilKilled",
                                    {std::string(kFinishChildDirVariable) + "=" + dir.path(),
                                     std::string(kFinishChildRoomVariable) + "=" + std::to_string(c.room_bytes),
                                     "CASTVAULT_FINISH_CRASH_AFTER_STEP=" + std::to_string(step)});
      ASSERT_TRUE(KilledBySigkill(child)) << "the finish has no step " << step;
      EXPECT_FALSE(std::filesystem::exists(castvault::PartialPath(path)));
      const auto streams = testutil::ProbeStreams(path);
      ASSERT_EQ(streams.size(), 2u);
      EXPECT_EQ(streams[1].frames, 120);
      EXPECT_EQ(streams[0].frames, audio_frames);
      std::string errors;
      EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
      EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
      EXPECT_NEAR(ReadHeaderDuration(path).movie_s, ReadHeaderDuration(plain).movie_s, 0.05);

      int status = -1;
      const std::string report = VerifyFinish(path, &status);
      EXPECT_EQ(status, 0) << report;
      EXPECT_NE(report.find("recording: finished, index at byte"), std::string::npos) << report;
      EXPECT_EQ(mp4test::TopLevelBoxes(path), FinishedLayout(c.room_bytes == castvault::kIndexRoomBytes));
      EXPECT_NEAR(ReadHeaderDuration(path).movie_s, ReadHeaderDuration(plain).movie_s, 0.001);
      EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
      ExpectSameSamples(plain, path);
    }
  }
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The top-level boxes of a file, as the library's own reader sees them.
std::vector<castvault::mp4box::TopBox> TopBoxes(const std::string& path) {
  const auto file = platform::Files().Open(path, platform::OpenMode::kReadOnly);
  if (!file) return {};
  return castvault::mp4box::ScanTopLevel(*file, std::filesystem::file_size(path));
}

// A power cut (or a kill) while the last fragment is written: the fragments
// before it were synced and revealed; it was written, but not yet revealed.
// Cut at any point, with sectors lost (zeros), or with its retype torn, the
// file opens in ffprobe, decodes and verifies up to the fragment before,
// without --finish; --finish removes exactly that tail (or keeps the
// fragment when its retype had begun: its data was synced before) and
// finishes the rest.
TEST_F(CrashSafe, ATornLastFragmentNeverStopsAReaderAndTheFinishRemovesExactlyIt) {
  testutil::TempDir child_dir;
  const std::string written = child_dir.File("record.mp4");
  const pid_t child = SpawnSelf("CrashSafe.ChildWritesAndFinishesUntilKilled",
                                {std::string(kFinishChildDirVariable) + "=" + child_dir.path(),
                                 "CASTVAULT_FRAGMENT_CRASH_BEFORE_REVEAL=4"});
  ASSERT_TRUE(KilledBySigkill(child));
  const auto top = TopBoxes(written);
  // ftyp, room, index, three revealed fragments, the fourth as written.
  ASSERT_EQ(top.size(), 11u);
  const uint64_t fragment = top[9].offset;
  const uint64_t moof_size = top[9].size;
  const uint64_t mdat_size = top[10].size;
  EXPECT_EQ(top[9].type, "free") << "the last fragment's header is not hidden until it is synced";
  ASSERT_EQ(top[10].type, "mdat");
  const Bytes whole = FileBytes(written);
  ASSERT_EQ(whole.size(), fragment + moof_size + mdat_size);
  const uint64_t sector_end = (fragment / 512 + 1) * 512;

  struct Case {
    const char* what;
    uint64_t keep;           // bytes of the fragment kept (the file ends there)
    uint64_t zero_from = 0;  // a stretch of it lost, read as zeros
    uint64_t zero_to = 0;
    const char* type = nullptr;  // the fragment header's type as the disk shows it
    int frames_finished = 90;
  };
  const uint64_t all = moof_size + mdat_size;
  const Case cases[] = {
      {"cut inside its header", 4},
      {"cut 100 bytes into its moof", 100},
      {"cut right behind its moof", moof_size},
      {"cut inside its mdat header", moof_size + 4},
      {"cut in the middle of its samples", moof_size + mdat_size / 2},
      {"written whole, not revealed", all},
      {"its first sector lost", all, 0, sector_end - fragment},
      {"its header lost, the file cut in its samples", moof_size + mdat_size / 2, 0, 16},
      {"sectors of its samples lost", all, moof_size + 1024, moof_size + 3072},
      {"only zeros reached the disk", all, 0, all},
      {"its retype torn after two bytes", all, 0, 0, "mree", 120},
      {"its retype torn after three bytes", all, 0, 0, "fref", 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    const std::string path = dir.File("record.mp4");
    Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(fragment + c.keep));
    for (uint64_t i = c.zero_from; i < c.zero_to && fragment + i < bytes.size(); ++i) bytes[fragment + i] = 0;
    if (c.type) std::memcpy(&bytes[fragment + 4], c.type, 4);
    WriteFileBytes(path, bytes);

    const auto streams = testutil::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u) << "ffprobe cannot open it";
    EXPECT_EQ(streams[1].frames, 90);
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
    const castvault::RecordingInfo info = castvault::InspectRecording(path);
    EXPECT_EQ(info.kind, castvault::RecordingKind::kGrowing);

    int status = -1;
    const std::string report = VerifyFinish(path, &status);
    ASSERT_EQ(status, 0) << report;
    EXPECT_EQ(std::filesystem::file_size(path), c.frames_finished == 120 ? whole.size() : fragment) << report;
    EXPECT_EQ(mp4test::TopLevelBoxes(path), FinishedLayout(/*index_at_front=*/true));
    const auto finished = testutil::ProbeStreams(path);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1].frames, c.frames_finished);
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
}

// A closed crash-safe recording (four fragments, not finished), as the
// writer leaves it right before its finish.
std::string WriteClosedRecording(const std::string& dir, const std::vector<StampedPacket>& packets,
                                 const std::shared_ptr<castvault::Mp4RecordParams>& params) {
  const std::string path = dir + "/record.mp4";
  const std::string fragments = dir + "/fragments.mp4";
  HookLog log;
  log.hook = [&](const std::string& line) {
    if (line == "[mp4] Mp4Mux finishing") std::filesystem::copy_file(path, fragments);
  };
  params->log = &log;
  castvault::Mp4Mux writer;
  if (writer.Init(params, path, nullptr, Mp4FileOptions{/*crash_safe=*/true}) != 1) return {};
  for (const auto& packet : packets) {
    if ((packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet)) != 1) return {};
  }
  writer.Close();
  params->log = nullptr;
  return fragments;
}

// --finish removes bytes only when they are an incomplete tail. A fragment
// whose sizes or header are damaged, with complete fragments behind it, is
// refused, the file byte for byte as it was, with the byte offset named.
TEST_F(CrashSafe, VerifyFinishRefusesDamagedFragmentsAndLeavesTheFileUntouched) {
  const std::string closed = WriteClosedRecording(dir_.path(), Interleave(video_, audio_), Params(nullptr));
  ASSERT_FALSE(closed.empty());
  const auto top = TopBoxes(closed);
  ASSERT_EQ(top.size(), 11u);  // ftyp, room, index, four fragments
  const Bytes original = FileBytes(closed);
  const uint64_t mdat2 = top[6].offset;
  const uint64_t moof2 = top[5].offset;
  struct Case {
    const char* what;
    uint64_t at;
    uint32_t value;  // written big-endian at `at`
  };
  const auto size_of = [&](size_t i) { return static_cast<uint32_t>(top[i].size); };
  const Case cases[] = {
      {"second mdat one byte longer", mdat2, size_of(6) + 1},
      {"second mdat 4 KiB shorter", mdat2, size_of(6) - 4096},
      {"second mdat reaching past the end of the file", mdat2, static_cast<uint32_t>(original.size())},
      {"second mdat of size 4", mdat2, 4},
      {"second mdat of size 0", mdat2, 0},
      {"second moof 16 bytes longer", moof2, size_of(5) + 16},
      {"second moof retyped", moof2 + 4, 0x6d6f6f67 /* moog */},
      {"second moof's traf retyped", moof2 + 8 + 16 + 4, 0x74726166 + 1},
      {"third fragment's sequence number repeating the second's", top[7].offset + 8 + 12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File("damaged.mp4");
    Bytes bytes = original;
    castvault::mp4box::PutBe32(&bytes[c.at], c.value);
    WriteFileBytes(path, bytes);
    int status = -1;
    const std::string report = VerifyFinish(path, &status);
    EXPECT_EQ(status, 4) << report;
    EXPECT_NE(report.find("refused: "), std::string::npos) << report;
    EXPECT_TRUE(FileBytes(path) == bytes) << "the file was changed";
  }
}

// A finish cut after its switch (index at the front) whose room's head no
// longer agrees with the boxes it describes: refused, untouched; it never
// writes a box past the end of the file or a header into the samples.
TEST_F(CrashSafe, VerifyFinishRefusesARoomHeadThatDisagreesWithItsBoxes) {
  testutil::TempDir dir;
  const std::string path = dir.File("record.mp4");
  const pid_t child = SpawnSelf("CrashSafe.ChildWritesAndFinishesUntilKilled",
                                {std::string(kFinishChildDirVariable) + "=" + dir.path(),
                                 "CASTVAULT_FINISH_CRASH_AFTER_STEP=2"});
  ASSERT_TRUE(KilledBySigkill(child));
  const Bytes original = FileBytes(path);
  constexpr size_t kRoomSizeAt = 36 + 16 + 24;  // the room's whole size in its head
  const uint64_t room = castvault::mp4box::Be64(&original[kRoomSizeAt]);
  ASSERT_EQ(room, static_cast<uint64_t>(castvault::kIndexRoomBytes));
  const uint64_t values[] = {room - 8, room - 4096, room + 8, room + 512, original.size() + 1, 0};
  for (const uint64_t value : values) {
    SCOPED_TRACE("room head says " + std::to_string(value));
    const std::string damaged = dir.File("damaged.mp4");
    Bytes bytes = original;
    castvault::mp4box::PutBe64(&bytes[kRoomSizeAt], value);
    WriteFileBytes(damaged, bytes);
    int status = -1;
    const std::string report = VerifyFinish(damaged, &status);
    EXPECT_EQ(status, 4) << report;
    EXPECT_NE(report.find("byte "), std::string::npos) << report;
    EXPECT_TRUE(FileBytes(damaged) == bytes) << "the file was changed";
  }
}

// --finish --dry-run lists every write and makes none; the real finish then
// changes no byte outside what it listed.
TEST_F(CrashSafe, VerifyFinishDryRunListsEveryWriteAndMakesNone) {
  const std::string closed = WriteClosedRecording(dir_.path(), Interleave(video_, audio_), Params(nullptr));
  ASSERT_FALSE(closed.empty());
  const Bytes before = FileBytes(closed);
  const std::string command = testutil::Quote(platform::HostExecutableDir() + "/castvault-verify");
  int status = -1;
  const std::string plan = testutil::RunCommand(command + " --finish --dry-run " + testutil::Quote(closed), &status);
  EXPECT_EQ(status, 0) << plan;
  EXPECT_TRUE(FileBytes(closed) == before) << "a dry run changed the file";
  struct Range {
    uint64_t offset, size;
  };
  std::vector<Range> ranges;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long offset = 0, size = 0;
    int step = 0;
    if (std::sscanf(line.c_str(), "would write: step %d, byte %llu, %llu bytes", &step, &offset, &size) == 3) {
      ranges.push_back({offset, size});
    }
  }
  ASSERT_GE(ranges.size(), 5u) << plan;
  const std::string report = VerifyFinish(closed, &status);
  ASSERT_EQ(status, 0) << report;
  const Bytes after = FileBytes(closed);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    const bool listed = std::any_of(ranges.begin(), ranges.end(),
                                    [&](const Range& r) { return i >= r.offset && i < r.offset + r.size; });
    ASSERT_TRUE(listed) << "byte " << i << " changed, but no listed write covers it";
  }
}

// The verifier never calls a finished file intact when a box reaches past
// its end.
TEST_F(CrashSafe, VerifyNamesAFinishedFileWhoseBoxReachesPastItsEndBroken) {
  const std::string path = dir_.File("record.mp4");
  castvault::Mp4Mux writer;
  ASSERT_EQ(writer.Init(Params(nullptr), path, nullptr, Mp4FileOptions{/*crash_safe=*/true}), 1);
  for (const auto& packet : Interleave(video_, audio_)) {
    ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
  }
  ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFinished);
  ASSERT_EQ(testutil::VerifyVerdict(path), "intact");
  Bytes bytes = FileBytes(path);
  const size_t end = bytes.size();
  bytes.resize(end + 8);
  castvault::mp4box::PutBe32(&bytes[end], 4096);
  std::memcpy(&bytes[end + 4], "free", 4);
  WriteFileBytes(path, bytes);
  int status = -1;
  EXPECT_EQ(testutil::VerifyVerdict(path, &status),
            "broken: the 'free' box at byte " + std::to_string(end) + " reaches past the end of the file");
  EXPECT_EQ(status, 1);
}

// Every write of every step of a finish (`plan`, from its dry run over
// `closed`), torn at each sector boundary it crosses (only the part before
// the boundary reached the disk, or only the part after), with the step's
// other writes all made or none: the file reads all `video_frames` pictures.
void ExpectEveryTornWriteOfTheFinishPlays(const Bytes& closed, const std::vector<castvault::PlannedWrite>& plan,
                                          const std::string& path, size_t video_frames) {
  auto apply = [](Bytes* bytes, const castvault::PlannedWrite& w, uint64_t from, uint64_t to) {
    if (w.size == 0) {
      bytes->resize(w.offset);
      return;
    }
    if (bytes->size() < w.offset + w.size) bytes->resize(w.offset + w.size);
    for (uint64_t i = from; i < to; ++i) (*bytes)[w.offset + i] = w.data[i];
  };
  Bytes before = closed;  // every step before this one made
  for (size_t first = 0; first < plan.size();) {
    size_t end = first;
    while (end < plan.size() && plan[end].step == plan[first].step) ++end;
    for (size_t k = first; k < end; ++k) {
      const auto& w = plan[k];
      if (w.size == 0) continue;
      for (uint64_t cut = (w.offset / 512 + 1) * 512; cut < w.offset + w.size; cut += 512) {
        for (const bool others : {false, true}) {
          for (const bool head : {true, false}) {
            SCOPED_TRACE("step " + std::to_string(w.step) + ", " + w.what + ", torn at byte " + std::to_string(cut) +
                         (head ? ", its head made" : ", its tail made") + (others ? ", the step's other writes made" : ""));
            Bytes bytes = before;
            if (others) {
              for (size_t o = first; o < end; ++o) {
                if (o != k) apply(&bytes, plan[o], 0, plan[o].size);
              }
            }
            const uint64_t split = cut - w.offset;
            apply(&bytes, w, head ? 0 : split, head ? split : w.size);
            WriteFileBytes(path, bytes);
            const auto contents = mp4test::ReadFile(path);
            ASSERT_TRUE(contents.readable);
            EXPECT_EQ(contents.Stream(1).size(), video_frames);
          }
        }
      }
    }
    for (size_t k = first; k < end; ++k) apply(&before, plan[k], 0, plan[k].size);
    first = end;
  }
}

// The finish's last step writes the 32-bit size of the box behind an index in
// the room, in a file that plays: that field never lies across two sectors,
// where a power cut could tear it into a size that is neither the old nor
// the new one. Recordings of a few lengths put the index's end at many
// places; where it would end with the field across a sector, the index is
// longer by a `free` box of its own.
TEST_F(CrashSafe, TheFieldTheLastStepWritesNeverLiesAcrossTwoSectors) {
  const auto all = Interleave(video_, audio_);
  int padded = 0;
  for (int dropped = 0; dropped < 140; ++dropped) {
    SCOPED_TRACE(std::to_string(dropped) + " audio packets left out");
    std::vector<StampedPacket> packets;
    int audio_left_out = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->media_type == 1 && audio_left_out < dropped) {
        ++audio_left_out;
        continue;
      }
      packets.insert(packets.begin(), *it);
    }
    const std::string path = dir_.File("record.mp4");
    castvault::Mp4Mux writer;
    ASSERT_EQ(writer.Init(Params(nullptr), path, nullptr, Mp4FileOptions{/*crash_safe=*/true}), 1);
    for (const auto& packet : packets) {
      ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
    }
    writer.AbandonFinish();
    ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFragmented);
    std::vector<castvault::PlannedWrite> plan;
    castvault::FinishControl control;
    control.plan = &plan;
    std::string error;
    ASSERT_EQ(castvault::FinishInPlace(path, &error, nullptr, control), castvault::FinishResult::kFinished) << error;
    ASSERT_FALSE(plan.empty());
    const castvault::PlannedWrite& last = plan.back();
    ASSERT_EQ(last.step, 4);
    EXPECT_FALSE(castvault::FieldStraddlesSector(last.offset, last.size)) << "at byte " << last.offset;
    // The index is written in step 1 at byte 84; a pad is an 8-byte free at its end.
    const castvault::PlannedWrite& index = plan.front();
    const auto& bytes = index.data;
    if (bytes.size() > 8 && std::memcmp(&bytes[bytes.size() - 4], "free", 4) == 0 &&
        castvault::mp4box::Be32(&bytes[bytes.size() - 8]) == 8) {
      ++padded;
      if (padded == 1) ExpectEveryTornWriteOfTheFinishPlays(FileBytes(path), plan, dir_.File("torn.mp4"), 120);
    }
    std::filesystem::remove(path);
  }
  EXPECT_GT(padded, 0) << "no length put the field across a sector: the table tests nothing";
}

// Killed before its first fragment is complete, a recording leaves nothing
// at its path (its stray "<path>.partial" holds no playable fragment).
TEST_F(CrashSafe, AKillBeforeTheFirstFragmentLeavesNothingAtThePath) {
  testutil::TempDir dir;
  const std::string path = dir.File("record.mp4");
  const pid_t child = SpawnSelf("CrashSafe.ChildWritesAndFinishesUntilKilled",
                                {std::string(kFinishChildDirVariable) + "=" + dir.path(),
                                 std::string(kFinishChildEarlyVariable) + "=1"});
  ASSERT_TRUE(KilledBySigkill(child));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(castvault::PartialPath(path)));
}

// A full disk when the index must go after the data: the finish gives up
// before it switches anything, the fragmented file plays and is reported
// done, with a level-4 line; once there is room it can still be finished.
TEST_F(CrashSafe, AFullDiskDuringTheFinishLeavesThePlayableFragmentsAndIsReportedDone) {
  SmallDisk disk(dir_.File("disk"), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = dir_.File("disk/record.mp4");
  const std::string filler = dir_.File("disk/filler");
  HookLog log;
  log.hook = [&](const std::string& line) {
    if (line != "[mp4] Mp4Mux finishing") return;
    std::FILE* file = std::fopen(filler.c_str(), "wb");
    const std::vector<char> block(4096, 'x');
    while (file && std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
    }
    if (file) std::fclose(file);
  };
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  Mp4FileOptions options{/*crash_safe=*/true};
  options.index_room_bytes = 64;
  mux->Start(Wide(path), Params(&log), options);
  for (const auto& packet : Interleave(video_, audio_)) ASSERT_EQ(mux->PushPacket(packet), 0);
  mux->Stop(Wide(path));
  ASSERT_TRUE(events.WaitForDone(1));
  mux->Exit();

  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(path)});
  EXPECT_TRUE(events.errors().empty());
  EXPECT_EQ(log.ErrorsStartingWith("[mp4] Mp4Mux finish failed, the file stays fragmented (it plays)"), 1);
  EXPECT_EQ(castvault::InspectRecording(path).kind, castvault::RecordingKind::kClosed);
  const auto boxes = mp4test::TopLevelBoxes(path);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 4);
  EXPECT_EQ(boxes.back(), "mdat") << "nothing of the index is left behind";
  const auto streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].frames, 120);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");

  std::filesystem::remove(filler);
  std::string error;
  EXPECT_EQ(castvault::FinishInPlace(path, &error), castvault::FinishResult::kFinished) << error;
  EXPECT_FALSE(Has(mp4test::TopLevelBoxes(path), "moof"));
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

// A finish still under way when Exit's wait runs out is asked to stop: the
// file stays fragmented, plays, and is reported done before Exit returns,
// with a level-4 line (the bound is shortened to 100 ms and the finish held
// up by the log).
TEST_F(CrashSafe, ExitPastItsBoundLeavesTheFileFragmentedAndReportsIt) {
  const std::string path = dir_.File("record.mp4");
  HookLog log;
  log.hook = [](const std::string& line) {
    if (line == "[mp4] Mp4Mux finishing") std::this_thread::sleep_for(500ms);
  };
  auto mux = std::make_shared<Mp4MuxThread>();
  mux->SetExitWaitMs(100);
  Events events;
  events.Attach(*mux);
  mux->Start(Wide(path), Params(&log), Mp4FileOptions{/*crash_safe=*/true});
  for (const auto& packet : Interleave(video_, audio_)) ASSERT_EQ(mux->PushPacket(packet), 0);
  mux->Stop(Wide(path));
  const auto start = std::chrono::steady_clock::now();
  mux->Exit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(path)}) << "reported before Exit returned";
  EXPECT_TRUE(events.errors().empty());
  mux.reset();
  EXPECT_EQ(log.ErrorsStartingWith("[mp4] Mp4Mux finish abandoned at teardown, the file stays fragmented"), 1);
  const auto boxes = mp4test::TopLevelBoxes(path);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 4);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

// A path that is a symbolic link: the recording is written beside the
// link's target and replaces it; the link stays a link.
TEST_F(CrashSafe, ASymbolicLinkIsFollowedAndStaysALink) {
  const std::string target = dir_.File("target.mp4");
  const std::string link = dir_.File("link.mp4");
  { std::ofstream(target) << "an older file\n"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  castvault::Mp4Mux writer;
  ASSERT_EQ(writer.Init(Params(nullptr), link, nullptr, Mp4FileOptions{/*crash_safe=*/true}), 1);
  for (const auto& packet : Interleave(video_, audio_)) {
    ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
  }
  ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFinished);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(castvault::PartialPath(target)));
  EXPECT_EQ(testutil::VerifyVerdict(link), "intact");
  EXPECT_EQ(testutil::ProbeStreams(target).size(), 2u);
}

// A recording in progress is not finished under its writer: --finish
// refuses it while the writer has it open, and the writer finishes it.
TEST_F(CrashSafe, VerifyFinishRefusesARecordingInProgress) {
  const std::string path = dir_.File("record.mp4");
  castvault::Mp4Mux writer;
  ASSERT_EQ(writer.Init(Params(nullptr), path, nullptr, Mp4FileOptions{/*crash_safe=*/true}), 1);
  const auto packets = Interleave(video_, audio_);
  size_t next = 0;
  for (; next < packets.size() && !(packets[next].media_type == 0 && packets[next].index == 70); ++next) {
    const auto& packet = packets[next];
    ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
  }
  const auto before = FileBytes(path);
  ASSERT_FALSE(before.empty());
  int status = -1;
  const std::string report = VerifyFinish(path, &status);
  EXPECT_EQ(status, 6) << report;
  EXPECT_NE(report.find("refused: the file is being written by a recording in progress"), std::string::npos)
      << report;
  EXPECT_EQ(FileBytes(path), before);
  for (; next < packets.size(); ++next) {
    const auto& packet = packets[next];
    ASSERT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
  }
  ASSERT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFinished);
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

// castvault-verify --finish refuses what is not a cut recording of ours,
// and leaves it as it was.
TEST_F(CrashSafe, VerifyFinishRefusesAForeignFileAndLeavesItUntouched) {
  const std::string text = dir_.File("notes.mp4");
  { std::ofstream(text) << "not a video\n"; }
  const std::string fragmented = dir_.File("fragmented.mp4");
  const std::string plain = dir_.File("plain.mp4");
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 2 -c:v libx264 -g 5 ";
  ASSERT_EQ(std::system((make + "-movflags frag_keyframe " + testutil::Quote(fragmented)).c_str()), 0);
  ASSERT_EQ(std::system((make + testutil::Quote(plain)).c_str()), 0);
  for (const std::string& path : {text, fragmented, plain}) {
    SCOPED_TRACE(path);
    const auto before = FileBytes(path);
    int status = -1;
    const std::string report = VerifyFinish(path, &status);
    EXPECT_EQ(status, 3) << report;
    EXPECT_NE(report.find("refused: "), std::string::npos) << report;
    EXPECT_NE(report.find("the file is left untouched"), std::string::npos) << report;
    EXPECT_EQ(FileBytes(path), before);
  }
}

// A file still being finished when Exit's wait runs out is waited for and
// reported before Exit returns (the bound is shortened to 100 ms and the
// close is held up for 600 ms by the log).
TEST_F(CrashSafe, ExitWaitsForAFileBeingFinishedAndItIsReported) {
  for (const bool crash_safe : {false, true}) {
    SCOPED_TRACE(crash_safe ? "crash-safe" : "plain");
    const std::string path = dir_.File(crash_safe ? "safe.mp4" : "plain.mp4");
    HookLog log;
    log.hook = [](const std::string& line) {
      if (line == "[mp4] Mp4Mux close") std::this_thread::sleep_for(600ms);
    };
    auto mux = std::make_shared<Mp4MuxThread>();
    mux->SetExitWaitMs(100);
    Events events;
    events.Attach(*mux);
    mux->Start(Wide(path), Params(&log), Mp4FileOptions{crash_safe});
    for (const auto& packet : Interleave(video_, audio_)) ASSERT_EQ(mux->PushPacket(packet), 0);
    mux->Stop(Wide(path));
    const auto start = std::chrono::steady_clock::now();
    mux->Exit();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_EQ(events.done(), std::vector<std::wstring>{Wide(path)}) << "reported before Exit returned";
    EXPECT_TRUE(events.errors().empty());
    mux.reset();
    EXPECT_TRUE(MoovBeforeMdat(mp4test::TopLevelBoxes(path)));
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
}

TEST_F(CrashSafe, AFullDiskKeepsTheCompleteFragmentsAndIsReportedOnce) {
  SmallDisk disk(dir_.File("disk"), "2m");  // the 1 MiB index room and a few fragments
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = dir_.File("disk/record.mp4");
  auto mux = std::make_shared<Mp4MuxThread>();
  Events events;
  events.Attach(*mux);
  mp4test::CaptureLog log;
  const auto packets = Interleave(video_, audio_, /*cycles=*/40);  // far more than 2 MiB
  mux->Start(Wide(path), Params(&log), Mp4FileOptions{/*crash_safe=*/true});
  for (const auto& packet : packets) {
    if (mux->PushPacket(packet) != 0) break;  // the loop has stopped
  }
  mux->Stop(Wide(path));
  ASSERT_TRUE(events.WaitForErrors(1));
  mux->Exit();

  EXPECT_EQ(events.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(path), -1}}))
      << "one report (the host gets -10)";
  EXPECT_TRUE(events.done().empty());
  EXPECT_EQ(log.Count("[mp4] file given up, kept up to its last complete fragment (" +
                      std::to_string(std::filesystem::file_size(path)) + " bytes)"),
            1);
  const auto boxes = mp4test::TopLevelBoxes(path);
  ASSERT_GE(std::count(boxes.begin(), boxes.end(), "moof"), 1);
  EXPECT_EQ(boxes.back(), "mdat") << "ends with a complete fragment";
  const auto streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_GE(streams[1].frames, 30);
  EXPECT_EQ(streams[1].frames % 30, 0) << "whole fragments, one per key frame";
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  EXPECT_NE(VerifyOutput(path).find("recording: cut short after key frame"), std::string::npos);
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

// Recordings past 4 GiB: the fragments are covered by as few mdat boxes as
// 32-bit sizes allow, each beginning at a fragment and ending where the next
// one begins; a fragment too large for a 32-bit box is refused.
TEST(DataCover, SpansFragmentsInAsFewThirtyTwoBitBoxesAsFit) {
  constexpr uint64_t G = uint64_t{1} << 30;
  using Cover = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    const char* what;
    std::vector<uint64_t> starts;
    uint64_t end;
    Cover cover;
  };
  const Case cases[] = {
      {"small", {100, 200, 350}, 400, {{100, 300}}},
      {"exactly the largest box", {0, G}, 0xFFFFFFFFull, {{0, 0xFFFFFFFFu}}},
      {"one byte past it", {0, G}, 4 * G, {{0, static_cast<uint32_t>(G)}, {G, static_cast<uint32_t>(3 * G)}}},
      {"12 GiB of 2 GiB fragments",
       {0, 2 * G, 4 * G, 6 * G, 8 * G, 10 * G},
       12 * G,
       {{0, static_cast<uint32_t>(2 * G)},
        {2 * G, static_cast<uint32_t>(2 * G)},
        {4 * G, static_cast<uint32_t>(2 * G)},
        {6 * G, static_cast<uint32_t>(2 * G)},
        {8 * G, static_cast<uint32_t>(2 * G)},
        {10 * G, static_cast<uint32_t>(2 * G)}}},
      {"11 GiB of 1 GiB and 3 GiB fragments",
       {0, G, 4 * G, 5 * G, 8 * G},
       11 * G,
       {{0, static_cast<uint32_t>(G)},
        {G, static_cast<uint32_t>(3 * G)},
        {4 * G, static_cast<uint32_t>(G)},
        {5 * G, static_cast<uint32_t>(3 * G)},
        {8 * G, static_cast<uint32_t>(3 * G)}}},
      {"6 GiB of 1 GiB fragments", {0, G, 2 * G, 3 * G, 4 * G, 5 * G}, 6 * G,
       {{0, static_cast<uint32_t>(3 * G)}, {3 * G, static_cast<uint32_t>(3 * G)}}},
      {"a fragment of 4 GiB", {0, 100}, 100 + 4 * G, {}},
      {"nothing to cover", {}, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(castvault::DataCover(c.starts, c.end), c.cover);
  }
}

TEST(CrashSafeConfig, OnUnlessTheTextSaysFalse) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"{}", true},
      {"{\"crash_safe_recording\":true}", true},
      {"{\"crash_safe_recording\":false}", false},
      {"{\"crash_safe_recording\":0}", true},
      {"{\"crash_safe_recording\":\"false\"}", true},
  };
  for (const Case& c : cases) {
    const auto config = castvault::ParseEncodeConfig(c.text);
    ASSERT_TRUE(config.has_value()) << c.text;
    EXPECT_EQ(config->crash_safe_recording, c.expected) << c.text;
  }
}

std::string WithKey(const std::string& config, const std::string& key_and_value) {
  return config.substr(0, config.size() - 1) + "," + key_and_value + "}";
}

TEST(CrashSafeRecording, TheConfigKeyChoosesHowARecordingGrows) {
  struct Case {
    const char* what;
    const char* key;    // added to the configuration text, or null
    bool crash_safe;    // expected
  };
  const Case cases[] = {
      {"no key", nullptr, true},
      {"key false", "\"crash_safe_recording\":false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    testutil::Host host;
    host.manager.SetDiskWarningSpace(1);
    testutil::EncodeSettings settings;
    settings.capture_audio = true;
    std::string config = testutil::ConfigText(settings);
    if (c.key) config = WithKey(config, c.key);
    host.manager.StartEncodeCache(nullptr, nullptr, config, [](bool) {});
    host.StartTone(settings.sample_rate, settings.channels);
    host.StartPictures(settings.width, settings.height, settings.fps);
    ASSERT_TRUE(host.WaitForEncodedPictures(5, 10s));
    const std::string path = dir.File("record.mp4");
    ASSERT_EQ(host.manager.StartRecord(Wide(path)), 0);
    std::this_thread::sleep_for(1000ms);
    // While it records: a crash-safe file has its index and its first
    // fragment once the second key frame has been encoded (which a slow
    // sanitizer build may take longer for) and plays; a plain one is data
    // without an index until it is closed, under its unfinished name, and
    // nothing is at its path.
    const std::string written = c.crash_safe ? path : dir.File("record.unfinished.mp4");
    auto growing = mp4test::TopLevelBoxes(written);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         c.crash_safe && !Has(growing, "moof") && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(100ms);
      growing = mp4test::TopLevelBoxes(written);
    }
    const bool at_path_while_recording = std::filesystem::exists(path);
    host.manager.StopRecord();
    ASSERT_TRUE(host.WaitForFileDone(Wide(path), 10s));
    host.StopPictures();
    host.manager.StopEncodeCache();

    EXPECT_EQ(Has(growing, "moov"), c.crash_safe) << "boxes while recording: " << growing.size();
    EXPECT_EQ(Has(growing, "moof"), c.crash_safe);
    EXPECT_EQ(at_path_while_recording, c.crash_safe);
    if (!c.crash_safe) {
      EXPECT_TRUE(Has(growing, "mdat"));
      EXPECT_FALSE(std::filesystem::exists(written)) << "renamed to its path";
    }
    EXPECT_TRUE(host.errors().empty());
    const auto boxes = mp4test::TopLevelBoxes(path);
    EXPECT_TRUE(MoovBeforeMdat(boxes));
    EXPECT_FALSE(Has(boxes, "moof"));
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
}

// The child of the kill test: records pictures and a tone through a
// RecordManager until it is killed, writing how many pictures were encoded
// since the recording started to "progress" every 20 ms. Skipped unless the
// parent set kChildDirVariable.
TEST(CrashSafeChild, RecordsUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the kill test";
  testutil::Host host;
  host.manager.SetDiskWarningSpace(1);
  testutil::EncodeSettings settings;
  // A high frame rate gives several key frames in a few seconds whatever key
  // frame interval the encoder uses (x264's default is 250 frames).
  settings.width = 128;
  settings.height = 96;
  settings.fps = 120;
  settings.capture_audio = true;
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::ConfigText(settings), [](bool) {});
  host.StartTone(settings.sample_rate, settings.channels);
  host.StartPictures(settings.width, settings.height, settings.fps);
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 10s));
  const int before = host.pictures_encoded();
  ASSERT_EQ(host.manager.StartRecord(Wide(std::string(dir) + "/record.mp4")), 0);
  std::FILE* progress = std::fopen((std::string(dir) + "/progress").c_str(), "w");
  ASSERT_NE(progress, nullptr);
  for (;;) {
    std::fprintf(progress, "%d\n", host.pictures_encoded() - before);
    std::fflush(progress);
    std::this_thread::sleep_for(20ms);
  }
}

// The child of the next-recording kill test: records "first.mp4" for a
// second, stops it and at once starts "second.mp4"; once the first is
// reported done it writes "done" beside them and waits to be killed.
TEST(CrashSafeChild, StopsAndStartsTheNextUntilKilled) {
  const char* dir = std::getenv(kNextChildDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the next-recording kill test";
  testutil::Host host;
  host.manager.SetDiskWarningSpace(1);
  testutil::EncodeSettings settings;
  settings.width = 128;
  settings.height = 96;
  settings.fps = 30;
  settings.capture_audio = true;
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::ConfigText(settings), [](bool) {});
  host.StartTone(settings.sample_rate, settings.channels);
  host.StartPictures(settings.width, settings.height, settings.fps);
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 10s));
  const std::string first = std::string(dir) + "/first.mp4";
  ASSERT_EQ(host.manager.StartRecord(Wide(first)), 0);
  std::this_thread::sleep_for(1000ms);
  host.manager.StopRecord();
  ASSERT_EQ(host.manager.StartRecord(Wide(std::string(dir) + "/second.mp4")), 0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(first), 10s));
  { std::ofstream(std::string(dir) + "/done") << "done\n"; }
  for (;;) std::this_thread::sleep_for(20ms);
}

// Killed right after one recording was finished and the next one started
// (inside the next one's first key-frame interval, x264's 250 pictures at
// 30 fps): the finished file plays and verifies, and nothing is at the next
// recording's path, no empty file.
TEST(CrashSafeRecording, AKillRightAfterAFinishLeavesTheNextRecordingNoEmptyFile) {
  testutil::TempDir dir;
  const pid_t child = SpawnSelf("CrashSafeChild.StopsAndStartsTheNextUntilKilled",
                                {std::string(kNextChildDirVariable) + "=" + dir.path()});
  ASSERT_GT(child, 0);
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    done = std::filesystem::exists(dir.File("done"));
    if (!done) std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(KilledBySigkill(child));
  ASSERT_TRUE(done) << "the first recording was never reported done";
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(dir.File("first.mp4"), &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(dir.File("first.mp4")), "intact");
  EXPECT_FALSE(std::filesystem::exists(dir.File("second.mp4")));
}

int LastProgress(const std::string& path) {
  std::ifstream file(path);
  int value = -1;
  for (int v; file >> v;) value = v;
  return value;
}

TEST(CrashSafeRecording, AKilledHostLeavesAPlayableSignedFileUpToItsLastKeyFrame) {
  testutil::TempDir dir;
  const std::string progress = dir.File("progress");
  const std::string path = dir.File("record.mp4");
  const pid_t child = SpawnSelf("CrashSafeChild.RecordsUntilKilled",
                                {std::string(kChildDirVariable) + "=" + dir.path()});
  ASSERT_GT(child, 0);

  // Five seconds after the recording started (its first progress line).
  bool started = false;
  for (int i = 0; i < 3000 && !started; ++i) {
    started = LastProgress(progress) >= 0;
    if (!started) std::this_thread::sleep_for(10ms);
  }
  if (started) std::this_thread::sleep_for(5s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started) << "the child never started recording";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself";
  const int encoded = LastProgress(progress);

  const auto streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_GT(streams[0].frames, 0);
  EXPECT_EQ(streams[1].codec, "h264");
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  const std::string report = VerifyOutput(path);
  EXPECT_NE(report.find("recording: cut short after key frame"), std::string::npos) << report;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact") << report;

  // The file ends at a key frame: everything before the last key frame that
  // reached the writer. What is missing is at most the group of pictures in
  // progress (no longer than the longest one the file holds) and the
  // pictures still on their way (a quarter of a second).
  const auto video = mp4test::ReadFile(path).Stream(1);
  ASSERT_FALSE(video.empty());
  std::vector<int> keys;
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i].key) keys.push_back(static_cast<int>(i));
  }
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 0);
  int longest_gop = static_cast<int>(video.size()) - keys.back();
  for (size_t k = 1; k < keys.size(); ++k) longest_gop = std::max(longest_gop, keys[k] - keys[k - 1]);
  const int in_file = static_cast<int>(video.size());
  EXPECT_GE(encoded + 1, in_file);
  EXPECT_LE(encoded - in_file, longest_gop + 120 / 4)
      << encoded << " pictures encoded, " << in_file << " in the file, key frames " << keys.size();

  // Finished later, in place: the same samples, a true length, verifies.
  const auto cut = mp4test::ReadFile(path);
  int finish_status = -1;
  const std::string finished = VerifyFinish(path, &finish_status);
  EXPECT_EQ(finish_status, 0) << finished;
  EXPECT_NE(finished.find("recording: finished, index at byte"), std::string::npos) << finished;
  EXPECT_FALSE(Has(mp4test::TopLevelBoxes(path), "moof"));
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  const auto after = mp4test::ReadFile(path);
  ASSERT_EQ(after.Stream(1).size(), video.size());
  EXPECT_EQ(after.Stream(0).size(), cut.Stream(0).size());
  const double last_video_s = after.Stream(1).back().pts_s;
  EXPECT_GT(ReadHeaderDuration(path).movie_s, last_video_s);
  EXPECT_LT(ReadHeaderDuration(path).movie_s, last_video_s + 0.5);
}

}  // namespace
