// CNvEncoder on the stand-in CUDA driver and NVENC runtime: planar pictures
// through the page-locked planes, the upload and the interpreted kernel come
// back out of a decoder with their colours; the ring of encode buffers
// decides when the first packet comes out; parameter sets, key frames and
// time stamps are reported as the chain expects; a reconfiguration applies
// before the next picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NvEncoder/CNvEncoder.h"
#include "cuda/CudaTestSupport.h"
#include "e2e/E2eSupport.h"
#include "nvenc/NvencTestSupport.h"

namespace {

using castvault::CNvEncoder;

// Lines the encoder logs.
struct LogSink {
  static void Log(int level, const char* text, void* user) {
    auto* sink = static_cast<LogSink*>(user);
    std::lock_guard<std::mutex> guard(sink->mutex);
    sink->lines.push_back(std::to_string(level) + " " + text);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct Yuv {
  uint8_t y, u, v;
};

// Fills the encoder's planes with one colour, with a darker left half in
// luma and chroma alike so that a chroma plane shifted or swapped shows.
void FillPlanes(CNvEncoder* encoder, int width, int height, Yuv colour) {
  uint8_t* planes[3] = {};
  int strides[3] = {};
  encoder->GetInputPlanes(&planes[0], &strides[0], &planes[1], &strides[1], &planes[2], &strides[2]);
  ASSERT_NE(planes[0], nullptr);
  const uint8_t values[3] = {colour.y, colour.u, colour.v};
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : width / 2;
    const int h = p == 0 ? height : height / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int dark = x < w / 2 ? 40 : 0;
        planes[p][static_cast<size_t>(y) * strides[p] + x] = static_cast<uint8_t>(values[p] - dark);
      }
    }
  }
}

class CudaEncoder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cudatest::PreloadCudaDriver());
    ASSERT_TRUE(cudatest::PreloadNvenc());
  }

  LogSink log_;
};

TEST_F(CudaEncoder, PlanarPicturesComeBackOutOfADecoderWithTheirColours) {
  constexpr int kWidth = 320, kHeight = 240;
  CNvEncoder encoder(&LogSink::Log, &log_);
  ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 30, 0, 0, 1500000, 1, /*reserved=*/1), 0) << [&] {
    std::string lines;
    for (const std::string& line : log_.lines) lines += line + "\n";
    return lines;
  }();
  EXPECT_EQ(encoder.GenerateHeaders(), 0);
  uint8_t *sps = nullptr, *pps = nullptr;
  int sps_size = 0, pps_size = 0;
  encoder.GetHeaders(&sps, &sps_size, &pps, &pps_size);
  ASSERT_GE(sps_size, 8);
  ASSERT_GE(pps_size, 5);
  EXPECT_EQ(std::vector<uint8_t>(sps, sps + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(sps[4] & 0x1F, 7);
  EXPECT_EQ(pps[4] & 0x1F, 8);
  EXPECT_EQ(sps[5], 66) << "the session encodes Baseline";

  uint8_t* planes[3] = {};
  int strides[3] = {};
  encoder.GetInputPlanes(&planes[0], &strides[0], &planes[1], &strides[1], &planes[2], &strides[2]);
  EXPECT_EQ(strides[0], kWidth);
  EXPECT_EQ(strides[1], kWidth / 2);
  EXPECT_EQ(strides[2], kWidth / 2);

  const Yuv colours[] = {{180, 90, 200}, {100, 200, 60}, {60, 128, 128}, {200, 60, 90},
                         {120, 170, 170}, {150, 100, 220}, {90, 220, 100}, {170, 128, 70}};
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> results;
  for (const Yuv& colour : colours) {
    FillPlanes(&encoder, kWidth, kHeight, colour);
    std::shared_ptr<FramePacket> packet;
    const int result = encoder.Encode(false, &packet);
    results.push_back(result);
    if (result > 0) {
      ASSERT_TRUE(packet);
      ASSERT_EQ(packet->size, result);
      units.emplace_back(packet->data, packet->data + packet->size);
    }
  }
  // A low-latency ring of three: the first picture comes out with the fourth.
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  for (size_t i = 3; i < results.size(); ++i) EXPECT_GT(results[i], 0) << "picture " << i;

  // The decoder gets the parameter sets first, as the MP4 header carries them.
  units.front().insert(units.front().begin(), pps, pps + pps_size);
  units.front().insert(units.front().begin(), sps, sps + sps_size);
  const std::vector<videotest::DecodedPicture> decoded = nvenctest::DecodeAnnexB(units);
  ASSERT_EQ(decoded.size(), 5u);
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const Yuv& colour = colours[i];
    const videotest::YuvColour left = decoded[i].Mean(16, 16, 96, 200);
    const videotest::YuvColour right = decoded[i].Mean(kWidth / 2 + 32, 16, 96, 200);
    EXPECT_NEAR(right.y, colour.y, 4);
    EXPECT_NEAR(right.u, colour.u, 4);
    EXPECT_NEAR(right.v, colour.v, 4);
    EXPECT_NEAR(left.y, colour.y - 40, 4);
    EXPECT_NEAR(left.u, colour.u - 40, 4);
    EXPECT_NEAR(left.v, colour.v - 40, 4);
  }
  encoder.Destory();
  encoder.GetInputPlanes(&planes[0], &strides[0], &planes[1], &strides[1], &planes[2], &strides[2]);
  EXPECT_EQ(planes[0], nullptr);
  EXPECT_EQ(encoder.Encode(false, nullptr), -1);
  for (const std::string& line : log_.lines) ADD_FAILURE() << "unexpected line: " << line;
}

