/*
 * Wraps an EncodeCommon::IntelEncoder as a VideoEncoder and derives the dts and pts that
 * GetEncodedFrame reports. Each Encode or EncodeTexture call the session accepts appends the
 * picture's session timestamp and number to a bounded deque. When a packet comes out, NoteResult
 * matches the packet's returned timestamp to a taken picture: pts becomes that picture's number,
 * and dts becomes the count of packets already out. Init or InitD3D11 resets these counters before
 * the session starts, Destory stops the session and resets them again, and SetPictureNumber
 * renumbers the next picture handed in.
 */
#include "video/IntelQSVEncoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "media/LogLine.h"

namespace {

// One entry per picture the session accepted; `out` is set once a packet has been matched to it,
// so it is never matched twice.
struct TakenPicture {
  uint64_t timestamp_90k;  // the session timestamp it went in with
  int64_t number;          // the encode thread's number of the picture
  bool out;                // its packet came out
};

}  // namespace

struct IntelQSVEncoder::Private {
  explicit Private(IntelQSVEncoder* self) : encoder(self) {}
  EncodeCommon::LogFunction log = nullptr;
  void* log_user = nullptr;
  EncodeCommon::IntelEncoder encoder;
  int32_t last_result = 0;
  EncodeCommon::ComPtr<ID3D11Device> device;
  EncodeCommon::ComPtr<ID3D11DeviceContext> context;
  EncodeCommon::HWStartParams start_params{};
  // Pictures taken, in input order, from ordinal `first_ordinal` on.
  std::deque<TakenPicture> taken;
  // Counts the entries popped from the front, so taken[i] is the picture with input ordinal
  // first_ordinal + i.
  int64_t first_ordinal = 0;
  int64_t packets_out = 0;
  int64_t counter_pts = 0;
  int64_t counter_dts = 0;
  int64_t next_number = 0;  // the number of the next picture handed in

  // Runs on each start and on Destory, so a restarted session numbers pictures from 0 and never
  // matches its packets against an earlier session's timestamps.
  void ResetCounters() {
    taken.clear();
    first_ordinal = 0;
    packets_out = 0;
    counter_pts = counter_dts = 0;
    next_number = 0;
  }
};

IntelQSVEncoder::IntelQSVEncoder(EncodeCommon::LogFunction log, void* log_user)
    : m_p(std::make_unique<Private>(this)) {
  m_p->log = log;
  m_p->log_user = log_user;
}

IntelQSVEncoder::~IntelQSVEncoder() {
  // Releases the COM references even when Destory was not called; StopEncode runs only in Destory.
  m_p->context.Reset();
  m_p->device.Reset();
}

std::string IntelQSVEncoder::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = castvault::LogLineV(m_p->log, m_p->log_user, level, format, args);
  va_end(args);
  return text;
}

int IntelQSVEncoder::Init(int width, int height, int fps, int gop, int /*qmin*/, int /*qmax*/,
                          int bitrate, int /*profile*/, int /*reserved*/) {
  // Rejects values the unsigned casts below would wrap; for example, a width of -1 would become
  // 4294967295. qmin, qmax and profile are ignored.
  if (width <= 0 || height <= 0 || fps <= 0 || gop < 0 || bitrate < 0) return -1;
  m_p->ResetCounters();
  return m_p->encoder.StartSystemMemory(static_cast<uint32_t>(width),
                                        static_cast<uint32_t>(height),
                                        static_cast<uint32_t>(fps), static_cast<uint32_t>(gop),
                                        static_cast<uint32_t>(bitrate));
}

int IntelQSVEncoder::InitD3D11(ID3D11Device* device, ID3D11DeviceContext* context, int width,
                               int height, int fps, int gop, int /*qmin*/, int /*qmax*/,
                               int bitrate, bool /*shared_copy*/) {
  m_p->device = EncodeCommon::ComPtr<ID3D11Device>::Share(device);
  m_p->context = EncodeCommon::ComPtr<ID3D11DeviceContext>::Share(context);
  // use_shared_copy is always true here, whatever the caller passes; the record is kept for
  // last_start_params.
  m_p->start_params = EncodeCommon::MakeHWStartParams(
      static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(fps),
      static_cast<uint32_t>(bitrate), static_cast<uint32_t>(gop), /*use_shared_copy=*/true);
  m_p->ResetCounters();
  const EncodeCommon::HWStartResult result =
      m_p->encoder.StartEncode(m_p->device, m_p->context, m_p->start_params);
  return result.success ? 0 : -1;
}

const EncodeCommon::HWStartParams& IntelQSVEncoder::last_start_params() const {
  return m_p->start_params;
}

