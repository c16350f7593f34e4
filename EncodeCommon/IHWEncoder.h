// EncodeCommon::IHWEncoder: the H.264 encoder that works on Direct3D 11
// textures, implemented once per GPU vendor and driven by a VideoEncoder
// adapter (never by the encode loop directly).
//
// Order of calls, on the adapter's thread (the host's picture thread):
//   StartEncode once per session (after construction or after StopEncode);
//   after a failed start no frame is passed and the adapter drops the
//   encoder. Then EncodeGPUFrame per picture; right after a call that
//   returned a packet, GetPacketInfo describes it. GetSpsAndPps at any time
//   after a successful start. StopEncode closes the session; it is safe on
//   an encoder that never started.
//
// Every implementation delivers H.264 in Annex-B form (NAL units behind
// 00 00 00 01 or 00 00 01), at most one access unit per call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "castvault/FramePacket.h"
#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {

using d3d11sw::ComPtr;

// The start record: thirteen unsigned 32-bit fields in this order. Fields 5
// to 11 are constants that no implementation reads.
struct HWStartParams {
  uint32_t width = 0;        // pixels
  uint32_t height = 0;       // pixels
  uint32_t fps = 0;          // frames per second
  uint32_t bitrate = 0;      // bits per second
  uint32_t gop_size = 0;     // frames between key frames
  uint32_t reserved5 = 0;
  uint32_t reserved6 = 2;
  uint32_t reserved7 = 44100;
  uint32_t reserved8 = 32000;
  uint32_t reserved9 = 1;
  uint32_t reserved10 = 1;
  uint32_t reserved11 = 45000;
  // 1: the device given to StartEncode is the adapter's own and frames
  // arrive by shared handle; 0: the device is the host's and frames arrive
  // as textures of that device.
  uint32_t UseSharedCopy = 0;
};
static_assert(sizeof(HWStartParams) == 13 * sizeof(uint32_t), "thirteen 32-bit fields");

// Fields 0 to 4 and 12 from the adapter's arguments, the constants in 5 to 11.
HWStartParams MakeHWStartParams(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                uint32_t gop_size, bool use_shared_copy);

// What StartEncode reports. Every implementation writes all four fields on
// every path, success or not; adapters read only `success`.
struct HWStartResult {
  int32_t vendor_code = 0;  // 1 NVIDIA, 2 AMD, 3 Intel
  int32_t api_code = 0;     // 2 NVIDIA, 6 AMD, 4 Intel
  bool success = false;     // the encoder is open and accepts frames
  bool driver_outdated = false;  // NVIDIA only: the runtime is older than the API needed
};

class IHWEncoder {
 public:
  virtual ~IHWEncoder();

  // The references are the callee's to release when it returns; it keeps
  // references of its own for the session.
  virtual HWStartResult StartEncode(ComPtr<ID3D11Device> device,
                                    ComPtr<ID3D11DeviceContext> context,
                                    const HWStartParams& params) = 0;
  // Closes the session and empties the cache of opened shared textures.
  virtual void StopEncode() = 0;
  // `texture` is a BGRA texture of the StartEncode device (may be null in
  // shared-copy mode); `shared_handle` the shared handle of the same picture
  // (0 when there is none), which a shared-copy encoder opens on its device
  // and keeps per handle until StopEncode. Returns the payload size (> 0)
  // when a new packet was placed in *packet (size and payload set, times and
  // key flag from GetPacketInfo); 0 or negative when no packet came out.
  virtual int32_t EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle,
                                 bool force_idr, std::shared_ptr<FramePacket>* packet) = 0;
  // Pointers into buffers owned by the encoder, valid until the next call or
  // StopEncode; each holds one NAL unit with its start code. Any
  // out-parameter may be null.
  virtual void GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps,
                            int32_t* pps_size) = 0;
  // The packet of the last EncodeGPUFrame that returned one: times in ms,
  // keyframe 1 for an I or IDR picture. Any out-parameter may be null.
  virtual void GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) = 0;
};

// Where the first NAL unit that is not a parameter set starts, and how many
// bytes of the range remain from there; {null, -1} when there is none.
struct NalSpan {
  const uint8_t* position = nullptr;
  int32_t length = -1;
};

// Walks Annex-B NAL units from the start of [data, data + length): each SPS
// (type 7) and PPS (type 8) is copied, start code included, into *sps or
// *pps, replacing what the vector held. Stops at the first other unit and
// returns it with the remaining length; returns {null, -1} at the end of the
// range, for an empty range, or where no start code is recognised (a 3-byte
// start code needs at least 4 bytes left, a 4-byte one at least 5).
NalSpan SplitSpsPps(const uint8_t* data, int32_t length, std::vector<uint8_t>* sps,
                    std::vector<uint8_t>* pps);

}  // namespace EncodeCommon
