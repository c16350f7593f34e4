/*
 * Drives the AMF H.264 encoder component for AmdEncoder, from loading the runtime library through
 * submitting surfaces to handing out packets. AMDHWEncoderP holds the per-encoder state;
 * StartEncode or StartHostMemory fill it and build the context and component, then each encode
 * call wraps an input in an AMF surface, submits it and takes at most one queued output as a
 * packet. AmfInputPool lends the textures and host buffers behind those surfaces and gets them
 * back on the runtime's release callback, which runs on a runtime thread. Runtime libraries whose
 * last reference drops inside that callback are queued and freed later on an encode thread by
 * UnloadReleasedRuntimes.
 */
#include "EncodeCommon/amd/AmdEncoder.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "EncodeCommon/amd/AmdEncoderPrivate.h"
#include "EncodeCommon/amd/amf/VideoEncoderAVC.h"
#include "media/LogLine.h"
#include "media/MakeFramePacket.h"
#include "platform/Platform.h"

namespace EncodeCommon {

using namespace amf;

namespace {

// 1 s at AMF_INPUT_FULL: the call runs for the host's picture thread, which
// waits for a device at most the encode thread's bound.
constexpr int64_t kSubmitGiveUpNs = 1000000000;
// Bounds the wait for AMF_EOF in DrainOne, measured from the Drain call; on expiry the component
// is marked lost.
constexpr int64_t kDrainGiveUpNs = 1000000000;   // 1 s for a drain's end of stream
// AMF surface timestamps are in 100 ns units, so elapsed_ms * 10000 gives a surface PTS; for
// example 33 ms becomes 330000.
constexpr int64_t kHundredNsPerMs = 10000;

// Substrings searched for in the adapter description by ChooseAmdQp; a match on any one of them
// selects the 1920-wide branch for named models.
const char* const kNamedRadeonModels[] = {"RX 6800", "RX 6900", "RX 6950", "RX 6750",
                                          "RX 6700", "RX 6650", "RX 6600"};

// Walks device → IDXGIDevice → adapter → description; any failed step, or a null device, gives an
// empty name, which matches no listed model.
std::string AdapterName(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (!device || FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid())) ||
      FAILED(dxgi->GetAdapter(adapter.Put())) || FAILED(adapter->GetDesc(&desc))) {
    return std::string();
  }
  return platform::WideToUtf8(desc.Description);
}

// Steady-clock nanoseconds, used only for differences against the give-up bounds, so its epoch
// does not matter.
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Worked cases: 1280 wide at 60 fps gives 23 (width below 1920); 1920 at 60 fps and 20 Mbit/s on
// an unlisted adapter gives 25; the same on a listed model gives 30; 2560 at 60 fps gives 18; 3840
// at 60 fps gives 20.
int64_t ChooseAmdQp(uint32_t width, uint32_t fps, int64_t bitrate_bps,
                    const std::string& adapter_name) {
  // Any picture rate below 60, or width below 1920, returns 23 whatever the bitrate or adapter.
  if (fps < 60 || width < 1920) return 23;
  if (width == 1920) {
    bool named = false;
    for (const char* model : kNamedRadeonModels) {
      // Every model string is tested; one hit is enough, and the loop does not stop early.
      if (adapter_name.find(model) != std::string::npos) named = true;
    }
    // The bitrate split runs opposite ways: named models get the lower QP at or below 15 Mbit/s,
    // other adapters the lower QP above it.
    if (named) return bitrate_bps <= 15000000 ? 21 : 30;
    return bitrate_bps > 15000000 ? 25 : 18;
  }
  // Only reached for widths above 1920, so this covers 1921 to 2580.
  if (width <= 2580) return 18;
  return 20;
}

// ---------------------------------------------------------------------------
// AmfRuntimeModule

namespace {

// Set while the runtime calls the pool's observer on this thread.
thread_local bool t_inObserverCall = false;

// Holds module handles that could not be freed inside the observer call; filled by
// ~AmfRuntimeModule and emptied by UnloadReleasedRuntimes.
std::mutex g_releasedRuntimesMutex;
std::vector<void*> g_releasedRuntimes;  // guarded by g_releasedRuntimesMutex

}  // namespace

AmfRuntimeModule::~AmfRuntimeModule() {
  // A module object made over a null handle frees nothing.
  if (!handle_) return;
  if (t_inObserverCall) {
    // Unloading here would pull the code this thread returns into from
    // under it.
    std::lock_guard<std::mutex> guard(g_releasedRuntimesMutex);
    // The handle is parked instead of freed; it stays loaded until an encode thread calls
    // UnloadReleasedRuntimes.
    g_releasedRuntimes.push_back(handle_);
    return;
  }
  platform::FreeModule(handle_);
}

