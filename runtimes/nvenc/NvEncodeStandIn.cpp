// libnvEncodeAPI.so: a stand-in NVENC runtime for tests and the demo.
//
// It answers the two exported entry points of the real runtime and fills the
// function table with the calls the library makes. Sessions run on devices
// of the software Direct3D 11 layer (the device's adapter must be NVIDIA's),
// read registered textures (BGRA or NV12) and encode with x264: Annex B,
// SPS+PPS before every IDR, no B-frames, one access unit per picture, handed
// out in submission order. BGRA input is converted with the layer's video
// processor (BT.709, limited range).
//
// Sessions on a CUDA context (of the stand-in CUDA driver libnvcuda.so,
// already loaded by the client) take registered CUDA device pointers in NV12
// with their pitch; the stand-in reads them through that driver. They also
// answer the queries of older clients: the codec list, capabilities (no
// asynchronous mode, as on Linux, unless a switch offers it), the legacy
// presets through
// nvEncGetEncodePresetConfig, and nvEncReconfigureEncoder for rate and
// frame-rate changes.
//
// It checks what a real runtime checks (structure versions, known handles,
// registered and mapped inputs, formats and sizes) and answers wrong calls
// with the real status codes, never by crashing.
//
// Like the hardware, a session reads its picture late: nvEncEncodePicture
// submits what the client recorded on the device's immediate context (as
// the driver does when its encoder takes a resource) and queues the picture;
// the session's own thread reads and encodes it afterwards, through a
// context of its own on the client's device, never the client's immediate
// context; nvEncLockBitstream waits for it. While an input is mapped, work
// of the client's device that writes it is reported by the Direct3D layer
// ("castvault_d3d11 REPORT: "), and so is unmapping an input whose picture
// was not read yet. A failed open hands out a session all the same, which
// the client must destroy, as the header says (CASTVAULT_NVENC_OPEN=
// fail-with-session); sessions never destroyed are counted
// (CastvaultNvencStandInLiveSessions) and reported when the runtime is
// unloaded.
//
// Fault switches (environment, read when a call needs them):
//   CASTVAULT_NVENC_MAX_VERSION  version NvEncodeAPIGetMaxSupportedVersion
//                                reports, e.g. 0x9F (an outdated driver);
//                                default 0xB1 (11.1)
//   CASTVAULT_NVENC_OPEN=fail    nvEncOpenEncodeSessionEx fails with
//                                NV_ENC_ERR_NO_ENCODE_DEVICE and no handle
//   CASTVAULT_NVENC_OPEN=fail-with-session  the same status, with a handle
//                                of a failed session: only nvEncDestroyEncoder
//                                takes it, and the client must call it (the
//                                session counts as live until then; see
//                                CastvaultNvencStandInLiveSessions)
//   CASTVAULT_NVENC_INIT=fail    nvEncInitializeEncoder fails with
//                                NV_ENC_ERR_OUT_OF_MEMORY (no session left)
//   CASTVAULT_NVENC_ENCODE=busy  while set, nvEncEncodePicture answers
//                                NV_ENC_ERR_ENCODER_BUSY and encodes nothing
//   CASTVAULT_NVENC_ASYNC=1      asynchronous mode is offered (the caps say
//                                so, and a session may be initialised with
//                                it): each picture's completion event is
//                                signalled from the session's thread once
//                                the picture is encoded; =stall offers it but
//                                never signals (a device that stopped
//                                answering); read at the caps query and at
//                                initialisation
//   CASTVAULT_NVENC_LOCK_FAIL_AT=N  the N-th nvEncLockBitstream of a session
//                                (1-based) and every later one fail with
//                                NV_ENC_ERR_GENERIC (a device lost mid-stream);
//                                read at every lock
//   CASTVAULT_NVENC_LOCK_STALL_MS=N  every nvEncLockBitstream blocks N ms
//                                before it answers (a device that stopped
//                                answering: the synchronous lock has no
//                                time-out); read at every lock
//
// Threads: calls on different sessions may run on different threads; one
// session is used by one thread at a time, as the real runtime requires of
// its client. Each initialised session has a thread of its own that reads
// and encodes the queued pictures; a session's queue and its bitstreams'
// states are guarded by the session's lock. The registry of live sessions
// has its own lock.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "EncodeCommon/nvidia/NvEncodeApi10.h"
#include "EncodeCommon/nvidia/cuda/CudaDriverApi.h"
#include "platform/Platform.h"
#include "platform/d3d11/D3D11.h"

#define NVENC_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using d3d11sw::ComPtr;

constexpr uint32_t kDefaultMaxVersion = 0xB1;

uint32_t MaxSupportedVersion() {
  const char* text = std::getenv("CASTVAULT_NVENC_MAX_VERSION");
  if (!text || !*text) return kDefaultMaxVersion;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (!end || *end) return kDefaultMaxVersion;
  return static_cast<uint32_t>(value);
}

bool SwitchSays(const char* name, const char* value) {
  const char* text = std::getenv(name);
  return text && std::strcmp(text, value) == 0;
}

bool AsyncOffered() {
  return SwitchSays("CASTVAULT_NVENC_ASYNC", "1") || SwitchSays("CASTVAULT_NVENC_ASYNC", "stall");
}

// The API version a client speaks, in the runtime's form (major << 4 | minor),
// from an NVENCAPI_VERSION value (major | minor << 24).
uint32_t RuntimeForm(uint32_t api_version) {
  return ((api_version & 0xFF) << 4) | ((api_version >> 24) & 0xF);
}

// The version field a structure must carry for a client of `api_version`.
uint32_t StructVersion(uint32_t api_version, uint32_t number, bool high_bit) {
  return api_version | (number << 16) | (0x7u << 28) | (high_bit ? (1u << 31) : 0u);
}

bool GuidEqual(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

int PresetLevel(const GUID& preset) {
  const GUID* presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                           &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                           &NV_ENC_PRESET_P7_GUID};
  for (int i = 0; i < 7; ++i) {
    if (GuidEqual(preset, *presets[i])) return i + 1;
  }
  return 0;
}

// The presets of older clients, by the P level whose speed they have; 0 for
// none of them.
int LegacyPresetLevel(const GUID& preset) {
  CASTVAULT_NVENC_LEGACY_PRESETS_BEGIN
  const std::pair<const GUID*, int> presets[] = {
      {&NV_ENC_PRESET_HP_GUID, 1},           {&NV_ENC_PRESET_LOW_LATENCY_HP_GUID, 1},
      {&NV_ENC_PRESET_DEFAULT_GUID, 3},      {&NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, 3},
      {&NV_ENC_PRESET_BD_GUID, 4},           {&NV_ENC_PRESET_HQ_GUID, 4},
      {&NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, 4}, {&NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID, 2},
      {&NV_ENC_PRESET_LOSSLESS_HP_GUID, 1}};
  CASTVAULT_NVENC_LEGACY_PRESETS_END
  for (const auto& entry : presets) {
    if (GuidEqual(preset, *entry.first)) return entry.second;
  }
  return 0;
}

