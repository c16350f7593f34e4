// The Quick Sync encoder: its parameter block and session parameters, and
// the IntelQSVEncoder adapter over the stand-in runtime (textures of an
// Intel device, pictures in memory, and the runtime's faults).
#include <gtest/gtest.h>

#include <cstdarg>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EncodeCommon/IntelEncoder.h"
#include "EncodeCommon/IntelQSV11/QSV_Encoder_Internal.h"
#include "video/IntelQSVEncoder.h"
#include "platform/Platform.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"
#include "tests/encodecommon/MfxStandin.h"

namespace {

using d3d11sw::ComPtr;
using EncodeCommon::QsvEncodeParams;

// One row of the table: the first five numbers go into MakeQsvEncodeParams and the last five are
// what the parameter block and the session parameters should then hold.
struct ParamCase {
  const char* name;
  uint32_t width, height, fps, gop, bitrate;
  uint16_t key_interval_s, target_kbps, frame_height, crop_height, gop_pic_size;
};

class QsvParams : public ::testing::TestWithParam<ParamCase> {};

TEST_P(QsvParams, BlockAndSessionParameters) {
  const ParamCase& c = GetParam();
  const QsvEncodeParams p =
      EncodeCommon::MakeQsvEncodeParams(c.width, c.height, c.fps, c.gop, c.bitrate);
  // The key interval is gop / fps in whole seconds, truncated: 60 / 30 gives 2, 20 / 30 gives 0,
  // 45 / 30 gives 1 and 100 / 25 gives 4.
  EXPECT_EQ(p.nKeyIntSec, c.key_interval_s);
  // The target is bitrate / 1000 truncated, so 1999 bps becomes 1 kbps, and the maximum rate is
  // the same value.
  EXPECT_EQ(p.nTargetBitRate, c.target_kbps);
  EXPECT_EQ(p.nMaxBitRate, c.target_kbps);
  EXPECT_EQ(p.nTargetUsage, 7);
  EXPECT_EQ(p.nCodecProfile, 100);
  EXPECT_EQ(p.nRateControl, MFX_RATECONTROL_VBR);
  EXPECT_EQ(p.nAsyncDepth, 4);
  EXPECT_EQ(p.nbFrames, 1);
  EXPECT_EQ(p.FourCC, static_cast<uint32_t>(MFX_FOURCC_NV12));

  // Version 1.35 with use_d3d11 false builds a session whose input is in system memory, checked
  // through IOPattern at the end.
  mfxVersion v135{};
  v135.Major = 1;
  v135.Minor = 35;
  EncodeCommon::QsvSessionParams s;
  EncodeCommon::BuildQsvSessionParams(p, v135, /*use_d3d11=*/false, &s);
  const mfxFrameInfo& info = s.params.mfx.FrameInfo;
  // The frame width is rounded up to a multiple of 16, and the expected heights are rounded the
  // same way: 1080 becomes 1088 and 360 becomes 368, while 720 and 240 are already multiples. The
  // crop keeps the real size.
  EXPECT_EQ(info.Width, (c.width + 15) / 16 * 16);
  EXPECT_EQ(info.Height, c.frame_height);
  EXPECT_EQ(info.CropW, c.width);
  EXPECT_EQ(info.CropH, c.crop_height);
  EXPECT_EQ(s.params.mfx.GopPicSize, c.gop_pic_size);
  EXPECT_EQ(s.params.mfx.GopRefDist, 2);
  // At these rates no multiplier is needed, so the buffer is twice the target kbps and the initial
  // delay equals the target.
  EXPECT_EQ(s.params.mfx.BufferSizeInKB, 2 * c.target_kbps);
  EXPECT_EQ(s.params.mfx.InitialDelayInKB, c.target_kbps);
  EXPECT_EQ(s.params.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QsvParams,
    ::testing::Values(
        ParamCase{"FullHd", 1920, 1080, 30, 60, 6000000, 2, 6000, 1088, 1080, 60},
        ParamCase{"GopShorterThanASecondIsKept", 1280, 720, 30, 20, 2500000, 0, 2500, 720, 720, 20},
        ParamCase{"GopOfNoWholeSeconds", 640, 360, 30, 45, 1000000, 1, 1000, 368, 360, 45},
        ParamCase{"BitrateTruncatedToKbps", 640, 360, 30, 90, 1999, 3, 1, 368, 360, 90},
        ParamCase{"OddFpsGop", 320, 240, 25, 100, 500000, 4, 500, 240, 240, 100}),
    [](const ::testing::TestParamInfo<ParamCase>& case_info) {
      // The case name becomes the suffix of each generated test's name.
      return std::string(case_info.param.name);
    });

// The rate fields are 16 bits: rates and buffer sizes that do not fit are
// given in units of BRCParamMultiplier, never wrapped.
TEST(QsvSessionParams, HighRatesUseTheBrcMultiplier) {
  struct Case {
    uint32_t bitrate_bps;
    mfxU16 multiplier;  // 0: none needed
  };
  // Each multiplier listed is the smallest that brings the buffer, twice the kbps, under 65536. At
  // 40000 kbps, 80000 / 2 = 40000 fits. At 80000 kbps, 160000 / 3 = 53333 fits where / 2 would
  // not. At 200000 kbps, 400000 / 7 = 57142 fits where / 6 would not. At 32000 kbps the 64000
  // buffer already fits.
  for (const Case& c : {Case{6000000, 0}, Case{32000000, 0}, Case{40000000, 2},
                        Case{80000000, 3}, Case{200000000, 7}}) {
    SCOPED_TRACE(c.bitrate_bps);
    const QsvEncodeParams p = EncodeCommon::MakeQsvEncodeParams(1920, 1080, 60, 120, c.bitrate_bps);
    EXPECT_EQ(p.nTargetBitRate, c.bitrate_bps / 1000);
    mfxVersion v{};
    v.Major = 1;
    v.Minor = 35;
    EncodeCommon::QsvSessionParams s;
    EncodeCommon::BuildQsvSessionParams(p, v, /*use_d3d11=*/true, &s);
    const mfxInfoMFX& mfx = s.params.mfx;
    EXPECT_EQ(mfx.BRCParamMultiplier, c.multiplier);
    // With no multiplier the unit is 1. A tolerance of one unit lets the division by the
    // multiplier truncate: 80000 / 3 stored as 26666 reads back as 79998.
    const double unit = c.multiplier ? c.multiplier : 1;
    const double kbps = c.bitrate_bps / 1000.0;
    EXPECT_NEAR(mfx.TargetKbps * unit, kbps, unit);
    EXPECT_NEAR(mfx.MaxKbps * unit, kbps, unit);
    EXPECT_NEAR(mfx.BufferSizeInKB * unit, 2 * kbps, unit);
    EXPECT_NEAR(mfx.InitialDelayInKB * unit, kbps, unit);
  }
}

TEST(QsvSessionParams, CodingOption2OnlyFromApi18On1x) {
  const QsvEncodeParams p = EncodeCommon::MakeQsvEncodeParams(1280, 720, 30, 60, 3000000);
  struct Case {
    mfxU16 major, minor;
    bool co2;
  };
  // Coding option 2 is expected only from version 1.8 on within major version 1; 1.7 and both 2.x
  // versions get the video signal info buffer alone.
  for (const Case& c : {Case{1, 7, false}, Case{1, 8, true}, Case{1, 35, true}, Case{2, 0, false},
                        Case{2, 9, false}}) {
    mfxVersion v{};
    v.Major = c.major;
    v.Minor = c.minor;
    EncodeCommon::QsvSessionParams s;
    EncodeCommon::BuildQsvSessionParams(p, v, /*use_d3d11=*/true, &s);
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    bool has_co2 = false;
    bool has_vsi = false;
    // The ASSERT ends the case if the count is off, before the loop reads ExtParam entries by that
    // count.
    ASSERT_EQ(s.params.NumExtParam, c.co2 ? 2 : 1);
    for (mfxU16 i = 0; i < s.params.NumExtParam; ++i) {
      const mfxExtBuffer* b = s.params.ExtParam[i];
      if (b->BufferId == MFX_EXTBUFF_CODING_OPTION2) {
        has_co2 = true;
        EXPECT_EQ(b->BufferSz, 68u);
        EXPECT_EQ(reinterpret_cast<const mfxExtCodingOption2*>(b)->BRefType, MFX_B_REF_OFF);
      }
      if (b->BufferId == MFX_EXTBUFF_VIDEO_SIGNAL_INFO) {
        has_vsi = true;
        EXPECT_EQ(b->BufferSz, 20u);
        const auto* vsi = reinterpret_cast<const mfxExtVideoSignalInfo*>(b);
        EXPECT_EQ(vsi->VideoFormat, 5);
        EXPECT_EQ(vsi->VideoFullRange, 0);
        EXPECT_EQ(vsi->ColourDescriptionPresent, 1);
        EXPECT_EQ(vsi->MatrixCoefficients, 1);
      }
    }
    EXPECT_EQ(has_co2, c.co2);
    EXPECT_TRUE(has_vsi);
    // use_d3d11 true selects input in video memory, where the parameter cases above used system
    // memory.
    EXPECT_EQ(s.params.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
  }
}

TEST(QsvImplementation, AdapterNumbers) {
  EXPECT_EQ(EncodeCommon::QsvImplementationForAdapter(0), static_cast<uint32_t>(MFX_IMPL_HARDWARE));
  EXPECT_EQ(EncodeCommon::QsvImplementationForAdapter(1), static_cast<uint32_t>(MFX_IMPL_HARDWARE2));
  EXPECT_EQ(EncodeCommon::QsvImplementationForAdapter(2), static_cast<uint32_t>(MFX_IMPL_HARDWARE3));
  EXPECT_EQ(EncodeCommon::QsvImplementationForAdapter(3), static_cast<uint32_t>(MFX_IMPL_HARDWARE4));
  // An adapter number past the fourth falls back to the first hardware implementation.
  EXPECT_EQ(EncodeCommon::QsvImplementationForAdapter(7), static_cast<uint32_t>(MFX_IMPL_HARDWARE));
}

// --- The adapter over the stand-in runtime -----------------------------------

std::mutex g_linesMutex;
// Every line the encoder logs through CollectLog, stored as "level:text" so one prefix can match
// level and message together.
std::vector<std::string> g_lines;  // guarded by g_linesMutex

void CollectLog(int level, const char* text, void*) {
  std::lock_guard<std::mutex> guard(g_linesMutex);
  g_lines.push_back(std::to_string(level) + ":" + text);
}

// A prefix test: rfind starting at position 0 can only find the prefix at the very start of the
// line.
bool Logged(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(g_linesMutex);
  for (const std::string& line : g_lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Machine descriptions for ParseSimulatedAdapters: adapters separated by semicolons, each a comma
// list of key=value. kIntelDgpu adds a second Intel adapter with memory sizes of its own, and
// kNvidia holds no Intel adapter.
const char kIntel[] = "vendor=0x8086,device=0x5917,name=Intel UHD 620;vendor=0x1414";
const char kIntelDgpu[] =
    "vendor=0x8086,device=0x4680,name=Intel UHD 770;"
    "vendor=0x8086,device=0x56A0,name=Intel Arc A770,vram=17179869184,budget=8589934592;"
    "vendor=0x1414";
const char kNvidia[] = "vendor=0x10DE,name=NVIDIA RTX,vram=8589934592;vendor=0x1414";

class IntelAdapter : public ::testing::Test {
 protected:
  // The runtime must be loaded before any encoder opens a session. Clearing the lines keeps an
  // earlier test's messages from satisfying Logged here.
  void SetUp() override {
    ASSERT_TRUE(testing_mfx::LoadMfxStandin());
    std::lock_guard<std::mutex> guard(g_linesMutex);
    g_lines.clear();
  }
  void TearDown() override {
    // The host device and context are released, the machine is emptied and every fault variable is
    // removed, so nothing one test sets reaches the next.
    context_.Reset();
    device_.Reset();
    d3d11sw::SetSimulatedAdapters({});
    unsetenv("CASTVAULT_SIM_ADAPTERS");
    for (const char* name : {"CASTVAULT_MFX_BUSY_EVERY", "CASTVAULT_MFX_FAIL_AT_FRAME",
                             "CASTVAULT_MFX_NO_D3D11", "CASTVAULT_MFX_REFUSE_PARAMS",
                             "CASTVAULT_MFX_SYNC_PENDING", "CASTVAULT_MFX_BUSY_AT_FRAME"}) {
      unsetenv(name);
    }
  }
  // The machine, and the host's device on adapter `host_adapter`.
  void SetMachine(const char* text, UINT host_adapter = 0) {
    // The machine goes both into this process's adapter list and into the environment variable, so
    // code reading either one sees the same adapters.
    d3d11sw::SimulatedAdapterList list;
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(text, &list));
    d3d11sw::SetSimulatedAdapterList(list);
    setenv("CASTVAULT_SIM_ADAPTERS", text, 1);
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter1> adapter;
    ASSERT_EQ(factory->EnumAdapters1(host_adapter, adapter.Put()), S_OK);
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    // The host device is made on the chosen adapter at feature level 11_0 only; on failure the
    // ASSERT stops the test.
    ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
                                D3D11_SDK_VERSION, device_.Put(), nullptr, context_.Put()),
              S_OK);
  }
  // A BGRA picture of the host's device: a gradient moving with `frame`.
  ComPtr<ID3D11Texture2D> Picture(int width, int height, int frame, bool shared = false) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        // Blue and red move with frame and the uint8_t casts wrap, so successive pictures differ;
        // at x 200 on frame 0, blue is 400 mod 256 = 144.
        p[0] = static_cast<uint8_t>(x * 2 + frame * 3);
        p[1] = static_cast<uint8_t>(y * 2);
        p[2] = static_cast<uint8_t>(x + y + frame);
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
    // Only a shared texture yields the handle that SharedHandleIsOpenedOnce gets from
    // GetSharedHandle.
    desc.MiscFlags = shared ? D3D11_RESOURCE_MISC_SHARED : 0;
    D3D11_SUBRESOURCE_DATA data{pixels.data(), static_cast<UINT>(width * 4), 0};
    ComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, &data, texture.Put()), S_OK);
    return texture;
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

// What GetEncodedFrame reports for one packet, together with a copy of that packet's bytes.
struct Packet {
  int size;
  int64_t pts, dts;
  int key;
  std::vector<uint8_t> bytes;
};

TEST_F(IntelAdapter, TexturesOfAnIntegratedAdapterEncodeThroughSystemMemoryPlanes) {
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              /*shared_copy=*/false),
            0);
  // The adapter puts 1 in its start record even though shared_copy was false; the log lines below
  // show StartEncode using 0 on this integrated adapter.
  EXPECT_EQ(encoder.last_start_params().UseSharedCopy, 1u);
  EXPECT_TRUE(Logged("3: is_dgpu:0 Index:0"));
  EXPECT_TRUE(Logged("3:EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:0"));
  EXPECT_TRUE(Logged("3:EncodeCommon::IntelEncoder::StartEncode Use Format:NV12 gop_size:30 "
                     "width:320 height:180 fps:30 bitrate:800000"));
  EXPECT_TRUE(Logged("3:EncodeCommon::IntelEncoder::InitParam TargetUsage:BEST_SPEED"));
  EXPECT_EQ(encoder.GenerateHeaders(), 0);
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int sps_size = 0, pps_size = 0;
  encoder.GetHeaders(&sps, &sps_size, &pps, &pps_size);
  ASSERT_NE(sps, nullptr);
  ASSERT_GT(sps_size, 5);
  // After the four-byte start code, the low five bits of byte 4 give the NAL type: 7 for the SPS
  // and 8 for the PPS. SPS byte 5 is 100, the codec profile that MakeQsvEncodeParams sets.
  EXPECT_EQ(sps[4] & 0x1F, 7);
  EXPECT_EQ(sps[5], 100);
  ASSERT_GT(pps_size, 4);
  EXPECT_EQ(pps[4] & 0x1F, 8);

  std::vector<Packet> packets;
  std::vector<int> results;
  for (int frame = 0; frame < 40; ++frame) {
    ComPtr<ID3D11Texture2D> picture = Picture(320, 180, frame);
    std::shared_ptr<FramePacket> packet;
    const int result = encoder.EncodeTexture(picture.Get(), 0, frame == 20, &packet);
    results.push_back(result);
    if (result > 0) {
      ASSERT_TRUE(packet);
      // The non-null starting value shows that GetEncodedFrame writes nullptr into payload; the
      // bytes come only through the packet.
      uint8_t* payload = reinterpret_cast<uint8_t*>(1);
      Packet p{};
      encoder.GetEncodedFrame(&payload, &p.dts, &p.pts, &p.key, &p.size);
      EXPECT_EQ(payload, nullptr);
      EXPECT_EQ(p.size, result);
      EXPECT_EQ(packet->size, result);
      p.bytes.assign(packet->data, packet->data + packet->size);
      packets.push_back(p);
    }
    platform::SleepMs(2);  // distinct clock readings
  }
  // The session fills its pipeline first: pictures taken, no packet.
  EXPECT_EQ(results[0], 0);
  ASSERT_GE(packets.size(), 30u);
  EXPECT_EQ(packets[0].key, 1);
  int keys = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    ASSERT_GE(p.bytes.size(), 5u);
    // Start codes of four bytes: a three-byte start became four.
    EXPECT_EQ(p.bytes[0], 0);
    EXPECT_EQ(p.bytes[1], 0);
    EXPECT_EQ(p.bytes[2], 0);
    EXPECT_EQ(p.bytes[3], 1);
    EXPECT_EQ(p.dts, static_cast<int64_t>(i)) << "output order counter";
    keys += p.key;
  }
  EXPECT_GE(keys, 2);  // the first picture and the forced one at 20
  // Counters name each taken picture exactly once.
  std::vector<int64_t> shown;
  // pts numbers the pictures in the order they were taken. After sorting they must run 0, 1, 2
  // with no gap or repeat; only the last pictures, still in the pipeline, may be missing.
  for (const Packet& p : packets) shown.push_back(p.pts);
  std::sort(shown.begin(), shown.end());
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int64_t>(i));
  // The session runs in video memory on its adapter's device, which goes
  // with the last open encoder on that adapter.
  EXPECT_NE(EncodeCommon::qsv::OpenHWDevice(0), nullptr);
  // Destory, spelled as declared, ends the session. No other encoder holds adapter 0, so no
  // hardware device stays open.
  encoder.Destory();
  EXPECT_TRUE(Logged("3:IntelQSVEncoder::Destory"));
  EXPECT_EQ(EncodeCommon::qsv::OpenHWDeviceCount(), 0u);
}

