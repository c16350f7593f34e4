/*
 * Drives one NVENC H.264 session fed from Direct3D 11 textures. StartEncode binds the device and
 * context, initializes the converter, loads the API and creates the session with its rate-control
 * settings. EncodeGPUFrame copies each host texture, passed directly or opened from a shared
 * handle through SharedTextures, into the session's next input slot and encodes it. It then hands
 * the first packet to TakePacket, which fills the FramePacket and records the dts, pts and frame
 * type that GetPacketInfo reports. DrainFrame ends the stream and hands the remaining packets out
 * one per call, and StopEncode tears down the session, the timing and the texture cache. All state
 * lives in NVEncoderP except g_lastOutputMs, which every encoder of the process shares.
 */
#include "EncodeCommon/nvidia/NVEncoder.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "EncodeCommon/d3d11/GSTexture2D.h"
#include "EncodeCommon/d3d11/RGBToNV12ConverterD3D11.h"
#include "EncodeCommon/d3d11/SharedTextureCache.h"
#include "EncodeCommon/nvidia/NvEncodeShared.h"
#include "EncodeCommon/nvidia/NvEncoder90.h"
#include "media/MakeFramePacket.h"
#include "platform/Platform.h"

namespace EncodeCommon {

struct NVEncoderP {
  std::shared_ptr<NvEncoderD3D11> session;
  std::shared_ptr<RGBToNV12ConverterD3D11> converter = std::make_shared<RGBToNV12ConverterD3D11>();
  std::vector<uint8_t> sequence_params;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  int32_t last_size = 0;
  int64_t lock_failures = 0;  // pictures whose output could not be locked
  int64_t refusals = 0;       // pictures not taken
  const char* refusal_reason = nullptr;  // of the last refusal
  int64_t same_refusals = 0;  // refusals in a row for that reason
  bool have_input_stamp = false;
  uint64_t input_stamp = 0;   // for the next picture only
  uint64_t packet_stamp = 0;  // echoed with the last packet
  int64_t dts = 0;
  int64_t pts = 0;
  int32_t frame_type = 0;
  uint64_t last_clock_ms = 0;
  uint64_t frame_clock_ms = 0;
  // Subtracted from pts to give dts. StartEncode and StopEncode zero it and nothing else in this
  // file sets it, so dts equals pts.
  int64_t dts_offset = 0;
  uint64_t last_frame_interval_ms = 0;
  bool driver_outdated = false;
  bool lost = false;  // a bitstream lock failed: the session no longer answers
  bool UseSharedCopy = true;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  SharedTextureCache SharedTextures;
  ILog* log = nullptr;
  // A drain in progress: the packets the session gave, not yet handed out.
  bool draining = false;
  std::deque<std::pair<std::vector<uint8_t>, int64_t>> drained;
};

namespace {

// The last time any NVEncoder of the process delivered a packet, ms of
// now_ms; 0 until first needed.
std::atomic<int64_t> g_lastOutputMs{0};

// Index of the header byte behind the next 00 00 01 at or after `from`,
// scanning up to (not including) `limit`; -1 when there is none.
int32_t NextNalHeader(const uint8_t* data, int32_t from, int32_t limit) {
  // Each step reads data[i + 2], so callers keep limit at least two below the buffer's length.
  for (int32_t i = from < 0 ? 0 : from; i < limit; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
  }
  return -1;
}

// Counts a refused picture; true when its line is due: the first of a run of
// refusals for one reason and then every 300th, so that a host that keeps
// pushing does not flood its log at the frame rate.
bool RefusalLineDue(NVEncoderP& p, const char* reason) {
  ++p.refusals;
  // Reasons are compared by pointer, so each call site's string literal is its own reason, and a
  // change of reason restarts the run.
  if (reason != p.refusal_reason) {
    p.refusal_reason = reason;
    p.same_refusals = 0;
  }
  // With the post-increment, lines are due at the 1st, 301st, 601st refusal of a run, and only
  // when a log exists.
  return p.same_refusals++ % 300 == 0 && p.log;
}

}  // namespace

GUID ChooseNvPreset(uint32_t width, uint32_t fps) {
  GUID preset = NV_ENC_PRESET_P1_GUID;
  // The width test runs last. So 1920 at 60 gives P2, 1920 at 30 gives P1, and 2560 at any rate
  // gives P3.
  if (width >= 1920 && fps >= 60) preset = NV_ENC_PRESET_P2_GUID;
  if (width >= 2560) preset = NV_ENC_PRESET_P3_GUID;
  return preset;
}

const char* NvPresetName(const GUID& preset) {
  struct Entry {
    const GUID* guid;
    const char* name;
  };
  static const Entry kTable[] = {
      {&NV_ENC_PRESET_P1_GUID, "NV_ENC_PRESET_P1_GUID"}, {&NV_ENC_PRESET_P2_GUID, "NV_ENC_PRESET_P2_GUID"},
      {&NV_ENC_PRESET_P3_GUID, "NV_ENC_PRESET_P3_GUID"}, {&NV_ENC_PRESET_P4_GUID, "NV_ENC_PRESET_P4_GUID"},
      {&NV_ENC_PRESET_P5_GUID, "NV_ENC_PRESET_P5_GUID"},
  };
  // Only P1 to P5 are listed; any other GUID yields "unknown".
  for (const Entry& entry : kTable) {
    if (GuidEqual(preset, *entry.guid)) return entry.name;
  }
  return "unknown";
}

NvTuningSwitches ReadNvTuningSwitches(uint32_t width, const std::string& directory) {
  NvTuningSwitches switches;
  // Below 3440 pixels wide the files are not checked and the switches keep their defaults.
  if (width < 3440) return switches;
  std::string dir = directory;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  switches.two_pass = platform::FileExists(dir + "/twopassenc");
  switches.enable_aq = platform::FileExists(dir + "/enableaq");
  return switches;
}

void FrameTypeFromNal(const uint8_t* data, int32_t length, int32_t* frame_type,
                      int32_t* ref_level, int32_t* nal_type) {
  int32_t type_out = 0, ref_out = 0, nal_out = 0;
  // The last start code checked begins four bytes before the end, so its header byte is the
  // buffer's last byte and every read stays inside.
  const int32_t limit = length - 3;
  int32_t header = data ? NextNalHeader(data, 0, limit) : -1;
  while (header >= 0) {
    const uint8_t h = data[header];
    const int32_t type = h & 31;
    nal_out = type;
    ref_out = (h >> 5) & 3;
    // Access unit delimiters (type 9 in H.264) are skipped, and the next unit decides.
    if (type == 9) {
      header = NextNalHeader(data, header + 1, limit);
      continue;
    }
    if (type == 5) {
      type_out = 3;
    } else if (type == 1) {
      // A header byte of 0x01 is a non-IDR slice with nal_ref_idc 0 and is reported as 4; a
      // referenced slice gives 1. Type 3 is what GetPacketInfo reports as a key frame.
      type_out = h == 0x01 ? 4 : 1;
    } else if (type == 7) {
      // The search for the PPS starts four bytes past the SPS header, and the search for the slice
      // starts four bytes past the PPS header.
      const int32_t pps = NextNalHeader(data, header + 4, limit);
      int32_t third = pps >= 0 ? NextNalHeader(data, pps + 4, limit) : -1;
      // The picture's slice follows the parameter sets, possibly behind SEI
      // units (an encoder's version string, buffering or timing messages).
      while (third >= 0 && (data[third] & 31) == 6) third = NextNalHeader(data, third + 1, limit);
      if (third >= 0) {
        // Parameter sets mark 3 whatever the slice, and TakePacket lowers this to 1 when the slice
        // is not IDR. For example, SPS, PPS, SEI and an IDR slice give frame type 3, NAL type 5,
        // and the highest nal_ref_idc of the SPS, PPS and slice.
        type_out = 3;
        nal_out = data[third] & 31;
        int32_t highest = ref_out;
        const int32_t pps_ref = (data[pps] >> 5) & 3;
        const int32_t third_ref = (data[third] >> 5) & 3;
        if (pps_ref > highest) highest = pps_ref;
        if (third_ref > highest) highest = third_ref;
        ref_out = highest;
      }
    }
    // Only the first unit that is not a delimiter is classified. An SPS with no slice behind it
    // leaves frame type 0 and NAL type 7.
    break;
  }
  if (frame_type) *frame_type = type_out;
  if (ref_level) *ref_level = ref_out;
  if (nal_type) *nal_type = nal_out;
}

NVEncoder::NVEncoder(ILog* log) : m_p(std::make_unique<NVEncoderP>()) { m_p->log = log; }

NVEncoder::~NVEncoder() = default;

bool NVEncoder::driver_outdated() const { return m_p->driver_outdated; }

bool NVEncoder::lost() const { return m_p->lost; }

size_t NVEncoder::shared_texture_count() const { return m_p->SharedTextures.size(); }

HWStartResult NVEncoder::StartEncode(ComPtr<ID3D11Device> device,
                                     ComPtr<ID3D11DeviceContext> context,
                                     const HWStartParams& params) {
  NVEncoderP& p = *m_p;
  HWStartResult result;
  result.vendor_code = 1;
  result.api_code = 2;
  result.success = false;
  result.driver_outdated = false;

  // Each start clears a lost state, so a restarted session is fed again.
  p.UseSharedCopy = params.UseSharedCopy != 0;
  p.lost = false;
  p.device = device;
  p.context = context;
  // The converter is bound first because EncodeGPUFrame copies with its context; failing here
  // returns before any NVENC session exists.
  if (!p.converter->Init(p.device.Get(), p.context.Get())) {
    if (p.log) p.log->Log(3, "EncodeCommon::NVEncoder::StartEncode RGBToNV12ConverterD3D11 Init failed");
    return result;
  }
  if (p.log) {
    p.log->Log(3,
               "EncodeCommon::NVEncoder::StartEncode Format:ARGB gop_size:%u width=%u height=%u "
               "fps:%u bitrate:%u",
               params.gop_size, params.width, params.height, params.fps, params.bitrate);
  }
  // The host's textures are B8G8R8A8: bytes B, G, R, A, which is NVENC's
  // ARGB (word order A8R8G8B8). ABGR would read them as R, G, B, A and swap
  // red and blue.
  p.session = std::make_shared<NvEncoderD3D11>(p.device.Get(), params.width, params.height,
                                               NV_ENC_BUFFER_FORMAT_ARGB);
  if (!p.session->LoadNvEncApi(&p.driver_outdated)) {
    if (p.log) {
      p.log->Log(3, "EncodeCommon::NVEncoder::StartEncode LoadNvEncApi failed");
      if (p.driver_outdated) {
        p.log->Log(3,
                   "EncodeCommon::NVEncoder::StartEncode Current Driver Version does not support "
                   "this NvEncodeAPI version, please upgrade driver");
      }
    }
    result.driver_outdated = p.driver_outdated;
    return result;
  }

  GUID preset = ChooseNvPreset(params.width, params.fps);
  NV_ENC_INITIALIZE_PARAMS init{};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  NV_ENC_CONFIG config{};
  config.version = NV_ENC_CONFIG_VER;
  init.encodeConfig = &config;
  // The preset's defaults are filled in first, and the assignments below override them. Moving
  // them before this call would let the defaults win.
  p.session->CreateDefaultEncoderParams(&init, NV_ENC_CODEC_H264_GUID, preset);

  init.enableMEOnlyMode = 0;
  init.frameRateNum = params.fps;
  init.frameRateDen = 1;
  config.gopLength = params.gop_size;
  config.encodeCodecConfig.h264Config.idrPeriod = params.gop_size;
  config.frameIntervalP = 1;
  config.rcParams.averageBitRate = params.bitrate;
  config.rcParams.maxBitRate = params.bitrate;
  // The VBV size and initial delay equal the bitrate in bits. At 4,000,000 bits/s that is
  // 4,000,000 bits, one second's worth.
  config.rcParams.vbvBufferSize = params.bitrate;
  config.rcParams.vbvInitialDelay = params.bitrate;

  NvTuningSwitches switches;
  if (params.width >= 3440) {
    // ChooseNvPreset already gives P3 at this width, and the session's defaults were taken from
    // the preset above; this value is only logged.
    preset = NV_ENC_PRESET_P3_GUID;
    switches = ReadNvTuningSwitches(params.width, platform::HostExecutableDir());
    if (switches.two_pass) config.rcParams.multiPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
    if (switches.enable_aq) {
      config.rcParams.enableAQ = 1;
      config.rcParams.enableTemporalAQ = 1;
      config.rcParams.aqStrength = 8;
      config.encodeCodecConfig.h264Config.sliceMode = 3;
      config.encodeCodecConfig.h264Config.sliceModeData = 1;
    }
  }
  if (p.log) {
    p.log->Log(3,
               "EncodeCommon::NVEncoder::StartEncode Use present:%s OpenTwoPassEncode:%d "
               "EnableAQ:%d <AutoSelect:%d>",
               NvPresetName(preset), switches.two_pass ? 1 : 0, switches.enable_aq ? 1 : 0, 1);
  }

  // Timestamps and the frame clock restart with each session.
  p.dts = 0;
  p.pts = 0;
  p.frame_clock_ms = 0;
  p.dts_offset = 0;
  // Success reflects CreateEncoder only; every earlier failure has already returned with success
  // false.
  result.success = p.session->CreateEncoder(&init);
  return result;
}

void NVEncoder::UpdateFrameClock() {
  NVEncoderP& p = *m_p;
  const uint64_t reading = static_cast<uint64_t>(platform::now_ms());
  // The first reading only starts the clock, so the first picture gets a frame clock of 0.
  // Readings of 1000 and then 1033 give an interval of 33 and a frame clock of 33.
  if (p.last_clock_ms == 0) {
    p.dts = 0;
    p.pts = 0;
    p.frame_clock_ms = 0;
    p.last_clock_ms = reading;
    return;
  }
  p.last_frame_interval_ms = reading - p.last_clock_ms;
  p.frame_clock_ms += p.last_frame_interval_ms;
  p.last_clock_ms = static_cast<uint64_t>(platform::now_ms());
}

void NVEncoder::SetInputTimestamp(uint64_t stamp) {
  m_p->have_input_stamp = true;
  m_p->input_stamp = stamp;
}

uint64_t NVEncoder::packet_timestamp() const { return m_p->packet_stamp; }

int32_t NVEncoder::EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle,
                                  bool force_idr, std::shared_ptr<FramePacket>* packet) {
  NVEncoderP& p = *m_p;
  // The stamp is taken and cleared before any check, so it applies to this call only, even when
  // the picture is refused.
  const bool have_stamp = p.have_input_stamp;
  p.have_input_stamp = false;
  // A picture not taken: its line and -1.
  auto refuse = [&p](const char* what) {
    if (RefusalLineDue(p, what)) {
      p.log->Log(4, "EncodeCommon::NVEncoder::EncodeGPUFrame===%s=== [%" PRId64 " refused]", what,
                 p.refusals);
    }
    return -1;
  };
  if (!p.session) return refuse("Init Encoder first");
  if (p.lost) return refuse("Session lost");
  // In shared mode a zero handle is refused before an input slot is asked for.
  if (p.UseSharedCopy && shared_handle == 0) return refuse("TexHandle IS NULL");
  const NvEncInputFrame* slot = p.session->GetNextInputFrame();
  if (!slot) return refuse("No InputFrame");

  ID3D11Texture2D* source = nullptr;
  if (!p.UseSharedCopy) {
    source = texture;
  } else {
    // Each handle is opened once and then reused; the call also counts this picture for the
    // cache's eviction.
    source = p.SharedTextures.Open(p.device.Get(), shared_handle);
    if (!source) return refuse("OpenSharedHandle failed");
  }
  if (!source) return refuse("Texture IS NULL");
  D3D11_TEXTURE2D_DESC desc{};
  source->GetDesc(&desc);
  if (desc.Width != p.session->GetEncodeWidth() || desc.Height != p.session->GetEncodeHeight()) {
    // CopyResource between textures of two sizes does nothing: the picture
    // would be encoded from whatever the slot held.
    if (RefusalLineDue(p, "size")) {
      p.log->Log(4,
                 "EncodeCommon::NVEncoder::EncodeGPUFrame===Texture %ux%u is not the encoder's "
                 "%ux%u, picture refused=== [%" PRId64 " refused]",
                 desc.Width, desc.Height, p.session->GetEncodeWidth(),
                 p.session->GetEncodeHeight(), p.refusals);
    }
    return -1;
  }
  // This is the context StartEncode handed to the converter, so the copy runs on the encoder's own
  // context.
  ID3D11DeviceContext* context = p.converter->context();
  if (!context) return refuse("No Context");
  context->CopyResource(static_cast<ID3D11Texture2D*>(slot->inputPtr), source);
  // NVENC reads the slot on its own, later: the copy must be submitted first,
  // and submitted before the host may draw into its texture again.
  context->Flush();

  UpdateFrameClock();

  NV_ENC_PIC_PARAMS pic{};
  // The session returns this value with the packet, and TakePacket turns it into pts.
  pic.inputTimeStamp = have_stamp ? p.input_stamp : p.frame_clock_ms;
  std::vector<std::vector<uint8_t>> packets;
  p.session->EncodeFrame(&packets, force_idr, &pic);
  const NVENCSTATUS encoded = p.session->last_encode_status();
  // NV_ENC_ERR_NEED_MORE_INPUT is accepted: the session kept the picture but gave no packet yet,
  // which returns 0 below.
  if (encoded != NV_ENC_SUCCESS && encoded != NV_ENC_ERR_NEED_MORE_INPUT) {
    if (RefusalLineDue(p, "encode")) {
      p.log->Log(4,
                 "EncodeCommon::NVEncoder::EncodeGPUFrame===EncodePicture refused:%d, picture "
                 "not taken=== [%" PRId64 " refused]",
                 static_cast<int>(encoded), p.refusals);
    }
    return -1;
  }
  const NVENCSTATUS locked = p.session->last_lock_status();
  if (locked != NV_ENC_SUCCESS) {
    // A lock that waits for its picture and fails means the device went
    // away; the session is not fed again.
    p.lost = true;
    // The first failure and then every 300th, so that a lost session does
    // not flood the host's log at the frame rate.
    if (p.lock_failures++ % 300 == 0 && p.log) {
      p.log->Log(4,
                 "EncodeCommon::NVEncoder::EncodeGPUFrame===LockBitstream failed:%d, picture "
                 "lost [%" PRId64 " lost]===",
                 static_cast<int>(locked), p.lock_failures);
    }
    return -1;
  }
  if (packets.empty()) return 0;

  const int64_t now = platform::now_ms();
  // The gap is measured across every encoder of the process. The first packet ever finds 0 and
  // measures from now, so it logs nothing.
  int64_t last = g_lastOutputMs.load();
  if (last == 0) last = now;
  if (now - last > 100 && p.log) {
    p.log->Log(3, "EncodeCommon::NVEncoder::EncodeGPUFrame===Long Time No Data.DeltaTime[%" PRId64 "]ms===",
               now - last);
  }
  g_lastOutputMs.store(now);

  // Only the first packet of this call is handed out.
  return TakePacket(packets.front(), p.session->last_output_timestamp(), packet);
}

