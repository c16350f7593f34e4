// NvEncoderD3D11Wrapper: the NVIDIA hardware encoder (EncodeCommon::NVEncoder)
// as a VideoEncoder for castvault::VideoEncodeThread. Direct3D 11 input only:
// InitD3D11, then EncodeTexture per picture. With shared_copy it encodes on a
// device of its own (CreateD3D11Device), on the adapter of the host's device,
// and takes the host's pictures by shared handle.
//
// It is also the ILog of the encoder it owns: lines go to the C log function
// given at construction (RecordManager::MaskLog).
//
// Threads: used by one thread at a time (the video encode thread). Log() may
// run on any thread: it formats into a buffer of its own call.
#pragma once

#include <cstdarg>
#include <string>

#include "EncodeCommon/nvidia/NVEncoder.h"
#include "castvault/ILog.h"
#include "media/VideoEncoder.h"

namespace castvault {

class NvEncoderD3D11Wrapper final : public VideoEncoder, public EncodeCommon::ILog {
 public:
  NvEncoderD3D11Wrapper(EncodeCommon::LogFunction log, void* log_user);
  ~NvEncoderD3D11Wrapper() override;
  NvEncoderD3D11Wrapper(const NvEncoderD3D11Wrapper&) = delete;
  NvEncoderD3D11Wrapper& operator=(const NvEncoderD3D11Wrapper&) = delete;

  // 0 when the encoder started, -1 otherwise (" CreateD3D11 failed" when the
  // own device could not be made). qmin and qmax are not used.
  int InitD3D11(ID3D11Device* device, ID3D11DeviceContext* context, int width, int height,
                int fps, int gop, int qmin, int qmax, int bitrate, bool shared_copy) override;
  // Nothing to do: the parameter sets exist once the encoder is open.
  int GenerateHeaders() override;
  int EncodeTexture(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                    std::shared_ptr<FramePacket>* packet) override;
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override;
  // The payload came in EncodeTexture's packet: *payload is null. dts = pts
  // = the number of the picture the packet holds (NVENC's outputTimeStamp).
  void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                       int* size) override;
  // Ends the session's stream (NVENC's end-of-stream picture) and hands out
  // the packets it held; the session goes on taking pictures.
  int Drain(std::shared_ptr<FramePacket>* packet) override;
  // The number goes to NVENC as the picture's inputTimeStamp.
  void SetPictureNumber(int64_t number) override;
  bool EchoesPictureNumbers() const override { return true; }
  void Destory() override;
  bool IsDriverOutdated() override;
  bool IsLost() const override { return m_encoder.lost(); }
  const char* StatusVendor() const override { return "Nvidia"; }

  // Formats into a 1024-byte buffer of this call (longer text is cut),
  // delivers it and returns it; without a log function formats nothing and
  // returns "".
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

 private:
  EncodeCommon::NVEncoder m_encoder;
  EncodeCommon::LogFunction m_logFunction = nullptr;
  void* m_logUser = nullptr;
  int32_t m_lastSize = 0;
  bool m_bSharedCopy = false;
  d3d11sw::ComPtr<ID3D11Device> m_pDevice;
  d3d11sw::ComPtr<ID3D11DeviceContext> m_pContext;
  bool m_bDriverOutdated = false;
};

}  // namespace castvault
