// Helpers of the NVIDIA encoder tests: the stand-in runtime made findable in
// this process, a simulated NVIDIA machine, BGRA test textures, and a
// libavcodec decoder for Annex-B access units.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/D3D11Support.h"
#include "video/H264Test.h"

namespace nvenctest {

using d3d11sw::ComPtr;

// Loads the stand-in libnvEncodeAPI.so by its absolute path (RTLD_GLOBAL), so
// that the library's load of "libnvEncodeAPI.so" by name finds it. Once per
// process; false (and a test failure) when it does not load.
bool PreloadStandIn();
// Absolute path of the stand-in (for child processes: its folder goes to
// LD_LIBRARY_PATH).
std::string StandInPath();
// Sessions of the stand-in not destroyed yet (-1 when it is not loaded).
int64_t LiveSessions();

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// An NVIDIA adapter (and the Microsoft software adapter behind it); the stand-in
// preloaded; a device on the NVIDIA adapter.
class NvidiaMachine : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  d3d11test::DeviceAndContext gpu_;
};

// A BGRA render-target texture of `device` holding `pixels` (width * 4 pitch).
ComPtr<ID3D11Texture2D> MakeBgraTexture(ID3D11Device* device, int width, int height,
                                        const std::vector<uint8_t>& pixels, bool shared = false);
// Writes `pixels` into an existing BGRA texture (through a staging copy).
void FillBgraTexture(ID3D11DeviceContext* context, ID3D11Texture2D* texture, int width,
                     int height, const std::vector<uint8_t>& pixels);

// BT.709 limited range, as the NVENC path converts.
videotest::YuvColour ExpectedYuv709(videotest::Rgb colour);

// Start code + type of every NAL unit in an Annex-B range.
std::vector<int> AnnexBNalTypes(const std::vector<uint8_t>& data);

// Decodes Annex-B access units in order (flushing at the end).
std::vector<videotest::DecodedPicture> DecodeAnnexB(const std::vector<std::vector<uint8_t>>& units);

}  // namespace nvenctest
