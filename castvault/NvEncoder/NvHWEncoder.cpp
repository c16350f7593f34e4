/*
 * Wraps one NVENC session for the CUDA encoder: Initialize loads the runtime, checks that every
 * needed entry of the function table is present, and opens a session on the given device.
 * CreateEncoder checks the request, merges a preset with the caller's rate, GOP and QP settings,
 * and initialises the session. The thin wrappers for buffers, mapping, pictures and bitstream
 * locks then work on that same session. Reconfigure and ProcessOutput update the stored parameters
 * and the output buffer. DestroyEncoder closes the session, and the destructor also frees the
 * loaded runtime.
 */
#include "NvEncoder/NvHWEncoder.h"

#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "media/LogLine.h"
#include "platform/Platform.h"
#include "EncodeCommon/nvidia/NvEncodeShared.h"

namespace castvault {
namespace {

constexpr char kSource[] = "castvault/NvEncoder/NvHWEncoder";

// Messages of the session go to the log function with this file and the
// line (level 4).
void PrintAt(EncodeCommon::LogFunction log, void* user, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Returns before formatting when no log function is set, so messages without a sink cost nothing;
// each line is prefixed with this file's name and the caller's line, at level 4.
void PrintAt(EncodeCommon::LogFunction log, void* user, int line, const char* format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatLogLineV(format, args);
  va_end(args);
  LogLine(log, user, 4, "%s line %d: %s", kSource, line, text.c_str());
}
// Expands to the members m_logFunction and m_logUser, so it can only be used inside member
// functions of CNvHWEncoder.
#define NV_HW_PRINT(...) PrintAt(m_logFunction, m_logUser, __LINE__, __VA_ARGS__)

using CreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

using EncodeCommon::GuidEqual;

}  // namespace

CNvHWEncoder::~CNvHWEncoder() {
  DestroyEncoder();
  if (m_hModule) platform::FreeModule(m_hModule);
}

NVENCSTATUS CNvHWEncoder::Initialize(void* device, NV_ENC_DEVICE_TYPE device_type) {
  // A second Initialize on an open session is refused rather than leaking the first handle;
  // m_bLost is cleared only after this check.
  if (m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  m_bLost = false;
  // The module handle is kept across DestroyEncoder and reused by a later Initialize; only the
  // destructor frees it.
  if (!m_hModule) m_hModule = platform::LoadModule("nvEncodeAPI.dll");
  // A missing runtime or entry point is reported as NV_ENC_ERR_OUT_OF_MEMORY, so callers cannot
  // tell it apart from an allocation failure by status alone.
  if (!m_hModule) return NV_ENC_ERR_OUT_OF_MEMORY;
  auto create_instance = reinterpret_cast<CreateInstanceFn>(
      platform::GetProcAddress(m_hModule, "NvEncodeAPICreateInstance"));
  if (!create_instance) return NV_ENC_ERR_OUT_OF_MEMORY;
  m_pEncodeAPI = NV_ENCODE_API_FUNCTION_LIST{};
  m_pEncodeAPI.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  NVENCSTATUS status = create_instance(&m_pEncodeAPI);
  if (status != NV_ENC_SUCCESS) return status;
  // Every call this encoder makes must be in the table.
  const NV_ENCODE_API_FUNCTION_LIST& f = m_pEncodeAPI;
  // Any null entry among these fails the whole Initialize with NV_ENC_ERR_INVALID_VERSION. The
  // async event calls are not in this list, so RegisterAsyncEvent and UnregisterAsyncEvent check
  // their own pointers.
  if (!f.nvEncOpenEncodeSessionEx || !f.nvEncGetEncodeGUIDCount || !f.nvEncGetEncodeGUIDs ||
      !f.nvEncGetEncodeCaps || !f.nvEncGetEncodePresetConfig || !f.nvEncInitializeEncoder ||
      !f.nvEncCreateBitstreamBuffer || !f.nvEncDestroyBitstreamBuffer ||
      !f.nvEncRegisterResource || !f.nvEncUnregisterResource || !f.nvEncMapInputResource ||
      !f.nvEncUnmapInputResource || !f.nvEncEncodePicture || !f.nvEncLockBitstream ||
      !f.nvEncUnlockBitstream || !f.nvEncGetSequenceParams || !f.nvEncReconfigureEncoder ||
      !f.nvEncDestroyEncoder) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  void* encoder = nullptr;
  status = EncodeCommon::OpenEncodeSession(
      m_pEncodeAPI, device_type, device,
      {NVENCAPI_VERSION, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER}, &encoder);
  if (status != NV_ENC_SUCCESS) return status;
  m_hEncoder = encoder;
  return NV_ENC_SUCCESS;
}

bool CNvHWEncoder::CodecSupported(const GUID& codec) {
  uint32_t count = 0;
  // Both a failed query and a count of zero mean unsupported.
  if (m_pEncodeAPI.nvEncGetEncodeGUIDCount(m_hEncoder, &count) != NV_ENC_SUCCESS || count == 0) {
    return false;
  }
  std::vector<GUID> guids(count);
  uint32_t returned = 0;
  if (m_pEncodeAPI.nvEncGetEncodeGUIDs(m_hEncoder, guids.data(), count, &returned) !=
      NV_ENC_SUCCESS) {
    return false;
  }
  // Bounding by both counts keeps the loop inside the vector even if the runtime reports more
  // GUIDs returned than were asked for.
  for (uint32_t i = 0; i < returned && i < count; ++i) {
    if (GuidEqual(guids[i], codec)) return true;
  }
  return false;
}

bool CNvHWEncoder::CapabilitySupported(const GUID& codec, NV_ENC_CAPS capability) {
  NV_ENC_CAPS_PARAM caps{};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = capability;
  int value = 0;
  // A capability counts as present only if the query succeeds and the reported value is non-zero.
  return m_pEncodeAPI.nvEncGetEncodeCaps(m_hEncoder, codec, &caps, &value) == NV_ENC_SUCCESS &&
         value != 0;
}

GUID CNvHWEncoder::GetPresetGUID(const std::string& name) {
  CASTVAULT_NVENC_LEGACY_PRESETS_BEGIN
  const struct {
    const char* name;
    const GUID* preset;
  } presets[] = {
      {"hq", &NV_ENC_PRESET_HQ_GUID},
      {"lowLatencyHP", &NV_ENC_PRESET_LOW_LATENCY_HP_GUID},
      {"hp", &NV_ENC_PRESET_HP_GUID},
      {"lowLatencyHQ", &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID},
      {"lossless", &NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID},
  };
  const GUID fallback = NV_ENC_PRESET_DEFAULT_GUID;
  CASTVAULT_NVENC_LEGACY_PRESETS_END
  if (name.empty()) return fallback;
  for (const auto& entry : presets) {
    if (strcasecmp(name.c_str(), entry.name) == 0) return *entry.preset;
  }
  NV_HW_PRINT("Unsupported preset guid %s\n", name.c_str());
  return fallback;
}

NVENCSTATUS CNvHWEncoder::CreateEncoder(EncodeConfig* config) {
  if (!m_hEncoder || !config) return NV_ENC_ERR_INVALID_CALL;
  if (m_bEncoderInitialized) return NV_ENC_ERR_INVALID_CALL;
  // A zero maximum falls back to the picture size itself, so with maxWidth 0 and width 1280 the
  // session's maximum width is 1280.
  if (config->width == 0 || config->height == 0) return NV_ENC_ERR_INVALID_PARAM;
  const int max_width = config->maxWidth > 0 ? config->maxWidth : config->width;
  const int max_height = config->maxHeight > 0 ? config->maxHeight : config->height;
  if (config->width > max_width || config->height > max_height) return NV_ENC_ERR_INVALID_PARAM;
  // Codec 0 is H.264 in EncodeConfig; a 10-bit input format with it is refused before any session
  // call.
  if (EncodeCommon::Is10BitFormat(config->inputFormat) && config->codec == 0) {
    NV_HW_PRINT("10 bit is not supported with H264 \n");
    return NV_ENC_ERR_INVALID_PARAM;
  }
  // The session always encodes H.264 whatever config->codec holds; only the 10-bit check above
  // reads that field.
  const GUID codec = NV_ENC_CODEC_H264_GUID;  // the only codec this system asks for
  if (!CodecSupported(codec)) {
    NV_HW_PRINT("codec not supported \n");
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  m_uEncodeWidth = static_cast<uint32_t>(config->width);
  m_uEncodeHeight = static_cast<uint32_t>(config->height);

  m_stCreateEncodeParams = NV_ENC_INITIALIZE_PARAMS{};
  m_stCreateEncodeParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  m_stEncodeConfig = NV_ENC_CONFIG{};
  m_stEncodeConfig.version = NV_ENC_CONFIG_VER;
  // Points at the member, so the pointer stays valid for later calls that pass
  // m_stCreateEncodeParams back to the runtime.
  m_stCreateEncodeParams.encodeConfig = &m_stEncodeConfig;
  m_stCreateEncodeParams.encodeGUID = codec;
  m_stCreateEncodeParams.presetGUID = config->presetGUID;
  m_stCreateEncodeParams.encodeWidth = m_uEncodeWidth;
  m_stCreateEncodeParams.encodeHeight = m_uEncodeHeight;
  m_stCreateEncodeParams.darWidth = m_uEncodeWidth;
  m_stCreateEncodeParams.darHeight = m_uEncodeHeight;
  m_stCreateEncodeParams.frameRateNum = static_cast<uint32_t>(config->fps);
  m_stCreateEncodeParams.frameRateDen = 1;
  m_stCreateEncodeParams.enablePTD = 1;
  m_stCreateEncodeParams.reportSliceOffsets = 0;
  m_stCreateEncodeParams.enableSubFrameWrite = 0;
  m_stCreateEncodeParams.maxEncodeWidth = static_cast<uint32_t>(max_width);
  m_stCreateEncodeParams.maxEncodeHeight = static_cast<uint32_t>(max_height);
  m_bAsync = CapabilitySupported(codec, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT);
  // Written back so the caller learns whether it must create and register completion events.
  config->enableAsyncMode = m_bAsync;
  m_stCreateEncodeParams.enableEncodeAsync = m_bAsync ? 1 : 0;

  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  if (m_pEncodeAPI.nvEncGetEncodePresetConfig(m_hEncoder, codec, config->presetGUID, &preset) !=
      NV_ENC_SUCCESS) {
    NV_HW_PRINT("nvEncGetEncodePresetConfig returned failure");
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  // The preset replaces the whole config, including its version; every setting below is applied on
  // top of it, so it must follow this copy.
  m_stEncodeConfig = preset.presetCfg;
  m_stEncodeConfig.version = NV_ENC_CONFIG_VER;

  m_stEncodeConfig.profileGUID = NV_ENC_H264_PROFILE_BASELINE_GUID;
  m_stEncodeConfig.gopLength = static_cast<uint32_t>(config->gopLength);
  // frameIntervalP is the distance between P pictures: numB 0 gives 1, meaning no B pictures.
  m_stEncodeConfig.frameIntervalP = static_cast<int32_t>(config->numB + 1);
  if (config->pictureStruct == NV_ENC_PIC_STRUCT_FRAME) {
    m_stEncodeConfig.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  }
  m_stEncodeConfig.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;

  NV_ENC_RC_PARAMS& rc = m_stEncodeConfig.rcParams;
  if (config->minQP > 0) {
    rc.enableMinQP = 1;
    rc.minQP = {static_cast<uint32_t>(config->minQP), static_cast<uint32_t>(config->minQP),
                static_cast<uint32_t>(config->minQP)};
  }
  if (config->maxQP > 0) {
    rc.enableMaxQP = 1;
    rc.maxQP = {static_cast<uint32_t>(config->maxQP), static_cast<uint32_t>(config->maxQP),
                static_cast<uint32_t>(config->maxQP)};
  }
  // Either bitrate field selects the caller's rate-control mode; with neither, the session falls
  // back to constant QP.
  if (config->bitrate > 0 || config->vbvMaxBitrate > 0) {
    rc.rateControlMode = config->rcMode;
    rc.averageBitRate = static_cast<uint32_t>(config->bitrate);
    rc.maxBitRate = static_cast<uint32_t>(config->bitrate);
    rc.vbvBufferSize = static_cast<uint32_t>(config->bitrate);
    rc.vbvInitialDelay = static_cast<uint32_t>(config->bitrate);
    rc.constQP = {28, 31, 25};
  } else {
    rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
  }
  // The VBR modes start from an initial QP. (CBR2 has CBR's value in this
  // header, so it cannot be told from the CBR that takes none.)
  if (config->rcMode == NV_ENC_PARAMS_RC_VBR || config->rcMode == NV_ENC_PARAMS_RC_VBR_MINQP) {
    rc.enableInitialRCQP = 1;
    // Both factors must be non-zero to scale. With the defaults (qp 28, i factor -0.8, i offset 0,
    // b factor 1.25, b offset 1.25), i_qp is (int)(28 × 0.8 + 0) = 22 and b_qp is (int)(28 × 1.25
    // + 1.25) = 36.
    const bool factors = config->i_quant_factor != 0.f && config->b_quant_factor != 0.f;
    const int qp = config->qp;
    const int i_qp = factors ? static_cast<int>(qp * std::fabs(config->i_quant_factor) +
                                                config->i_quant_offset)
                             : qp;
    const int b_qp = factors ? static_cast<int>(qp * std::fabs(config->b_quant_factor) +
                                                config->b_quant_offset)
                             : qp;
    // NV_ENC_QP is ordered P, B, intra, so qp is the P value and i_qp goes last.
    rc.initialRCQP = {static_cast<uint32_t>(qp), static_cast<uint32_t>(b_qp),
                      static_cast<uint32_t>(i_qp)};
  }
  rc.qpMapMode = NV_ENC_QP_MAP_DELTA;  // the external QP delta map
  NV_ENC_CONFIG_H264& h264 = m_stEncodeConfig.encodeCodecConfig.h264Config;
  h264.idrPeriod = static_cast<uint32_t>(config->gopLength);
  // The pictures arrive as BT.709 limited-range I420 (the encode loop
  // converts memory pictures so); the SPS says so, or players guess.
  EncodeCommon::DeclareBt709LimitedRange(&h264.h264VUIParameters);

  // An unsupported optional feature fails the whole CreateEncoder, so the session is never
  // initialised with a request it cannot honour.
  if (config->meonly && !CapabilitySupported(codec, NV_ENC_CAPS_SUPPORT_MEONLY_MODE)) {
    NV_HW_PRINT("NV_ENC_CAPS_SUPPORT_MEONLY_MODE not supported\n");
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  if (config->enableTemporalAQ) {
    if (!CapabilitySupported(codec, NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ)) {
      NV_HW_PRINT("NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ not supported\n");
      return NV_ENC_ERR_UNSUPPORTED_PARAM;
    }
    rc.enableTemporalAQ = 1;
  }

  const NVENCSTATUS status = m_pEncodeAPI.nvEncInitializeEncoder(m_hEncoder, &m_stCreateEncodeParams);
  if (status != NV_ENC_SUCCESS) {
    NV_HW_PRINT("Encode Session Initialization failed");
    return status;
  }
  // Set only on success; EncodePicture, EndOfStream, Reconfigure and GetSequenceParams refuse to
  // run until this is true.
  m_bEncoderInitialized = true;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS CNvHWEncoder::Reconfigure(int fps, int gop, int min_qp, int max_qp,
                                      bool bitrate_changed, int bitrate, int vbv_size) {
  if (!m_bEncoderInitialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  // Works on copies so that a rejected reconfiguration leaves the stored parameters as they were;
  // they are committed only after the runtime accepts them.
  NV_ENC_INITIALIZE_PARAMS params = m_stCreateEncodeParams;
  NV_ENC_CONFIG config = m_stEncodeConfig;
  params.encodeConfig = &config;
  if (fps > 0) {
    params.frameRateNum = static_cast<uint32_t>(fps);
    params.frameRateDen = 1;
  }
  if (gop > 0) {
    config.gopLength = static_cast<uint32_t>(gop);
    config.encodeCodecConfig.h264Config.idrPeriod = static_cast<uint32_t>(gop);
  }
  NV_ENC_RC_PARAMS& rc = config.rcParams;
  // Unlike fps and gop, the QP bounds are always rewritten: passing 0 removes a bound that was set
  // before.
  rc.enableMinQP = min_qp > 0 ? 1 : 0;
  rc.minQP = {static_cast<uint32_t>(min_qp), static_cast<uint32_t>(min_qp),
              static_cast<uint32_t>(min_qp)};
  rc.enableMaxQP = max_qp > 0 ? 1 : 0;
  rc.maxQP = {static_cast<uint32_t>(max_qp), static_cast<uint32_t>(max_qp),
              static_cast<uint32_t>(max_qp)};
  if (bitrate_changed && bitrate > 0) {
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR2;
    rc.averageBitRate = static_cast<uint32_t>(bitrate);
    rc.maxBitRate = static_cast<uint32_t>(bitrate);
    // One frame's worth unless given.
    const uint32_t frame_bits = static_cast<uint32_t>(
        static_cast<uint64_t>(bitrate) * params.frameRateDen / params.frameRateNum);
    rc.vbvBufferSize = vbv_size > 0 ? static_cast<uint32_t>(vbv_size) : frame_bits;
    rc.vbvInitialDelay = rc.vbvBufferSize;
  }
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  reconfigure.reInitEncodeParams = params;
  const NVENCSTATUS status = m_pEncodeAPI.nvEncReconfigureEncoder(m_hEncoder, &reconfigure);
  if (status != NV_ENC_SUCCESS) {
    NV_HW_PRINT("nvEncReconfigureEncoder returned failure %d\n", static_cast<int>(status));
    return status;
  }
  m_stEncodeConfig = config;
  m_stCreateEncodeParams = params;
  // params.encodeConfig pointed at the local config that is about to go out of scope, so it is
  // re-pointed at the member copy.
  m_stCreateEncodeParams.encodeConfig = &m_stEncodeConfig;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS CNvHWEncoder::RegisterCudaSurface(CUdeviceptr pointer, uint32_t width,
                                              uint32_t height, uint32_t pitch, void** registered) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  NV_ENC_REGISTER_RESOURCE reg{};
  reg.version = NV_ENC_REGISTER_RESOURCE_VER;
  reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
  reg.resourceToRegister = reinterpret_cast<void*>(pointer);
  reg.width = width;
  reg.height = height;
  reg.pitch = pitch;
  reg.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
  reg.bufferUsage = NV_ENC_INPUT_IMAGE;
  const NVENCSTATUS status = m_pEncodeAPI.nvEncRegisterResource(m_hEncoder, &reg);
  // The output parameter is written only on success, so callers keep their old value when a call
  // fails.
  if (status == NV_ENC_SUCCESS) *registered = reg.registeredResource;
  return status;
}

NVENCSTATUS CNvHWEncoder::UnregisterResource(void* registered) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  return m_pEncodeAPI.nvEncUnregisterResource(m_hEncoder, registered);
}

NVENCSTATUS CNvHWEncoder::MapInput(void* registered, NV_ENC_INPUT_PTR* mapped) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = registered;
  const NVENCSTATUS status = m_pEncodeAPI.nvEncMapInputResource(m_hEncoder, &map);
  if (status == NV_ENC_SUCCESS) *mapped = map.mappedResource;
  return status;
}

NVENCSTATUS CNvHWEncoder::UnmapInput(NV_ENC_INPUT_PTR mapped) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  return m_pEncodeAPI.nvEncUnmapInputResource(m_hEncoder, mapped);
}

NVENCSTATUS CNvHWEncoder::CreateBitstreamBuffer(NV_ENC_OUTPUT_PTR* bitstream) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  NV_ENC_CREATE_BITSTREAM_BUFFER create{};
  create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  const NVENCSTATUS status = m_pEncodeAPI.nvEncCreateBitstreamBuffer(m_hEncoder, &create);
  if (status == NV_ENC_SUCCESS) *bitstream = create.bitstreamBuffer;
  return status;
}

NVENCSTATUS CNvHWEncoder::DestroyBitstreamBuffer(NV_ENC_OUTPUT_PTR bitstream) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  return m_pEncodeAPI.nvEncDestroyBitstreamBuffer(m_hEncoder, bitstream);
}

NVENCSTATUS CNvHWEncoder::RegisterAsyncEvent(void* event) {
  // These entries were not required by Initialize, so a runtime without them gets
  // NV_ENC_ERR_INVALID_CALL here instead of a null call.
  if (!m_hEncoder || !m_pEncodeAPI.nvEncRegisterAsyncEvent) return NV_ENC_ERR_INVALID_CALL;
  NV_ENC_EVENT_PARAMS params{};
  params.version = NV_ENC_EVENT_PARAMS_VER;
  params.completionEvent = event;
  return m_pEncodeAPI.nvEncRegisterAsyncEvent(m_hEncoder, &params);
}

NVENCSTATUS CNvHWEncoder::UnregisterAsyncEvent(void* event) {
  if (!m_hEncoder || !m_pEncodeAPI.nvEncUnregisterAsyncEvent) return NV_ENC_ERR_INVALID_CALL;
  NV_ENC_EVENT_PARAMS params{};
  params.version = NV_ENC_EVENT_PARAMS_VER;
  params.completionEvent = event;
  return m_pEncodeAPI.nvEncUnregisterAsyncEvent(m_hEncoder, &params);
}

NVENCSTATUS CNvHWEncoder::EncodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream,
                                        void* event, uint64_t frame_index, bool force_idr,
                                        int8_t* qp_delta_map, uint32_t qp_delta_map_size) {
  if (!m_bEncoderInitialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputBuffer = input;
  pic.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
  pic.inputWidth = m_uEncodeWidth;
  pic.inputHeight = m_uEncodeHeight;
  pic.outputBitstream = bitstream;
  pic.completionEvent = event;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  // The full 64-bit index goes in as the time stamp that ProcessOutput reads back as
  // outputTimeStamp; frameIdx keeps only its low 32 bits.
  pic.inputTimeStamp = frame_index;
  pic.frameIdx = static_cast<uint32_t>(frame_index);
  pic.qpDeltaMap = qp_delta_map;
  // A null map always sends size 0, whatever size was passed in.
  pic.qpDeltaMapSize = qp_delta_map ? qp_delta_map_size : 0;
  if (force_idr) pic.encodePicFlags |= NV_ENC_PIC_FLAG_FORCEIDR;
  return m_pEncodeAPI.nvEncEncodePicture(m_hEncoder, &pic);
}

NVENCSTATUS CNvHWEncoder::EncodeEndOfStream(void* event) {
  if (!m_bEncoderInitialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  // A picture with no input or output buffer carrying only the EOS flag; its event tells when the
  // session has finished all earlier pictures.
  pic.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  pic.completionEvent = event;
  return m_pEncodeAPI.nvEncEncodePicture(m_hEncoder, &pic);
}

NVENCSTATUS CNvHWEncoder::ProcessOutput(NV_ENC_OUTPUT_PTR bitstream) {
  if (!m_hEncoder) return NV_ENC_ERR_INVALID_CALL;
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream;
  // doNotWait 0 makes the lock block until this bitstream's picture has been encoded.
  lock.doNotWait = 0;
  NVENCSTATUS status = m_pEncodeAPI.nvEncLockBitstream(m_hEncoder, &lock);
  if (status != NV_ENC_SUCCESS) {
    NV_HW_PRINT("lock bitstream function failed \n");
    m_nOutputSize = 0;
    // Any lock failure marks the session lost and leaves an output size of 0; lost() reports this
    // until the next Initialize.
    m_bLost = true;
    return status;
  }
  const uint32_t size = lock.bitstreamSizeInBytes;
  // Grows with 16 KiB of headroom so that slightly larger later packets need no new resize: a
  // 50,000-byte packet into a smaller buffer makes it 66,384 bytes.
  if (m_outputBuffer.size() < size) m_outputBuffer.resize(static_cast<size_t>(size) + 16384);
  if (size > 0) std::memcpy(m_outputBuffer.data(), lock.bitstreamBufferPtr, size);
  m_nOutputSize = size;
  m_nOutputTimestamp = lock.outputTimeStamp;
  m_eOutputPictureType = lock.pictureType;
  // The returned status is the unlock's; the copied data, size, time stamp and type are already
  // stored even if the unlock fails.
  status = m_pEncodeAPI.nvEncUnlockBitstream(m_hEncoder, bitstream);
  return status;
}

NVENCSTATUS CNvHWEncoder::GetSequenceParams(uint8_t* buffer, uint32_t size, uint32_t* written) {
  if (!m_bEncoderInitialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  payload.inBufferSize = size;
  payload.spsppsBuffer = buffer;
  payload.outSPSPPSPayloadSize = written;
  return m_pEncodeAPI.nvEncGetSequenceParams(m_hEncoder, &payload);
}

NVENCSTATUS CNvHWEncoder::DestroyEncoder() {
  if (!m_hEncoder) return NV_ENC_SUCCESS;
  const NVENCSTATUS status = m_pEncodeAPI.nvEncDestroyEncoder(m_hEncoder);
  // The handle and initialised flag are cleared even if the runtime's destroy fails, so a second
  // call returns success and does nothing.
  m_hEncoder = nullptr;
  m_bEncoderInitialized = false;
  return status;
}

}  // namespace castvault
