// Every encoder path through the host interface, one table row per machine
// and picture kind: the host creates the manager, hands StartEncodeCache its
// Direct3D 11 device made on the simulated machine's adapter, pushes its
// pictures, and records with a pause, a highlight extended once and a
// playback clip. The encoder chain's log lines and the status callback say
// which encoder opened; the files are judged with ffprobe, a full decode and
// castvault-verify.
//
// Where a row pushes a picture kind the open encoder cannot take, those
// pictures come first: each is refused with one clear log line, nothing is
// encoded, and the stream goes on with the next kind.
//
// The stand-in runtimes stay loaded once a process has loaded them, and a
// marker file beside the host executable is seen by every test of that
// folder: rows that need a runtime to be missing, or the "intelenc" marker,
// run in a child process of their own (a fresh copy of this binary for the
// marker). Under CTest every row runs in its own process anyway.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"
#include "platform/Platform.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"

using namespace std::chrono_literals;
using d3d11sw::ComPtr;
using e2e::StreamTimeMs;
using e2e::Wide;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;
// Clips are judged by their durations; their pictures only have to be there.
constexpr int kMinClipFrames = 5;

// The demo's machines (tools/demo/Gpu.cpp), Microsoft's adapter last.
const char kNvidiaLaptop[] =
    "vendor=0x8086,device=0x9A49,name=Intel(R) Iris(R) Xe Graphics;"
    "vendor=0x10DE,device=0x2484,name=NVIDIA GeForce RTX 3070,vram=8589934592;"
    "vendor=0x1414,device=0x8C";
const char kNvidiaOldDriver[] =
    "vendor=0x10DE,device=0x1C03,name=NVIDIA GeForce GTX 1060 6GB,vram=6442450944;"
    "vendor=0x1414,device=0x8C";
const char kIntelLaptop[] =
    "vendor=0x8086,device=0x5917,name=Intel(R) UHD Graphics 620;vendor=0x1414,device=0x8C";
const char kIntelDgpu[] =
    "vendor=0x8086,device=0x4680,name=Intel(R) UHD Graphics 770;"
    "vendor=0x8086,device=0x56A0,name=Intel(R) Arc(TM) A770 Graphics,vram=17179869184,"
    "budget=8589934592;"
    "vendor=0x1414,device=0x8C";
const char kAmdDesktop[] =
    "vendor=0x1002,device=0x73BF,name=AMD Radeon RX 6800 XT,vram=17179869184;"
    "vendor=0x1414,device=0x8C";

// Solid swatches painted over every picture of every kind, 48 x 48 on
// macroblock boundaries: 75 % green, red and blue and a mid grey. Whatever
// path encodes them, they come back through the file's own colour
// description within 8 per channel.
struct Swatch {
  int x;
  uint8_t r, g, b;
};
constexpr int kSwatchY = 16;
constexpr int kSwatchSize = 48;
constexpr Swatch kSwatches[] = {
    {16, 0, 191, 0}, {96, 191, 0, 0}, {176, 0, 0, 191}, {256, 128, 128, 128}};
constexpr int kSwatchTolerance = 8;

void PaintSwatchesBgra(uint8_t* bgra) {
  for (const Swatch& s : kSwatches) {
    for (int row = kSwatchY; row < kSwatchY + kSwatchSize; ++row) {
      for (int x = s.x; x < s.x + kSwatchSize; ++x) {
        uint8_t* p = &bgra[(static_cast<size_t>(row) * kWidth + x) * 4];
        p[0] = s.b;
        p[1] = s.g;
        p[2] = s.r;
        p[3] = 255;
      }
    }
  }
}

// A host's I420 is BT.709 limited range, as the library takes it.
void PaintSwatchesI420(uint8_t* y, uint8_t* u, uint8_t* v) {
  constexpr double kr = 0.2126;
  constexpr double kb = 0.0722;
  for (const Swatch& s : kSwatches) {
    const double luma = kr * s.r + (1.0 - kr - kb) * s.g + kb * s.b;
    const auto yv = static_cast<uint8_t>(std::lround(16.0 + luma * 219.0 / 255.0));
    const auto uv = static_cast<uint8_t>(
        std::lround(128.0 + (s.b - luma) / (2.0 * (1.0 - kb)) * 224.0 / 255.0));
    const auto vv = static_cast<uint8_t>(
        std::lround(128.0 + (s.r - luma) / (2.0 * (1.0 - kr)) * 224.0 / 255.0));
    for (int row = kSwatchY; row < kSwatchY + kSwatchSize; ++row) {
      std::fill_n(y + row * kWidth + s.x, kSwatchSize, yv);
    }
    for (int row = kSwatchY / 2; row < (kSwatchY + kSwatchSize) / 2; ++row) {
      std::fill_n(u + row * (kWidth / 2) + s.x / 2, kSwatchSize / 2, uv);
      std::fill_n(v + row * (kWidth / 2) + s.x / 2, kSwatchSize / 2, vv);
    }
  }
}

// The file says BT.709 limited range, and picture `index` shows the
// swatches' colours when converted as it says.
void ExpectSwatchColours(const std::string& path, int index) {
  SCOPED_TRACE(path + " picture " + std::to_string(index));
  const e2e::ColourTags tags = e2e::ProbeColourTags(path);
  EXPECT_EQ(tags.space, "bt709");
  EXPECT_EQ(tags.primaries, "bt709");
  EXPECT_EQ(tags.transfer, "bt709");
  EXPECT_EQ(tags.range, "tv");
  const std::vector<uint8_t> rgb = e2e::DecodeRgb(path, index, kWidth, kHeight);
  ASSERT_EQ(rgb.size(), static_cast<size_t>(kWidth) * kHeight * 3);
  int worst = 0;
  for (const Swatch& s : kSwatches) {
    // The middle half of the swatch, clear of its edges.
    int sum[3] = {0, 0, 0};
    const int inset = kSwatchSize / 4;
    const int side = kSwatchSize / 2;
    for (int row = kSwatchY + inset; row < kSwatchY + inset + side; ++row) {
      for (int x = s.x + inset; x < s.x + inset + side; ++x) {
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<size_t>(row) * kWidth + x) * 3 + c];
      }
    }
    const int want[3] = {s.r, s.g, s.b};
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(sum[c] / (side * side) - want[c]));
      EXPECT_NEAR(sum[c] / (side * side), want[c], kSwatchTolerance)
          << "channel " << "RGB"[c] << " of swatch (" << int{s.r} << "," << int{s.g} << ","
          << int{s.b} << ")";
    }
  }
  testing::Test::RecordProperty("swatch_worst_channel_error", worst);
}

// Every picture carries its number, kNumberBits blocks of 32 x 32 (on
// macroblock boundaries) along the bottom, black for 0 and white for 1,
// lowest bit first. Read back from every decoded picture of a file, the
// numbers say whether the encoder took each pushed picture once, in order,
// at its own time: a wrong, stale, skipped or repeated picture breaks the run.
constexpr int kNumberBits = 10;
constexpr int kNumberBlock = 32;
constexpr int kNumberY = 192;
constexpr int kNumberModulo = 1 << kNumberBits;

void PaintNumberBgra(uint8_t* bgra, int number) {
  for (int bit = 0; bit < kNumberBits; ++bit) {
    const uint8_t v = (number >> bit) & 1 ? 255 : 0;
    for (int row = kNumberY; row < kNumberY + kNumberBlock; ++row) {
      for (int x = bit * kNumberBlock; x < (bit + 1) * kNumberBlock; ++x) {
        uint8_t* p = &bgra[(static_cast<size_t>(row) * kWidth + x) * 4];
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    }
  }
}

void PaintNumberI420(uint8_t* y, uint8_t* u, uint8_t* v, int number) {
  for (int bit = 0; bit < kNumberBits; ++bit) {
    const uint8_t luma = (number >> bit) & 1 ? 235 : 16;
    for (int row = kNumberY; row < kNumberY + kNumberBlock; ++row) {
      std::fill_n(y + row * kWidth + bit * kNumberBlock, kNumberBlock, luma);
    }
    for (int row = kNumberY / 2; row < (kNumberY + kNumberBlock) / 2; ++row) {
      std::fill_n(u + row * (kWidth / 2) + bit * kNumberBlock / 2, kNumberBlock / 2, uint8_t{128});
      std::fill_n(v + row * (kWidth / 2) + bit * kNumberBlock / 2, kNumberBlock / 2, uint8_t{128});
    }
  }
}

// The number of a decoded picture's luma plane: the middle of each block,
// white or black; -1 when a block is neither (a picture without a number).
int ReadNumber(const uint8_t* luma) {
  int number = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    int sum = 0;
    const int inset = kNumberBlock / 4;
    const int side = kNumberBlock / 2;
    for (int row = kNumberY + inset; row < kNumberY + inset + side; ++row) {
      for (int x = bit * kNumberBlock + inset; x < bit * kNumberBlock + inset + side; ++x) {
        sum += luma[row * kWidth + x];
      }
    }
    const int mean = sum / (side * side);
    if (mean > 200) {
      number |= 1 << bit;
    } else if (mean > 56) {
      return -1;
    }
  }
  return number;
}

