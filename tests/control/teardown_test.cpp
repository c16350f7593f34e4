// Teardown and restart as a host meets them: a recording finished by
// StopEncodeCache, host callbacks that call back into the library while it
// stops, pictures the open encoder cannot take, and a disk that stops
// answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "platform/FileLayer.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using testutil::Host;
using testutil::TempDir;

namespace {

std::wstring Wide(const std::string& s) { return platform::Utf8ToWide(s); }

void StartEncoding(Host& host) {
  host.manager.SetDiskWarningSpace(1);
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  host.StartPictures(320, 240, 30);
  ASSERT_TRUE(host.WaitForEncodedPictures(host.pictures_encoded() + 5, 10s))
      << "no picture was encoded";
}

// Presentation times in seconds of the file's video packets, in file order.
std::vector<double> VideoPacketTimes(const std::string& file) {
  std::string out = testutil::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
      testutil::Quote(file));
  std::vector<double> times;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  return times;
}


// The operating system's files, whose writes, syncs and size changes block
// while the disk is stalled, as on a network mount gone or a USB disk pulled:
// a call made then returns only once the disk is released. It lives for the
// whole process: a thread left inside one of its calls may outlive a test.
class StallingFiles final : public platform::FileSystem {
 public:
  void Stall() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = false;
    changed_.notify_all();
  }
  // Calls waiting for the disk now.
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

  std::unique_ptr<platform::File> Open(const std::string& path, platform::OpenMode mode) override {
    WaitForDisk();
    std::unique_ptr<platform::File> file = os_.Open(path, mode);
    if (!file) return nullptr;
    return std::make_unique<StallingFile>(this, std::move(file));
  }
  bool Rename(const std::string& from, const std::string& to) override {
    WaitForDisk();
    return os_.Rename(from, to);
  }
  bool Remove(const std::string& path) override {
    WaitForDisk();
    return os_.Remove(path);
  }
  bool SyncDirectory(const std::string& directory) override {
    WaitForDisk();
    return os_.SyncDirectory(directory);
  }

 private:
  class StallingFile final : public platform::File {
   public:
    StallingFile(StallingFiles* files, std::unique_ptr<platform::File> file)
        : files_(files), file_(std::move(file)) {}
    bool WriteAt(const void* data, size_t size, uint64_t offset) override {
      files_->WaitForDisk();
      return file_->WriteAt(data, size, offset);
    }
    bool WriteAt(const struct iovec* pieces, int count, uint64_t offset) override {
      files_->WaitForDisk();
      return file_->WriteAt(pieces, count, offset);
    }
    bool ReadAt(void* data, size_t size, uint64_t offset) override {
      files_->WaitForDisk();
      return file_->ReadAt(data, size, offset);
    }
    int64_t Size() override { return file_->Size(); }
    bool Sync() override {
      files_->WaitForDisk();
      return file_->Sync();
    }
    bool Truncate(uint64_t size) override {
      files_->WaitForDisk();
      return file_->Truncate(size);
    }
    LockResult TryLock() override { return file_->TryLock(); }
    const std::string& path() const override { return file_->path(); }

   private:
    StallingFiles* const files_;
    const std::unique_ptr<platform::File> file_;
  };

  void WaitForDisk() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return !stalled_; });
    --waiting_;
  }

  platform::OsFileSystem os_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;  // guarded by mutex_
  int waiting_ = 0;       // guarded by mutex_
};

StallingFiles& TheStallingFiles() {
  static StallingFiles* files = new StallingFiles;  // never freed, see above
  return *files;
}

// StopEncodeCache returns within the bound the README states (about 14 s on a
// disk that stopped answering: the 10 s wait for the muxing thread, 2 s for a
// loop that writes nothing, 2 s for a finish asked to stop).
constexpr auto kTeardownBound = 20s;

struct DeadDiskCase {
  const char* name;
  bool crash_safe;
  // The recording's one answer: done (0), or the error code.
  int answer;
  const char* left_as;  // what the line says of the file
};

