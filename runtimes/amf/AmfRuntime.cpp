// libamfrt32.so: a stand-in AMF runtime ("amfrt32.dll") for tests and the
// demo.
//
// It exports the two entry points of the real runtime (AMFInit,
// AMFQueryVersion) and offers one component, the H.264 encoder
// "AMFVideoEncoderVCE_AVC", over x264. It behaves as the real component does
// where a client must cope:
//   - it encodes on a thread of its own behind a bounded input queue:
//     SubmitInput answers AMF_INPUT_FULL while the queue is full, QueryOutput
//     AMF_REPEAT while nothing is ready; outputs come in submission order;
//   - each input surface is released from the runtime's thread once encoded,
//     and its observers are told then (or when the surface is dropped unused);
//   - the properties a client sets are checked by name and kind (unknown
//     names answer AMF_NOT_FOUND, values of another kind
//     AMF_INVALID_DATA_TYPE) and honoured: frame size and rate, rate control
//     method with its bitrates or QPs, IDR period, profile, B-pictures,
//     colour description, deblocking, CABAC;
//   - "ExtraData" holds SPS and PPS (Annex B) after Init; each output buffer
//     carries "PTS" copied from its input surface and "OutputDataType" (0 IDR,
//     1 I, 2 P, 3 B); a surface with "ForcePictureType" 2 becomes an IDR;
//   - it takes NV12 and BGRA textures of the software Direct3D 11 device the
//     context was initialised with (the adapter must be AMD's) and YUV420P
//     host memory with the pitch given, all read on the runtime's thread
//     after SubmitInput returned - textures through a context of its own on
//     that device (SubmitInput submits what the client recorded on the
//     device's immediate context first), so a surface's texture must stay
//     untouched until the surface comes back;
//   - a write into a surface the runtime holds (submitted and not yet
//     released) is reported through the Direct3D layer's report channel
//     ("castvault_d3d11 REPORT: "): into its texture as the write is recorded
//     on any context, into host memory when the surface is released and no
//     longer holds what was submitted; so is a surface submitted again while
//     the runtime still holds it;
//   - a surface still alive when the runtime is unloaded (its release would
//     then call into a module that is gone) is reported by the Direct3D
//     layer's report channel ("castvault_d3d11 REPORT: "); the module is
//     linked to stay loaded once loaded, so that happens at the process's
//     end.
//
// Switches (environment, read when a call needs them):
//   CASTVAULT_AMF_CAPS=no-bframes  the component's caps lack "BFrames"
//   CASTVAULT_AMF_INIT=fail        AMFComponent::Init answers AMF_NOT_SUPPORTED
//   CASTVAULT_AMF_INITDX11=fail    AMFContext::InitDX11 answers AMF_NOT_SUPPORTED
//   CASTVAULT_AMF_QUEUE=full       SubmitInput answers AMF_INPUT_FULL always
//   CASTVAULT_AMF_REJECT=Name      the component does not know the property
//                                  Name (SetProperty answers AMF_NOT_FOUND)
//   CASTVAULT_AMF_QUEUE_DEPTH=N    input queue depth (default 4, 1 to 64)
//   CASTVAULT_AMF_RELEASE_DELAY_MS=N  encoded surfaces are released N ms
//                                  later on a releasing thread of the
//                                  runtime, also after Terminate
//   CASTVAULT_AMF_PROPERTY_LOG=PATH   the record below is also appended to PATH
//   CASTVAULT_AMF_REPORT=init      Init reports a broken rule (as if the
//                                  client had broken one), so that a test can
//                                  see a host's run fail on a report
//
// The record: what each component was given, one line per event, for tests:
//   "set Name=value" (accepted), "set Name=value rejected:N",
//   "init FORMAT WxH" / "init failed:N", "surface K Name=value" (per
//   submitted surface, every property but "PTS"), "trace Writer=on|off".
// Values print as "true"/"false", integers, "WxH" and "N/D".
// CastvaultAmfStandInRecord() returns the lines since the last component was
// created; CastvaultAmfStandInStats() reports x264 time and live surfaces.
//
// Threads: a component is driven by one client thread at a time; each
// component has one encoding thread; the releasing thread is the process's.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "EncodeCommon/amd/amf/Amf.h"
#include "EncodeCommon/amd/amf/VideoEncoderAVC.h"
#include "platform/d3d11/D3D11.h"

#define AMF_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace amf;
using d3d11sw::ComPtr;

constexpr uint64_t kRuntimeVersion = AMFMakeFullVersion(1, 4, 33, 0);
constexpr UINT kAmdVendorId = 0x1002;
constexpr size_t kDefaultQueueDepth = 4;

// ---------------------------------------------------------------------------
// Switches and the record

bool SwitchSays(const char* name, const char* value) {
  const char* text = std::getenv(name);
  return text && std::strcmp(text, value) == 0;
}

long SwitchNumber(const char* name, long fallback, long low, long high) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!end || *end || value < low || value > high) return fallback;
  return value;
}

std::mutex g_recordMutex;
std::vector<std::string> g_record;  // guarded by g_recordMutex

void Record(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_recordMutex);
  g_record.push_back(line);
  if (const char* path = std::getenv("CASTVAULT_AMF_PROPERTY_LOG")) {
    if (FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }
}

void StartRecord() {
  std::lock_guard<std::mutex> guard(g_recordMutex);
  g_record.clear();
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

std::string ValueText(const AMFVariantStruct& value) {
  char text[64];
  switch (value.type) {
    case AMF_VARIANT_BOOL:
      return value.boolValue ? "true" : "false";
    case AMF_VARIANT_INT64:
      std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value.int64Value));
      return text;
    case AMF_VARIANT_SIZE:
      std::snprintf(text, sizeof(text), "%dx%d", value.sizeValue.width, value.sizeValue.height);
      return text;
    case AMF_VARIANT_RATE:
      std::snprintf(text, sizeof(text), "%u/%u", value.rateValue.num, value.rateValue.den);
      return text;
    case AMF_VARIANT_INTERFACE:
      return "interface";
    case AMF_VARIANT_EMPTY:
      break;
  }
  return "empty";
}

std::atomic<uint64_t> g_x264CpuNs{0};
std::atomic<uint64_t> g_x264Pictures{0};
std::atomic<int64_t> g_liveSurfaces{0};
std::atomic<uint64_t> g_readbackCpuNs{0};

// Runs when the module is unloaded (or the process ends).
struct UnloadCheck {
  ~UnloadCheck() {
    const int64_t live = g_liveSurfaces.load();
    if (live > 0) {
      d3d11sw::Report("AMF: runtime unloaded while %lld surface(s) it handed out are alive; "
                      "their release would call into the unloaded module",
                      static_cast<long long>(live));
    }
  }
} g_unloadCheck;

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// Counted objects and property storage

