// libmfx-gen.so.1.2: a stand-in Intel Media SDK runtime (API 1.35) for tests
// and the demo, loaded by Debian's dispatcher libmfx by that name. It offers
// H.264 encoding only, over x264, on the simulated Intel adapters of the
// software Direct3D 11 layer, and behaves as a hardware runtime does where
// its callers must cope:
//
// - sessions only on a machine with an Intel adapter (MFX_IMPL_HARDWARE is
//   the first one, HARDWARE2..4 the second to fourth); the D3D11 route
//   (MFX_IMPL_VIA_D3D11) needs the D3D11 device handle and a frame allocator
//   before video-memory input is accepted;
// - Query checks the parameters as the hardware would (NV12 4:2:0, sizes in
//   multiples of 16, crops inside, a frame rate, a known rate control, the
//   extension buffers it knows with their right sizes);
// - frames are buffered: the first calls answer MFX_ERR_MORE_DATA, B-frames
//   come with GopRefDist 2, input surfaces stay locked while buffered, and the
//   bitstream reaches the caller's buffer only at SyncOperation;
// - a session reads and encodes its surfaces on a thread of its own, after
//   EncodeFrameAsync returned, as the hardware does: a surface must stay
//   untouched while it is locked (Data.Locked > 0; the count goes down in
//   the caller's later EncodeFrameAsync or SyncOperation). A write into a
//   locked surface is reported through the Direct3D layer's report channel
//   ("castvault_d3d11 REPORT: "): for video memory as the write is recorded
//   on any context, for system memory when the surface is unlocked and no
//   longer holds what was submitted;
// - timestamps are 90 kHz; each bitstream carries its decode timestamp and
//   frame type (IDR/I/P/B and reference bits).
//
// Fault switches (environment, read at each session's start):
//   CASTVAULT_MFX_BUSY_EVERY=N      every N-th EncodeFrameAsync answers
//                                   MFX_WRN_DEVICE_BUSY and takes nothing
//   CASTVAULT_MFX_FAIL_AT_FRAME=N   the N-th frame (1-based) fails with
//                                   MFX_ERR_DEVICE_FAILED, as do all later ones
//   CASTVAULT_MFX_REFUSE_PARAMS=1   Query and Init refuse every parameter set
//                                   (MFX_ERR_UNSUPPORTED)
//   CASTVAULT_MFX_VERSION=M.m       the API version reported (default 1.35)
//   CASTVAULT_MFX_NO_D3D11=1        no D3D11 route (MFX_IMPL_VIA_D3D11 refused)
//   CASTVAULT_MFX_BUSY_AT_FRAME=N:MS  from the submission of the N-th frame
//                                   (1-based), every EncodeFrameAsync answers
//                                   MFX_WRN_DEVICE_BUSY for MS milliseconds
//   CASTVAULT_MFX_SYNC_PENDING=N    SyncOperation answers MFX_WRN_IN_EXECUTION
//                                   the first N times it is asked about each
//                                   task (still running) and writes nothing
//   CASTVAULT_MFX_TASK_MS=N         a task takes N ms (default 0): until then
//                                   SyncOperation waits at most its wait time
//                                   and answers MFX_WRN_IN_EXECUTION
//
// SetHandle takes only a device of the Intel adapter the session's
// implementation names (HARDWARE2 is the second Intel adapter of the machine,
// whatever other adapters lie between). EncodeFrameAsync flushes that
// device's immediate context (what the caller recorded into the surface goes
// to the GPU first); the session's thread reads video-memory surfaces
// through a context of its own on the device, as an encoder engine does.
//
// Threads: one session is driven by one thread at a time, as the Media SDK
// requires; its reading and encoding thread runs from Init to Close.
#include <cstdint>

#include <mfxvideo.h>
#include <x264.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"

using d3d11sw::ComPtr;

#define MFX_STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

// CPU time the calling threads spent inside x264 (what real hardware does in
// its encoder) and reading input surfaces into x264's pictures (what its
// copy engines do), for the benchmark's overhead figure.
std::atomic<uint64_t> g_x264CpuNs{0};
std::atomic<uint64_t> g_surfaceReadCpuNs{0};
std::atomic<uint64_t> g_pictures{0};

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr mfxU16 kApiMajor = 1;
constexpr mfxU16 kApiMinor = 35;
constexpr UINT kIntelVendorId = 0x8086;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::atoi(value);
}

struct Faults {
  int busy_every = 0;
  int fail_at_frame = 0;
  bool refuse_params = false;
  bool no_d3d11 = false;
  int task_ms = 0;
  int sync_pending = 0;
  int busy_at_frame = 0;
  int busy_ms = 0;
  mfxVersion version{};
};

Faults ReadFaults() {
  Faults f;
  f.busy_every = EnvInt("CASTVAULT_MFX_BUSY_EVERY", 0);
  f.fail_at_frame = EnvInt("CASTVAULT_MFX_FAIL_AT_FRAME", 0);
  f.refuse_params = EnvInt("CASTVAULT_MFX_REFUSE_PARAMS", 0) != 0;
  f.no_d3d11 = EnvInt("CASTVAULT_MFX_NO_D3D11", 0) != 0;
  f.task_ms = std::max(0, EnvInt("CASTVAULT_MFX_TASK_MS", 0));
  f.sync_pending = EnvInt("CASTVAULT_MFX_SYNC_PENDING", 0);
  if (const char* v = std::getenv("CASTVAULT_MFX_BUSY_AT_FRAME")) {
    if (std::sscanf(v, "%d:%d", &f.busy_at_frame, &f.busy_ms) != 2) f.busy_at_frame = 0;
  }
  f.version.Major = kApiMajor;
  f.version.Minor = kApiMinor;
  if (const char* v = std::getenv("CASTVAULT_MFX_VERSION")) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(v, "%u.%u", &major, &minor) == 2) {
      f.version.Major = static_cast<mfxU16>(major);
      f.version.Minor = static_cast<mfxU16>(minor);
    }
  }
  return f;
}

