// X264Encoder against the real x264: settings as x264 reports them back,
// headers, picture counters, forced IDR frames and the quality text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "video/X264Encoder.h"
#include "video/H264Test.h"

namespace {

using castvault::X264Encoder;

// Every encoder in these tests opens at this 320x240 size. Both numbers are even, so the I420
// chroma planes are exactly kWidth / 2 by kHeight / 2, which FillCells relies on.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// One frame as the encoder handed it back. The payload is copied into `bytes`, so each frame keeps
// its own data after EncodeUntil moves on to the next picture.
struct Encoded {
  int64_t pts = 0;
  int64_t dts = 0;
  bool keyframe = false;
  std::vector<uint8_t> bytes;
};

// Fills the encoder's input planes with the colour cells moved by `shift`.
void FillCells(X264Encoder& encoder, int shift) {
  // GetInputPlanes fills these with the Y, U and V plane pointers and their strides, in that
  // order.
  uint8_t* plane[3];
  int stride[3];
  encoder.GetInputPlanes(&plane[0], &stride[0], &plane[1], &stride[1], &plane[2], &stride[2]);
  // The cells are always built unshifted (offset 0); the movement is applied below by rotating
  // each row.
  const videotest::I420Picture cells = videotest::MakeI420Cells(kWidth, kHeight, 0);
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? kWidth : kWidth / 2;
    const int h = p == 0 ? kHeight : kHeight / 2;
    // Chroma planes are half as wide, so they move half as far. The result is taken modulo the
    // plane width to stay inside a row. Example: shift 6 gives luma s = 6 and chroma s = 3; shift
    // 640 gives luma 640 % 320 = 0 and chroma 320 % 160 = 0.
    const int s = (p == 0 ? shift : shift / 2) % w;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Source column x lands in column (x + s) % w, so each row is rotated right with
        // wrap-around and every pixel inside the width is written exactly once. Stride padding
        // past w is left as it was.
        plane[p][y * stride[p] + (x + s) % w] = cells.plane[p][y * cells.stride[p] + x];
      }
    }
  }
}

// Encodes pictures until `wanted` frames came out; `force_at` (if >= 0) is
// the picture that asks for an IDR frame.
std::vector<Encoded> EncodeUntil(X264Encoder& encoder, size_t wanted, int force_at = -1) {
  std::vector<Encoded> out;
  // The 200-picture cap ends the loop even if fewer than `wanted` frames ever come out, so a
  // stalled encoder fails the size checks instead of hanging the test.
  for (int picture = 0; picture < 200 && out.size() < wanted; ++picture) {
    FillCells(encoder, picture * 2);
    // A size of zero means no frame came out for this picture, and the loop goes on to the next
    // picture. With the default force_at of -1, no picture ever matches, so no IDR frame is
    // forced.
    const int size = encoder.Encode(/*force_idr=*/picture == force_at, nullptr);
    EXPECT_GE(size, 0);
    if (size <= 0) continue;
    uint8_t* payload = nullptr;
    Encoded frame;
    int keyframe = 0;
    // The output order is payload, dts, pts, key flag; the last output is not wanted here. The key
    // flag is an int and is turned into a bool for comparisons.
    encoder.GetEncodedFrame(&payload, &frame.dts, &frame.pts, &keyframe, nullptr);
    frame.keyframe = keyframe != 0;
    frame.bytes.assign(payload, payload + size);
    out.push_back(std::move(frame));
  }
  return out;
}