template <typename Base>
class Counted : public Base {
 public:
  long Acquire() override { return ++refs_; }
  long Release() override {
    const long left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~Counted() override = default;

 private:
  std::atomic<long> refs_{1};
};

// The kinds of value a property takes; a name outside the schema is unknown.
using Schema = std::map<std::wstring, AMF_VARIANT_TYPE>;

class Properties {
 public:
  explicit Properties(const Schema* schema = nullptr) : schema_(schema) {}

  AMF_RESULT Set(const wchar_t* name, const AMFVariantStruct& value) {
    if (!name) return AMF_INVALID_POINTER;
    if (schema_) {
      auto it = schema_->find(name);
      if (it == schema_->end()) return AMF_NOT_FOUND;
      if (it->second != value.type) return AMF_INVALID_DATA_TYPE;
    }
    AMFVariant copy;
    static_cast<AMFVariantStruct&>(copy) = value;
    if (copy.type == AMF_VARIANT_INTERFACE && copy.pInterface) copy.pInterface->Acquire();
    std::lock_guard<std::mutex> guard(mutex_);
    values_[name] = copy;
    return AMF_OK;
  }
  AMF_RESULT Get(const wchar_t* name, AMFVariantStruct* value) const {
    if (!name || !value) return AMF_INVALID_POINTER;
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return AMF_NOT_FOUND;
    *value = it->second;
    if (value->type == AMF_VARIANT_INTERFACE && value->pInterface) value->pInterface->Acquire();
    return AMF_OK;
  }
  // Own reads, with a fallback for what was never set.
  int64_t Int(const wchar_t* name, int64_t fallback) const {
    AMFVariant v;
    return Get(name, v.Put()) == AMF_OK && v.type == AMF_VARIANT_INT64 ? v.int64Value : fallback;
  }
  bool Bool(const wchar_t* name, bool fallback) const {
    AMFVariant v;
    return Get(name, v.Put()) == AMF_OK && v.type == AMF_VARIANT_BOOL ? v.boolValue : fallback;
  }
  bool Has(const wchar_t* name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_.count(name) != 0;
  }
  std::vector<std::pair<std::wstring, AMFVariant>> All() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {values_.begin(), values_.end()};
  }

 private:
  const Schema* schema_;
  mutable std::mutex mutex_;
  std::map<std::wstring, AMFVariant> values_;  // guarded by mutex_
};

#define AMF_STANDIN_PROPERTIES(member)                                                   \
  AMF_RESULT SetProperty(const wchar_t* name, const AMFVariantStruct& value) override {  \
    return member.Set(name, value);                                                      \
  }                                                                                      \
  AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const override {  \
    return member.Get(name, value);                                                      \
  }

template <typename T>
AMF_RESULT Hand(T* object, void** out) {
  object->Acquire();
  *out = object;
  return AMF_OK;
}

class Buffer final : public Counted<AMFBuffer> {
 public:
  explicit Buffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    switch (id) {
      case AMFInterfaceId::kInterface:
      case AMFInterfaceId::kPropertyStorage:
      case AMFInterfaceId::kData:
      case AMFInterfaceId::kBuffer:
        return Hand(this, out);
      default:
        *out = nullptr;
        return AMF_NO_INTERFACE;
    }
  }
  AMF_STANDIN_PROPERTIES(properties_)
  void SetPts(int64_t pts) override { pts_ = pts; }
  int64_t GetPts() const override { return pts_; }
  size_t GetSize() const override { return bytes_.size(); }
  void* GetNative() override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
  Properties properties_;
  int64_t pts_ = 0;
};

const Schema& SurfaceSchema() {
  static const Schema schema = {
      {AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE, AMF_VARIANT_INT64},
  };
  return schema;
}

class Surface final : public Counted<AMFSurface> {
 public:
  Surface(AMF_SURFACE_FORMAT format, int32_t width, int32_t height)
      : format_(format), width_(width), height_(height), properties_(&SurfaceSchema()) {
    ++g_liveSurfaces;
  }
  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    switch (id) {
      case AMFInterfaceId::kInterface:
      case AMFInterfaceId::kPropertyStorage:
      case AMFInterfaceId::kData:
      case AMFInterfaceId::kSurface:
        return Hand(this, out);
      default:
        *out = nullptr;
        return AMF_NO_INTERFACE;
    }
  }
  AMF_STANDIN_PROPERTIES(properties_)
  void SetPts(int64_t pts) override { pts_ = pts; }
  int64_t GetPts() const override { return pts_; }
  AMF_SURFACE_FORMAT GetFormat() const override { return format_; }
  void AddObserver(AMFSurfaceObserver* observer) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (observer) observers_.push_back(observer);
  }
  void RemoveObserver(AMFSurfaceObserver* observer) override {
    std::lock_guard<std::mutex> guard(mutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  }

  // Submitted: the runtime holds the surface until ReleaseData. False when
  // it held it already.
  bool Hold() {
    if (held_.exchange(true)) return false;
    if (texture) {
      HoldTexture(texture.Get());
    } else if (host) {
      checksum_ = HostChecksum();
    }
    return true;
  }

  // The runtime is done with the data: every observer is told, once.
  void ReleaseData() {
    if (held_.exchange(false)) {
      if (texture) {
        ReleaseTexture(texture.Get());
      } else if (host && HostChecksum() != checksum_) {
        d3d11sw::Report("AMF: a host-memory surface was written after SubmitInput, before the "
                        "runtime released it");
      }
    }
    std::vector<AMFSurfaceObserver*> told;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      told.swap(observers_);
    }
    for (AMFSurfaceObserver* observer : told) observer->OnSurfaceDataRelease(this);
  }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  const Properties& properties() const { return properties_; }

  // A texture surface: the texture and the device it belongs to.
  ComPtr<ID3D11Texture2D> texture;
  // A host surface: the caller's memory and its pitches.
  uint8_t* host = nullptr;
  int32_t h_pitch = 0;
  int32_t v_pitch = 0;

 protected:
  ~Surface() override {
    ReleaseData();
    --g_liveSurfaces;
  }

 private:
  // The caller's picture (pitch x rows, 4:2:0), hashed: 64-bit FNV-1a over
  // words.
  uint64_t HostChecksum() const {
    const size_t bytes = static_cast<size_t>(h_pitch) * v_pitch * 3 / 2;
    uint64_t hash = 1469598103934665603ull;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, host + i, 8);
      hash = (hash ^ word) * 1099511628211ull;
    }
    for (; i < bytes; ++i) hash = (hash ^ host[i]) * 1099511628211ull;
    return hash;
  }
  // Textures held by the runtime, counted (several surfaces may wrap one);
  // marked in the Direct3D layer as an encoder's input while held.
  static std::mutex& HeldMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
  }
  static std::map<ID3D11Texture2D*, int>& HeldTextures() {
    static auto* held = new std::map<ID3D11Texture2D*, int>;
    return *held;
  }
  static void HoldTexture(ID3D11Texture2D* t) {
    std::lock_guard<std::mutex> guard(HeldMutex());
    if (HeldTextures()[t]++ == 0) d3d11sw::SetDriverMapped(t, "AMF (a submitted surface)");
  }
  static void ReleaseTexture(ID3D11Texture2D* t) {
    std::lock_guard<std::mutex> guard(HeldMutex());
    auto it = HeldTextures().find(t);
    if (it == HeldTextures().end()) return;
    if (--it->second == 0) {
      d3d11sw::SetDriverMapped(t, nullptr);
      HeldTextures().erase(it);
    }
  }

  const AMF_SURFACE_FORMAT format_;
  const int32_t width_;
  const int32_t height_;
  std::atomic<bool> held_{false};
  uint64_t checksum_ = 0;  // written by Hold, read by ReleaseData after the queue's handover
  Properties properties_;
  int64_t pts_ = 0;
  std::mutex mutex_;
  std::vector<AMFSurfaceObserver*> observers_;  // guarded by mutex_
};

