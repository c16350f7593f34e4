// A host on an Intel machine (integrated Intel graphics): the encoder chain
// opens Quick Sync through the Media SDK dispatcher and the stand-in
// runtime, the host pushes textures of its device, and the recording that
// comes out is judged by ffprobe, a full decode and castvault-verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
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
  // Picture n is pushed as the library's millisecond clock turns to
  // start + n * 1000 / fps, so the pictures' stream times lie on the frame
  // grid to the millisecond.
  void StartTextures(RecordManager& manager, int width, int height, int fps) {
    pushing_ = true;
    thread_ = std::thread([this, &manager, width, height, fps] {
      std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
      const int64_t start_ms = platform::now_ms() + 2;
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
        const bool made = device_->CreateTexture2D(&desc, &data, texture.Put()) == S_OK;
        // Sleep to just before the picture's millisecond, then wait for it
        // to begin.
        const int64_t due_ms = start_ms + int64_t{frame} * 1000 / fps;
        for (int64_t now = platform::now_ms(); now < due_ms; now = platform::now_ms()) {
          if (due_ms - now > 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(due_ms - now - 2));
          } else {
            std::this_thread::yield();
          }
        }
        if (made) {
          RawBuffer picture{};
          picture.type = RAW_BUFFER_TEXTURE;
          picture.texture = texture.Get();
          // On time: the push begins within its millisecond (a busy machine
          // may wake this thread late).
          on_time_ += platform::now_ms() == due_ms;
          ++pushed_;
          if (manager.PushFrameToEncoder(picture, width, height) > 0) ++encoded_;
        }
      }
    });
  }
  void StopTextures() {
    pushing_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Another machine, with the host's device on adapter `host_adapter`.
  void UseMachine(const char* text, UINT host_adapter) {
    context_.Reset();
    device_.Reset();
    d3d11sw::SimulatedAdapterList list;
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(text, &list));
    d3d11sw::SetSimulatedAdapterList(list);
    setenv("CASTVAULT_SIM_ADAPTERS", text, 1);
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter1> adapter;
    ASSERT_EQ(factory->EnumAdapters1(host_adapter, adapter.Put()), S_OK);
    ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device_.Put(), nullptr, context_.Put()),
              S_OK);
  }

  // Starts the encode cache (320x240 at 30 fps, the mode from the device's
  // adapter) and records 60 textures of `width` x `height` from `fill`
  // (BGRA, called per picture) into `path`, pushed on this thread.
  void RecordTextures(Host* host, const std::string& path, int width, int height,
                      const std::function<void(int, std::vector<uint8_t>*)>& fill,
                      int gop = 30) {
    host->manager.SetDiskWarningSpace(1);
    std::string config = testutil::SmallConfig(320, 240, 30);
    config.erase(config.find(",\"encmode\":0"), 12);
    config.replace(config.find("\"gopsize\":30"), 12, "\"gopsize\":" + std::to_string(gop));
    host->manager.StartEncodeCache(device_.Get(), context_.Get(), config, nullptr);
    ASSERT_TRUE(host->Logged("Start Intel H264 Encoder: 4 width:320 height:240 fps:30"));
    ASSERT_TRUE(host->manager.IsSupportD3D11HWEncode());
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 60; ++frame) {
      if (frame == 5) {
        ASSERT_EQ(host->manager.StartRecord(Wide(path)), 0);
      }
      fill(frame, &pixels);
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
      ASSERT_EQ(device_->CreateTexture2D(&desc, &data, texture.Put()), S_OK);
      RawBuffer picture{};
      picture.type = RAW_BUFFER_TEXTURE;
      picture.texture = texture.Get();
      EXPECT_GE(host->manager.PushFrameToEncoder(picture, width, height), 0) << frame;
      next += std::chrono::milliseconds(33);
      std::this_thread::sleep_until(next);
    }
    host->manager.StopRecord();
    ASSERT_TRUE(host->WaitForFileDone(Wide(path), 15s));
    host->manager.StopEncodeCache();
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  std::atomic<bool> pushing_{false};
  std::atomic<int> encoded_{0};
  std::atomic<int> pushed_{0};
  std::atomic<int> on_time_{0};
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

// Video packet times of a file in ms, in file (decode) order, and the
// picture types its decoder saw.
struct TimedPacket {
  double pts_ms = 0, dts_ms = 0;
};

std::vector<TimedPacket> TimedVideoPackets(const std::string& path) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 " +
      testutil::Quote(path));
  std::vector<TimedPacket> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    double pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dts) == 2) {
      packets.push_back(TimedPacket{pts * 1000.0, dts * 1000.0});
    } else {
      ADD_FAILURE() << "packet without both times: " << line;
    }
  }
  return packets;
}