TEST_F(CudaEncoder, TheRingOfEncodeBuffersDecidesWhenTheFirstPacketComesOut) {
  struct Case {
    int width, height, reserved;
    int first_packet;  // the picture (counted from 1) whose Encode returns the first packet
  };
  const Case cases[] = {
      {320, 240, 1, 4},    // low latency: the hint of 3
      {320, 240, 0, 33},   // 300 macroblocks: 32 buffers
      {128, 96, 0x101, 4}, // only the low byte asks for low latency
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " reserved " +
                 std::to_string(c.reserved));
    CNvEncoder encoder(&LogSink::Log, &log_);
    ASSERT_EQ(encoder.Init(c.width, c.height, 30, 60, 0, 0, 800000, 0, c.reserved), 0);
    int first = 0;
    for (int picture = 1; picture <= 40 && first == 0; ++picture) {
      FillPlanes(&encoder, c.width, c.height, {128, 128, 128});
      std::shared_ptr<FramePacket> packet;
      const int result = encoder.Encode(false, &packet);
      ASSERT_GE(result, 0) << "picture " << picture;
      if (result > 0) first = picture;
    }
    EXPECT_EQ(first, c.first_packet);
    encoder.Destory();
  }
}

TEST_F(CudaEncoder, KeyFramesAndTimeStampsFollowThePictures) {
  CNvEncoder encoder(&LogSink::Log, &log_);
  ASSERT_EQ(encoder.Init(160, 128, 30, /*gop=*/10, 0, 0, 500000, 0, 1), 0);
  std::vector<int> keys;
  std::vector<int64_t> stamps;
  for (int picture = 0; picture < 24; ++picture) {
    FillPlanes(&encoder, 160, 128, {static_cast<uint8_t>(60 + picture * 5), 128, 128});
    std::shared_ptr<FramePacket> packet;
    // Picture 13 is asked to be an IDR.
    const int result = encoder.Encode(picture == 13, &packet);
    ASSERT_GE(result, 0);
    if (result == 0) continue;
    uint8_t* payload = nullptr;
    int64_t dts = -1, pts = -1;
    int keyframe = -1, size = 0;
    encoder.GetEncodedFrame(&payload, &dts, &pts, &keyframe, &size);
    EXPECT_EQ(size, result);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + size),
              std::vector<uint8_t>(packet->data, packet->data + packet->size));
    EXPECT_EQ(dts, pts);
    // No parameter sets in the packets: they went to GetHeaders.
    for (int type : nvenctest::AnnexBNalTypes(std::vector<uint8_t>(payload, payload + size))) {
      EXPECT_NE(type, 7);
      EXPECT_NE(type, 8);
    }
    keys.push_back(keyframe);
    stamps.push_back(pts);
  }
  ASSERT_EQ(stamps.size(), 21u);
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], static_cast<int64_t>(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    // The GOP of 10 counts again from the IDR asked for.
    const bool key = i == 0 || i == 10 || i == 13;
    EXPECT_EQ(keys[i], key ? 1 : 0) << "picture " << i;
  }
}

TEST_F(CudaEncoder, AReconfigurationAppliesBeforeTheNextPicture) {
  CNvEncoder encoder(&LogSink::Log, &log_);
  ASSERT_EQ(encoder.Init(320, 240, 30, 30, 0, 0, 2000000, 0, 1), 0);
  testing::internal::CaptureStderr();
  size_t before = 0, after = 0;
  for (int picture = 0; picture < 40; ++picture) {
    // Noise-like content keeps the rate controller busy.
    uint8_t* y = nullptr;
    int stride = 0;
    encoder.GetInputPlanes(&y, &stride, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 320 * 240; ++i) y[i] = static_cast<uint8_t>((i * 7919 + picture * 104729) >> 3);
    if (picture == 20) encoder.Reconfigure(30, 30, 0, 0, 200000);
    std::shared_ptr<FramePacket> packet;
    const int result = encoder.Encode(false, &packet);
    ASSERT_GE(result, 0);
    if (picture >= 8 && picture < 20) before += static_cast<size_t>(result);
    if (picture >= 28) after += static_cast<size_t>(result);
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "");
  // A tenth of the rate: well under half the bytes for as many pictures.
  EXPECT_LT(after * 2, before);
}

