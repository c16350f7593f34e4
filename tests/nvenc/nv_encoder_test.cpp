// EncodeCommon::NVEncoder and its adapter NvEncoderD3D11Wrapper over the
// stand-in runtime: preset choice, the marker files of very wide frames, the
// frame type of access units, the output delay and the shared-texture cache,
// the log lines, and the adapter's own rules.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "EncodeCommon/d3d11/SharedTextureCache.h"
#include "EncodeCommon/nvidia/NVEncoder.h"
#include "video/NvEncoderD3D11Wrapper.h"
#include "common/Probe.h"
#include "nvenc/NvencTestSupport.h"
#include "platform/Platform.h"

namespace {

using EncodeCommon::FrameTypeFromNal;
using EncodeCommon::NVEncoder;
using nvenctest::NvidiaMachine;
using nvenctest::ScopedEnv;

// Keeps every line the encoder logs.
class LinesLog : public EncodeCommon::ILog {
 public:
  // Formats into a 2048-byte stack buffer, so vsnprintf cuts a longer line. The lock is taken only
  // to append, and the returned string is the text as stored.
  std::string Log(int level, const char* format, ...) override {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(level, buffer);
    return buffer;
  }
  // Both the level and the whole text must match: a line that differs by one character, or was
  // logged at another level, does not count.
  bool Has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::pair<int, std::string>& line) {
      return line.first == level && line.second == text;
    });
  }
  // Counts lines that start with the prefix, at any level: rfind from position 0 can only match at
  // the start.
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.second.rfind(prefix, 0) == 0;
    }));
  }
  // Returns a copy taken under the lock, so a caller can read it while another thread logs.
  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Traced cases: below 1920 wide, or 1920 below 60 fps, give P1. 1920 at 60 gives P2. 2560 and 3440