using SurfaceRef = AMFInterfacePtr_T<Surface>;

// ---------------------------------------------------------------------------
// The releasing thread: holds encoded surfaces for the delay switch.

class Releaser {
 public:
  static Releaser& Get() {
    static Releaser* releaser = new Releaser();  // lives as long as the process
    return *releaser;
  }
  void Later(SurfaceRef surface, int64_t delay_ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                        std::move(surface)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    SurfaceRef surface;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = pending_.front().due;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      SurfaceRef surface = std::move(pending_.front().surface);
      pending_.pop_front();
      lock.unlock();
      surface->ReleaseData();
      surface.Release();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> pending_;  // guarded by mutex_
  bool started_ = false;         // guarded by mutex_
};

// ---------------------------------------------------------------------------
// Context

bool IsAmdDevice(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  return device && SUCCEEDED(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid())) &&
         SUCCEEDED(dxgi->GetAdapter(adapter.Put())) && SUCCEEDED(adapter->GetDesc(&desc)) &&
         desc.VendorId == kAmdVendorId;
}

// A device of the runtime's own on the first AMD adapter.
ComPtr<ID3D11Device> MakeAmdDevice() {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()))) return {};
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter> adapter;
    if (FAILED(factory->EnumAdapters(index, adapter.Put()))) break;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc)) || desc.VendorId != kAmdVendorId) continue;
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    ComPtr<ID3D11Device> device;
    if (SUCCEEDED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
                                    D3D11_SDK_VERSION, device.Put(), nullptr, nullptr))) {
      return device;
    }
  }
  return {};
}

class Context final : public Counted<AMFContext> {
 public:
  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    switch (id) {
      case AMFInterfaceId::kInterface:
      case AMFInterfaceId::kPropertyStorage:
      case AMFInterfaceId::kContext:
        return Hand(this, out);
      default:
        *out = nullptr;
        return AMF_NO_INTERFACE;
    }
  }
  AMF_STANDIN_PROPERTIES(properties_)

  AMF_RESULT Terminate() override {
    std::lock_guard<std::mutex> guard(mutex_);
    device_.Reset();
    return AMF_OK;
  }
  AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) override {
    if (version != AMF_DX11_0 && version != AMF_DX11_1) return AMF_INVALID_ARG;
    if (SwitchSays("CASTVAULT_AMF_INITDX11", "fail")) return AMF_NOT_SUPPORTED;
    std::lock_guard<std::mutex> guard(mutex_);
    if (device_) return AMF_ALREADY_INITIALIZED;
    ComPtr<ID3D11Device> chosen;
    if (device) {
      chosen = ComPtr<ID3D11Device>::Share(static_cast<ID3D11Device*>(device));
      if (!IsAmdDevice(chosen.Get())) return AMF_NOT_SUPPORTED;
    } else {
      chosen = MakeAmdDevice();
      if (!chosen) return AMF_NOT_SUPPORTED;
    }
    device_ = std::move(chosen);
    return AMF_OK;
  }
  AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface,
                                         AMFSurfaceObserver* observer) override {
    if (!texture || !surface) return AMF_INVALID_POINTER;
    *surface = nullptr;
    ComPtr<ID3D11Device> device = this->device();
    if (!device) return AMF_NOT_INITIALIZED;
    auto* t = static_cast<ID3D11Texture2D*>(texture);
    ComPtr<ID3D11Device> owner;
    t->GetDevice(owner.Put());
    if (owner.Get() != device.Get()) return AMF_INVALID_ARG;
    D3D11_TEXTURE2D_DESC desc{};
    t->GetDesc(&desc);
    AMF_SURFACE_FORMAT format = AMF_SURFACE_UNKNOWN;
    if (desc.Format == DXGI_FORMAT_NV12) format = AMF_SURFACE_NV12;
    if (desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) format = AMF_SURFACE_BGRA;
    if (format == AMF_SURFACE_UNKNOWN) return AMF_INVALID_FORMAT;
    auto* made = new Surface(format, static_cast<int32_t>(desc.Width),
                             static_cast<int32_t>(desc.Height));
    made->texture = ComPtr<ID3D11Texture2D>::Share(t);
    made->AddObserver(observer);
    *surface = made;
    return AMF_OK;
  }
  AMF_RESULT CreateSurfaceFromHostNative(AMF_SURFACE_FORMAT format, int32_t width, int32_t height,
                                         int32_t h_pitch, int32_t v_pitch, void* data,
                                         AMFSurface** surface,
                                         AMFSurfaceObserver* observer) override {
    if (!data || !surface) return AMF_INVALID_POINTER;
    *surface = nullptr;
    if (!device()) return AMF_NOT_INITIALIZED;
    if (format != AMF_SURFACE_YUV420P && format != AMF_SURFACE_NV12) return AMF_INVALID_FORMAT;
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || h_pitch < width ||
        (v_pitch != 0 && v_pitch < height)) {
      return AMF_INVALID_ARG;
    }
    auto* made = new Surface(format, width, height);
    made->host = static_cast<uint8_t*>(data);
    made->h_pitch = h_pitch;
    made->v_pitch = v_pitch ? v_pitch : height;
    made->AddObserver(observer);
    *surface = made;
    return AMF_OK;
  }

  ComPtr<ID3D11Device> device() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return device_;
  }

 private:
  Properties properties_;
  mutable std::mutex mutex_;
  ComPtr<ID3D11Device> device_;  // guarded by mutex_
};

// ---------------------------------------------------------------------------
// The H.264 encoder component

