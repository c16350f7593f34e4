// Encoder mode detection from the adapter that owns the host's device.
#include <gtest/gtest.h>

#include <algorithm>

#include "castvault/RecordManager.h"
#include "common/Host.h"
#include "platform/d3d11/D3D11.h"

namespace {

using d3d11sw::ComPtr;

// Installs one simulated adapter with the given vendor id and creates a device on it. The
// destructor empties the adapter list so later cases start with none. D3D11CreateDevice's result
// is not checked here, so callers assert that device is set.
struct DeviceOn {
  explicit DeviceOn(UINT vendor) {
    d3d11sw::SimulatedAdapter adapter;
    adapter.description = L"simulated adapter";
    adapter.vendor_id = vendor;
    adapter.device_id = 0x1234;
    d3d11sw::SetSimulatedAdapters({adapter});
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, device.Put(),
                      nullptr, context.Put());
  }
  ~DeviceOn() { d3d11sw::SetSimulatedAdapters({}); }
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

// Keeps only lines that start with "getEncmode", in log order (rfind at position 0 tests for a
// prefix), so the expected vectors check both which detection lines appear and their order.
std::vector<std::string> GetEncmodeLines(const testutil::Host& host) {
  std::vector<std::string> lines;
  for (const std::string& line : host.log_lines()) {
    if (line.rfind("getEncmode", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Prefix match only, because the start lines go on with details such as the size and rate.
bool LoggedPrefix(const testutil::Host& host, const std::string& prefix) {
  std::vector<std::string> lines = host.log_lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// Has no encmode key, so the manager picks the encoder from the adapter;
// ConfiguredModeSkipsDetection adds one to skip that step.
const char kDetectConfig[] =
    R"({"width":320,"height":240,"fps":30,"vbr":500000,"gopsize":30,"spr":44100,"channels":2,"abr":96000})";

}  // namespace

TEST(EncoderMode, DetectedFromTheAdapterVendor) {
  struct Case {
    UINT vendor;
    const char* vendor_line;
    const char* start_line;  // the encoder the chain starts with
  };
  // The last vendor id has no expected vendor line, and the chain then starts with the software
  // encoder.
  const Case cases[] = {
      {0x10DE, "getEncmode-------Nvidia---------------", "Start D3D11 NVidia Hardware H264 Encoder"},
      {0x1002, "getEncmode-------AMDorATI---------------", "Start AMD Hardware H264 Encoder"},
      {0x8086, "getEncmode-------Intel---------------", "Start Intel H264 Encoder"},
      {0x1AF4, nullptr, "Start Software Encoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    DeviceOn gpu(c.vendor);
    ASSERT_TRUE(gpu.device);
    testutil::Host host;
    host.manager.StartEncodeCache(gpu.device.Get(), gpu.context.Get(), kDetectConfig, nullptr);
    // With a device, the In and Ready lines always come first; a vendor line, when expected, is
    // third and last.
    std::vector<std::string> expected = {"getEncmode---------In-----------",
                                         "getEncmode---------Ready-------------"};
    if (c.vendor_line) expected.push_back(c.vendor_line);
    EXPECT_EQ(GetEncmodeLines(host), expected);
    EXPECT_TRUE(LoggedPrefix(host, c.start_line));
    // No hardware encoder runs here: every chain ends at the software encoder.
    EXPECT_FALSE(host.manager.IsSupportD3D11HWEncode());
    EXPECT_TRUE(host.manager.isCaching());
  }
}

TEST(EncoderMode, NoDeviceMeansSoftwareWithOneLogLine) {
  testutil::Host host;
  host.manager.StartEncodeCache(nullptr, nullptr, kDetectConfig, nullptr);
  // Without a device only the In line is logged, and the software encoder starts at the configured
  // size and rate.
  EXPECT_EQ(GetEncmodeLines(host), std::vector<std::string>{"getEncmode---------In-----------"});
  EXPECT_TRUE(LoggedPrefix(host, "Start Software Encoder width:320 height:240 fps:30"));
}

TEST(EncoderMode, ConfiguredModeSkipsDetection) {
  DeviceOn gpu(0x10DE);
  ASSERT_TRUE(gpu.device);
  testutil::Host host;
  // With encmode given, no getEncmode line may appear: the encoder named by the configuration
  // starts even though the adapter has the Nvidia case's vendor id, then falls back to x264.
  host.manager.StartEncodeCache(
      gpu.device.Get(), gpu.context.Get(),
      R"({"width":320,"height":240,"fps":30,"vbr":500000,"encmode":6,"spr":44100,"channels":2})", nullptr);
  EXPECT_TRUE(GetEncmodeLines(host).empty());
  EXPECT_TRUE(LoggedPrefix(host, "Start AMD Hardware H264 Encoder width:320 height:240 fps:30"));
  EXPECT_TRUE(LoggedPrefix(host, "AMD ENCODE FAILED.Try to Start X264 Encoder"));
}

TEST(EncoderMode, TextThatIsNotJsonStartsNothingAndALaterStartWorks) {
  testutil::Host host;
  host.manager.StartEncodeCache(nullptr, nullptr, "{not json", nullptr);
  EXPECT_FALSE(host.manager.isCaching());
  // Only the refusal is logged: no detection, no worker.
  EXPECT_EQ(host.log_lines(),
            (std::vector<std::string>{
                "RecordManager::StartEncodeCache configuration is not JSON, nothing started",
                "RecordManager::StartEncodeCache failed: no encoding, recordings and clips are "
                "refused"}));
  // The same manager must accept a valid configuration after the refusal and create its video
  // encode thread.
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  EXPECT_TRUE(host.manager.isCaching());
  EXPECT_TRUE(host.Logged("recorder video encode thread created"));
}