// give P3 at either rate.
TEST(NvPreset, ChosenFromWidthAndRate) {
  struct Case {
    uint32_t width, fps;
    const char* name;
  };
  const Case cases[] = {
      {1280, 60, "NV_ENC_PRESET_P1_GUID"}, {1920, 30, "NV_ENC_PRESET_P1_GUID"},
      {1920, 59, "NV_ENC_PRESET_P1_GUID"}, {1920, 60, "NV_ENC_PRESET_P2_GUID"},
      {2560, 30, "NV_ENC_PRESET_P3_GUID"}, {2560, 60, "NV_ENC_PRESET_P3_GUID"},
      {3440, 30, "NV_ENC_PRESET_P3_GUID"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(EncodeCommon::NvPresetName(EncodeCommon::ChooseNvPreset(c.width, c.fps)), c.name)
        << c.width << "x" << c.fps;
  }
}

// Only P1 to P5 have names here. P6, and a GUID that is not a preset at all, both map to
// "unknown".
TEST(NvPreset, NamesOfTheTable) {
  EXPECT_STREQ(EncodeCommon::NvPresetName(NV_ENC_PRESET_P4_GUID), "NV_ENC_PRESET_P4_GUID");
  EXPECT_STREQ(EncodeCommon::NvPresetName(NV_ENC_PRESET_P5_GUID), "NV_ENC_PRESET_P5_GUID");
  EXPECT_STREQ(EncodeCommon::NvPresetName(NV_ENC_PRESET_P6_GUID), "unknown");
  EXPECT_STREQ(EncodeCommon::NvPresetName(NV_ENC_CODEC_H264_GUID), "unknown");
}

// twopassenc stays present throughout, while enableaq is created or removed in each case. At 3439
// neither switch is read even with both markers; at 3440 two-pass follows the file and AQ follows
// enableaq.
TEST(NvPreset, MarkerFilesAreReadOnlyForVeryWideFrames) {
  testutil::TempDir dir;
  std::ofstream(dir.File("twopassenc")).put('1');
  struct Case {
    uint32_t width;
    bool aq_marker;
    bool two_pass, aq;
  };
  const Case cases[] = {
      {2560, false, false, false}, {3439, true, false, false}, {3440, false, true, false},
      {3440, true, true, true},    {5120, true, true, true},
  };
  for (const Case& c : cases) {
    if (c.aq_marker) {
      // mkdir on an existing directory just fails, as does rmdir on a missing one, so consecutive
      // cases may repeat either branch.
      mkdir(dir.File("enableaq").c_str(), 0700);  // a directory counts too
    } else {
      rmdir(dir.File("enableaq").c_str());
    }
    const EncodeCommon::NvTuningSwitches switches =
        EncodeCommon::ReadNvTuningSwitches(c.width, dir.path() + "/");
    EXPECT_EQ(switches.two_pass, c.two_pass) << c.width;
    EXPECT_EQ(switches.enable_aq, c.aq) << c.width;
  }
  // Removes the marker left by the last case.
  rmdir(dir.File("enableaq").c_str());
}

// frame_type is 3 for an IDR slice, 1 for a slice with nonzero nal_ref_idc, and 4 for one with
// zero. ref_level is nal_ref_idc, bits 5-6 of the header byte (0x65 gives 3, 0x41 gives 2), and
// nal_type is the low 5 bits. Three- and four-byte start codes both count; without a slice the
// first unit found is reported (SPS gives 0, 3, 7).
TEST(FrameTypeFromNal, TableOfAccessUnits) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t frame_type, ref_level, nal_type;
  };
  const Case cases[] = {
      {"AUD, SPS, PPS, IDR",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,
        0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00},
       3, 3, 5},
      {"IDR slice", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}, 3, 3, 5},
      {"reference P slice", {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x00}, 1, 2, 1},
      {"non-reference slice", {0, 0, 1, 0x01, 0x9E, 0x02, 0x00}, 4, 0, 1},
      {"AUD then P", {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9A, 0x00}, 1, 2, 1},
      {"SPS and PPS only", {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80}, 0, 3, 7},
      {"SEI", {0, 0, 0, 1, 0x06, 0x05, 0x10, 0x00}, 0, 0, 6},
      {"no start code", {0x65, 0x88, 0x84, 0x00, 0x01}, 0, 0, 0},
      {"empty", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Outputs start at -1, so a case where nothing is written shows -1 rather than a plausible
    // zero.
    int32_t frame_type = -1, ref_level = -1, nal_type = -1;
    FrameTypeFromNal(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &frame_type, &ref_level,
                     &nal_type);
    EXPECT_EQ(frame_type, c.frame_type) << c.what;
    EXPECT_EQ(ref_level, c.ref_level) << c.what;
    EXPECT_EQ(nal_type, c.nal_type) << c.what;
  }
  // 30 is the full length of the first case; with all three outputs null the call must only avoid
  // writing.
  FrameTypeFromNal(cases[0].bytes.data(), 30, nullptr, nullptr, nullptr);  // null outs: nothing
}

class NvEncoderTest : public NvidiaMachine {
 protected:
  // Below 1920 wide, so the start picks P1 and reads no marker files.
  static constexpr uint32_t kWidth = 192;
  static constexpr uint32_t kHeight = 128;

  // The host texture is created shared, so that handle_ can be opened by the encoder's own device
  // in shared-copy mode.
  void SetUp() override {
    NvidiaMachine::SetUp();
    host_texture_ = nvenctest::MakeBgraTexture(gpu_.device.Get(), kWidth, kHeight,
                                               videotest::MakeBgraCells(kWidth, kHeight),
                                               /*shared=*/true);
    ASSERT_TRUE(host_texture_);
    handle_ = d3d11test::SharedHandleOf(host_texture_.Get());
  }
  // The adapter's own device in shared-copy mode (a second device on the
  // NVIDIA adapter).
  EncodeCommon::HWStartResult Start(NVEncoder* encoder, bool shared_copy, uint32_t width = kWidth,
                                    uint32_t height = kHeight) {
    // In shared-copy mode the encoder gets a device separate from gpu_, so pictures must cross
    // devices by handle; otherwise it runs on the host's device itself.
    if (shared_copy) {
      own_ = d3d11test::MakeDevice(0);
    } else {
      own_ = gpu_;
    }
    // 30 fps, 800000 bit/s and a GOP of 30, as the start log line checked below reports them.
    return encoder->StartEncode(own_.device, own_.context,
                                EncodeCommon::MakeHWStartParams(width, height, 30, 800000, 30, shared_copy));
  }