const Schema& EncoderSchema() {
  static const Schema schema = {
      {AMF_VIDEO_ENCODER_FRAMESIZE, AMF_VARIANT_SIZE},
      {AMF_VIDEO_ENCODER_FRAMERATE, AMF_VARIANT_RATE},
      {AMF_VIDEO_ENCODER_USAGE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QUALITY_PRESET, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_PROFILE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_LOWLATENCY_MODE, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_CABAC_ENABLE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_PREENCODE_ENABLE, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_OUTPUT_COLOR_PROFILE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_OUTPUT_TRANSFER_CHARACTERISTIC, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_OUTPUT_COLOR_PRIMARIES, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_FULL_RANGE_COLOR, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_MAX_CONSECUTIVE_BPICTURES, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_B_PIC_PATTERN, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_ENABLE_VBAQ, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_TARGET_BITRATE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_PEAK_BITRATE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QP_I, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QP_P, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QP_B, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QVBR_QUALITY_LEVEL, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_ENFORCE_HRD, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_HIGH_MOTION_QUALITY_BOOST_ENABLE, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_IDR_PERIOD, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_DE_BLOCKING_FILTER, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_EXTRADATA, AMF_VARIANT_INTERFACE},
  };
  return schema;
}

class Caps final : public Counted<AMFCaps> {
 public:
  Caps() { properties_.Set(AMF_VIDEO_ENCODER_CAP_BFRAMES, AMFVariant(true)); }
  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    if (id == AMFInterfaceId::kInterface || id == AMFInterfaceId::kPropertyStorage ||
        id == AMFInterfaceId::kCaps) {
      return Hand(this, out);
    }
    *out = nullptr;
    return AMF_NO_INTERFACE;
  }
  AMF_RESULT SetProperty(const wchar_t*, const AMFVariantStruct&) override {
    return AMF_ACCESS_DENIED;
  }
  AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const override {
    if (name && std::wcscmp(name, AMF_VIDEO_ENCODER_CAP_BFRAMES) == 0 &&
        SwitchSays("CASTVAULT_AMF_CAPS", "no-bframes")) {
      return AMF_NOT_FOUND;
    }
    return properties_.Get(name, value);
  }

 private:
  Properties properties_;
};

struct X264Closer {
  void operator()(x264_t* encoder) const {
    if (encoder) x264_encoder_close(encoder);
  }
};

const char* FormatName(AMF_SURFACE_FORMAT format) {
  switch (format) {
    case AMF_SURFACE_NV12:
      return "NV12";
    case AMF_SURFACE_BGRA:
      return "BGRA";
    case AMF_SURFACE_YUV420P:
      return "YUV420P";
    default:
      return "UNKNOWN";
  }
}

// One picture waiting for the encoding thread.
struct Job {
  SurfaceRef surface;
  std::vector<uint8_t> nv12;  // a texture's pixels, read by the encoding thread (pitch = width)
  int64_t pts_property = 0;
  bool force_idr = false;
};