int CountPictureType(const std::string& path, char type) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
      testutil::Quote(path));
  int count = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) count += !line.empty() && line[0] == type;
  return count;
}

// The phase of the moving bands (x + y + 4 * picture, period 64) of every
// picture of the file in presentation order: where along x + y the ramp
// wraps, found as the largest luma step in each of a few rows.
std::vector<int> PresentedBandPhases(const std::string& path, int width, int height) {
  int status = 0;
  const std::string out = testutil::RunCommand(
      "ffmpeg -nostdin -v error -i " + testutil::Quote(path) +
          " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null",
      &status);
  const size_t picture = static_cast<size_t>(width) * height;
  std::vector<int> phases;
  if (status != 0) return phases;
  for (size_t at = 0; at + picture <= out.size(); at += picture) {
    const auto* luma = reinterpret_cast<const uint8_t*>(out.data() + at);
    int votes[64] = {};
    for (int y = 8; y < height; y += 16) {
      int best_x = 0, best_step = -1000;
      for (int x = 1; x < width; ++x) {
        const int step = luma[static_cast<size_t>(y) * width + x] -
                         luma[static_cast<size_t>(y) * width + x - 1];
        if (step > best_step) {
          best_step = step;
          best_x = x;
        }
      }
      ++votes[(best_x + y) % 64];
    }
    phases.push_back(static_cast<int>(std::max_element(votes, votes + 64) - votes));
  }
  return phases;
}

// A file with B-frames: both streams, a clean decode, an intact signature
// chain, and video packets that are a valid reordered stream whose pictures
// lie on the frame grid.
void ExpectValidBFrameFile(const std::string& path, int fps, size_t min_packets,
                           double on_time) {
  SCOPED_TRACE(path);
  const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].codec, "h264");
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");

  // The runtime did reorder: B pictures, and packets shown later than decoded.
  EXPECT_GT(CountPictureType(path, 'B'), 0);
  const std::vector<TimedPacket> packets = TimedVideoPackets(path);
  ASSERT_GE(packets.size(), min_packets);
  int reordered = 0;
  std::vector<double> shown;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(packets[i].dts_ms, packets[i].pts_ms);
    if (i > 0) {
      EXPECT_GT(packets[i].dts_ms, packets[i - 1].dts_ms);
    }
    reordered += packets[i].pts_ms != packets[i].dts_ms;
    shown.push_back(packets[i].pts_ms);
  }
  EXPECT_GT(reordered, 0);
  // In presentation order every picture has its own time, on the frame
  // grid: a picture pushed as its millisecond begins lies on the grid within
  // 1 ms plus a tick of the track's time scale. A busy machine wakes the
  // pushing thread late now and then; of the pictures pushed on time (the
  // share `on_time`) at least three in four must lie on the grid.
  std::sort(shown.begin(), shown.end());
  const double interval_ms = 1000.0 / fps;
  std::vector<double> offsets;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(shown[i], shown[i - 1]) << "pts repeated at " << i;
    }
    offsets.push_back(shown[i] - static_cast<double>(i) * interval_ms);
  }
  // The grid's origin: where most pictures agree.
  size_t on_grid = 0;
  for (double origin : offsets) {
    size_t near = 0;
    for (double offset : offsets) near += std::abs(offset - origin) <= 1.1;
    on_grid = std::max(on_grid, near);
  }
  EXPECT_GE(static_cast<double>(on_grid), 0.75 * on_time * static_cast<double>(shown.size()))
      << on_grid << " of " << shown.size() << " on the grid, " << on_time << " pushed on time";

  // And they show in the order they were pushed: the bands move 4 pixels
  // along x + y from one picture to the next.
  const std::vector<int> phases = PresentedBandPhases(path, 320, 240);
  ASSERT_GE(phases.size(), shown.size());
  for (size_t i = 1; i < phases.size(); ++i) {
    EXPECT_EQ((phases[i - 1] - phases[i] + 64) % 64, 4) << "picture " << i << " out of order";
  }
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

