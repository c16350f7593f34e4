// Helpers of the AMD encoder tests: the stand-in AMF runtime made findable
// in this process, a simulated AMD machine (in this process and, through
// CASTVAULT_SIM_ADAPTERS, for the probe), the stand-in's record of what it
// was given, and a log that keeps every line.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "castvault/ILog.h"
#include "platform/D3D11Support.h"

namespace amdtest {

using d3d11sw::ComPtr;

// The demo's "amd" machine: an AMD Radeon RX 6800 XT and the Microsoft
// software adapter.
extern const char kRx6800Machine[];
// Another AMD adapter, not one of the models the QP rule names.
extern const char kRx7900Machine[];

// Loads the stand-in libamfrt32.so by its absolute path (RTLD_GLOBAL), so that
// the library's load of "amfrt32.dll" by name finds it. Once per process.
bool PreloadStandIn();
// True when the stand-in is loaded in this process.
bool StandInLoaded();

// Sets the simulated adapters here and for child processes; empty text: none.
void SetMachine(const std::string& adapters);

// The stand-in's record since its last component was made, one entry a line.
std::vector<std::string> StandInRecord();
// The "set ..." lines of the record, without the "set " (in order).
std::vector<std::string> PropertiesSet();
// Surfaces the stand-in holds now.
int64_t LiveSurfaces();

// An ILog that keeps its lines (thread-safe).
class LineLog : public EncodeCommon::ILog {
 public:
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  std::vector<std::string> lines() const;
  bool Has(const std::string& text) const;
  bool HasPrefix(const std::string& prefix) const;
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// The C log sink of a VideoEncoder, into a LineLog.
void LogInto(int level, const char* text, void* line_log);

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

// A simulated AMD machine with the stand-in loaded and a device on the AMD
// adapter (index 0).
class AmdMachine : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void UseMachine(const char* adapters);

  d3d11test::DeviceAndContext gpu_;
};

// A BGRA texture of `device` holding `pixels` (width * 4 pitch).
ComPtr<ID3D11Texture2D> MakeBgraTexture(ID3D11Device* device, int width, int height,
                                        const std::vector<uint8_t>& pixels, bool shared = false);

}  // namespace amdtest
