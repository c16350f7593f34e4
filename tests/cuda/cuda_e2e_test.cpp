// End to end on the demo's "nvidia-old-driver" machine (a GeForce GTX 1060
// whose NVENC runtime predates the encode API of the Direct3D 11 encoder),
// with the stand-in NVENC runtime and CUDA driver: the host learns that the
// NVIDIA encoder is out of date, the chain opens the CUDA encoder, and
// memory pictures (BGRA and I420) become a recording and a clip that decode
// and verify intact.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "cuda/CudaTestSupport.h"
#include "nvenc/NvencTestSupport.h"
#include "platform/D3D11Support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class OldDriverDesktop : public testing::TestWithParam<RawBufferType> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cudatest::PreloadNvenc());
    ASSERT_TRUE(cudatest::PreloadCudaDriver());
    d3d11sw::SetSimulatedAdapters(
        {d3d11test::MakeAdapter(0x10DE, 0x1C03, L"NVIDIA GeForce GTX 1060 6GB"),
         d3d11test::MakeAdapter(0x1414, 0x8C, L"Microsoft Basic Render Driver")});
    gpu_ = d3d11test::MakeDevice(0);
    ASSERT_TRUE(gpu_.device);
  }
  void TearDown() override {
    gpu_ = {};
    d3d11sw::SetSimulatedAdapters({});
  }

  d3d11test::DeviceAndContext gpu_;
  nvenctest::ScopedEnv old_driver_{"CASTVAULT_NVENC_MAX_VERSION", "0x9F"};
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

TEST_P(OldDriverDesktop, MemoryPicturesAreEncodedThroughCudaIntoSoundFiles) {
  testutil::TempDir dir;
  testutil::Host host;
  std::mutex mutex;
  std::vector<std::tuple<std::string, bool, bool>> statuses;
  host.manager.m_encoderStatusCallback = [&](std::string vendor, bool ok, bool outdated) {
    std::lock_guard<std::mutex> guard(mutex);
    statuses.emplace_back(vendor, ok, outdated);
  };
  host.manager.SetDiskWarningSpace(1);
  // No "encmode": the mode comes from the adapter of the host's device.
  const std::string config = "{\"width\":" + std::to_string(kWidth) + ",\"height\":" +
                             std::to_string(kHeight) + ",\"fps\":" + std::to_string(kFps) +
                             ",\"vbr\":1500000,\"gopsize\":" + std::to_string(kFps) +
                             ",\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true}";
  host.manager.StartEncodeCache(gpu_.device.Get(), gpu_.context.Get(), config, nullptr);
  host.StartTone(44100, 2);
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(statuses, (std::vector<std::tuple<std::string, bool, bool>>{{"Nvidia", false, true}}));
  }
  EXPECT_FALSE(host.manager.IsSupportD3D11HWEncode());
  EXPECT_TRUE(host.Logged(
      "D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:320 height:240 fps:30"));
  // The CUDA encoder opened: nothing of its failures, no step to x264.
  EXPECT_FALSE(host.Logged("Failed to initialize CUDA"));
  EXPECT_FALSE(host.Logged("Init: Not Support hardware enc, switch to x264 software enc one"));
  EXPECT_FALSE(host.Logged("Start Software Encoder width:320 height:240 fps:30"));

  testutil::PictureFormat format;
  format.width = kWidth;
  format.height = kHeight;
  format.fps = kFps;
  format.type = GetParam();
  format.row_padding = GetParam() == RAW_BUFFER_I420 ? 16 : 0;
  host.StartPictures(format);
  // The ring of 32 encode buffers holds the first second back.
  if (!host.WaitForEncodedPictures(kFps / 2, 20s)) {
    std::string lines;
    for (const std::string& line : host.log_lines()) lines += line + "\n";
    FAIL() << "only " << host.pictures_encoded() << " pictures came out; the library said:\n" << lines;
  }
  const std::string record = dir.File("record.mp4");
  const std::string playback = dir.File("playback.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  std::this_thread::sleep_for(2000ms);
  host.manager.StartPlayback(Wide(playback), -1500, /*end_offset=*/0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(playback), 15s));
  const int length_ms = host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
  host.StopPictures();
  EXPECT_TRUE(host.errors().empty());
  EXPECT_EQ(host.pictures_failed(), 0);

  ExpectSoundFile(record, 30);
  ExpectSoundFile(playback, 15);
  // The encoder holds about a second of pictures back: the recording still
  // has the pictures up to its stop, and its audio ends with them.
  const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(record);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(streams[1].duration, length_ms / 1000.0, 0.2) << "StopRecord said " << length_ms << " ms";
  EXPECT_NEAR(streams[0].duration, streams[1].duration, 1.0 / kFps);
}

INSTANTIATE_TEST_SUITE_P(Pictures, OldDriverDesktop,
                         testing::Values(RAW_BUFFER_BGRA, RAW_BUFFER_I420),
                         [](const testing::TestParamInfo<RawBufferType>& param) {
                           return std::string(param.param == RAW_BUFFER_I420 ? "I420" : "Bgra");
                         });

}  // namespace