// The runtime codes a B-frame between references (GopRefDist 2): the
// recording and a clip out of the replay cache, plain and crash-safe, keep
// every picture at its own time in presentation order.
TEST_F(IntelHost, BFrameRecordingsAndClipsKeepEveryPictureAtItsTime) {
  struct Case {
    const char* name;
    bool crash_safe;
  };
  const Case cases[] = {{"faststart file", false}, {"crash-safe fragments", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoded_ = 0;
    pushed_ = 0;
    on_time_ = 0;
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
    std::string config = testutil::ConfigText(settings);
    config.erase(config.find(",\"encmode\":0"), 12);
    if (c.crash_safe) config.insert(config.size() - 1, ",\"crash_safe_recording\":true");
    manager.StartEncodeCache(device_.Get(), context_.Get(), config, nullptr);
    ASSERT_TRUE(host.Logged("Start Intel H264 Encoder: 4 width:320 height:240 fps:30"));
    ASSERT_TRUE(host.Logged(
        "castvault::VideoEncodeThread::InitEncoder encoder reorders frames, depth 1"));
    host.StartTone(settings.sample_rate, settings.channels);
    StartTextures(manager, 320, 240, 30);
    ASSERT_TRUE(e2e::WaitUntil([&] { return encoded_.load() >= 10; }, 15s)) << "nothing encoded";

    const std::string record = dir.File("record.mp4");
    // At least 2.5 s and 45 encoded pictures: a slow (sanitizer, loaded)
    // build takes longer for them, and the checks below need enough frames.
    const int encoded_at_start = encoded_.load();
    ASSERT_EQ(manager.StartRecord(Wide(record)), 0);
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(e2e::WaitUntil([&] { return encoded_.load() >= encoded_at_start + 45; }, 30s))
        << "the encoder fell behind";
    manager.StopRecord();
    // The cache now holds the recording and what came before it, of which
    // the clip takes the last 4 s.
    const std::string clip = dir.File("clip.mp4");
    manager.StartHighlight(Wide(clip), -4000, /*end_offset=*/0, /*exit_offset=*/0);
    ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
    ASSERT_TRUE(host.WaitForFileDone(Wide(clip), 15s));
    StopTextures();
    manager.StopEncodeCache();

    const double on_time = pushed_ > 0 ? static_cast<double>(on_time_) / pushed_ : 0.0;
    {
      SCOPED_TRACE("recording");
      ExpectValidBFrameFile(record, 30, 30, on_time);
    }
    {
      SCOPED_TRACE("clip");
      ExpectValidBFrameFile(clip, 30, 20, on_time);
    }
  }
}

// Diagonal bands moving 4 pixels along x + y per picture, as StartTextures
// draws them.
void FillBands(int width, int height, int frame, std::vector<uint8_t>* pixels) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &(*pixels)[(static_cast<size_t>(y) * width + x) * 4];
      const uint8_t band = static_cast<uint8_t>(((x + y + frame * 4) % 64) * 3 + 16);
      p[0] = band;
      p[1] = static_cast<uint8_t>(255 - band);
      p[2] = static_cast<uint8_t>(band / 2);
      p[3] = 255;
    }
  }
}

// A discrete Intel adapter the host renders on, whose runtime has no
// Direct3D 11 route: the session works in system memory and cannot read a
// shared texture, so the pictures go through the staging copy and carry
// their pixels (not the empty surfaces, which decode green).
TEST_F(IntelHost, DiscreteIntelWithoutTheD3D11RouteRecordsItsPictures) {
  UseMachine("vendor=0x8086,device=0x4680,name=Intel UHD 770;"
             "vendor=0x8086,device=0x56A0,name=Intel Arc A770,vram=17179869184,"
             "budget=8589934592;vendor=0x1414",
             /*host_adapter=*/1);
  setenv("CASTVAULT_MFX_NO_D3D11", "1", 1);
  struct Unset {
    ~Unset() { unsetenv("CASTVAULT_MFX_NO_D3D11"); }
  } unset;
  TempDir dir;
  Host host;
  const std::string record = dir.File("record.mp4");
  RecordTextures(&host, record, 320, 240, [](int frame, std::vector<uint8_t>* pixels) {
    FillBands(320, 240, frame, pixels);
  });
  EXPECT_TRUE(host.Logged(
      "EncodeCommon::IntelEncoder::StartEncode no D3D11 route for the session, UseSharedCopy:0"));
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(record, &errors)) << errors;
  const std::vector<int> phases = PresentedBandPhases(record, 320, 240);
  ASSERT_GE(phases.size(), 30u);
  for (size_t i = 1; i < phases.size(); ++i) {
    EXPECT_EQ((phases[i - 1] - phases[i] + 64) % 64, 4) << "picture " << i;
  }
}