// The Intel adapters of the machine, in the order of the adapter list.
std::vector<d3d11sw::SimulatedAdapter> IntelAdapters() {
  std::vector<d3d11sw::SimulatedAdapter> intel;
  for (const d3d11sw::SimulatedAdapter& adapter : d3d11sw::GetSimulatedAdapters()) {
    if (adapter.vendor_id == kIntelVendorId) intel.push_back(adapter);
  }
  return intel;
}

int IntelAdapterCount() { return static_cast<int>(IntelAdapters().size()); }

struct X264Deleter {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};

// A finished frame waiting for its SyncOperation.
struct PendingOutput {
  std::vector<uint8_t> data;
  mfxU64 timestamp = 0;
  mfxI64 decode_timestamp = 0;
  mfxU16 frame_type = 0;
  mfxBitstream* bitstream = nullptr;
  std::chrono::steady_clock::time_point done_at;  // when the task finishes
  int still_running_answers = 0;  // MFX_WRN_IN_EXECUTION given so far
  bool ready = false;  // made by the session's thread; guarded by the session's mutex
};

// One accepted EncodeFrameAsync, for the session's thread.
struct Task {
  mfxFrameSurface1* surface = nullptr;  // null: one delayed frame
  ID3D11Texture2D* texture = nullptr;   // video memory: the surface's texture
  int64_t counter = 0;
  mfxU64 timestamp = 0;
  bool idr = false;
};

// A surface the session holds locked.
struct Held {
  mfxFrameSurface1* surface = nullptr;
  ComPtr<ID3D11Texture2D> texture;  // video memory; marked as the runtime's input
  uint64_t checksum = 0;               // system memory: the picture as submitted
};

// The visible picture of a system-memory surface, hashed (64-bit FNV-1a over
// words, with the tail bytes).
uint64_t PictureChecksum(const mfxFrameSurface1* surface, const mfxFrameInfo& info) {
  const mfxFrameData& data = surface->Data;
  const size_t pitch = (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
  uint64_t hash = 1469598103934665603ull;
  auto add = [&](const uint8_t* row, size_t bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, row + i, 8);
      hash = (hash ^ word) * 1099511628211ull;
    }
    for (; i < bytes; ++i) hash = (hash ^ row[i]) * 1099511628211ull;
  };
  for (size_t row = 0; row < info.CropH; ++row) {
    add(data.Y + (info.CropY + row) * pitch + info.CropX, info.CropW);
  }
  for (size_t row = 0; row < info.CropH / 2u; ++row) {
    add(data.UV + (info.CropY / 2 + row) * pitch + info.CropX, info.CropW);
  }
  return hash;
}

}  // namespace

struct _mfxSession {
  mfxIMPL impl = 0;
  int intel_adapter = 0;  // which Intel adapter the implementation names
  Faults faults;
  ID3D11Device* device = nullptr;  // counted while held
  mfxFrameAllocator allocator{};
  bool has_allocator = false;

  // Encoder state.
  bool initialised = false;
  mfxVideoParam params{};
  mfxExtCodingOption2 option2{};
  bool has_option2 = false;
  mfxExtVideoSignalInfo signal{};
  bool has_signal = false;
  std::unique_ptr<x264_t, X264Deleter> x264;
  std::vector<uint8_t> sps, pps;  // with start codes
  int frames_submitted = 0;
  int calls = 0;
  int64_t busy_until_ms = 0;  // CASTVAULT_MFX_BUSY_AT_FRAME: busy until then
  int64_t next_counter = 0;
  int delay_frames = 0;     // frames x264 holds before its first output
  int64_t promised = 0;     // outputs promised (syncpoints handed out); caller
  std::map<int64_t, Held> held;  // x264 pts counter -> locked surface; caller
  std::map<PendingOutput*, std::unique_ptr<PendingOutput>> pending;  // caller
  int64_t frame_duration_90k = 3000;

  // The session's thread (Init to Close) and what it shares with the caller.
  std::thread worker;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> tasks;                 // guarded by mutex
  std::deque<PendingOutput*> unmade;      // promised, not made yet; guarded by mutex
  std::vector<int64_t> came_out;          // counters out of x264, to unlock; guarded by mutex
  mfxStatus failed = MFX_ERR_NONE;        // the thread's failure; guarded by mutex
  bool stopping = false;                  // guarded by mutex
  // The session thread's own.
  std::map<int64_t, mfxU64> timestamps;   // x264 pts counter -> 90 kHz
  ComPtr<ID3D11DeviceContext> reader;     // made at Init (video memory)
  std::vector<uint8_t> pixels;