bool IsLosslessPreset(const GUID& preset) {
  CASTVAULT_NVENC_LEGACY_PRESETS_BEGIN
  return GuidEqual(preset, NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID) ||
         GuidEqual(preset, NV_ENC_PRESET_LOSSLESS_HP_GUID);
  CASTVAULT_NVENC_LEGACY_PRESETS_END
}

// Either kind of preset: the speed level x264 runs at.
int AnyPresetLevel(const GUID& preset) {
  const int level = PresetLevel(preset);
  return level ? level : LegacyPresetLevel(preset);
}

// The stand-in CUDA driver's window on its device memory, when a client
// loaded that driver (sessions on a CUDA context need it).
using CudaDeviceMemoryFn = uint8_t* (*)(CUcontext, CUdeviceptr, size_t);
using CudaContextLiveFn = int (*)(CUcontext);

struct CudaWindow {
  CudaDeviceMemoryFn memory = nullptr;
  CudaContextLiveFn live = nullptr;
};

CudaWindow FindCudaDriver() {
  CudaWindow window;
  void* driver = dlopen("libnvcuda.so", RTLD_NOW | RTLD_NOLOAD);
  if (!driver) return window;
  window.memory = reinterpret_cast<CudaDeviceMemoryFn>(dlsym(driver, "CastvaultCudaStandInDeviceMemory"));
  window.live = reinterpret_cast<CudaContextLiveFn>(dlsym(driver, "CastvaultCudaStandInContextLive"));
  dlclose(driver);  // the client's own load keeps it
  if (!window.memory || !window.live) window = CudaWindow{};
  return window;
}

struct X264Closer {
  void operator()(x264_t* encoder) const {
    if (encoder) x264_encoder_close(encoder);
  }
};

struct Registered {
  ComPtr<ID3D11Texture2D> texture;
  CUdeviceptr cuda_pointer = 0;  // CUDA sessions: the NV12 surface and its pitch
  uint32_t pitch = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  bool mapped = false;
  ComPtr<ID3D11VideoProcessorInputView> input_view;  // BGRA inputs, made on first use
};

// What NVENC hands out as a mapped input: points back at its registration.
struct Mapped {
  Registered* registered = nullptr;
};

struct Bitstream {
  std::vector<uint8_t> data;
  bool pending = false;  // holds a picture not yet locked
  bool encoding = false;  // its picture is queued, not yet read and encoded
  NVENCSTATUS status = NV_ENC_SUCCESS;  // of the encode, once done
  bool locked = false;
  uint64_t timestamp = 0;
  uint64_t duration = 0;
  uint32_t frame_index = 0;
  NV_ENC_PIC_TYPE picture_type = NV_ENC_PIC_TYPE_UNKNOWN;
};

// A picture queued for the session's thread, or the end of the stream
// (asynchronous mode: its event is signalled once all before it are done).
// Completion events are the platform's events (platform::Event, what a
// Windows event handle stands for here).
struct Job {
  Registered* input = nullptr;
  NV_ENC_PIC_PARAMS pic{};
  Bitstream* out = nullptr;
  void* event = nullptr;
  bool end_of_stream = false;
};

struct Session {
  bool async = false;        // initialised in asynchronous mode
  bool silent = false;       // asynchronous, but its events are never signalled
  uint32_t api_version = 0;  // NVENCAPI_VERSION form
  bool failed_open = false;  // handed out by a failed open: only destroyable
  NV_ENC_DEVICE_TYPE device_type = NV_ENC_DEVICE_TYPE_DIRECTX;
  CUcontext cuda_context = nullptr;
  CudaWindow cuda;
  bool force_idr = false;  // a reconfiguration asked for an IDR next
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  bool initialized = false;
  NV_ENC_INITIALIZE_PARAMS params{};
  NV_ENC_CONFIG config{};
  std::unique_ptr<x264_t, X264Closer> x264;
  std::vector<uint8_t> headers;  // SPS + PPS, Annex B
  std::set<Registered*> registered;
  std::set<Mapped*> mapped;
  std::set<Bitstream*> bitstreams;
  std::set<void*> events;
  uint64_t frames = 0;
  uint64_t locks = 0;  // nvEncLockBitstream calls that reached a pending bitstream
  // The conversion of BGRA inputs to NV12, on the session's device.
  ComPtr<ID3D11VideoDevice> video_device;
  ComPtr<ID3D11VideoContext> video_context;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ComPtr<ID3D11VideoProcessor> processor;
  ComPtr<ID3D11Texture2D> nv12_target;
  ComPtr<ID3D11VideoProcessorOutputView> output_view;
  ComPtr<ID3D11Texture2D> nv12_staging;
  // ABGR inputs: the texture's bytes are R, G, B, A (NVENC's word order
  // A8B8G8R8), read through a staging copy and handed to the processor, which
  // reads B8G8R8A8, with red and blue exchanged.
  ComPtr<ID3D11Texture2D> abgr_staging;
  ComPtr<ID3D11Texture2D> abgr_swapped;
  ComPtr<ID3D11VideoProcessorInputView> abgr_view;

  // The session's thread and its queue.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;  // guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::thread worker;

  ~Session() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
    for (Mapped* m : mapped) {
      if (m->registered->texture) d3d11sw::SetDriverMapped(m->registered->texture.Get(), nullptr);
    }
    for (Mapped* m : mapped) delete m;
    for (Registered* r : registered) delete r;
    for (Bitstream* b : bitstreams) delete b;
  }
  bool VersionIs(uint32_t version, uint32_t number, bool high_bit) const {
    return version == StructVersion(api_version, number, high_bit);
  }
  // True while a queued picture reads `input`; call with mutex held.
  bool Reads(const Registered* input) const {
    for (const Job& job : jobs) {
      if (job.input == input) return true;
    }
    return false;
  }
  // True while a queued job signals `event`; call with mutex held.
  bool Signals(const void* event) const {
    for (const Job& job : jobs) {
      if (job.event == event) return true;
    }
    return false;
  }
};

// CPU time the calling threads spent inside x264 (the part a real GPU does
// in its encoder), for the benchmark's overhead figure.
std::atomic<uint64_t> g_x264CpuNs{0};
std::atomic<uint64_t> g_x264Pictures{0};

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::mutex g_sessionsMutex;
std::set<Session*> g_sessions;  // guarded by g_sessionsMutex

// A session that answers calls: known and not handed out by a failed open.
Session* FindSession(void* encoder) {
  std::lock_guard<std::mutex> guard(g_sessionsMutex);
  auto it = g_sessions.find(static_cast<Session*>(encoder));
  return it == g_sessions.end() || (*it)->failed_open ? nullptr : *it;
}

// The answer of a failed open: with the switch's second form, a session
// that failed is handed out too (as the real runtime may) and must be
// destroyed by the client.
NVENCSTATUS FailOpen(uint32_t api, void** encoder) {
  if (SwitchSays("CASTVAULT_NVENC_OPEN", "fail-with-session")) {
    auto session = std::make_unique<Session>();
    session->api_version = api;
    session->failed_open = true;
    std::lock_guard<std::mutex> guard(g_sessionsMutex);
    g_sessions.insert(session.get());
    *encoder = session.release();
  }
  return NV_ENC_ERR_NO_ENCODE_DEVICE;
}