int32_t NVEncoder::DrainFrame(std::shared_ptr<FramePacket>* packet) {
  NVEncoderP& p = *m_p;
  if (!p.session || p.lost) return -1;
  // The first call ends the stream and queues its packets with their stamps, pairing them by index
  // up to the shorter list. Later calls hand out one queued packet each.
  if (!p.draining) {
    std::vector<std::vector<uint8_t>> packets;
    p.session->EndEncode(&packets);
    const std::vector<int64_t>& stamps = p.session->output_timestamps();
    for (size_t i = 0; i < packets.size() && i < stamps.size(); ++i) {
      p.drained.emplace_back(std::move(packets[i]), stamps[i]);
    }
    // A failed lock here marks the session lost, but packets already queued are still handed out.
    if (p.session->last_lock_status() != NV_ENC_SUCCESS) {
      p.lost = true;
      if (p.log) {
        p.log->Log(4, "EncodeCommon::NVEncoder::DrainFrame===LockBitstream failed:%d===",
                   static_cast<int>(p.session->last_lock_status()));
      }
    }
    p.draining = true;
  }
  while (!p.drained.empty()) {
    std::pair<std::vector<uint8_t>, int64_t> next = std::move(p.drained.front());
    p.drained.pop_front();
    const int32_t size = TakePacket(next.first, next.second, packet);
    // Empty packets give 0 from TakePacket and are skipped, so a return of 0 means the queue is
    // done.
    if (size > 0) return size;
  }
  // Clearing the flag lets a later call run EndEncode again.
  p.draining = false;
  return p.lost ? -1 : 0;
}

