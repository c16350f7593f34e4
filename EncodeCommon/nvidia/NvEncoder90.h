// NvEncoder90 / NvEncoderD3D11: one encode session of the NVIDIA encode API
// (10.0), with a ring of input textures registered with the session and one
// bitstream buffer per input.
//
// The runtime ("nvEncodeAPI.dll", libnvEncodeAPI.so here) is loaded by name in
// LoadNvEncApi and called only through the function table it fills.
//
// Calling order (the owner, EncodeCommon::NVEncoder, on the video encode
// thread; the session has no locks and is used by one thread at a time):
//   construct -> LoadNvEncApi -> CreateDefaultEncoderParams -> (edit) ->
//   CreateEncoder -> per frame: GetNextInputFrame, copy the picture into its
//   texture, EncodeFrame -> EndEncode -> DestroyEncoder -> destroy.
//
// The session never throws and never logs: every operation reports failure
// through its result (bool, or an empty packet list); the owner logs.
//
// Output delay: with N buffers (frameIntervalP + look-ahead + 3), the packet
// of frame k comes out of the EncodeFrame call of frame k + N - 1; EndEncode
// returns the packets still held, in submission order.
#pragma once

#include <cstdint>
#include <vector>

#include "EncodeCommon/nvidia/NvEncodeApi10.h"
#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {

using d3d11sw::ComPtr;

// One input slot: the texture and how NVENC reads it.
struct NvEncInputFrame {
  void* inputPtr = nullptr;  // the ID3D11Texture2D
  uint32_t chromaOffsets[2] = {0, 0};
  uint32_t numChromaPlanes = 0;  // 0 for the packed 32-bit formats
  uint32_t pitch = 0;
  uint32_t chromaPitch = 0;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
};

class NvEncoder90 {
 public:
  virtual ~NvEncoder90();
  NvEncoder90(const NvEncoder90&) = delete;
  NvEncoder90& operator=(const NvEncoder90&) = delete;

