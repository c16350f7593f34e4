// The private state of EncodeCommon::AmdEncoder and its input pool; shared
// by AmdEncoder.cpp and AmfProperties.cpp only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "EncodeCommon/amd/AmdEncoder.h"
#include "EncodeCommon/amd/amf/Amf.h"
#include "EncodeCommon/d3d11/GSTexture2D.h"
#include "EncodeCommon/d3d11/RGBToNV12ConverterD3D11.h"
#include "EncodeCommon/d3d11/SharedTextureCache.h"

namespace EncodeCommon {

// The loaded AMF runtime library. Shared by the encoder and by the input
// pool while any surface the runtime handed out is in flight, so that the
// runtime stays loaded until it has released the last of them. The last
// holder unloads it, except on a thread inside the runtime's surface
// observer call (the runtime's own thread, which returns into the runtime's
// code): there the unload waits for the next call of an AmdEncoder on its
// encode thread (UnloadReleasedRuntimes).
class AmfRuntimeModule {
 public:
  // Takes a handle of platform::LoadModule.
  explicit AmfRuntimeModule(void* handle) : handle_(handle) {}
  ~AmfRuntimeModule();
  AmfRuntimeModule(const AmfRuntimeModule&) = delete;
  AmfRuntimeModule& operator=(const AmfRuntimeModule&) = delete;
  void* handle() const { return handle_; }

 private:
  void* const handle_;
};

// Unloads the runtimes whose last holder let go inside an observer call.
// Encode thread (any thread outside the runtime's calls).
void UnloadReleasedRuntimes();

// Input textures and host buffers, free or in flight with a surface. The
// runtime tells the pool (its surface observer) when a surface is released,
// on any thread; the pool then moves the surface's texture or buffer back
// to the free list. While anything is in flight the pool holds a reference
// to itself, so it outlives the encoder that made it if the runtime still
// has surfaces out.
class AmfInputPool final : public amf::AMFSurfaceObserver,
                           public std::enable_shared_from_this<AmfInputPool> {
 public:
  // Encode thread. A free texture (any size; callers keep one size per
  // session), else a new one like `like` in `format` with bind flags render
  // target and shader resource. Null on failure with *hr set.
  ComPtr<ID3D11Texture2D> TakeTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& like,
                                      DXGI_FORMAT format, HRESULT* hr);
  // Encode thread. A free buffer resized to `bytes`, else a new one.
  std::vector<uint8_t> TakeBuffer(size_t bytes);
  // Encode thread: the surface, made by `runtime`, now carries the texture
  // or buffer. The pool holds `runtime` until the surface is released.
  void TrackTexture(amf::AMFSurface* surface, ComPtr<ID3D11Texture2D> texture,
                    const std::shared_ptr<AmfRuntimeModule>& runtime);
  void TrackBuffer(amf::AMFSurface* surface, std::vector<uint8_t> buffer,
                   const std::shared_ptr<AmfRuntimeModule>& runtime);

  // Any thread. A surface the pool does not know changes nothing.
  void OnSurfaceDataRelease(amf::AMFSurface* surface) override;

  AmdEncoder::PoolCounts Counts() const;

 private:
  void HoldSelf(const std::shared_ptr<AmfRuntimeModule>& runtime);
  // When nothing is in flight any more: the pool's hold on itself and on the
  // runtimes, for the caller to let go after its locks.
  struct Holds {
    std::shared_ptr<AmfInputPool> self;
    std::vector<std::shared_ptr<AmfRuntimeModule>> runtimes;
  };
  Holds DropSelfIfIdle();

  // The in-flight lists pair a surface with what it carries. They hold at
  // most what the component's queue holds, so a short list searched from
  // the end serves, and once grown it takes a surface without allocating.
  template <typename T>
  using InFlight = std::vector<std::pair<const void*, T>>;
  template <typename T>
  static bool TakeBack(InFlight<T>* in_flight, const void* surface, std::vector<T>* free_list);

  mutable std::mutex texture_mutex_;
  std::vector<ComPtr<ID3D11Texture2D>> free_textures_;  // guarded by texture_mutex_
  InFlight<ComPtr<ID3D11Texture2D>> in_flight_textures_;  // guarded by texture_mutex_
  size_t textures_made_ = 0;                             // guarded by texture_mutex_

  mutable std::mutex buffer_mutex_;
  std::vector<std::vector<uint8_t>> free_buffers_;  // guarded by buffer_mutex_
  InFlight<std::vector<uint8_t>> in_flight_buffers_;  // guarded by buffer_mutex_
  size_t buffers_made_ = 0;                          // guarded by buffer_mutex_