int32_t NVEncoder::TakePacket(const std::vector<uint8_t>& bytes, int64_t output_timestamp,
                              std::shared_ptr<FramePacket>* packet) {
  NVEncoderP& p = *m_p;
  // An empty packet leaves the stamp, pts, dts and frame type of the previous packet.
  if (bytes.empty()) {
    p.last_size = 0;
    return 0;
  }
  p.packet_stamp = static_cast<uint64_t>(output_timestamp);
  p.pts = output_timestamp;
  p.dts = p.pts - p.dts_offset;

  const int32_t length = static_cast<int32_t>(bytes.size());
  std::shared_ptr<FramePacket> made = ::MakeFramePacket(length);
  // When no packet can be allocated, 0 is returned and the previous packet's information stays.
  if (!made) return 0;
  std::memcpy(made->data, bytes.data(), bytes.size());
  made->size = length;
  if (packet) *packet = made;
  p.last_size = length;
  int32_t nal_type = 0;
  FrameTypeFromNal(made->data, length, &p.frame_type, nullptr, &nal_type);
  // A key frame is an IDR picture: parameter sets before a non-IDR slice do
  // not make one.
  if (p.frame_type == 3 && nal_type != 5) p.frame_type = 1;
  return length;
}

void NVEncoder::GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps, int32_t* pps_size) {
  NVEncoderP& p = *m_p;
  if (!p.session) return;
  // Re-read and re-split on every call. The pointers returned point into p.sps and p.pps, which
  // the next call rewrites and StopEncode clears.
  p.session->GetSequenceParams(&p.sequence_params, 1024);
  SplitSpsPps(p.sequence_params.data(), static_cast<int32_t>(p.sequence_params.size()), &p.sps,
              &p.pps);
  if (sps) *sps = p.sps.data();
  if (sps_size) *sps_size = static_cast<int32_t>(p.sps.size());
  if (pps) *pps = p.pps.data();
  if (pps_size) *pps_size = static_cast<int32_t>(p.pps.size());
}

void NVEncoder::GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) {
  const NVEncoderP& p = *m_p;
  if (dts) *dts = p.dts;
  if (pts) *pts = p.pts;
  if (keyframe) *keyframe = p.frame_type == 3 ? 1 : 0;  // IDR only
}

void NVEncoder::StopEncode() {
  NVEncoderP& p = *m_p;
  if (p.session) {
    std::vector<std::vector<uint8_t>> dropped;
    // Packets still inside the session are flushed and discarded before the encoder is destroyed.
    p.session->EndEncode(&dropped);
    if (p.session->IsOpen()) p.session->DestroyEncoder();
  }
  p.session.reset();
  p.sps.clear();
  p.pps.clear();
  p.device.Reset();
  p.context.Reset();
  p.dts = 0;
  p.pts = 0;
  p.dts_offset = 0;
  p.frame_clock_ms = 0;
  p.draining = false;
  p.drained.clear();
  // Closes every host texture opened by handle and restarts the cache's picture count.
  p.SharedTextures.Clear();
}

}  // namespace EncodeCommon
