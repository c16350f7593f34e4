// Every way the CUDA encoder can fail to open, on an NVIDIA machine whose
// Direct3D 11 encoder failed: each fails Init with its own line (and the
// loader's line where it has one), prints nothing on standard output, leaves
// nothing open, and the
// selection chain goes on to the software encoder, which then encodes.
// Each case runs in a child process of its own: a process keeps the CUDA
// driver it loaded, and the kernel file is looked up beside the program.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "castvault/RecordManager.h"
#include "video/VideoEncodeThread.h"
#include "cuda/CudaTestSupport.h"
#include "e2e/E2eSupport.h"
#include "nvenc/NvencTestSupport.h"
#include "platform/Platform.h"
#include "video/H264Test.h"

namespace {

enum class Driver { kNone, kWhole, kWithoutAnEntryPoint };
enum class Kernel { kShipped, kMissing, kBroken, kRenamed };

struct Case {
  const char* name;
  Driver driver;
  const char* variable;  // a stand-in's switch, or null
  const char* value;
  Kernel kernel;
  // The encoder's lines (the loader's first); "{ptx}" stands for the kernel
  // file's path.
  std::vector<std::string> lines;
};

const Case kCases[] = {
    {"NoDriver", Driver::kNone, nullptr, nullptr, Kernel::kShipped,
     {"LoadLibrary \"nvcuda.dll\" failed!", "cuInit error:0x3e7\n", "Failed to initialize CUDA"}},
    {"DriverWithoutAnEntryPoint", Driver::kWithoutAnEntryPoint, nullptr, nullptr, Kernel::kShipped,
     {"Failed to find required function \"cuModuleLoadDataEx\" in nvcuda.dll",
      "cuInit error:0x3e7\n", "Failed to initialize CUDA"}},
    {"InitFails", Driver::kWhole, "CASTVAULT_CUDA_INIT", "3", Kernel::kShipped,
     {"cuInit error:0x3\n", "Failed to initialize CUDA"}},
    {"NoDevice", Driver::kWhole, "CASTVAULT_CUDA_DEVICES", "0", Kernel::kShipped,
     {"cuInit error:0x64\n", "Failed to initialize CUDA"}},
    {"ComputeCapability2", Driver::kWhole, "CASTVAULT_CUDA_COMPUTE", "2.1", Kernel::kShipped,
     {"GPU 0 does not have NVENC capabilities exiting\n", "Failed to initialize CUDA"}},
    {"KernelFileMissing", Driver::kWhole, nullptr, nullptr, Kernel::kMissing,
     {"Unable to read ptx file {ptx}\n", "Failed to initialize CUDA"}},
    {"KernelFileBroken", Driver::kWhole, nullptr, nullptr, Kernel::kBroken,
     {"cuModuleLoadDataEx error:0xda\n", "Failed to initialize CUDA"}},
    {"KernelFileWithoutInterleaveUV", Driver::kWhole, nullptr, nullptr, Kernel::kRenamed,
     {"cuModuleGetFunction error:0x1f4\n", "Failed to initialize CUDA"}},
    {"NoEncodeSession", Driver::kWhole, "CASTVAULT_NVENC_OPEN", "fail", Kernel::kShipped,
     {"Failed to initialize m_pNvHWEncoder"}},
};

std::string Dims(const char* format) {
  char text[256];
  std::snprintf(text, sizeof(text), format, 320, 240, 30);
  return text;
}

// A RecordManager that keeps its log lines and the stream header.
class ChainOwner : public RecordManager {
 public:
  ChainOwner() {
    m_logCallback = [this](int, std::string text) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(std::move(text));
    };
    m_encoderStatusCallback = [this](std::string vendor, bool ok, bool outdated) {
      std::lock_guard<std::mutex> guard(mutex_);
      status_.emplace_back(std::move(vendor), ok, outdated);
    };
  }
  ~ChainOwner() override {
    m_logCallback = nullptr;
    m_encoderStatusCallback = nullptr;
  }
  void VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet, unsigned char* picture,
                   int width, int height) override {
    ++packets;
    RecordManager::VideoRecord(keyframe, packet, picture, width, height);
  }
  int WriteMp4Header(bool a, bool b, unsigned char* sps_bytes, unsigned int sps_size,
                     unsigned char* pps_bytes, unsigned int pps_size) override {
    sps.assign(sps_bytes, sps_bytes + sps_size);
    return RecordManager::WriteMp4Header(a, b, sps_bytes, sps_size, pps_bytes, pps_size);
  }
  // The library's lines, without those x264 forwards.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> lines;
    for (const std::string& line : lines_) {
      if (line.rfind("x264 [", 0) != 0) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::tuple<std::string, bool, bool>> Status() {
    std::lock_guard<std::mutex> guard(mutex_);
    return status_;
  }

  std::vector<uint8_t> sps;
  int packets = 0;  // the test's thread only

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::tuple<std::string, bool, bool>> status_;
};