void IntelQSVEncoder::NoteResult(int result) {
  if (result < 0) return;  // nothing was taken
  m_p->taken.push_back({m_p->encoder.last_timestamp_90k(), m_p->next_number, false});
  // With kMaxTakenPictures at 256, the 257th entry pushes out the oldest, and first_ordinal moves
  // with it so the ordinals stay aligned.
  if (m_p->taken.size() > kMaxTakenPictures) {
    // A picture whose packet never came: given up, so that the list stays
    // bounded.
    m_p->taken.pop_front();
    ++m_p->first_ordinal;
  }
  // 0 means the picture went in but no packet is ready yet.
  if (result == 0) return;

  // The picture this packet shows: the one not yet out that went in with the
  // packet's timestamp (each picture has its own), or else the nearest.
  const uint64_t stamp = m_p->encoder.packet_timestamp_90k();
  // If best stays equal to the size, no candidate was found, because the list is empty or every
  // entry is already out.
  size_t best = m_p->taken.size();
  uint64_t best_distance = UINT64_MAX;
  for (size_t i = 0; i < m_p->taken.size(); ++i) {
    if (m_p->taken[i].out) continue;
    const uint64_t at = m_p->taken[i].timestamp_90k;
    // Absolute difference of two unsigned values, ordered so it cannot underflow. Example: entries
    // with timestamps 0, 3000 and 6000 (numbers 0, 1, 2) and a packet stamped 3000 select entry 1
    // at distance 0, so pts = 1.
    const uint64_t distance = at > stamp ? at - stamp : stamp - at;
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
      if (distance == 0) break;
    }
  }
  if (best < m_p->taken.size()) {
    m_p->taken[best].out = true;
    m_p->counter_pts = m_p->taken[best].number;
  } else {
    m_p->counter_pts = -1;  // names no picture
  }
  // dts is the packet's output position (0 for the first packet, 1 for the second), whichever
  // picture the packet shows.
  m_p->counter_dts = m_p->packets_out++;
  // Pictures before both counters are settled.
  while (!m_p->taken.empty() && m_p->taken.front().out && m_p->first_ordinal < m_p->packets_out) {
    m_p->taken.pop_front();
    ++m_p->first_ordinal;
  }
}

int IntelQSVEncoder::Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) {
  // A refused call still advances next_number, so later pictures keep the numbers their caller
  // gave them.
  if (!m_p->encoder.started() || !m_p->encoder.FrameBuffer()) {
    m_p->last_result = -1;
    ++m_p->next_number;
    return -1;
  }
  m_p->last_result = m_p->encoder.EncodeFrameBuffer(force_idr, packet);
  NoteResult(m_p->last_result);
  // Incremented after NoteResult, which records the picture under the number it was handed in
  // with.
  ++m_p->next_number;
  return m_p->last_result;
}

int IntelQSVEncoder::EncodeTexture(ID3D11Texture2D* texture, uint32_t shared_handle,
                                   bool force_idr, std::shared_ptr<FramePacket>* packet) {
  m_p->last_result = m_p->encoder.EncodeGPUFrame(texture, shared_handle, force_idr, packet);
  NoteResult(m_p->last_result);
  ++m_p->next_number;
  return m_p->last_result;
}

void IntelQSVEncoder::GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) {
  m_p->encoder.GetSpsAndPps(sps, sps_size, pps, pps_size);
}

void IntelQSVEncoder::GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride,
                                     uint8_t** v, int* v_stride) {
  // I420 in one buffer: Y of width*height bytes, then U, then V of (width/2)*(height/2) bytes
  // each. For 1280x720, U starts at 921600 and V at 1152000.
  uint8_t* base = m_p->encoder.FrameBuffer();
  const int width = static_cast<int>(m_p->encoder.FrameWidth());
  const int height = static_cast<int>(m_p->encoder.FrameHeight());
  if (y) *y = base;
  if (y_stride) *y_stride = width;
  uint8_t* u_plane = base ? base + static_cast<size_t>(height) * width : nullptr;
  if (u) {
    *u = u_plane;
    if (v) *v = u_plane ? u_plane + static_cast<size_t>(width / 2) * height / 2 : nullptr;
  }
  if (u_stride) *u_stride = width / 2;
  if (v_stride) *v_stride = width / 2;
}

void IntelQSVEncoder::GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts,
                                      int* keyframe, int* size) {
  if (payload) *payload = nullptr;
  // The size is the last encode result, so 0 or -1 reports no packet; the payload is always null
  // because the packet goes out through the FramePacket.
  if (size) *size = m_p->last_result;
  int32_t key = 0;
  // Only the key flag is read from the packet info; the times come from the counters.
  m_p->encoder.GetPacketInfo(nullptr, nullptr, &key);
  if (dts) *dts = m_p->counter_dts;
  if (pts) *pts = m_p->counter_pts;
  if (keyframe) *keyframe = key;
}

void IntelQSVEncoder::Destory() {
  Log(3, "IntelQSVEncoder::Destory");
  // Stops the session before releasing the device references it was started with.
  m_p->encoder.StopEncode();
  m_p->context.Reset();
  m_p->device.Reset();
  m_p->last_result = 0;
  m_p->ResetCounters();
}

int IntelQSVEncoder::ReorderDepth() const { return m_p->encoder.ReorderDepth(); }

// Overrides the running number; each later Encode increments from it.
void IntelQSVEncoder::SetPictureNumber(int64_t number) { m_p->next_number = number; }

bool IntelQSVEncoder::IsLost() const { return m_p->encoder.lost(); }
