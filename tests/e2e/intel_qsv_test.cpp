// A host on an Intel machine (integrated Intel graphics): the encoder chain
// opens Quick Sync through the Media SDK dispatcher and the stand-in
// runtime, the host pushes textures of its device, and the recording that
// comes out is judged by ffprobe, a full decode and castvault-verify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "E2eSupport.h"
#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "platform/Platform.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"

using namespace std::chrono_literals;
using d3d11sw::ComPtr;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

const char kIntelMachine[] =
    "vendor=0x8086,device=0x5917,name=Intel(R) UHD Graphics 620;vendor=0x1414,device=0x8C";

class IntelHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime is found by the dispatcher by its SONAME once loaded.
    ASSERT_NE(dlopen((platform::HostExecutableDir() + "/standins/libmfx-gen.so.1.2").c_str(),
                     RTLD_NOW | RTLD_GLOBAL),
              nullptr);
    d3d11sw::SimulatedAdapterList list;
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(kIntelMachine, &list));
    d3d11sw::SetSimulatedAdapterList(list);
    setenv("CASTVAULT_SIM_ADAPTERS", kIntelMachine, 1);  // for the probe
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device_.Put(), nullptr, context_.Put()),
              S_OK);
  }
  void TearDown() override {
    context_.Reset();
    device_.Reset();
    d3d11sw::SetSimulatedAdapters({});
    unsetenv("CASTVAULT_SIM_ADAPTERS");
  }

  // Pushes BGRA textures (moving diagonal bands) at `fps` until stopped.
  void StartTextures(RecordManager& manager, int width, int height, int fps) {
    pushing_ = true;
    thread_ = std::thread([this, &manager, width, height, fps] {
      std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
      auto next = std::chrono::steady_clock::now();
      for (int frame = 0; pushing_; ++frame) {
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            const uint8_t band = static_cast<uint8_t>(((x + y + frame * 4) % 64) * 3 + 16);
            p[0] = band;
            p[1] = static_cast<uint8_t>(255 - band);
            p[2] = static_cast<uint8_t>(band / 2);
            p[3] = 255;
          }
        }
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = static_cast<UINT>(width);
        desc.Height = static_cast<UINT>(height);
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
        D3D11_SUBRESOURCE_DATA data{pixels.data(), static_cast<UINT>(width * 4), 0};
        ComPtr<ID3D11Texture2D> texture;
        if (device_->CreateTexture2D(&desc, &data, texture.Put()) == S_OK) {
          RawBuffer picture{};
          picture.type = RAW_BUFFER_TEXTURE;
          picture.texture = texture.Get();
          if (manager.PushFrameToEncoder(picture, width, height) > 0) ++encoded_;
        }
        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void StopTextures() {
    pushing_ = false;
    if (thread_.joinable()) thread_.join();
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  std::atomic<bool> pushing_{false};
  std::atomic<int> encoded_{0};
  std::thread thread_;
};

struct VideoPacket {
  int64_t pts = 0, dts = 0;
  bool key = false;
};

std::vector<VideoPacket> VideoPackets(const std::string& path) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " +
      testutil::Quote(path));
  std::vector<VideoPacket> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    VideoPacket p;
    char flags[16] = {};
    long long pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%lld,%lld,%15s", &pts, &dts, flags) >= 2) {
      p.pts = pts;
      p.dts = dts;
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  return packets;
}

TEST_F(IntelHost, QuickSyncRecordsTexturesIntoAPlayableSignedFile) {
  TempDir dir;
  Host host;
  RecordManager& manager = host.manager;
  manager.SetDiskWarningSpace(1);
  testutil::EncodeSettings settings;
  settings.width = 320;
  settings.height = 240;
  settings.fps = 30;
  settings.video_bitrate_bps = 1500000;
  settings.capture_audio = true;
  // No "encmode": the mode comes from the vendor of the device's adapter.
  std::string config = testutil::ConfigText(settings);
  config.erase(config.find(",\"encmode\":0"), 12);
  manager.StartEncodeCache(device_.Get(), context_.Get(), config, nullptr);
  ASSERT_TRUE(host.Logged("Start Intel H264 Encoder: 4 width:320 height:240 fps:30"));
  EXPECT_FALSE(host.Logged("INTLE D3D11 ENCODE FAILED.Try to Start X264 Encoder"));
  EXPECT_TRUE(manager.IsSupportD3D11HWEncode());
  host.StartTone(settings.sample_rate, settings.channels);
  StartTextures(manager, 320, 240, 30);
  ASSERT_TRUE(e2e::WaitUntil([&] { return encoded_.load() >= 10; }, 15s)) << "nothing encoded";

  const std::string record = dir.File("intel.mp4");
  ASSERT_EQ(manager.StartRecord(Wide(record)), 0);
  std::this_thread::sleep_for(2500ms);
  manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
  StopTextures();
  manager.StopEncodeCache();

  std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(record);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_EQ(streams[1].width, 320);
  EXPECT_EQ(streams[1].height, 240);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(record, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(record), "intact");

  const std::vector<VideoPacket> packets = VideoPackets(record);
  ASSERT_GE(packets.size(), 30u);
  EXPECT_TRUE(packets[0].key);

  // The pictures arrive whole: the bands run along the anti-diagonals (the
  // same along x + y), which rows copied at the wrong pitch would shear, and
  // no sample is near black (the padding of the mapped rows).
  for (int index : {5, 40}) {
    SCOPED_TRACE(index);
    const std::vector<uint8_t> luma = e2e::DecodeLuma(record, index, 320, 240);
    ASSERT_EQ(luma.size(), 320u * 240u);
    double along = 0;
    int count = 0;
    int dark = 0;
    for (int y = 1; y < 240; ++y) {
      for (int x = 0; x + 1 < 320; ++x) {
        const int here = luma[static_cast<size_t>(y) * 320 + x];
        const int diagonal = luma[static_cast<size_t>(y - 1) * 320 + x + 1];
        // Band edges (a jump of the whole ramp) are skipped.
        if (std::abs(here - diagonal) < 100) {
          along += std::abs(here - diagonal);
          ++count;
        }
        if (here < 50) ++dark;
      }
    }
    EXPECT_LT(along / count, 6.0);
    EXPECT_LT(dark, 320 * 240 / 100);
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_GE(packets[i].pts, packets[i].dts) << i;
    if (i > 0) {
      EXPECT_GT(packets[i].dts, packets[i - 1].dts) << i;
    }
  }
}

}  // namespace