// Each decoded picture of the file, in presentation order: its time and
// number.
struct DecodedPicture {
  double pts_s;
  int number;
};
std::vector<DecodedPicture> DecodedPictures(const std::string& path) {
  std::vector<double> times;
  std::istringstream rows(testutil::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
      testutil::Quote(path) + " 2>/dev/null"));
  for (std::string row; std::getline(rows, row);) {
    if (!row.empty()) times.push_back(std::atof(row.c_str()));
  }
  int status = -1;
  const std::string luma = testutil::RunCommand(
      "ffmpeg -nostdin -v error -i " + testutil::Quote(path) +
          " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null",
      &status);
  const size_t size = static_cast<size_t>(kWidth) * kHeight;
  std::vector<DecodedPicture> pictures;
  if (status != 0 || luma.size() != times.size() * size) {
    ADD_FAILURE() << path << ": " << times.size() << " picture times, " << luma.size() / size
                  << " decoded pictures (ffmpeg status " << status << ")";
    return pictures;
  }
  for (size_t i = 0; i < times.size(); ++i) {
    pictures.push_back(
        {times[i], ReadNumber(reinterpret_cast<const uint8_t*>(luma.data()) + i * size)});
  }
  return pictures;
}

enum class Kind { kBgra, kI420, kTexture };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kBgra: return "BGRA";
    case Kind::kI420: return "I420";
    case Kind::kTexture: return "texture";
  }
  return "?";
}

// Stand-in runtimes a row loads (by absolute path: their SONAMEs then answer
// the library's loads by name).
enum StandIn : unsigned { kNvenc = 1, kMfx = 2, kAmf = 4, kCuda = 8 };

struct StandInFile {
  StandIn which;
  const char* file;
};
const StandInFile kStandInFiles[] = {
    {kNvenc, "libnvEncodeAPI.so"},
    {kMfx, "libmfx-gen.so.1.2"},
    {kAmf, "libamfrt32.so"},
    {kCuda, "libnvcuda.so"}};

std::string StandInPath(const char* file) { return std::string(CASTVAULT_STANDIN_DIR) + "/" + file; }