  ~_mfxSession() {
    StopWorker();
    ReleaseHeld();
    if (device) device->Release();
  }
  void StopWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      tasks.clear();
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    unmade.clear();
    came_out.clear();
    failed = MFX_ERR_NONE;
  }
  // Caller's thread: one surface less held by the session.
  void Unlock(const Held& h) {
    if (h.surface->Data.Locked > 0) --h.surface->Data.Locked;
    if (h.surface->Data.Locked > 0) return;
    if (h.texture) {
      d3d11sw::SetDriverMapped(h.texture.Get(), nullptr);
    } else if (PictureChecksum(h.surface, params.mfx.FrameInfo) != h.checksum) {
      d3d11sw::Report("Media SDK: a system-memory surface was written while a pending task held "
                      "it locked (Data.Locked > 0)");
    }
  }
  // Caller's thread: the surfaces whose frames came out of the encoder.
  void ApplyUnlocks() {
    std::vector<int64_t> out;
    {
      std::lock_guard<std::mutex> lock(mutex);
      out.swap(came_out);
    }
    for (int64_t counter : out) {
      auto it = held.find(counter);
      if (it == held.end()) continue;
      Unlock(it->second);
      held.erase(it);
    }
  }
  void ReleaseHeld() {
    for (auto& entry : held) Unlock(entry.second);
    held.clear();
  }
};

namespace {

bool IsKnownExtension(const mfxExtBuffer* buffer) {
  if (!buffer) return false;
  switch (buffer->BufferId) {
    case MFX_EXTBUFF_CODING_OPTION2:
      return buffer->BufferSz == sizeof(mfxExtCodingOption2);
    case MFX_EXTBUFF_VIDEO_SIGNAL_INFO:
      return buffer->BufferSz == sizeof(mfxExtVideoSignalInfo);
    case MFX_EXTBUFF_CODING_OPTION_SPSPPS:
      return buffer->BufferSz == sizeof(mfxExtCodingOptionSPSPPS);
    default:
      return false;
  }
}

mfxExtBuffer* FindExtension(const mfxVideoParam* par, mfxU32 id) {
  for (mfxU16 i = 0; par && par->ExtParam && i < par->NumExtParam; ++i) {
    if (par->ExtParam[i] && par->ExtParam[i]->BufferId == id) return par->ExtParam[i];
  }
  return nullptr;
}

// What the hardware accepts for encoding.
mfxStatus CheckParams(const _mfxSession* session, const mfxVideoParam* par) {
  if (!par) return MFX_ERR_NULL_PTR;
  if (session->faults.refuse_params) return MFX_ERR_UNSUPPORTED;
  const mfxInfoMFX& mfx = par->mfx;
  const mfxFrameInfo& info = mfx.FrameInfo;
  if (mfx.CodecId != MFX_CODEC_AVC) return MFX_ERR_UNSUPPORTED;
  if (info.FourCC != MFX_FOURCC_NV12 || info.ChromaFormat != MFX_CHROMAFORMAT_YUV420) {
    return MFX_ERR_UNSUPPORTED;
  }
  if (info.Width == 0 || info.Height == 0 || info.Width % 16 || info.Height % 16 ||
      info.Width > 4096 || info.Height > 4096) {
    return MFX_ERR_UNSUPPORTED;
  }
  if (info.CropW == 0 || info.CropH == 0 || info.CropX + info.CropW > info.Width ||
      info.CropY + info.CropH > info.Height || (info.CropW & 1) || (info.CropH & 1)) {
    return MFX_ERR_UNSUPPORTED;
  }
  if (info.FrameRateExtN == 0 || info.FrameRateExtD == 0) return MFX_ERR_UNSUPPORTED;
  if (info.PicStruct != MFX_PICSTRUCT_PROGRESSIVE) return MFX_ERR_UNSUPPORTED;
  if (par->IOPattern != MFX_IOPATTERN_IN_VIDEO_MEMORY &&
      par->IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY) {
    return MFX_ERR_UNSUPPORTED;
  }
  if (par->IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY &&
      (session->impl & 0x0F00) != MFX_IMPL_VIA_D3D11) {
    return MFX_ERR_UNSUPPORTED;
  }
  switch (mfx.RateControlMethod) {
    case MFX_RATECONTROL_CBR:
    case MFX_RATECONTROL_VBR:
      if (mfx.TargetKbps == 0) return MFX_ERR_UNSUPPORTED;
      if (mfx.RateControlMethod == MFX_RATECONTROL_VBR && mfx.MaxKbps != 0 &&
          mfx.MaxKbps < mfx.TargetKbps) {
        return MFX_ERR_UNSUPPORTED;
      }
      break;
    default:
      return MFX_ERR_UNSUPPORTED;
  }
  if (mfx.CodecProfile != 0 && mfx.CodecProfile != MFX_PROFILE_AVC_BASELINE &&
      mfx.CodecProfile != MFX_PROFILE_AVC_MAIN && mfx.CodecProfile != MFX_PROFILE_AVC_HIGH) {
    return MFX_ERR_UNSUPPORTED;
  }
  if (mfx.GopRefDist > 4) return MFX_ERR_UNSUPPORTED;
  for (mfxU16 i = 0; par->NumExtParam && i < par->NumExtParam; ++i) {
    if (!par->ExtParam) return MFX_ERR_NULL_PTR;
    const mfxExtBuffer* buffer = par->ExtParam[i];
    if (!IsKnownExtension(buffer) || buffer->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS) {
      return MFX_ERR_UNSUPPORTED;
    }
  }
  return MFX_ERR_NONE;
}

mfxU16 FrameTypeOf(const x264_picture_t& pic) {
  switch (pic.i_type) {
    case X264_TYPE_IDR:
    case X264_TYPE_KEYFRAME:
      return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    case X264_TYPE_I:
      return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
    case X264_TYPE_P:
      return MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
    case X264_TYPE_BREF:
      return MFX_FRAMETYPE_B | MFX_FRAMETYPE_REF;
    default:
      return MFX_FRAMETYPE_B;
  }
}

mfxStatus OpenX264(_mfxSession* s) {
  const mfxInfoMFX& mfx = s->params.mfx;
  const mfxFrameInfo& info = mfx.FrameInfo;
  x264_param_t p;
  if (x264_param_default_preset(&p, "veryfast", nullptr) < 0) return MFX_ERR_UNKNOWN;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.i_lookahead_threads = 1;
  p.b_sliced_threads = 0;
  p.i_sync_lookahead = 0;
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_width = info.CropW;
  p.i_height = info.CropH;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = info.FrameRateExtN;
  p.i_fps_den = info.FrameRateExtD;
  p.i_timebase_num = info.FrameRateExtD;
  p.i_timebase_den = info.FrameRateExtN;
  p.b_vfr_input = 0;
  p.i_keyint_max = mfx.GopPicSize > 0 ? mfx.GopPicSize : 250;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.b_open_gop = 0;
  p.i_bframe = mfx.GopRefDist > 1 ? mfx.GopRefDist - 1 : 0;
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.i_bframe_pyramid =
      s->has_option2 && s->option2.BRefType == MFX_B_REF_PYRAMID ? X264_B_PYRAMID_NORMAL
                                                                  : X264_B_PYRAMID_NONE;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  // Rates and sizes are in units of BRCParamMultiplier (0 means 1).
  const int brc = mfx.BRCParamMultiplier ? mfx.BRCParamMultiplier : 1;
  const int target_kbps = mfx.TargetKbps * brc;
  const int max_kbps = mfx.MaxKbps * brc;
  p.rc.i_bitrate = target_kbps;
  p.rc.i_vbv_max_bitrate = mfx.RateControlMethod == MFX_RATECONTROL_CBR
                               ? target_kbps
                               : (max_kbps ? max_kbps : target_kbps);
  p.rc.i_vbv_buffer_size = mfx.BufferSizeInKB ? mfx.BufferSizeInKB * brc * 8 : target_kbps * 2;
  if (s->has_signal) {
    p.vui.i_vidformat = s->signal.VideoFormat;
    p.vui.b_fullrange = s->signal.VideoFullRange;
    if (s->signal.ColourDescriptionPresent) {
      p.vui.i_colorprim = s->signal.ColourPrimaries;
      p.vui.i_transfer = s->signal.TransferCharacteristics;
      p.vui.i_colmatrix = s->signal.MatrixCoefficients;
    }
  }
  const char* profile = mfx.CodecProfile == MFX_PROFILE_AVC_BASELINE ? "baseline"
                        : mfx.CodecProfile == MFX_PROFILE_AVC_MAIN   ? "main"
                                                                     : "high";
  if (x264_param_apply_profile(&p, profile) < 0) return MFX_ERR_UNSUPPORTED;
  s->x264.reset(x264_encoder_open(&p));
  if (!s->x264) return MFX_ERR_DEVICE_FAILED;

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(s->x264.get(), &nals, &count) < 0) return MFX_ERR_DEVICE_FAILED;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> nal(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) s->sps = nal;
    if (nals[i].i_type == NAL_PPS) s->pps = nal;
  }
  s->frame_duration_90k =
      static_cast<int64_t>(90000) * info.FrameRateExtD / info.FrameRateExtN;
  return MFX_ERR_NONE;
}