bool OpenFails() {
  return SwitchSays("CASTVAULT_NVENC_OPEN", "fail") ||
         SwitchSays("CASTVAULT_NVENC_OPEN", "fail-with-session");
}

// Reports the sessions a client never destroyed when the runtime goes.
struct LeakCheck {
  ~LeakCheck() {
    std::lock_guard<std::mutex> guard(g_sessionsMutex);
    if (!g_sessions.empty()) {
      d3d11sw::Report("NVENC: %zu encode session(s) never destroyed with nvEncDestroyEncoder",
                      g_sessions.size());
    }
  }
} g_leakCheck;

// ---------------------------------------------------------------------------
// Presets

void FillPreset(int level, NV_ENC_TUNING_INFO tuning, NV_ENC_CONFIG* config, uint32_t api) {
  const uint32_t version = config->version;
  std::memset(config, 0, sizeof(*config));
  config->version = version;
  config->profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  config->gopLength = 250;
  config->frameIntervalP = 1;
  config->frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config->mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  NV_ENC_RC_PARAMS& rc = config->rcParams;
  rc.version = StructVersion(api, 1, false);
  rc.rateControlMode =
      tuning == NV_ENC_TUNING_INFO_LOSSLESS ? NV_ENC_PARAMS_RC_CONSTQP : NV_ENC_PARAMS_RC_VBR;
  rc.constQP = {28, 31, 25};
  rc.multiPass = level >= 5 ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;
  NV_ENC_CONFIG_H264& h264 = config->encodeCodecConfig.h264Config;
  h264.idrPeriod = config->gopLength;
  h264.chromaFormatIDC = 1;
  h264.level = NV_ENC_LEVEL_AUTOSELECT;
  h264.maxNumRefFrames = level >= 4 ? 4 : 1;
  h264.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
}

// ---------------------------------------------------------------------------
// x264 underneath

const char* SpeedPreset(int level) {
  if (level <= 1) return "ultrafast";
  if (level <= 3) return "superfast";
  return "veryfast";
}

NVENCSTATUS OpenX264(Session* session) {
  const NV_ENC_INITIALIZE_PARAMS& p = session->params;
  const NV_ENC_CONFIG& c = session->config;
  const NV_ENC_CONFIG_H264& h264 = c.encodeCodecConfig.h264Config;
  x264_param_t param;
  if (x264_param_default_preset(&param, SpeedPreset(AnyPresetLevel(p.presetGUID)), "zerolatency") < 0) {
    return NV_ENC_ERR_GENERIC;
  }
  param.i_width = static_cast<int>(p.encodeWidth);
  param.i_height = static_cast<int>(p.encodeHeight);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = p.frameRateNum;
  param.i_fps_den = p.frameRateDen;
  param.i_timebase_num = p.frameRateDen;
  param.i_timebase_den = p.frameRateNum;
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_log_level = X264_LOG_NONE;
  param.i_bframe = 0;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.i_scenecut_threshold = 0;
  const uint32_t idr_period = h264.idrPeriod ? h264.idrPeriod : c.gopLength;
  param.i_keyint_max = (idr_period == 0 || idr_period == NVENC_INFINITE_GOPLENGTH)
                           ? X264_KEYINT_MAX_INFINITE
                           : static_cast<int>(idr_period);
  param.i_keyint_min = param.i_keyint_max == X264_KEYINT_MAX_INFINITE ? 1 : param.i_keyint_max;
  param.b_annexb = 1;
  param.b_repeat_headers = h264.disableSPSPPS ? 0 : 1;
  param.b_aud = h264.outputAUD ? 1 : 0;
  param.i_frame_reference = h264.maxNumRefFrames ? static_cast<int>(h264.maxNumRefFrames) : 1;
  if (h264.sliceMode == 3 && h264.sliceModeData > 1) param.i_slice_count = static_cast<int>(h264.sliceModeData);

  const NV_ENC_RC_PARAMS& rc = c.rcParams;
  switch (rc.rateControlMode) {
    case NV_ENC_PARAMS_RC_CONSTQP:
      param.rc.i_rc_method = X264_RC_CQP;
      param.rc.i_qp_constant = static_cast<int>(rc.constQP.qpInterP);
      break;
    case NV_ENC_PARAMS_RC_CBR:
    case NV_ENC_PARAMS_RC_VBR:
    default:
      if (rc.averageBitRate == 0) {
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant = 23;
      } else {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(rc.averageBitRate / 1000);
        const uint32_t max_rate = rc.rateControlMode == NV_ENC_PARAMS_RC_CBR
                                      ? rc.averageBitRate
                                      : (rc.maxBitRate ? rc.maxBitRate : rc.averageBitRate);
        param.rc.i_vbv_max_bitrate = static_cast<int>(max_rate / 1000);
        const uint32_t vbv = rc.vbvBufferSize ? rc.vbvBufferSize : max_rate;
        param.rc.i_vbv_buffer_size = static_cast<int>(vbv / 1000);
        if (rc.vbvInitialDelay && vbv) {
          param.rc.f_vbv_buffer_init = static_cast<float>(rc.vbvInitialDelay) / static_cast<float>(vbv);
        }
      }
      break;
  }
  if (rc.enableMinQP) param.rc.i_qp_min = static_cast<int>(rc.minQP.qpInterP);
  if (rc.enableMaxQP) param.rc.i_qp_max = static_cast<int>(rc.maxQP.qpInterP);
  if (rc.enableAQ) {
    param.rc.i_aq_mode = X264_AQ_VARIANCE;
    param.rc.f_aq_strength = rc.aqStrength ? static_cast<float>(rc.aqStrength) / 8.0f : 1.0f;
  } else {
    param.rc.i_aq_mode = X264_AQ_NONE;
  }

  const NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h264.h264VUIParameters;
  if (vui.videoSignalTypePresentFlag) {
    param.vui.b_fullrange = vui.videoFullRangeFlag ? 1 : 0;
    if (vui.colourDescriptionPresentFlag) {
      param.vui.i_colorprim = static_cast<int>(vui.colourPrimaries);
      param.vui.i_transfer = static_cast<int>(vui.transferCharacteristics);
      param.vui.i_colmatrix = static_cast<int>(vui.colourMatrix);
    }
  }

  const char* profile = "high";
  if (GuidEqual(c.profileGUID, NV_ENC_H264_PROFILE_BASELINE_GUID)) profile = "baseline";
  if (GuidEqual(c.profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID)) profile = "main";
  if (x264_param_apply_profile(&param, profile) < 0) return NV_ENC_ERR_UNSUPPORTED_PARAM;

  session->x264.reset(x264_encoder_open(&param));
  if (!session->x264) return NV_ENC_ERR_UNSUPPORTED_PARAM;

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(session->x264.get(), &nals, &count) < 0) return NV_ENC_ERR_GENERIC;
  session->headers.clear();
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
      session->headers.insert(session->headers.end(), nals[i].p_payload,
                              nals[i].p_payload + nals[i].i_payload);
    }
  }
  return NV_ENC_SUCCESS;
}