bool StandInLoaded(const char* file) {
  void* handle = dlopen(StandInPath(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

using Status = std::tuple<std::string, bool, bool>;

struct Row {
  const char* name;
  const char* machine;  // adapter list; empty: no adapter, the host passes no device
  int host_adapter;     // adapter (in list order) the host's device is made on; -1: none
  unsigned standins;    // loaded before the library starts
  unsigned missing;     // must not be loaded in the process (the row runs in a child if they are)
  std::vector<std::pair<const char*, const char*>> env;  // stand-ins' switches for the row
  bool intelenc_marker;
  int encmode;  // "encmode" of the configuration; -1: none (detected from the device)
  // Kinds pushed in turn; all but the last are refused by the open encoder.
  std::vector<Kind> refused;
  Kind taken;
  std::vector<std::string> lines;   // the chain's log lines, in this order
  std::vector<std::string> absent;  // lines that must not appear
  std::vector<Status> statuses;     // status callback calls
  bool d3d11;                       // IsSupportD3D11HWEncode
  // Pictures the encoder holds before its first output (its ring of buffers).
  int delay_pictures = 0;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const char kTextureRefused[] =
    "castvault::VideoEncodeThread::WriteVideoFrame texture picture refused: the open encoder "
    "(mode 0) takes BGRA or I420 pictures in memory [1 refused]";
// Memory pictures for an encoder opened on Direct3D 11 go in as textures.
std::string Uploaded(int mode) {
  return "castvault::VideoEncodeThread::WriteVideoFrame memory pictures are uploaded into a "
         "320x240 texture for the encoder (mode " + std::to_string(mode) + ")";
}
const char kSoftwareStart[] = "Start Software Encoder width:320 height:240 fps:30";
const char kNvidiaStart[] = "Start D3D11 NVidia Hardware H264 Encoder width:320 height:240 fps:30";
const char kNvidiaFailed[] =
    "D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:320 height:240 fps:30";
const char kOutdated[] =
    "EncodeCommon::NVEncoder::StartEncode Current Driver Version does not support this "
    "NvEncodeAPI version, please upgrade driver";
const char kCudaFailed[] = "Failed to initialize CUDA";
const char kCudaTextureRefused[] =
    "castvault::VideoEncodeThread::WriteVideoFrame texture picture refused: the open encoder "
    "(mode 2) takes BGRA or I420 pictures in memory [1 refused]";
const char kToX264[] = "Init: Not Support hardware enc, switch to x264 software enc one";
const char kIntelStart[] = "Start Intel H264 Encoder: 4 width:320 height:240 fps:30";
const char kIntelFailed[] =
    "INTLE D3D11 ENCODE FAILED.Try to Start X264 Encoder width:320 height:240 fps:30";
const char kAmdStart[] = "Start AMD Hardware H264 Encoder width:320 height:240 fps:30";
const char kAmdFailed[] =
    "AMD ENCODE FAILED.Try to Start X264 Encoder width:320 height:240 fps:30";

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"NoneBgra", "", -1, 0, 0, {}, false, -1, {}, Kind::kBgra,
       {kSoftwareStart}, {kNvidiaStart, kIntelStart, kAmdStart}, {}, false},
      {"NoneI420", "", -1, 0, 0, {}, false, -1, {}, Kind::kI420,
       {kSoftwareStart}, {kNvidiaStart, kIntelStart, kAmdStart}, {}, false},
      // The software encoder refuses textures, then takes the host's BGRA.
      {"NoneTextureThenBgra", "", -1, 0, 0, {}, false, -1, {Kind::kTexture}, Kind::kBgra,
       {kSoftwareStart, kTextureRefused}, {}, {}, false},
      {"NvidiaTexture", kNvidiaLaptop, 1, kNvenc, 0, {}, false, -1, {}, Kind::kTexture,
       {kNvidiaStart, "NvEncoderD3D11Wrapper::InitD3D11 Use SharedCopy Mode"},
       {kNvidiaFailed, kToX264}, {Status{"Nvidia", true, false}}, true},
      // NVENC on Direct3D 11 takes textures: memory pictures are uploaded
      // into one.
      {"NvidiaBgra", kNvidiaLaptop, 1, kNvenc, 0, {}, false, -1, {}, Kind::kBgra,
       {kNvidiaStart, Uploaded(2)}, {kNvidiaFailed}, {Status{"Nvidia", true, false}}, true},
      {"NvidiaI420", kNvidiaLaptop, 1, kNvenc, 0, {}, false, -1, {}, Kind::kI420,
       {kNvidiaStart, Uploaded(2)}, {kNvidiaFailed}, {Status{"Nvidia", true, false}}, true},
      // A driver older than the encode API the Direct3D 11 encoder needs: the
      // chain moves on to the CUDA encoder, which takes memory pictures and
      // holds 32 of them in its ring at this size.
      {"NvidiaOldDriverBgra", kNvidiaOldDriver, 0, kNvenc | kCuda, 0,
       {{"CASTVAULT_NVENC_MAX_VERSION", "0x9F"}}, false, -1, {}, Kind::kBgra,
       {kNvidiaStart, kOutdated, kNvidiaFailed}, {kCudaFailed, kToX264, kSoftwareStart},
       {Status{"Nvidia", false, true}}, false, 32},
      {"NvidiaOldDriverI420", kNvidiaOldDriver, 0, kNvenc | kCuda, 0,
       {{"CASTVAULT_NVENC_MAX_VERSION", "0x9F"}}, false, -1, {}, Kind::kI420,
       {kNvidiaStart, kOutdated, kNvidiaFailed}, {kCudaFailed, kToX264, kSoftwareStart},
       {Status{"Nvidia", false, true}}, false, 32},
      // The CUDA encoder takes no textures: refused, then the host's BGRA.
      {"NvidiaOldDriverTextureThenBgra", kNvidiaOldDriver, 0, kNvenc | kCuda, 0,
       {{"CASTVAULT_NVENC_MAX_VERSION", "0x9F"}}, false, -1, {Kind::kTexture}, Kind::kBgra,
       {kNvidiaStart, kNvidiaFailed, kCudaTextureRefused}, {kCudaFailed, kToX264},
       {Status{"Nvidia", false, true}}, false, 32},
      // NVENC on Direct3D 11 cannot open and no CUDA driver is installed: x264
      // takes the memory pictures.
      {"NvidiaNoCudaBgra", kNvidiaLaptop, 1, kNvenc, kCuda, {{"CASTVAULT_NVENC_OPEN", "fail"}},
       false, -1, {}, Kind::kBgra,
       {kNvidiaStart, kNvidiaFailed, "cuInit error:0x3e7\n", kCudaFailed, kToX264}, {},
       {Status{"Nvidia", false, false}}, false},
      {"IntelTexture", kIntelLaptop, 0, kMfx, 0, {}, false, -1, {}, Kind::kTexture,
       {kIntelStart, "EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:0"},
       {kIntelFailed}, {}, true},
      {"IntelDgpuTexture", kIntelDgpu, 1, kMfx, 0, {}, false, -1, {}, Kind::kTexture,
       {kIntelStart, "EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:1"},
       {kIntelFailed}, {}, true},
      {"IntelBgra", kIntelLaptop, 0, kMfx, 0, {}, false, -1, {}, Kind::kBgra,
       {kIntelStart, "EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:0", Uploaded(4)},
       {kIntelFailed}, {}, true},
      {"IntelI420", kIntelLaptop, 0, kMfx, 0, {}, false, -1, {}, Kind::kI420,
       {kIntelStart, "EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:0", Uploaded(4)},
       {kIntelFailed}, {}, true},
      {"IntelDgpuI420", kIntelDgpu, 1, kMfx, 0, {}, false, -1, {}, Kind::kI420,
       {kIntelStart, "EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:1", Uploaded(4)},
       {kIntelFailed}, {}, true},
      // The capability probe crashes: x264 refuses the textures and takes the
      // host's BGRA.
      {"IntelProbeCrashTextureThenBgra", kIntelLaptop, 0, kMfx, 0,
       {{"CASTVAULT_QSV_PROBE_FAULT", "crash"}}, false, -1, {Kind::kTexture}, Kind::kBgra,
       {kIntelStart, kIntelFailed, kTextureRefused}, {}, {}, false},
      {"AmdTexture", kAmdDesktop, 0, kAmf, 0, {}, false, -1, {}, Kind::kTexture,
       {kAmdStart, "AMDHWEncoder::InitD3D11 Use SharedCopy Mode"}, {kAmdFailed}, {}, true},
      {"AmdBgra", kAmdDesktop, 0, kAmf, 0, {}, false, -1, {}, Kind::kBgra,
       {kAmdStart, "AMDHWEncoder::InitD3D11 Use SharedCopy Mode", Uploaded(6)}, {kAmdFailed}, {},
       true},
      {"AmdI420", kAmdDesktop, 0, kAmf, 0, {}, false, -1, {}, Kind::kI420,
       {kAmdStart, "AMDHWEncoder::InitD3D11 Use SharedCopy Mode", Uploaded(6)}, {kAmdFailed}, {},
       true},
      {"AmdNoRuntimeTextureThenBgra", kAmdDesktop, 0, 0, kAmf, {}, false, -1, {Kind::kTexture},
       Kind::kBgra, {kAmdStart, "No amf Library", kAmdFailed, kTextureRefused}, {}, {}, false},
      // The marker overrides a configured NVIDIA mode.
      {"IntelencMarkerOverEncmode2", kIntelLaptop, 0, kMfx, 0, {}, true, 2, {}, Kind::kTexture,
       {" Force Use Intel Hardware H264 ENCODE", kIntelStart}, {kNvidiaStart, kIntelFailed}, {},
       true},
  };
  return rows;
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The host's picture thread for every kind: BGRA and I420 in memory, or a
// shared BGRA texture of the host's device redrawn for every picture, pushed
// at the frame rate. The kind can change while it runs; each picture's
// outcome is counted per kind.
class Pictures {
 public:
  Pictures(RecordManager& manager, ID3D11Device* device, ID3D11DeviceContext* context)
      : manager_(manager), device_(device), context_(context) {}
  ~Pictures() { Stop(); }
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;

  void Start(Kind kind) {
    kind_ = kind;
    first_push_ns_ = 0;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Switch(Kind kind) { kind_ = kind; }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int pushed(Kind kind) const { return counts_[Index(kind)].pushed.load(); }
  int encoded(Kind kind) const { return counts_[Index(kind)].encoded.load(); }
  int refused(Kind kind) const { return counts_[Index(kind)].refused.load(); }
  // Steady-clock times of the first push since Start and of the last one.
  int64_t first_push_ns() const { return first_push_ns_.load(); }
  int64_t last_push_ns() const { return last_push_ns_.load(); }
  int encoded_total() const {
    return encoded(Kind::kBgra) + encoded(Kind::kI420) + encoded(Kind::kTexture);
  }
  // Every picture pushed and not refused (the call answered 0 or more), in
  // push order: its number and when the host pushed it (the clock read just
  // before the call and just after it).
  struct Pushed {
    int number;
    std::chrono::steady_clock::time_point before, after;
  };
  std::vector<Pushed> taken() const {
    std::lock_guard<std::mutex> guard(taken_mutex_);
    return taken_;
  }
  // The longest PushFrameToEncoder call, in ms, of any kind.
  double longest_push_ms() const { return longest_push_us_.load() / 1000.0; }

 private:
  struct Counts {
    std::atomic<int> pushed{0}, encoded{0}, refused{0};
  };
  static size_t Index(Kind kind) { return static_cast<size_t>(kind); }

  void Run() {
    std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> i420(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    ComPtr<ID3D11Texture2D> shared;
    uint32_t handle = 0;
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; running_; ++frame) {
      const Kind kind = kind_.load();
      RawBuffer picture{};
      if (kind == Kind::kI420) {
        uint8_t* y = i420.data();
        for (int row = 0; row < kHeight; ++row) {
          for (int x = 0; x < kWidth; ++x) {
            y[row * kWidth + x] = static_cast<uint8_t>(((x + frame * 4) % 64) * 3 + 16);
          }
        }
        std::fill(i420.begin() + kWidth * kHeight, i420.end(), uint8_t{128});
        PaintSwatchesI420(y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4);
        PaintNumberI420(y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4,
                        frame % kNumberModulo);
        picture.type = RAW_BUFFER_I420;
        picture.plane[0] = y;
        picture.plane[1] = y + kWidth * kHeight;
        picture.plane[2] = picture.plane[1] + kWidth * kHeight / 4;
        picture.stride[0] = kWidth;
        picture.stride[1] = picture.stride[2] = kWidth / 2;
      } else {
        for (int row = 0; row < kHeight; ++row) {
          for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &bgra[(static_cast<size_t>(row) * kWidth + x) * 4];
            const auto band = static_cast<uint8_t>(((x + row + frame * 4) % 64) * 3 + 16);
            p[0] = band;
            p[1] = static_cast<uint8_t>(255 - band);
            p[2] = static_cast<uint8_t>(band / 2);
            p[3] = 255;
          }
        }
        PaintSwatchesBgra(bgra.data());
        PaintNumberBgra(bgra.data(), frame % kNumberModulo);
        picture.type = RAW_BUFFER_BGRA;
        picture.plane[0] = bgra.data();
        picture.stride[0] = kWidth * 4;
      }
      if (kind == Kind::kTexture) {
        picture = RawBuffer{};
        picture.type = RAW_BUFFER_TEXTURE;
        if (device_) {
          D3D11_TEXTURE2D_DESC desc{};
          desc.Width = kWidth;
          desc.Height = kHeight;
          desc.MipLevels = 1;
          desc.ArraySize = 1;
          desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
          desc.SampleDesc.Count = 1;
          desc.Usage = D3D11_USAGE_DEFAULT;
          desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
          D3D11_SUBRESOURCE_DATA data{bgra.data(), kWidth * 4, 0};
          ComPtr<ID3D11Texture2D> drawn;
          device_->CreateTexture2D(&desc, &data, drawn.Put());
          if (!shared) {
            desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
            device_->CreateTexture2D(&desc, nullptr, shared.Put());
            ComPtr<IDXGIResource> resource;
            HANDLE h = 0;
            if (shared && shared->QueryInterface(IID_IDXGIResource, resource.PutVoid()) == S_OK &&
                resource->GetSharedHandle(&h) == S_OK) {
              handle = h;
            }
          }
          if (drawn && shared) {
            context_->CopyResource(shared.Get(), drawn.Get());
            context_->Flush();  // submitted before the push, as RecordManager.h asks
          }
          picture.texture = shared.Get();
          picture.shared_handle = handle;
        }
      }
      Counts& counts = counts_[Index(kind)];
      const int64_t push_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
      if (first_push_ns_ == 0) first_push_ns_ = push_ns;
      last_push_ns_ = push_ns;
      const auto before = std::chrono::steady_clock::now();
      const int result = manager_.PushFrameToEncoder(picture, kWidth, kHeight);
      const auto after = std::chrono::steady_clock::now();
      const int64_t push_us = std::chrono::duration_cast<std::chrono::microseconds>(after - before).count();
      if (push_us > longest_push_us_.load()) longest_push_us_ = push_us;
      if (result >= 0) {
        std::lock_guard<std::mutex> guard(taken_mutex_);
        taken_.push_back({frame % kNumberModulo, before, after});
      }
      if (result > 0) ++counts.encoded;
      if (result < 0) ++counts.refused;
      ++counts.pushed;  // last: a kind's counts are final once a later kind was pushed
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }

  RecordManager& manager_;
  ID3D11Device* device_;
  ID3D11DeviceContext* context_;
  std::atomic<Kind> kind_{Kind::kBgra};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> first_push_ns_{0};
  std::atomic<int64_t> last_push_ns_{0};
  Counts counts_[3];
  mutable std::mutex taken_mutex_;
  std::vector<Pushed> taken_;  // guarded by taken_mutex_
  std::atomic<int64_t> longest_push_us_{0};
  std::thread thread_;
};

// The per-picture check: the file's pictures are pictures the host pushed,
// each once, in push order, none left out between the first and the last
// except pictures pushed while the recording was paused (no picture is
// encoded then), each later than the one before, and each at its own time:
// its time in the file less the time of its push (the stream clock stands
// still while paused) is the same for every picture, within
// kPictureTimeSpreadS and the pushes' own lengths. The library stamps a
// picture by its clock and moves one that comes too early on, which on a
// busy machine puts a picture up to a few intervals late; a picture shown at
// another picture's place is further off.
constexpr double kPictureTimeSpreadS = 0.150;
struct PauseWindow {
  // Before PauseRecord, after it returned; before ResumeRecord, after it returned.
  std::chrono::steady_clock::time_point pause_called, paused, resume_called, resumed;
};
void ExpectEveryPictureOnceInOrderAtItsTime(const std::string& path,
                                            const std::vector<Pictures::Pushed>& pushed,
                                            const PauseWindow& pause) {
  SCOPED_TRACE(path);
  const std::vector<DecodedPicture> pictures = DecodedPictures(path);
  ASSERT_GE(pictures.size(), 2u);
  // Where each number was pushed (numbers repeat only after kNumberModulo
  // pictures, longer than any row runs).
  std::vector<int> index_of(kNumberModulo, -1);
  for (size_t i = 0; i < pushed.size(); ++i) {
    index_of[static_cast<size_t>(pushed[i].number)] = static_cast<int>(i);
  }
  auto while_paused = [&](const Pictures::Pushed& p) {
    return p.after >= pause.pause_called && p.before <= pause.resumed;
  };
  auto seconds = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  // The stream clock stood still for between these two lengths.
  const double paused_least_s = seconds(pause.resume_called - pause.paused);
  const double paused_most_s = seconds(pause.resumed - pause.pause_called);
  const auto origin = pushed.front().before;
  double offset_least_s = 1e9, offset_most_s = -1e9, longest_push_s = 0;
  int previous = -1;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const DecodedPicture& p = pictures[i];
    SCOPED_TRACE(testing::Message() << "picture " << i << " at " << p.pts_s << " s, number "
                                    << p.number);
    ASSERT_GE(p.number, 0) << "a picture without a readable number";
    const int at = index_of[static_cast<size_t>(p.number)];
    ASSERT_GE(at, 0) << "a number the host never pushed";
    const Pictures::Pushed& now = pushed[static_cast<size_t>(at)];
    if (previous >= 0) {
      const Pictures::Pushed& before = pushed[static_cast<size_t>(previous)];
      ASSERT_GT(at, previous) << "a picture repeated or out of order (after number "
                              << before.number << ")";
      for (int missing = previous + 1; missing < at; ++missing) {
        ASSERT_TRUE(while_paused(pushed[static_cast<size_t>(missing)]))
            << "picture number " << pushed[static_cast<size_t>(missing)].number
            << " left out (after number " << before.number << ")";
      }
      EXPECT_GT(p.pts_s, pictures[i - 1].pts_s) << "a picture at the time of the one before";
    }
    // Its time in the file less its push's, in stream time.
    double push_s = (seconds(now.before - origin) + seconds(now.after - origin)) / 2;
    double unsure_s = 0;
    if (now.before > pause.resumed) {
      push_s -= (paused_least_s + paused_most_s) / 2;
      unsure_s = (paused_most_s - paused_least_s) / 2;
    }
    offset_least_s = std::min(offset_least_s, p.pts_s - push_s - unsure_s);
    offset_most_s = std::max(offset_most_s, p.pts_s - push_s + unsure_s);
    longest_push_s = std::max(longest_push_s, seconds(now.after - now.before));
    previous = at;
  }
  EXPECT_LE(offset_most_s - offset_least_s, kPictureTimeSpreadS + longest_push_s)
      << "pictures at other times than they were pushed (longest push " << longest_push_s
      << " s)";
}

std::string Lines(const testutil::Host& host) {
  std::string text;
  for (const std::string& line : host.log_lines()) text += line + "\n";
  return text;
}

// Lines said on the first picture of a kind, not when the encoder opens.
bool ComesWithThePictures(const std::string& line) {
  return line.find("refused") != std::string::npos || line.find("are uploaded") != std::string::npos;
}

int CountLine(const testutil::Host& host, const std::string& line) {
  const std::vector<std::string> lines = host.log_lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The audio begins within 60 ms of the first picture and ends within 200 ms
// of the last picture's end, whatever the encoder's delay and reordering:
// the first and last packets of each stream, by ffprobe.
void ExpectAudioAtThePicturesEdges(const std::string& path) {
  double begin[2] = {1e9, 1e9}, end[2] = {-1e9, -1e9};
  std::istringstream rows(testutil::RunCommand(
      "ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 " +
      testutil::Quote(path)));
  for (std::string row; std::getline(rows, row);) {
    int stream = -1;
    double pts_s = 0, duration_s = 0;
    if (std::sscanf(row.c_str(), "%d,%lf,%lf", &stream, &pts_s, &duration_s) != 3) continue;
    if (stream < 0 || stream > 1) continue;
    begin[stream] = std::min(begin[stream], pts_s);
    end[stream] = std::max(end[stream], pts_s + duration_s);
  }
  ASSERT_LT(begin[0], 1e9) << "no audio packets";
  ASSERT_LT(begin[1], 1e9) << "no video packets";
  EXPECT_NEAR(begin[0], begin[1], 0.06) << "audio begins at " << begin[0] << " s, video at " << begin[1];
  EXPECT_NEAR(end[0], end[1], 0.2) << "audio ends at " << end[0] << " s, video at " << end[1];
}

// Both streams, AAC first; the configured size; a clean decode; every key
// frame signed and the chain intact; the audio at the pictures' edges. The
// video duration in seconds.
double ExpectSoundFile(const std::string& path, int min_frames) {
  SCOPED_TRACE(path);
  const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(path);
  if (streams.size() != 2u) {
    ADD_FAILURE() << "streams: " << streams.size();
    return 0;
  }
  EXPECT_EQ(streams[0].index, 0);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[1].index, 1);
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_EQ(streams[1].width, kWidth);
  EXPECT_EQ(streams[1].height, kHeight);
  EXPECT_GE(streams[1].frames, min_frames);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  int status = -1;
  EXPECT_EQ(testutil::VerifyVerdict(path, &status), "intact");
  EXPECT_EQ(status, 0);
  ExpectAudioAtThePicturesEdges(path);
  return streams[1].duration;
}

class EncoderMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(EncoderMatrix, RecordingPauseExtendedHighlightAndPlayback) {
  const Row& row = GetParam();
  bool must_fork = row.intelenc_marker;
  for (const StandInFile& s : kStandInFiles) {
    if ((row.missing & s.which) && StandInLoaded(s.file)) must_fork = true;
  }
  if (must_fork && !e2e::InChild()) {
    e2e::ChildSetup setup;
    if (row.intelenc_marker) {
      setup.copy_binary = true;
      setup.also_copy = {"NimbusCapture-qsv-test", "NimbusCapture-amf-test"};
      setup.files = {{"intelenc", ""}};
    }
    e2e::JudgeChild(e2e::RunCurrentTestInChild(setup));
    return;
  }
  // Whatever happens below, a child reports its verdict.
  struct Verdict {
    ~Verdict() {
      if (e2e::InChild()) e2e::ReportChildVerdict();
    }
  } verdict;

  for (const StandInFile& s : kStandInFiles) {
    if (row.standins & s.which) {
      ASSERT_NE(dlopen(StandInPath(s.file).c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    }
    if (row.missing & s.which) {
      ASSERT_FALSE(StandInLoaded(s.file));
    }
  }
  std::vector<std::unique_ptr<ScopedEnv>> env;
  env.push_back(std::make_unique<ScopedEnv>("CASTVAULT_SIM_ADAPTERS", row.machine));
  for (const auto& variable : row.env) {
    env.push_back(std::make_unique<ScopedEnv>(variable.first, variable.second));
  }
  d3d11sw::SimulatedAdapterList list;
  if (*row.machine) {
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(row.machine, &list));
  }
  d3d11sw::SetSimulatedAdapterList(list);
  struct Adapters {
    ~Adapters() { d3d11sw::SetSimulatedAdapters({}); }
  } reset_adapters;

  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (row.host_adapter >= 0) {
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(static_cast<UINT>(row.host_adapter), adapter.Put()), S_OK);
    ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()),
              S_OK);
  }

  testutil::TempDir dir;
  testutil::Host host;
  RecordManager& manager = host.manager;
  manager.SetDiskWarningSpace(1);
  std::mutex status_mutex;
  std::vector<Status> statuses;  // guarded by status_mutex
  manager.m_encoderStatusCallback = [&](std::string vendor, bool ok, bool outdated) {
    std::lock_guard<std::mutex> guard(status_mutex);
    statuses.emplace_back(vendor, ok, outdated);
  };
  std::string config = "{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":800000,\"gopsize\":30,"
                       "\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true";
  if (row.encmode >= 0) config += ",\"encmode\":" + std::to_string(row.encmode);
  config += "}";
  manager.StartEncodeCache(device.Get(), context.Get(), config, nullptr);
  struct StopCache {
    RecordManager& manager;
    ~StopCache() { manager.StopEncodeCache(); }
  } stop_cache{manager};

  // The chain's words, in order.
  {
    const std::vector<std::string> lines = host.log_lines();
    auto at = lines.begin();
    for (const std::string& expected : row.lines) {
      if (ComesWithThePictures(expected)) continue;
      at = std::find(at, lines.end(), expected);
      EXPECT_NE(at, lines.end()) << "missing or out of order: " << expected << "\n" << Lines(host);
    }
    for (const std::string& absent : row.absent) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), absent), 0) << absent;
    }
  }
  {
    std::lock_guard<std::mutex> guard(status_mutex);
    EXPECT_EQ(statuses, row.statuses);
  }
  EXPECT_EQ(manager.IsSupportD3D11HWEncode(), row.d3d11);

  host.StartTone(44100, 2);
  // Pictures pushed before the stream has started are neither taken nor
  // refused (0): the refusals are counted from the start on.
  ASSERT_TRUE(e2e::WaitUntil([&] { return manager.IsSyncStreamStart(); }, 10s));
  Pictures pictures(manager, device.Get(), context.Get());
  // Kinds the open encoder cannot take: every one refused, nothing encoded.
  for (size_t i = 0; i < row.refused.size(); ++i) {
    const Kind kind = row.refused[i];
    SCOPED_TRACE(KindName(kind));
    if (i == 0) {
      pictures.Start(kind);
    } else {
      pictures.Switch(kind);
    }
    ASSERT_TRUE(e2e::WaitUntil([&] { return pictures.pushed(kind) >= 15; }, 10s));
  }
  if (row.refused.empty()) {
    pictures.Start(row.taken);
  } else {
    pictures.Switch(row.taken);
    // The picture thread has moved on: the refused kinds' counts are final.
    ASSERT_TRUE(e2e::WaitUntil([&] { return pictures.pushed(row.taken) >= 1; }, 10s));
  }
  for (Kind kind : row.refused) {
    SCOPED_TRACE(KindName(kind));
    EXPECT_EQ(pictures.encoded(kind), 0);
    EXPECT_EQ(pictures.refused(kind), pictures.pushed(kind));
  }
  ASSERT_TRUE(e2e::WaitUntil([&] { return pictures.encoded(row.taken) >= kFps / 2; }, 15s))
      << "only " << pictures.encoded(row.taken) << " " << KindName(row.taken)
      << " pictures were encoded; the library said:\n" << Lines(host);
  for (const std::string& line : row.lines) {
    if (!ComesWithThePictures(line)) continue;
    // Once: a refusal or the upload is not told for every picture.
    EXPECT_EQ(CountLine(host, line), 1) << line << "\n" << Lines(host);
  }
  EXPECT_EQ(pictures.refused(row.taken), 0);

  const std::string record = dir.File("record.mp4");
  const std::string highlight = dir.File("highlight.mp4");
  const std::string extension = dir.File("highlight-extension.mp4");
  const std::string playback = dir.File("playback.mp4");
  const int encoded_before_record = pictures.encoded_total();
  ASSERT_EQ(manager.StartRecord(Wide(record)), 0);
  const int64_t record_ms = StreamTimeMs(manager);
  std::this_thread::sleep_for(700ms);
  PauseWindow pause;
  pause.pause_called = std::chrono::steady_clock::now();
  manager.PauseRecord();
  pause.paused = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(400ms);
  pause.resume_called = std::chrono::steady_clock::now();
  manager.ResumeRecord();
  pause.resumed = std::chrono::steady_clock::now();
  e2e::EncodeGapMeter gaps(host);
  const int encoded_at_resume = pictures.encoded_total();
  std::this_thread::sleep_for(400ms);
  // Clips reach back to the recording's key frame (its IDR is forced).
  auto reach_back_to_record = [&] {
    return static_cast<int>(record_ms - 250 - StreamTimeMs(manager) + 500);
  };
  manager.StartHighlight(Wide(highlight), reach_back_to_record(), /*end_offset=*/500,
                         /*exit_offset=*/500);
  std::this_thread::sleep_for(300ms);
  // A second request while the first is written extends it.
  const int64_t extension_ms = StreamTimeMs(manager);
  manager.StartHighlight(Wide(extension), reach_back_to_record(), /*end_offset=*/1000,
                         /*exit_offset=*/1000);
  std::this_thread::sleep_for(100ms);
  const int64_t playback_ms = StreamTimeMs(manager);
  manager.StartPlayback(Wide(playback), reach_back_to_record(), /*end_offset=*/0);
  ASSERT_TRUE(host.WaitForFileDone(Wide(playback), 15s)) << Lines(host);
  ASSERT_TRUE(host.WaitForFileDone(Wide(highlight), 15s)) << Lines(host);
  const int64_t stop_ms = StreamTimeMs(manager);
  const int length_ms = manager.StopRecord();
  const int encoded_in_record = pictures.encoded_total() - encoded_before_record;
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s)) << Lines(host);
  pictures.Stop();
  // The host's own picture thread gauges the encoder's pace: the longest gap
  // between two encoded pictures since the resume.
  const double interval_s = std::max(1.0 / kFps, gaps.Stop());
  EXPECT_GT(pictures.encoded_total(), encoded_at_resume);

  // The extension's own path is answered -10: no file is made for it.
  EXPECT_EQ(host.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(extension), -10}}));
  const std::vector<std::wstring> done = host.files_done();
  EXPECT_EQ(std::count(done.begin(), done.end(), Wide(highlight)), 1);
  EXPECT_EQ(std::count(done.begin(), done.end(), Wide(extension)), 0);
  EXPECT_FALSE(e2e::Exists(extension));
  EXPECT_NEAR(length_ms, stop_ms - record_ms, 150);

  // A file ends with the newest packet, which trails the pictures pushed by
  // the encoder's delay (frame threads, a hardware queue, one B-frame) and a
  // picture interval.
  // An encoder with a ring of buffers holds its last pictures back: files
  // end that much sooner, and clip offsets (counted from the newest cached
  // picture) reach one GOP further back.
  const std::vector<Pictures::Pushed> pushed = pictures.taken();
  for (const std::string& file : {record, highlight, playback}) {
    SCOPED_TRACE("every picture");
    ExpectEveryPictureOnceInOrderAtItsTime(file, pushed, pause);
  }
  const double delay_s = row.delay_pictures * interval_s;
  const double lag_s = 6.0 * interval_s + delay_s;
  const double reach_s = row.delay_pictures > 0 ? delay_s + 1.0 : 0.0;
  SCOPED_TRACE(testing::Message() << "longest picture interval " << interval_s << " s");
  double record_s = 0;
  {
    SCOPED_TRACE("recording");
    // The pictures encoded while it ran, less those before the forced key
    // frame came out of the encoder and a few on the way at either end: a
    // loaded machine encodes fewer, so the count is the run's own.
    record_s = ExpectSoundFile(record, std::max(5, encoded_in_record - row.delay_pictures - 8));
    EXPECT_GT(record_s, length_ms / 1000.0 - lag_s - 0.1);
    EXPECT_LT(record_s, length_ms / 1000.0 + 0.1);
    ExpectSwatchColours(record, /*index=*/5);
  }
  double playback_s = 0;
  {
    SCOPED_TRACE("playback");
    playback_s = ExpectSoundFile(playback, kMinClipFrames);
    const double most = (playback_ms - record_ms) / 1000.0;
    EXPECT_GT(playback_s, most - lag_s - 0.1);
    EXPECT_LT(playback_s, most + std::max(0.1, 3 * interval_s + 0.02) + reach_s);
  }
  {
    SCOPED_TRACE("highlight");
    const double highlight_s = ExpectSoundFile(highlight, kMinClipFrames);
    // It ends 1000 ms past the extension, the playback at its request; the
    // first request alone would have ended it about 800 ms sooner.
    EXPECT_NEAR(highlight_s - playback_s, (extension_ms + 1000 - playback_ms) / 1000.0,
                std::max(0.2, 0.1 + 2 * interval_s));
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, EncoderMatrix, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           return std::string(param.param.name);
                         });