// Caller's thread: the texture behind a video-memory surface's memory id.
mfxStatus SurfaceTexture(_mfxSession* s, mfxFrameSurface1* surface, ID3D11Texture2D** texture) {
  if (!s->has_allocator || !s->device) return MFX_ERR_NOT_INITIALIZED;
  mfxHDLPair pair{};
  mfxStatus st = s->allocator.GetHDL(s->allocator.pthis, surface->Data.MemId,
                                     reinterpret_cast<mfxHDL*>(&pair));
  if (st != MFX_ERR_NONE) return st;
  *texture = static_cast<ID3D11Texture2D*>(pair.first);
  if (!*texture) return MFX_ERR_INVALID_HANDLE;
  D3D11_TEXTURE2D_DESC desc{};
  (*texture)->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_NV12) return MFX_ERR_UNSUPPORTED;
  return MFX_ERR_NONE;
}

// The session's thread: reads the picture of a video-memory surface, copied
// to a CPU-readable twin through the session's own context on the device.
mfxStatus ReadVideoSurface(_mfxSession* s, ID3D11Texture2D* texture, x264_picture_t* pic,
                           std::vector<uint8_t>* pixels) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  D3D11_TEXTURE2D_DESC staging_desc = desc;
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.BindFlags = 0;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  staging_desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(s->device->CreateTexture2D(&staging_desc, nullptr, staging.Put()))) {
    return MFX_ERR_DEVICE_FAILED;
  }
  ID3D11DeviceContext* context = s->reader.Get();
  if (!context) return MFX_ERR_DEVICE_FAILED;
  context->CopyResource(staging.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
    return MFX_ERR_LOCK_MEMORY;
  }
  const mfxFrameInfo& info = s->params.mfx.FrameInfo;
  const size_t w = info.CropW, h = info.CropH;
  pixels->resize(w * h * 3 / 2);
  const auto* src = static_cast<const uint8_t*>(mapped.pData);
  for (size_t row = 0; row < h; ++row) {
    std::memcpy(pixels->data() + row * w, src + (info.CropY + row) * mapped.RowPitch + info.CropX,
                w);
  }
  const uint8_t* uv = src + static_cast<size_t>(desc.Height) * mapped.RowPitch;
  for (size_t row = 0; row < h / 2; ++row) {
    std::memcpy(pixels->data() + w * h + row * w,
                uv + (info.CropY / 2 + row) * mapped.RowPitch + info.CropX, w);
  }
  context->Unmap(staging.Get(), 0);
  pic->img.i_csp = X264_CSP_NV12;
  pic->img.i_plane = 2;
  pic->img.plane[0] = pixels->data();
  pic->img.plane[1] = pixels->data() + w * h;
  pic->img.i_stride[0] = pic->img.i_stride[1] = static_cast<int>(w);
  return MFX_ERR_NONE;
}

