// castvault::VideoEncodeThread with a RecordManager as its owner: the
// encoder selection chain, memory pictures through the real x264 and back
// through libavcodec, forced IDR frames, packet times, and pictures or
// encoder answers that must not break the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "castvault/RecordManager.h"
#include "video/EncoderFactory.h"
#include "video/VideoEncodeThread.h"
#include "video/H264Test.h"

namespace {

using castvault::EncoderKind;
using castvault::VideoEncodeThread;

struct LogLine {
  int level;
  std::string text;
};

// A RecordManager that also keeps what the encode thread hands it.
class CapturingManager : public RecordManager {
 public:
  CapturingManager() {
    m_logCallback = [this](int level, std::string text) {
      std::lock_guard<std::mutex> guard(mutex);
      lines.push_back(LogLine{level, std::move(text)});
    };
    m_encoderStatusCallback = [this](std::string vendor, bool ok, bool outdated) {
      status.emplace_back(std::move(vendor), ok, outdated);
    };
  }
  // RecordManager's own teardown still logs; by then these members are gone.
  ~CapturingManager() override {
    m_logCallback = nullptr;
    m_encoderStatusCallback = nullptr;
  }

  void VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet, unsigned char* picture,
                   int width, int height) override {
    packets.push_back(packet);
    RecordManager::VideoRecord(keyframe, packet, picture, width, height);
  }

  int WriteMp4Header(bool a, bool b, unsigned char* sps_bytes, unsigned int sps_size,
                     unsigned char* pps_bytes, unsigned int pps_size) override {
    sps.assign(sps_bytes, sps_bytes + sps_size);
    pps.assign(pps_bytes, pps_bytes + pps_size);
    return RecordManager::WriteMp4Header(a, b, sps_bytes, sps_size, pps_bytes, pps_size);
  }

  // The library's own lines, without x264's (its settings and statistics).
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> texts;
    for (const LogLine& line : lines) {
      if (line.text.rfind("x264 [", 0) != 0) texts.push_back(line.text);
    }
    return texts;
  }
  // The lines of the selection chain and the adapters: x264's own lines
  // (which the software encoder forwards, "x264 [info]: ...") left out.
  std::vector<std::string> ChainTexts() {
    std::vector<std::string> texts = Texts();
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [](const std::string& text) { return text.rfind("x264 [", 0) == 0; }),
                texts.end());
    return texts;
  }
  bool Logged(int level, const std::string& fragment) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
      return line.level == level && line.text.find(fragment) != std::string::npos;
    });
  }
  int Count(const std::string& fragment) {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
      return line.text.find(fragment) != std::string::npos;
    }));
  }
  void ClearLog() {
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
  }

  std::vector<std::shared_ptr<FramePacket>> packets;
  std::vector<uint8_t> sps, pps;
  std::vector<std::tuple<std::string, bool, bool>> status;

 private:
  std::mutex mutex;
  std::vector<LogLine> lines;
};

// The owner and its encode thread, set up the way createEncodeThread does.
struct Session {
  Session(int width, int height, int mode = 0, int fps = 30, int bitrate = 2500000) {
    thread.settings.enc_mode = mode;
    thread.settings.width = width;
    thread.settings.height = height;
    thread.settings.fps = fps;
    thread.settings.bitrate = bitrate;
    thread.settings.gop = 60;
    thread.settings.qmin = 10;
    thread.settings.qmax = 40;
  }
  void Open() {
    thread.InitEncoder(nullptr, nullptr, /*channels=*/2, /*audio_bitrate=*/128000,
                       /*use_aaclc_codec=*/false, /*sample_rate=*/48000);
    thread.Start();
  }

  CapturingManager manager;
  VideoEncodeThread thread{&manager, &RecordManager::MaskLog};
};

RawBuffer Bgra(std::vector<uint8_t>& pixels, int32_t type = RAW_BUFFER_BGRA) {
  RawBuffer picture{};
  picture.plane[0] = pixels.data();
  picture.type = type;
  return picture;
}

RawBuffer I420(videotest::I420Picture& source) {
  RawBuffer picture{};
  for (int p = 0; p < 3; ++p) {
    picture.plane[p] = source.plane[p].data();
    picture.stride[p] = source.stride[p];
  }
  picture.type = RAW_BUFFER_I420;
  return picture;
}