// For an ABGR input: a copy of the texture with red and blue exchanged, as
// the processor's input.
NVENCSTATUS SwapRedAndBlue(Session* s, Registered* input, D3D11_VIDEO_PROCESSOR_STREAM* stream) {
  D3D11_TEXTURE2D_DESC desc{};
  input->texture->GetDesc(&desc);
  if (!s->abgr_staging) {
    D3D11_TEXTURE2D_DESC staging = desc;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.BindFlags = 0;
    staging.MiscFlags = 0;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
    D3D11_TEXTURE2D_DESC swapped = desc;
    swapped.Usage = D3D11_USAGE_DEFAULT;
    swapped.MiscFlags = 0;
    swapped.CPUAccessFlags = 0;
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in{};
    in.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    if (FAILED(s->device->CreateTexture2D(&staging, nullptr, s->abgr_staging.Put())) ||
        FAILED(s->device->CreateTexture2D(&swapped, nullptr, s->abgr_swapped.Put())) ||
        FAILED(s->video_device->CreateVideoProcessorInputView(
            s->abgr_swapped.Get(), s->enumerator.Get(), &in, s->abgr_view.Put()))) {
      s->abgr_staging.Reset();
      s->abgr_swapped.Reset();
      s->abgr_view.Reset();
      return NV_ENC_ERR_OUT_OF_MEMORY;
    }
  }
  s->context->CopyResource(s->abgr_staging.Get(), input->texture.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(s->context->Map(s->abgr_staging.Get(), 0, D3D11_MAP_READ_WRITE, 0, &mapped)) ||
      !mapped.pData) {
    return NV_ENC_ERR_MAP_FAILED;
  }
  for (UINT y = 0; y < desc.Height; ++y) {
    uint8_t* row = static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch;
    for (UINT x = 0; x < desc.Width; ++x) std::swap(row[4 * x], row[4 * x + 2]);
  }
  s->context->Unmap(s->abgr_staging.Get(), 0);
  s->context->CopyResource(s->abgr_swapped.Get(), s->abgr_staging.Get());
  stream->pInputSurface = s->abgr_view.Get();
  return NV_ENC_SUCCESS;
}

// Converts (BGRA for ARGB, RGBA for ABGR) or copies (NV12) the registered
// texture into the session's staging NV12 texture and maps it.
NVENCSTATUS ReadPicture(Session* s, Registered* input, D3D11_MAPPED_SUBRESOURCE* mapped) {
  const uint32_t width = s->params.encodeWidth;
  const uint32_t height = s->params.encodeHeight;
  if (s->device_type == NV_ENC_DEVICE_TYPE_CUDA) {
    // The surface itself, read where it lies (it may have been freed since
    // its registration: then there is nothing to read).
    uint8_t* bytes = s->cuda.memory(s->cuda_context, input->cuda_pointer,
                                    static_cast<size_t>(input->pitch) * input->height * 3 / 2);
    if (!bytes) return NV_ENC_ERR_MAP_FAILED;
    mapped->pData = bytes;
    mapped->RowPitch = input->pitch;
    return NV_ENC_SUCCESS;
  }
  if (!s->nv12_staging) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(s->device->CreateTexture2D(&desc, nullptr, s->nv12_staging.Put()))) {
      return NV_ENC_ERR_OUT_OF_MEMORY;
    }
  }
  if (input->format == NV_ENC_BUFFER_FORMAT_NV12) {
    s->context->CopyResource(s->nv12_staging.Get(), input->texture.Get());
  } else {
    if (!s->video_device) {
      if (FAILED(s->device->QueryInterface(IID_ID3D11VideoDevice, s->video_device.PutVoid())) ||
          FAILED(s->context->QueryInterface(IID_ID3D11VideoContext, s->video_context.PutVoid()))) {
        return NV_ENC_ERR_GENERIC;
      }
    }
    if (!s->processor) {
      D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
      content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
      content.InputFrameRate = {1, 1};
      content.InputWidth = width;
      content.InputHeight = height;
      content.OutputFrameRate = {1, 1};
      content.OutputWidth = width;
      content.OutputHeight = height;
      content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
      if (FAILED(s->video_device->CreateVideoProcessorEnumerator(&content, s->enumerator.Put())) ||
          FAILED(s->video_device->CreateVideoProcessor(s->enumerator.Get(), 0, s->processor.Put()))) {
        return NV_ENC_ERR_GENERIC;
      }
      D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
      space.Usage = 1;
      space.RGB_Range = 1;
      space.YCbCr_Matrix = 1;  // BT.709
      space.Nominal_Range = 1;  // 16-235
      s->video_context->VideoProcessorSetOutputColorSpace(s->processor.Get(), &space);
      D3D11_TEXTURE2D_DESC desc{};
      desc.Width = width;
      desc.Height = height;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_NV12;
      desc.SampleDesc.Count = 1;
      desc.Usage = D3D11_USAGE_DEFAULT;
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      if (FAILED(s->device->CreateTexture2D(&desc, nullptr, s->nv12_target.Put()))) {
        return NV_ENC_ERR_OUT_OF_MEMORY;
      }
      D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out{};
      out.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
      if (FAILED(s->video_device->CreateVideoProcessorOutputView(
              s->nv12_target.Get(), s->enumerator.Get(), &out, s->output_view.Put()))) {
        return NV_ENC_ERR_GENERIC;
      }
    }
    if (!input->input_view) {
      D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in{};
      in.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
      if (FAILED(s->video_device->CreateVideoProcessorInputView(
              input->texture.Get(), s->enumerator.Get(), &in, input->input_view.Put()))) {
        return NV_ENC_ERR_MAP_FAILED;
      }
    }
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = 1;
    stream.pInputSurface = input->input_view.Get();
    if (input->format == NV_ENC_BUFFER_FORMAT_ABGR) {
      NVENCSTATUS swapped = SwapRedAndBlue(s, input, &stream);
      if (swapped != NV_ENC_SUCCESS) return swapped;
    }
    if (FAILED(s->video_context->VideoProcessorBlt(s->processor.Get(), s->output_view.Get(), 0, 1,
                                                   &stream))) {
      return NV_ENC_ERR_GENERIC;
    }
    s->context->CopyResource(s->nv12_staging.Get(), s->nv12_target.Get());
  }
  if (FAILED(s->context->Map(s->nv12_staging.Get(), 0, D3D11_MAP_READ, 0, mapped)) ||
      !mapped->pData) {
    return NV_ENC_ERR_MAP_FAILED;
  }
  return NV_ENC_SUCCESS;
}