  LinesLog log_;
  d3d11test::DeviceAndContext own_;
  d3d11sw::ComPtr<ID3D11Texture2D> host_texture_;
  uint32_t handle_ = 0;
};

TEST_F(NvEncoderTest, StartLogsAndReportsNvidia) {
  NVEncoder encoder(&log_);
  const EncodeCommon::HWStartResult result = Start(&encoder, /*shared_copy=*/false);
  EXPECT_EQ(result.vendor_code, 1);
  EXPECT_EQ(result.api_code, 2);
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.driver_outdated);
  EXPECT_TRUE(log_.Has(3, "EncodeCommon::NVEncoder::StartEncode Format:ARGB gop_size:30 width=192 "
                          "height=128 fps:30 bitrate:800000"));
  EXPECT_TRUE(log_.Has(3, "EncodeCommon::NVEncoder::StartEncode Use present:NV_ENC_PRESET_P1_GUID "
                          "OpenTwoPassEncode:0 EnableAQ:0 <AutoSelect:1>"));
  // Each parameter set comes with its 4-byte start code, so byte 4 is the NAL header: type 7 for
  // the SPS and 8 for the PPS.
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int32_t sps_size = 0, pps_size = 0;
  encoder.GetSpsAndPps(&sps, &sps_size, &pps, &pps_size);
  ASSERT_GT(sps_size, 5);
  ASSERT_GT(pps_size, 4);
  EXPECT_EQ(sps[4] & 31, 7);
  EXPECT_EQ(pps[4] & 31, 8);
  // All-null outputs must be accepted without any write.
  encoder.GetSpsAndPps(nullptr, nullptr, nullptr, nullptr);
  encoder.StopEncode();
  // A second stop, after the session is gone, must do nothing.
  encoder.StopEncode();  // safe twice
}

TEST_F(NvEncoderTest, WideFramesReadTheMarkersBesideTheHostExecutable) {
  // The marker is read from the host executable's directory, not the working directory. Removal
  // deletes the file even when an assertion returns early.
  const std::string marker = platform::HostExecutableDir() + "/twopassenc";
  struct Removal {
    std::string path;
    ~Removal() { unlink(path.c_str()); }
  } removal{marker};
  std::ofstream(marker).put('1');
  // Both widths pick P3 at 1440 lines, but only 3440 reaches the width at which twopassenc is
  // read, so OpenTwoPassEncode is 1 only there.
  for (uint32_t width : {2560u, 3440u}) {
    LinesLog log;
    NVEncoder encoder(&log);
    EXPECT_TRUE(Start(&encoder, false, width, 1440).success) << width;
    const std::string expected = std::string("EncodeCommon::NVEncoder::StartEncode Use present:NV_ENC_PRESET_P3_GUID ") +
                                 "OpenTwoPassEncode:" + (width >= 3440 ? "1" : "0") + " EnableAQ:0 <AutoSelect:1>";
    EXPECT_TRUE(log.Has(3, expected)) << width;
    encoder.StopEncode();
  }
}

TEST_F(NvEncoderTest, OutdatedDriverFailsTheStartAndSaysSo) {
  // With this variable set, the start fails as an outdated driver. The result, the encoder's own
  // flag and the upgrade line all report it, and vendor_code still names the vendor.
  ScopedEnv driver("CASTVAULT_NVENC_MAX_VERSION", "0x9F");
  NVEncoder encoder(&log_);
  const EncodeCommon::HWStartResult result = Start(&encoder, false);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.driver_outdated);
  EXPECT_EQ(result.vendor_code, 1);
  EXPECT_TRUE(encoder.driver_outdated());
  EXPECT_TRUE(log_.Has(3, "EncodeCommon::NVEncoder::StartEncode LoadNvEncApi failed"));
  EXPECT_TRUE(log_.Has(3, "EncodeCommon::NVEncoder::StartEncode Current Driver Version does not support "
                          "this NvEncodeAPI version, please upgrade driver"));
}

