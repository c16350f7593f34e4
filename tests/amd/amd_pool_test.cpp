// The AMF input pool under the runtime's releasing threads: textures and
// host buffers are recycled through the surface observer and never grow
// beyond what the component's queue can hold; surfaces the runtime releases
// after StopEncode, or after the encoder is gone, find the pool alive.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "EncodeCommon/amd/AmdEncoder.h"
#include "amd/AmdTestSupport.h"
#include "video/AMDHWEncoder.h"
#include "video/H264Test.h"

namespace {

using amdtest::LineLog;
using amdtest::ScopedEnv;
using EncodeCommon::AmdEncoder;
using EncodeCommon::MakeHWStartParams;

constexpr size_t kQueueDepth = 3;
// In flight at most: the queue, the picture the runtime encodes, and the one
// being submitted.
constexpr size_t kPoolBound = kQueueDepth + 2;

class AmdPoolTest : public amdtest::AmdMachine {
 protected:
  void SetUp() override {
    amdtest::AmdMachine::SetUp();
    depth_ = std::make_unique<ScopedEnv>("CASTVAULT_AMF_QUEUE_DEPTH", "3");
  }
  void TearDown() override {
    depth_.reset();
    amdtest::AmdMachine::TearDown();
  }
  bool WaitNoLiveSurfaces() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (amdtest::LiveSurfaces() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  LineLog log_;
  std::unique_ptr<ScopedEnv> depth_;
};

TEST_F(AmdPoolTest, ThousandsOfTexturesNeverGrowThePoolBeyondTheQueue) {
  constexpr int kFrames = 2000;
  AmdEncoder encoder(&log_);
  ASSERT_TRUE(encoder
                  .StartEncode(gpu_.device, gpu_.context,
                               MakeHWStartParams(64, 64, 60, 300000, 120, false))
                  .success)
      << log_.All();
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 64, 64, videotest::MakeBgraCells(64, 64));
  int packets = 0;
  int64_t last_pts = -1;
  for (int i = 0; i < kFrames; ++i) {
    std::shared_ptr<FramePacket> packet;
    const int32_t size = encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet);
    ASSERT_GE(size, 0) << i << "\n" << log_.All();
    if (size > 0) {
      ++packets;
      int64_t pts = 0;
      encoder.GetPacketInfo(nullptr, &pts, nullptr);
      EXPECT_GE(pts, last_pts);
      last_pts = pts;
    }
    const AmdEncoder::PoolCounts counts = encoder.pool_counts();
    ASSERT_LE(counts.textures_made, kPoolBound) << i;
  }
  EXPECT_GT(packets, kFrames - static_cast<int>(kPoolBound) - 2);
  encoder.StopEncode();
  ASSERT_TRUE(WaitNoLiveSurfaces());
  const AmdEncoder::PoolCounts counts = encoder.pool_counts();
  EXPECT_EQ(counts.textures_in_flight, 0u);
  EXPECT_EQ(counts.textures_free, counts.textures_made);
  EXPECT_GE(counts.textures_made, 1u);
}

TEST_F(AmdPoolTest, HostBuffersAreRecycledThroughTheAdapter) {
  constexpr int kFrames = 2000;
  constexpr int kW = 64, kH = 48;
  AMDHWEncoder adapter(amdtest::LogInto, &log_);
  ASSERT_EQ(adapter.Init(kW, kH, 60, 120, 0, 0, 300000, 1, 0), 0) << log_.All();
  const videotest::I420Picture picture = videotest::MakeI420Cells(kW, kH, 0);
  int packets = 0;
  for (int i = 0; i < kFrames; ++i) {
    uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int ys = 0, us = 0, vs = 0;
    adapter.GetInputPlanes(&y, &ys, &u, &us, &v, &vs);
    ASSERT_NE(y, nullptr);
    std::memcpy(y, picture.plane[0].data(), picture.plane[0].size());
    std::memcpy(u, picture.plane[1].data(), picture.plane[1].size());
    std::memcpy(v, picture.plane[2].data(), picture.plane[2].size());
    std::shared_ptr<FramePacket> packet;
    const int size = adapter.Encode(false, &packet);
    ASSERT_GE(size, 0) << log_.All();
    if (size > 0) ++packets;
    ASSERT_LE(adapter.encoder().pool_counts().buffers_made, kPoolBound) << i;
  }
  EXPECT_GT(packets, kFrames - static_cast<int>(kPoolBound) - 2);
  adapter.Destory();
  ASSERT_TRUE(WaitNoLiveSurfaces());
  const AmdEncoder::PoolCounts counts = adapter.encoder().pool_counts();
  EXPECT_EQ(counts.buffers_in_flight, 0u);
  EXPECT_EQ(counts.buffers_free, counts.buffers_made);
}