// The list is swapped out under the mutex and the modules are freed after unlocking, so FreeModule
// never runs while the lock is held.
void UnloadReleasedRuntimes() {
  std::vector<void*> released;
  {
    std::lock_guard<std::mutex> guard(g_releasedRuntimesMutex);
    released.swap(g_releasedRuntimes);
  }
  for (void* handle : released) platform::FreeModule(handle);
}

// ---------------------------------------------------------------------------
// AmfInputPool

void AmfInputPool::HoldSelf(const std::shared_ptr<AmfRuntimeModule>& runtime) {
  std::lock_guard<std::mutex> guard(life_mutex_);
  // in_flight_ counts the surfaces tracked and not yet released; the first one stores a shared_ptr
  // to the pool itself, keeping it alive even after the encoder drops its own reference.
  if (in_flight_++ == 0) self_ = shared_from_this();
  // Each runtime module is held once however many surfaces it has in flight; a null runtime adds
  // nothing.
  if (runtime && std::find(runtimes_.begin(), runtimes_.end(), runtime) == runtimes_.end()) {
    runtimes_.push_back(runtime);
  }
}

// Returns the self and runtime references in a Holds instead of destroying them here, so the
// caller can let them go after life_mutex_ and every other lock is released.
AmfInputPool::Holds AmfInputPool::DropSelfIfIdle() {
  std::lock_guard<std::mutex> guard(life_mutex_);
  Holds holds;
  // The in_flight_ > 0 test keeps an extra release from wrapping the count; only the step down to
  // zero hands the references out.
  if (in_flight_ > 0 && --in_flight_ == 0) {
    holds.self = std::move(self_);
    holds.runtimes.swap(runtimes_);
  }
  return holds;
}

ComPtr<ID3D11Texture2D> AmfInputPool::TakeTexture(ID3D11Device* device,
                                                  const D3D11_TEXTURE2D_DESC& like,
                                                  DXGI_FORMAT format, HRESULT* hr) {
  *hr = S_OK;
  {
    // A texture of another device, size or format (an earlier session's)
    // is let go instead of handed out.
    std::vector<ComPtr<ID3D11Texture2D>> stale;
    // stale is declared before this guard, so the guard unlocks first and the rejected textures
    // are released only after texture_mutex_ is free.
    std::lock_guard<std::mutex> guard(texture_mutex_);
    // The free list is searched from its back; mismatches seen on the way are dropped for good,
    // while entries below a match stay for later calls.
    while (!free_textures_.empty()) {
      ComPtr<ID3D11Texture2D> texture = std::move(free_textures_.back());
      free_textures_.pop_back();
      D3D11_TEXTURE2D_DESC desc{};
      texture->GetDesc(&desc);
      ComPtr<ID3D11Device> owner;
      texture->GetDevice(owner.Put());
      // A texture is reused only if it belongs to this device and has the same width, height and
      // format; other fields of `like` are not compared.
      if (owner.Get() == device && desc.Width == like.Width && desc.Height == like.Height &&
          desc.Format == format) {
        return texture;
      }
      stale.push_back(std::move(texture));
    }
  }
  // A new texture copies the source's description and then sets format, bind flags, usage, CPU
  // access, mips and array size, so the video processor can render into it.
  D3D11_TEXTURE2D_DESC desc = like;
  desc.Format = format;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = 0;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.CPUAccessFlags = 0;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  ComPtr<ID3D11Texture2D> texture;
  *hr = device ? device->CreateTexture2D(&desc, nullptr, texture.Put()) : E_POINTER;
  // With a null device *hr is E_POINTER and nothing is created; textures_made_ counts only
  // successful creations.
  if (FAILED(*hr)) return nullptr;
  std::lock_guard<std::mutex> guard(texture_mutex_);
  ++textures_made_;
  return texture;
}

// buffers_made_ counts only new buffers; a reused one keeps its capacity and is resized to
// `bytes`, which may grow or shrink it.
std::vector<uint8_t> AmfInputPool::TakeBuffer(size_t bytes) {
  std::vector<uint8_t> buffer;
  {
    std::lock_guard<std::mutex> guard(buffer_mutex_);
    if (!free_buffers_.empty()) {
      buffer = std::move(free_buffers_.back());
      free_buffers_.pop_back();
    } else {
      ++buffers_made_;
    }
  }
  buffer.resize(bytes);
  return buffer;
}

void AmfInputPool::TrackTexture(AMFSurface* surface, ComPtr<ID3D11Texture2D> texture,
                                const std::shared_ptr<AmfRuntimeModule>& runtime) {
  // The hold on the pool and runtime is taken before the surface is listed, so a release callback
  // that finds the entry also finds the count raised.
  HoldSelf(runtime);
  std::lock_guard<std::mutex> guard(texture_mutex_);
  in_flight_textures_.emplace_back(surface, std::move(texture));
}