// Uses H.264 NAL unit type numbers: 5 is an IDR slice, 7 an SPS and 8 a PPS.
bool HasNal(const Encoded& frame, int type) {
  const std::vector<int> types =
      videotest::NalTypes(frame.bytes.data(), static_cast<int>(frame.bytes.size()));
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The bps figure is truncated to whole kbit/s: 1999 gives 1, and 999 gives 0, which Init refuses.
// The same kbit/s value must also appear as the VBV maximum rate and buffer size. Parameters are
// read even after a refused Init.
TEST(X264Encoder, RateControlIsBitrateInWholeKbitPerSecond) {
  struct Case {
    int bitrate_bps;
    int kbps;
    int init_result;  // x264 refuses an ABR target of 0 kbit/s
  };
  const Case cases[] = {{2500000, 2500, 0}, {999, 0, -1}, {1000, 1, 0}, {1999, 1, 0}};
  for (const Case& c : cases) {
    X264Encoder encoder;
    // Arguments are width, height, fps 30, gop 60, 10, 40, bitrate, profile and a final 0. Only
    // the bitrate changes between cases.
    EXPECT_EQ(encoder.Init(kWidth, kHeight, 30, 60, 10, 40, c.bitrate_bps, /*profile=*/0, 0),
              c.init_result)
        << c.bitrate_bps;
    const x264_param_t& param = encoder.Parameters();
    EXPECT_EQ(param.rc.i_bitrate, c.kbps) << c.bitrate_bps;
    EXPECT_EQ(param.rc.i_vbv_max_bitrate, c.kbps) << c.bitrate_bps;
    EXPECT_EQ(param.rc.i_vbv_buffer_size, c.kbps) << c.bitrate_bps;
    encoder.Destory();
  }
}

// A timebase of 1/fps makes pts count pictures. b_repeat_headers 0 means SPS and PPS come only
// from GenerateHeaders. b_annexb 0 means NAL units carry a length prefix instead of start codes.
TEST(X264Encoder, OpensWithTheLowLatencyLengthPrefixedSettings) {
  X264Encoder encoder;
  ASSERT_EQ(encoder.Init(kWidth, kHeight, 25, 60, 10, 40, 1500000, /*profile=*/0, 0), 0);
  const x264_param_t& param = encoder.Parameters();  // as x264 reports them back
  EXPECT_EQ(param.i_width, kWidth);
  EXPECT_EQ(param.i_height, kHeight);
  EXPECT_EQ(param.i_csp, X264_CSP_I420);
  EXPECT_EQ(param.i_fps_num, 25u);
  EXPECT_EQ(param.i_fps_den, 1u);
  EXPECT_EQ(param.i_timebase_num, 1u);
  EXPECT_EQ(param.i_timebase_den, 25u);
  EXPECT_EQ(param.rc.i_rc_method, X264_RC_ABR);
  EXPECT_EQ(param.i_slice_count, 1);
  EXPECT_EQ(param.b_sliced_threads, 0);
  EXPECT_EQ(param.b_repeat_headers, 0);
  EXPECT_EQ(param.b_annexb, 0);
  EXPECT_EQ(param.i_bframe, 0);  // zerolatency
  encoder.Destory();
}

// Profile 0 yields profile_idc 77 (Main) and 1 yields 100 (High). The out-of-range value 7 falls
// back to 77. GetHeaders hands back the SPS and PPS as separate units.
TEST(X264Encoder, HeadersCarryTheRequestedProfile) {
  struct Case {
    int profile;
    int profile_idc;
  };
  for (const Case c : {Case{0, 77}, Case{1, 100}, Case{7, 77}}) {
    X264Encoder encoder;
    ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 60, 10, 40, 800000, c.profile, 0), 0);
    ASSERT_EQ(encoder.GenerateHeaders(), 0);
    uint8_t* sps = nullptr;
    uint8_t* pps = nullptr;
    int sps_size = 0;
    int pps_size = 0;
    encoder.GetHeaders(&sps, &sps_size, &pps, &pps_size);
    ASSERT_GE(sps_size, 8);
    ASSERT_GE(pps_size, 5);
    EXPECT_EQ(videotest::NalTypes(sps, sps_size), std::vector<int>{7});
    EXPECT_EQ(videotest::NalTypes(pps, pps_size), std::vector<int>{8});
    // After the four-byte length prefix, byte 4 is the NAL header and byte 5 the profile_idc. The
    // size asserts above keep this index inside the SPS.
    EXPECT_EQ(sps[5], c.profile_idc) << "profile " << c.profile;
    encoder.Destory();
  }
}

// With a gop of 250, no natural key frame falls within the first nine frames. So the key frames
// expected are exactly frame 0 and the one forced at picture 6. Each key flag must agree with an
// IDR NAL in the payload.
TEST(X264Encoder, CountsPicturesFromZeroAndForcesOnlyTheRequestedIdr) {
  X264Encoder encoder;
  ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 250, 10, 40, 800000, 0, 0), 0);
  ASSERT_EQ(encoder.GenerateHeaders(), 0);
  const int kForced = 6;
  const std::vector<Encoded> frames = EncodeUntil(encoder, kForced + 3, kForced);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kForced + 3));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts, static_cast<int64_t>(i));
    // dts equal to pts holds only because zerolatency leaves i_bframe at 0, as the settings test
    // checks.
    EXPECT_EQ(frames[i].dts, frames[i].pts);  // no reordering
    const bool idr = i == 0 || i == static_cast<size_t>(kForced);
    EXPECT_EQ(frames[i].keyframe, idr) << "frame " << i;
    EXPECT_EQ(HasNal(frames[i], 5), idr) << "frame " << i;
    EXPECT_FALSE(HasNal(frames[i], 7)) << "headers are not repeated, frame " << i;
  }

  encoder.Destory();
}