// On the session's thread: reads the input and encodes it into `out`.
NVENCSTATUS EncodeInto(Session* s, Registered* input, const NV_ENC_PIC_PARAMS* pic,
                       Bitstream* out) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  NVENCSTATUS status = ReadPicture(s, input, &mapped);
  if (status != NV_ENC_SUCCESS) return status;
  const uint32_t height = s->params.encodeHeight;
  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_NV12;
  picture.img.i_plane = 2;
  picture.img.plane[0] = static_cast<uint8_t*>(mapped.pData);
  picture.img.i_stride[0] = static_cast<int>(mapped.RowPitch);
  const uint32_t rows = input->cuda_pointer ? input->height : height;  // a CUDA surface's UV follows its rows
  picture.img.plane[1] = static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(rows) * mapped.RowPitch;
  picture.img.i_stride[1] = static_cast<int>(mapped.RowPitch);
  picture.i_pts = static_cast<int64_t>(s->frames);
  const uint32_t gop = s->config.gopLength;
  if ((pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) || s->force_idr) {
    picture.i_type = X264_TYPE_IDR;
    s->force_idr = false;
  } else if (pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEINTRA) {
    picture.i_type = X264_TYPE_I;
  } else if (gop && gop != NVENC_INFINITE_GOPLENGTH && s->frames % gop == 0 &&
             s->config.encodeCodecConfig.h264Config.idrPeriod != gop) {
    picture.i_type = X264_TYPE_I;  // an I picture every gopLength between IDRs
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t encoded;
  const uint64_t x264_start = ThreadCpuNs();
  const int bytes = x264_encoder_encode(s->x264.get(), &nals, &count, &picture, &encoded);
  g_x264CpuNs += ThreadCpuNs() - x264_start;
  ++g_x264Pictures;
  if (s->device_type == NV_ENC_DEVICE_TYPE_DIRECTX) s->context->Unmap(s->nv12_staging.Get(), 0);
  if (bytes < 0) return NV_ENC_ERR_GENERIC;
  if (bytes == 0) return NV_ENC_ERR_GENERIC;  // no delay is configured: a picture always comes out
  out->data.assign(nals[0].p_payload, nals[0].p_payload + bytes);
  out->timestamp = pic->inputTimeStamp;
  out->duration = pic->inputDuration;
  out->frame_index = pic->frameIdx;
  if (encoded.i_type == X264_TYPE_IDR) {
    out->picture_type = NV_ENC_PIC_TYPE_IDR;
  } else if (encoded.i_type == X264_TYPE_I) {
    out->picture_type = NV_ENC_PIC_TYPE_I;
  } else {
    out->picture_type = NV_ENC_PIC_TYPE_P;
  }
  ++s->frames;
  return NV_ENC_SUCCESS;
}

void RunSession(Session* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->changed.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
    if (s->jobs.empty()) return;
    Job job = s->jobs.front();
    lock.unlock();
    const NVENCSTATUS status =
        job.end_of_stream ? NV_ENC_SUCCESS : EncodeInto(s, job.input, &job.pic, job.out);
    lock.lock();
    if (job.out) {
      job.out->status = status;
      job.out->encoding = false;
    }
    // Signalled before the job leaves the queue: an event is not unregistered
    // while a job still refers to it.
    if (job.event && !s->silent) static_cast<platform::Event*>(job.event)->Set();
    s->jobs.pop_front();
    s->changed.notify_all();
  }
}

// ---------------------------------------------------------------------------
// The function table

NVENCSTATUS NVENCAPI OpenEncodeSession(void*, uint32_t, void**) {
  return NV_ENC_ERR_UNIMPLEMENTED;  // the pre-Ex form is not offered for DirectX devices here
}