TEST_F(CudaEncoder, TheQpDeltaMapHasOneBytePerMacroblockOfAnyPictureSize) {
  // 168 x 98: 11 x 7 macroblocks, partly outside the picture on two sides.
  // The runtime refuses a map shorter than the picture's macroblocks.
  CNvEncoder encoder(&LogSink::Log, &log_);
  ASSERT_EQ(encoder.Init(168, 98, 30, 30, 0, 0, 400000, 0, 1), 0);
  encoder.ResetQpDeltaMap();
  encoder.Reserved();
  int packets = 0;
  for (int picture = 0; picture < 6; ++picture) {
    FillPlanes(&encoder, 168, 98, {100, 120, 140});
    std::shared_ptr<FramePacket> packet;
    const int result = encoder.Encode(false, &packet);
    ASSERT_GE(result, 0) << "picture " << picture;
    packets += result > 0 ? 1 : 0;
    // Reset again between pictures: the same map, still zero.
    encoder.ResetQpDeltaMap();
  }
  EXPECT_EQ(packets, 3);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(CudaEncoder, APictureTheRuntimeRefusesStillHandsOutThePacketItsBufferHeld) {
  CNvEncoder encoder(&LogSink::Log, &log_);
  ASSERT_EQ(encoder.Init(160, 128, 30, 30, 0, 0, 400000, 0, 1), 0);
  auto encode = [&](std::shared_ptr<FramePacket>* packet) {
    FillPlanes(&encoder, 160, 128, {110, 120, 130});
    return encoder.Encode(false, packet);
  };
  std::shared_ptr<FramePacket> packet;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(&packet), 0);  // the ring of three fills
  testing::internal::CaptureStderr();
  {
    nvenctest::ScopedEnv busy("CASTVAULT_NVENC_ENCODE", "busy");
    // The fourth picture frees the first one's buffer, whose packet comes out
    // even though the runtime then refuses the new picture.
    EXPECT_GT(encode(&packet), 0);
    EXPECT_TRUE(packet);
    packet.reset();
    // With a buffer free, nothing comes out and the refused picture fails.
    EXPECT_EQ(encode(&packet), -1);
    EXPECT_FALSE(packet);
  }
  // Said in the log, not on standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string said;
  for (const std::string& line : log_.lines) said += line + "\n";
  EXPECT_NE(said.find("1 nvEncEncodePicture has returned"), std::string::npos) << said;
  // The ring goes on: two buffers wait, the next picture fills the third,
  // the one after gives the second picture's packet.
  EXPECT_EQ(encode(&packet), 0);
  EXPECT_GT(encode(&packet), 0);
  uint8_t* payload = nullptr;
  int64_t pts = -1;
  encoder.GetEncodedFrame(&payload, nullptr, &pts, nullptr, nullptr);
  EXPECT_EQ(pts, 1);
}

TEST_F(CudaEncoder, AFailedInitLeavesNothingToUse) {
  const int64_t live_before = nvenctest::LiveSessions();
  ASSERT_GE(live_before, 0);
  // The runtime hands out the failed session too: it must be destroyed.
  nvenctest::ScopedEnv no_session("CASTVAULT_NVENC_OPEN", "fail-with-session");
  CNvEncoder encoder(&LogSink::Log, &log_);
  EXPECT_EQ(encoder.Init(320, 240, 30, 30, 0, 0, 1000000, 0, 1), -1);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"1 Failed to initialize m_pNvHWEncoder"}));
  EXPECT_EQ(nvenctest::LiveSessions(), live_before) << "a failed session was left behind";
  uint8_t* planes[3] = {};
  int strides[3] = {-1, -1, -1};
  encoder.GetInputPlanes(&planes[0], &strides[0], &planes[1], &strides[1], &planes[2], &strides[2]);
  EXPECT_EQ(planes[0], nullptr);
  EXPECT_EQ(planes[1], nullptr);
  EXPECT_EQ(strides[0], 0);
  std::shared_ptr<FramePacket> packet;
  EXPECT_EQ(encoder.Encode(false, &packet), -1);
  EXPECT_FALSE(packet);
  uint8_t* sps = reinterpret_cast<uint8_t*>(1);
  int sps_size = -1;
  encoder.GetHeaders(&sps, &sps_size, nullptr, nullptr);
  EXPECT_EQ(sps, nullptr);
  EXPECT_EQ(sps_size, 0);
  encoder.Destory();
  encoder.Destory();
}

