// CNvEncoder: the fallback NVIDIA encoder for pictures in memory. When the
// Direct3D 11 NVIDIA encoder cannot open, the selection chain makes a
// CNvEncoder and feeds it planar I420: the planes it hands out through
// GetInputPlanes are page-locked host buffers of the CUDA driver; Encode
// uploads them into a pitched NV12 surface (the luma by a 2-D copy, the
// chroma through the InterleaveUV kernel of "preproc32_lowlat.ptx", read from
// the host executable's directory) and encodes the surface with an NVENC
// session on the CUDA context (CNvHWEncoder).
//
// Output lags input by the ring of encode buffers: a picture's packet comes
// out when its buffer is needed again, so Encode answers 0 (accepted, no
// packet yet) while the ring fills, a packet's size afterwards, and -1 only
// when the picture failed. Destory flushes the session and drops what is
// still in the ring.
//
// Messages go to the log function at level 1 (formatted into a 1024-byte
// buffer of the call), those of the session (CNvHWEncoder) at level 4;
// nothing is printed on standard output or error.
//
// Threads: made, used and destroyed by one thread at a time (the video
// encode thread). The CUDA context is made current on that thread only for
// the duration of a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EncodeCommon/nvidia/cuda/CudaDriver.h"
#include "castvault/ILog.h"
#include "NvEncoder/NvHWEncoder.h"
#include "media/VideoEncoder.h"

namespace castvault {

class CNvEncoder : public VideoEncoder {
 public:
  CNvEncoder(EncodeCommon::LogFunction log, void* log_user);
  ~CNvEncoder() override;
  CNvEncoder(const CNvEncoder&) = delete;
  CNvEncoder& operator=(const CNvEncoder&) = delete;

  // Opens CUDA, the kernel and the session for width x height I420 input.
  // The low byte of `reserved` asks for low latency (a ring of 3). The
  // profile is not used (the session encodes Baseline). 0 or -1; a failed
  // Init leaves nothing open.
  int Init(int width, int height, int fps, int gop, int qmin, int qmax, int bitrate, int profile,
           int reserved) override;
  int GenerateHeaders() override;
  int Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) override;
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override;
  void GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride, uint8_t** v,
                      int* v_stride) override;
  void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                       int* size) override;
  void Destory() override;
  // Sends the session's end of stream and hands out the packets of the
  // ring, oldest first; the ring then takes pictures again.
  int Drain(std::shared_ptr<FramePacket>* packet) override;
  // Applied before the next picture.
  void Reconfigure(int fps, int gop, int qmin, int qmax, int bitrate) override;
  // The number is the picture's frame index in the session (its
  // inputTimeStamp); GetEncodedFrame gives it back as pts and dts. A packet
  // returned by a call whose own picture failed is an earlier picture's,
  // and says so by its number.
  void SetPictureNumber(int64_t number) override;
  bool EchoesPictureNumbers() const override { return true; }
  // A bitstream lock failed, or a picture's completion event did not come
  // within 1 s (the session no longer answers). No event is waited for
  // afterwards, the flush of Destory neither.
  bool IsLost() const override;
  const char* StatusVendor() const override { return "Nvidia"; }

  // One zero byte per macroblock, sent with every picture from now on.
  virtual void ResetQpDeltaMap();
  // Does nothing.
  virtual void Reserved() {}

 private:
  struct EncodeBuffer {
    CUdeviceptr nv12 = 0;  // the surface NVENC reads
    size_t nv12_pitch = 0;
    CUdeviceptr nv12_spare = 0;  // a second surface of the same size
    size_t nv12_spare_pitch = 0;
    void* registered = nullptr;
    NV_ENC_INPUT_PTR mapped = nullptr;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;
    void* event = nullptr;  // platform::Event, asynchronous mode only
  };

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool InitCuda(int device_index);
  int InitCommon(bool low_latency, int buffer_hint);
  bool AllocateIOBuffers(int width, int height);
  void ReleaseIOBuffers();
  // Waits for (asynchronous mode), locks and unmaps the oldest pending
  // buffer; true when its output is in the session's output buffer.
  bool CollectOldest();
  bool ConvertYUVToNV12(EncodeBuffer* buffer);
  int MakePacket(std::shared_ptr<FramePacket>* packet);
  void FlushEncoder();
  void KeepParameterSets(const uint8_t* data, size_t size, size_t* payload_start);
  void DestroyCuda();

  EncodeCommon::LogFunction m_logFunction = nullptr;
  void* m_logUser = nullptr;
  std::unique_ptr<CNvHWEncoder> m_pNvHWEncoder;

  EncodeCommon::CudaDriver m_cuda;
  CUcontext m_cuContext = nullptr;
  CUmodule m_cuModule = nullptr;
  CUfunction m_cuInterleaveUVFunction = nullptr;
  CUdeviceptr m_ChromaDevPtr[2] = {0, 0};
  uint8_t* m_yuv[3] = {nullptr, nullptr, nullptr};

  std::vector<EncodeBuffer> m_stEncodeBuffer;
  int m_uEncodeBufferCount = 0;
  int m_nPendingCount = 0;   // buffers encoded, output not yet collected
  int m_nNextPending = 0;    // the oldest of them
  int m_nNextFree = 0;       // where the next picture goes

  EncodeConfig m_stEncoderConfig;
  uint64_t m_frameCounter = 0;  // pictures given to Encode
  uint64_t m_frameIndex = 0;    // pictures the session took; their time stamps
  bool m_bHaveNumber = false;   // a picture number for the next Encode
  uint64_t m_pictureNumber = 0;
  void* m_eosEvent = nullptr;   // the flush's event, asynchronous mode only
  bool m_bDraining = false;     // the end of stream went; the ring is being emptied
  const uint8_t* m_pOutput = nullptr;
  int m_nOutputSize = 0;
  NV_ENC_PIC_TYPE m_ePictureType = NV_ENC_PIC_TYPE_UNKNOWN;
  uint64_t m_nOutputTimestamp = 0;
  std::vector<uint8_t> m_sps;  // start code + NAL unit
  std::vector<uint8_t> m_pps;

  bool m_bReconfigPending = false;
  int m_newFps = 0, m_newGop = 0, m_newQmin = 0, m_newQmax = 0, m_newBitrate = 0;
  bool m_bBitrateChanged = false;
  bool m_bResolutionChanged = false;
  int m_newWidth = 0, m_newHeight = 0;

  std::vector<int8_t> m_qpDeltaMap;

  int m_width = 0;
  int m_height = 0;
  bool m_bInitialized = false;
  bool m_bEventsStalled = false;  // a completion event did not come: lost
};

}  // namespace castvault
