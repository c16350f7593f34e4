// EncodeCommon::IntelEncoder: the Intel Quick Sync implementation of
// IHWEncoder. BGRA textures are converted to NV12 on the GPU and encoded to
// H.264 (High profile) by a Media SDK session (QSV_Encoder_Internal) on the
// Intel adapter the Quick Sync probe chose; packets carry millisecond times.
//
// Two ways in: StartEncode (textures of the host's device, or shared
// textures when the chosen adapter is a discrete Intel one and the host
// renders on Intel), and StartSystemMemory (pictures written by the caller
// into FrameBuffer() as I420, then EncodeFrameBuffer), which the
// IntelQSVEncoder adapter uses.
//
// Results of the encode calls: > 0 the size of a packet placed in the slot;
// 0 the picture was taken but no packet is finished yet (the session is
// filling its pipeline); -1 the picture was not encoded. A picture that is
// not taken (a runtime that stays busy) returns -1 even when a finished
// packet was collected on the way: that packet waits and comes out of a
// later call, so every taken picture's packet comes out and no call hands
// out a packet for a picture it did not take (at most kMaxPendingPackets
// wait).
//
// The GPU work is done on a device and immediate context of the encoder's
// own, made on the host device's adapter: the host's immediate context is
// left to the host. A texture the host shares (its handle pushed, or a
// texture made with D3D11_RESOURCE_MISC_SHARED) is opened on that device and
// read there; the host must have flushed its drawing first and must not draw
// into it until the push returns (RecordManager.h). Any other texture is
// copied, on the host's immediate context under the host device's
// ID3D10Multithread lock, into a keyed-mutex texture the encoder shares from
// the host's device, which its own device then reads.
//
// Threads: made, started, driven and stopped by one thread (the encode
// thread); nothing here takes a lock except the probe table (its own) and,
// for a texture the host does not share, the host device's multithread lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "EncodeCommon/IHWEncoder.h"
#include "EncodeCommon/IntelQSV11/QSV_Encoder_Internal.h"
#include "castvault/ILog.h"

namespace EncodeCommon {

class GSTexture2D;
class RGBToNV12ConverterD3D11;
class SharedTextureCache;

// The parameter block of a start (what InitParam writes): target usage 7,
// VBR at bitrate / 1000 kbps, High profile, one B-frame, key interval
// gop_size pictures (nKeyIntSec: its whole seconds), BT.709 limited range,
// NV12.
QsvEncodeParams MakeQsvEncodeParams(uint32_t width, uint32_t height, uint32_t fps,
                                    uint32_t gop_size, uint32_t bitrate);

// The Media SDK implementation for a probe adapter number (0..3; others 0).
uint32_t QsvImplementationForAdapter(int adapter);

class IntelEncoder : public IHWEncoder {
 public:
  explicit IntelEncoder(ILog* log);
  ~IntelEncoder() override;
  IntelEncoder(const IntelEncoder&) = delete;
  IntelEncoder& operator=(const IntelEncoder&) = delete;