NVENCSTATUS NVENCAPI OpenEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params,
                                         void** encoder) {
  if (!params || !encoder) return NV_ENC_ERR_INVALID_PTR;
  *encoder = nullptr;
  const uint32_t api = params->apiVersion;
  if (RuntimeForm(api) > MaxSupportedVersion() || (api & 0xFF) < 9) return NV_ENC_ERR_INVALID_VERSION;
  if (params->version != StructVersion(api, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  if (!params->device) return NV_ENC_ERR_INVALID_PTR;
  if (params->deviceType == NV_ENC_DEVICE_TYPE_CUDA) {
    // The device is a CUDA context of the stand-in driver (NVIDIA's by
    // construction: it has only a GeForce).
    const CudaWindow cuda = FindCudaDriver();
    CUcontext context = static_cast<CUcontext>(params->device);
    if (!cuda.live || !cuda.live(context)) return NV_ENC_ERR_INVALID_DEVICE;
    if (OpenFails()) return FailOpen(api, encoder);
    auto session = std::make_unique<Session>();
    session->api_version = api;
    session->device_type = NV_ENC_DEVICE_TYPE_CUDA;
    session->cuda_context = context;
    session->cuda = cuda;
    std::lock_guard<std::mutex> guard(g_sessionsMutex);
    g_sessions.insert(session.get());
    *encoder = session.release();
    return NV_ENC_SUCCESS;
  }
  if (params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX) return NV_ENC_ERR_UNSUPPORTED_DEVICE;
  ComPtr<ID3D11Device> device;
  if (FAILED(static_cast<IUnknown*>(params->device)->QueryInterface(IID_ID3D11Device, device.PutVoid()))) {
    return NV_ENC_ERR_INVALID_DEVICE;
  }
  ComPtr<IDXGIDevice> dxgi_device;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi_device.PutVoid())) ||
      FAILED(dxgi_device->GetAdapter(adapter.Put())) || FAILED(adapter->GetDesc(&desc)) ||
      desc.VendorId != 0x10DE) {
    return NV_ENC_ERR_UNSUPPORTED_DEVICE;  // NVENC exists only on NVIDIA adapters
  }
  if (OpenFails()) return FailOpen(api, encoder);
  auto session = std::make_unique<Session>();
  session->api_version = api;
  session->device = device;
  if (FAILED(d3d11sw::CreateDriverContext(device.Get(), session->context.Put()))) {
    return NV_ENC_ERR_INVALID_DEVICE;
  }
  std::lock_guard<std::mutex> guard(g_sessionsMutex);
  g_sessions.insert(session.get());
  *encoder = session.release();
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetEncodePresetConfigEx(void* encoder, GUID codec, GUID preset,
                                             NV_ENC_TUNING_INFO tuning,
                                             NV_ENC_PRESET_CONFIG* config) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!config) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(config->version, 4, true) || !s->VersionIs(config->presetCfg.version, 7, true)) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (!GuidEqual(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  const int level = PresetLevel(preset);
  if (level == 0) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (tuning < NV_ENC_TUNING_INFO_HIGH_QUALITY || tuning > NV_ENC_TUNING_INFO_LOSSLESS) {
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  FillPreset(level, tuning, &config->presetCfg, s->api_version);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI InitializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(params->version, 5, true)) return NV_ENC_ERR_INVALID_VERSION;
  if (s->initialized) return NV_ENC_ERR_INVALID_CALL;
  if (!GuidEqual(params->encodeGUID, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (params->encodeWidth == 0 || params->encodeHeight == 0 || params->encodeWidth > 4096 ||
      params->encodeHeight > 4096 || (params->encodeWidth & 1) || (params->encodeHeight & 1)) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  if (params->frameRateNum == 0 || params->frameRateDen == 0) return NV_ENC_ERR_INVALID_PARAM;
  if (params->enableEncodeAsync && !AsyncOffered()) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (!params->enablePTD || params->enableMEOnlyMode) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  s->params = *params;
  if (params->encodeConfig) {
    if (!s->VersionIs(params->encodeConfig->version, 7, true)) return NV_ENC_ERR_INVALID_VERSION;
    s->config = *params->encodeConfig;
  } else {
    const int level = AnyPresetLevel(params->presetGUID);
    if (level == 0) return NV_ENC_ERR_UNSUPPORTED_PARAM;
    s->config.version = StructVersion(s->api_version, 7, true);
    FillPreset(level, static_cast<NV_ENC_TUNING_INFO>(params->tuningInfo), &s->config, s->api_version);
  }
  s->params.encodeConfig = &s->config;
  if (s->config.frameIntervalP > 1) return NV_ENC_ERR_UNSUPPORTED_PARAM;  // no B-frames here
  if (s->config.encodeCodecConfig.h264Config.chromaFormatIDC == 3) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (SwitchSays("CASTVAULT_NVENC_INIT", "fail")) return NV_ENC_ERR_OUT_OF_MEMORY;
  const NVENCSTATUS status = OpenX264(s);
  if (status != NV_ENC_SUCCESS) return status;
  s->initialized = true;
  s->async = params->enableEncodeAsync != 0;
  s->silent = s->async && SwitchSays("CASTVAULT_NVENC_ASYNC", "stall");
  s->worker = std::thread(RunSession, s);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI CreateBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* create) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!create) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(create->version, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  if (!s->initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  Bitstream* b = new Bitstream();
  s->bitstreams.insert(b);
  create->bitstreamBuffer = b;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI DestroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  auto it = s->bitstreams.find(static_cast<Bitstream*>(buffer));
  if (it == s->bitstreams.end()) return NV_ENC_ERR_INVALID_PTR;
  if ((*it)->locked) return NV_ENC_ERR_INVALID_CALL;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [&] { return !(*it)->encoding; });
  }
  delete *it;
  s->bitstreams.erase(it);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI RegisterResource(void* encoder, NV_ENC_REGISTER_RESOURCE* reg) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!reg) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(reg->version, 3, false)) return NV_ENC_ERR_INVALID_VERSION;
  if (reg->bufferUsage != NV_ENC_INPUT_IMAGE) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (!reg->resourceToRegister) return NV_ENC_ERR_INVALID_PTR;
  if (s->device_type == NV_ENC_DEVICE_TYPE_CUDA) {
    if (reg->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR) {
      return NV_ENC_ERR_UNSUPPORTED_PARAM;
    }
    if (reg->bufferFormat != NV_ENC_BUFFER_FORMAT_NV12) return NV_ENC_ERR_UNSUPPORTED_PARAM;
    if (reg->width == 0 || reg->height == 0 || (reg->height & 1) || reg->pitch < reg->width) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    const CUdeviceptr pointer = reinterpret_cast<CUdeviceptr>(reg->resourceToRegister);
    if (!s->cuda.memory(s->cuda_context, pointer,
                        static_cast<size_t>(reg->pitch) * reg->height * 3 / 2)) {
      return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;  // not an allocation of the session's context
    }
    Registered* r = new Registered();
    r->cuda_pointer = pointer;
    r->pitch = reg->pitch;
    r->format = reg->bufferFormat;
    r->width = reg->width;
    r->height = reg->height;
    s->registered.insert(r);
    reg->registeredResource = r;
    return NV_ENC_SUCCESS;
  }
  if (reg->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(static_cast<IUnknown*>(reg->resourceToRegister)
                 ->QueryInterface(IID_ID3D11Texture2D, texture.PutVoid()))) {
    return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
  }
  ComPtr<ID3D11Device> owner;
  texture->GetDevice(owner.Put());
  if (owner.Get() != s->device.Get()) return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  const bool packed = reg->bufferFormat == NV_ENC_BUFFER_FORMAT_ARGB ||
                      reg->bufferFormat == NV_ENC_BUFFER_FORMAT_ABGR;
  if (packed ? desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM
             : (reg->bufferFormat != NV_ENC_BUFFER_FORMAT_NV12 || desc.Format != DXGI_FORMAT_NV12)) {
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  if (reg->width == 0 || reg->height == 0 || reg->width > desc.Width || reg->height > desc.Height) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  if (desc.Usage == D3D11_USAGE_STAGING) return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
  Registered* r = new Registered();
  r->texture = texture;
  r->format = reg->bufferFormat;
  r->width = reg->width;
  r->height = reg->height;
  s->registered.insert(r);
  reg->registeredResource = r;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnregisterResource(void* encoder, NV_ENC_REGISTERED_PTR resource) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  auto it = s->registered.find(static_cast<Registered*>(resource));
  if (it == s->registered.end()) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  if ((*it)->mapped) return NV_ENC_ERR_INVALID_CALL;  // unmap first
  delete *it;
  s->registered.erase(it);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI MapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* map) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!map) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(map->version, 4, false)) return NV_ENC_ERR_INVALID_VERSION;
  auto it = s->registered.find(static_cast<Registered*>(map->registeredResource));
  if (it == s->registered.end()) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  if ((*it)->mapped) return NV_ENC_ERR_MAP_FAILED;
  (*it)->mapped = true;
  if ((*it)->texture) d3d11sw::SetDriverMapped((*it)->texture.Get(), "NVENC");
  Mapped* m = new Mapped{*it};
  s->mapped.insert(m);
  map->mappedResource = m;
  map->mappedBufferFmt = (*it)->format;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnmapInputResource(void* encoder, NV_ENC_INPUT_PTR mapped) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  auto it = s->mapped.find(static_cast<Mapped*>(mapped));
  if (it == s->mapped.end()) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
  Registered* input = (*it)->registered;
  {
    // The header keeps an input mapped until its picture was encoded.
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->Reads(input)) {
      d3d11sw::Report("NVENC: nvEncUnmapInputResource on an input whose picture was not read yet");
      s->changed.wait(lock, [&] { return !s->Reads(input); });
    }
  }
  if (input->texture) d3d11sw::SetDriverMapped(input->texture.Get(), nullptr);
  input->mapped = false;
  delete *it;
  s->mapped.erase(it);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI EncodePicture(void* encoder, NV_ENC_PIC_PARAMS* pic) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!pic) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(pic->version, 4, true)) return NV_ENC_ERR_INVALID_VERSION;
  if (!s->initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  if (pic->completionEvent && !s->events.count(pic->completionEvent)) {
    return NV_ENC_ERR_EVENT_NOT_REGISTERD;
  }
  if (pic->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
    // Nothing is held back; in asynchronous mode the event says when all
    // that was sent before is done.
    if (s->async && pic->completionEvent) {
      Job end;
      end.event = pic->completionEvent;
      end.end_of_stream = true;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->jobs.push_back(end);
      }
      s->changed.notify_all();
    }
    return NV_ENC_SUCCESS;
  }
  if (s->async && !pic->completionEvent) return NV_ENC_ERR_INVALID_PARAM;
  auto mapped = s->mapped.find(static_cast<Mapped*>(pic->inputBuffer));
  if (mapped == s->mapped.end()) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
  auto out = s->bitstreams.find(static_cast<Bitstream*>(pic->outputBitstream));
  if (out == s->bitstreams.end()) return NV_ENC_ERR_INVALID_PTR;
  if ((*out)->locked || (*out)->pending) return NV_ENC_ERR_ENCODER_BUSY;
  Registered* input = (*mapped)->registered;
  if (pic->bufferFmt != input->format) return NV_ENC_ERR_INVALID_PARAM;
  if (pic->inputWidth != s->params.encodeWidth || pic->inputHeight != s->params.encodeHeight ||
      input->width < pic->inputWidth || input->height < pic->inputHeight) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  if (pic->pictureStruct != NV_ENC_PIC_STRUCT_FRAME) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (pic->qpDeltaMap) {
    // One signed byte per macroblock, in raster order.
    const uint32_t blocks = ((s->params.encodeWidth + 15) / 16) * ((s->params.encodeHeight + 15) / 16);
    if (pic->qpDeltaMapSize < blocks) return NV_ENC_ERR_INVALID_PARAM;
  }
  if (SwitchSays("CASTVAULT_NVENC_ENCODE", "busy")) return NV_ENC_ERR_ENCODER_BUSY;
  if (s->device) {
    // The work the client recorded goes to the GPU before the encoder's.
    ComPtr<ID3D11DeviceContext> immediate;
    s->device->GetImmediateContext(immediate.Put());
    immediate->Flush();
  }
  // Read later, on the session's thread.
  Job job;
  job.input = input;
  job.pic = *pic;
  job.out = *out;
  job.event = s->async ? pic->completionEvent : nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    (*out)->pending = true;
    (*out)->encoding = true;
    (*out)->status = NV_ENC_SUCCESS;
    s->jobs.push_back(job);
  }
  s->changed.notify_all();
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI LockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* lock) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!lock) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(lock->version, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  auto it = s->bitstreams.find(static_cast<Bitstream*>(lock->outputBitstream));
  if (it == s->bitstreams.end()) return NV_ENC_ERR_INVALID_PTR;
  Bitstream* b = *it;
  if (b->locked) return NV_ENC_ERR_LOCK_BUSY;
  if (!b->pending) return NV_ENC_ERR_INVALID_CALL;  // no picture was encoded into it
  if (const char* text = std::getenv("CASTVAULT_NVENC_LOCK_STALL_MS")) {
    const unsigned long long stall_ms = std::strtoull(text, nullptr, 10);
    if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  }
  {
    std::unique_lock<std::mutex> wait(s->mutex);
    if (b->encoding && lock->doNotWait) return NV_ENC_ERR_LOCK_BUSY;
    s->changed.wait(wait, [&] { return !b->encoding; });
  }
  if (b->status != NV_ENC_SUCCESS) {
    b->pending = false;  // the picture is lost
    return b->status;
  }
  ++s->locks;
  if (const char* text = std::getenv("CASTVAULT_NVENC_LOCK_FAIL_AT")) {
    const unsigned long long fail_at = std::strtoull(text, nullptr, 10);
    if (fail_at > 0 && s->locks >= fail_at) return NV_ENC_ERR_GENERIC;
  }
  b->locked = true;
  lock->bitstreamBufferPtr = b->data.data();
  lock->bitstreamSizeInBytes = static_cast<uint32_t>(b->data.size());
  lock->outputTimeStamp = b->timestamp;
  lock->outputDuration = b->duration;
  lock->frameIdx = b->frame_index;
  lock->pictureType = b->picture_type;
  lock->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  lock->numSlices = 1;
  lock->hwEncodeStatus = 0;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  auto it = s->bitstreams.find(static_cast<Bitstream*>(buffer));
  if (it == s->bitstreams.end()) return NV_ENC_ERR_INVALID_PTR;
  if (!(*it)->locked) return NV_ENC_ERR_INVALID_CALL;
  (*it)->locked = false;
  (*it)->pending = false;
  (*it)->data.clear();
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetSequenceParams(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!payload) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(payload->version, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  if (!s->initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  if (!payload->spsppsBuffer || !payload->outSPSPPSPayloadSize) return NV_ENC_ERR_INVALID_PTR;
  if (payload->inBufferSize < s->headers.size()) return NV_ENC_ERR_NOT_ENOUGH_BUFFER;
  std::memcpy(payload->spsppsBuffer, s->headers.data(), s->headers.size());
  *payload->outSPSPPSPayloadSize = static_cast<uint32_t>(s->headers.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI RegisterAsyncEvent(void* encoder, NV_ENC_EVENT_PARAMS* event) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!event) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(event->version, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  if (!event->completionEvent) return NV_ENC_ERR_INVALID_EVENT;
  std::lock_guard<std::mutex> lock(s->mutex);
  s->events.insert(event->completionEvent);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnregisterAsyncEvent(void* encoder, NV_ENC_EVENT_PARAMS* event) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!event) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(event->version, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->changed.wait(lock, [&] { return !s->Signals(event->completionEvent); });
  if (!s->events.erase(event->completionEvent)) return NV_ENC_ERR_EVENT_NOT_REGISTERD;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetEncodeGUIDCount(void* encoder, uint32_t* count) {
  if (!FindSession(encoder)) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!count) return NV_ENC_ERR_INVALID_PTR;
  *count = 1;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetEncodeGUIDs(void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
  if (!FindSession(encoder)) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!guids || !count) return NV_ENC_ERR_INVALID_PTR;
  if (size < 1) return NV_ENC_ERR_INVALID_PARAM;
  guids[0] = NV_ENC_CODEC_H264_GUID;  // H.264 only
  *count = 1;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetEncodeCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* caps, int* value) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!caps || !value) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(caps->version, 1, false)) return NV_ENC_ERR_INVALID_VERSION;
  if (!GuidEqual(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  switch (caps->capsToQuery) {
    case NV_ENC_CAPS_WIDTH_MAX:
    case NV_ENC_CAPS_HEIGHT_MAX: *value = 4096; break;
    case NV_ENC_CAPS_NUM_MAX_BFRAMES: *value = 0; break;
    case NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT: *value = AsyncOffered() ? 1 : 0; break;  // 0 on Linux
    case NV_ENC_CAPS_SUPPORT_MEONLY_MODE:
    case NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ:
    case NV_ENC_CAPS_SUPPORT_10BIT_ENCODE:
    case NV_ENC_CAPS_SUPPORT_YUV444_ENCODE: *value = 0; break;
    case NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE:
    case NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE: *value = 1; break;
    default: *value = 0; break;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetEncodePresetConfig(void* encoder, GUID codec, GUID preset,
                                           NV_ENC_PRESET_CONFIG* config) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!config) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(config->version, 4, true) || !s->VersionIs(config->presetCfg.version, 7, true)) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (!GuidEqual(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  const int level = AnyPresetLevel(preset);
  if (level == 0) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  FillPreset(level,
             IsLosslessPreset(preset) ? NV_ENC_TUNING_INFO_LOSSLESS : NV_ENC_TUNING_INFO_HIGH_QUALITY,
             &config->presetCfg, s->api_version);
  return NV_ENC_SUCCESS;
}

// Frame rate, GOP, QP bounds and rate changes of an initialised session, as
// x264 can take them without a restart; another size is refused.
NVENCSTATUS NVENCAPI ReconfigureEncoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* reconfigure) {
  Session* s = FindSession(encoder);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!reconfigure) return NV_ENC_ERR_INVALID_PTR;
  if (!s->VersionIs(reconfigure->version, 1, true)) return NV_ENC_ERR_INVALID_VERSION;
  if (!s->initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  {
    // The queued pictures are encoded with the settings they were sent with.
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [&] { return s->jobs.empty(); });
  }
  const NV_ENC_INITIALIZE_PARAMS& p = reconfigure->reInitEncodeParams;
  if (!s->VersionIs(p.version, 5, true)) return NV_ENC_ERR_INVALID_VERSION;
  if (!GuidEqual(p.encodeGUID, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  if (p.encodeWidth != s->params.encodeWidth || p.encodeHeight != s->params.encodeHeight) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  if (p.frameRateNum == 0 || p.frameRateDen == 0) return NV_ENC_ERR_INVALID_PARAM;
  if (p.enableEncodeAsync != s->params.enableEncodeAsync) return NV_ENC_ERR_INVALID_PARAM;
  NV_ENC_CONFIG config = s->config;
  if (p.encodeConfig) {
    if (!s->VersionIs(p.encodeConfig->version, 7, true)) return NV_ENC_ERR_INVALID_VERSION;
    config = *p.encodeConfig;
  }
  if (config.frameIntervalP > 1) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  const NV_ENC_RC_PARAMS& rc = config.rcParams;
  x264_param_t param;
  x264_encoder_parameters(s->x264.get(), &param);
  param.i_fps_num = p.frameRateNum;
  param.i_fps_den = p.frameRateDen;
  if (rc.rateControlMode != NV_ENC_PARAMS_RC_CONSTQP && rc.averageBitRate > 0 &&
      param.rc.i_rc_method == X264_RC_ABR) {
    param.rc.i_bitrate = static_cast<int>(rc.averageBitRate / 1000);
    const uint32_t max_rate = rc.rateControlMode == NV_ENC_PARAMS_RC_CBR
                                  ? rc.averageBitRate
                                  : (rc.maxBitRate ? rc.maxBitRate : rc.averageBitRate);
    param.rc.i_vbv_max_bitrate = static_cast<int>(max_rate / 1000);
    const uint32_t vbv = rc.vbvBufferSize ? rc.vbvBufferSize : max_rate;
    param.rc.i_vbv_buffer_size = static_cast<int>(vbv / 1000);
  }
  if (rc.enableMinQP) param.rc.i_qp_min = static_cast<int>(rc.minQP.qpInterP);
  if (rc.enableMaxQP) param.rc.i_qp_max = static_cast<int>(rc.maxQP.qpInterP);
  if (x264_encoder_reconfig(s->x264.get(), &param) < 0) return NV_ENC_ERR_INVALID_PARAM;
  s->params.frameRateNum = p.frameRateNum;
  s->params.frameRateDen = p.frameRateDen;
  s->config = config;
  if (reconfigure->forceIDR || reconfigure->resetEncoder) s->force_idr = true;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI DestroyEncoder(void* encoder) {
  Session* s = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_sessionsMutex);
    auto it = g_sessions.find(static_cast<Session*>(encoder));
    if (it == g_sessions.end()) return NV_ENC_ERR_INVALID_ENCODERDEVICE;  // failed opens too
    s = *it;
    g_sessions.erase(it);
  }
  delete s;  // releases whatever the client left registered, mapped or allocated
  return NV_ENC_SUCCESS;
}

}  // namespace

NVENC_STANDIN_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  if (!version) return NV_ENC_ERR_INVALID_PTR;
  *version = MaxSupportedVersion();
  return NV_ENC_SUCCESS;
}