TEST_F(IntelAdapter, DiscreteIntelWithIntelHostGoesBySharedTextures) {
  SetMachine(kIntelDgpu, /*host_adapter=*/1);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  EXPECT_TRUE(Logged("3: is_dgpu:1 Index:1"));
  EXPECT_TRUE(Logged("3:EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:1"));
  int packets = 0;
  for (int frame = 0; frame < 20; ++frame) {
    ComPtr<ID3D11Texture2D> picture = Picture(320, 180, frame);
    std::shared_ptr<FramePacket> packet;
    if (encoder.EncodeTexture(picture.Get(), 0, false, &packet) > 0) ++packets;
    platform::SleepMs(2);
  }
  EXPECT_GE(packets, 10);
}

TEST_F(IntelAdapter, SharedHandleIsOpenedOnce) {
  SetMachine(kIntel);
  EncodeCommon::IntelEncoder encoder(nullptr);
  const EncodeCommon::HWStartResult result = encoder.StartEncode(
      device_, context_, EncodeCommon::MakeHWStartParams(320, 180, 30, 800000, 30, true));
  EXPECT_EQ(result.vendor_code, 3);
  EXPECT_EQ(result.api_code, 4);
  ASSERT_TRUE(result.success);
  // The picture must be shared so that its handle can go to EncodeGPUFrame in place of a texture
  // pointer.
  ComPtr<ID3D11Texture2D> picture = Picture(320, 180, 0, /*shared=*/true);
  ComPtr<IDXGIResource> resource;
  ASSERT_EQ(picture->QueryInterface(IID_IDXGIResource, resource.PutVoid()), S_OK);
  HANDLE handle = 0;
  ASSERT_EQ(resource->GetSharedHandle(&handle), S_OK);
  // Three frames come by one handle. The encoder keeps a single opened texture for it rather than
  // opening it again, and StopEncode closes it.
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<FramePacket> packet;
    EXPECT_GE(encoder.EncodeGPUFrame(nullptr, handle, false, &packet), 0);
  }
  EXPECT_EQ(encoder.shared_texture_count(), 1u);
  encoder.StopEncode();
  EXPECT_EQ(encoder.shared_texture_count(), 0u);
}