void AmfInputPool::TrackBuffer(AMFSurface* surface, std::vector<uint8_t> buffer,
                               const std::shared_ptr<AmfRuntimeModule>& runtime) {
  HoldSelf(runtime);
  std::lock_guard<std::mutex> guard(buffer_mutex_);
  in_flight_buffers_.emplace_back(surface, std::move(buffer));
}

// Moves the resource of the in-flight entry for `surface` onto `free_list` and removes the entry;
// false when no entry matches. The caller holds the matching mutex.
template <typename T>
bool AmfInputPool::TakeBack(InFlight<T>* in_flight, const void* surface,
                            std::vector<T>* free_list) {
  // The scan runs from the newest entry down, and stops at the first match.
  for (size_t i = in_flight->size(); i-- > 0;) {
    if ((*in_flight)[i].first != surface) continue;
    free_list->push_back(std::move((*in_flight)[i].second));
    // Order does not matter: the last entry takes the found one's place.
    if (i + 1 != in_flight->size()) (*in_flight)[i] = std::move(in_flight->back());
    in_flight->pop_back();
    return true;
  }
  return false;
}

// Runs on a runtime thread each time the runtime lets go of a surface that was created with this
// pool as its observer.
void AmfInputPool::OnSurfaceDataRelease(AMFSurface* surface) {
  // The runtime calls in on a thread of its own: a runtime whose last
  // reference goes here is unloaded later, from an encode thread.
  struct ObserverCall {
    ObserverCall() { t_inObserverCall = true; }
    ~ObserverCall() { t_inObserverCall = false; }
  } in_call;
  // Declared after in_call, destroyed before it; first among the rest,
  // destroyed last of them: when this was the pool's last surface in flight
  // and the encoder is gone, the pool ends here, after every lock below has
  // been let go.
  Holds last_references;
  // Buffers are checked first, then textures; each list is locked only while it is searched, never
  // both at once.
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(buffer_mutex_);
    found = TakeBack(&in_flight_buffers_, surface, &free_buffers_);
  }
  if (!found) {
    std::lock_guard<std::mutex> guard(texture_mutex_);
    found = TakeBack(&in_flight_textures_, surface, &free_textures_);
  }
  // Only a surface this pool tracked lowers the in-flight count, so an unknown surface leaves the
  // pool's self hold in place.
  if (found) last_references = DropSelfIfIdle();
}

// The two halves are read under separate locks, so texture and buffer counts may come from
// slightly different moments.
AmdEncoder::PoolCounts AmfInputPool::Counts() const {
  AmdEncoder::PoolCounts counts;
  {
    std::lock_guard<std::mutex> guard(texture_mutex_);
    counts.textures_made = textures_made_;
    counts.textures_free = free_textures_.size();
    counts.textures_in_flight = in_flight_textures_.size();
  }
  std::lock_guard<std::mutex> guard(buffer_mutex_);
  counts.buffers_made = buffers_made_;
  counts.buffers_free = free_buffers_.size();
  counts.buffers_in_flight = in_flight_buffers_.size();
  return counts;
}

// ---------------------------------------------------------------------------
// AMDHWEncoderP

void AMDHWEncoderP::Log(const char* format, ...) {
  // Without an ILog nothing is formatted or logged.
  if (!log) return;
  va_list args;
  va_start(args, format);
  // The text is formatted first and then passed as a "%s" argument, so a '%' in the finished text
  // is not read as a format directive.
  const std::string text = castvault::FormatLogLineV(format, args);
  va_end(args);
  log->Log(3, "%s", text.c_str());
}

// Prefers the trace object's text for the result; without a trace, or when it has no text, the
// numeric code is returned as a string.
std::string AMDHWEncoderP::ResultText(AMF_RESULT result) const {
  if (trace) {
    if (const wchar_t* text = trace->GetResultText(result)) return platform::WideToUtf8(text);
  }
  return std::to_string(static_cast<int>(result));
}

bool AMDHWEncoderP::LoadRuntime() {
  // Starts from nothing: any session, queued output, factory and earlier module are let go first.
  UnloadRuntime();
  void* loaded = platform::LoadModule(probe_options.amf_runtime);
  if (!loaded) {
    Log("AMF library failed to load");
    return false;
  }
  // The module object is made right after loading, so every early return below still owns the
  // handle and the caller's UnloadRuntime releases it.
  runtime_module = std::make_shared<AmfRuntimeModule>(loaded);
  void* const runtime_library = loaded;
  auto init = reinterpret_cast<AMFInit_Fn>(
      platform::GetProcAddress(runtime_library, AMF_INIT_FUNCTION_NAME));
  if (!init) {
    Log("Failed to get AMFInit address");
    return false;
  }
  AMF_RESULT result = init(AMF_FULL_VERSION, &factory);
  // A failed AMFInit also clears factory, so later steps and CreateContextAndComponent see no
  // factory.
  if (result != AMF_OK || !factory) {
    factory = nullptr;
    Log("AMFInit failed:%d", static_cast<int>(result));
    return false;
  }
  result = factory->GetTrace(&trace);
  if (result != AMF_OK || !trace) {
    trace = nullptr;
    Log("GetTrace failed:%d", static_cast<int>(result));
    return false;
  }
  auto query_version = reinterpret_cast<AMFQueryVersion_Fn>(
      platform::GetProcAddress(runtime_library, AMF_QUERY_VERSION_FUNCTION_NAME));
  if (!query_version) {
    Log("Failed to get AMFQueryVersion address");
    return false;
  }
  result = query_version(&runtime_version);
  if (result != AMF_OK) {
    Log("AMFQueryVersion failed:%d", static_cast<int>(result));
    return false;
  }
  // Debug-output and console trace writers are turned off only once every step has succeeded.
  trace->EnableWriter(AMF_TRACE_WRITER_DEBUG_OUTPUT, false);
  trace->EnableWriter(AMF_TRACE_WRITER_CONSOLE, false);
  return true;
}