// Pushes pictures made by `make(i)` until `wanted` packets came out.
void PushUntil(Session& session, size_t wanted, int width, int height,
               const std::function<RawBuffer(int)>& make) {
  for (int i = 0; i < 120 && session.manager.packets.size() < wanted; ++i) {
    ASSERT_GE(session.thread.WriteVideoFrame(make(i), width, height), 0) << "picture " << i;
  }
  ASSERT_GE(session.manager.packets.size(), wanted);
}

std::vector<videotest::DecodedPicture> DecodeSession(const Session& session) {
  std::vector<std::vector<uint8_t>> units;
  for (const auto& packet : session.manager.packets) {
    units.emplace_back(packet->data, packet->data + packet->size);
  }
  return videotest::DecodeH264(session.manager.sps, session.manager.pps, units);
}

// Replaces the factory of one encoder kind for the length of a test.
class FactoryOverride {
 public:
  FactoryOverride(EncoderKind kind, castvault::VideoEncoderFactory factory)
      : kind_(kind), previous_(castvault::SetVideoEncoderFactory(kind, std::move(factory))) {}
  ~FactoryOverride() { castvault::SetVideoEncoderFactory(kind_, std::move(previous_)); }

 private:
  EncoderKind kind_;
  castvault::VideoEncoderFactory previous_;
};

FactoryOverride FakeFor(EncoderKind kind, std::shared_ptr<videotest::FakeScript> script,
                        int width, int height) {
  return FactoryOverride(kind, [script, width, height](EncodeCommon::LogFunction, void*) {
    return videotest::MakeFakeEncoder(script, width, height);
  });
}

// ---------------------------------------------------------------------------
// Memory pictures through x264

TEST(VideoEncodeThread, BgraPicturesDecodeAtTheEncoderSizeWithTheirColours) {
  struct Case {
    int width, height;          // picture
    int enc_width, enc_height;  // encoder
    int32_t type;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720, RAW_BUFFER_BGRA},   // converted straight into the planes
      {1920, 1080, 1280, 720, RAW_BUFFER_BGRA},  // scaled first
      {320, 240, 320, 240, /*unknown type=*/5},  // taken as BGRA
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " type " +
                 std::to_string(c.type));
    Session session(c.enc_width, c.enc_height);
    session.Open();
    std::vector<uint8_t> pixels = videotest::MakeBgraCells(c.width, c.height);
    PushUntil(session, 3, c.width, c.height, [&](int) { return Bgra(pixels, c.type); });
    const std::vector<videotest::DecodedPicture> decoded = DecodeSession(session);
    ASSERT_EQ(decoded.size(), session.manager.packets.size());
    for (const auto& picture : decoded) {
      EXPECT_EQ(picture.width, c.enc_width);
      EXPECT_EQ(picture.height, c.enc_height);
    }
    videotest::ExpectCellColours(decoded.back(), /*tolerance=*/10);
  }
}

TEST(VideoEncodeThread, I420PicturesAreCopiedHonouringTheirStrides) {
  for (int padding : {0, 64}) {  // 0: one block copy per plane
    SCOPED_TRACE("padding " + std::to_string(padding));
    Session session(320, 240);
    session.Open();
    videotest::I420Picture source = videotest::MakeI420Cells(320, 240, padding);
    PushUntil(session, 3, 320, 240, [&](int) { return I420(source); });
    const std::vector<videotest::DecodedPicture> decoded = DecodeSession(session);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.back().width, 320);
    videotest::ExpectCellColours(decoded.back(), /*tolerance=*/10);
  }
}