TEST_F(IntelAdapter, HostOnAnotherVendorNeverSharesCopies) {
  // Here the host's adapter 0 belongs to another vendor and the Intel adapter is discrete with its
  // own memory; StartEncode still logs UseSharedCopy 0.
  SetMachine("vendor=0x10DE,name=NVIDIA RTX;vendor=0x8086,device=0x56A0,name=Intel Arc,"
             "vram=17179869184,budget=8589934592;vendor=0x1414");
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  EXPECT_TRUE(Logged("3: is_dgpu:1 Index:0"));
  EXPECT_TRUE(Logged("3:EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:0"));
}

TEST_F(IntelAdapter, MemoryPicturesThroughThePlanes) {
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  std::shared_ptr<FramePacket> packet;
  // Encode before Init fails with -1.
  EXPECT_EQ(encoder.Encode(false, &packet), -1);  // before Init
  ASSERT_EQ(encoder.Init(1280, 720, 30, 60, 0, 0, 2000000, 1, 0), 0);
  uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
  int ys = 0, us = 0, vs = 0;
  encoder.GetInputPlanes(&y, &ys, &u, &us, &v, &vs);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(ys, 1280);
  EXPECT_EQ(us, 640);
  EXPECT_EQ(vs, 640);
  // The planes sit in one buffer. U starts after the 1280 * 720 = 921600 luma bytes, and V follows
  // after 640 * 360 = 230400 more, at 1152000.
  EXPECT_EQ(u - y, 921600);
  EXPECT_EQ(v - y, 1152000);
  int packets = 0;
  for (int frame = 0; frame < 15; ++frame) {
    // Each picture gets a flat luma that rises by 4 per frame, from 16 up to 72 at frame 14, with
    // neutral chroma.
    std::memset(y, 16 + frame * 4, 1280 * 720);
    std::memset(u, 128, 640 * 360);
    std::memset(v, 128, 640 * 360);
    packet.reset();
    const int result = encoder.Encode(false, &packet);
    EXPECT_GE(result, 0);
    if (result > 0) {
      ++packets;
      EXPECT_TRUE(packet);
    }
    platform::SleepMs(2);
  }
  EXPECT_GE(packets, 5);
}

