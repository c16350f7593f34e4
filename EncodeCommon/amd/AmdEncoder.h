// EncodeCommon::AmdEncoder: the AMD implementation of IHWEncoder, over the
// AMF runtime ("amfrt32.dll", loaded at run time after the AMF capability
// probe) and its H.264 encoder component "AMFVideoEncoderVCE_AVC".
//
// Two ways in:
//   - textures: StartEncode, then EncodeGPUFrame per BGRA texture of the
//     start device (or, in shared-copy mode, per shared handle). Each
//     picture is converted on the device into an NV12 texture of the input
//     pool and handed to the component as a surface;
//   - host memory (the adapter's Init): StartHostMemory, then per picture
//     TakeHostFrameBuffer (an I420 buffer of the input pool the caller fills)
//     and EncodeHostFrame.
// Either way one packet comes out per call once the component's pipeline
// is full, in submission order; a call that only fills the pipeline
// returns 0.
//
// The input pool: textures and host buffers handed to the component stay
// "in flight" until the runtime tells (from a thread of its own) that it
// has released the surface; they then go back to the free lists. The pool
// is a shared object that keeps itself alive while any surface is in
// flight, so that a surface the runtime releases after StopEncode, or after
// this encoder is gone, finds it; it also keeps the runtime library loaded
// until the runtime has released the last surface it handed out (a runtime
// let go on the runtime's own thread is unloaded by the next AmdEncoder call
// on an encode thread: construction, start or destruction).
//
// Threads: every operation runs on the one thread that drives the encoder
// (the video encode thread). The runtime calls the pool's observer on its
// own threads; the pool's lists are guarded by its texture and buffer
// mutexes. Log lines go to the ILog given at construction, level 3.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EncodeCommon/CapabilityProbe.h"
#include "EncodeCommon/IHWEncoder.h"
#include "castvault/ILog.h"

namespace EncodeCommon {

struct AMDHWEncoderP;

class AmdEncoder final : public IHWEncoder {
 public:
  explicit AmdEncoder(ILog* log);
  ~AmdEncoder() override;
  AmdEncoder(const AmdEncoder&) = delete;
  AmdEncoder& operator=(const AmdEncoder&) = delete;

  // vendor_code 2, api_code 6. Runs the probe and loads the runtime first
  // when the runtime is not ready (the first start, and every start after a
  // failed one).
  HWStartResult StartEncode(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                            const HWStartParams& params) override;
  // Drains and ends the component and the context; the input pool keeps its
  // textures and buffers (and takes back those still in flight later).
  void StopEncode() override;
  // -1: not started, no handle in shared-copy mode, or the picture was not
  // taken (surface, conversion or submission failed, or the component stayed
  // full for 1 s); 0: taken, no packet yet; > 0: the packet's size.
  int32_t EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                         std::shared_ptr<FramePacket>* packet) override;
  void GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps, int32_t* pps_size) override;
  // dts = pts = the "PTS" of the last packet (the stamp its picture went in
  // with, see SetPictureStamp; else ms of the encoder's frame clock);
  // keyframe 1 for an IDR or I picture, 0 for P and B.
  void GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) override;
  // The "PTS" property of the next picture only, which the runtime gives
  // back on its packet; without it, the frame clock in ms.
  void SetPictureStamp(int64_t stamp);

  // The probe (CapabilityProbe's AMF half), then the runtime: load,
  // AMFInit at version 1.4.29.0, the trace object (its "DebugOutput" and
  // "Console" writers switched off) and AMFQueryVersion. False on any
  // failure, logged. A runtime loaded earlier is let go first.
  bool InitAmfRuntime();
  bool runtime_ready() const;

  // Host-memory start (YUV420P surfaces over pool buffers, a D3D11 device
  // of the runtime's own): QP 23, row length = width. True on success.
  bool StartHostMemory(uint32_t width, uint32_t height, uint32_t fps, int64_t bitrate_bps,
                       uint32_t gop);
  // Takes a host buffer of the pool (row length × height × 3 / 2 bytes) as
  // the frame buffer the next EncodeHostFrame hands over, dropping one taken
  // before; null when not started for host memory.
  uint8_t* TakeHostFrameBuffer();
  uint32_t host_row_length() const;
  uint32_t height() const;
  // Encodes the frame buffer (then empty again). Results as EncodeGPUFrame;
  // -1 also when no frame buffer was taken.
  int32_t EncodeHostFrame(bool force_idr, std::shared_ptr<FramePacket>* packet);
  // Drains the component while no picture comes (AMF's Drain, its outputs
  // up to the end of stream, waited for 2 s at most, then Terminate and Init
  // with the same properties): each call hands out one packet, as the
  // encode calls do; 0 once none is left, and the component then takes
  // pictures again. -1 without a session, or when the component did not
  // reach its end of stream or start again (then lost()).
  int32_t DrainFrame(std::shared_ptr<FramePacket>* packet);

  // A submission gave up after the component's queue stayed full for 1 s:
  // the component is taken as lost (its queue may never move again) until
  // the next start, though pictures are still tried.
  bool lost() const;

  // The QP the last start chose (logged as cqp).
  int64_t qp() const;
  // The input pool's contents now.
  struct PoolCounts {
    size_t textures_made = 0;
    size_t textures_free = 0;
    size_t textures_in_flight = 0;
    size_t buffers_made = 0;
    size_t buffers_free = 0;
    size_t buffers_in_flight = 0;
  };
  PoolCounts pool_counts() const;
  // Where the probe and runtime are looked up (tests).
  void set_probe_options(const ProbeOptions& options);

 private:
  std::unique_ptr<AMDHWEncoderP> m_p;
};

// The QP of a start on the named adapter: 23, except at fps >= 60 and width
// >= 1920: at width 1920 on RX 6600 to RX 6950 models 21 up to 15 Mbit/s and
// 30 above, on other adapters 18 up to 15 Mbit/s and 25 above; width 1921 to
// 2580: 18; wider: 20.
int64_t ChooseAmdQp(uint32_t width, uint32_t fps, int64_t bitrate_bps,
                    const std::string& adapter_name);

}  // namespace EncodeCommon