TEST(VideoEncodeThread, ForcedIdrRequestComesOutAsAnIdrFrame) {
  Session session(320, 240);
  session.Open();
  std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
  constexpr int kForced = 8;
  PushUntil(session, kForced + 2, 320, 240, [&](int i) {
    // Moving pictures, so that nothing but the request makes an IDR frame.
    pixels = videotest::MakeBgraCells(320, 240, /*shift=*/i * 2);
    if (i == kForced) session.thread.m_bForceIdrFrame = true;
    return Bgra(pixels);
  });
  EXPECT_FALSE(session.thread.m_bForceIdrFrame.load());
  EXPECT_TRUE(session.manager.Logged(3, "EncodeFrame IDR start m_bForceIdrFrame:1, forceIdFrame:1"));
  EXPECT_TRUE(session.manager.Logged(3, "EncodeFrame IDR end m_bForceIdrFrame:1"));

  // Packets come out in picture order: packet i belongs to picture i.
  const auto& packets = session.manager.packets;
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::vector<int> nals = videotest::NalTypes(packets[i]->data, packets[i]->size);
    const bool has_idr = std::find(nals.begin(), nals.end(), 5) != nals.end();
    const bool want_idr = i == 0 || i == static_cast<size_t>(kForced);
    EXPECT_EQ(has_idr, want_idr) << "packet " << i;
    EXPECT_EQ(packets[i]->keyframe, want_idr) << "packet " << i;
  }
  const std::vector<videotest::DecodedPicture> decoded = DecodeSession(session);
  ASSERT_GT(decoded.size(), static_cast<size_t>(kForced));
  EXPECT_TRUE(decoded[kForced].key);
  EXPECT_FALSE(decoded[kForced - 1].key);
}

TEST(VideoEncodeThread, PacketTimesStrictlyIncreaseWhenTheStreamClockRestarts) {
  Session session(320, 240);
  session.Open();
  std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
  for (int i = 0; i < 12; ++i) {
    // Halfway, the stream clock's origin moves to now (as when another
    // stream reports its start): the next picture reads a time that is not
    // after the previous picture's.
    if (i == 6) session.manager.TrySyncStreamStart();
    ASSERT_GE(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
  }
  const auto& packets = session.manager.packets;
  ASSERT_GE(packets.size(), 6u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i]->pts, packets[i]->dts) << "no reordering, packet " << i;
    EXPECT_GT(packets[i]->pts, 0) << "packet " << i;
    if (i > 0) {
      EXPECT_GT(packets[i]->dts, packets[i - 1]->dts) << "packet " << i;
    }
    EXPECT_EQ(packets[i]->size, static_cast<int32_t>(videotest::ToAnnexB(packets[i]->data,
                                                                         packets[i]->size)
                                                         .size()));
  }
  EXPECT_TRUE(session.manager.Logged(3, "===LastTimeStamp >= VideoTimestamp=== (1 pictures so far)"));
}

TEST(VideoEncodeThread, PicturesPacedAtTheFrameRateKeepTheirSpacing) {
  // The first real picture restarts the stream clock; it is stamped at the new
  // origin, so pictures that follow one frame interval apart stay about one
  // interval apart instead of catching up with a stream one frame ahead.
  Session session(320, 240);
  session.Open();
  std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
  for (int i = 0; i < 10; ++i) {
    ASSERT_GE(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
    // At least one interval between pictures, however slow the encode: a
    // catch-up burst would legitimately put pictures close together.
    std::this_thread::sleep_for(std::chrono::milliseconds(34));
  }
  const auto& packets = session.manager.packets;
  ASSERT_GE(packets.size(), 5u);
  EXPECT_GE(packets[0]->pts, 1);
  EXPECT_LE(packets[0]->pts, 10);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GE(packets[i]->pts - packets[i - 1]->pts, 20) << "packet " << i;
  }
}