TEST_F(IntelAdapter, SystemMemorySessionWithoutTheD3D11Route) {
  // Set before SetMachine and InitD3D11, so the session opens without the D3D11 route; textures
  // must still encode.
  setenv("CASTVAULT_MFX_NO_D3D11", "1", 1);
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  int packets = 0;
  for (int frame = 0; frame < 15; ++frame) {
    ComPtr<ID3D11Texture2D> picture = Picture(320, 180, frame);
    std::shared_ptr<FramePacket> packet;
    if (encoder.EncodeTexture(picture.Get(), 0, false, &packet) > 0) ++packets;
    platform::SleepMs(2);
  }
  EXPECT_GE(packets, 5);
}

TEST_F(IntelAdapter, NoIntelGpuFailsTheStart) {
  SetMachine(kNvidia);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  EXPECT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            -1);
  EXPECT_TRUE(Logged("3:EncodeCommon::IntelEncoder::StartEncode Can not find Intel GPU"));
  // The memory path fails the same way without an Intel GPU, and its log line carries no class
  // name.
  EXPECT_EQ(encoder.Init(320, 180, 30, 30, 0, 0, 800000, 1, 0), -1);
  EXPECT_TRUE(Logged("3: Can not find Intel GPU"));
  ComPtr<ID3D11Texture2D> picture = Picture(320, 180, 0);
  std::shared_ptr<FramePacket> packet;
  // After a failed start there is no encoder, so a texture gets -1 and the level-4 line.
  EXPECT_EQ(encoder.EncodeTexture(picture.Get(), 0, false, &packet), -1);
  EXPECT_TRUE(Logged("4:EncodeCommon::IntelEncoder::EncodeGPUFrame===Encoder IS NULL==="));
}