class Encoder final : public Counted<AMFComponent> {
 public:
  explicit Encoder(AMFInterfacePtr_T<Context> context)
      : context_(std::move(context)), properties_(&EncoderSchema()) {}

  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    if (id == AMFInterfaceId::kInterface || id == AMFInterfaceId::kPropertyStorage ||
        id == AMFInterfaceId::kComponent) {
      return Hand(this, out);
    }
    *out = nullptr;
    return AMF_NO_INTERFACE;
  }

  AMF_RESULT SetProperty(const wchar_t* name, const AMFVariantStruct& value) override {
    AMF_RESULT result = AMF_OK;
    if (name && std::wcscmp(name, AMF_VIDEO_ENCODER_EXTRADATA) == 0) {
      result = AMF_ACCESS_DENIED;  // the component's own
    } else if (name && SwitchSays("CASTVAULT_AMF_REJECT", Narrow(name).c_str())) {
      result = AMF_NOT_FOUND;  // as a runtime that does not know the name
    } else {
      result = properties_.Set(name, value);
    }
    Record("set " + Narrow(name) + "=" + ValueText(value) +
           (result == AMF_OK ? std::string() : " rejected:" + std::to_string(result)));
    return result;
  }
  AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const override {
    return properties_.Get(name, value);
  }

  AMF_RESULT GetCaps(AMFCaps** caps) override {
    if (!caps) return AMF_INVALID_POINTER;
    *caps = new Caps();
    return AMF_OK;
  }

  AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) override {
    if (SwitchSays("CASTVAULT_AMF_REPORT", "init")) {
      d3d11sw::Report("AMF: a broken rule reported on request (CASTVAULT_AMF_REPORT=init)");
    }
    const AMF_RESULT result = InitInternal(format, width, height);
    if (result == AMF_OK) {
      Record(std::string("init ") + FormatName(format) + " " + std::to_string(width) + "x" +
             std::to_string(height));
    } else {
      Record("init failed:" + std::to_string(result));
    }
    return result;
  }

  AMF_RESULT Terminate() override {
    StopWorker();
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      dropped.swap(inputs_);
      outputs_.clear();
      draining_ = false;
      eof_ = false;
    }
    for (Job& job : dropped) job.surface->ReleaseData();
    dropped.clear();
    x264_.reset();
    reader_.Reset();
    initialized_ = false;
    return AMF_OK;
  }

  AMF_RESULT Drain() override {
    if (!initialized_) return AMF_NOT_INITIALIZED;
    std::lock_guard<std::mutex> guard(mutex_);
    draining_ = true;
    wake_.notify_all();
    return AMF_OK;
  }

  AMF_RESULT Flush() override {
    if (!initialized_) return AMF_NOT_INITIALIZED;
    std::deque<Job> dropped;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      dropped.swap(inputs_);
      // The picture being encoded finishes first; then nothing is left.
      idle_.wait(lock, [this] { return !busy_; });
      outputs_.clear();
      draining_ = false;
      eof_ = false;
    }
    for (Job& job : dropped) job.surface->ReleaseData();
    return AMF_OK;
  }

  AMF_RESULT SubmitInput(AMFData* data) override {
    if (!initialized_) return AMF_NOT_INITIALIZED;
    if (!data) return AMF_INVALID_POINTER;
    SurfaceRef surface;
    {
      AMFSurfacePtr as_surface = AMFSurfacePtr::Query(data, AMFInterfaceId::kSurface);
      if (!as_surface) return AMF_INVALID_ARG;
      surface = SurfaceRef::Share(static_cast<Surface*>(as_surface.GetPtr()));
    }
    const AMF_SURFACE_FORMAT format = surface->GetFormat();
    const bool texture_format_ok =
        surface->texture && (format == AMF_SURFACE_NV12 || format == AMF_SURFACE_BGRA);
    const bool host_format_ok = surface->host && format == format_;
    if ((!texture_format_ok && !host_format_ok) || surface->width() != width_ ||
        surface->height() != height_) {
      return AMF_INVALID_ARG;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (draining_) return AMF_EOF;
      if (SwitchSays("CASTVAULT_AMF_QUEUE", "full") || inputs_.size() >= queue_depth_) {
        return AMF_INPUT_FULL;
      }
    }
    Job job;
    job.surface = surface;
    job.pts_property = surface->properties().Int(AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP, 0);
    const int64_t forced = surface->properties().Int(AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE, 0);
    job.force_idr = forced == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
    for (const auto& entry : surface->properties().All()) {
      if (entry.first == AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP) continue;
      Record("surface " + std::to_string(submitted_) + " " + Narrow(entry.first.c_str()) + "=" +
             ValueText(entry.second));
    }
    if (surface->texture) {
      // The client's recorded work goes to the GPU before the encoder reads.
      ComPtr<ID3D11DeviceContext> immediate;
      context_->device()->GetImmediateContext(immediate.Put());
      immediate->Flush();
    }
    if (!surface->Hold()) {
      d3d11sw::Report("AMF: SubmitInput of a surface the runtime still holds (submitted before "
                      "and not released yet)");
    }
    ++submitted_;
    std::lock_guard<std::mutex> guard(mutex_);
    inputs_.push_back(std::move(job));
    wake_.notify_all();
    return AMF_OK;
  }

  AMF_RESULT QueryOutput(AMFData** data) override {
    if (!data) return AMF_INVALID_POINTER;
    *data = nullptr;
    if (!initialized_) return AMF_NOT_INITIALIZED;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!outputs_.empty()) {
      *data = outputs_.front().Detach();
      outputs_.pop_front();
      return AMF_OK;
    }
    return eof_ ? AMF_EOF : AMF_REPEAT;
  }

 protected:
  ~Encoder() override { Terminate(); }

 private:
  AMF_RESULT InitInternal(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) {
    if (initialized_) return AMF_ALREADY_INITIALIZED;
    if (!context_->device()) return AMF_NOT_INITIALIZED;
    if (format != AMF_SURFACE_NV12 && format != AMF_SURFACE_BGRA && format != AMF_SURFACE_YUV420P) {
      return AMF_INVALID_FORMAT;
    }
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return AMF_INVALID_ARG;
    AMFVariant size;
    if (properties_.Get(AMF_VIDEO_ENCODER_FRAMESIZE, size.Put()) == AMF_OK &&
        (size.sizeValue.width != width || size.sizeValue.height != height)) {
      return AMF_INVALID_ARG;
    }
    if (SwitchSays("CASTVAULT_AMF_INIT", "fail")) return AMF_NOT_SUPPORTED;
    format_ = format;
    width_ = width;
    height_ = height;
    queue_depth_ = static_cast<size_t>(
        SwitchNumber("CASTVAULT_AMF_QUEUE_DEPTH", static_cast<long>(kDefaultQueueDepth), 1, 64));
    release_delay_ms_ = SwitchNumber("CASTVAULT_AMF_RELEASE_DELAY_MS", 0, 0, 60000);
    const AMF_RESULT opened = OpenX264();
    if (opened != AMF_OK) return opened;
    submitted_ = 0;
    frames_ = 0;
    initialized_ = true;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = false;
      draining_ = false;
      eof_ = false;
    }
    if (FAILED(d3d11sw::CreateDriverContext(context_->device().Get(), reader_.Put()))) {
      x264_.reset();
      initialized_ = false;
      return AMF_FAIL;
    }
    worker_ = std::thread([this] { Run(); });
    return AMF_OK;
  }

  AMF_RESULT OpenX264() {
    const int64_t preset = properties_.Int(AMF_VIDEO_ENCODER_QUALITY_PRESET,
                                           AMF_VIDEO_ENCODER_QUALITY_PRESET_BALANCED);
    const char* speed = preset == AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED     ? "superfast"
                        : preset == AMF_VIDEO_ENCODER_QUALITY_PRESET_QUALITY ? "faster"
                                                                             : "veryfast";
    x264_param_t param;
    if (x264_param_default_preset(&param, speed, "zerolatency") < 0) return AMF_FAIL;
    AMFVariant rate;
    uint32_t fps_num = 30, fps_den = 1;
    if (properties_.Get(AMF_VIDEO_ENCODER_FRAMERATE, rate.Put()) == AMF_OK &&
        rate.rateValue.num > 0 && rate.rateValue.den > 0) {
      fps_num = rate.rateValue.num;
      fps_den = rate.rateValue.den;
    }
    param.i_width = width_;
    param.i_height = height_;
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = fps_num;
    param.i_fps_den = fps_den;
    param.i_timebase_num = fps_den;
    param.i_timebase_den = fps_num;
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.i_log_level = X264_LOG_NONE;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.i_scenecut_threshold = 0;
    param.b_annexb = 1;
    param.b_repeat_headers = 1;

    const bool b_frames_supported = !SwitchSays("CASTVAULT_AMF_CAPS", "no-bframes");
    const int64_t pattern = properties_.Int(AMF_VIDEO_ENCODER_B_PIC_PATTERN, 0);
    const int64_t max_b = properties_.Int(AMF_VIDEO_ENCODER_MAX_CONSECUTIVE_BPICTURES, 0);
    param.i_bframe = b_frames_supported ? static_cast<int>(std::min<int64_t>(pattern, max_b)) : 0;
    if (param.i_bframe > 0) param.i_bframe_pyramid = X264_B_PYRAMID_NONE;

    const int64_t idr = properties_.Int(AMF_VIDEO_ENCODER_IDR_PERIOD, 30);
    param.i_keyint_max = idr <= 0 ? X264_KEYINT_MAX_INFINITE : static_cast<int>(idr);
    param.i_keyint_min = idr <= 0 ? 1 : static_cast<int>(idr);
    param.b_deblocking_filter = properties_.Bool(AMF_VIDEO_ENCODER_DE_BLOCKING_FILTER, true) ? 1 : 0;

    const int64_t method = properties_.Int(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD,
                                           AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR);
    const int64_t target = properties_.Int(AMF_VIDEO_ENCODER_TARGET_BITRATE, 20000000);
    const int64_t peak = properties_.Int(AMF_VIDEO_ENCODER_PEAK_BITRATE, 30000000);
    const int64_t vbv = properties_.Int(AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE, 20000000);
    switch (method) {
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CONSTANT_QP:
        param.rc.i_rc_method = X264_RC_CQP;
        param.rc.i_qp_constant = static_cast<int>(properties_.Int(AMF_VIDEO_ENCODER_QP_P, 22));
        break;
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_QUALITY_VBR:
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant =
            static_cast<float>(properties_.Int(AMF_VIDEO_ENCODER_QVBR_QUALITY_LEVEL, 23));
        break;
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR:
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(target / 1000);
        param.rc.i_vbv_max_bitrate = static_cast<int>(target / 1000);
        param.rc.i_vbv_buffer_size = static_cast<int>(vbv / 1000);
        break;
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR:
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR:
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(target / 1000);
        param.rc.i_vbv_max_bitrate = static_cast<int>(std::max(peak, target) / 1000);
        param.rc.i_vbv_buffer_size = static_cast<int>(vbv / 1000);
        break;
      default:
        return AMF_INVALID_ARG;
    }
    param.rc.i_aq_mode = properties_.Bool(AMF_VIDEO_ENCODER_ENABLE_VBAQ, false) ? X264_AQ_VARIANCE
                                                                               : X264_AQ_NONE;

    param.vui.b_fullrange = properties_.Bool(AMF_VIDEO_ENCODER_FULL_RANGE_COLOR, false) ? 1 : 0;
    param.vui.i_colmatrix = static_cast<int>(properties_.Int(AMF_VIDEO_ENCODER_OUTPUT_COLOR_PROFILE, 2));
    param.vui.i_transfer =
        static_cast<int>(properties_.Int(AMF_VIDEO_ENCODER_OUTPUT_TRANSFER_CHARACTERISTIC, 2));
    param.vui.i_colorprim = static_cast<int>(properties_.Int(AMF_VIDEO_ENCODER_OUTPUT_COLOR_PRIMARIES, 2));

    const int64_t profile = properties_.Int(AMF_VIDEO_ENCODER_PROFILE, AMF_VIDEO_ENCODER_PROFILE_MAIN);
    const char* profile_name = profile == AMF_VIDEO_ENCODER_PROFILE_BASELINE ? "baseline"
                               : profile == AMF_VIDEO_ENCODER_PROFILE_HIGH   ? "high"
                               : profile == AMF_VIDEO_ENCODER_PROFILE_MAIN   ? "main"
                                                                             : nullptr;
    if (!profile_name) return AMF_INVALID_ARG;
    if (properties_.Int(AMF_VIDEO_ENCODER_CABAC_ENABLE, AMF_VIDEO_ENCODER_UNDEFINED) ==
        AMF_VIDEO_ENCODER_CALV) {
      param.b_cabac = 0;
    }
    if (x264_param_apply_profile(&param, profile_name) < 0) return AMF_INVALID_ARG;

    x264_.reset(x264_encoder_open(&param));
    if (!x264_) return AMF_FAIL;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(x264_.get(), &nals, &count) < 0) return AMF_FAIL;
    std::vector<uint8_t> headers;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
        headers.insert(headers.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      }
    }
    AMFInterfacePtr_T<Buffer> extra;
    *extra.Put() = new Buffer(std::move(headers));
    properties_.Set(AMF_VIDEO_ENCODER_EXTRADATA, AMFVariant(static_cast<AMFInterface*>(extra.GetPtr())));
    return AMF_OK;
  }

  // A texture's pixels as NV12 (pitch = width), read on the encoding thread
  // through the runtime's own context on the device.
  AMF_RESULT ReadTexture(ID3D11Texture2D* texture, std::vector<uint8_t>* nv12) {
    ComPtr<ID3D11Device> device;
    texture->GetDevice(device.Put());
    ID3D11DeviceContext* context = reader_.Get();
    if (!context) return AMF_FAIL;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    ID3D11Texture2D* nv12_source = texture;
    if (desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
      const AMF_RESULT converted = ConvertBgra(device.Get(), context, texture);
      if (converted != AMF_OK) return converted;
      nv12_source = nv12_target_.Get();
    }
    if (!staging_) {
      D3D11_TEXTURE2D_DESC s{};
      s.Width = static_cast<UINT>(width_);
      s.Height = static_cast<UINT>(height_);
      s.MipLevels = 1;
      s.ArraySize = 1;
      s.Format = DXGI_FORMAT_NV12;
      s.SampleDesc.Count = 1;
      s.Usage = D3D11_USAGE_STAGING;
      s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      if (FAILED(device->CreateTexture2D(&s, nullptr, staging_.Put()))) return AMF_OUT_OF_MEMORY;
    }
    context->CopyResource(staging_.Get(), nv12_source);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped)) || !mapped.pData) {
      return AMF_FAIL;
    }
    const size_t w = static_cast<size_t>(width_);
    const size_t h = static_cast<size_t>(height_);
    nv12->resize(w * h * 3 / 2);
    const auto* base = static_cast<const uint8_t*>(mapped.pData);
    for (size_t row = 0; row < h * 3 / 2; ++row) {
      std::memcpy(nv12->data() + row * w, base + row * mapped.RowPitch, w);
    }
    context->Unmap(staging_.Get(), 0);
    return AMF_OK;
  }

  // BGRA to NV12 with the layer's video processor (BT.709, limited range).
  AMF_RESULT ConvertBgra(ID3D11Device* device, ID3D11DeviceContext* context,
                         ID3D11Texture2D* texture) {
    if (!processor_) {
      if (FAILED(device->QueryInterface(IID_ID3D11VideoDevice, video_device_.PutVoid())) ||
          FAILED(context->QueryInterface(IID_ID3D11VideoContext, video_context_.PutVoid()))) {
        return AMF_NOT_SUPPORTED;
      }
      D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
      content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
      content.InputFrameRate = {1, 1};
      content.InputWidth = static_cast<UINT>(width_);
      content.InputHeight = static_cast<UINT>(height_);
      content.OutputFrameRate = {1, 1};
      content.OutputWidth = static_cast<UINT>(width_);
      content.OutputHeight = static_cast<UINT>(height_);
      content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
      if (FAILED(video_device_->CreateVideoProcessorEnumerator(&content, enumerator_.Put())) ||
          FAILED(video_device_->CreateVideoProcessor(enumerator_.Get(), 0, processor_.Put()))) {
        processor_.Reset();
        return AMF_FAIL;
      }
      D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
      space.Usage = 1;
      space.RGB_Range = 1;
      space.YCbCr_Matrix = 1;
      space.Nominal_Range = 1;
      video_context_->VideoProcessorSetOutputColorSpace(processor_.Get(), &space);
      D3D11_TEXTURE2D_DESC desc{};
      desc.Width = static_cast<UINT>(width_);
      desc.Height = static_cast<UINT>(height_);
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_NV12;
      desc.SampleDesc.Count = 1;
      desc.Usage = D3D11_USAGE_DEFAULT;
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out{};
      out.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
      if (FAILED(device->CreateTexture2D(&desc, nullptr, nv12_target_.Put())) ||
          FAILED(video_device_->CreateVideoProcessorOutputView(nv12_target_.Get(), enumerator_.Get(),
                                                               &out, output_view_.Put()))) {
        processor_.Reset();
        return AMF_OUT_OF_MEMORY;
      }
    }
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in{};
    in.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorInputView> view;
    if (FAILED(video_device_->CreateVideoProcessorInputView(texture, enumerator_.Get(), &in,
                                                            view.Put()))) {
      return AMF_INVALID_ARG;
    }
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = 1;
    stream.pInputSurface = view.Get();
    if (FAILED(video_context_->VideoProcessorBlt(processor_.Get(), output_view_.Get(), 0, 1,
                                                 &stream))) {
      return AMF_FAIL;
    }
    return AMF_OK;
  }

  void StopWorker() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  // The encoding thread.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !inputs_.empty() || (draining_ && !eof_); });
      if (stopping_) return;
      if (inputs_.empty()) {
        // Drained: the delayed pictures, then the end.
        lock.unlock();
        while (x264_encoder_delayed_frames(x264_.get()) > 0) {
          if (!EncodeOne(nullptr, &lock)) break;
        }
        lock.lock();
        eof_ = true;
        continue;
      }
      Job job = std::move(inputs_.front());
      inputs_.pop_front();
      busy_ = true;
      if (job.surface && job.surface->texture && !spare_nv12_.empty()) {
        job.nv12 = std::move(spare_nv12_.back());
        spare_nv12_.pop_back();
      }
      lock.unlock();
      if (job.surface && job.surface->texture) {
        // Read now, well after SubmitInput returned, as the hardware does.
        const uint64_t start = ThreadCpuNs();
        const AMF_RESULT read = ReadTexture(job.surface->texture.Get(), &job.nv12);
        g_readbackCpuNs += ThreadCpuNs() - start;
        if (read != AMF_OK) job.nv12.assign(static_cast<size_t>(width_) * height_ * 3 / 2, 0);
      }
      EncodeOne(&job, &lock);
      if (job.surface) ReleaseSurface(&job);
      lock.lock();
      if (!job.nv12.empty()) spare_nv12_.push_back(std::move(job.nv12));
      busy_ = false;
      idle_.notify_all();
    }
  }

  // Done with the picture's data: the surface goes back (at once, or later
  // from the releasing thread).
  void ReleaseSurface(Job* job) {
    if (release_delay_ms_ > 0) {
      Releaser::Get().Later(std::move(job->surface), release_delay_ms_);
    } else {
      job->surface->ReleaseData();
      job->surface.Release();
    }
  }

  // Encodes one picture (null: flushes one delayed picture) and queues what
  // comes out; the picture's surface is released before its output is
  // queued. Called without the lock.
  bool EncodeOne(Job* job, std::unique_lock<std::mutex>*) {
    x264_picture_t picture;
    x264_picture_init(&picture);
    x264_picture_t* input = nullptr;
    if (job) {
      Surface& s = *job->surface.GetPtr();
      picture.img.i_csp = X264_CSP_NV12;
      if (!job->nv12.empty()) {
        picture.img.i_plane = 2;
        picture.img.plane[0] = job->nv12.data();
        picture.img.i_stride[0] = width_;
        picture.img.plane[1] = job->nv12.data() + static_cast<size_t>(width_) * height_;
        picture.img.i_stride[1] = width_;
      } else if (s.GetFormat() == AMF_SURFACE_YUV420P) {
        picture.img.i_csp = X264_CSP_I420;
        picture.img.i_plane = 3;
        const size_t luma = static_cast<size_t>(s.h_pitch) * s.v_pitch;
        picture.img.plane[0] = s.host;
        picture.img.i_stride[0] = s.h_pitch;
        picture.img.plane[1] = s.host + luma;
        picture.img.i_stride[1] = s.h_pitch / 2;
        picture.img.plane[2] = s.host + luma + luma / 4;
        picture.img.i_stride[2] = s.h_pitch / 2;
      } else {
        picture.img.i_plane = 2;
        picture.img.plane[0] = s.host;
        picture.img.i_stride[0] = s.h_pitch;
        picture.img.plane[1] = s.host + static_cast<size_t>(s.h_pitch) * s.v_pitch;
        picture.img.i_stride[1] = s.h_pitch;
      }
      picture.i_pts = frames_;
      picture.i_type = job->force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
      pts_by_frame_[frames_] = job->pts_property;
      ++frames_;
      input = &picture;
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t encoded;
    const uint64_t start = ThreadCpuNs();
    const int bytes = x264_encoder_encode(x264_.get(), &nals, &count, input, &encoded);
    g_x264CpuNs += ThreadCpuNs() - start;
    if (input) ++g_x264Pictures;
    if (job) ReleaseSurface(job);
    if (bytes < 0) return false;
    if (bytes == 0) return true;
    std::vector<uint8_t> payload(nals[0].p_payload, nals[0].p_payload + bytes);
    AMFInterfacePtr_T<Buffer> buffer;
    *buffer.Put() = new Buffer(std::move(payload));
    int64_t pts_property = 0;
    auto it = pts_by_frame_.find(encoded.i_pts);
    if (it != pts_by_frame_.end()) {
      pts_property = it->second;
      pts_by_frame_.erase(it);
    }
    int64_t type = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P;
    if (encoded.i_type == X264_TYPE_IDR) {
      type = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR;
    } else if (encoded.i_type == X264_TYPE_I) {
      type = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_I;
    } else if (IS_X264_TYPE_B(encoded.i_type)) {
      type = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_B;
    }
    buffer->SetPts(pts_property * 10000);
    buffer->SetProperty(AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP, AMFVariant(pts_property));
    buffer->SetProperty(AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE, AMFVariant(type));
    std::lock_guard<std::mutex> guard(mutex_);
    outputs_.push_back(AMFDataPtr::Share(buffer.GetPtr()));
    return true;
  }

  AMFInterfacePtr_T<Context> context_;
  Properties properties_;
  bool initialized_ = false;  // client thread
  AMF_SURFACE_FORMAT format_ = AMF_SURFACE_UNKNOWN;
  int32_t width_ = 0;
  int32_t height_ = 0;
  size_t queue_depth_ = kDefaultQueueDepth;
  long release_delay_ms_ = 0;
  int64_t submitted_ = 0;  // client thread
  // The reading objects (encoding thread; reader_ made at Init).
  ComPtr<ID3D11DeviceContext> reader_;
  ComPtr<ID3D11Texture2D> staging_;
  ComPtr<ID3D11Texture2D> nv12_target_;
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<ID3D11VideoProcessor> processor_;
  ComPtr<ID3D11VideoProcessorOutputView> output_view_;
  // The encoding thread's (between Init and Terminate).
  std::unique_ptr<x264_t, X264Closer> x264_;
  int64_t frames_ = 0;
  std::map<int64_t, int64_t> pts_by_frame_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> inputs_;         // guarded by mutex_
  std::deque<AMFDataPtr> outputs_;  // guarded by mutex_
  std::vector<std::vector<uint8_t>> spare_nv12_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool draining_ = false;          // guarded by mutex_
  bool eof_ = false;               // guarded by mutex_
  bool busy_ = false;              // guarded by mutex_
  std::thread worker_;
};