// --- Faults mid-stream -------------------------------------------------------

// A hardware encoder failing while a recording runs: the files written so far
// stay whole, the library says what went wrong in its words, StopEncodeCache
// returns within its bounds, and the next start on the healthy machine
// records again.
struct FaultRow {
  const char* name;
  const char* machine;
  int host_adapter;
  StandIn standin;
  const char* variable;  // the stand-in's switch
  const char* value;
  // True: the switch is turned on while the recording runs (the stand-in
  // reads it at every call); false: it is on from the start and counts
  // pictures itself.
  bool mid_stream;
  std::string error;  // the library's words for the fault
  const char* vendor;  // as the encoder-status callback names it
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

const std::vector<FaultRow>& FaultRows() {
  static const std::vector<FaultRow> rows = {
      // The 75th picture (2.5 s in) and every later one fail.
      {"QuickSyncDeviceFails", kIntelLaptop, 0, kMfx, "CASTVAULT_MFX_FAIL_AT_FRAME", "75", false,
       " MFX_ERR_DEVICE_FAILED", "Intel"},
      // The first picture waits its 1 s on the full queue and is given up.
      {"AmfQueueStaysFull", kAmdDesktop, 0, kAmf, "CASTVAULT_AMF_QUEUE", "full", true,
       "SubmitInput timed out:25", "AMD"},
      {"NvencLockFails", kNvidiaLaptop, 1, kNvenc, "CASTVAULT_NVENC_LOCK_FAIL_AT", "75", false,
       "EncodeCommon::NVEncoder::EncodeGPUFrame===LockBitstream failed:20, picture lost [1 lost]===",
       "Nvidia"},
  };
  return rows;
}

class EncoderFaults : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    const FaultRow& row = GetParam();
    for (const StandInFile& s : kStandInFiles) {
      if (row.standin == s.which) {
        ASSERT_NE(dlopen(StandInPath(s.file).c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr)
            << dlerror();
      }
    }
    machine_ = std::make_unique<ScopedEnv>("CASTVAULT_SIM_ADAPTERS", row.machine);
    d3d11sw::SimulatedAdapterList list;
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(row.machine, &list));
    d3d11sw::SetSimulatedAdapterList(list);
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(static_cast<UINT>(row.host_adapter), adapter.Put()), S_OK);
    ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device_.Put(), nullptr, context_.Put()),
              S_OK);
  }
  void TearDown() override {
    context_.Reset();
    device_.Reset();
    d3d11sw::SetSimulatedAdapters({});
    machine_.reset();
  }

  static std::string Config() {
    return "{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":800000,\"gopsize\":30,"
           "\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true}";
  }

  std::unique_ptr<ScopedEnv> machine_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

