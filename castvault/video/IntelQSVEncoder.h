// IntelQSVEncoder: the VideoEncoder of Intel Quick Sync (encoder mode 4),
// over one EncodeCommon::IntelEncoder, which it also serves as ILog.
//
// Two ways in: InitD3D11 then EncodeTexture (textures of the host's device;
// the encoder decides itself whether it copies through shared textures), or
// Init, GetInputPlanes (I420) and Encode (pictures in memory).
//
// Encode results: > 0 a packet of that size is in the slot; 0 the picture
// was taken and no packet is finished yet; -1 the picture was not encoded.
// GetEncodedFrame reports what the encode thread pairs picture times with:
// dts = the packet's position in output order, pts = the number
// (SetPictureNumber) of the picture the packet shows, found by the session
// TimeStamp the runtime gives back with the packet. With B-frames the
// two orders differ, and ReorderDepth tells by how many frames output may
// run ahead. The list of taken pictures whose packets are not out is
// bounded (kMaxTakenPictures; the oldest is given up beyond).
//
// Threads: made, started, driven and destroyed by the encode thread; Log may
// be called from it only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "EncodeCommon/IntelEncoder.h"
#include "castvault/ILog.h"
#include "media/VideoEncoder.h"

class IntelQSVEncoder final : public VideoEncoder, public EncodeCommon::ILog {
 public:
  IntelQSVEncoder(EncodeCommon::LogFunction log, void* log_user);
  ~IntelQSVEncoder() override;
  IntelQSVEncoder(const IntelQSVEncoder&) = delete;
  IntelQSVEncoder& operator=(const IntelQSVEncoder&) = delete;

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
  void Destory() override;
  int ReorderDepth() const override;
  // Without it, pictures are numbered by the calls (0, 1, 2, ... from Init).
  void SetPictureNumber(int64_t number) override;
  bool EchoesPictureNumbers() const override { return true; }
  bool IsLost() const override;
  const char* StatusVendor() const override { return "Intel"; }

  static constexpr size_t kMaxTakenPictures = 256;

  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

  // The start record of the last InitD3D11 (for tests of what is passed on).
  const EncodeCommon::HWStartParams& last_start_params() const;

 private:
  struct Private;
  // Bookkeeping of taken pictures for the counters of GetEncodedFrame.
  void NoteResult(int result);
  std::unique_ptr<Private> m_p;
};