TEST_F(IntelAdapter, RefusedParametersFailTheStartWithTheStatusText) {
  // The runtime refuses the session parameters, so the start fails and the log carries the
  // runtime's status text for that error.
  setenv("CASTVAULT_MFX_REFUSE_PARAMS", "1", 1);
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  EXPECT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            -1);
  EXPECT_TRUE(Logged("3:Unsupported configurations, parameters, or features (MFX_ERR_UNSUPPORTED)"));
}

TEST_F(IntelAdapter, BusyRuntimeIsRetriedAndDeviceFailureStopsTheEncoder) {
  // Every second call answers busy, and picture 12 fails the device. That 12th picture is index 11
  // in results.
  setenv("CASTVAULT_MFX_BUSY_EVERY", "2", 1);
  setenv("CASTVAULT_MFX_FAIL_AT_FRAME", "12", 1);
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  int packets = 0;
  std::vector<int> results;
  for (int frame = 0; frame < 14; ++frame) {
    ComPtr<ID3D11Texture2D> picture = Picture(320, 180, frame);
    std::shared_ptr<FramePacket> packet;
    const int result = encoder.EncodeTexture(picture.Get(), 0, false, &packet);
    results.push_back(result);
    if (result > 0) ++packets;
    platform::SleepMs(2);
  }
  // Every busy answer was retried: the first 11 pictures were all taken.
  for (int i = 0; i < 11; ++i) EXPECT_GE(results[i], 0) << i;
  EXPECT_GE(packets, 5);
  EXPECT_EQ(results[11], -1);
  EXPECT_TRUE(Logged("4: MFX_ERR_DEVICE_FAILED"));
  // Once the device has failed the encoder is gone, so the next picture takes the null-encoder
  // path and gets -1.
  EXPECT_EQ(results[12], -1);
  EXPECT_TRUE(Logged("4:EncodeCommon::IntelEncoder::EncodeGPUFrame===Encoder IS NULL==="));
  // The encoder that failed still gave its device back.
  EXPECT_EQ(EncodeCommon::qsv::OpenHWDeviceCount(), 0u);
}