// Order matters: the session is ended while factory and trace still exist, then the runtime
// pointers are dropped.
void AMDHWEncoderP::UnloadRuntime() {
  ReleaseSession();
  output_queue.clear();
  draining = false;
  extra_data.Release();
  factory = nullptr;
  trace = nullptr;
  runtime_version = 0;
  // Unloaded now, or by the pool once the runtime released the last
  // surface it still holds.
  runtime_module.reset();
  // Frees modules parked by earlier release callbacks; the module just reset is among them only if
  // the pool had already let it go.
  UnloadReleasedRuntimes();
}

bool AMDHWEncoderP::CreateContextAndComponent() {
  // The three output color fields are reset to 1 on each session build.
  out_color_profile = 1;
  out_transfer_char = 1;
  out_color_primaries = 1;
  // Texture input builds a converter on the caller's device; surface_format then is BGRA when
  // gpu_input_format is 0, otherwise NV12, and StartEncode always sets it to 1.
  if (host_input == 0) {
    converter = std::make_shared<RGBToNV12ConverterD3D11>();
    if (!converter->Init(device.Get(), context3d.Get())) {
      Log("EncodeCommon::AmdEncoder RGBToNV12ConverterD3D11 Init failed");
      converter.reset();
      return false;
    }
    surface_format = gpu_input_format == 0 ? AMF_SURFACE_BGRA : AMF_SURFACE_NV12;
  } else {
    // Host-memory input needs no converter and uses planar YUV 4:2:0 surfaces.
    surface_format = AMF_SURFACE_YUV420P;
  }
  // Without a factory no context is made; the converter built above stays until StopEncode resets
  // it.
  if (!factory) return false;
  AMF_RESULT result = factory->CreateContext(context.Put());
  if (result == AMF_OK && context) {
    // For host memory InitDX11 gets a null device, so the runtime uses a device of its own.
    result = context->InitDX11(host_input == 0 ? static_cast<void*>(device.Get()) : nullptr,
                               AMF_DX11_1);
  }
  if (result != AMF_OK || !context) {
    Log("InitDX11 failed:%d", static_cast<int>(result));
    context.Release();
    return false;
  }
  result = factory->CreateComponent(context.GetPtr(), AMFVideoEncoderVCE_AVC, encoder.Put());
  if (result != AMF_OK || !encoder) {
    Log("CreateComponent failed:%d", static_cast<int>(result));
    encoder.Release();
    // A failed component creation also terminates and releases the context, leaving neither
    // behind.
    context->Terminate();
    context.Release();
    return false;
  }
  return true;
}

// Drain, Flush and Terminate run in that order on the component before the context is terminated;
// each step is skipped when its object is null.
void AMDHWEncoderP::ReleaseSession() {
  if (encoder) {
    encoder->Drain();
    encoder->Flush();
    encoder->Terminate();
    encoder.Release();
  }
  if (context) {
    context->Terminate();
    context.Release();
  }
}

// The first reading after a start gives elapsed 0; later ones add the gap. For readings 1000, 1033
// and 1066 ms, elapsed_ms goes 0, 33, 66 and last_delta_ms is 33.
void AMDHWEncoderP::AdvanceFrameClock() {
  const int64_t now = platform::now_ms();
  if (!have_clock_reading) {
    elapsed_ms = 0;
    have_clock_reading = true;
  } else {
    last_delta_ms = now - clock_reading_ms;
    elapsed_ms += last_delta_ms;
  }
  clock_reading_ms = now;
}