// Every picture is the same unshifted cells. The last of three decoded pictures can therefore be
// compared with the cell colours; 10 is passed to ExpectCellColours as given.
TEST(X264Encoder, FramesDecodeToThePicturesThatWentIn) {
  X264Encoder encoder;
  ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 250, 10, 40, 2000000, 0, 0), 0);
  ASSERT_EQ(encoder.GenerateHeaders(), 0);
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int sps_size = 0;
  int pps_size = 0;
  encoder.GetHeaders(&sps, &sps_size, &pps, &pps_size);
  // The headers are copied into the test's own vectors, because decoding runs only after Destory
  // below.
  const std::vector<uint8_t> sps_bytes(sps, sps + sps_size);
  const std::vector<uint8_t> pps_bytes(pps, pps + pps_size);
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < 60 && units.size() < 3; ++i) {
    FillCells(encoder, 0);
    const int size = encoder.Encode(false, nullptr);
    if (size <= 0) continue;
    uint8_t* payload = nullptr;
    int64_t dts = 0, pts = 0;
    int key = 0;
    encoder.GetEncodedFrame(&payload, &dts, &pts, &key, nullptr);
    units.emplace_back(payload, payload + size);
  }
  encoder.Destory();
  const std::vector<videotest::DecodedPicture> pictures =
      videotest::DecodeH264(sps_bytes, pps_bytes, units);
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[0].width, kWidth);
  EXPECT_EQ(pictures[0].height, kHeight);
  videotest::ExpectCellColours(pictures.back(), 10);
}

// With no analysis enabled, all four quality figures print as zero. The text is written only when
// it fits the given size: exactly its length succeeds without a terminator, and one byte less
// returns -1.
TEST(X264Encoder, QualityStatsAreZeroWithoutAnalysisAndRefuseShortBuffers) {
  X264Encoder encoder;
  ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 250, 10, 40, 800000, 0, 0), 0);
  ASSERT_EQ(encoder.GenerateHeaders(), 0);
  EncodeUntil(encoder, 2);
  const std::string expected =
      "{\"psnr_y\":0.000000,\"psnr_u\":0.000000,\"psnr_v\":0.000000,\"ssim\":0.000000}";

  char buffer[128];
  ASSERT_EQ(encoder.GetQualityStats(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(std::string(buffer), expected);

  // Exactly the text's length fits, without the terminator.
  std::memset(buffer, '#', sizeof(buffer));
  ASSERT_EQ(encoder.GetQualityStats(buffer, static_cast<int>(expected.size())), 0);
  EXPECT_EQ(std::string(buffer, expected.size()), expected);
  // The byte right after the text is still '#', which shows no terminator was written when the
  // size equalled the text length.
  EXPECT_EQ(buffer[expected.size()], '#');

  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(encoder.GetQualityStats(buffer, static_cast<int>(expected.size()) - 1), -1);
  // A refused call leaves the buffer untouched, not half-written.
  EXPECT_EQ(buffer[0], '#');
  encoder.Destory();
}

// Each case also checks that the key flag matches an IDR NAL in the same frame. With gop 7, that
// gives ten key frames at multiples of 7 below 70.
TEST(X264Encoder, GopBoundsTheKeyFrameInterval) {
  // x264's default maximum interval is 250 pictures; a positive gop replaces
  // it, so a clip cut at a key frame never reaches further back than one gop.
  struct Case {
    int gop;
    int keyint_max;  // as x264 reports it back
    std::vector<int> keys;  // key frames among the first 70 pictures
  };
  const Case cases[] = {
      {/*gop=*/30, 30, {0, 30, 60}},
      {/*gop=*/7, 7, {0, 7, 14, 21, 28, 35, 42, 49, 56, 63}},
      {/*gop=*/0, 250, {0}},
      {/*gop=*/-1, 250, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gop " << c.gop);
    X264Encoder encoder;
    ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, c.gop, 10, 40, 800000, 0, 0), 0);
    EXPECT_EQ(encoder.Parameters().i_keyint_max, c.keyint_max);
    ASSERT_EQ(encoder.GenerateHeaders(), 0);
    const std::vector<Encoded> frames = EncodeUntil(encoder, 70);
    ASSERT_EQ(frames.size(), 70u);
    std::vector<int> keys;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].keyframe) keys.push_back(static_cast<int>(i));
      EXPECT_EQ(frames[i].keyframe, HasNal(frames[i], 5)) << "frame " << i;
    }
    EXPECT_EQ(keys, c.keys);
    encoder.Destory();
  }
}