mfxStatus ReadSystemSurface(_mfxSession* s, mfxFrameSurface1* surface, x264_picture_t* pic) {
  const mfxFrameData& data = surface->Data;
  if (!data.Y || !data.UV) return MFX_ERR_NULL_PTR;
  const mfxU32 pitch = (static_cast<mfxU32>(data.PitchHigh) << 16) | data.PitchLow;
  const mfxFrameInfo& info = s->params.mfx.FrameInfo;
  if (pitch < static_cast<mfxU32>(info.CropX + info.CropW)) return MFX_ERR_UNDEFINED_BEHAVIOR;
  pic->img.i_csp = X264_CSP_NV12;
  pic->img.i_plane = 2;
  pic->img.plane[0] = data.Y + static_cast<size_t>(info.CropY) * pitch + info.CropX;
  pic->img.plane[1] = data.UV + static_cast<size_t>(info.CropY / 2) * pitch + info.CropX;
  pic->img.i_stride[0] = pic->img.i_stride[1] = static_cast<int>(pitch);
  return MFX_ERR_NONE;
}

// The session's thread: one task, read and encoded; what comes out fills the
// oldest promised output.
void RunTask(_mfxSession* s, const Task& task) {
  x264_picture_t pic_in;
  x264_picture_init(&pic_in);
  x264_picture_t pic_out;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  int frame_size = 0;
  if (task.surface) {
    const uint64_t read_start = ThreadCpuNs();
    const mfxStatus read = task.texture ? ReadVideoSurface(s, task.texture, &pic_in, &s->pixels)
                                        : ReadSystemSurface(s, task.surface, &pic_in);
    g_surfaceReadCpuNs += ThreadCpuNs() - read_start;
    if (read != MFX_ERR_NONE) {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->failed = read;
      s->changed.notify_all();
      return;
    }
    pic_in.i_pts = task.counter;
    if (task.idr) pic_in.i_type = X264_TYPE_IDR;
    s->timestamps[task.counter] = task.timestamp;
    const uint64_t encode_start = ThreadCpuNs();
    frame_size = x264_encoder_encode(s->x264.get(), &nals, &nal_count, &pic_in, &pic_out);
    g_x264CpuNs += ThreadCpuNs() - encode_start;
    ++g_pictures;
  } else {
    const uint64_t encode_start = ThreadCpuNs();
    frame_size = x264_encoder_encode(s->x264.get(), &nals, &nal_count, nullptr, &pic_out);
    g_x264CpuNs += ThreadCpuNs() - encode_start;
  }
  if (frame_size < 0) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->failed = MFX_ERR_DEVICE_FAILED;
    s->changed.notify_all();
    return;
  }
  if (frame_size == 0) return;

  std::vector<uint8_t> data(nals[0].p_payload, nals[0].p_payload + frame_size);
  const auto ts = s->timestamps.find(pic_out.i_pts);
  const mfxU64 timestamp = ts != s->timestamps.end() ? ts->second : 0;
  // x264's decode counter runs behind the presentation counter by the B-frame
  // delay (negative at the start): the decode timestamp is the presentation
  // timestamp of the frame that many places earlier, or before the first.
  mfxI64 decode_timestamp = 0;
  const int64_t dts_counter = pic_out.i_dts;
  const auto first = s->timestamps.begin();
  if (dts_counter >= first->first) {
    const auto at = s->timestamps.find(dts_counter);
    decode_timestamp = at != s->timestamps.end() ? static_cast<mfxI64>(at->second) : 0;
  } else {
    decode_timestamp = static_cast<mfxI64>(first->second) -
                       (first->first - dts_counter) * s->frame_duration_90k;
  }
  // Timestamps older than both counters are not needed again.
  const int64_t keep_from = std::min<int64_t>(dts_counter, pic_out.i_pts);
  s->timestamps.erase(s->timestamps.begin(), s->timestamps.lower_bound(keep_from));

  std::lock_guard<std::mutex> lock(s->mutex);
  s->came_out.push_back(pic_out.i_pts);
  if (s->unmade.empty()) {
    d3d11sw::Report("Media SDK stand-in: the encoder gave a frame no syncpoint was promised for");
    return;
  }
  PendingOutput* out = s->unmade.front();
  s->unmade.pop_front();
  out->data = std::move(data);
  out->frame_type = FrameTypeOf(pic_out);
  out->timestamp = timestamp;
  out->decode_timestamp = decode_timestamp;
  out->ready = true;
  s->changed.notify_all();
}

void RunSession(_mfxSession* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->changed.wait(lock, [s] { return s->stopping || !s->tasks.empty(); });
    if (s->stopping) return;
    const Task task = s->tasks.front();
    s->tasks.pop_front();
    if (s->failed != MFX_ERR_NONE) continue;  // a failed device encodes nothing more
    lock.unlock();
    RunTask(s, task);
    lock.lock();
  }
}

}  // namespace

