// End to end on a simulated AMD desktop (the demo's "amd" machine) with the
// stand-in AMF runtime: the host hands BGRA textures of its device to the
// library, which detects mode 6, opens AMF on a device of its own and takes
// the pictures by shared handle. The files are judged with ffprobe, a full
// decode and castvault-verify. A probe that says no and a missing runtime
// each send the chain on to the software encoder.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "amd/AmdTestSupport.h"
#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "video/H264Test.h"

namespace {

using namespace std::chrono_literals;
using amdtest::ScopedEnv;
using d3d11sw::ComPtr;

// These constants go into the JSON config and are checked against ffprobe's width and height. kFps
// also sets the picture thread's period (1000/30 = 33 ms).
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;

// Each char becomes one wchar_t, so the path is widened byte for byte.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class AmdDesktop : public testing::Test {
 public:
  // This is public so the PicturesStop guard in the test body can call it. The joinable check lets
  // it run twice: once from the guard and again from TearDown.
  void StopPictures() {
    pushing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 protected:
  void SetUp() override {
    // The RX 6800 XT machine with a GPU lagging 5 ms behind the CPU.
    amdtest::SetMachine(
        "vendor=0x1002,device=0x73BF,name=AMD Radeon RX 6800 XT,vram=17179869184,gpudelay=5;"
        "vendor=0x1414,device=0x8C");
    // The device is made on adapter 0, the AMD adapter listed first in the machine string. The
    // library picks its encoder mode from this device's adapter.
    gpu_ = d3d11test::MakeDevice(0);
    ASSERT_TRUE(gpu_.device);
    texture_ = amdtest::MakeBgraTexture(gpu_.device.Get(), kWidth, kHeight,
                                        videotest::MakeBgraCells(kWidth, kHeight), /*shared=*/true);
    ASSERT_TRUE(texture_);
    handle_ = d3d11test::SharedHandleOf(texture_.Get());
  }
  // The picture thread uses texture_ and gpu_.context, so it is stopped before either is released.
  // The empty machine string clears the simulation for later tests.
  void TearDown() override {
    StopPictures();
    texture_.Reset();
    gpu_ = {};
    amdtest::SetMachine("");
  }

  // The config has no "encmode", so the library must choose the encoder itself. Callers check the
  // start's log lines right after this returns.
  void Start(testutil::Host* host) {
    // No "encmode": the mode comes from the adapter of the host's device.
    const std::string config = "{\"width\":" + std::to_string(kWidth) + ",\"height\":" +
                               std::to_string(kHeight) + ",\"fps\":" + std::to_string(kFps) +
                               ",\"vbr\":1500000,\"gopsize\":" + std::to_string(kFps) +
                               ",\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true}";
    host->manager.StartEncodeCache(gpu_.device.Get(), gpu_.context.Get(), config, nullptr);
    // The tone matches the config's 44100 Hz stereo audio, which gives every file the aac stream
    // ExpectSoundFile requires.
    host->StartTone(44100, 2);
  }

  // The host's picture thread: draws a moving pattern into its shared texture
  // and pushes it at the frame rate.
  void StartPictures(testutil::Host* host) {
    pushing_ = true;
    // The thread captures host by pointer, so the host must outlive it. In the test body, the
    // PicturesStop guard sees to that.
    thread_ = std::thread([this, host] {
      int shift = 0;
      auto next = std::chrono::steady_clock::now();
      // The thread holds its own reference to the device for as long as it runs.
      ComPtr<ID3D11Device> device = gpu_.device;
      while (pushing_) {
        // Each frame's pattern is drawn into a fresh texture and copied into the one shared
        // texture, so the shared handle never changes.
        auto source = amdtest::MakeBgraTexture(device.Get(), kWidth, kHeight,
                                               videotest::MakeBgraCells(kWidth, kHeight, shift));
        gpu_.context->CopyResource(texture_.Get(), source.Get());
        gpu_.context->Flush();  // submitted before the push, as RecordManager.h asks
        // The pattern moves 4 pixels per frame: 320/4 = 80 frames per full cycle.
        shift = (shift + 4) % kWidth;
        RawBuffer picture{};
        picture.type = RAW_BUFFER_TEXTURE;
        picture.texture = texture_.Get();
        picture.shared_handle = handle_;
        // Only pushes that return a positive size count as encoded; WaitEncoded waits on this
        // count.
        if (host->manager.PushFrameToEncoder(picture, kWidth, kHeight) > 0) ++encoded_;
        // The deadline advances by a fixed 33 ms and sleep_until waits for it, so drawing time
        // does not slow the rate.
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // This polls every 10 ms and returns false once the timeout passes without reaching count.
  bool WaitEncoded(int count, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (encoded_.load() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // rfind(prefix, 0) == 0 is a prefix test: it only looks at position 0.
  static bool LoggedPrefix(const testutil::Host& host, const std::string& prefix) {
    for (const std::string& line : host.log_lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // All of the host's log lines are joined into one text for failure messages.
  static std::string Lines(const testutil::Host& host) {
    std::string lines;
    for (const std::string& line : host.log_lines()) lines += line + "\n";
    return lines;
  }

  d3d11test::DeviceAndContext gpu_;
  ComPtr<ID3D11Texture2D> texture_;
  uint32_t handle_ = 0;
  std::thread thread_;
  // The main thread writes this flag and the picture thread reads it, so it is atomic.
  std::atomic<bool> pushing_{false};
  std::atomic<int> encoded_{0};
};

// Every file must hold aac as stream 0 and h264 as stream 1 at the test size. It must also decode
// without errors and pass castvault-verify as "intact".
void ExpectSoundFile(const std::string& path, int min_frames) {
  SCOPED_TRACE(path);
  const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_EQ(streams[1].width, kWidth);
  EXPECT_EQ(streams[1].height, kHeight);
  EXPECT_GE(streams[1].frames, min_frames);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

TEST_F(AmdDesktop, TexturesAreEncodedOnAmfIntoSoundFiles) {
  ASSERT_TRUE(amdtest::PreloadStandIn());
  testutil::TempDir dir;
  testutil::Host host;
  // Locals are destroyed in reverse order, so this guard, declared after host, stops the picture
  // thread before host goes away. This also holds when an ASSERT or FAIL leaves early.
  struct PicturesStop {
    AmdDesktop* test;
    ~PicturesStop() { test->StopPictures(); }
  } stop_pictures{this};
  host.manager.SetDiskWarningSpace(1);
  Start(&host);
  EXPECT_TRUE(host.manager.IsSupportD3D11HWEncode()) << Lines(host);
  EXPECT_TRUE(host.Logged("Start AMD Hardware H264 Encoder width:320 height:240 fps:30"));
  EXPECT_TRUE(host.Logged("AMDHWEncoder::InitD3D11 Use SharedCopy Mode"));
  EXPECT_TRUE(host.Logged("Use GPU: AMD Radeon RX 6800 XT"));
  EXPECT_FALSE(LoggedPrefix(host, "AMD ENCODE FAILED"));

  StartPictures(&host);
  // Half a second of pictures (15) must be encoded within 15 s, or the library's whole log is
  // printed.
  if (!WaitEncoded(kFps / 2, 15s)) {
    FAIL() << "only " << encoded_.load() << " textures were encoded; the library said:\n" << Lines(host);
  }
  const std::string record = dir.File("record.mp4");
  const std::string playback = dir.File("playback.mp4");
  const std::string highlight = dir.File("highlight.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  // Recording runs 1.5 s before the clips, so the clips' start 1000 ms back falls inside encoded
  // material.
  std::this_thread::sleep_for(1500ms);
  host.manager.StartPlayback(Wide(playback), -1000, /*end_offset=*/0);
  host.manager.StartHighlight(Wide(highlight), -1000, /*end_offset=*/0, /*exit_offset=*/0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(playback), 15s));
  ASSERT_TRUE(host.WaitForFileDone(Wide(highlight), 15s));
  // The record stops only after both clips are done, so all three files cover overlapping time.
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
  StopPictures();
  EXPECT_TRUE(host.errors().empty());

  // The minimum frame counts sit well below the roughly 30 frames per second pushed, leaving room
  // for lost or late pictures.
  ExpectSoundFile(record, 10);
  ExpectSoundFile(playback, 5);
  ExpectSoundFile(highlight, 5);
}

TEST_F(AmdDesktop, ProbeSayingNoFallsBackToSoftware) {
  ASSERT_TRUE(amdtest::PreloadStandIn());
  // The fault setting makes the AMF probe answer no, so the chain must drop to the software
  // encoder.
  ScopedEnv probe("CASTVAULT_AMF_PROBE_FAULT", "false");
  testutil::Host host;
  Start(&host);
  EXPECT_TRUE(host.Logged("Start AMD Hardware H264 Encoder width:320 height:240 fps:30"));
  bool quoted = false;
  // A line passes only if it starts with the library's message and also quotes the probe's
  // supports_avc=false.
  for (const std::string& line : host.log_lines()) {
    if (line.rfind("Seems the AMF not support H264. ", 0) == 0 &&
        line.find("supports_avc=false") != std::string::npos) {
      quoted = true;
    }
  }
  EXPECT_TRUE(quoted) << Lines(host);
  EXPECT_TRUE(host.Logged("AMD ENCODE FAILED.Try to Start X264 Encoder width:320 height:240 fps:30"));
  // Hardware encoding is reported unsupported, yet caching still runs through the software
  // encoder.
  EXPECT_FALSE(host.manager.IsSupportD3D11HWEncode());
  EXPECT_TRUE(host.manager.isCaching());
  // The software encoder takes memory pictures.
  host.StartPictures(kWidth, kHeight, kFps);
  EXPECT_TRUE(host.WaitForEncodedPictures(5, 10s)) << Lines(host);
  host.StopPictures();
}

TEST_F(AmdDesktop, MissingRuntimeFallsBackToSoftware) {
  // PreloadStandIn loads once per process and never unloads. Once it has run here, the runtime
  // would be found, so this test can only pass in a process of its own.
  if (amdtest::StandInLoaded()) {
    GTEST_SKIP() << "the stand-in runtime is already loaded in this process (run this test on "
                    "its own, as CTest does)";
  }
  testutil::Host host;
  Start(&host);
  EXPECT_TRUE(host.Logged("No amf Library")) << Lines(host);
  EXPECT_TRUE(host.Logged("AMD ENCODE FAILED.Try to Start X264 Encoder width:320 height:240 fps:30"));
  EXPECT_FALSE(host.manager.IsSupportD3D11HWEncode());
  EXPECT_TRUE(host.manager.isCaching());
}

}  // namespace