  // Taken after (never while holding) the two above.
  std::mutex life_mutex_;
  size_t in_flight_ = 0;                         // guarded by life_mutex_
  std::shared_ptr<AmfInputPool> self_;           // guarded by life_mutex_; set while in_flight_ > 0
  // The runtimes whose surfaces are in flight (one, but for a reload while
  // surfaces of the earlier load were out).
  std::vector<std::shared_ptr<AmfRuntimeModule>> runtimes_;  // guarded by life_mutex_
};

struct AMDHWEncoderP {
  amf::AMFContextPtr context;
  amf::AMFComponentPtr encoder;
  amf::AMFRate frame_rate{30, 1};
  amf::AMFBufferPtr extra_data;
  int32_t out_color_profile = 1;
  int32_t out_transfer_char = 1;
  int32_t out_color_primaries = 1;
  int32_t surface_format = amf::AMF_SURFACE_NV12;
  std::deque<amf::AMFDataPtr> output_queue;
  // A submission gave up after waiting on a full queue and nothing has come
  // out since: the next picture is given up at once instead of blocking the
  // picture thread (and every caller waiting for its lock) for another 1 s.
  bool submit_stalled = false;
  // A submission gave up; cleared by the next start only.
  bool lost = false;
  // A drain's outputs are in output_queue (the component ran to its end of
  // stream and was initialised again); they go out before it ends.
  bool draining = false;

  amf::AMFFactory* factory = nullptr;  // the runtime's own
  amf::AMFTrace* trace = nullptr;      // the runtime's own
  std::shared_ptr<AmfRuntimeModule> runtime_module;  // while loaded
  uint64_t runtime_version = 0;
  bool runtime_ready = false;
  bool b_frames_supported = false;
  int32_t gpu_input_format = 1;  // 1 NV12 textures, 0 BGRA textures
  int32_t host_input = 0;        // 1: pictures from host memory

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t host_row_length = 0;
  int64_t b_picture_pattern = 0;
  uint32_t fps = 30;
  int64_t qp = 23;
  int64_t bitrate = 0;
  uint32_t gop = 0;

  // AmfFrameClock.
  bool have_clock_reading = false;
  int64_t clock_reading_ms = 0;
  int64_t last_delta_ms = 0;
  int64_t elapsed_ms = 0;

  int64_t pts = 0;
  bool have_stamp = false;  // a stamp for the next picture's "PTS"
  int64_t stamp = 0;
  int64_t size_refusals = 0;  // textures of another size refused (throttled line)
  int64_t frame_type = 0;
  int32_t packet_size = 0;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;

  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context3d;
  std::shared_ptr<RGBToNV12ConverterD3D11> converter;
  std::shared_ptr<AmfInputPool> pool = std::make_shared<AmfInputPool>();
  std::vector<uint8_t> frame_buffer;
  bool shared_copy = false;
  SharedTextureCache SharedTextures;
  ILog* log = nullptr;
  ProbeOptions probe_options;

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The runtime's text for a result code (or the number when no runtime).
  std::string ResultText(amf::AMF_RESULT result) const;

  bool LoadRuntime();
  void UnloadRuntime();
  bool CreateContextAndComponent();
  void ReleaseSession();
  // AmfAVCCreateInternal: caps, properties, Init, "FrameRate", "ExtraData".
  bool AmfAVCCreateInternal();
  void AdvanceFrameClock();
  int32_t SubmitAndQuery(amf::AMFSurface* surface, std::shared_ptr<FramePacket>* packet);
  // The oldest output of output_queue as the last packet; its size, 0 when
  // none waits (or it could not be read).
  int32_t TakeOldestOutput(std::shared_ptr<FramePacket>* packet);
  // One step of a drain (AmdEncoder::DrainFrame).
  int32_t DrainOne(std::shared_ptr<FramePacket>* packet);

  // The setter family (AmfProperties.cpp): each logs a rejected value and
  // goes on.
  void SetBool(amf::AMFPropertyStorage* target, const wchar_t* name, bool value);
  void SetInt64(amf::AMFPropertyStorage* target, const wchar_t* name, int64_t value);
  void SetSize(const wchar_t* name, amf::AMFSize value);
  void SetRate(const wchar_t* name, amf::AMFRate value);
  // Reads an int64 property; returns the runtime's result.
  amf::AMF_RESULT GetInt64(amf::AMFPropertyStorage* source, const wchar_t* name,
                           int64_t* value) const;
  // Rows 16 to 22 of the property set: the three bitrates (method 2) or the
  // four QPs (method 4).
  void SetRateControl(int64_t method, int64_t bitrate_bps, int64_t qp_value);

 private:
  void Report(const wchar_t* name, amf::AMF_RESULT result);
};

}  // namespace EncodeCommon
