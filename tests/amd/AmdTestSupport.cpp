#include "amd/AmdTestSupport.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/d3d11/SimulatedAdapters.h"

namespace amdtest {

const char kRx6800Machine[] =
    "vendor=0x1002,device=0x73BF,name=AMD Radeon RX 6800 XT,vram=17179869184;"
    "vendor=0x1414,device=0x8C";
const char kRx7900Machine[] =
    "vendor=0x1002,device=0x744C,name=AMD Radeon RX 7900 XTX,vram=25769803776;"
    "vendor=0x1414,device=0x8C";

bool PreloadStandIn() {
  static void* handle = dlopen(CASTVAULT_AMF_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle != nullptr;
}

bool StandInLoaded() {
  // RTLD_NOLOAD yields a handle only if the library is already loaded and adds a reference, so
  // dlclose just balances that reference.
  void* handle = dlopen("libamfrt32.so", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

void SetMachine(const std::string& adapters) {
  d3d11sw::SimulatedAdapterList list;
  // On a parse failure ASSERT_TRUE returns early, leaving the previous adapter list and
  // environment untouched.
  ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(adapters, &list));
  d3d11sw::SetSimulatedAdapterList(list);
  // The variable mirrors the installed list, and an empty string removes it.
  if (adapters.empty()) {
    unsetenv("CASTVAULT_SIM_ADAPTERS");
  } else {
    setenv("CASTVAULT_SIM_ADAPTERS", adapters.c_str(), 1);
  }
}

std::vector<std::string> StandInRecord() {
  using RecordFn = size_t (*)(char*, size_t);
  auto record = reinterpret_cast<RecordFn>(dlsym(RTLD_DEFAULT, "CastvaultAmfStandInRecord"));
  EXPECT_NE(record, nullptr);
  if (!record) return {};
  // The first call passes no buffer to get the text length, and the buffer gets one extra byte for
  // the terminator. For example, a reported length of 10 gives 11 bytes.
  std::string text(record(nullptr, 0) + 1, '\0');
  record(&text[0], text.size());
  std::vector<std::string> lines;
  // Reading through c_str() stops at the first NUL, so the terminator byte never becomes part of a
  // line.
  std::istringstream in(text.c_str());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> PropertiesSet() {
  std::vector<std::string> set;
  for (const std::string& line : StandInRecord()) {
    // rfind at position 0 is a prefix test. "set Foo=1" yields "Foo=1".
    if (line.rfind("set ", 0) == 0) set.push_back(line.substr(4));
  }
  return set;
}

int64_t LiveSurfaces() {
  using StatsFn = void (*)(uint64_t*, uint64_t*, int64_t*);
  auto stats = reinterpret_cast<StatsFn>(dlsym(RTLD_DEFAULT, "CastvaultAmfStandInStats"));
  EXPECT_NE(stats, nullptr);
  // Stays -1 when the stats symbol is missing. Only the third output is requested.
  int64_t live = -1;
  if (stats) stats(nullptr, nullptr, &live);
  return live;
}

std::string LineLog::Log(int /*level*/, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // Output longer than the buffer is truncated, and the lock guards only the shared vector.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.push_back(text);
  return text;
}

// Returns a copy under the lock, so Has, HasPrefix and All scan a snapshot without holding the
// mutex.
std::vector<std::string> LineLog::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

bool LineLog::Has(const std::string& text) const {
  for (const std::string& line : lines()) {
    if (line == text) return true;
  }
  return false;
}

bool LineLog::HasPrefix(const std::string& prefix) const {
  for (const std::string& line : lines()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string LineLog::All() const {
  std::string all;
  for (const std::string& line : lines()) all += line + "\n";
  return all;
}

void LineLog::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}

void LogInto(int level, const char* text, void* line_log) {
  // Passing "%s" keeps any percent signs in text from being read as format directives.
  static_cast<LineLog*>(line_log)->Log(level, "%s", text);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // The value is copied into old_ because the pointer getenv returns may not survive a later
    // setenv.
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void AmdMachine::SetUp() {
  ASSERT_TRUE(PreloadStandIn());
  UseMachine(kRx6800Machine);
}

void AmdMachine::UseMachine(const char* adapters) {
  // Releases the previous device before the adapter list changes.
  gpu_ = {};
  SetMachine(adapters);
  gpu_ = d3d11test::MakeDevice(0);
  ASSERT_TRUE(gpu_.device);
}

void AmdMachine::TearDown() {
  gpu_ = {};
  SetMachine("");
}

ComPtr<ID3D11Texture2D> MakeBgraTexture(ID3D11Device* device, int width, int height,
                                        const std::vector<uint8_t>& pixels, bool shared) {
  D3D11_TEXTURE2D_DESC desc = d3d11test::TextureDesc(width, height);
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  if (shared) desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  // The row pitch is 4 bytes per pixel, so width 64 gives 256. Empty pixels pass no initial data.
  return d3d11test::MakeTexture(device, desc, pixels.empty() ? nullptr : pixels.data(),
                                static_cast<UINT>(width * 4));
}

}  // namespace amdtest