class CudaEncoderCannotOpen : public testing::TestWithParam<Case> {};

TEST_P(CudaEncoderCannotOpen, LogsWhyAndTheChainFallsBackToSoftware) {
  const Case& c = GetParam();
  if (!e2e::InChild()) {
    std::unique_ptr<nvenctest::ScopedEnv> variable;
    if (c.variable) variable.reset(new nvenctest::ScopedEnv(c.variable, c.value));
    e2e::ChildSetup setup;
    setup.copy_binary = c.kernel != Kernel::kShipped;
    if (c.kernel == Kernel::kRenamed) {
      // A sound module whose entry has another name.
      std::string renamed = cudatest::ShippedKernel();
      const size_t at = renamed.find(".entry InterleaveUV(");
      ASSERT_NE(at, std::string::npos);
      renamed.replace(at, 20, ".entry InterleaveUVA(");
      setup.files = {{"preproc32_lowlat.ptx", renamed}};
    }
    if (c.kernel == Kernel::kBroken) {
      setup.files = {{"preproc32_lowlat.ptx", "// an InterleaveUV for another GPU\n.version 9.9\n"
                                              ".target sm_30\n.address_size 64\n"
                                              ".visible .entry InterleaveUV() { tex.2d; }\n"}};
    }
    setup.mode = c.name;
    e2e::JudgeChild(e2e::RunCurrentTestInChild(setup));
    return;
  }
  ASSERT_TRUE(cudatest::PreloadNvenc());
  if (c.driver != Driver::kNone) {
    ASSERT_TRUE(cudatest::PreloadCudaDriver(c.driver == Driver::kWithoutAnEntryPoint));
  }
  const std::string ptx = platform::HostExecutableDir() + "/preproc32_lowlat.ptx";
  EXPECT_EQ(platform::FileExists(ptx), c.kernel != Kernel::kMissing);

  ChainOwner owner;
  castvault::VideoEncodeThread thread(&owner, &RecordManager::MaskLog);
  thread.settings.enc_mode = 2;
  thread.settings.width = 320;
  thread.settings.height = 240;
  thread.settings.fps = 30;
  thread.settings.bitrate = 1000000;
  thread.settings.gop = 30;
  testing::internal::CaptureStdout();
  // No device of the host: the NVIDIA adapter cannot make its own, and the
  // chain takes the CUDA encoder for memory pictures next.
  thread.InitEncoder(nullptr, nullptr, 2, 128000, false, 48000);
  const std::string printed = testing::internal::GetCapturedStdout();

  std::vector<std::string> expected = {
      Dims("Start D3D11 NVidia Hardware H264 Encoder width:%d height:%d fps:%d"),
      " CreateD3D11 failed",
      Dims("D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:%d height:%d fps:%d"),
      "NvEncoderD3D11Wrapper::Destory"};
  for (std::string line : c.lines) {
    const size_t at = line.find("{ptx}");
    if (at != std::string::npos) line.replace(at, 5, ptx);
    expected.push_back(line);
  }
  expected.push_back("Init: Not Support hardware enc, switch to x264 software enc one");
  EXPECT_EQ(owner.Lines(), expected);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(owner.Status(), (std::vector<std::tuple<std::string, bool, bool>>{{"Nvidia", false, false}}));
  EXPECT_EQ(thread.m_iEncMode, 0);
  ASSERT_GE(owner.sps.size(), 5u);
  EXPECT_EQ(owner.sps[4] & 0x1F, 7);

  // The software encoder takes the pictures.
  thread.Start();
  std::vector<uint8_t> pixels = videotest::MakeBgraCells(320, 240);
  for (int i = 0; i < 60 && owner.packets == 0; ++i) {
    RawBuffer picture{};
    picture.plane[0] = pixels.data();
    picture.type = RAW_BUFFER_BGRA;
    ASSERT_GE(thread.WriteVideoFrame(picture, 320, 240), 0);
  }
  EXPECT_GT(owner.packets, 0);
  e2e::ReportChildVerdict();
}

INSTANTIATE_TEST_SUITE_P(Cases, CudaEncoderCannotOpen, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