TEST(Teardown, ADiskThatStopsAnsweringHoldsStopEncodeCacheWithinItsBound) {
  const DeadDiskCase cases[] = {
      {"crash-safe: fragmented at its path, it plays", true, 0,
       "fragmented, it plays up to its last synced fragment"},
      {"plain: without its index", false, -10, "without its index, it does not play"},
  };
  StallingFiles& files = TheStallingFiles();
  platform::InstallFileSystem(&files);
  struct Uninstall {
    StallingFiles& files;
    ~Uninstall() {
      files.Release();
      platform::InstallFileSystem(nullptr);
    }
  } uninstall{files};
  for (const DeadDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("record.mp4");
    Host host;
    host.manager.SetDiskWarningSpace(1);
    std::string config = testutil::SmallConfig();
    config.back() = ',';
    config += std::string("\"crash_safe_recording\":") + (c.crash_safe ? "true" : "false") + "}";
    host.manager.StartEncodeCache(nullptr, nullptr, config, nullptr);
    host.StartPictures(320, 240, 30);
    ASSERT_TRUE(host.WaitForEncodedPictures(5, 10s));
    ASSERT_EQ(host.manager.StartRecord(Wide(path)), 0);
    // Past a few key frames: a crash-safe file's fragments are synced and it
    // is at its path.
    std::this_thread::sleep_for(2500ms);
    files.Stall();
    // The muxing thread meets the dead disk at its next write, and the
    // packets that follow queue behind it: the stop's backlog.
    const auto stalled_at = std::chrono::steady_clock::now();
    while (files.waiting() == 0 && std::chrono::steady_clock::now() - stalled_at < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(files.waiting(), 0) << "no write met the dead disk";
    std::this_thread::sleep_for(500ms);
    host.manager.StopRecord();
    const auto start = std::chrono::steady_clock::now();
    host.manager.StopEncodeCache();
    const auto teardown = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty(std::string(c.crash_safe ? "crash_safe" : "plain") + "_teardown_ms",
                   static_cast<int>(teardown.count()));
    EXPECT_LE(teardown.count(), std::chrono::milliseconds(kTeardownBound).count());
    host.StopPictures();
    if (c.answer == 0) {
      EXPECT_EQ(host.files_done(), std::vector<std::wstring>{Wide(path)});
      EXPECT_TRUE(host.errors().empty());
    } else {
      EXPECT_TRUE(host.files_done().empty());
      EXPECT_EQ(host.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(path), c.answer}}));
    }
    bool said = false;
    for (const std::string& line : host.log_lines()) {
      said = said || (line.find("[mp4] Mp4MuxThread the disk did not answer") == 0 &&
                      line.find(path) != std::string::npos && line.find(c.left_as) != std::string::npos &&
                      line.find("unwritten") != std::string::npos);
    }
    EXPECT_TRUE(said) << "no line says what was left unwritten";
    // The disk answers again: the thread left in its write ends, writing
    // nothing more of the backlog; a crash-safe file still plays.
    files.Release();
    std::this_thread::sleep_for(500ms);
    if (c.crash_safe) {
      ASSERT_EQ(testutil::ProbeStreams(path).size(), 2u);
      std::string errors;
      EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    }
  }
}
}  // namespace

// StopEncodeCache during a paused recording finishes the file; the host's
// StopRecord afterwards still gets the recording's length, and the next
// session encodes and records normally, without the old pause.
TEST(Teardown, RestartAfterAPausedTeardownRecordsNormally) {
  TempDir dir;
  Host host;
  StartEncoding(host);
  const std::string first = dir.File("first.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(first)), 0);
  std::this_thread::sleep_for(1000ms);
  host.manager.PauseRecord();
  std::this_thread::sleep_for(500ms);
  host.manager.StopEncodeCache();
  EXPECT_TRUE(host.WaitForFileDone(Wide(first), 10s)) << "the torn-down recording was not finished";
  const int first_ms = host.manager.StopRecord();
  EXPECT_NEAR(first_ms, 1000, 350) << "length of the recording finished by teardown";
  EXPECT_EQ(host.manager.StopRecord(), 0) << "the length is reported once";

  StartEncoding(host);
  const int before = host.pictures_encoded();
  ASSERT_TRUE(host.WaitForEncodedPictures(before + 10, 10s)) << "nothing encoded after restart";
  const std::string second = dir.File("second.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(second)), 0);
  std::this_thread::sleep_for(1200ms);
  const int second_ms = host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(second), 10s));
  host.StopPictures();
  host.manager.StopEncodeCache();
  EXPECT_NEAR(second_ms, 1200, 350);

  for (const std::string& file : {first, second}) {
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << file << ": " << errors;
    EXPECT_EQ(testutil::VerifyVerdict(file), "intact") << file;
  }
  std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(second);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_GT(streams[1].duration, 0.7);
}