TEST(VideoEncodeThread, OnlyTheFirstRealPictureReportsTheStreamStart) {
  Session session(320, 240);
  session.Open();  // Start is the first report; nothing is logged yet
  EXPECT_EQ(session.manager.Count("TrySyncStreamStart ts:"), 0);

  RawBuffer texture_only{};
  texture_only.type = RAW_BUFFER_TEXTURE;  // no plane 0; x264 takes no textures
  EXPECT_LT(session.thread.WriteVideoFrame(texture_only, 320, 240), 0);
  EXPECT_EQ(session.manager.Count("TrySyncStreamStart ts:"), 0);

  std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
  EXPECT_GE(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
  EXPECT_GE(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
  EXPECT_EQ(session.manager.Count("TrySyncStreamStart ts:"), 1);
}

// ---------------------------------------------------------------------------
// Pictures and encoder answers that must not break the loop

TEST(VideoEncodeThread, UnreadablePicturesAreRefusedWithALogLine) {
  std::vector<uint8_t> bgra = videotest::MakeBgraCells(320, 240);
  videotest::I420Picture i420 = videotest::MakeI420Cells(320, 240, 0);
  videotest::I420Picture big = videotest::MakeI420Cells(640, 480, 0);
  struct Case {
    const char* name;
    RawBuffer picture;
    int width, height;
  };
  RawBuffer no_plane{};
  RawBuffer i420_no_y = I420(i420);
  i420_no_y.plane[0] = nullptr;
  RawBuffer i420_no_v = I420(i420);
  i420_no_v.plane[2] = nullptr;
  RawBuffer i420_short_stride = I420(i420);
  i420_short_stride.stride[0] = 100;
  const Case cases[] = {
      {"BGRA without pixels", no_plane, 320, 240},
      {"I420 without Y", i420_no_y, 320, 240},
      {"I420 without V", i420_no_v, 320, 240},
      {"I420 rows longer than the stride", i420_short_stride, 320, 240},
      {"I420 larger than the encoder", I420(big), 640, 480},
      {"zero width", Bgra(bgra), 0, 240},
      {"negative height", Bgra(bgra), 320, -240},
  };
  Session session(320, 240);
  session.Open();
  for (const Case& c : cases) {
    session.manager.ClearLog();
    EXPECT_LT(session.thread.WriteVideoFrame(c.picture, c.width, c.height), 0) << c.name;
    EXPECT_TRUE(session.manager.Logged(4, "castvault::VideoEncodeThread::WriteVideoFrame"))
        << c.name;
  }
  // None of them reached the encoder or the stream clock; a good picture
  // still encodes.
  EXPECT_EQ(session.manager.Count("TrySyncStreamStart ts:"), 0);
  PushUntil(session, 1, 320, 240, [&](int) { return Bgra(bgra); });
}

TEST(VideoEncodeThread, WithoutAnEncoderEveryPictureIsRefused) {
  Session never_opened(320, 240);
  std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
  EXPECT_LT(never_opened.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
  EXPECT_TRUE(never_opened.manager.Logged(
      4, "castvault::VideoEncodeThread::WriteVideoFrame no encoder open"));

  Session destroyed(320, 240);
  destroyed.Open();
  destroyed.thread.Destroy();
  EXPECT_TRUE(destroyed.manager.Logged(3, "castvault::VideoEncodeThread::Destroy"));
  EXPECT_LT(destroyed.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
}

TEST(VideoEncodeThread, ReorderDistanceOutsideTheQueueIsMendedAndLogged) {
  struct Case {
    const char* name;
    int64_t pts, dts;           // encoder counters of the first frame out
    size_t pts_like_packet;     // the first packet's pts is that packet's time
  };
  const Case cases[] = {
      {"distance past the newest picture", 7, 0, 2},  // three queued: the newest
      {"negative distance", 0, 3, 0},                  // the oldest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<videotest::FakeScript>();
    script->outputs = {{0}, {0}, {64, c.pts, c.dts, 1}, {64, 1, 1}, {64, 2, 2}};
    FactoryOverride fake = FakeFor(EncoderKind::kSoftware, script, 64, 32);
    Session session(64, 32);
    session.Open();
    std::vector<uint8_t> pixels = videotest::MakeBgraCells(64, 32);
    for (int i = 0; i < 5; ++i) {
      const int expected = i < 2 ? 0 : 64;
      EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 64, 32), expected) << i;
    }
    const auto& packets = session.manager.packets;
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0]->pts, packets[c.pts_like_packet]->dts);
    EXPECT_LT(packets[0]->dts, packets[1]->dts);
    EXPECT_LT(packets[1]->dts, packets[2]->dts);
    EXPECT_TRUE(packets[0]->keyframe);
    EXPECT_TRUE(session.manager.Logged(3, "reorder distance"));
  }
}

