// The AMF runtime's lifetime against the surfaces it hands out. The program
// puts itself between the library and the loader (dlopen, dlclose) to count
// the references the library holds on the runtime; it is a program of its
// own so that no other test runs with these in between.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "EncodeCommon/amd/AmdEncoder.h"
#include "amd/AmdTestSupport.h"
#include "platform/D3D11Support.h"

namespace {

using OpenFn = void* (*)(const char*, int);
using CloseFn = int (*)(void*);

OpenFn RealOpen() {
  static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "dlopen"));
  return real;
}
CloseFn RealClose() {
  static const auto real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "dlclose"));
  return real;
}

std::mutex g_mutex;
void* g_runtime = nullptr;  // guarded by g_mutex: the runtime's handle
int g_held = 0;             // guarded by g_mutex: references opened and not closed

}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  void* handle = RealOpen()(file, mode);
  if (handle && file && std::strstr(file, "libamfrt32.so") && !(mode & RTLD_NOLOAD)) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_runtime = handle;
    ++g_held;
  }
  return handle;
}

extern "C" int dlclose(void* handle) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (handle == g_runtime && g_runtime) --g_held;
  }
  return RealClose()(handle);
}

namespace {

using EncodeCommon::AmdEncoder;
using EncodeCommon::MakeHWStartParams;

int RuntimeReferences() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_held;
}

bool WaitNoLiveSurfaces() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (amdtest::LiveSurfaces() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The runtime lets encoded surfaces go 300 ms late, on a thread of its own,
// after the encoder that submitted them is gone: the library must still hold
// the runtime then, and let it go once it has released the last one.
TEST(AmfRuntimeLife, StaysLoadedUntilItsLastSurfaceIsReleased) {
  ASSERT_TRUE(amdtest::PreloadStandIn());
  const int before = RuntimeReferences();  // the test's own load
  amdtest::SetMachine(amdtest::kRx6800Machine);
  d3d11test::DeviceAndContext gpu = d3d11test::MakeDevice(0);
  ASSERT_TRUE(gpu.device);
  amdtest::ScopedEnv delay("CASTVAULT_AMF_RELEASE_DELAY_MS", "300");
  amdtest::LineLog log;
  {
    AmdEncoder encoder(&log);
    ASSERT_TRUE(encoder
                    .StartEncode(gpu.device, gpu.context,
                                 MakeHWStartParams(64, 64, 30, 300000, 30, false))
                    .success)
        << log.All();
    EXPECT_EQ(RuntimeReferences(), before + 1);
    auto texture = amdtest::MakeBgraTexture(gpu.device.Get(), 64, 64, {});
    for (int i = 0; i < 6; ++i) {
      std::shared_ptr<FramePacket> packet;
      ASSERT_GE(encoder.EncodeGPUFrame(texture.Get(), 0, false, &packet), 0) << log.All();
    }
  }
  ASSERT_GT(amdtest::LiveSurfaces(), 0) << "the runtime still holds surfaces";
  EXPECT_EQ(RuntimeReferences(), before + 1) << "let go while the runtime still holds surfaces";
  ASSERT_TRUE(WaitNoLiveSurfaces());
  // The last surface went on the runtime's own thread, which must not unload
  // the code it returns into: the next encoder's first call lets it go.
  { AmdEncoder next(&log); }
  EXPECT_EQ(RuntimeReferences(), before) << "kept after its last surface";
  amdtest::SetMachine("");
}

}  // namespace
