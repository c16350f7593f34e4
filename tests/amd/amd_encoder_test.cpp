// EncodeCommon::AmdEncoder over the stand-in AMF runtime: the property set
// the component is given (as the stand-in recorded it), the QP rule, IDR
// requests, packets in order, and the failures of the runtime's start.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EncodeCommon/amd/AmdEncoder.h"
#include "amd/AmdTestSupport.h"
#include "nvenc/NvencTestSupport.h"

namespace {

using amdtest::LineLog;
using amdtest::ScopedEnv;
using EncodeCommon::AmdEncoder;
using EncodeCommon::HWStartParams;
using EncodeCommon::MakeHWStartParams;

class AmdEncoderTest : public amdtest::AmdMachine {
 protected:
  EncodeCommon::HWStartResult Start(AmdEncoder* encoder, uint32_t width, uint32_t height,
                                    uint32_t fps, uint32_t bitrate, uint32_t gop) {
    // Every start here is without shared copy; width, height, rate, bitrate and GOP come from the
    // caller.
    return encoder->StartEncode(gpu_.device, gpu_.context,
                                MakeHWStartParams(width, height, fps, bitrate, gop,
                                                  /*use_shared_copy=*/false));
  }
  LineLog log_;
};

TEST_F(AmdEncoderTest, GivesThePropertySetInOrderAt1080p30) {
  AmdEncoder encoder(&log_);
  // The start is 1080p at 30 fps, 6 Mbps, with a GOP of 60 that reappears as IDRPeriod=60.
  const EncodeCommon::HWStartResult result = Start(&encoder, 1920, 1080, 30, 6000000, 60);
  EXPECT_TRUE(result.success) << log_.All();
  EXPECT_EQ(result.vendor_code, 2);
  EXPECT_EQ(result.api_code, 6);
  // At 30 fps there are no QP rows. The bitrate fills TargetBitrate, PeakBitrate and VBVBufferSize
  // alike, and FrameRate comes last.
  const std::vector<std::string> expected = {
      "FrameSize=1920x1080",
      "Usage=0",
      "QualityPreset=1",
      "Profile=100",
      "LowLatencyInternal=false",
      "CABACEnable=0",
      "RateControlPreanalysisEnable=true",
      "OutColorProfile=1",
      "OutColorTransferChar=1",
      "OutColorPrimaries=1",
      "FullRangeColor=false",
      "MaxConsecutiveBPictures=3",
      "BPicturesPattern=0",
      "RateControlMethod=2",
      "EnableVBAQ=true",
      "TargetBitrate=6000000",
      "PeakBitrate=6000000",
      "VBVBufferSize=6000000",
      "EnforceHRD=true",
      "HighMotionQualityBoostEnable=false",
      "IDRPeriod=60",
      "DeBlockingFilter=true",
      "FrameRate=30/1",
  };
  // PropertiesSet keeps the record's order, so this checks the order of the properties as well as
  // the values.
  EXPECT_EQ(amdtest::PropertiesSet(), expected);
  // Init comes between the last property before it and the frame rate.
  const std::vector<std::string> record = amdtest::StandInRecord();
  ASSERT_GE(record.size(), 2u);
  // The record ends with Init followed by the frame-rate set, which puts FrameRate after Init.
  EXPECT_EQ(record[record.size() - 2], "init NV12 1920x1080");
  EXPECT_EQ(record.back(), "set FrameRate=30/1");
  EXPECT_TRUE(log_.Has("Use GPU: AMD Radeon RX 6800 XT"));
  // cqp=23 is logged even though no QP property is set at 30 fps.
  EXPECT_TRUE(log_.Has("EncodeCommon::AmdEncoder::StartEncode Format=NV12 cqp=23 video_bps=6000000 "
                       "width=1920 height=1080 fps=30"));
  EXPECT_TRUE(log_.Has("EncodeCommon::AmdEncoder::AmfAVCCreateInternal QUALITY_PRESET_SPEED"));
  EXPECT_TRUE(log_.Has("EncodeCommon::AmdEncoder::AmfAVCCreateInternal PEAK_CONSTRAINED_VBR"));

  // SPS and PPS come from "ExtraData".
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int32_t sps_size = 0, pps_size = 0;
  // SPS and PPS each come back as one Annex B unit, of NAL type 7 and type 8 respectively.
  encoder.GetSpsAndPps(&sps, &sps_size, &pps, &pps_size);
  ASSERT_GT(sps_size, 4);
  ASSERT_GT(pps_size, 4);
  EXPECT_EQ(nvenctest::AnnexBNalTypes(std::vector<uint8_t>(sps, sps + sps_size)), std::vector<int>{7});
  EXPECT_EQ(nvenctest::AnnexBNalTypes(std::vector<uint8_t>(pps, pps + pps_size)), std::vector<int>{8});
  encoder.StopEncode();
}

// The rate-control rows and the preset of each size and rate.
TEST_F(AmdEncoderTest, RateControlStepFollowsTheFrameRate) {
  struct Case {
    uint32_t width, height, fps, bitrate;
    std::vector<std::string> rate_rows;  // rows 14 to 22 as recorded
    const char* preset_row;
    const char* preset_line;
    const char* method_line;
  };
  // At 30 fps the method is 2 with three bitrate rows. At 1440p60 it is 4 with four QP rows at 18,
  // the value the QP table gives 2560 at 60 fps, and the preset is 0.
  const Case cases[] = {
      {1920, 1080, 30, 8000000,
       {"RateControlMethod=2", "EnableVBAQ=true", "TargetBitrate=8000000", "PeakBitrate=8000000",
        "VBVBufferSize=8000000"},
       "QualityPreset=1", "QUALITY_PRESET_SPEED", "PEAK_CONSTRAINED_VBR"},
      {2560, 1440, 60, 12000000,
       {"RateControlMethod=4", "EnableVBAQ=true", "QPI=18", "QPP=18", "QPB=18",
        "QvbrQualityLevel=18"},
       "QualityPreset=0", "QUALITY_PRESET_BALANCE", "QUALITY_VBR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                 std::to_string(c.fps));
    // Clearing per case makes the log_.Has checks below see only this start's lines.
    log_.Clear();
    AmdEncoder encoder(&log_);
    ASSERT_TRUE(Start(&encoder, c.width, c.height, c.fps, c.bitrate, 30).success) << log_.All();
    const std::vector<std::string> set = amdtest::PropertiesSet();
    // The block is found by its first row and the next rows must match exactly. The row right
    // after must be EnforceHRD=true, which pins the block's place in the list.
    auto method = std::find(set.begin(), set.end(), c.rate_rows.front());
    ASSERT_NE(method, set.end());
    EXPECT_EQ(std::vector<std::string>(method, method + static_cast<long>(c.rate_rows.size())),
              c.rate_rows);
    EXPECT_EQ(*(method + static_cast<long>(c.rate_rows.size())), "EnforceHRD=true");
    EXPECT_NE(std::find(set.begin(), set.end(), c.preset_row), set.end());
    EXPECT_TRUE(log_.Has(std::string("EncodeCommon::AmdEncoder::AmfAVCCreateInternal ") + c.preset_line));
    EXPECT_TRUE(log_.Has(std::string("EncodeCommon::AmdEncoder::AmfAVCCreateInternal ") + c.method_line));
    encoder.StopEncode();
  }
}

// ChooseAmdQp is checked alone, with no encoder started. The rows pair up across boundaries: 59
// and 60 fps, widths 2580 and 2581, 12 and 20 Mbps, and the RX 6000 models listed against the RX
// 7900 XTX or an empty name.
TEST(AmdQpRule, ChoosesByWidthRateBitrateAndAdapter) {
  struct Case {
    uint32_t width, fps;
    int64_t bitrate;
    const char* adapter;
    int64_t qp;
  };
  const Case cases[] = {
      {1920, 60, 12000000, "AMD Radeon RX 6800 XT", 21},
      {1920, 60, 15000000, "AMD Radeon RX 6600", 21},
      {1920, 60, 20000000, "AMD Radeon RX 6800 XT", 30},
      {1920, 60, 12000000, "AMD Radeon RX 7900 XTX", 18},
      {1920, 60, 20000000, "AMD Radeon RX 7900 XTX", 25},
      {1920, 60, 20000000, "AMD Radeon RX 6950 XT", 30},
      {1920, 60, 12000000, "", 18},
      {2560, 60, 12000000, "AMD Radeon RX 6800 XT", 18},
      {2580, 120, 12000000, "AMD Radeon RX 7900 XTX", 18},
      {2581, 60, 12000000, "AMD Radeon RX 7900 XTX", 20},
      {3840, 60, 40000000, "AMD Radeon RX 6800 XT", 20},
      {1920, 30, 20000000, "AMD Radeon RX 6800 XT", 23},
      {3840, 59, 20000000, "AMD Radeon RX 6800 XT", 23},
      {1280, 60, 20000000, "AMD Radeon RX 6800 XT", 23},
  };
  for (const Case& c : cases) {
    // Each failure prints the case's inputs, since the cases differ only in numbers and names.
    EXPECT_EQ(EncodeCommon::ChooseAmdQp(c.width, c.fps, c.bitrate, c.adapter), c.qp)
        << c.width << " " << c.fps << " " << c.bitrate << " " << c.adapter;
  }
}

// The rule at work: the QP the start logs and gives the component comes from
// the name of the start device's adapter.
TEST_F(AmdEncoderTest, QpFollowsTheAdapterName) {
  struct Case {
    const char* machine;
    uint32_t bitrate;
    int64_t qp;
  };
  // Width and rate stay at 1920 and 60, as in the first rows of the rule table. Only the machine
  // and the bitrate vary, so the QP can only come from the adapter name.
  const Case cases[] = {
      {amdtest::kRx6800Machine, 12000000, 21},
      {amdtest::kRx6800Machine, 20000000, 30},
      {amdtest::kRx7900Machine, 12000000, 18},
      {amdtest::kRx7900Machine, 20000000, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + std::to_string(c.bitrate));
    // The machine is switched before each start, so the start sees that machine's adapter name.
    UseMachine(c.machine);
    log_.Clear();
    AmdEncoder encoder(&log_);
    ASSERT_TRUE(Start(&encoder, 1920, 1080, 60, c.bitrate, 120).success) << log_.All();
    // qp() holds the value the start chose, which is also logged as cqp.
    EXPECT_EQ(encoder.qp(), c.qp);
    const std::string qp = std::to_string(c.qp);
    EXPECT_TRUE(log_.Has("EncodeCommon::AmdEncoder::StartEncode Format=NV12 cqp=" + qp +
                         " video_bps=" + std::to_string(c.bitrate) + " width=1920 height=1080 fps=60"))
        << log_.All();
    const std::vector<std::string> set = amdtest::PropertiesSet();
    // At 60 fps, all four QP rows carry the chosen QP.
    for (const char* name : {"QPI=", "QPP=", "QPB=", "QvbrQualityLevel="}) {
      EXPECT_NE(std::find(set.begin(), set.end(), name + qp), set.end()) << name;
    }
    encoder.StopEncode();
  }
}

TEST_F(AmdEncoderTest, CapsWithoutBFramesGetNeitherBPictureProperty) {
  ScopedEnv caps("CASTVAULT_AMF_CAPS", "no-bframes");
  AmdEncoder encoder(&log_);
  ASSERT_TRUE(Start(&encoder, 1280, 720, 30, 4000000, 60).success) << log_.All();
  const std::vector<std::string> set = amdtest::PropertiesSet();
  // 21 rows are the 23 of the full 30 fps list minus MaxConsecutiveBPictures and BPicturesPattern.
  EXPECT_EQ(set.size(), 21u);
  for (const std::string& row : set) {
    EXPECT_EQ(row.find("BPictures"), std::string::npos) << row;
  }
  encoder.StopEncode();
}

TEST_F(AmdEncoderTest, RejectedPropertyIsLoggedAndTheStartGoesOn) {
  ScopedEnv reject("CASTVAULT_AMF_REJECT", "EnableVBAQ");
  AmdEncoder encoder(&log_);
  ASSERT_TRUE(Start(&encoder, 640, 360, 30, 2000000, 60).success) << log_.All();
  EXPECT_TRUE(log_.Has("Failed to set property 'EnableVBAQ': AMF_NOT_FOUND")) << log_.All();
  const std::vector<std::string> set = amdtest::PropertiesSet();
  // The record keeps the refused row with its code, and TargetBitrate after it still arrives.
  EXPECT_NE(std::find(set.begin(), set.end(), "EnableVBAQ=true rejected:11"), set.end());
  EXPECT_NE(std::find(set.begin(), set.end(), "TargetBitrate=2000000"), set.end());
  encoder.StopEncode();
}

// Pictures through the NV12 pool: packets come out in submission order with
// the "PTS" of their surfaces, an IDR request marks that surface only, and
// the stream decodes.
TEST_F(AmdEncoderTest, EncodesTexturesInOrderAndForcesIdrOnRequest) {
  // The GOP of 100 is longer than the 24 pictures, so only the first packet and the forced picture
  // 9 should be key frames.
  constexpr int kW = 160, kH = 96, kFrames = 24, kForced = 9;
  AmdEncoder encoder(&log_);
  ASSERT_TRUE(Start(&encoder, kW, kH, 30, 1000000, 100).success) << log_.All();
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int32_t sps_size = 0, pps_size = 0;
  encoder.GetSpsAndPps(&sps, &sps_size, &pps, &pps_size);
  std::vector<uint8_t> headers(sps, sps + sps_size);
  headers.insert(headers.end(), pps, pps + pps_size);
  std::vector<std::vector<uint8_t>> units;
  std::vector<int64_t> pts;
  std::vector<int> keys;
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), kW, kH, videotest::MakeBgraCells(kW, kH));
  // calls counts only the first loop's pictures. The final check shows that loop ran to its end.
  int calls = 0;
  // Sizes of 0 or less mean there is no packet yet. GetPacketInfo describes the packet just
  // returned, so it is read at once.
  auto take = [&](int32_t size, const std::shared_ptr<FramePacket>& packet) {
    if (size <= 0) return;
    ASSERT_TRUE(packet);
    units.emplace_back(packet->data, packet->data + size);
    int64_t dts = -1, p = -1;
    int32_t key = -1;
    encoder.GetPacketInfo(&dts, &p, &key);
    EXPECT_EQ(dts, p);
    pts.push_back(p);
    keys.push_back(key);
  };
  for (int i = 0; i < kFrames; ++i, ++calls) {
    std::shared_ptr<FramePacket> packet;
    const int32_t size = encoder.EncodeGPUFrame(texture.Get(), 0, /*force_idr=*/i == kForced, &packet);
    ASSERT_GE(size, 0) << log_.All();
    take(size, packet);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // The rest come out with later pictures.
  for (int i = 0; i < 40 && static_cast<int>(pts.size()) < kFrames; ++i) {
    std::shared_ptr<FramePacket> packet;
    take(encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet), packet);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_GE(pts.size(), static_cast<size_t>(kFrames));
  // PTS must rise strictly and start at 0, which shows the packets come out in submission order.
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]) << i;
  EXPECT_EQ(pts[0], 0);
  EXPECT_EQ(keys[0], 1);
  EXPECT_EQ(keys[kForced], 1);
  for (int i = 1; i < kFrames; ++i) {
    if (i != kForced) {
      EXPECT_EQ(keys[static_cast<size_t>(i)], 0) << i;
    }
  }
  // Only one surface got a per-surface property: the forced one, at index 9. So an IDR request
  // touches that picture alone.
  std::vector<std::string> surface_lines;
  for (const std::string& line : amdtest::StandInRecord()) {
    if (line.rfind("surface ", 0) == 0) surface_lines.push_back(line);
  }
  EXPECT_EQ(surface_lines,
            std::vector<std::string>{"surface " + std::to_string(kForced) + " ForcePictureType=2"});
  // The forced picture is an IDR (NAL type 5) and the stream decodes.
  const std::vector<int> forced_types = nvenctest::AnnexBNalTypes(units[kForced]);
  EXPECT_NE(std::find(forced_types.begin(), forced_types.end(), 5), forced_types.end());
  // The first packet is an IDR that carries the parameter sets of "ExtraData".
  ASSERT_FALSE(units.empty());
  ASSERT_GE(units[0].size(), headers.size());
  EXPECT_TRUE(std::equal(headers.begin(), headers.end(), units[0].begin()));
  const std::vector<videotest::DecodedPicture> decoded = nvenctest::DecodeAnnexB(units);
  ASSERT_EQ(decoded.size(), units.size());
  EXPECT_EQ(decoded[0].width, kW);
  // The measured patch lies in the first cell, whose colour is kCellColours[0]. Y and V are
  // compared against its BT.709 value within 8.
  const videotest::YuvColour red = decoded.back().Mean(4, 4, 24, 24);
  const videotest::YuvColour want = nvenctest::ExpectedYuv709(videotest::kCellColours[0]);
  EXPECT_NEAR(red.y, want.y, 8);
  EXPECT_NEAR(red.v, want.v, 8);
  encoder.StopEncode();
  // An ASSERT inside take returns only from the lambda, while one in the loop body would end the
  // test. calls equal to kFrames shows all 24 pictures were given.
  EXPECT_EQ(calls, kFrames);
}