// What came out of a run of pictures: the results, and the numbers of the
// pictures the packets show.
struct Run {
  std::vector<int> results;
  std::vector<int64_t> shown;
  bool every_packet_has_a_slice = true;
};

// Whether an Annex-B access unit holds a slice (NAL type 1 or 5).
bool HasSlice(const uint8_t* data, int size) {
  // i + 3 < size keeps the header byte after 00 00 01 in range. A four-byte start code matches one
  // byte later, on its last three bytes.
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = data[i + 3] & 31;
      if (type == 1 || type == 5) return true;
    }
  }
  return false;
}

// A task the runtime reports as still running (MFX_WRN_IN_EXECUTION) is not
// finished: its bitstream is collected only when SyncOperation says so, and
// every packet is a whole picture.
TEST_F(IntelAdapter, TaskStillRunningIsWaitedForBeforeItsPacketIsTaken) {
  // The runtime reports tasks as still running, so the encoder must wait on SyncOperation before
  // it takes a packet.
  setenv("CASTVAULT_MFX_SYNC_PENDING", "2", 1);
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  constexpr int kPictures = 24;
  int packets = 0;
  std::vector<int64_t> shown;
  for (int frame = 0; frame < kPictures; ++frame) {
    ComPtr<ID3D11Texture2D> picture = Picture(320, 180, frame);
    std::shared_ptr<FramePacket> packet;
    // The test expects the number set here back as the pts from GetEncodedFrame, so the sorted pts
    // must run 0, 1, 2 without gaps.
    encoder.SetPictureNumber(frame);
    const int result = encoder.EncodeTexture(picture.Get(), 0, false, &packet);
    ASSERT_GE(result, 0) << frame;
    if (result == 0) continue;
    ++packets;
    ASSERT_TRUE(packet);
    EXPECT_TRUE(HasSlice(packet->data, packet->size)) << "packet " << packets << " is not whole";
    int64_t pts = -1;
    // The other outputs are null, and only pts is requested.
    encoder.GetEncodedFrame(nullptr, nullptr, &pts, nullptr, nullptr);
    shown.push_back(pts);
    platform::SleepMs(2);
  }
  // The pipeline holds a few pictures; every other picture came out once.
  EXPECT_GE(packets, kPictures - 8);
  std::sort(shown.begin(), shown.end());
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int64_t>(i));
}