// ---------------------------------------------------------------------------
// Trace and factory: the runtime's own, for the life of the module.

class Trace final : public AMFTrace {
 public:
  long Acquire() override { return 1; }
  long Release() override { return 1; }
  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    *out = id == AMFInterfaceId::kInterface ? this : nullptr;
    return *out ? AMF_OK : AMF_NO_INTERFACE;
  }
  const wchar_t* GetResultText(AMF_RESULT result) override {
    switch (result) {
      case AMF_OK: return L"AMF_OK";
      case AMF_FAIL: return L"AMF_FAIL";
      case AMF_UNEXPECTED: return L"AMF_UNEXPECTED";
      case AMF_ACCESS_DENIED: return L"AMF_ACCESS_DENIED";
      case AMF_INVALID_ARG: return L"AMF_INVALID_ARG";
      case AMF_OUT_OF_RANGE: return L"AMF_OUT_OF_RANGE";
      case AMF_OUT_OF_MEMORY: return L"AMF_OUT_OF_MEMORY";
      case AMF_INVALID_POINTER: return L"AMF_INVALID_POINTER";
      case AMF_NO_INTERFACE: return L"AMF_NO_INTERFACE";
      case AMF_NOT_IMPLEMENTED: return L"AMF_NOT_IMPLEMENTED";
      case AMF_NOT_SUPPORTED: return L"AMF_NOT_SUPPORTED";
      case AMF_NOT_FOUND: return L"AMF_NOT_FOUND";
      case AMF_ALREADY_INITIALIZED: return L"AMF_ALREADY_INITIALIZED";
      case AMF_NOT_INITIALIZED: return L"AMF_NOT_INITIALIZED";
      case AMF_INVALID_FORMAT: return L"AMF_INVALID_FORMAT";
      case AMF_WRONG_STATE: return L"AMF_WRONG_STATE";
      case AMF_EOF: return L"AMF_EOF";
      case AMF_REPEAT: return L"AMF_REPEAT";
      case AMF_INPUT_FULL: return L"AMF_INPUT_FULL";
      case AMF_INVALID_DATA_TYPE: return L"AMF_INVALID_DATA_TYPE";
      case AMF_NEED_MORE_INPUT: return L"AMF_NEED_MORE_INPUT";
    }
    return L"AMF_UNKNOWN_RESULT";
  }
  bool EnableWriter(const wchar_t* writer, bool enable) override {
    Record("trace " + Narrow(writer) + "=" + (enable ? "on" : "off"));
    std::lock_guard<std::mutex> guard(mutex_);
    bool& state = writers_[writer ? writer : L""];
    return std::exchange(state, enable);
  }
  void TraceFlush() override {}

 private:
  std::mutex mutex_;
  std::map<std::wstring, bool> writers_;  // guarded by mutex_; absent: on
};