// An encoder with B-frames (a reorder depth) names the picture of each
// frame: packets carry that picture's time, and decode times run the picture
// times one frame behind.
TEST(VideoEncodeThread, FramesOfAnEncoderThatReordersCarryTheirPicturesTimes) {
  auto script = std::make_shared<videotest::FakeScript>();
  script->reorder_depth = 1;
  // Output in decode order I0 P2 B1 P4 B3 after two pictures of lag.
  script->outputs = {{0},        {0},        {64, 0, 0, 1}, {64, 2, 1},
                     {64, 1, 2}, {64, 4, 3}, {64, 3, 4}};
  FactoryOverride fake = FakeFor(EncoderKind::kSoftware, script, 64, 32);
  Session session(64, 32, /*mode=*/0, /*fps=*/30);
  session.Open();
  EXPECT_TRUE(session.manager.Logged(3, "encoder reorders frames, depth 1"));
  std::vector<uint8_t> pixels = videotest::MakeBgraCells(64, 32);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 64, 32), i < 2 ? 0 : 64) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto& packets = session.manager.packets;
  ASSERT_EQ(packets.size(), 5u);
  // Pictures went in in order, so their times do: the reference out second
  // shows a later picture than the B-frame behind it.
  EXPECT_LT(packets[0]->pts, packets[2]->pts);  // picture 0 before picture 1
  EXPECT_LT(packets[2]->pts, packets[1]->pts);  // 1 before 2
  EXPECT_LT(packets[1]->pts, packets[4]->pts);  // 2 before 3
  EXPECT_LT(packets[4]->pts, packets[3]->pts);  // 3 before 4
  // Decode times: picture k - 1's time for the k-th frame, a frame interval
  // before picture 0 for the first.
  EXPECT_EQ(packets[0]->dts, packets[0]->pts - 33);
  EXPECT_EQ(packets[1]->dts, packets[0]->pts);
  EXPECT_EQ(packets[2]->dts, packets[2]->pts);
  EXPECT_EQ(packets[3]->dts, packets[1]->pts);
  EXPECT_EQ(packets[4]->dts, packets[4]->pts);
  EXPECT_TRUE(packets[0]->keyframe);
  EXPECT_FALSE(session.manager.Logged(3, "reorder distance"));
  EXPECT_FALSE(session.manager.Logged(4, "pkt->dts > pkt->pts"));
  EXPECT_FALSE(session.manager.Logged(3, "===m_LastDTS >= pkt->dts==="));
}

TEST(VideoEncodeThread, FrameWithoutAPacketIsDroppedAndTheNextOneGoesOn) {
  struct Case {
    const char* name;
    videotest::FakeOutput output;
  };
  const Case cases[] = {
      {"packet cannot be allocated", {INT_MAX, 0, 0, 1, /*payload=*/true}},
      {"encoder gave no payload", {100, 0, 0, 1, /*payload=*/false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<videotest::FakeScript>();
    script->outputs = {c.output, {64, 1, 1}};
    FactoryOverride fake = FakeFor(EncoderKind::kSoftware, script, 64, 32);
    Session session(64, 32);
    session.Open();
    std::vector<uint8_t> pixels = videotest::MakeBgraCells(64, 32);
    EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 64, 32), 0);
    EXPECT_TRUE(session.manager.Logged(4, "dropped"));
    EXPECT_TRUE(session.manager.packets.empty());
    EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 64, 32), 64);
    ASSERT_EQ(session.manager.packets.size(), 1u);
    EXPECT_EQ(session.manager.packets[0]->size, 64);
  }
}

// ---------------------------------------------------------------------------
// Encoder selection

std::string Dims(const char* format) {
  char text[256];
  std::snprintf(text, sizeof(text), format, 320, 240, 30);
  return text;
}