MFX_STANDIN_API mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
  if (!session) return MFX_ERR_NULL_PTR;
  *session = nullptr;
  const mfxIMPL base = par.Implementation & 0x00FF;
  const mfxIMPL via = par.Implementation & 0x0F00;
  Faults faults = ReadFaults();
  if (par.Version.Major > faults.version.Major ||
      (par.Version.Major == faults.version.Major && par.Version.Minor > faults.version.Minor)) {
    return MFX_ERR_UNSUPPORTED;
  }
  int wanted = 0;  // which Intel adapter
  switch (base) {
    case MFX_IMPL_HARDWARE:
    case MFX_IMPL_HARDWARE_ANY:
    case MFX_IMPL_AUTO:
    case MFX_IMPL_AUTO_ANY:
      wanted = 0;
      break;
    case MFX_IMPL_HARDWARE2: wanted = 1; break;
    case MFX_IMPL_HARDWARE3: wanted = 2; break;
    case MFX_IMPL_HARDWARE4: wanted = 3; break;
    default:
      return MFX_ERR_UNSUPPORTED;  // no software implementation here
  }
  if (wanted >= IntelAdapterCount()) return MFX_ERR_UNSUPPORTED;
  if (via != 0 && via != MFX_IMPL_VIA_D3D11 && via != MFX_IMPL_VIA_D3D9 &&
      via != MFX_IMPL_VIA_ANY) {
    return MFX_ERR_UNSUPPORTED;
  }
  if (via == MFX_IMPL_VIA_D3D11 && faults.no_d3d11) return MFX_ERR_UNSUPPORTED;
  auto* s = new _mfxSession();
  s->faults = faults;
  s->intel_adapter = wanted;
  const mfxIMPL actual_base = base == MFX_IMPL_HARDWARE_ANY || base == MFX_IMPL_AUTO ||
                                      base == MFX_IMPL_AUTO_ANY
                                  ? MFX_IMPL_HARDWARE
                                  : base;
  const mfxIMPL actual_via =
      via == 0 || via == MFX_IMPL_VIA_ANY
          ? (faults.no_d3d11 ? MFX_IMPL_VIA_D3D9 : MFX_IMPL_VIA_D3D11)
          : via;
  s->impl = actual_base | actual_via;
  *session = s;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  mfxInitParam par{};
  par.Implementation = impl;
  if (ver) par.Version = *ver;
  else par.Version.Major = 1;
  return MFXInitEx(par, session);
}