TEST_F(AmdEncoderTest, FailedInitEndsTheStartAndTheNextStartProbesAgain) {
  AmdEncoder encoder(&log_);
  {
    ScopedEnv init("CASTVAULT_AMF_INIT", "fail");
    const EncodeCommon::HWStartResult result = Start(&encoder, 320, 240, 30, 1000000, 30);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.vendor_code, 2);
    EXPECT_EQ(result.api_code, 6);
    EXPECT_TRUE(log_.Has("AMFComponent::Init failed:10")) << log_.All();
    EXPECT_FALSE(encoder.runtime_ready());
  }
  std::shared_ptr<FramePacket> packet;
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 320, 240, {});
  // After a failed start the encoder refuses pictures with -1.
  EXPECT_EQ(encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet), -1);
  {
    // The probe runs again: one that now says no ends the next start.
    ScopedEnv probe("CASTVAULT_AMF_PROBE_FAULT", "false");
    log_.Clear();
    // After a failed start the runtime is not kept, so the probe runs again and its no ends this
    // start.
    EXPECT_FALSE(Start(&encoder, 320, 240, 30, 1000000, 30).success);
    EXPECT_TRUE(log_.HasPrefix("Seems the AMF not support H264. ")) << log_.All();
  }
  log_.Clear();
  // With the fault gone the probe answers yes and the start succeeds, leaving the runtime ready.
  ASSERT_TRUE(Start(&encoder, 320, 240, 30, 1000000, 30).success) << log_.All();
  EXPECT_TRUE(encoder.runtime_ready());
  encoder.StopEncode();
  {
    // After a good start the runtime stays: no probe on the next start.
    ScopedEnv probe("CASTVAULT_AMF_PROBE_FAULT", "false");
    log_.Clear();
    // The runtime kept from the good start means no probe runs, so the fault setting has no
    // effect.
    EXPECT_TRUE(Start(&encoder, 320, 240, 30, 1000000, 30).success) << log_.All();
    EXPECT_FALSE(log_.HasPrefix("Seems the AMF not support H264."));
  }
  encoder.StopEncode();
}