TEST_P(EncoderFaults, FilesSoFarStayWholeAndTheNextStartRecords) {
  const FaultRow& row = GetParam();
  testutil::TempDir dir;
  const std::string record = dir.File("record.mp4");
  const std::string playback = dir.File("playback.mp4");
  {
    std::unique_ptr<ScopedEnv> fault;
    if (!row.mid_stream) fault = std::make_unique<ScopedEnv>(row.variable, row.value);
    testutil::Host host;
    RecordManager& manager = host.manager;
    // What the host hears of its encoder, and what it can ask while it hears
    // it.
    struct HeardStatus {
      std::string vendor;
      bool ok;
      bool d3d11_when_told;
    };
    std::mutex status_mutex;
    std::vector<HeardStatus> statuses;
    manager.m_encoderStatusCallback = [&](std::string vendor, bool ok, bool /*outdated*/) {
      const bool d3d11 = manager.IsSupportD3D11HWEncode();
      std::lock_guard<std::mutex> guard(status_mutex);
      statuses.push_back({vendor, ok, d3d11});
    };
    auto lost_reports = [&] {
      std::lock_guard<std::mutex> guard(status_mutex);
      int count = 0;
      for (const HeardStatus& status : statuses) {
        if (!status.ok) {
          ++count;
          EXPECT_EQ(status.vendor, row.vendor);
          EXPECT_FALSE(status.d3d11_when_told);
        }
      }
      return count;
    };
    manager.SetDiskWarningSpace(1);
    manager.StartEncodeCache(device_.Get(), context_.Get(), Config(), nullptr);
    ASSERT_TRUE(manager.IsSupportD3D11HWEncode()) << Lines(host);
    EXPECT_EQ(lost_reports(), 0);
    host.StartTone(44100, 2);
    auto pictures = std::make_unique<Pictures>(manager, device_.Get(), context_.Get());
    pictures->Start(Kind::kTexture);
    ASSERT_TRUE(e2e::WaitUntil([&] { return pictures->encoded(Kind::kTexture) >= 15; }, 15s))
        << Lines(host);
    ASSERT_EQ(manager.StartRecord(Wide(record)), 0);
    std::this_thread::sleep_for(1000ms);
    manager.StartPlayback(Wide(playback), -1000, /*end_offset=*/0);
    ASSERT_TRUE(host.WaitForFileDone(Wide(playback), 15s)) << Lines(host);
    if (row.mid_stream) {
      // Turned on between two pictures: the picture thread stands still
      // while the environment changes.
      pictures->Stop();
      fault = std::make_unique<ScopedEnv>(row.variable, row.value);
      pictures = std::make_unique<Pictures>(manager, device_.Get(), context_.Get());
      pictures->Start(Kind::kTexture);
    }
    ASSERT_TRUE(e2e::WaitUntil([&] { return host.Logged(row.error); }, 20s)) << Lines(host);
    const int encoded_at_fault = pictures->encoded(Kind::kTexture);
    std::this_thread::sleep_for(500ms);
    // Nothing comes out of the failed encoder.
    EXPECT_LE(pictures->encoded(Kind::kTexture), encoded_at_fault + 1);
    EXPECT_GT(pictures->refused(Kind::kTexture), 0);
    // The first failure is logged, not every picture's.
    EXPECT_EQ(CountLine(host, row.error), 1) << Lines(host);
    // The host is told, once, and can see it: video does not stop silently
    // while the recording goes on.
    ASSERT_TRUE(e2e::WaitUntil([&] { return lost_reports() > 0; }, 5s)) << Lines(host);
    EXPECT_EQ(lost_reports(), 1);
    EXPECT_FALSE(manager.IsSupportD3D11HWEncode());
    const std::string lost_line = std::string("castvault::VideoEncodeThread::WriteVideoFrame the ") +
                                  row.vendor +
                                  " encoder was lost mid-stream: no more video until the encode "
                                  "cache is restarted";
    EXPECT_EQ(CountLine(host, lost_line), 1) << Lines(host);
    // Later pictures are refused with one line, not one each.
    int refusal_lines = 0;
    for (const std::string& line : host.log_lines()) {
      if (line.find("picture refused: the " + std::string(row.vendor) + " encoder was lost") !=
          std::string::npos) {
        ++refusal_lines;
      }
    }
    EXPECT_EQ(refusal_lines, 1) << Lines(host);

    manager.StopRecord();
    ASSERT_TRUE(host.WaitForFileDone(Wide(record), 15s)) << Lines(host);
    const auto stop_begins = std::chrono::steady_clock::now();
    manager.StopEncodeCache();
    const double stop_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_begins).count();
    // The stop takes the manager's lock and so waits for a picture being
    // encoded. On the full AMF queue only the first picture waits the 1 s the
    // library gives it; later ones are given up at once while the queue stays
    // stuck, so a stop never waits behind several of them. The bound is
    // generous for sanitizer builds.
    EXPECT_LT(stop_s, 12.0);
    pictures->Stop();
    RecordProperty("stop_encode_cache_ms", static_cast<int>(stop_s * 1000));
    EXPECT_TRUE(host.errors().empty());
  }
  {
    SCOPED_TRACE("recording cut by the fault");
    ExpectSoundFile(record, kMinClipFrames);
  }
  {
    SCOPED_TRACE("playback before the fault");
    ExpectSoundFile(playback, kMinClipFrames);
  }

  // The machine is healthy again: a new start records.
  testutil::Host host;
  host.manager.SetDiskWarningSpace(1);
  host.manager.StartEncodeCache(device_.Get(), context_.Get(), Config(), nullptr);
  EXPECT_TRUE(host.manager.IsSupportD3D11HWEncode()) << Lines(host);
  host.StartTone(44100, 2);
  Pictures pictures(host.manager, device_.Get(), context_.Get());
  pictures.Start(Kind::kTexture);
  ASSERT_TRUE(e2e::WaitUntil([&] { return pictures.encoded(Kind::kTexture) >= 15; }, 15s))
      << Lines(host);
  const std::string again = dir.File("again.mp4");
  const int encoded_before = pictures.encoded(Kind::kTexture);
  ASSERT_EQ(host.manager.StartRecord(Wide(again)), 0);
  std::this_thread::sleep_for(1200ms);
  host.manager.StopRecord();
  const int encoded_in_record = pictures.encoded(Kind::kTexture) - encoded_before;
  ASSERT_TRUE(host.WaitForFileDone(Wide(again), 15s)) << Lines(host);
  pictures.Stop();
  host.manager.StopEncodeCache();
  EXPECT_FALSE(host.Logged(row.error));
  SCOPED_TRACE("after the fault");
  ExpectSoundFile(again, std::max(5, encoded_in_record - 8));
}