// The runtime stays busy longer than the encoder retries while a picture is
// submitted: that picture is given up (-1), but the packet the call had
// collected to free a task is not lost; it comes out of the next call, and
// every picture taken comes out.
TEST_F(IntelAdapter, PictureGivenUpOnABusyRuntimeDropsNoCollectedPacket) {
  // The eighth submission meets a runtime that stays busy longer than the encoder retries.
  setenv("CASTVAULT_MFX_BUSY_AT_FRAME", "8:1500", 1);
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  constexpr int kPictures = 20;
  std::vector<int> results;
  std::vector<int64_t> taken;
  std::vector<int64_t> shown;
  for (int frame = 0; frame < kPictures; ++frame) {
    ComPtr<ID3D11Texture2D> picture = Picture(320, 180, frame);
    std::shared_ptr<FramePacket> packet;
    encoder.SetPictureNumber(frame);
    const int result = encoder.EncodeTexture(picture.Get(), 0, false, &packet);
    results.push_back(result);
    // A result of 0 still means the picture was taken; only -1 marks it given up, so taken skips
    // frame 7.
    if (result >= 0) taken.push_back(frame);
    if (result > 0) {
      int64_t pts = -1;
      encoder.GetEncodedFrame(nullptr, nullptr, &pts, nullptr, nullptr);
      shown.push_back(pts);
    }
    platform::SleepMs(2);
  }
  // The eighth submission met the busy runtime and was given up.
  ASSERT_EQ(std::count(results.begin(), results.end(), -1), 1);
  EXPECT_EQ(results[7], -1);
  // Every taken picture came out, but those still in the pipeline (about as
  // many as the packets that did not come out; the B-frame lets one of the
  // last overtake another), and none that was not taken.
  std::sort(shown.begin(), shown.end());
  // With 19 pictures taken, this asks for at least 11 packets.
  ASSERT_GE(shown.size(), taken.size() - 8);
  // std::includes needs both ranges sorted: taken is filled in frame order and shown has just been
  // sorted.
  EXPECT_TRUE(std::includes(taken.begin(), taken.end(), shown.begin(), shown.end()));
  // Each of the first shown.size() - 2 taken pictures must have a packet; the last two are exempt
  // because a B-frame lets one of them come out ahead of the other.
  for (size_t i = 0; i + 2 < shown.size(); ++i) {
    EXPECT_TRUE(std::binary_search(shown.begin(), shown.end(), taken[i]))
        << "the packet of picture " << taken[i] << " was lost";
  }
}

TEST_F(IntelAdapter, RuntimeThatStaysBusyIsGivenUpOnAfterASecond) {
  // Every call answers busy, so the one picture is retried until the encoder gives up.
  setenv("CASTVAULT_MFX_BUSY_EVERY", "1", 1);
  SetMachine(kIntel);
  IntelQSVEncoder encoder(CollectLog, nullptr);
  ASSERT_EQ(encoder.InitD3D11(device_.Get(), context_.Get(), 320, 180, 30, 30, 0, 0, 800000,
                              false),
            0);
  ComPtr<ID3D11Texture2D> picture = Picture(320, 180, 0);
  std::shared_ptr<FramePacket> packet;
  const int64_t start = platform::now_ms();
  EXPECT_EQ(encoder.EncodeTexture(picture.Get(), 0, false, &packet), -1);
  const int64_t elapsed = platform::now_ms() - start;
  // The give-up comes after about a second; 990 ms leaves room for clock granularity, and the 10 s
  // bound catches a hang.
  EXPECT_GE(elapsed, 990);
  EXPECT_LT(elapsed, 10000);
  EXPECT_FALSE(packet);
}

}  // namespace

namespace {

// The LUID and vendor of the adapter `device` was made on.
std::pair<LUID, UINT> AdapterOfDevice(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  // Each call runs only if the one before it succeeded, so a null device or any failure gives a
  // zero LUID and vendor 0.
  if (!device || FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid())) ||
      FAILED(dxgi->GetAdapter(adapter.Put())) || FAILED(adapter->GetDesc(&desc))) {
    return {LUID{}, 0};
  }
  return {desc.AdapterLuid, desc.VendorId};
}