// Returns -1 when submission fails or stays full, 0 when the surface was taken but no packet was
// ready, or the size of the packet handed out.
int32_t AMDHWEncoderP::SubmitAndQuery(AMFSurface* surface, std::shared_ptr<FramePacket>* packet) {
  const int64_t start_ns = MonotonicNs();
  // On OS major version 10 or later the retry wait only yields; on older ones it sleeps 1 ms.
  const bool yield_only = platform::OsMajorVersion() >= 10;  // Windows 8 or later: Sleep(0)
  for (;;) {
    const AMF_RESULT submitted = encoder->SubmitInput(surface);
    // AMF_NEED_MORE_INPUT and AMF_INPUT_FULL are not failures; any other non-OK result ends the
    // call with -1.
    if (submitted != AMF_OK && submitted != AMF_NEED_MORE_INPUT && submitted != AMF_INPUT_FULL) {
      Log("SubmitInput failed:%d", static_cast<int>(submitted));
      return -1;
    }
    // Take what is ready, so that a full queue can move.
    bool moved = false;
    for (;;) {
      AMFDataPtr output;
      const AMF_RESULT queried = encoder->QueryOutput(output.Put());
      // A query error ends the call: -1 if the surface was still not accepted, otherwise 0, even
      // though outputs already queued stay in output_queue.
      if (queried != AMF_OK && queried != AMF_REPEAT) return submitted == AMF_INPUT_FULL ? -1 : 0;
      if (!output) break;
      output_queue.push_back(std::move(output));
      moved = true;
    }
    // The stall flag clears once the input is accepted or any output moves.
    if (submitted != AMF_INPUT_FULL || moved) submit_stalled = false;
    if (submitted != AMF_INPUT_FULL) break;
    // After a timeout, later calls that hit a full queue with nothing to collect return -1 at once
    // instead of waiting again.
    if (submit_stalled) return -1;  // still stuck: logged when it began
    if (MonotonicNs() - start_ns >= kSubmitGiveUpNs) {
      Log("SubmitInput timed out:%d", static_cast<int>(AMF_INPUT_FULL));
      submit_stalled = true;
      lost = true;
      return -1;
    }
    if (yield_only) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Hands out one output per call, oldest first; any others stay queued for later calls.
  return TakeOldestOutput(packet);
}

// Returns one packet per call from the drained outputs: -1 without a component or when lost, the
// packet size while packets remain, then 0 once the queue empties.
int32_t AMDHWEncoderP::DrainOne(std::shared_ptr<FramePacket>* packet) {
  if (!encoder || lost) return -1;
  // Only the first call of a drain issues Drain and gathers every output; later calls just hand
  // out what was queued.
  if (!draining) {
    const AMF_RESULT drained = encoder->Drain();
    if (drained != AMF_OK) {
      Log("Drain failed:%d", static_cast<int>(drained));
      return -1;
    }
    const int64_t start_ns = MonotonicNs();
    for (;;) {
      AMFDataPtr output;
      const AMF_RESULT queried = encoder->QueryOutput(output.Put());
      // An output is queued whatever result came with it; the loop checks for end of stream only
      // when the query gave nothing.
      if (output) {
        output_queue.push_back(std::move(output));
        continue;
      }
      if (queried == AMF_EOF) break;
      if (queried != AMF_OK && queried != AMF_REPEAT) {
        Log("QueryOutput failed while draining:%d", static_cast<int>(queried));
        lost = true;
        return -1;
      }
      // Waits, in 1 ms sleeps, at most kDrainGiveUpNs for AMF_EOF.
      if (MonotonicNs() - start_ns >= kDrainGiveUpNs) {
        Log("Drain timed out");
        lost = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After its end of stream the component takes input only once
    // initialised again; its properties stay.
    encoder->Terminate();
    // Init reuses the last start's surface format and size; a failure marks the component lost but
    // the queued packets are still handed out.
    const AMF_RESULT init = encoder->Init(static_cast<AMF_SURFACE_FORMAT>(surface_format),
                                          static_cast<int32_t>(width),
                                          static_cast<int32_t>(height));
    if (init != AMF_OK) {
      Log("AMFComponent::Init after a drain failed:%d", static_cast<int>(init));
      lost = true;
    }
    draining = true;
  }
  // Outputs that give no packet (not a buffer, or empty) are skipped, so one call may discard
  // several before returning a packet.
  while (!output_queue.empty()) {
    const int32_t size = TakeOldestOutput(packet);
    if (size > 0) return size;
  }
  // Clearing draining lets the next DrainFrame start a fresh drain.
  draining = false;
  return lost ? -1 : 0;
}

int32_t AMDHWEncoderP::TakeOldestOutput(std::shared_ptr<FramePacket>* packet) {
  // An empty queue, an output that is not a buffer, or a size of 0 or above INT32_MAX gives 0; the
  // output is still removed from the queue.
  if (output_queue.empty()) return 0;
  AMFDataPtr oldest = std::move(output_queue.front());
  output_queue.pop_front();
  AMFBufferPtr buffer = AMFBufferPtr::Query(oldest.GetPtr(), AMFInterfaceId::kBuffer);
  if (!buffer) return 0;

  int64_t pts_ms = 0;
  // A missing PTS property leaves pts_ms at 0.
  GetInt64(buffer.GetPtr(), AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP, &pts_ms);
  const size_t size = buffer->GetSize();
  if (size == 0 || size > static_cast<size_t>(INT32_MAX)) return 0;
  // The bytes are copied out before the buffer goes back to the runtime.
  std::shared_ptr<FramePacket> made = ::MakeFramePacket(static_cast<int>(size));
  if (!made) return 0;
  std::memcpy(made->data, buffer->GetNative(), size);
  made->size = static_cast<int>(size);
  // frame_type is updated only once the packet is made; a failed read keeps the previous value and
  // is only logged.
  const AMF_RESULT typed = GetInt64(buffer.GetPtr(), AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE, &frame_type);
  if (typed != AMF_OK) Log("Get frame type failed:%d", static_cast<int>(typed));
  buffer.Release();

  // pts and packet_size are what GetPacketInfo and callers read back for this packet.
  pts = pts_ms;
  packet_size = static_cast<int32_t>(size);
  // A null packet pointer still consumes the output and returns its size.
  if (packet) *packet = std::move(made);
  return packet_size;
}

// ---------------------------------------------------------------------------
// AmdEncoder

AmdEncoder::AmdEncoder(ILog* log) : m_p(std::make_unique<AMDHWEncoderP>()) {
  m_p->log = log;
  // Frees runtime modules parked by release callbacks of earlier encoders.
  UnloadReleasedRuntimes();
}

AmdEncoder::~AmdEncoder() {
  // The session is ended before the runtime is let go, which UnloadRuntime also requires.
  StopEncode();
  m_p->UnloadRuntime();
}

void AmdEncoder::set_probe_options(const ProbeOptions& options) { m_p->probe_options = options; }

bool AmdEncoder::runtime_ready() const { return m_p->runtime_ready; }

int64_t AmdEncoder::qp() const { return m_p->qp; }

bool AmdEncoder::lost() const { return m_p->lost; }

uint32_t AmdEncoder::host_row_length() const { return m_p->host_row_length; }

uint32_t AmdEncoder::height() const { return m_p->height; }

AmdEncoder::PoolCounts AmdEncoder::pool_counts() const { return m_p->pool->Counts(); }

// The probe runs first; a failed load then clears any partial runtime state it left.
bool AmdEncoder::InitAmfRuntime() {
  if (!RunAmfProbe(m_p->log, m_p->probe_options)) return false;
  if (m_p->LoadRuntime()) return true;
  m_p->UnloadRuntime();
  return false;
}

HWStartResult AmdEncoder::StartEncode(ComPtr<ID3D11Device> device,
                                      ComPtr<ID3D11DeviceContext> context,
                                      const HWStartParams& params) {
  AMDHWEncoderP& p = *m_p;
  HWStartResult result;
  // These codes are returned whether or not the start succeeds.
  result.vendor_code = 2;
  result.api_code = 6;
  result.success = false;
  result.driver_outdated = false;

  p.shared_copy = params.UseSharedCopy != 0;
  // A ready runtime is kept across starts; only the first start, or one after a failure, probes
  // and loads again.
  if (!p.runtime_ready) {
    p.runtime_ready = InitAmfRuntime();
    if (!p.runtime_ready) return result;
  }
  const std::string adapter = AdapterName(device.Get());
  p.Log("Use GPU: %s", adapter.c_str());

  p.device = std::move(device);
  p.context3d = std::move(context);
  p.width = params.width;
  p.height = params.height;
  p.fps = params.fps;
  p.frame_rate = AMFRate{params.fps, 1};
  p.bitrate = params.bitrate;
  p.gop = params.gop_size;
  p.host_input = 0;
  // The QP is chosen from the requested size, rate and bitrate and the name of the adapter behind
  // the given device.
  p.qp = ChooseAmdQp(params.width, params.fps, params.bitrate, adapter);
  p.gpu_input_format = 1;
  // Per-session state is reset so the frame clock restarts at 0 and no earlier output, drain,
  // stall or loss carries over.
  p.have_clock_reading = false;
  p.output_queue.clear();
  p.draining = false;
  p.submit_stalled = false;
  p.lost = false;
  p.Log("EncodeCommon::AmdEncoder::StartEncode Format=NV12 cqp=%" PRId64
        " video_bps=%u width=%u height=%u fps=%u",
        p.qp, params.bitrate, params.width, params.height, params.fps);

  if (!p.CreateContextAndComponent()) {
    // Any failure clears runtime_ready, so the next start reloads the runtime.
    p.runtime_ready = false;
    p.ReleaseSession();
    return result;
  }
  // AmfAVCCreateInternal's result decides readiness; a failure tears down the context and
  // component just made.
  p.runtime_ready = p.AmfAVCCreateInternal();
  if (!p.runtime_ready) {
    p.ReleaseSession();
    return result;
  }
  result.success = true;
  return result;
}

bool AmdEncoder::StartHostMemory(uint32_t width, uint32_t height, uint32_t fps,
                                 int64_t bitrate_bps, uint32_t gop) {
  AMDHWEncoderP& p = *m_p;
  if (!p.runtime_ready) {
    p.runtime_ready = InitAmfRuntime();
    if (!p.runtime_ready) return false;
  }
  p.host_input = 1;
  p.width = width;
  // The row length equals the width here; StartEncode does not set it.
  p.host_row_length = width;
  p.height = height;
  p.fps = fps;
  p.bitrate = bitrate_bps;
  p.gop = gop;
  // Host-memory starts always use QP 23, without consulting ChooseAmdQp.
  p.qp = 23;
  p.frame_rate = AMFRate{fps, 1};
  p.have_clock_reading = false;
  p.output_queue.clear();
  p.draining = false;
  p.submit_stalled = false;
  p.lost = false;
  if (!p.CreateContextAndComponent()) {
    p.runtime_ready = false;
    p.ReleaseSession();
    return false;
  }
  p.runtime_ready = p.AmfAVCCreateInternal();
  if (!p.runtime_ready) p.ReleaseSession();
  return p.runtime_ready;
}

uint8_t* AmdEncoder::TakeHostFrameBuffer() {
  AMDHWEncoderP& p = *m_p;
  if (p.host_input != 1 || !p.encoder) return nullptr;
  // The buffer holds a full-size luma plane and two quarter-size chroma planes: at 1920×1080 that
  // is 1920 * 1080 * 3 / 2 = 3110400 bytes. A buffer taken earlier is freed here, not returned to
  // the pool.
  p.frame_buffer = p.pool->TakeBuffer(static_cast<size_t>(p.host_row_length) * p.height * 3 / 2);
  return p.frame_buffer.data();
}

void AmdEncoder::SetPictureStamp(int64_t stamp) {
  m_p->have_stamp = true;
  m_p->stamp = stamp;
}

int32_t AmdEncoder::EncodeHostFrame(bool force_idr, std::shared_ptr<FramePacket>* packet) {
  AMDHWEncoderP& p = *m_p;
  // The stamp is consumed before any check, so it applies to this call only, even if the call then
  // fails.
  const bool have_stamp = p.have_stamp;
  const int64_t stamp = p.stamp;
  p.have_stamp = false;
  if (p.frame_buffer.empty() || !p.encoder || !p.context || !p.runtime_ready) return -1;
  AMFSurfacePtr surface;
  // The surface is created over the pool's buffer with the pool as its observer, so the runtime
  // tells the pool when it lets the buffer go.
  const AMF_RESULT made = p.context->CreateSurfaceFromHostNative(
      AMF_SURFACE_YUV420P, static_cast<int32_t>(p.width), static_cast<int32_t>(p.height),
      static_cast<int32_t>(p.host_row_length), 0, p.frame_buffer.data(), surface.Put(),
      p.pool.get());
  if (made != AMF_OK || !surface) {
    p.Log("CreateSurfaceFromHostNative failed:%d", static_cast<int>(made));
    return -1;
  }
  // The clock advances only once the surface exists, so a failed surface does not move it.
  p.AdvanceFrameClock();
  surface->SetPts(p.elapsed_ms * kHundredNsPerMs);
  p.SetInt64(surface.GetPtr(), AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP,
             have_stamp ? stamp : p.elapsed_ms);
  if (force_idr) {
    p.SetInt64(surface.GetPtr(), AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE,
               AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR);
  }
  // The buffer is tracked before submission so a release arriving during SubmitInput finds its
  // entry; the moved-from frame_buffer is then set empty, which is what the next call checks.
  p.pool->TrackBuffer(surface.GetPtr(), std::move(p.frame_buffer), p.runtime_module);
  p.frame_buffer = std::vector<uint8_t>();
  return p.SubmitAndQuery(surface.GetPtr(), packet);
}

int32_t AmdEncoder::DrainFrame(std::shared_ptr<FramePacket>* packet) {
  // Without a ready runtime DrainOne is not called at all.
  if (!m_p->runtime_ready) return -1;
  return m_p->DrainOne(packet);
}

int32_t AmdEncoder::EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle,
                                   bool force_idr, std::shared_ptr<FramePacket>* packet) {
  AMDHWEncoderP& p = *m_p;
  const bool have_stamp = p.have_stamp;
  const int64_t stamp = p.stamp;
  p.have_stamp = false;
  if (!p.converter || !p.runtime_ready || !p.encoder || !p.context) return -1;
  // In shared-copy mode the picture comes from the handle, and the texture argument is ignored.
  if (p.shared_copy && shared_handle == 0) return -1;

  ID3D11Texture2D* source = texture;
  if (p.shared_copy) source = p.SharedTextures.Open(p.device.Get(), shared_handle);
  if (!source) return -1;

  D3D11_TEXTURE2D_DESC like{};
  source->GetDesc(&like);
  // With BGRA surfaces the converter only copies, so the input texture must already have the
  // encoder's size.
  const bool copy_only = p.surface_format == AMF_SURFACE_BGRA;
  if (like.Width != p.width || like.Height != p.height) {
    // The input pool's textures have the encoder's size; the video
    // processor scales into them. A plain copy cannot scale.
    if (copy_only) {
      // The refusal is logged on the 1st, 301st, 601st... refusal; every refusal returns -1.
      if (p.size_refusals++ % 300 == 0) {
        p.Log("EncodeCommon::AmdEncoder::EncodeGPUFrame texture %ux%u is not the encoder's %ux%u, "
              "picture refused [%" PRId64 " refused]",
              like.Width, like.Height, p.width, p.height, p.size_refusals);
      }
      return -1;
    }
    // For NV12 the pool texture takes the encoder's size and the conversion scales into it.
    like.Width = p.width;
    like.Height = p.height;
  }
  HRESULT hr = S_OK;
  ComPtr<ID3D11Texture2D> input = p.pool->TakeTexture(
      p.device.Get(), like, copy_only ? DXGI_FORMAT_B8G8R8A8_UNORM : DXGI_FORMAT_NV12, &hr);
  if (!input) {
    p.Log("Failed to create texture:%x", static_cast<unsigned>(hr));
    return -1;
  }
  // copy_only tells the converter to copy instead of converting to NV12.
  hr = p.converter->ConvertRGBToNV12(source, input.Get(), copy_only);
  if (FAILED(hr)) {
    p.Log("EncodeCommon::AmdEncoder::EncodeGPUFrame conversion failed:%x", static_cast<unsigned>(hr));
    return -1;
  }
  // The runtime reads the surface later, on its own thread: the conversion
  // must be submitted first, and before the host may draw into its texture
  // again.
  p.converter->context()->Flush();

  // The clock advances here, before the surface exists, so a failed surface creation still moves
  // it.
  p.AdvanceFrameClock();
  AMFSurfacePtr surface;
  const AMF_RESULT made = p.context->CreateSurfaceFromDX11Native(input.Get(), surface.Put(),
                                                                 p.pool.get());
  if (made != AMF_OK || !surface) {
    p.Log("CreateSurfaceFromDX11Native failed:%d", static_cast<int>(made));
    return -1;
  }
  surface->SetPts(p.elapsed_ms * kHundredNsPerMs);
  p.SetInt64(surface.GetPtr(), AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP,
             have_stamp ? stamp : p.elapsed_ms);
  if (force_idr) {
    p.SetInt64(surface.GetPtr(), AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE,
               AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR);
  }
  // Tracking before SubmitAndQuery keeps the texture listed in flight until the runtime's release
  // callback returns it to the pool.
  p.pool->TrackTexture(surface.GetPtr(), std::move(input), p.runtime_module);
  return p.SubmitAndQuery(surface.GetPtr(), packet);
}

void AmdEncoder::GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps,
                              int32_t* pps_size) {
  AMDHWEncoderP& p = *m_p;
  // Without extra data the output arguments are left untouched.
  if (!p.extra_data) return;
  SplitSpsPps(static_cast<const uint8_t*>(p.extra_data->GetNative()),
              static_cast<int32_t>(p.extra_data->GetSize()), &p.sps, &p.pps);
  // The returned pointers point into the encoder's own sps and pps vectors, which each call
  // refills.
  if (sps) *sps = p.sps.data();
  if (sps_size) *sps_size = static_cast<int32_t>(p.sps.size());
  if (pps) *pps = p.pps.data();
  if (pps_size) *pps_size = static_cast<int32_t>(p.pps.size());
}

void AmdEncoder::GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) {
  const AMDHWEncoderP& p = *m_p;
  // dts and pts both get the last packet's PTS property value.
  if (dts) *dts = p.pts;
  if (pts) *pts = p.pts;
  if (keyframe) {
    // A key frame is an IDR picture; an I that is not IDR is none.
    if (p.frame_type == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR) {
      *keyframe = 1;
    } else if (p.frame_type == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_I ||
               p.frame_type == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P ||
               p.frame_type == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_B) {
      *keyframe = 0;
    }
  }
}

// The runtime stays loaded and runtime_ready stays as it was, so the next start skips the probe
// and the load.
void AmdEncoder::StopEncode() {
  AMDHWEncoderP& p = *m_p;
  p.ReleaseSession();
  // The trace is flushed only while a runtime is loaded.
  if (p.runtime_module && p.trace) p.trace->TraceFlush();
  p.converter.reset();
  p.SharedTextures.Clear();
  p.device.Reset();
  p.context3d.Reset();
  p.shared_copy = false;
}

}  // namespace EncodeCommon