INSTANTIATE_TEST_SUITE_P(Faults, EncoderFaults, ::testing::ValuesIn(FaultRows()),
                         [](const ::testing::TestParamInfo<FaultRow>& param) {
                           return std::string(param.param.name);
                         });


// --- A stop after the pictures stopped ----------------------------------------

// A host that stops pushing pictures (its game closed, its capture ended) and
// then stops its recording gets the file at once, with every picture it
// pushed, whatever its encoder holds back (x264's frame threads, the CUDA
// encoder's ring, AMF's B-frames, NVENC's output delay);
// the encoder then goes on for the next recording.
struct StopRow {
  const char* name;
  const char* machine_row;  // the machine and picture kind: a row of Rows()
  bool crash_safe;
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

const std::vector<StopRow>& StopRows() {
  static const std::vector<StopRow> rows = {
      {"X264CrashSafe", "NoneBgra", true},
      {"X264Plain", "NoneBgra", false},
      {"NvencCrashSafe", "NvidiaTexture", true},
      {"NvencPlain", "NvidiaTexture", false},
      {"CudaCrashSafe", "NvidiaOldDriverBgra", true},
      {"CudaPlain", "NvidiaOldDriverBgra", false},
      {"AmfCrashSafe", "AmdTexture", true},
      {"AmfPlain", "AmdTexture", false},
  };
  return rows;
}

const Row& MachineRow(const std::string& name) {
  for (const Row& row : Rows()) {
    if (name == row.name) return row;
  }
  ADD_FAILURE() << "no machine row " << name;
  return Rows().front();
}

// From StopRecord to file-done once the pictures have stopped. Waiting for
// pictures that never come takes seconds.
constexpr auto kStopToFileDone = std::chrono::milliseconds(300);

class StopAfterPicturesStopped : public ::testing::TestWithParam<StopRow> {};

TEST_P(StopAfterPicturesStopped, FileDoneAtOnceWithEveryPicturePushed) {
  const StopRow& stop_row = GetParam();
  const Row& row = MachineRow(stop_row.machine_row);
  for (const StandInFile& s : kStandInFiles) {
    if (row.standins & s.which) {
      ASSERT_NE(dlopen(StandInPath(s.file).c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    }
  }
  std::vector<std::unique_ptr<ScopedEnv>> env;
  env.push_back(std::make_unique<ScopedEnv>("CASTVAULT_SIM_ADAPTERS", row.machine));
  for (const auto& variable : row.env) {
    env.push_back(std::make_unique<ScopedEnv>(variable.first, variable.second));
  }
  d3d11sw::SimulatedAdapterList list;
  if (*row.machine) {
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(row.machine, &list));
  }
  d3d11sw::SetSimulatedAdapterList(list);
  struct Adapters {
    ~Adapters() { d3d11sw::SetSimulatedAdapters({}); }
  } reset_adapters;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (row.host_adapter >= 0) {
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(static_cast<UINT>(row.host_adapter), adapter.Put()), S_OK);
    ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()),
              S_OK);
  }

  testutil::TempDir dir;
  testutil::Host host;
  RecordManager& manager = host.manager;
  manager.SetDiskWarningSpace(1);
  const std::string config =
      std::string("{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":800000,\"gopsize\":30,"
                  "\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true,"
                  "\"crash_safe_recording\":") +
      (stop_row.crash_safe ? "true" : "false") + "}";
  manager.StartEncodeCache(device.Get(), context.Get(), config, nullptr);
  struct StopCache {
    RecordManager& manager;
    ~StopCache() { manager.StopEncodeCache(); }
  } stop_cache{manager};
  ASSERT_EQ(manager.IsSupportD3D11HWEncode(), row.d3d11) << Lines(host);
  host.StartTone(44100, 2);
  ASSERT_TRUE(e2e::WaitUntil([&] { return manager.IsSyncStreamStart(); }, 10s));

  // The encoder runs, then the pictures stop: it holds some of them back.
  Pictures pictures(manager, device.Get(), context.Get());
  pictures.Start(row.taken);
  ASSERT_TRUE(e2e::WaitUntil([&] { return pictures.encoded(row.taken) >= 10; }, 15s))
      << Lines(host);
  pictures.Stop();

  // The recording: its first picture is the key frame StartRecord asks for,
  // so every picture pushed from now on belongs in the file.
  const std::string first = dir.File("first.mp4");
  const int before = pictures.pushed(row.taken);
  ASSERT_EQ(manager.StartRecord(Wide(first)), 0);
  pictures.Start(row.taken);
  ASSERT_TRUE(e2e::WaitUntil([&] { return pictures.pushed(row.taken) >= before + 45; }, 15s));
  pictures.Stop();  // the host's pictures end here
  const int pushed = pictures.pushed(row.taken) - before;
  EXPECT_EQ(pictures.refused(row.taken), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  const int length_ms = manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(first), 10s)) << Lines(host);
  const auto stop_to_done = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped_at);
  RecordProperty("stop_to_file_done_ms", static_cast<int>(stop_to_done.count()));
  EXPECT_LE(stop_to_done.count(), kStopToFileDone.count()) << Lines(host);
  {
    SCOPED_TRACE("first recording");
    ExpectSoundFile(first, pushed);
    const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(first);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].frames, pushed) << Lines(host);
    // The video lasts from the first picture pushed to the end of the last:
    // StopRecord's length less the host's own time before its first picture
    // and after its last.
    const double pushing_s =
        (pictures.last_push_ns() - pictures.first_push_ns()) / 1e9 + 1.0 / kFps;
    EXPECT_NEAR(streams[1].duration, pushing_s, 1.0 / kFps)
        << pushed << " pictures in " << length_ms << " ms";
    EXPECT_LE(pushing_s, length_ms / 1000.0 + 1.0 / kFps);
  }

  // The drained encoder takes the next recording's pictures.
  const std::string second = dir.File("second.mp4");
  ASSERT_EQ(manager.StartRecord(Wide(second)), 0);
  const int before_second = pictures.pushed(row.taken);
  pictures.Start(row.taken);
  ASSERT_TRUE(
      e2e::WaitUntil([&] { return pictures.pushed(row.taken) >= before_second + 30; }, 15s));
  manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(second), 10s)) << Lines(host);
  pictures.Stop();
  {
    SCOPED_TRACE("second recording");
    ExpectSoundFile(second, 20);
  }
  EXPECT_TRUE(host.errors().empty()) << Lines(host);
}