// Not part of the NVENC interface: what the stand-in spent in x264 so far
// (thread CPU time, x264 runs on the caller's thread) and on how many
// pictures. Read by the benchmark to tell the runtime's encoding from the
// library's own work.
NVENC_STANDIN_EXPORT void CastvaultNvencStandInStats(uint64_t* x264_cpu_ns, uint64_t* pictures) {
  if (x264_cpu_ns) *x264_cpu_ns = g_x264CpuNs.load();
  if (pictures) *pictures = g_x264Pictures.load();
}

// Not part of the NVENC interface: sessions opened (or handed out by a
// failed open) and not destroyed yet. A client that forgets to destroy one
// leaks it.
NVENC_STANDIN_EXPORT int64_t CastvaultNvencStandInLiveSessions() {
  std::lock_guard<std::mutex> guard(g_sessionsMutex);
  return static_cast<int64_t>(g_sessions.size());
}

NVENC_STANDIN_EXPORT NVENCSTATUS NVENCAPI
NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  if (!list) return NV_ENC_ERR_INVALID_PTR;
  const uint32_t api = list->version & 0x0F0000FFu;
  if (list->version != StructVersion(api, 2, false) || RuntimeForm(api) > MaxSupportedVersion()) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  list->nvEncOpenEncodeSession = OpenEncodeSession;
  list->nvEncOpenEncodeSessionEx = OpenEncodeSessionEx;
  list->nvEncGetEncodePresetConfigEx = GetEncodePresetConfigEx;
  list->nvEncGetEncodePresetConfig = GetEncodePresetConfig;
  list->nvEncGetEncodeGUIDCount = GetEncodeGUIDCount;
  list->nvEncGetEncodeGUIDs = GetEncodeGUIDs;
  list->nvEncGetEncodeCaps = GetEncodeCaps;
  list->nvEncReconfigureEncoder = ReconfigureEncoder;
  list->nvEncInitializeEncoder = InitializeEncoder;
  list->nvEncCreateBitstreamBuffer = CreateBitstreamBuffer;
  list->nvEncDestroyBitstreamBuffer = DestroyBitstreamBuffer;
  list->nvEncRegisterResource = RegisterResource;
  list->nvEncUnregisterResource = UnregisterResource;
  list->nvEncMapInputResource = MapInputResource;
  list->nvEncUnmapInputResource = UnmapInputResource;
  list->nvEncEncodePicture = EncodePicture;
  list->nvEncLockBitstream = LockBitstream;
  list->nvEncUnlockBitstream = UnlockBitstream;
  list->nvEncGetSequenceParams = GetSequenceParams;
  list->nvEncRegisterAsyncEvent = RegisterAsyncEvent;
  list->nvEncUnregisterAsyncEvent = UnregisterAsyncEvent;
  list->nvEncDestroyEncoder = DestroyEncoder;
  return NV_ENC_SUCCESS;
}