class Factory final : public AMFFactory {
 public:
  long Acquire() override { return 1; }
  long Release() override { return 1; }
  AMF_RESULT QueryInterface(AMFInterfaceId id, void** out) override {
    if (!out) return AMF_INVALID_POINTER;
    *out = id == AMFInterfaceId::kInterface ? this : nullptr;
    return *out ? AMF_OK : AMF_NO_INTERFACE;
  }
  AMF_RESULT CreateContext(AMFContext** context) override {
    if (!context) return AMF_INVALID_POINTER;
    *context = new Context();
    return AMF_OK;
  }
  AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                             AMFComponent** component) override {
    if (!context || !id || !component) return AMF_INVALID_POINTER;
    *component = nullptr;
    if (std::wcscmp(id, AMFVideoEncoderVCE_AVC) != 0) return AMF_NOT_SUPPORTED;
    AMFInterfacePtr_T<AMFContext> ours = AMFInterfacePtr_T<AMFContext>::Query(context, AMFInterfaceId::kContext);
    if (!ours) return AMF_INVALID_ARG;
    StartRecord();
    AMFInterfacePtr_T<Context> held;
    *held.Put() = static_cast<Context*>(ours.Detach());
    *component = new Encoder(std::move(held));
    return AMF_OK;
  }
  AMF_RESULT GetTrace(AMFTrace** trace) override {
    if (!trace) return AMF_INVALID_POINTER;
    *trace = &trace_;
    return AMF_OK;
  }

 private:
  Trace trace_;
};

