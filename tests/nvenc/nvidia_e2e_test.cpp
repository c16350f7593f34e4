// End to end on a simulated NVIDIA laptop (Intel iGPU, an NVIDIA GPU the host
// renders on, the Microsoft software adapter), with the stand-in NVENC
// runtime: the host hands BGRA textures of its device to the library, which
// detects mode 2, opens NVENC on a device of its own and takes the pictures
// by shared handle. The files are judged with ffprobe, a full decode and
// castvault-verify. An outdated driver sends the chain on to the next step.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "nvenc/NvencTestSupport.h"
#include "platform/Platform.h"

namespace {

using namespace std::chrono_literals;
using d3d11sw::ComPtr;
using nvenctest::ScopedEnv;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The demo's "nvidia" machine; the host's device is on the NVIDIA adapter.
class NvidiaLaptop : public testing::Test {
 public:
  void StopPictures() {
    pushing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(nvenctest::PreloadStandIn());
    d3d11sw::SetSimulatedAdapters(
        {d3d11test::MakeAdapter(0x8086, 0x9A49, L"Intel(R) Iris(R) Xe Graphics"),
         d3d11test::MakeAdapter(0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070"),
         d3d11test::MakeAdapter(0x1414, 0x8C, L"Microsoft Basic Render Driver")});
    gpu_ = d3d11test::MakeDevice(1);
    ASSERT_TRUE(gpu_.device);
    texture_ = nvenctest::MakeBgraTexture(gpu_.device.Get(), kWidth, kHeight,
                                          videotest::MakeBgraCells(kWidth, kHeight), /*shared=*/true);
    ASSERT_TRUE(texture_);
    handle_ = d3d11test::SharedHandleOf(texture_.Get());
  }
  void TearDown() override {
    StopPictures();
    texture_.Reset();
    gpu_ = {};
    d3d11sw::SetSimulatedAdapters({});
  }

  void Start(testutil::Host* host) {
    host->manager.m_encoderStatusCallback = [this](std::string vendor, bool ok, bool outdated) {
      std::lock_guard<std::mutex> guard(mutex_);
      statuses_.emplace_back(vendor, ok, outdated);
    };
    // No "encmode": the mode comes from the adapter of the host's device.
    const std::string config = "{\"width\":" + std::to_string(kWidth) + ",\"height\":" +
                               std::to_string(kHeight) + ",\"fps\":" + std::to_string(kFps) +
                               ",\"vbr\":1500000,\"gopsize\":" + std::to_string(kFps) +
                               ",\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true}";
    host->manager.StartEncodeCache(gpu_.device.Get(), gpu_.context.Get(), config, nullptr);
    host->StartTone(44100, 2);
  }

  // The host's picture thread: draws a moving pattern into its texture and
  // pushes it at the frame rate.
  void StartPictures(testutil::Host* host) {
    pushing_ = true;
    thread_ = std::thread([this, host] {
      int shift = 0;
      auto next = std::chrono::steady_clock::now();
      while (pushing_) {
        nvenctest::FillBgraTexture(gpu_.context.Get(), texture_.Get(), kWidth, kHeight,
                                   videotest::MakeBgraCells(kWidth, kHeight, shift));
        shift = (shift + 4) % kWidth;
        RawBuffer picture{};
        picture.type = RAW_BUFFER_TEXTURE;
        picture.texture = texture_.Get();
        picture.shared_handle = handle_;
        const int result = host->manager.PushFrameToEncoder(picture, kWidth, kHeight);
        if (result > 0) ++encoded_;
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  bool WaitEncoded(int count, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (encoded_.load() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::tuple<std::string, bool, bool>> statuses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
  }

  d3d11test::DeviceAndContext gpu_;
  ComPtr<ID3D11Texture2D> texture_;
  uint32_t handle_ = 0;
  std::thread thread_;
  std::atomic<bool> pushing_{false};
  std::atomic<int> encoded_{0};
  std::mutex mutex_;
  std::vector<std::tuple<std::string, bool, bool>> statuses_;  // guarded by mutex_
};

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

TEST_F(NvidiaLaptop, TexturesAreEncodedOnNvencIntoSoundFiles) {
  testutil::TempDir dir;
  testutil::Host host;
  // The picture thread stops before the host goes, whatever the outcome.
  struct PicturesStop {
    NvidiaLaptop* test;
    ~PicturesStop() { test->StopPictures(); }
  } stop_pictures{this};
  host.manager.SetDiskWarningSpace(1);
  Start(&host);
  EXPECT_TRUE(host.manager.IsSupportD3D11HWEncode());
  EXPECT_EQ(statuses(), (std::vector<std::tuple<std::string, bool, bool>>{{"Nvidia", true, false}}));
  EXPECT_TRUE(host.Logged("Start D3D11 NVidia Hardware H264 Encoder width:320 height:240 fps:30"));
  EXPECT_TRUE(host.Logged("NvEncoderD3D11Wrapper::InitD3D11 Use SharedCopy Mode"));

  StartPictures(&host);
  if (!WaitEncoded(kFps / 2, 15s)) {
    std::string lines;
    for (const std::string& line : host.log_lines()) lines += line + "\n";
    FAIL() << "only " << encoded_.load() << " textures were encoded; the library said:\n" << lines;
  }
  const std::string record = dir.File("record.mp4");
  const std::string playback = dir.File("playback.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  std::this_thread::sleep_for(1500ms);
  host.manager.StartPlayback(Wide(playback), -1000, /*end_offset=*/0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(playback), 15s));
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
  StopPictures();
  EXPECT_TRUE(host.errors().empty());

  ExpectSoundFile(record, 10);
  ExpectSoundFile(playback, 5);
}

// Whether a line of the library contains `text`.
bool LoggedContaining(const testutil::Host& host, const std::string& text) {
  for (const std::string& line : host.log_lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// pts (s) of the first picture of every run of white pictures in the file.
std::vector<double> WhitePictureTimes(const std::string& path) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -f lavfi -i " + testutil::Quote("movie=" + path + ",signalstats") +
      " -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0 2>/dev/null");
  std::vector<double> flashes;
  std::istringstream lines(out);
  std::string line;
  bool white_before = false;
  while (std::getline(lines, line)) {
    const size_t last = line.rfind(',');
    if (last == std::string::npos) continue;
    const bool white = std::atof(line.c_str() + last + 1) > 200.0;
    if (white && !white_before) flashes.push_back(std::atof(line.c_str()));
    white_before = white;
  }
  return flashes;
}

// The host shows a white picture before, between and after two runs of
// pictures NVENC does not take: three busy answers, then five shared
// handles that do not open. Each white picture must lie in the file as far
// from the one before as the host pushed it: a refused picture must not
// leave a time behind that a later packet takes.
TEST_F(NvidiaLaptop, RefusedPicturesLeaveLaterPacketsAtTheirOwnTimes) {
  testutil::TempDir dir;
  testutil::Host host;
  Start(&host);
  ASSERT_TRUE(host.manager.IsSupportD3D11HWEncode());
  const std::vector<uint8_t> cells = videotest::MakeBgraCells(kWidth, kHeight);
  const std::vector<uint8_t> white(static_cast<size_t>(kWidth) * kHeight * 4, 255);
  const std::string record = dir.File("record.mp4");
  constexpr int kPictures = 90;
  const std::vector<int> flashes_at = {20, 45, 70};
  std::vector<std::chrono::steady_clock::time_point> flash_pushed;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kPictures; ++i) {
    if (i == 5) {
      ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
    }
    const bool flash = std::find(flashes_at.begin(), flashes_at.end(), i) != flashes_at.end();
    nvenctest::FillBgraTexture(gpu_.context.Get(), texture_.Get(), kWidth, kHeight,
                               flash ? white : cells);
    RawBuffer picture{};
    picture.type = RAW_BUFFER_TEXTURE;
    picture.texture = texture_.Get();
    picture.shared_handle = handle_;
    const bool busy = i >= 30 && i < 33;
    if (i >= 55 && i < 60) picture.shared_handle = 0x7EAD0000u + static_cast<uint32_t>(i);
    if (flash) flash_pushed.push_back(std::chrono::steady_clock::now());
    int result = 0;
    if (busy) {
      ScopedEnv refuse("CASTVAULT_NVENC_ENCODE", "busy");
      result = host.manager.PushFrameToEncoder(picture, kWidth, kHeight);
    } else {
      result = host.manager.PushFrameToEncoder(picture, kWidth, kHeight);
    }
    if (busy || picture.shared_handle != handle_) {
      EXPECT_LT(result, 0) << "picture " << i << " was not taken";
    }
    next += std::chrono::milliseconds(1000 / kFps);
    std::this_thread::sleep_until(next);
  }
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
  EXPECT_TRUE(LoggedContaining(host, "EncodePicture refused:18"));  // NV_ENC_ERR_ENCODER_BUSY
  EXPECT_TRUE(LoggedContaining(host, "OpenSharedHandle failed"));

  const std::vector<double> in_file = WhitePictureTimes(record);
  ASSERT_EQ(in_file.size(), flashes_at.size());
  for (size_t k = 1; k < in_file.size(); ++k) {
    const double pushed_s =
        std::chrono::duration<double>(flash_pushed[k] - flash_pushed[k - 1]).count();
    EXPECT_NEAR(in_file[k] - in_file[k - 1], pushed_s, 0.020) << "white picture " << k;
  }
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(record, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(record), "intact");
}

// A texture of another size than the encoder's cannot be copied into its
// input: the picture is refused with its own line instead of being encoded
// from whatever the input held.
TEST_F(NvidiaLaptop, TextureOfAnotherSizeIsRefusedWithItsLine) {
  testutil::Host host;
  Start(&host);
  ASSERT_TRUE(host.manager.IsSupportD3D11HWEncode());
  ComPtr<ID3D11Texture2D> large = nvenctest::MakeBgraTexture(
      gpu_.device.Get(), kWidth * 2, kHeight * 2,
      std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 16, 255), /*shared=*/true);
  ASSERT_TRUE(large);
  RawBuffer picture{};
  picture.type = RAW_BUFFER_TEXTURE;
  picture.texture = large.Get();
  picture.shared_handle = d3d11test::SharedHandleOf(large.Get());
  // Pictures reach the encoder once both streams have started (before that
  // a push is answered 0): wait for the audio to start.
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!host.manager.IsSyncStreamStart() && std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(host.manager.IsSyncStreamStart());
  for (int i = 0; i < 6; ++i) {
    EXPECT_LT(host.manager.PushFrameToEncoder(picture, kWidth * 2, kHeight * 2), 0) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
  }
  EXPECT_TRUE(LoggedContaining(host, "Texture 640x480 is not the encoder's 320x240, picture refused"));
}

TEST_F(NvidiaLaptop, OutdatedDriverIsReportedAndTheChainMovesOn) {
  ScopedEnv driver("CASTVAULT_NVENC_MAX_VERSION", "0x9F");
  testutil::Host host;
  Start(&host);
  EXPECT_EQ(statuses(), (std::vector<std::tuple<std::string, bool, bool>>{{"Nvidia", false, true}}));
  EXPECT_FALSE(host.manager.IsSupportD3D11HWEncode());
  EXPECT_TRUE(host.Logged("EncodeCommon::NVEncoder::StartEncode Current Driver Version does not "
                          "support this NvEncodeAPI version, please upgrade driver"));
  EXPECT_TRUE(host.Logged(
      "D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:320 height:240 fps:30"));
  // No CUDA driver is loaded in this process: the CUDA encoder cannot open
  // either, and the chain ends at x264.
  EXPECT_TRUE(host.Logged("Failed to initialize CUDA"));
  EXPECT_TRUE(host.Logged("Init: Not Support hardware enc, switch to x264 software enc one"));
  EXPECT_TRUE(host.manager.isCaching());
}

}  // namespace