TEST(VideoEncodeThread, HardwareModesWithoutTheirAdapterFallBackToX264) {
  struct Case {
    int mode;
    std::vector<std::string> lines;
    size_t status_calls;
  };
  const Case cases[] = {
      {2,
       {Dims("Start D3D11 NVidia Hardware H264 Encoder width:%d height:%d fps:%d"),
        // No adapter here: the NVIDIA adapter cannot make its own device.
        " CreateD3D11 failed",
        Dims("D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:%d height:%d "
             "fps:%d"),
        "NvEncoderD3D11Wrapper::Destory",
        // Nor is there a CUDA driver for the CUDA encoder that comes next.
        "LoadLibrary \"nvcuda.dll\" failed!", "cuInit error:0x3e7\n", "Failed to initialize CUDA",
        "Init: Not Support hardware enc, switch to x264 software enc one"},
       1},
      // The Quick Sync probe beside this program finds no adapter to report
      // on a machine without any, and prints nothing.
      {4,
       {"Start Intel H264 Encoder: 4 width:320 height:240 fps:30",
        "Seems the sqv test subprocess crashed.",
        "EncodeCommon::IntelEncoder::StartEncode Can not find Intel GPU",
        Dims("INTLE D3D11 ENCODE FAILED.Try to Start X264 Encoder width:%d height:%d fps:%d"),
        "IntelQSVEncoder::Destory"},
       0},
      // No adapter here: the AMD adapter cannot make its own device either.
      {6,
       {Dims("Start AMD Hardware H264 Encoder width:%d height:%d fps:%d"),
        "AMDHWEncoder::InitD3D11 CreateD3D11 failed",
        Dims("AMD ENCODE FAILED.Try to Start X264 Encoder width:%d height:%d fps:%d"),
        "AMDHWEncoder::Destory"},
       0},
      {0, {Dims("Start Software Encoder width:%d height:%d fps:%d")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    Session session(320, 240, c.mode);
    session.thread.InitEncoder(nullptr, nullptr, 2, 128000, false, 48000);
    EXPECT_EQ(session.manager.ChainTexts(), c.lines);
    ASSERT_EQ(session.manager.status.size(), c.status_calls);
    if (c.status_calls) {
      EXPECT_EQ(session.manager.status[0], std::make_tuple(std::string("Nvidia"), false, false));
    }
    EXPECT_EQ(session.thread.m_iEncMode, 0);
    EXPECT_FALSE(session.thread.IsD3D11Active());
    ASSERT_GE(session.manager.sps.size(), 8u);
    EXPECT_EQ(session.manager.sps[4] & 0x1F, 7);
    session.thread.Start();
    std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
    PushUntil(session, 1, 320, 240, [&](int) { return Bgra(pixels); });
  }
}

TEST(VideoEncodeThread, SoftwareEncoderThatCannotOpenLeavesNoEncoderAndNoHeader) {
  Session session(/*width=*/0, /*height=*/0, /*mode=*/0);
  testing::internal::CaptureStdout();
  session.thread.InitEncoder(nullptr, nullptr, 2, 128000, false, 48000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The refusal goes to the log, not to standard output.
  EXPECT_EQ(session.manager.ChainTexts(),
            (std::vector<std::string>{"Start Software Encoder width:0 height:0 fps:30",
                                      "x264_encoder_open error !"}));
  EXPECT_TRUE(session.manager.sps.empty());
  std::vector<uint8_t> pixels(64 * 4);
  EXPECT_LT(session.thread.WriteVideoFrame(Bgra(pixels), 8, 8), 0);
}

TEST(VideoEncodeThread, HardwareAdaptersAreOpenedAndFallBackInTheirOrder) {
  struct Case {
    const char* name;
    int mode;
    EncoderKind kind;
    int init_d3d11_result;
    int init_result;
    bool driver_outdated;
    std::vector<std::string> lines;
    std::vector<std::string> calls;  // on the first encoder
    std::vector<std::tuple<std::string, bool, bool>> status;
    bool d3d11_active;
    int final_mode;
    bool fake_headers;  // false: x264's
  };
  const std::string amd = Dims("Start AMD Hardware H264 Encoder width:%d height:%d fps:%d");
  const std::string nv = Dims("Start D3D11 NVidia Hardware H264 Encoder width:%d height:%d fps:%d");
  const Case cases[] = {
      {"AMD texture path", 6, EncoderKind::kAmdAmf, 0, -1, false, {amd}, {"InitD3D11"}, {}, true,
       6, true},
      {"AMD memory retry after -2", 6, EncoderKind::kAmdAmf, -2, 0, false,
       {amd, "AMD D3D11 ENCODE FAILED,Try use CPU YUV420P:-2"},
       {"InitD3D11", "Destory", "Init"}, {}, false, 6, true},
      {"AMD -2 then memory fails", 6, EncoderKind::kAmdAmf, -2, -1, false,
       {amd, "AMD D3D11 ENCODE FAILED,Try use CPU YUV420P:-2",
        Dims("AMD ENCODE FAILED.Try to Start X264 Encoder width:%d height:%d fps:%d")},
       {"InitD3D11", "Destory", "Init", "Destory"}, {}, false, 0, false},
      {"AMD -1 skips the memory retry", 6, EncoderKind::kAmdAmf, -1, 0, false,
       {amd, Dims("AMD ENCODE FAILED.Try to Start X264 Encoder width:%d height:%d fps:%d")},
       {"InitD3D11", "Destory"}, {}, false, 0, false},
      {"NVIDIA texture path", 2, EncoderKind::kNvidiaD3D11, 0, -1, false, {nv}, {"InitD3D11"},
       {{"Nvidia", true, false}}, true, 2, true},
      {"NVIDIA outdated driver", 2, EncoderKind::kNvidiaD3D11, -1, -1, true,
       {nv,
        Dims("D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:%d height:%d "
             "fps:%d"),
        // The CUDA encoder comes next and finds no CUDA driver here.
        "LoadLibrary \"nvcuda.dll\" failed!", "cuInit error:0x3e7\n", "Failed to initialize CUDA",
        "Init: Not Support hardware enc, switch to x264 software enc one"},
       {"InitD3D11", "Destory"}, {{"Nvidia", false, true}}, false, 0, false},
      {"Intel texture path", 4, EncoderKind::kIntelQsv, 0, -1, false,
       {"Start Intel H264 Encoder: 4 width:320 height:240 fps:30"}, {"InitD3D11"}, {}, true, 4,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<videotest::FakeScript>();
    script->init_d3d11_result = c.init_d3d11_result;
    script->init_result = c.init_result;
    script->driver_outdated = c.driver_outdated;
    FactoryOverride fake = FakeFor(c.kind, script, 320, 240);
    Session session(320, 240, c.mode);
    session.thread.InitEncoder(nullptr, nullptr, 2, 128000, false, 48000);
    EXPECT_EQ(session.manager.ChainTexts(), c.lines);
    EXPECT_EQ(script->calls, c.calls);
    // Own device and texture copies on Windows 10 and later (this platform
    // reports 10), never for Quick Sync.
    EXPECT_EQ(script->shared_copy, std::vector<bool>{c.mode != 4});
    EXPECT_EQ(session.manager.status, c.status);
    EXPECT_EQ(session.thread.IsD3D11Active(), c.d3d11_active);
    EXPECT_EQ(session.thread.m_iEncMode, c.final_mode);
    ASSERT_GE(session.manager.sps.size(), 8u);
    const bool fake_sps = session.manager.sps[8] == 0xAC && session.manager.sps[9] == 0x2B;
    EXPECT_EQ(fake_sps, c.fake_headers);
  }
}

TEST(VideoEncodeThread, NvidiaFallsBackToTheCudaEncoderForMemoryInput) {
  auto d3d11 = std::make_shared<videotest::FakeScript>();
  d3d11->init_d3d11_result = -1;
  d3d11->driver_outdated = true;
  auto cuda = std::make_shared<videotest::FakeScript>();
  cuda->init_result = 0;
  FactoryOverride fake_d3d11 = FakeFor(EncoderKind::kNvidiaD3D11, d3d11, 320, 240);
  FactoryOverride fake_cuda = FakeFor(EncoderKind::kNvidiaCuda, cuda, 320, 240);
  Session session(320, 240, /*mode=*/2);
  session.thread.InitEncoder(nullptr, nullptr, 2, 128000, false, 48000);
  EXPECT_EQ(d3d11->calls, (std::vector<std::string>{"InitD3D11", "Destory"}));
  EXPECT_EQ(cuda->calls, std::vector<std::string>{"Init"});
  EXPECT_EQ(session.manager.status,
            (std::vector<std::tuple<std::string, bool, bool>>{{"Nvidia", false, true}}));
  EXPECT_FALSE(session.thread.IsD3D11Active());
  EXPECT_EQ(session.thread.m_iEncMode, 2);
  EXPECT_FALSE(session.manager.Logged(3, "Init: Not Support hardware enc"));
}

}  // namespace

namespace {

// A hardware encoder whose Encode can be made to hang until released, as a
// runtime call on a device that stopped answering. It records on which
// thread it was closed and deleted.
struct HangingDevice {
  std::mutex mutex;
  std::condition_variable changed;
  bool hang = false;      // guarded by mutex
  bool released = false;  // guarded by mutex
  bool in_call = false;   // guarded by mutex
  bool closed = false;    // guarded by mutex
  bool deleted = false;   // guarded by mutex
  bool closed_in_call = false;  // Destory ran while a call was in progress
  std::thread::id closed_on;
};

class HangingEncoder final : public VideoEncoder {
 public:
  HangingEncoder(std::shared_ptr<HangingDevice> device, EncodeCommon::LogFunction log,
                 void* log_user)
      : device_(std::move(device)), log_(log), log_user_(log_user), planes_(320 * 240 * 3 / 2) {}
  ~HangingEncoder() override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->deleted = true;
    device_->changed.notify_all();
  }
  int Init(int, int, int, int, int, int, int, int, int) override { return 0; }
  int GenerateHeaders() override { return 0; }
  int Encode(bool, std::shared_ptr<FramePacket>*) override {
    std::unique_lock<std::mutex> lock(device_->mutex);
    device_->in_call = true;
    device_->changed.wait(lock, [&] { return !device_->hang || device_->released; });
    device_->in_call = false;
    return 0;
  }
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override {
    *sps = sps_;
    *sps_size = sizeof(sps_);
    *pps = pps_;
    *pps_size = sizeof(pps_);
  }
  void GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride, uint8_t** v,
                      int* v_stride) override {
    *y = planes_.data();
    *u = *y + 320 * 240;
    *v = *u + 160 * 120;
    *y_stride = 320;
    *u_stride = *v_stride = 160;
  }
  void GetEncodedFrame(uint8_t**, int64_t*, int64_t*, int*, int*) override {}
  void Destory() override {
    if (log_) log_(3, "HangingEncoder::Destory", log_user_);
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->closed = true;
    device_->closed_in_call = device_->in_call;
    device_->closed_on = std::this_thread::get_id();
  }
  const char* StatusVendor() const override { return "Nvidia"; }

 private:
  std::shared_ptr<HangingDevice> device_;
  EncodeCommon::LogFunction log_;
  void* log_user_;
  std::vector<uint8_t> planes_;
  uint8_t sps_[10] = {0, 0, 0, 6, 0x67, 77, 0x40, 31, 0xAC, 0x2B};
  uint8_t pps_[8] = {0, 0, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
};

}  // namespace

// A call into a hardware encoder that does not return holds the picture
// thread only up to the bound: the encoder counts as lost, later pictures are
// refused at once, Destroy does not wait for the call, and the encoder is
// neither closed nor freed under it: it is closed on its own thread once the
// call returns, and its lines no longer reach the owner by then.
TEST(VideoEncodeThread, ACallThatDoesNotReturnIsLeftToItsThreadAndNothingIsFreedUnderIt) {
  auto device = std::make_shared<HangingDevice>();
  // No host device: the Direct3D 11 NVIDIA encoder cannot open, and the chain
  // takes the memory-input NVIDIA encoder next.
  FactoryOverride cuda(EncoderKind::kNvidiaCuda,
                       [device](EncodeCommon::LogFunction log, void* user) {
                         return castvault::VideoEncoderPtr(new HangingEncoder(device, log, user));
                       });
  Session session(320, 240, /*mode=*/2);
  session.Open();
  std::vector<uint8_t> pixels(320 * 240 * 4, 90);
  EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), 0);
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->hang = true;
  }
  const auto begins = std::chrono::steady_clock::now();
  EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), -1);
  const auto held = std::chrono::steady_clock::now() - begins;
  EXPECT_GE(held, std::chrono::milliseconds(castvault::kDeviceCallBoundMs));
  EXPECT_LT(held, std::chrono::milliseconds(castvault::kDeviceCallBoundMs + 500));
  EXPECT_TRUE(session.thread.IsEncoderLost());
  EXPECT_EQ(session.manager.Count("the Nvidia encoder did not answer within 1500 ms"), 1);
  EXPECT_EQ(session.manager.Count("the Nvidia encoder was lost mid-stream"), 1);
  const auto refused_begins = std::chrono::steady_clock::now();
  EXPECT_EQ(session.thread.WriteVideoFrame(Bgra(pixels), 320, 240), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - refused_begins, std::chrono::milliseconds(100));

  const auto destroy_begins = std::chrono::steady_clock::now();
  session.thread.Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - destroy_begins, std::chrono::milliseconds(100));
  EXPECT_EQ(session.manager.Count("is still in a call it began more than 1500 ms"), 1);
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    EXPECT_TRUE(device->in_call);
    EXPECT_FALSE(device->closed);
    EXPECT_FALSE(device->deleted);
    device->released = true;
    device->changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(device->mutex);
    ASSERT_TRUE(device->changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return device->deleted; }));
    EXPECT_TRUE(device->closed);
    EXPECT_FALSE(device->closed_in_call);
    EXPECT_NE(device->closed_on, std::this_thread::get_id());
  }
  EXPECT_EQ(session.manager.Count("HangingEncoder::Destory"), 0);
}