// A kernel that writes past the surface: the launch fails, the picture fails
// with its line, the context stays failed so the next upload fails too, and
// the encoder still closes cleanly. The kernel file is read beside the
// program, so this runs in a copy of it.
TEST_F(CudaEncoder, AKernelThatFailsFailsThePictureAndTheEncoderStillCloses) {
  if (!e2e::InChild()) {
    const std::string row = "mad.lo.s32 \t%r15, %r2, %r6, %r14;";
    std::string broken = cudatest::ShippedKernel();
    ASSERT_NE(broken.find(row), std::string::npos);
    // Row y + 1 instead of row y: the last row lands past the surface.
    broken.replace(broken.find(row), row.size(), "add.s32 \t%r16, %r2, 1;\n\tmad.lo.s32 \t%r15, %r16, %r6, %r14;");
    e2e::ChildSetup setup;
    setup.copy_binary = true;
    setup.files = {{"preproc32_lowlat.ptx", broken}};
    e2e::JudgeChild(e2e::RunCurrentTestInChild(setup));
    return;
  }
  CNvEncoder encoder(&LogSink::Log, &log_);
  ASSERT_EQ(encoder.Init(320, 240, 30, 30, 0, 0, 1000000, 0, 1), 0);
  testing::internal::CaptureStderr();
  for (int picture = 0; picture < 2; ++picture) {
    FillPlanes(&encoder, 320, 240, {128, 100, 150});
    std::shared_ptr<FramePacket> packet;
    EXPECT_EQ(encoder.Encode(false, &packet), -1) << "picture " << picture;
    EXPECT_FALSE(packet);
  }
  // The failed calls are said in the log, not on standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string said;
  int conversions = 0;
  for (const std::string& line : log_.lines) {
    said += line + "\n";
    conversions += line == "1 Failed to ConvertYUV to NV12";
  }
  EXPECT_NE(said.find("cuLaunchKernel"), std::string::npos) << said;
  EXPECT_NE(said.find("has returned CUDA error 700"), std::string::npos) << said;
  EXPECT_NE(said.find("cuMemcpy2D"), std::string::npos) << said;
  EXPECT_EQ(conversions, 2) << said;
  encoder.Destory();
  e2e::ReportChildVerdict();
}

}  // namespace

namespace {

// A runtime that offers asynchronous mode: the encoder runs its asynchronous
// branch, waiting for the completion events the runtime signals from its own
// thread, and its pictures come out as in synchronous mode. When the events
// never come (a device that stopped answering), no wait is unbounded: the
// first picture is given up after 1 s with a line, the encoder counts as
// lost, and no later event (the close's neither) is waited for.
TEST_F(CudaEncoder, AsynchronousModeWaitsForTheRuntimesEventsAndNeverForever) {
  constexpr int kWidth = 320, kHeight = 240, kPictures = 8;
  struct Case {
    const char* mode;
    int packets;  // of the 8 pictures, through a ring of three
    bool gave_up;
  };
  for (const Case& c : {Case{"1", kPictures - 3, false}, Case{"stall", 0, true}}) {
    SCOPED_TRACE(c.mode);
    log_.lines.clear();
    nvenctest::ScopedEnv async("CASTVAULT_NVENC_ASYNC", c.mode);
    CNvEncoder encoder(&LogSink::Log, &log_);
    ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 30, 0, 0, 1500000, 1, /*reserved=*/1), 0);
    int packets = 0;
    for (int i = 0; i < kPictures; ++i) {
      FillPlanes(&encoder, kWidth, kHeight, Yuv{static_cast<uint8_t>(60 + 10 * i), 128, 128});
      std::shared_ptr<FramePacket> packet;
      if (encoder.Encode(false, &packet) > 0) ++packets;
    }
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(encoder.IsLost(), c.gave_up);
    const auto close_begins = std::chrono::steady_clock::now();
    encoder.Destory();
    // A stalled session's flush does not wait for events that never come.
    EXPECT_LT(std::chrono::steady_clock::now() - close_begins, std::chrono::milliseconds(1000));
    int gave_up = 0;
    for (const std::string& line : log_.lines) {
      gave_up += line.find("did not finish a picture within 1000 ms") != std::string::npos;
    }
    EXPECT_EQ(gave_up, c.gave_up ? 1 : 0);
  }
}

}  // namespace