TEST_F(NvEncoderTest, FailedSessionOpenIsNotAnOutdatedDriver) {
  // A session that fails to open logs the same LoadNvEncApi failure, but it must not count as an
  // outdated driver or log the upgrade line.
  ScopedEnv open("CASTVAULT_NVENC_OPEN", "fail");
  NVEncoder encoder(&log_);
  const EncodeCommon::HWStartResult result = Start(&encoder, false);
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.driver_outdated);
  EXPECT_TRUE(log_.Has(3, "EncodeCommon::NVEncoder::StartEncode LoadNvEncApi failed"));
  EXPECT_EQ(log_.Count("EncodeCommon::NVEncoder::StartEncode Current Driver"), 0);
}

// A picture the encoder does not take is refused (-1), so that its time is
// not queued, with a line per reason; repeats of one reason are logged once
// in 300.
TEST_F(NvEncoderTest, InputErrorsAreRefusedWithTheirLines) {
  NVEncoder encoder(&log_);
  std::shared_ptr<FramePacket> packet;
  // A call before StartEncode is refused as number 1 in the line.
  EXPECT_EQ(encoder.EncodeGPUFrame(host_texture_.Get(), handle_, false, &packet), -1);
  EXPECT_TRUE(log_.Has(4, "EncodeCommon::NVEncoder::EncodeGPUFrame===Init Encoder first=== [1 refused]"));
  ASSERT_TRUE(Start(&encoder, /*shared_copy=*/true).success);
  // Three null handles in shared-copy mode are refusals 2 to 4. Only the first of them logs; the
  // repeats fall within the once-in-300 window.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(encoder.EncodeGPUFrame(host_texture_.Get(), 0, false, &packet), -1);
  }
  EXPECT_TRUE(log_.Has(4, "EncodeCommon::NVEncoder::EncodeGPUFrame===TexHandle IS NULL=== [2 refused]"));
  EXPECT_EQ(log_.Count("EncodeCommon::NVEncoder::EncodeGPUFrame===TexHandle IS NULL==="), 1);
  // The refusal counter is shared across reasons, so after four refusals the failed open is number
  // 5.
  EXPECT_EQ(encoder.EncodeGPUFrame(nullptr, 0xDEAD, false, &packet), -1) << "a handle that does not open";
  EXPECT_TRUE(log_.Has(4, "EncodeCommon::NVEncoder::EncodeGPUFrame===OpenSharedHandle failed=== [5 refused]"));
  EXPECT_EQ(encoder.shared_texture_count(), 0u) << "a handle that failed is not kept";
  EXPECT_FALSE(packet);
}