// Closing twice must be harmless, and a closed encoder must refuse work.
TEST(X264Encoder, DestoryTwiceLeavesAClosedEncoder) {
  X264Encoder encoder;
  ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 250, 10, 40, 800000, 0, 0), 0);
  ASSERT_EQ(encoder.GenerateHeaders(), 0);
  encoder.Destory();
  encoder.Destory();
  // y and y_stride start as non-null and non-zero values, so the checks prove GetInputPlanes
  // overwrote them. Null is passed for the U and V outputs, and the call must accept that.
  uint8_t* y = reinterpret_cast<uint8_t*>(&encoder);
  int y_stride = -1;
  encoder.GetInputPlanes(&y, &y_stride, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(y, nullptr);
  EXPECT_EQ(y_stride, 0);
  EXPECT_LT(encoder.Encode(false, nullptr), 0);
  EXPECT_LT(encoder.GenerateHeaders(), 0);
}

// Sink has the encoder's log callback shape (level, text, user). Here `user` is the CapturedLog
// that collects the lines.
struct CapturedLog {
  std::vector<std::pair<int, std::string>> lines;
  static void Sink(int level, const char* text, void* user) {
    static_cast<CapturedLog*>(user)->lines.emplace_back(level, text);
  }
};

// A refused open is told to the log at level 4, with x264's own error line,
// and nothing reaches the host's standard output or error.
TEST(X264Encoder, FailedOpenLogsTheErrorAndReturnsMinusOne) {
  // The same refused open is tried with and without a log sink. In both cases, nothing may reach
  // stdout or stderr.
  for (bool with_log : {true, false}) {
    SCOPED_TRACE(with_log ? "with a log" : "without a log");
    CapturedLog log;
    auto made = with_log ? std::make_unique<X264Encoder>(&CapturedLog::Sink, &log)
                         : std::make_unique<X264Encoder>();
    X264Encoder& encoder = *made;
    // These gtest internals redirect both standard streams until the matching GetCaptured call.
    // Only Init runs while they are captured.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A width and height of 0 make x264 refuse to open.
    const int result = encoder.Init(/*width=*/0, /*height=*/0, 30, 250, 10, 40, 800000, 0, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string printed_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(printed_err, "");
    if (with_log) {
      bool open_error = false;
      bool x264_error = false;
      for (const auto& [level, text] : log.lines) {
        // Each flag takes the level of the last matching line, so it ends up true only if such a
        // line was logged at level 4.
        if (text == "x264_encoder_open error !") open_error = level == 4;
        if (text.rfind("x264 [error]: ", 0) == 0) x264_error = level == 4;
      }
      EXPECT_TRUE(open_error) << log.lines.size() << " lines";
      EXPECT_TRUE(x264_error) << log.lines.size() << " lines";
    }
    encoder.Destory();
  }
}

// x264's own lines reach the library's log, not the host's standard error.
TEST(X264Encoder, OwnLinesGoToTheLibraryLog) {
  CapturedLog log;
  {
    // The inner scope makes the encoder go away before its log lines are examined below.
    X264Encoder encoder(&CapturedLog::Sink, &log);
    testing::internal::CaptureStderr();
    ASSERT_EQ(encoder.Init(kWidth, kHeight, 30, 250, 10, 40, 800000, 0, 0), 0);
    ASSERT_EQ(encoder.GenerateHeaders(), 0);
    encoder.Destory();  // the statistics lines come at close
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("x264"), std::string::npos) << printed;
  }
  bool profile_line = false;
  for (const auto& [level, text] : log.lines) {
    // Each of x264's lines arrives with the "x264 [" prefix and no trailing newline.
    EXPECT_EQ(text.rfind("x264 [", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // x264's info line about the profile must arrive at level 3.
    if (text.find("x264 [info]: profile") == 0) profile_line = level == 3;
  }
  EXPECT_TRUE(profile_line) << "no level-3 profile line among " << log.lines.size();
}

}  // namespace