  // Loads the runtime and opens the session on the device. False when the
  // runtime or an entry point is missing, when the runtime is older than
  // API 10.0 (then *driver_outdated is set) or when no session opened.
  bool LoadNvEncApi(bool* driver_outdated);
  // Fills both structures from the preset (high-quality tuning) and the
  // session size. Does nothing without a session, with a null pointer or a
  // null encodeConfig.
  void CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codec_guid,
                                  GUID preset_guid);
  // Initialises the session with a copy of `params` and makes every buffer.
  // False (the session untouched) for a null pointer, a zero size, or a
  // codec/format pair the session cannot encode.
  bool CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params);
  // The slot the next EncodeFrame encodes; null when there are no inputs.
  const NvEncInputFrame* GetNextInputFrame();
  // Encodes the texture of the next slot; `packets` gets at most one packet,
  // of the frame submitted output-delay calls earlier. A picture the runtime
  // refuses (last_encode_status() other than success or "need more input")
  // leaves its slot unmapped and next: the next picture is copied into the
  // same slot and mapped again (a mapped input must not be written).
  void EncodeFrame(std::vector<std::vector<uint8_t>>* packets, bool force_idr,
                   const NV_ENC_PIC_PARAMS* pic_params);
  // Drains the session: every packet still held, in submission order. The
  // session takes pictures again afterwards.
  void EndEncode(std::vector<std::vector<uint8_t>>* packets);
  // The outputTimeStamp of each packet the last EncodeFrame or EndEncode
  // gave, in the same order.
  const std::vector<int64_t>& output_timestamps() const { return m_vOutputTimestamps; }
  // SPS and PPS as the session writes them (Annex B). `capacity` bytes at
  // most; false when the session cannot give them.
  bool GetSequenceParams(std::vector<uint8_t>* out, uint32_t capacity = 1024);
  // ReleaseInputBuffers, then DestroyHWEncoder, when a session is open.
  void DestroyEncoder();

  bool IsOpen() const { return m_hEncoder != nullptr; }
  bool IsInitialized() const { return m_bEncoderInitialized; }
  int64_t last_output_timestamp() const { return m_LastOutputTimestamp; }
  // The status of the last nvEncLockBitstream (NV_ENC_SUCCESS when it gave
  // its packet).
  NVENCSTATUS last_lock_status() const { return m_lastLockStatus; }
  // The status of the last nvEncEncodePicture of EncodeFrame
  // (NV_ENC_ERR_INVALID_CALL when EncodeFrame could not submit at all).
  NVENCSTATUS last_encode_status() const { return m_lastEncodeStatus; }
  uint32_t GetEncodeWidth() const { return m_nWidth; }
  uint32_t GetEncodeHeight() const { return m_nHeight; }
  NV_ENC_BUFFER_FORMAT GetBufferFormat() const { return m_eBufferFormat; }
  int32_t GetEncoderBufferCount() const { return m_nEncoderBuffer; }
  int32_t GetOutputDelay() const { return m_nOutputDelay; }

 protected:
  NvEncoder90(NV_ENC_DEVICE_TYPE device_type, void* device, uint32_t width, uint32_t height,
              NV_ENC_BUFFER_FORMAT format);

  virtual bool AllocateInputBuffers(int32_t count) = 0;
  virtual void ReleaseInputBuffers() = 0;

  // For the subclass: register `texture` and append its slot.
  bool RegisterInput(void* texture, NV_ENC_BUFFER_FORMAT format);
  // Unmaps every mapped input and unregisters every registered one.
  void UnregisterInputs();
  void DestroyHWEncoder();
  void GetEncodedPacket(std::vector<std::vector<uint8_t>>* packets, bool use_delay,
                        int32_t limit);

  bool m_bMotionEstimationOnly = false;
  bool m_bOutputInVideoMemory = false;
  void* m_hEncoder = nullptr;
  NV_ENCODE_API_FUNCTION_LIST m_nvenc{};
  std::vector<NvEncInputFrame> m_vInputFrames;
  std::vector<NV_ENC_REGISTERED_PTR> m_vRegisteredResources;
  std::vector<NvEncInputFrame> m_vReferenceFrames;
  std::vector<NV_ENC_REGISTERED_PTR> m_vRegisteredResourcesForReference;
  std::vector<NV_ENC_INPUT_PTR> m_vMappedInputBuffers;
  std::vector<NV_ENC_INPUT_PTR> m_vMappedRefBuffers;
  std::vector<void*> m_vpCompletionEvent;  // platform::Event, owned
  int32_t m_iToSend = 0;
  int32_t m_iGot = 0;
  int32_t m_nEncoderBuffer = 0;
  int32_t m_nOutputDelay = 0;
  void* m_hModule = nullptr;
  uint32_t m_nWidth = 0;
  uint32_t m_nHeight = 0;
  NV_ENC_BUFFER_FORMAT m_eBufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  void* m_pDevice = nullptr;  // not counted
  NV_ENC_DEVICE_TYPE m_eDeviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  NV_ENC_INITIALIZE_PARAMS m_initializeParams{};
  NV_ENC_CONFIG m_encodeConfig{};
  bool m_bEncoderInitialized = false;
  int32_t m_nExtraOutputDelay = 3;
  std::vector<NV_ENC_OUTPUT_PTR> m_vBitstreamOutputBuffer;
  std::vector<NV_ENC_OUTPUT_PTR> m_vMVDataOutputBuffer;
  uint32_t m_nMaxEncodeWidth = 0;
  uint32_t m_nMaxEncodeHeight = 0;
  int64_t m_LastOutputTimestamp = 0;
  std::vector<int64_t> m_vOutputTimestamps;
  NVENCSTATUS m_lastLockStatus = NV_ENC_SUCCESS;
  NVENCSTATUS m_lastEncodeStatus = NV_ENC_SUCCESS;
};

// The session with Direct3D 11 textures as inputs: BGRA textures for the
// packed 32-bit formats (the host's pictures are copied into them with
// CopyResource), NV12 textures for NV12.
class NvEncoderD3D11 final : public NvEncoder90 {
 public:
  NvEncoderD3D11(ID3D11Device* device, uint32_t width, uint32_t height,
                 NV_ENC_BUFFER_FORMAT format);
  ~NvEncoderD3D11() override;

 protected:
  bool AllocateInputBuffers(int32_t count) override;
  void ReleaseInputBuffers() override;

 private:
  ComPtr<ID3D11Device> m_pD3D11Device;
  ComPtr<ID3D11DeviceContext> m_pD3D11DeviceContext;
};

}  // namespace EncodeCommon
