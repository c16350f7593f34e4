/*
 * Implements the AMD encoder by passing each VideoEncoder call to the one EncodeCommon::AmdEncoder
 * kept in Private. Private also holds the log callback, the D3D11 device and context, the
 * shared-copy flag, the last start record and the result of the last encode call. Init starts the
 * memory-picture path. InitD3D11 either keeps the host's device or makes its own, then starts the
 * encoder. Encode, EncodeTexture and Drain each store their result, which GetEncodedFrame then
 * reports as the packet size, so it describes the packet of the most recent of those calls.
 */
#include "video/AMDHWEncoder.h"

#include <cstdarg>
#include <cstdio>

#include "EncodeCommon/d3d11/D3D11Device.h"
#include "media/LogLine.h"

struct AMDHWEncoder::Private {
  explicit Private(AMDHWEncoder* self) : encoder(self) {}
  EncodeCommon::AmdEncoder encoder;
  EncodeCommon::LogFunction log = nullptr;
  void* log_user = nullptr;
  EncodeCommon::ComPtr<ID3D11Device> device;
  EncodeCommon::ComPtr<ID3D11DeviceContext> context;
  bool shared_copy = false;
  int32_t last_result = 0;
  EncodeCommon::HWStartParams start_params{};
};

AMDHWEncoder::AMDHWEncoder(EncodeCommon::LogFunction log, void* log_user)
    : m_p(std::make_unique<Private>(this)) {
  m_p->log = log;
  m_p->log_user = log_user;
}

AMDHWEncoder::~AMDHWEncoder() {
  m_p->context.Reset();
  m_p->device.Reset();
}

// Formats through LogLineV, which reports to the stored callback and user pointer, and returns the
// formatted text.
std::string AMDHWEncoder::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = castvault::LogLineV(m_p->log, m_p->log_user, level, format, args);
  va_end(args);
  return text;
}

EncodeCommon::AmdEncoder& AMDHWEncoder::encoder() { return m_p->encoder; }

const EncodeCommon::HWStartParams& AMDHWEncoder::last_start_params() const {
  return m_p->start_params;
}

bool AMDHWEncoder::shared_copy() const { return m_p->shared_copy; }

int AMDHWEncoder::Init(int width, int height, int fps, int gop, int /*qmin*/, int /*qmax*/,
                       int bitrate, int /*profile*/, int /*reserved*/) {
  // A gop or bitrate of 0 passes the check; qmin, qmax, profile and reserved are not used.
  if (width <= 0 || height <= 0 || fps <= 0 || gop < 0 || bitrate < 0) return -1;
  // Reset so that a GetEncodedFrame before any encode call reports size 0.
  m_p->last_result = 0;
  return m_p->encoder.StartHostMemory(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                      static_cast<uint32_t>(fps), static_cast<int64_t>(bitrate),
                                      static_cast<uint32_t>(gop))
             ? 0
             : -1;
}

int AMDHWEncoder::InitD3D11(ID3D11Device* device, ID3D11DeviceContext* context, int width,
                            int height, int fps, int gop, int /*qmin*/, int /*qmax*/, int bitrate,
                            bool shared_copy) {
  if (width <= 0 || height <= 0 || fps <= 0 || gop < 0 || bitrate < 0) return -1;
  if (!shared_copy) {
    m_p->device = EncodeCommon::ComPtr<ID3D11Device>::Share(device);
    m_p->context = EncodeCommon::ComPtr<ID3D11DeviceContext>::Share(context);
    m_p->shared_copy = false;
  } else {
    // The pair holds the context first and the device second, as the moves below take them. On
    // failure the previous device, context and flag are left as they were.
    auto made = EncodeCommon::CreateD3D11Device(device);
    if (!made.first || !made.second) {
      Log(3, "AMDHWEncoder::InitD3D11 CreateD3D11 failed");
      return -1;
    }
    m_p->context = std::move(made.first);
    m_p->device = std::move(made.second);
    m_p->shared_copy = true;
    Log(3, "AMDHWEncoder::InitD3D11 Use SharedCopy Mode");
  }
  // Recorded before StartEncode, so last_start_params reports this attempt even when the start
  // fails.
  m_p->start_params = EncodeCommon::MakeHWStartParams(
      static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(fps),
      static_cast<uint32_t>(bitrate), static_cast<uint32_t>(gop), m_p->shared_copy);
  m_p->last_result = 0;
  const EncodeCommon::HWStartResult result =
      m_p->encoder.StartEncode(m_p->device, m_p->context, m_p->start_params);
  return result.success ? 0 : -1;
}

int AMDHWEncoder::Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) {
  m_p->last_result = m_p->encoder.EncodeHostFrame(force_idr, packet);
  return m_p->last_result;
}

int AMDHWEncoder::Drain(std::shared_ptr<FramePacket>* packet) {
  m_p->last_result = m_p->encoder.DrainFrame(packet);
  return m_p->last_result;
}

int AMDHWEncoder::EncodeTexture(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                                std::shared_ptr<FramePacket>* packet) {
  m_p->last_result = m_p->encoder.EncodeGPUFrame(texture, shared_handle, force_idr, packet);
  return m_p->last_result;
}

void AMDHWEncoder::GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) {
  m_p->encoder.GetSpsAndPps(sps, sps_size, pps, pps_size);
}

void AMDHWEncoder::GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride,
                                  uint8_t** v, int* v_stride) {
  // The buffer holds Y (row * height bytes), then U, then V, each chroma plane a quarter of Y.
  // With row 1920 and height 1080: U starts at 2,073,600, V starts 518,400 bytes after U, and the
  // chroma stride is 960. V is set only when u is also asked for; the strides are written even
  // when the buffer is null.
  uint8_t* base = m_p->encoder.TakeHostFrameBuffer();
  const size_t row = m_p->encoder.host_row_length();
  const size_t height = m_p->encoder.height();
  if (y) *y = base;
  if (y_stride) *y_stride = static_cast<int>(row);
  uint8_t* u_plane = base ? base + row * height : nullptr;
  if (u) {
    *u = u_plane;
    if (v) *v = u_plane ? u_plane + (row / 2 * height) / 2 : nullptr;
  }
  if (u_stride) *u_stride = static_cast<int>(row / 2);
  if (v_stride) *v_stride = static_cast<int>(row / 2);
}

void AMDHWEncoder::GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                                   int* size) {
  if (payload) *payload = nullptr;
  // The size is the last encode result, so it is 0 when no packet came and negative on failure.
  if (size) *size = m_p->last_result;
  // The caller's keyframe value is passed in as the starting value, and GetPacketInfo may
  // overwrite it before it is written back.
  int32_t key = keyframe ? *keyframe : 0;
  m_p->encoder.GetPacketInfo(dts, pts, &key);
  if (keyframe) *keyframe = key;
}

void AMDHWEncoder::SetPictureNumber(int64_t number) { m_p->encoder.SetPictureStamp(number); }

bool AMDHWEncoder::IsLost() const { return m_p->encoder.lost(); }

void AMDHWEncoder::Destory() {
  Log(3, "AMDHWEncoder::Destory");
  // The encoder is stopped before the device and context it runs on are released.
  m_p->encoder.StopEncode();
  m_p->context.Reset();
  m_p->device.Reset();
  m_p->shared_copy = false;
}