// Host callbacks call the library from the library's own threads while
// StopEncodeCache runs: the get-audio-data callback replaces the audio
// callbacks, the file-done callback asks the encoder state and sets the SEI
// texts. The stop neither stalls nor gives up on the AAC thread.
TEST(Teardown, CallbacksThatCallBackDoNotStallTheStop) {
  TempDir dir;
  Host host;
  RecordManager& rm = host.manager;
  std::atomic<int> audio_reads{0};
  std::atomic<int> done_calls{0};
  std::function<int(void*, int)> serve;
  serve = [&](void* buffer, int bytes) -> int {
    audio_reads++;
    rm.setGetAudioDataCallback(serve);  // replaced from inside, as the header allows
    rm.setClearAudioDataCallback([] { return 0; });
    (void)rm.isRecording();
    std::memset(buffer, 0, static_cast<size_t>(bytes));
    std::this_thread::sleep_for(2ms);
    return bytes;
  };
  rm.SetDiskWarningSpace(1);
  rm.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(320, 240, 30, true), nullptr);
  rm.setGetAudioDataCallback(serve);
  auto on_done = rm.m_fileDoneCallback;
  rm.m_fileDoneCallback = [&](const std::wstring& path) {
    (void)rm.IsSupportD3D11HWEncode();
    rm.SetMp4EncroptInfo("user", "sec");
    done_calls++;
    if (on_done) on_done(path);
  };
  host.StartPictures(320, 240, 30);
  ASSERT_TRUE(host.WaitForEncodedPictures(10, 10s));
  const std::string file = dir.File("record.mp4");
  ASSERT_EQ(rm.StartRecord(Wide(file)), 0);
  std::this_thread::sleep_for(800ms);
  EXPECT_GT(audio_reads.load(), 0);

  const auto t0 = std::chrono::steady_clock::now();
  rm.StopEncodeCache();  // finishes the recording: file-done runs during teardown
  const auto stop_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  host.StopPictures();
  EXPECT_LT(stop_ms, 5000) << "StopEncodeCache waited on a callback";
  EXPECT_FALSE(host.Logged("abandoned")) << "the AAC thread was given up";
  EXPECT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  EXPECT_EQ(done_calls.load(), 1);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << errors;
}

// Textures pushed to the software encoder are refused with one clear line
// and leave no picture time behind: the memory pictures between them keep
// their own times, so the file's video runs at the pace they were pushed.
TEST(Teardown, TexturesRefusedBySoftwareEncoderLeaveNoTimesBehind) {
  TempDir dir;
  Host host;
  RecordManager& rm = host.manager;
  rm.SetDiskWarningSpace(1);
  rm.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  const std::string file = dir.File("record.mp4");

  std::vector<uint8_t> bgra(320 * 240 * 4, 128);
  RawBuffer memory{};
  memory.type = RAW_BUFFER_BGRA;
  memory.plane[0] = bgra.data();
  memory.stride[0] = 320 * 4;
  RawBuffer texture{};
  texture.type = RAW_BUFFER_TEXTURE;

  // Memory pictures until the stream runs (both streams started, the
  // encoder giving packets).
  std::vector<std::chrono::steady_clock::time_point> pushes;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rm.PushFrameToEncoder(memory, 320, 240) <= 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream never started";
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_EQ(rm.StartRecord(Wide(file)), 0);
  int textures = 0;
  int refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {  // 2 s at 30 fps
    bgra[static_cast<size_t>(i) * 4 % bgra.size()] ^= 0xff;  // a changing picture
    pushes.push_back(std::chrono::steady_clock::now());
    rm.PushFrameToEncoder(memory, 320, 240);
    for (int t = 0; t < 3; ++t, ++textures) {
      if (rm.PushFrameToEncoder(texture, 320, 240) < 0) refused++;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
  }
  rm.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(file), 10s));
  rm.StopEncodeCache();

  EXPECT_EQ(refused, textures) << "textures were not refused";
  int refusal_lines = 0;
  for (const std::string& line : host.log_lines()) {
    if (line.find("texture picture refused") != std::string::npos) refusal_lines++;
  }
  EXPECT_EQ(refusal_lines, 1) << "the refusal floods the log";

  std::vector<double> times = VideoPacketTimes(file);
  ASSERT_GT(times.size(), 20u);
  // The video spans the time over which its pictures were pushed, less the
  // few still in the encoder at the stop; a stale queue would pair each
  // packet with the time of a picture pushed a quarter as far on.
  const double push_span = std::chrono::duration<double>(pushes.back() - pushes.front()).count();
  const double span = times.back() - times.front();
  EXPECT_GT(span, push_span * 0.6) << times.size() << " packets, pushed over " << push_span << " s";
  EXPECT_LT(span, push_span + 0.2);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << errors;
}