TEST_F(AmdEncoderTest, FailedInitDx11EndsTheStart) {
  ScopedEnv dx11("CASTVAULT_AMF_INITDX11", "fail");
  AmdEncoder encoder(&log_);
  EXPECT_FALSE(Start(&encoder, 320, 240, 30, 1000000, 30).success);
  EXPECT_TRUE(log_.Has("InitDX11 failed:10")) << log_.All();
  EXPECT_FALSE(encoder.runtime_ready());
}

TEST_F(AmdEncoderTest, ProbeSayingNoEndsTheStartWithItsMessage) {
  ScopedEnv probe("CASTVAULT_AMF_PROBE_FAULT", "false");
  AmdEncoder encoder(&log_);
  EXPECT_FALSE(Start(&encoder, 320, 240, 30, 1000000, 30).success);
  // The probe's reason must be quoted in the same line as the message.
  bool quoted = false;
  for (const std::string& line : log_.lines()) {
    if (line.rfind("Seems the AMF not support H264. ", 0) == 0 &&
        line.find("supports_avc=false") != std::string::npos) {
      quoted = true;
    }
  }
  EXPECT_TRUE(quoted) << log_.All();
}

// A component whose queue stays full: the picture is given up after 1 s and
// not counted as taken. While nothing moves, later pictures are given up at
// once (a host pushing pictures would otherwise wait 1 s on each, and its
// StopEncodeCache behind them); once the queue moves, pictures encode again.
TEST_F(AmdEncoderTest, QueueThatStaysFullGivesUpAfterOneSecondThenAtOnceUntilItMoves) {
  AmdEncoder encoder(&log_);
  ASSERT_TRUE(Start(&encoder, 160, 96, 30, 1000000, 30).success) << log_.All();
  auto texture = amdtest::MakeBgraTexture(gpu_.device.Get(), 160, 96, {});
  std::shared_ptr<FramePacket> packet;
  {
    ScopedEnv full("CASTVAULT_AMF_QUEUE", "full");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet), -1);
    // The first picture waits out the 1 s limit. 990 ms leaves slack for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_TRUE(log_.Has("SubmitInput timed out:25")) << log_.All();
    EXPECT_FALSE(packet);
    // The texture went back to the pool when its surface was dropped.
    const AmdEncoder::PoolCounts counts = encoder.pool_counts();
    EXPECT_EQ(counts.textures_in_flight, 0u);
    EXPECT_EQ(counts.textures_free, 1u);

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet), -1);
    }
    // Three refusals under 2 s show that later pictures are not each held for 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    size_t timed_out = 0;
    for (const std::string& line : log_.lines()) {
      if (line == "SubmitInput timed out:25") ++timed_out;
    }
    // Only the first refusal waited and logged the timeout. Later ones were given up without
    // submitting.
    EXPECT_EQ(timed_out, 1u) << log_.All();
    EXPECT_FALSE(packet);
  }
  // The queue takes pictures again: they are submitted and come out.
  for (int i = 0; i < 40 && !packet; ++i) {
    ASSERT_GE(encoder.EncodeGPUFrame(texture.Get(), 0, i == 0, &packet), 0) << log_.All();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(packet);
  encoder.StopEncode();
}

}  // namespace
