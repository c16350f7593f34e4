/*
 * Adapts the NVENC D3D11 encoder to VideoEncoder. InitD3D11 either shares the host's device and
 * context or, in shared-copy mode, makes a device of its own on the same adapter; it then starts
 * the session and records whether the driver is too old. EncodeTexture and Drain keep their last
 * result for GetEncodedFrame, which reports the packet's returned timestamp as both dts and pts.
 * SetPictureNumber sets the timestamp the next input carries, and Destory stops the session and
 * releases the device references.
 */
#include "video/NvEncoderD3D11Wrapper.h"

#include <cstdio>

#include "EncodeCommon/d3d11/D3D11Device.h"
#include "media/LogLine.h"

namespace castvault {

NvEncoderD3D11Wrapper::NvEncoderD3D11Wrapper(EncodeCommon::LogFunction log, void* log_user)
    : m_encoder(this), m_logFunction(log), m_logUser(log_user) {}

NvEncoderD3D11Wrapper::~NvEncoderD3D11Wrapper() {
  m_pContext.Reset();
  m_pDevice.Reset();
}

int NvEncoderD3D11Wrapper::InitD3D11(ID3D11Device* device, ID3D11DeviceContext* context,
                                     int width, int height, int fps, int gop, int qmin, int qmax,
                                     int bitrate, bool shared_copy) {
  // Without shared_copy, the encoder works on the host's own device and context and takes
  // references to both.
  if (!shared_copy) {
    m_pDevice = d3d11sw::ComPtr<ID3D11Device>::Share(device);
    m_pContext = d3d11sw::ComPtr<ID3D11DeviceContext>::Share(context);
  } else {
    // Shared copy uses a device of its own on the host's adapter, so the host's context is not
    // used.
    auto made = EncodeCommon::CreateD3D11Device(device);
    if (!made.first || !made.second) {
      Log(3, " CreateD3D11 failed");
      return -1;
    }
    m_pContext = std::move(made.first);
    m_pDevice = std::move(made.second);
    // Passed on to the start parameters below.
    m_bSharedCopy = true;
    Log(3, "NvEncoderD3D11Wrapper::InitD3D11 Use SharedCopy Mode");
  }
  const EncodeCommon::HWStartParams params = EncodeCommon::MakeHWStartParams(
      static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(fps),
      static_cast<uint32_t>(bitrate), static_cast<uint32_t>(gop), m_bSharedCopy);
  const EncodeCommon::HWStartResult result = m_encoder.StartEncode(m_pDevice, m_pContext, params);
  // Stored whether or not the start succeeded, so IsDriverOutdated can answer after a failed
  // start.
  m_bDriverOutdated = m_encoder.driver_outdated();
  return result.success ? 0 : -1;
}

int NvEncoderD3D11Wrapper::GenerateHeaders() { return 0; }

int NvEncoderD3D11Wrapper::EncodeTexture(ID3D11Texture2D* texture, uint32_t shared_handle,
                                         bool force_idr, std::shared_ptr<FramePacket>* packet) {
  // A value above 0 is a packet of that size; it is kept as GetEncodedFrame's size.
  m_lastSize = m_encoder.EncodeGPUFrame(texture, shared_handle, force_idr, packet);
  return m_lastSize;
}

int NvEncoderD3D11Wrapper::Drain(std::shared_ptr<FramePacket>* packet) {
  // Same bookkeeping as EncodeTexture, so GetEncodedFrame also reports a drained packet.
  m_lastSize = m_encoder.DrainFrame(packet);
  return m_lastSize;
}

void NvEncoderD3D11Wrapper::GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps,
                                       int* pps_size) {
  m_encoder.GetSpsAndPps(sps, sps_size, pps, pps_size);
}

void NvEncoderD3D11Wrapper::GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts,
                                            int* keyframe, int* size) {
  if (payload) *payload = nullptr;
  if (size) *size = m_lastSize;
  m_encoder.GetPacketInfo(nullptr, nullptr, keyframe);
  // The timestamp is the number SetPictureNumber gave the picture, so dts and pts are equal; for
  // example, number 7 in gives 7 for both.
  const int64_t number = static_cast<int64_t>(m_encoder.packet_timestamp());
  if (dts) *dts = number;
  if (pts) *pts = number;
}

void NvEncoderD3D11Wrapper::SetPictureNumber(int64_t number) {
  // The number travels as the input's timestamp and comes back with the picture's packet.
  m_encoder.SetInputTimestamp(static_cast<uint64_t>(number));
}

void NvEncoderD3D11Wrapper::Destory() {
  Log(3, "NvEncoderD3D11Wrapper::Destory");
  // The session is stopped before the device references it uses are released.
  m_encoder.StopEncode();
  m_pContext.Reset();
  m_pDevice.Reset();
}

bool NvEncoderD3D11Wrapper::IsDriverOutdated() { return m_bDriverOutdated; }

std::string NvEncoderD3D11Wrapper::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = LogLineV(m_logFunction, m_logUser, level, format, args);
  va_end(args);
  return text;
}

}  // namespace castvault