// The encoder holds back three pictures: calls 0 to 2 return 0 and no packet, and each call i from
// 3 on returns the packet of frame i - 3.
TEST_F(NvEncoderTest, SharedHandleOpensOneTextureAndTheFourthFrameGivesTheFirst) {
  NVEncoder encoder(&log_);
  ASSERT_TRUE(Start(&encoder, /*shared_copy=*/true).success);
  std::vector<std::vector<uint8_t>> units;
  std::vector<int64_t> pts;
  for (int i = 0; i < 9; ++i) {
    std::shared_ptr<FramePacket> packet;
    const int32_t size = encoder.EncodeGPUFrame(nullptr, handle_, /*force_idr=*/i == 5, &packet);
    // Frames a few ms apart, as a host's are: a frame stamped in the first
    // frame's millisecond has input timestamp 0 too, and its packet then
    // takes the clock of the call that returns it.
    platform::SleepMs(5);
    if (i < 3) {
      EXPECT_EQ(size, 0) << "frame " << i;
      EXPECT_FALSE(packet);
      continue;
    }
    ASSERT_GT(size, 0) << "frame " << i;
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size, size);
    int64_t dts = -1, p = -1;
    int32_t key = -1;
    encoder.GetPacketInfo(&dts, &p, &key);
    EXPECT_EQ(dts, p);
    // The keyframes are frame 0, returned at call 3, and frame 5, forced as IDR and returned at
    // call 8.
    EXPECT_EQ(key, (i == 3 || i == 8) ? 1 : 0) << "packet of frame " << i - 3;
    pts.push_back(p);
    units.emplace_back(packet->data, packet->data + size);
  }
  // Nine calls with one handle opened a single cached texture.
  EXPECT_EQ(encoder.shared_texture_count(), 1u);
  std::shared_ptr<FramePacket> packet;
  // A second host texture: a second entry.
  d3d11sw::ComPtr<ID3D11Texture2D> other = nvenctest::MakeBgraTexture(
      gpu_.device.Get(), kWidth, kHeight, videotest::MakeBgraCells(kWidth, kHeight, 8), true);
  encoder.EncodeGPUFrame(nullptr, d3d11test::SharedHandleOf(other.Get()), false, &packet);
  EXPECT_EQ(encoder.shared_texture_count(), 2u);
  // Every packet carries the stamp its own frame went in with (the frame
  // clock, 0 for the first frame), growing with the clock.
  ASSERT_GE(pts.size(), 3u);
  EXPECT_EQ(pts[0], 0) << "the first frame's stamp, not the clock of the call that returned it";
  EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
  EXPECT_GT(pts.back(), pts[1]);
  // The packets decode into the host's picture (BT.709 limited range).
  const auto pictures = nvenctest::DecodeAnnexB(units);
  ASSERT_EQ(pictures.size(), units.size());
  const videotest::Rgb red = videotest::kCellColours[0];
  const videotest::YuvColour expected = nvenctest::ExpectedYuv709(red);
  // Takes the mean of an 8x8 block at (20, 28) in the last picture, expected in the first cell's
  // colour. Luma and red-difference chroma must be within 4 levels.
  const videotest::YuvColour got = pictures.back().Mean(kWidth / 8 - 4, kHeight / 4 - 4, 8, 8);
  EXPECT_NEAR(got.y, expected.y, 4);
  EXPECT_NEAR(got.v, expected.v, 4);
  // The host pushes only its first texture from now on: the second one's
  // entry is closed after a while, not kept for the session's life.
  for (uint64_t i = 0; i <= EncodeCommon::SharedTextureCache::kIdlePictures; ++i) {
    ASSERT_GE(encoder.EncodeGPUFrame(nullptr, handle_, false, &packet), 0) << i;
  }
  EXPECT_EQ(encoder.shared_texture_count(), 1u);
  encoder.StopEncode();
  EXPECT_EQ(encoder.shared_texture_count(), 0u);
}

TEST_F(NvEncoderTest, LongTimeNoDataAfterAGapOfOutput) {
  NVEncoder encoder(&log_);
  ASSERT_TRUE(Start(&encoder, /*shared_copy=*/false).success);
  std::shared_ptr<FramePacket> packet;
  // The first output may follow another test's by any time: count from it.
  for (int i = 0; i < 4; ++i) encoder.EncodeGPUFrame(host_texture_.Get(), 0, false, &packet);
  ASSERT_TRUE(packet);
  const char kLine[] = "EncodeCommon::NVEncoder::EncodeGPUFrame===Long Time No Data.DeltaTime[";
  const int before = log_.Count(kLine);
  // 150 ms pass without output before the next call. The logged line states the gap in ms after
  // '['.
  platform::SleepMs(150);
  encoder.EncodeGPUFrame(host_texture_.Get(), 0, false, &packet);
  ASSERT_EQ(log_.Count(kLine), before + 1);
  {
    const auto line = log_.lines().back();
    ASSERT_NE(line.second.find("Long Time No Data"), std::string::npos);
    EXPECT_EQ(line.first, 3);
    // strtol stops at the first non-digit, so only the number after '[' is read. The upper bound
    // leaves room for a slow machine.
    const long delta = std::strtol(line.second.c_str() + line.second.find('[') + 1, nullptr, 10);
    EXPECT_GE(delta, 150);
    EXPECT_LT(delta, 150 + 2000) << "the gap measured";
  }
}

