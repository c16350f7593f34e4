// EncodeCommon::NVEncoder: the NVIDIA implementation of IHWEncoder. Each BGRA
// picture is copied on the GPU into the next input texture of an
// NvEncoderD3D11 session and encoded as 32-bit RGB (ABGR); NVENC converts the
// colour itself. One packet per picture comes out after the session's output
// delay.
//
// Threads: every operation runs on the video encode thread; the encoder has
// no locks. The last-output time of the "Long Time No Data" check is shared
// by every NVEncoder of the process (an atomic).
//
// Log lines go to the ILog given at construction (the owning adapter):
// level 3 for progress, level 4 for per-frame errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EncodeCommon/IHWEncoder.h"
#include "EncodeCommon/nvidia/NvEncodeApi10.h"
#include "castvault/ILog.h"

namespace EncodeCommon {

struct NVEncoderP;

class NVEncoder final : public IHWEncoder {
 public:
  explicit NVEncoder(ILog* log);
  ~NVEncoder() override;
  NVEncoder(const NVEncoder&) = delete;
  NVEncoder& operator=(const NVEncoder&) = delete;

  // vendor_code 1, api_code 2; driver_outdated when the runtime is older
  // than API 10.0.
  HWStartResult StartEncode(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                            const HWStartParams& params) override;
  void StopEncode() override;
  // > 0 a packet came out; 0 the picture was taken and no packet is out yet
  // (output delay); -1 the picture was not taken (no session, a null or
  // unopenable shared handle, a texture of another size than the session's,
  // no input slot, a refusal of the runtime such as NV_ENC_ERR_ENCODER_BUSY,
  // each with its line) or a packet was lost (LockBitstream failed).
  int32_t EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                         std::shared_ptr<FramePacket>* packet) override;
  // Drains the session (once no picture comes): each call gives one packet
  // it still held, as EncodeGPUFrame gives one (size, *packet,
  // GetPacketInfo); 0 once none is left, and the session then takes
  // pictures again. -1 without a session or once it was lost.
  int32_t DrainFrame(std::shared_ptr<FramePacket>* packet);
  // The inputTimeStamp of the next picture only (without it: the frame
  // clock in ms). The runtime gives it back with the picture's packet, and
  // GetPacketInfo reports it as pts.
  void SetInputTimestamp(uint64_t stamp);
  // The timestamp the last packet's picture went in with.
  uint64_t packet_timestamp() const;
  void GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps, int32_t* pps_size) override;
  void GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) override;

  // Set by a StartEncode that found the NVENC runtime older than API 10.0;
  // never cleared.
  bool driver_outdated() const;
  // A bitstream could not be locked: the session no longer answers (a device
  // lost mid-stream) and takes no picture until the next StartEncode.
  bool lost() const;
  // Host textures opened by shared handle and still cached (shared-copy
  // mode; see SharedTextureCache.h for how long an entry stays).
  size_t shared_texture_count() const;

 private:
  void UpdateFrameClock();
  // Makes the packet of `bytes` stamped `output_timestamp` the last one
  // (GetPacketInfo); its size, or 0 when it could not be made.
  int32_t TakePacket(const std::vector<uint8_t>& bytes, int64_t output_timestamp,
                     std::shared_ptr<FramePacket>* packet);

  std::unique_ptr<NVEncoderP> m_p;
};

// The preset for a frame size and rate: P1; P2 at width >= 1920 and
// fps >= 60; P3 at width >= 2560.
GUID ChooseNvPreset(uint32_t width, uint32_t fps);
// "NV_ENC_PRESET_P1_GUID" ... "NV_ENC_PRESET_P5_GUID", else "unknown".
const char* NvPresetName(const GUID& preset);

// The two tuning switches of very wide frames: read from the marker files
// "twopassenc" and "enableaq" in `directory` only at width >= 3440.
struct NvTuningSwitches {
  bool two_pass = false;
  bool enable_aq = false;
};
NvTuningSwitches ReadNvTuningSwitches(uint32_t width, const std::string& directory);

// Frame type of an Annex-B access unit: 0 unknown, 1 P (reference), 3 key
// (IDR, or SPS+PPS+slice), 4 non-reference slice. Access unit delimiters are
// skipped. Each out-parameter may be null.
void FrameTypeFromNal(const uint8_t* data, int32_t length, int32_t* frame_type,
                      int32_t* ref_level, int32_t* nal_type);

}  // namespace EncodeCommon