INSTANTIATE_TEST_SUITE_P(Encoders, StopAfterPicturesStopped, ::testing::ValuesIn(StopRows()),
                         [](const ::testing::TestParamInfo<StopRow>& param) {
                           return std::string(param.param.name);
                         });

// --- A device that stops answering ------------------------------------------

// Standard output and error of the process, caught in a file for the scope
// of the object (the library speaks only through its log callback).
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (!file_) return;
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(fileno(file_), 1);
    dup2(fileno(file_), 2);
  }
  ~CapturedOutput() { Stop(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  bool ok() const { return file_ != nullptr && saved_out_ >= 0 && saved_err_ >= 0; }
  // What was written meanwhile; the streams are the process's own again.
  std::string Stop() {
    if (!file_) return text_;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    std::rewind(file_);
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) text_.append(buffer, got);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string text_;
};

int64_t LiveCudaContexts() {
  using Fn = int64_t (*)();
  auto live = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "CastvaultCudaStandInLiveContexts"));
  return live ? live() : 0;
}

int64_t LiveNvencSessions() {
  using Fn = int64_t (*)();
  auto live = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "CastvaultNvencStandInLiveSessions"));
  return live ? live() : 0;
}

// The longest the host's picture thread may be held by a device, as the
// README states it: the library's bound for a device call (1.5 s) and the
// picture's own work.
constexpr double kLongestPushMs = 2000;

struct StallRow {
  const char* name;
  const char* machine;
  int host_adapter;
  unsigned standins;
  std::vector<std::pair<const char*, const char*>> env;  // on from the start
  // The stall, turned on while pictures flow (null: `env` stalls from the
  // start).
  const char* variable;
  const char* value;
  Kind kind;
  const char* vendor;
  std::string words;  // the library's words for the stall
};

void PrintTo(const StallRow& row, std::ostream* out) { *out << row.name; }

const char kDidNotAnswer[] = " encoder did not answer within 1500 ms";

const std::vector<StallRow>& StallRows() {
  static const std::vector<StallRow> rows = {
      // Every task takes 70 s: the session's sync gives up after 1 s.
      {"QuickSyncTaskTakes70s", kIntelLaptop, 0, kMfx, {{"CASTVAULT_MFX_TASK_MS", "70000"}},
       nullptr, nullptr, Kind::kTexture, "Intel",
       "Device operation failure. QSV_Encoder_Internal 828"},
      // The synchronous bitstream lock has no time-out: the call is left
      // to its worker.
      {"NvencLockStalls", kNvidiaLaptop, 1, kNvenc, {}, "CASTVAULT_NVENC_LOCK_STALL_MS", "4000",
       Kind::kTexture, "Nvidia", std::string("castvault::VideoEncodeThread::WriteVideoFrame the Nvidia") + kDidNotAnswer},
      // The same with memory pictures uploaded for NVENC.
      {"NvencLockStallsUploadedBgra", kNvidiaLaptop, 1, kNvenc, {},
       "CASTVAULT_NVENC_LOCK_STALL_MS", "4000", Kind::kBgra, "Nvidia",
       std::string("castvault::VideoEncodeThread::WriteVideoFrame the Nvidia") + kDidNotAnswer},
      {"AmfQueueStaysFull", kAmdDesktop, 0, kAmf, {}, "CASTVAULT_AMF_QUEUE", "full",
       Kind::kTexture, "AMD", "SubmitInput timed out:25"},
      // The CUDA encoder: completion events that never come, and a lock
      // that does not return.
      {"CudaEventsNeverCome", kNvidiaOldDriver, 0, kNvenc | kCuda,
       {{"CASTVAULT_NVENC_MAX_VERSION", "0x9F"}, {"CASTVAULT_NVENC_ASYNC", "stall"}}, nullptr,
       nullptr, Kind::kI420, "Nvidia", "the encoder did not finish a picture within 1000 ms"},
      {"CudaLockStalls", kNvidiaOldDriver, 0, kNvenc | kCuda,
       {{"CASTVAULT_NVENC_MAX_VERSION", "0x9F"}}, "CASTVAULT_NVENC_LOCK_STALL_MS", "4000",
       Kind::kBgra, "Nvidia", std::string("castvault::VideoEncodeThread::WriteVideoFrame the Nvidia") + kDidNotAnswer},
  };
  return rows;
}