Factory g_factory;

}  // namespace

AMF_STANDIN_EXPORT amf::AMF_RESULT AMFInit(uint64_t version, amf::AMFFactory** factory) {
  if (!factory) return amf::AMF_INVALID_POINTER;
  *factory = nullptr;
  // A client that needs a newer runtime than this one gets none.
  if ((version >> 32) > (kRuntimeVersion >> 32) ||
      ((version >> 32) == (kRuntimeVersion >> 32) && version > kRuntimeVersion)) {
    return amf::AMF_NOT_SUPPORTED;
  }
  *factory = &g_factory;
  return amf::AMF_OK;
}

AMF_STANDIN_EXPORT amf::AMF_RESULT AMFQueryVersion(uint64_t* version) {
  if (!version) return amf::AMF_INVALID_POINTER;
  *version = kRuntimeVersion;
  return amf::AMF_OK;
}

// Not part of the AMF interface: the record since the last component was
// created, one line each ("\n" after every line). Returns the length of the
// whole text; copies what fits (NUL-terminated) when `buffer` is not null.
AMF_STANDIN_EXPORT size_t CastvaultAmfStandInRecord(char* buffer, size_t size) {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(g_recordMutex);
    for (const std::string& line : g_record) text += line + "\n";
  }
  if (buffer && size > 0) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// Not part of the AMF interface: thread CPU time spent inside x264 so far
// (on the encoding threads), pictures encoded, and surfaces alive now.
AMF_STANDIN_EXPORT void CastvaultAmfStandInStats(uint64_t* x264_cpu_ns, uint64_t* pictures,
                                                 int64_t* live_surfaces) {
  if (x264_cpu_ns) *x264_cpu_ns = g_x264CpuNs.load();
  if (pictures) *pictures = g_x264Pictures.load();
  if (live_surfaces) *live_surfaces = g_liveSurfaces.load();
}

// Not part of the AMF interface: thread CPU time the encoding threads spent
// so far reading submitted textures back to memory (work a GPU does not
// need).
AMF_STANDIN_EXPORT uint64_t CastvaultAmfStandInReadbackNs() { return g_readbackCpuNs.load(); }
