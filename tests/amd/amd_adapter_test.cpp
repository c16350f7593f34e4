// AMDHWEncoder, the VideoEncoder of AMD AMF: pictures in host memory (Init,
// GetInputPlanes, Encode) decoded back, the plane layout, the shared-copy
// start and a new session on the loaded runtime after Destory.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amd/AmdTestSupport.h"
#include "video/AMDHWEncoder.h"
#include "nvenc/NvencTestSupport.h"
#include "video/H264Test.h"

namespace {

using amdtest::LineLog;
using amdtest::ScopedEnv;

class AmdAdapterTest : public amdtest::AmdMachine {
 protected:
  // This is passed as the void* of LogInto, so it must outlive every adapter. Each adapter is a
  // local of its test body and is gone before the fixture's members are.
  LineLog log_;
};

TEST_F(AmdAdapterTest, HostMemoryPicturesEncodeAndDecodeBack) {
  // kForced is the index of the one picture that asks for a key frame. kFrames is how many packets
  // the test waits for.
  constexpr int kW = 320, kH = 240, kFrames = 12, kForced = 5;
  AMDHWEncoder adapter(amdtest::LogInto, &log_);
  // The 30 fps rate and the 2000000 bitrate are what the record checks below look for. The log is
  // printed if the start fails.
  ASSERT_EQ(adapter.Init(kW, kH, 30, 60, 0, 0, 2000000, 1, 0), 0) << log_.All();
  EXPECT_EQ(adapter.GenerateHeaders(), 0);
  const std::vector<std::string> record = amdtest::StandInRecord();
  // The host-memory path starts the component on YUV420P at the picture size. The texture path in
  // the encoder tests starts it on NV12.
  EXPECT_NE(std::find(record.begin(), record.end(), "init YUV420P 320x240"), record.end());
  // At 30 fps the QP rule adds no QP rows. Only the 60 fps starts in the encoder tests set QPI and
  // the other QP properties.
  EXPECT_EQ(std::find(record.begin(), record.end(), "set QPI=23"), record.end())
      << "no QP rows at 30 fps";
  EXPECT_NE(std::find(record.begin(), record.end(), "set TargetBitrate=2000000"), record.end());

  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int sps_size = 0, pps_size = 0;
  // The header pointers are copied into one SPS+PPS run, so the start of the first packet can be
  // compared byte for byte.
  adapter.GetHeaders(&sps, &sps_size, &pps, &pps_size);
  ASSERT_GT(sps_size, 4);
  ASSERT_GT(pps_size, 4);
  std::vector<uint8_t> headers(sps, sps + sps_size);
  headers.insert(headers.end(), pps, pps + pps_size);
  std::vector<std::vector<uint8_t>> units;

  // The same I420 picture is copied in for every frame, so the last decoded picture can be checked
  // against the cell colours.
  const videotest::I420Picture picture = videotest::MakeI420Cells(kW, kH, 0);
  std::vector<int> keys;
  auto encode = [&](bool force) {
    uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int ys = 0, us = 0, vs = 0;
    // The planes are taken again before each Encode. The buffer handed out here is the one the
    // next Encode submits.
    adapter.GetInputPlanes(&y, &ys, &u, &us, &v, &vs);
    ASSERT_NE(y, nullptr);
    // The luma pitch equals the width, with no padding. Rows are still copied one at a time
    // because the source has its own stride.
    ASSERT_EQ(ys, kW);
    for (int row = 0; row < kH; ++row) {
      std::memcpy(y + row * ys, picture.plane[0].data() + row * picture.stride[0], kW);
    }
    // 4:2:0 chroma is half height and half width. At 320x240 that is 120 rows of 160 bytes per
    // plane.
    for (int row = 0; row < kH / 2; ++row) {
      std::memcpy(u + row * us, picture.plane[1].data() + row * picture.stride[1], kW / 2);
      std::memcpy(v + row * vs, picture.plane[2].data() + row * picture.stride[2], kW / 2);
    }
    std::shared_ptr<FramePacket> packet;
    const int size = adapter.Encode(force, &packet);
    ASSERT_GE(size, 0) << log_.All();
    // The sentinels all differ, so EXPECT_EQ(dts, pts) proves both were written. The payload
    // starts non-null to prove GetEncodedFrame sets it to null: the bytes come only through the
    // packet.
    int reported = -1, key = 0;
    int64_t dts = -1, pts = -2;
    uint8_t* payload = reinterpret_cast<uint8_t*>(1);
    adapter.GetEncodedFrame(&payload, &dts, &pts, &key, &reported);
    EXPECT_EQ(reported, size);
    EXPECT_EQ(payload, nullptr);
    // Size 0 means the picture was taken but no packet was ready yet, because output runs behind
    // input.
    if (size > 0) {
      ASSERT_TRUE(packet);
      EXPECT_EQ(dts, pts);
      units.emplace_back(packet->data, packet->data + size);
      keys.push_back(key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  for (int i = 0; i < kFrames; ++i) encode(i == kForced);
  // Up to 30 more unforced pictures drain the packets still in flight, until there are kFrames of
  // them.
  for (int i = 0; i < 30 && static_cast<int>(keys.size()) < kFrames; ++i) encode(false);
  ASSERT_GE(keys.size(), static_cast<size_t>(kFrames));
  // keys counts packets, not pictures. Packets come out in submission order, so keys[5] belongs to
  // the forced picture, and keys[4] shows the force marks that picture only.
  EXPECT_EQ(keys[0], 1);
  EXPECT_EQ(keys[kForced], 1);
  EXPECT_EQ(keys[kForced - 1], 0);
  // The first packet is an IDR that carries the parameter sets of "ExtraData".
  ASSERT_FALSE(units.empty());
  ASSERT_GE(units[0].size(), headers.size());
  EXPECT_TRUE(std::equal(headers.begin(), headers.end(), units[0].begin()));
  // The packets are decoded as one Annex B stream, and there must be one picture per packet.
  const std::vector<videotest::DecodedPicture> decoded = nvenctest::DecodeAnnexB(units);
  ASSERT_EQ(decoded.size(), units.size());
  EXPECT_EQ(decoded.back().width, kW);
  EXPECT_EQ(decoded.back().height, kH);
  videotest::ExpectCellColours(decoded.back(), 10);
  adapter.Destory();
  // Destory (spelled as the adapter spells it) logs its own name.
  EXPECT_TRUE(log_.Has("AMDHWEncoder::Destory"));
}

TEST_F(AmdAdapterTest, InputPlanesOf720pAndASecondTakeBeforeEncode) {
  AMDHWEncoder adapter(amdtest::LogInto, &log_);
  ASSERT_EQ(adapter.Init(1280, 720, 30, 60, 0, 0, 3000000, 1, 0), 0) << log_.All();
  uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
  int ys = 0, us = 0, vs = 0;
  adapter.GetInputPlanes(&y, &ys, &u, &us, &v, &vs);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(ys, 1280);
  EXPECT_EQ(us, 640);
  EXPECT_EQ(vs, 640);
  // U starts right after the 1280*720 = 921600 luma bytes. V starts 640*360 = 230400 bytes later,
  // at 1152000, so the three planes share one buffer.
  EXPECT_EQ(u - y, 921600);
  EXPECT_EQ(v - y, 1152000);
  // V only with U requested.
  uint8_t* v_alone = reinterpret_cast<uint8_t*>(1);
  // Only V is asked for here. v_alone keeps its sentinel, so V is written only when U is requested
  // too.
  adapter.GetInputPlanes(nullptr, nullptr, nullptr, nullptr, &v_alone, nullptr);
  EXPECT_EQ(v_alone, reinterpret_cast<uint8_t*>(1));
  // Two takes, no encode: the first buffer is let go, not pooled.
  const EncodeCommon::AmdEncoder::PoolCounts counts = adapter.encoder().pool_counts();
  EXPECT_EQ(counts.buffers_made, 2u);
  EXPECT_EQ(counts.buffers_free, 0u);
  adapter.Destory();
}

TEST_F(AmdAdapterTest, SharedCopyStartNeedsAHandleAndTakesTheHostsPictures) {
  AMDHWEncoder adapter(amdtest::LogInto, &log_);
  ASSERT_EQ(adapter.InitD3D11(gpu_.device.Get(), gpu_.context.Get(), 160, 96, 30, 30, 0, 0, 1000000,
                              /*shared_copy=*/true),
            0)
      << log_.All();
  // With shared_copy true, the start parameters handed on carry UseSharedCopy = 1.
  EXPECT_EQ(adapter.last_start_params().UseSharedCopy, 1u);
  EXPECT_TRUE(adapter.shared_copy());
  EXPECT_TRUE(log_.Has("AMDHWEncoder::InitD3D11 Use SharedCopy Mode"));
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 160, 96, videotest::MakeBgraCells(160, 96),
                                          /*shared=*/true);
  // The texture is made shareable so it has a 32-bit shared handle, and a zero handle would make
  // the test meaningless.
  const uint32_t handle = d3d11test::SharedHandleOf(texture.Get());
  ASSERT_NE(handle, 0u);
  std::shared_ptr<FramePacket> packet;
  // In shared-copy mode, a texture with handle 0 is refused with -1: the picture has to arrive by
  // handle.
  EXPECT_EQ(adapter.EncodeTexture(texture.Get(), 0, false, &packet), -1);
  int packets = 0;
  for (int i = 0; i < 20; ++i) {
    // Only the handle is passed; the adapter reaches the host's picture through it.
    const int size = adapter.EncodeTexture(nullptr, handle, false, &packet);
    ASSERT_GE(size, 0) << log_.All();
    if (size > 0) ++packets;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // More than 10 of the 20 calls must give packets. The margin allows for the first few calls
  // returning 0 while output catches up.
  EXPECT_GT(packets, 10);
  adapter.Destory();
  // Destory also leaves shared-copy mode.
  EXPECT_FALSE(adapter.shared_copy());
}

TEST_F(AmdAdapterTest, DestoryThenInitD3D11StartsAgainOnTheLoadedRuntime) {
  AMDHWEncoder adapter(amdtest::LogInto, &log_);
  ASSERT_EQ(adapter.InitD3D11(gpu_.device.Get(), gpu_.context.Get(), 160, 96, 30, 30, 0, 0, 1000000,
                              false),
            0);
  // Without shared copy, the start parameters carry UseSharedCopy = 0.
  EXPECT_EQ(adapter.last_start_params().UseSharedCopy, 0u);
  adapter.Destory();
  // A probe that would now say no is not asked again.
  ScopedEnv probe("CASTVAULT_AMF_PROBE_FAULT", "false");
  ASSERT_EQ(adapter.InitD3D11(gpu_.device.Get(), gpu_.context.Get(), 160, 96, 30, 30, 0, 0, 1000000,
                              false),
            0)
      << log_.All();
  // An empty pixel list is used because only the number of packets is checked here.
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 160, 96, {});
  std::shared_ptr<FramePacket> packet;
  int packets = 0;
  for (int i = 0; i < 10; ++i) {
    if (adapter.EncodeTexture(texture.Get(), 0, false, &packet) > 0) ++packets;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(packets, 0);
  adapter.Destory();
}

}  // namespace
