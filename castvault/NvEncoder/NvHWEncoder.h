// CNvHWEncoder: the NVENC session of the CUDA encoder (CNvEncoder). It loads
// the encode runtime ("nvEncodeAPI.dll"), opens a session on a CUDA context,
// configures it from a legacy preset, and wraps the session calls the
// encoder makes. Its messages go to the log function given with SetLog
// (level 4), as "castvault/NvEncoder/NvHWEncoder line N: ..."; without one
// they are dropped, never printed.
//
// Calling order: Initialize -> CreateEncoder -> (buffers, pictures) ->
// DestroyEncoder (also done by the destructor). Every call returns the
// runtime's status; NV_ENC_ERR_INVALID_CALL when no session is open.
//
// Threads: one thread at a time (the video encode thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EncodeCommon/nvidia/NvEncodeApi9.h"
#include "castvault/ILog.h"
#include "EncodeCommon/nvidia/cuda/CudaDriverApi.h"

namespace castvault {

// What CNvEncoder::Init asks of the session.
struct EncodeConfig {
  int width = 0;
  int height = 0;
  int maxWidth = 0;   // 0: the same as width
  int maxHeight = 0;  // 0: the same as height
  int fps = 30;
  int bitrate = 0;        // bits/s
  int vbvMaxBitrate = 0;  // bits/s
  int vbvSize = 0;        // bits; 0: one second of bitrate
  NV_ENC_PARAMS_RC_MODE rcMode = NV_ENC_PARAMS_RC_CBR;
  int qp = 28;
  int minQP = 0;  // 0: not bounded
  int maxQP = 0;  // 0: not bounded
  float i_quant_factor = -0.8f;
  float b_quant_factor = 1.25f;
  float i_quant_offset = 0.f;
  float b_quant_offset = 1.25f;
  GUID presetGUID{};
  int codec = 0;  // 0: H.264
  int gopLength = 0;
  int numB = 0;
  NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  NV_ENC_DEVICE_TYPE deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  int deviceID = 0;
  NV_ENC_BUFFER_FORMAT inputFormat = NV_ENC_BUFFER_FORMAT_NV12;
  std::string presetName;
  int endFrameIdx = 2147483647;
  bool meonly = false;
  bool enableAsyncMode = false;
  bool enableTemporalAQ = false;
};

class CNvHWEncoder {
 public:
  CNvHWEncoder() = default;
  ~CNvHWEncoder();
  CNvHWEncoder(const CNvHWEncoder&) = delete;
  CNvHWEncoder& operator=(const CNvHWEncoder&) = delete;

  // Where the session's messages go (before Initialize).
  void SetLog(EncodeCommon::LogFunction log, void* log_user) {
    m_logFunction = log;
    m_logUser = log_user;
  }

  // Loads the runtime, fills the function table and opens a session on
  // `device` (a CUcontext for NV_ENC_DEVICE_TYPE_CUDA).
  NVENCSTATUS Initialize(void* device, NV_ENC_DEVICE_TYPE device_type);
  // Checks and applies `config` (see CNvEncoder), then initialises the
  // session. Asynchronous mode follows the session's capability.
  NVENCSTATUS CreateEncoder(EncodeConfig* config);
  // The preset of a legacy name, compared without regard to case; unknown
  // names print a message and give the default preset.
  GUID GetPresetGUID(const std::string& name);

  NVENCSTATUS Reconfigure(int fps, int gop, int min_qp, int max_qp, bool bitrate_changed,
                          int bitrate, int vbv_size);
  NVENCSTATUS RegisterCudaSurface(CUdeviceptr pointer, uint32_t width, uint32_t height,
                                  uint32_t pitch, void** registered);
  NVENCSTATUS UnregisterResource(void* registered);
  NVENCSTATUS MapInput(void* registered, NV_ENC_INPUT_PTR* mapped);
  NVENCSTATUS UnmapInput(NV_ENC_INPUT_PTR mapped);
  NVENCSTATUS CreateBitstreamBuffer(NV_ENC_OUTPUT_PTR* bitstream);
  NVENCSTATUS DestroyBitstreamBuffer(NV_ENC_OUTPUT_PTR bitstream);
  NVENCSTATUS RegisterAsyncEvent(void* event);
  NVENCSTATUS UnregisterAsyncEvent(void* event);
  // One picture of the configured size; the frame index is its time stamp.
  NVENCSTATUS EncodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, void* event,
                            uint64_t frame_index, bool force_idr, int8_t* qp_delta_map,
                            uint32_t qp_delta_map_size);
  // The end-of-stream picture of a flush.
  NVENCSTATUS EncodeEndOfStream(void* event);
  // Locks `bitstream`, copies it into the output buffer (grown as needed),
  // notes its time stamp and picture type, and unlocks it.
  NVENCSTATUS ProcessOutput(NV_ENC_OUTPUT_PTR bitstream);
  // SPS and PPS (Annex B) into `buffer` of `size` bytes.
  NVENCSTATUS GetSequenceParams(uint8_t* buffer, uint32_t size, uint32_t* written);
  NVENCSTATUS DestroyEncoder();

  // A bitstream lock failed: the session no longer answers (a device lost
  // mid-stream). Cleared by the next Initialize.
  bool lost() const { return m_bLost; }
  bool async() const { return m_bAsync; }
  bool open() const { return m_hEncoder != nullptr; }
  const uint8_t* output() const { return m_outputBuffer.data(); }
  uint32_t output_size() const { return m_nOutputSize; }
  uint64_t output_timestamp() const { return m_nOutputTimestamp; }
  NV_ENC_PIC_TYPE output_picture_type() const { return m_eOutputPictureType; }
  const NV_ENC_INITIALIZE_PARAMS& initialize_params() const { return m_stCreateEncodeParams; }
  const NV_ENC_CONFIG& encode_config() const { return m_stEncodeConfig; }

 private:
  bool CodecSupported(const GUID& codec);
  bool CapabilitySupported(const GUID& codec, NV_ENC_CAPS capability);

  void* m_hModule = nullptr;
  NV_ENCODE_API_FUNCTION_LIST m_pEncodeAPI{};
  void* m_hEncoder = nullptr;
  NV_ENC_INITIALIZE_PARAMS m_stCreateEncodeParams{};
  NV_ENC_CONFIG m_stEncodeConfig{};
  uint32_t m_uEncodeWidth = 0;
  uint32_t m_uEncodeHeight = 0;
  bool m_bEncoderInitialized = false;
  bool m_bAsync = false;
  std::vector<uint8_t> m_outputBuffer;
  uint32_t m_nOutputSize = 0;
  bool m_bLost = false;
  EncodeCommon::LogFunction m_logFunction = nullptr;
  void* m_logUser = nullptr;
  uint64_t m_nOutputTimestamp = 0;
  NV_ENC_PIC_TYPE m_eOutputPictureType = NV_ENC_PIC_TYPE_UNKNOWN;
};

}  // namespace castvault