MFX_STANDIN_API mfxStatus MFXClose(mfxSession session) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  delete session;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!impl) return MFX_ERR_NULL_PTR;
  *impl = session->impl;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!version) return MFX_ERR_NULL_PTR;
  *version = session->faults.version;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type,
                                                 mfxHDL hdl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  if (type != MFX_HANDLE_D3D11_DEVICE || (session->impl & 0x0F00) != MFX_IMPL_VIA_D3D11) {
    return MFX_ERR_INVALID_HANDLE;
  }
  if (session->device) return MFX_ERR_UNDEFINED_BEHAVIOR;  // set once per session
  auto* device = static_cast<ID3D11Device*>(hdl);
  // Only a device of the Intel adapter this session runs on.
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  const std::vector<d3d11sw::SimulatedAdapter> intel = IntelAdapters();
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid())) ||
      FAILED(dxgi->GetAdapter(adapter.Put())) || FAILED(adapter->GetDesc(&desc)) ||
      session->intel_adapter >= static_cast<int>(intel.size()) ||
      desc.AdapterLuid.LowPart != intel[session->intel_adapter].luid.LowPart ||
      desc.AdapterLuid.HighPart != intel[session->intel_adapter].luid.HighPart) {
    return MFX_ERR_INVALID_HANDLE;
  }
  session->device = device;
  session->device->AddRef();
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type,
                                                 mfxHDL* hdl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  if (type != MFX_HANDLE_D3D11_DEVICE || !session->device) return MFX_ERR_NOT_FOUND;
  *hdl = session->device;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session,
                                                         mfxFrameAllocator* allocator) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!allocator) {
    session->has_allocator = false;
    return MFX_ERR_NONE;
  }
  if (!allocator->Alloc || !allocator->Lock || !allocator->Unlock || !allocator->GetHDL ||
      !allocator->Free) {
    return MFX_ERR_NULL_PTR;
  }
  session->allocator = *allocator;
  session->has_allocator = true;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in,
                                               mfxVideoParam* out) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!out) return MFX_ERR_NULL_PTR;
  if (!in) {
    // Which fields are configurable: answered with ones, as the SDK does.
    out->mfx.CodecId = MFX_CODEC_AVC;
    out->AsyncDepth = 1;
    out->IOPattern = 1;
    return MFX_ERR_NONE;
  }
  const mfxStatus st = CheckParams(session, in);
  if (st != MFX_ERR_NONE) return st;
  if (out != in) {
    // Only the fixed part is copied; the caller's extension list stays its own.
    mfxExtBuffer** ext = out->ExtParam;
    const mfxU16 n = out->NumExtParam;
    *out = *in;
    out->ExtParam = ext;
    out->NumExtParam = n;
  }
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                                     mfxFrameAllocRequest* request) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par || !request) return MFX_ERR_NULL_PTR;
  const mfxStatus st = CheckParams(session, par);
  if (st != MFX_ERR_NONE) return st;
  std::memset(request, 0, sizeof(*request));
  request->Info = par->mfx.FrameInfo;
  request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENC |
                  (par->IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY
                       ? MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET
                       : MFX_MEMTYPE_SYSTEM_MEMORY);
  // The frames the encoder holds (the reference and the B-frame delay) plus
  // the one being submitted.
  const mfxU16 ref_dist = par->mfx.GopRefDist ? par->mfx.GopRefDist : 1;
  request->NumFrameMin = static_cast<mfxU16>(ref_dist + 1);
  request->NumFrameSuggested = static_cast<mfxU16>(ref_dist + 1);
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (session->initialised) return MFX_ERR_UNDEFINED_BEHAVIOR;
  const mfxStatus st = CheckParams(session, par);
  if (st != MFX_ERR_NONE) return st == MFX_ERR_UNSUPPORTED ? MFX_ERR_INVALID_VIDEO_PARAM : st;
  if (par->IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY &&
      (!session->device || !session->has_allocator)) {
    return MFX_ERR_INVALID_HANDLE;
  }
  session->params = *par;
  session->params.ExtParam = nullptr;
  session->params.NumExtParam = 0;
  if (session->params.AsyncDepth == 0) session->params.AsyncDepth = 4;
  if (session->params.mfx.BufferSizeInKB == 0) {
    session->params.mfx.BufferSizeInKB = static_cast<mfxU16>(
        std::min<int>(65535, std::max<int>(session->params.mfx.TargetKbps * 2, 1)));
  }
  if (auto* o2 = FindExtension(par, MFX_EXTBUFF_CODING_OPTION2)) {
    session->option2 = *reinterpret_cast<mfxExtCodingOption2*>(o2);
    session->has_option2 = true;
  }
  if (auto* vs = FindExtension(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
    session->signal = *reinterpret_cast<mfxExtVideoSignalInfo*>(vs);
    session->has_signal = true;
  }
  if (par->IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY &&
      FAILED(d3d11sw::CreateDriverContext(session->device, session->reader.Put()))) {
    return MFX_ERR_DEVICE_FAILED;
  }
  const mfxStatus open = OpenX264(session);
  if (open != MFX_ERR_NONE) {
    session->x264.reset();
    session->reader.Reset();
    return open;
  }
  session->delay_frames = x264_encoder_maximum_delayed_frames(session->x264.get());
  session->next_counter = 0;
  session->promised = 0;
  session->worker = std::thread(RunSession, session);
  session->initialised = true;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!session->initialised) return MFX_ERR_NOT_INITIALIZED;
  session->StopWorker();
  session->ApplyUnlocks();
  session->ReleaseHeld();
  session->pending.clear();
  session->timestamps.clear();
  session->x264.reset();
  session->reader.Reset();
  session->initialised = false;
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  if (!session->initialised) return MFX_ERR_NOT_INITIALIZED;
  mfxExtBuffer** ext = par->ExtParam;
  const mfxU16 n = par->NumExtParam;
  *par = session->params;
  par->ExtParam = ext;
  par->NumExtParam = n;
  for (mfxU16 i = 0; ext && i < n; ++i) {
    mfxExtBuffer* buffer = ext[i];
    if (!IsKnownExtension(buffer)) return MFX_ERR_UNSUPPORTED;
    if (buffer->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS) {
      auto* sp = reinterpret_cast<mfxExtCodingOptionSPSPPS*>(buffer);
      if (!sp->SPSBuffer || !sp->PPSBuffer) return MFX_ERR_NULL_PTR;
      if (sp->SPSBufSize < session->sps.size() || sp->PPSBufSize < session->pps.size()) {
        return MFX_ERR_NOT_ENOUGH_BUFFER;
      }
      std::memcpy(sp->SPSBuffer, session->sps.data(), session->sps.size());
      std::memcpy(sp->PPSBuffer, session->pps.data(), session->pps.size());
      sp->SPSBufSize = static_cast<mfxU16>(session->sps.size());
      sp->PPSBufSize = static_cast<mfxU16>(session->pps.size());
    } else if (buffer->BufferId == MFX_EXTBUFF_CODING_OPTION2 && session->has_option2) {
      *reinterpret_cast<mfxExtCodingOption2*>(buffer) = session->option2;
    } else if (buffer->BufferId == MFX_EXTBUFF_VIDEO_SIGNAL_INFO && session->has_signal) {
      *reinterpret_cast<mfxExtVideoSignalInfo*>(buffer) = session->signal;
    }
  }
  return MFX_ERR_NONE;
}