// The runtime holds encoded surfaces a while (its releasing thread lets them
// go 300 ms later): StopEncode keeps the pool, which takes them back later.
TEST_F(AmdPoolTest, SurfacesReleasedAfterStopEncodeGoBackToThePool) {
  ScopedEnv delay("CASTVAULT_AMF_RELEASE_DELAY_MS", "300");
  AmdEncoder encoder(&log_);
  ASSERT_TRUE(encoder
                  .StartEncode(gpu_.device, gpu_.context,
                               MakeHWStartParams(64, 64, 30, 300000, 30, false))
                  .success);
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 64, 64, {});
  for (int i = 0; i < 6; ++i) {
    std::shared_ptr<FramePacket> packet;
    ASSERT_GE(encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet), 0);
  }
  encoder.StopEncode();
  EXPECT_GT(amdtest::LiveSurfaces(), 0);  // still held by the runtime
  EXPECT_GT(encoder.pool_counts().textures_in_flight, 0u);
  ASSERT_TRUE(WaitNoLiveSurfaces());
  const AmdEncoder::PoolCounts counts = encoder.pool_counts();
  EXPECT_EQ(counts.textures_in_flight, 0u);
  EXPECT_EQ(counts.textures_free, counts.textures_made);
}

// The same with the encoder (and its adapter) destroyed before the runtime
// lets the surfaces go: the pool outlives them (ASan and TSan builds check
// that nothing freed is touched).
TEST_F(AmdPoolTest, SurfacesReleasedAfterTheEncoderIsGoneTouchNothingFreed) {
  ScopedEnv delay("CASTVAULT_AMF_RELEASE_DELAY_MS", "200");
  {
    auto texture_adapter = std::make_unique<AMDHWEncoder>(amdtest::LogInto, &log_);
    ASSERT_EQ(texture_adapter->InitD3D11(gpu_.device.Get(), gpu_.context.Get(), 64, 64, 30, 30, 0, 0,
                                         300000, /*shared_copy=*/false),
              0)
        << log_.All();
    auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 64, 64, {});
    for (int i = 0; i < 6; ++i) {
      std::shared_ptr<FramePacket> packet;
      ASSERT_GE(texture_adapter->EncodeTexture(texture.Get(), 0, false, &packet), 0);
    }
    texture_adapter->Destory();
    texture_adapter.reset();
  }
  {
    auto memory_adapter = std::make_unique<AMDHWEncoder>(amdtest::LogInto, &log_);
    ASSERT_EQ(memory_adapter->Init(64, 48, 30, 30, 0, 0, 300000, 1, 0), 0) << log_.All();
    for (int i = 0; i < 6; ++i) {
      uint8_t* y = nullptr;
      memory_adapter->GetInputPlanes(&y, nullptr, nullptr, nullptr, nullptr, nullptr);
      ASSERT_NE(y, nullptr);
      std::memset(y, 0x80, 64 * 48 * 3 / 2);
      std::shared_ptr<FramePacket> packet;
      ASSERT_GE(memory_adapter->Encode(false, &packet), 0);
    }
    memory_adapter->Destory();
    memory_adapter.reset();
  }
  EXPECT_GT(amdtest::LiveSurfaces(), 0);  // the runtime still has some
  EXPECT_TRUE(WaitNoLiveSurfaces());
}

}  // namespace