// The host renders on a thread of its own into its immediate context (no
// multithread protection) while its picture thread pushes the texture it
// shares, drawn and flushed before each push and left alone until the push
// returns. The library does its GPU work on a device of its own: the layer
// reports no second thread in the host's context, and on a GPU lagging
// 5 ms every picture carries its own pixels, in order.
TEST_F(IntelHost, HostRenderingOnItsOwnThreadMeetsNoLibraryWorkInItsContext) {
  UseMachine("vendor=0x8086,device=0x9A49,name=Intel Iris Xe,gpudelay=5;vendor=0x1414",
             /*host_adapter=*/0);
  TempDir dir;
  Host host;
  const std::string record = dir.File("record.mp4");
  host.manager.SetDiskWarningSpace(1);
  std::string config = testutil::SmallConfig(320, 240, 30);
  config.erase(config.find(",\"encmode\":0"), 12);
  host.manager.StartEncodeCache(device_.Get(), context_.Get(), config, nullptr);
  ASSERT_TRUE(host.Logged("Start Intel H264 Encoder: 4 width:320 height:240 fps:30"));
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 320;
  desc.Height = 240;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> scratch_a, scratch_b, shared;
  ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, scratch_a.Put()), S_OK);
  ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, scratch_b.Put()), S_OK);
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, shared.Put()), S_OK);
  ComPtr<IDXGIResource> resource;
  HANDLE handle = 0;
  ASSERT_EQ(shared->QueryInterface(IID_IDXGIResource, resource.PutVoid()), S_OK);
  ASSERT_EQ(resource->GetSharedHandle(&handle), S_OK);

  constexpr int kPictures = 60;
  std::mutex mutex;
  std::condition_variable changed;
  int drawn = -1, pushed = -1;
  std::thread render([&] {
    std::vector<uint8_t> pixels(320 * 240 * 4);
    for (int frame = 0; frame < kPictures; ++frame) {
      FillBands(320, 240, frame, &pixels);
      context_->UpdateSubresource(shared.Get(), 0, nullptr, pixels.data(), 320 * 4, 0);
      context_->Flush();
      {
        std::lock_guard<std::mutex> lock(mutex);
        drawn = frame;
      }
      changed.notify_all();
      // Other rendering goes on while the picture is pushed.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (pushed >= frame) break;
        }
        context_->CopyResource(scratch_a.Get(), scratch_b.Get());
        context_->Flush();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  auto next = std::chrono::steady_clock::now();
  for (int frame = 0; frame < kPictures; ++frame) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return drawn >= frame; });
    }
    if (frame == 5) {
      EXPECT_EQ(host.manager.StartRecord(Wide(record)), 0);
    }
    RawBuffer picture{};
    picture.type = RAW_BUFFER_TEXTURE;
    picture.texture = shared.Get();
    picture.shared_handle = handle;
    EXPECT_GE(host.manager.PushFrameToEncoder(picture, 320, 240), 0) << frame;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pushed = frame;
    }
    next += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(next);
  }
  render.join();
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s));
  host.manager.StopEncodeCache();
  EXPECT_EQ(d3d11sw::GetReportCount(), 0u);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(record, &errors)) << errors;
  const std::vector<int> phases = PresentedBandPhases(record, 320, 240);
  ASSERT_GE(phases.size(), 40u);
  for (size_t i = 1; i < phases.size(); ++i) {
    EXPECT_EQ((phases[i - 1] - phases[i] + 64) % 64, 4) << "picture " << i;
  }
}

// "gopsize" is the longest key-frame interval, also below one second.
TEST_F(IntelHost, GopShorterThanASecondIsKept) {
  TempDir dir;
  Host host;
  const std::string record = dir.File("record.mp4");
  RecordTextures(
      &host, record, 320, 240,
      [](int frame, std::vector<uint8_t>* pixels) { FillBands(320, 240, frame, pixels); },
      /*gop=*/10);
  const std::vector<VideoPacket> packets = VideoPackets(record);
  ASSERT_GE(packets.size(), 40u);
  EXPECT_TRUE(packets[0].key);
  size_t last_key = 0;
  int keys = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].key) continue;
    EXPECT_LE(i - last_key, 10u) << "key frame " << i << " after " << last_key;
    last_key = i;
    ++keys;
  }
  EXPECT_LE(packets.size() - 1 - last_key, 10u);
  EXPECT_GE(keys, 4);
}

// A texture larger than the encoder is scaled whole into the encoder's
// picture, not cropped to its top-left corner: a 640x480 picture, white on
// its left half and black on its right, stays so at 320x240.
TEST_F(IntelHost, TextureOfAnotherSizeIsScaledWhole) {
  TempDir dir;
  Host host;
  const std::string record = dir.File("record.mp4");
  RecordTextures(&host, record, 640, 480, [](int, std::vector<uint8_t>* pixels) {
    for (size_t i = 0; i < pixels->size(); i += 4) {
      const bool left = (i / 4) % 640 < 320;
      std::memset(pixels->data() + i, left ? 255 : 0, 3);
      (*pixels)[i + 3] = 255;
    }
  });
  const std::vector<uint8_t> luma = e2e::DecodeLuma(record, 10, 320, 240);
  ASSERT_EQ(luma.size(), 320u * 240u);
  EXPECT_GT(luma[120 * 320 + 40], 200) << "left half";
  EXPECT_LT(luma[120 * 320 + 280], 40) << "right half";
}

}  // namespace