MFX_STANDIN_API mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session,
                                                          mfxEncodeCtrl* ctrl,
                                                          mfxFrameSurface1* surface,
                                                          mfxBitstream* bs,
                                                          mfxSyncPoint* syncp) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  _mfxSession* s = session;
  if (!s->initialised) return MFX_ERR_NOT_INITIALIZED;
  if (!bs || !syncp) return MFX_ERR_NULL_PTR;
  *syncp = nullptr;
  if (!bs->Data || bs->MaxLength == 0) return MFX_ERR_NULL_PTR;

  ++s->calls;
  if (s->faults.busy_every > 0 && s->calls % s->faults.busy_every == 0) {
    return MFX_WRN_DEVICE_BUSY;
  }
  if (surface && s->faults.busy_at_frame > 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    if (s->busy_until_ms == 0 && s->frames_submitted + 1 == s->faults.busy_at_frame) {
      s->busy_until_ms = now_ms + s->faults.busy_ms;
    }
    if (now_ms < s->busy_until_ms) return MFX_WRN_DEVICE_BUSY;
  }

  // Frames that came out since the last call give their surfaces back.
  s->ApplyUnlocks();
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->failed != MFX_ERR_NONE) return s->failed;
  }
  Task task;
  if (surface) {
    ++s->frames_submitted;
    if (s->faults.fail_at_frame > 0 && s->frames_submitted >= s->faults.fail_at_frame) {
      return MFX_ERR_DEVICE_FAILED;
    }
    const mfxFrameInfo& info = surface->Info;
    const mfxFrameInfo& want = s->params.mfx.FrameInfo;
    if (info.FourCC != MFX_FOURCC_NV12 || info.Width < want.Width || info.Height < want.Height) {
      return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    }
    if (surface->Data.Locked > 0) return MFX_ERR_UNDEFINED_BEHAVIOR;  // still ours
    Held held;
    held.surface = surface;
    if (s->params.IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY) {
      ID3D11Texture2D* texture = nullptr;
      const mfxStatus found = SurfaceTexture(s, surface, &texture);
      if (found != MFX_ERR_NONE) return found;
      held.texture = ComPtr<ID3D11Texture2D>::Share(texture);
      // What the caller recorded into the surface goes to the GPU before the
      // session's thread reads it.
      ComPtr<ID3D11DeviceContext> immediate;
      s->device->GetImmediateContext(immediate.Put());
      if (!immediate) return MFX_ERR_DEVICE_FAILED;
      immediate->Flush();
      d3d11sw::SetDriverMapped(texture, "the Media SDK (a surface locked by a pending task)");
    } else {
      if (!surface->Data.Y || !surface->Data.UV) return MFX_ERR_NULL_PTR;
      const mfxU32 pitch = (static_cast<mfxU32>(surface->Data.PitchHigh) << 16) |
                           surface->Data.PitchLow;
      if (pitch < static_cast<mfxU32>(want.CropX + want.CropW)) return MFX_ERR_UNDEFINED_BEHAVIOR;
      held.checksum = PictureChecksum(surface, want);
    }
    task.surface = surface;
    task.texture = held.texture.Get();
    task.counter = s->next_counter++;
    task.timestamp = surface->Data.TimeStamp;
    task.idr = ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR);
    // Locked until its frame comes out of the encoder.
    ++surface->Data.Locked;
    s->held[task.counter] = held;
  } else if (s->next_counter <= s->promised) {
    return MFX_ERR_MORE_DATA;  // nothing delayed is left
  }
  // An output comes once the encoder holds its delay of frames; a drain call
  // takes one delayed frame out.
  const bool output = !surface || s->next_counter > s->promised + s->delay_frames;
  std::unique_ptr<PendingOutput> out;
  if (output) {
    out = std::make_unique<PendingOutput>();
    out->bitstream = bs;
    out->done_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->faults.task_ms);
    ++s->promised;
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (out) s->unmade.push_back(out.get());
    s->tasks.push_back(task);
  }
  s->changed.notify_all();
  if (!out) return MFX_ERR_MORE_DATA;
  PendingOutput* key = out.get();
  s->pending[key] = std::move(out);
  *syncp = reinterpret_cast<mfxSyncPoint>(key);
  return MFX_ERR_NONE;
}

// Not part of the Media SDK: what the stand-in spent so far (thread CPU
// time; x264 runs on the sessions' threads) in x264 and in reading input
// surfaces, and on how many pictures. Read by the benchmark to tell the
// runtime's work from the library's own.
MFX_STANDIN_API void CastvaultMfxStandInStats(uint64_t* x264_cpu_ns, uint64_t* surface_read_ns,
                                              uint64_t* pictures) {
  if (x264_cpu_ns) *x264_cpu_ns = g_x264CpuNs.load();
  if (surface_read_ns) *surface_read_ns = g_surfaceReadCpuNs.load();
  if (pictures) *pictures = g_pictures.load();
}

MFX_STANDIN_API mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp,
                                                     mfxU32 wait_ms) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!syncp) return MFX_ERR_NULL_PTR;
  auto it = session->pending.find(reinterpret_cast<PendingOutput*>(syncp));
  if (it == session->pending.end()) return MFX_ERR_NOT_FOUND;
  PendingOutput& out = *it->second;
  // A task still running: wait for it as long as asked, no longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  {
    std::unique_lock<std::mutex> lock(session->mutex);
    session->changed.wait_until(lock, deadline, [&] {
      return out.ready || session->failed != MFX_ERR_NONE;
    });
    if (!out.ready && session->failed != MFX_ERR_NONE) return session->failed;
    if (!out.ready) return MFX_WRN_IN_EXECUTION;
  }
  session->ApplyUnlocks();
  if (out.done_at > deadline) {
    std::this_thread::sleep_until(deadline);
    return MFX_WRN_IN_EXECUTION;
  }
  std::this_thread::sleep_until(out.done_at);
  if (out.still_running_answers < session->faults.sync_pending) {
    ++out.still_running_answers;
    return MFX_WRN_IN_EXECUTION;
  }
  mfxBitstream* bs = out.bitstream;
  if (bs->MaxLength - bs->DataOffset - bs->DataLength < out.data.size()) {
    session->pending.erase(it);
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  }
  std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, out.data.data(), out.data.size());
  bs->DataLength += static_cast<mfxU32>(out.data.size());
  bs->TimeStamp = out.timestamp;
  bs->DecodeTimeStamp = out.decode_timestamp;
  bs->FrameType = out.frame_type;
  bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  session->pending.erase(it);
  return MFX_ERR_NONE;
}