  HWStartResult StartEncode(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                            const HWStartParams& params) override;
  void StopEncode() override;
  int32_t EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                         std::shared_ptr<FramePacket>* packet) override;
  void GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps,
                    int32_t* pps_size) override;
  void GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) override;

  // The start path without Direct3D: 0 or -1.
  int StartSystemMemory(uint32_t width, uint32_t height, uint32_t fps, uint32_t gop_size,
                        uint32_t bitrate);
  // The I420 picture buffer of a system-memory start (width × height × 3 / 2
  // bytes; empty otherwise) and its encode.
  uint8_t* FrameBuffer() { return m_frameBuffer.empty() ? nullptr : m_frameBuffer.data(); }
  uint32_t FrameWidth() const { return m_frameWidth; }
  uint32_t FrameHeight() const { return m_frameHeight; }
  int32_t EncodeFrameBuffer(bool force_idr, std::shared_ptr<FramePacket>* packet);

  bool started() const { return m_pSession != nullptr; }
  bool shared_copy() const { return m_bSharedCopy; }
  int adapter_index() const { return m_iAdapterIndex; }
  // The clock reading (ms) of the last picture handed to the session.
  int64_t last_clock_ms() const { return m_clockMs; }
  // The session timestamp (90 kHz) of the last picture handed in, and that of
  // the picture the last packet holds. A picture's timestamp is later than
  // the previous picture's even when both have one clock reading, so it names
  // the picture.
  uint64_t last_timestamp_90k() const { return m_lastTimestamp90k; }
  uint64_t packet_timestamp_90k() const { return m_packetTimestamp90k; }
  // Frames by which the open session's output order may run ahead of its
  // input order (B-frames): 0 without B-frames or session.
  int ReorderDepth() const;
  const QsvEncodeParams& params() const { return m_params; }
  int64_t pts_to_dts_shift() const { return m_ptsToDtsShift; }
  // Host textures opened by shared handle and still cached.
  size_t shared_texture_count() const;
  // The device failed mid-stream (MFX_ERR_DEVICE_FAILED or
  // MFX_ERR_DEVICE_LOST, or a task that never finished): the session was
  // stopped and no picture is taken until the next start.
  bool lost() const { return m_bLost; }
  // Whether the last encode call's picture was taken by the session.
  bool last_picture_taken() const { return m_bLastTaken; }

  static constexpr size_t kMaxPendingPackets = 16;

 private:
  bool ProbeIntelGpu();
  void InitParam(uint32_t width, uint32_t height, uint32_t fps, uint32_t gop_size,
                 uint32_t bitrate);
  bool OpenQsvEncoder();
  void UpdateFrameClock();
  int32_t EncodeConvertedFrame(bool force_idr, std::shared_ptr<FramePacket>* packet);
  void SizePlanes(uint32_t width, uint32_t height, bool frame_buffer);
  // Copies a collected bitstream into a packet that waits in m_pending.
  void KeepPacket(mfxBitstream* bs);
  // The host's picture as a texture of the encoder's device (see the top),
  // or null. *bridged: it is the keyed-mutex copy, which the caller then
  // holds (key 1) and hands back with ReleaseBridge.
  ID3D11Texture2D* HostPicture(ID3D11Texture2D* texture, uint32_t shared_handle, bool* bridged);
  void ReleaseBridge();

  struct PendingPacket {
    std::shared_ptr<FramePacket> packet;
    uint64_t timestamp_90k = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    uint32_t keyframe = 0;
  };

  ILog* m_pLog;
  QsvEncodeParams m_params{};
  uint32_t m_codec = 0;
  int32_t m_iAdapterIndex = -1;
  uint32_t m_impl = MFX_IMPL_HARDWARE_ANY;
  mfxVersion m_ver{};
  std::shared_ptr<QSV_Encoder_Internal> m_pSession;
  std::shared_ptr<RGBToNV12ConverterD3D11> m_pConverter;
  std::shared_ptr<GSTexture2D> m_pStaging;
  std::shared_ptr<GSTexture2D> m_pTarget;
  uint8_t* m_pSps = nullptr;
  uint8_t* m_pPps = nullptr;
  uint16_t m_nSpsSize = 0;
  uint16_t m_nPpsSize = 0;
  uint32_t m_frameWidth = 0;
  uint32_t m_frameHeight = 0;
  int64_t m_clockMs = 0;
  bool m_haveTimestamp = false;
  uint64_t m_lastTimestamp90k = 0;
  uint64_t m_packetTimestamp90k = 0;
  int64_t m_pts = 0;
  int64_t m_dts = 0;
  int64_t m_prevDts = 0;
  int64_t m_ptsToDtsShift = -1;
  uint16_t m_lastFrameType = 0;
  bool m_bFirstFrame = true;
  uint32_t m_keyframe = 0;
  uint32_t m_packetSize = 0;
  ComPtr<ID3D11Device> m_pDevice;          // the encoder's own
  ComPtr<ID3D11DeviceContext> m_pContext;  // its immediate context
  ComPtr<ID3D11Device> m_pHostDevice;
  ComPtr<ID3D11DeviceContext> m_pHostContext;
  // The keyed-mutex copy of a texture the host does not share: on the host's
  // device, and opened on the encoder's.
  ComPtr<ID3D11Texture2D> m_pBridgeHost;
  std::shared_ptr<GSTexture2D> m_pBridge;
  bool m_bSharedCopy = false;
  bool m_bStartedWithD3D11 = false;
  std::unique_ptr<SharedTextureCache> m_pSharedTextures;
  std::vector<uint8_t> m_frameBuffer;
  std::vector<uint8_t> m_yPlane;
  std::vector<uint8_t> m_uvPlane;
  std::deque<PendingPacket> m_pending;  // collected, not yet handed out
  bool m_bLastTaken = false;
  bool m_bLost = false;
  int64_t m_noSessionRefusals = 0;  // pictures refused without a session (throttled line)
};

}  // namespace EncodeCommon