// --- The adapter ---------------------------------------------------------------

struct Sink {
  std::vector<std::pair<int, std::string>> lines;
  // Static, so that it fits the plain function-pointer callback; user carries the Sink back.
  static void Log(int level, const char* text, void* user) {
    static_cast<Sink*>(user)->lines.emplace_back(level, text);
  }
  bool Has(int level, const std::string& text) const {
    return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
  }
};

TEST(NvEncoderD3D11Wrapper, LogFormatsCutsAndStaysSilentWithoutSink) {
  castvault::NvEncoderD3D11Wrapper silent(nullptr, nullptr);
  // Without a sink, nothing is formatted and the call returns an empty string.
  EXPECT_EQ(silent.Log(3, "%s", "anything"), "");
  Sink sink;
  castvault::NvEncoderD3D11Wrapper wrapper(&Sink::Log, &sink);
  EXPECT_EQ(wrapper.Log(4, "value %d of %s", 7, "x"), "value 7 of x");
  const std::string long_text(5000, 'a');
  const std::string cut = wrapper.Log(3, "%s", long_text.c_str());
  // Text longer than the adapter's buffer is cut to 1023 characters, both in the return value and
  // in what the sink receives.
  EXPECT_EQ(cut, std::string(1023, 'a'));
  // Only two lines arrive, since the silent adapter delivered nothing to this sink.
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], std::make_pair(4, std::string("value 7 of x")));
  EXPECT_EQ(sink.lines[1].second.size(), 1023u);
}

// Two adapters log from two threads at once: each line arrives whole at its
// own sink (the formatting buffer belongs to the call).
TEST(NvEncoderD3D11Wrapper, LogLinesOfTwoThreadsStayApart) {
  struct Counting {
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    char expected = 0;
    static void Log(int, const char* text, void* user) {
      auto* self = static_cast<Counting*>(user);
      const std::string line(text);
      // A line counts as whole only at its full 600 characters, all of them its own adapter's
      // letter. Any mixing or cutting counts as bad.
      const bool whole = line.size() == 600 && line.find_first_not_of(self->expected) == std::string::npos;
      (whole ? self->good : self->bad)++;
    }
  };
  Counting a, b;
  a.expected = 'a';
  b.expected = 'b';
  castvault::NvEncoderD3D11Wrapper first(&Counting::Log, &a);
  castvault::NvEncoderD3D11Wrapper second(&Counting::Log, &b);
  const std::string as(600, 'a'), bs(600, 'b');
  std::thread one([&] {
    for (int i = 0; i < 2000; ++i) first.Log(3, "%s", as.c_str());
  });
  std::thread two([&] {
    for (int i = 0; i < 2000; ++i) second.Log(3, "%s", bs.c_str());
  });
  one.join();
  two.join();
  EXPECT_EQ(a.good.load(), 2000);
  EXPECT_EQ(b.good.load(), 2000);
  EXPECT_EQ(a.bad.load() + b.bad.load(), 0);
}

TEST(NvEncoderD3D11Wrapper, SharedCopyWithoutAnyDeviceFails) {
  // With no adapters at all, the adapter's own device for shared-copy mode cannot be created, so
  // the encoder is never started.
  d3d11sw::SetSimulatedAdapters({});
  Sink sink;
  castvault::NvEncoderD3D11Wrapper wrapper(&Sink::Log, &sink);
  EXPECT_EQ(wrapper.InitD3D11(nullptr, nullptr, 320, 240, 30, 30, 10, 40, 800000, true), -1);
  // The expected line begins with a space, as logged.
  EXPECT_TRUE(sink.Has(3, " CreateD3D11 failed"));
  EXPECT_FALSE(wrapper.IsDriverOutdated());
  for (const auto& line : sink.lines) {
    EXPECT_EQ(line.second.find("StartEncode"), std::string::npos) << "the encoder was started";
  }
  // The base defaults stay.
  EXPECT_EQ(wrapper.Init(320, 240, 30, 30, 10, 40, 800000, 1, 0), -1);
  EXPECT_EQ(wrapper.GenerateHeaders(), 0);
  int64_t dts = -1, pts = -1;
  int key = -1;
  wrapper.GetEncodedFrame(nullptr, &dts, &pts, &key, nullptr);
  EXPECT_EQ(dts, 0);
  EXPECT_EQ(pts, 0);
  EXPECT_EQ(key, 0);
  wrapper.Destory();
  // Destory logs its line even though nothing was started.
  EXPECT_TRUE(sink.Has(3, "NvEncoderD3D11Wrapper::Destory"));
}