class StalledDevice : public ::testing::TestWithParam<StallRow> {};

TEST_P(StalledDevice, HoldsNoHostThreadAndTheHostIsTold) {
  const StallRow& row = GetParam();
  for (const StandInFile& s : kStandInFiles) {
    if (row.standins & s.which) {
      ASSERT_NE(dlopen(StandInPath(s.file).c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    }
  }
  const int64_t sessions_before = LiveNvencSessions();
  const int64_t contexts_before = LiveCudaContexts();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  env.push_back(std::make_unique<ScopedEnv>("CASTVAULT_SIM_ADAPTERS", row.machine));
  for (const auto& variable : row.env) {
    env.push_back(std::make_unique<ScopedEnv>(variable.first, variable.second));
  }
  d3d11sw::SimulatedAdapterList list;
  ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(row.machine, &list));
  d3d11sw::SetSimulatedAdapterList(list);
  struct Adapters {
    ~Adapters() { d3d11sw::SetSimulatedAdapters({}); }
  } reset_adapters;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  {
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(static_cast<UINT>(row.host_adapter), adapter.Put()), S_OK);
    ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()),
              S_OK);
  }

  testutil::Host host;
  RecordManager& manager = host.manager;
  struct Heard {
    std::string vendor;
    bool ok, outdated, d3d11_when_told;
  };
  std::mutex status_mutex;
  std::vector<Heard> heard;  // guarded by status_mutex
  manager.m_encoderStatusCallback = [&](std::string vendor, bool ok, bool outdated) {
    const bool d3d11 = manager.IsSupportD3D11HWEncode();
    std::lock_guard<std::mutex> guard(status_mutex);
    heard.push_back({vendor, ok, outdated, d3d11});
  };
  manager.SetDiskWarningSpace(1);
  manager.StartEncodeCache(device.Get(), context.Get(),
                           "{\"width\":320,\"height\":240,\"fps\":30,\"vbr\":800000,\"gopsize\":30,"
                           "\"spr\":44100,\"channels\":2,\"abr\":96000,\"capture_audio\":true}",
                           nullptr);
  size_t heard_at_start = 0;
  {
    std::lock_guard<std::mutex> guard(status_mutex);
    heard_at_start = heard.size();
  }
  host.StartTone(44100, 2);

  CapturedOutput output;
  ASSERT_TRUE(output.ok());
  auto pictures = std::make_unique<Pictures>(manager, device.Get(), context.Get());
  std::unique_ptr<ScopedEnv> stall;
  pictures->Start(row.kind);
  if (row.variable) {
    // The stream runs first; the stall is turned on between two pictures.
    ASSERT_TRUE(e2e::WaitUntil([&] { return pictures->encoded(row.kind) >= 10; }, 15s))
        << output.Stop() << Lines(host);
    pictures->Stop();
    stall = std::make_unique<ScopedEnv>(row.variable, row.value);
    pictures = std::make_unique<Pictures>(manager, device.Get(), context.Get());
    pictures->Start(row.kind);
  }
  auto lost_reports = [&] {
    std::lock_guard<std::mutex> guard(status_mutex);
    return heard.size() - heard_at_start;
  };
  const bool told = e2e::WaitUntil([&] { return lost_reports() > 0; }, 20s);
  // Later pictures are refused, at once.
  const bool refused = e2e::WaitUntil([&] { return pictures->refused(row.kind) >= 5; }, 10s);
  pictures->Stop();
  const double longest_ms = pictures->longest_push_ms();
  const bool d3d11_after = manager.IsSupportD3D11HWEncode();
  const auto stop_begins = std::chrono::steady_clock::now();
  manager.StopEncodeCache();
  const double stop_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_begins)
          .count();
  const std::string printed = output.Stop();
  stall.reset();
  RecordProperty("longest_push_ms", static_cast<int>(longest_ms));
  RecordProperty("stop_encode_cache_ms", static_cast<int>(stop_ms));

  ASSERT_TRUE(told) << Lines(host);
  EXPECT_TRUE(refused) << Lines(host);
  EXPECT_LT(longest_ms, kLongestPushMs);
  // The stop does not wait for a call that did not return either.
  EXPECT_LT(stop_ms, kLongestPushMs);
  {
    std::lock_guard<std::mutex> guard(status_mutex);
    ASSERT_EQ(heard.size() - heard_at_start, 1u);
    const Heard& lost = heard.back();
    EXPECT_EQ(lost.vendor, row.vendor);
    EXPECT_FALSE(lost.ok);
    EXPECT_FALSE(lost.outdated);
    EXPECT_FALSE(lost.d3d11_when_told);
  }
  EXPECT_FALSE(d3d11_after);
  EXPECT_EQ(CountLine(host, row.words), 1) << Lines(host);
  const std::string lost_line = std::string("castvault::VideoEncodeThread::WriteVideoFrame the ") +
                                row.vendor +
                                " encoder was lost mid-stream: no more video until the encode "
                                "cache is restarted";
  EXPECT_EQ(CountLine(host, lost_line), 1) << Lines(host);
  int refusal_lines = 0;
  for (const std::string& line : host.log_lines()) {
    if (line.find("picture refused: the " + std::string(row.vendor) + " encoder was lost") !=
        std::string::npos) {
      ++refusal_lines;
    }
  }
  EXPECT_EQ(refusal_lines, 1) << Lines(host);
  EXPECT_EQ(printed, "");

  // A call left behind ends once the device answers again, and its session
  // is closed then, on its own thread.
  EXPECT_TRUE(e2e::WaitUntil([&] { return LiveNvencSessions() <= sessions_before; }, 20s))
      << LiveNvencSessions() - sessions_before << " session(s) still open";
  // The CUDA encoder lets go of its context after its session, on the
  // worker: the process must not end under it.
  EXPECT_TRUE(e2e::WaitUntil([&] { return LiveCudaContexts() <= contexts_before; }, 20s))
      << LiveCudaContexts() - contexts_before << " CUDA context(s) still alive";
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDevice, ::testing::ValuesIn(StallRows()),
                         [](const ::testing::TestParamInfo<StallRow>& param) {
                           return std::string(param.param.name);
                         });

// --- The demo on every machine with every picture kind ------------------------

struct DemoRun {
  const char* gpu;
  const char* picture;
};

void PrintTo(const DemoRun& run, std::ostream* out) { *out << run.gpu << " " << run.picture; }

std::vector<DemoRun> DemoRuns() {
  std::vector<DemoRun> runs;
  for (const char* gpu : {"none", "nvidia", "nvidia-old-driver", "intel", "intel-dgpu", "amd"}) {
    for (const char* picture : {"bgra", "i420", "texture"}) runs.push_back({gpu, picture});
  }
  return runs;
}

class DemoMachines : public ::testing::TestWithParam<DemoRun> {};

// The demo host records and cuts a playback clip on the machine; every file
// is verified by castvault-verify, and the run ends OK.
TEST_P(DemoMachines, EndsOk) {
  const DemoRun& run = GetParam();
  const std::string demo = platform::HostExecutableDir() + "/castvault-demo";
  ASSERT_TRUE(e2e::Exists(demo)) << demo;
  testutil::TempDir dir;
  int status = -1;
  // The demo unloads the library before it exits; a sanitizer's leak check
  // would then report what the unloaded modules' globals held.
  const std::string printed = testutil::RunCommand(
      "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " + testutil::Quote(demo) + " -o " +
          testutil::Quote(dir.path()) + " --gpu " + run.gpu + " --picture " + run.picture +
          " -d 4 -s 320x240 --pause none --highlight none --extend none --playback 3"
          " --playback-offsets -1000,0 2>&1",
      &status);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("Result: OK, 2 of 2 files written and verified intact"),
            std::string::npos)
      << printed;
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoMachines, ::testing::ValuesIn(DemoRuns()),
                         [](const ::testing::TestParamInfo<DemoRun>& param) {
                           std::string name = std::string(param.param.gpu) + "_" + param.param.picture;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
