// AMDHWEncoder: the VideoEncoder of AMD AMF (encoder mode 6), over one
// EncodeCommon::AmdEncoder, which it also serves as ILog.
//
// Two ways in: InitD3D11 then EncodeTexture (textures of the host's device,
// or with shared_copy a device of the adapter's own, on the adapter of the
// host's device, that takes the host's pictures by shared handle), or Init,
// GetInputPlanes (I420 in a pool buffer) and Encode (pictures in memory, on
// a D3D11 device of the runtime's own). Init and InitD3D11 return 0 or -1;
// a failed start runs the AMF probe and the runtime load again on the next
// one.
//
// Encode results: > 0 a packet of that size is in the slot; 0 the picture
// was taken and no packet is out yet; -1 the picture was not encoded.
// GetEncodedFrame: dts = pts = the number of the picture the packet holds
// (carried through AMF's "PTS" property), payload null.
//
// A texture of another size than the encoder's is scaled by the video
// processor into the encoder-size input (refused with a line and -1 where
// the component takes BGRA and no conversion runs).
//
// Threads: made, started, driven and destroyed by the encode thread; Log may
// be called from it only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EncodeCommon/amd/AmdEncoder.h"
#include "castvault/ILog.h"
#include "media/VideoEncoder.h"

class AMDHWEncoder final : public VideoEncoder, public EncodeCommon::ILog {
 public:
  AMDHWEncoder(EncodeCommon::LogFunction log, void* log_user);
  ~AMDHWEncoder() override;
  AMDHWEncoder(const AMDHWEncoder&) = delete;
  AMDHWEncoder& operator=(const AMDHWEncoder&) = delete;

  int Init(int width, int height, int fps, int gop, int qmin, int qmax, int bitrate, int profile,
           int reserved) override;
  int InitD3D11(ID3D11Device* device, ID3D11DeviceContext* context, int width, int height,
                int fps, int gop, int qmin, int qmax, int bitrate, bool shared_copy) override;
  int GenerateHeaders() override { return 0; }
  int Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) override;
  int EncodeTexture(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                    std::shared_ptr<FramePacket>* packet) override;
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override;
  void GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride, uint8_t** v,
                      int* v_stride) override;
  void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                       int* size) override;
  // Hands out what the component held (its queue, its B-frames) and starts
  // it afresh.
  int Drain(std::shared_ptr<FramePacket>* packet) override;
  void Destory() override;
  void SetPictureNumber(int64_t number) override;
  bool EchoesPictureNumbers() const override { return true; }
  bool IsLost() const override;
  const char* StatusVendor() const override { return "AMD"; }

  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

  // The encoder it drives (tests and the benchmark read its pool and QP).
  EncodeCommon::AmdEncoder& encoder();
  // The start record of the last InitD3D11.
  const EncodeCommon::HWStartParams& last_start_params() const;
  bool shared_copy() const;

 private:
  struct Private;
  std::unique_ptr<Private> m_p;
};