class NvWrapperTest : public NvEncoderTest {};

TEST_F(NvWrapperTest, SharedCopyEncodesOnItsOwnDevice) {
  Sink sink;
  castvault::NvEncoderD3D11Wrapper wrapper(&Sink::Log, &sink);
  // The final true selects shared-copy mode.
  ASSERT_EQ(wrapper.InitD3D11(gpu_.device.Get(), gpu_.context.Get(), kWidth, kHeight, 30, 30, 10,
                              40, 800000, true),
            0);
  EXPECT_TRUE(sink.Has(3, "NvEncoderD3D11Wrapper::InitD3D11 Use SharedCopy Mode"));
  uint8_t* sps = nullptr;
  int sps_size = 0;
  wrapper.GetHeaders(&sps, &sps_size, nullptr, nullptr);
  EXPECT_GT(sps_size, 5);
  int produced = 0;
  // Five pictures with a three-picture delay give two packets, the first of them a keyframe.
  for (int i = 0; i < 5; ++i) {
    std::shared_ptr<FramePacket> packet;
    const int size = wrapper.EncodeTexture(host_texture_.Get(), handle_, false, &packet);
    // Starts as a non-null value, so the check below proves that GetEncodedFrame wrote nullptr
    // into it.
    uint8_t* payload = reinterpret_cast<uint8_t*>(1);
    int reported = -1;
    int key = -1;
    wrapper.GetEncodedFrame(&payload, nullptr, nullptr, &key, &reported);
    EXPECT_EQ(payload, nullptr);
    // The size GetEncodedFrame reports equals what EncodeTexture returned, which is 0 while a
    // picture is held back.
    EXPECT_EQ(reported, size);
    if (size > 0) {
      ++produced;
      EXPECT_EQ(key, produced == 1 ? 1 : 0);
    }
  }
  EXPECT_EQ(produced, 2);
  wrapper.Destory();
}

TEST_F(NvWrapperTest, HostDeviceModeAndOutdatedDriver) {
  Sink sink;
  castvault::NvEncoderD3D11Wrapper wrapper(&Sink::Log, &sink);
  ASSERT_EQ(wrapper.InitD3D11(gpu_.device.Get(), gpu_.context.Get(), kWidth, kHeight, 30, 30, 10,
                              40, 800000, false),
            0);
  EXPECT_FALSE(sink.Has(3, "NvEncoderD3D11Wrapper::InitD3D11 Use SharedCopy Mode"));
  std::shared_ptr<FramePacket> packet;
  // With handle 0 in host-device mode the texture itself is encoded, and the fourth call gives the
  // first packet.
  for (int i = 0; i < 4; ++i) wrapper.EncodeTexture(host_texture_.Get(), 0, false, &packet);
  EXPECT_TRUE(packet) << "host textures are encoded directly";
  wrapper.Destory();

  // The same outdated-driver setting as above, now through InitD3D11: it fails with -1 and the
  // adapter reports an outdated driver.
  ScopedEnv driver("CASTVAULT_NVENC_MAX_VERSION", "0x9F");
  castvault::NvEncoderD3D11Wrapper old(&Sink::Log, &sink);
  EXPECT_EQ(old.InitD3D11(gpu_.device.Get(), gpu_.context.Get(), kWidth, kHeight, 30, 30, 10, 40,
                          800000, false),
            -1);
  EXPECT_TRUE(old.IsDriverOutdated());
  old.Destory();
}

}  // namespace