// The LUIDs of the machine's Intel adapters, in DXGI order.
std::vector<LUID> IntelLuids() {
  std::vector<LUID> luids;
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()))) return luids;
  // Enumerates until EnumAdapters1 stops returning S_OK. Adapters of other vendors are skipped, so
  // entry n of the result is the n-th Intel adapter.
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIAdapter1> adapter;
    if (factory->EnumAdapters1(i, adapter.Put()) != S_OK) break;
    DXGI_ADAPTER_DESC1 desc{};
    adapter->GetDesc1(&desc);
    // 0x8086 is the vendor the machine descriptions give every Intel adapter.
    if (desc.VendorId == 0x8086) luids.push_back(desc.AdapterLuid);
  }
  return luids;
}

bool SameLuid(const LUID& a, const LUID& b) {
  // LUID has no equality operator, so both halves are compared.
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

}  // namespace

// A video-memory session runs on the Intel adapter its implementation number
// means (the n-th Intel adapter, whatever other adapters come before it), and
// a session on another Intel adapter gets that adapter's device, not the
// first session's.
TEST_F(IntelAdapter, EachSessionRunsOnTheIntelAdapterItsImplementationMeans) {
  // The NVIDIA adapter comes first in DXGI order, so the first Intel adapter is DXGI adapter 1;
  // MFX_IMPL_HARDWARE must still land on it and not on adapter 0.
  SetMachine(
      "vendor=0x10DE,device=0x2484,name=NVIDIA RTX;"
      "vendor=0x8086,device=0x4680,name=Intel UHD 770;"
      "vendor=0x8086,device=0x56A0,name=Intel Arc A770,budget=8589934592;vendor=0x1414");
  const std::vector<LUID> intel = IntelLuids();
  ASSERT_EQ(intel.size(), 2u);
  const QsvEncodeParams params = EncodeCommon::MakeQsvEncodeParams(320, 180, 30, 30, 800000);

  mfxVersion first_version{};
  first_version.Major = 1;
  // Version 1.0, with the minor left at zero. The test requires this session to take the D3D11
  // route.
  auto first = std::make_unique<EncodeCommon::QSV_Encoder_Internal>(MFX_IMPL_HARDWARE, first_version);
  ASSERT_TRUE(first->use_d3d11());
  ASSERT_EQ(first->Open(params, 0), MFX_ERR_NONE);
  ASSERT_NE(first->device(), nullptr);
  auto [first_luid, first_vendor] = AdapterOfDevice(first->device()->device.Get());
  EXPECT_EQ(first_vendor, 0x8086u) << "not the adapter listed first";
  EXPECT_TRUE(SameLuid(first_luid, intel[0]));

  mfxVersion second_version{};
  second_version.Major = 1;
  auto second =
      std::make_unique<EncodeCommon::QSV_Encoder_Internal>(MFX_IMPL_HARDWARE2, second_version);
  ASSERT_EQ(second->Open(params, 0), MFX_ERR_NONE);
  ASSERT_NE(second->device(), nullptr);
  EXPECT_NE(second->device()->device.Get(), first->device()->device.Get());
  auto [second_luid, second_vendor] = AdapterOfDevice(second->device()->device.Get());
  EXPECT_EQ(second_vendor, 0x8086u);
  EXPECT_TRUE(SameLuid(second_luid, intel[1]));
  // One device for each Intel adapter that has an open session.
  EXPECT_EQ(EncodeCommon::qsv::OpenHWDeviceCount(), 2u);

  // A second session on the first adapter shares its device.
  mfxVersion third_version{};
  third_version.Major = 1;
  auto third = std::make_unique<EncodeCommon::QSV_Encoder_Internal>(MFX_IMPL_HARDWARE, third_version);
  ASSERT_EQ(third->Open(params, 0), MFX_ERR_NONE);
  // The third session reuses the device opened for the first one on the same adapter rather than
  // making another.
  EXPECT_EQ(third->device()->device.Get(), first->device()->device.Get());

  // Each device goes with the last session on its adapter.
  first.reset();
  // The third session still holds adapter 0's device, so both devices stay open.
  EXPECT_EQ(EncodeCommon::qsv::OpenHWDeviceCount(), 2u);
  third.reset();
  // After its last session closes, OpenHWDevice(0), the first Intel adapter's device, is gone,
  // while the second adapter's stays open for the second session.
  EXPECT_EQ(EncodeCommon::qsv::OpenHWDevice(0), nullptr);
  EXPECT_NE(EncodeCommon::qsv::OpenHWDevice(1), nullptr);
  second.reset();
  EXPECT_EQ(EncodeCommon::qsv::OpenHWDeviceCount(), 0u);
}
