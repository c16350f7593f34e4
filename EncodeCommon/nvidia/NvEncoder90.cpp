/*
 * Runs one NVENC session on a Direct3D 11 device. NvEncoder90 loads the runtime, opens and
 * configures the session, and runs a ring of slots; each slot pairs a registered input texture, a
 * bitstream buffer and a completion event. NvEncoderD3D11 creates and frees those textures. Calls
 * go in this order: LoadNvEncApi, CreateDefaultEncoderParams, CreateEncoder, then
 * GetNextInputFrame (fill its texture) and EncodeFrame for each picture, and EndEncode to drain.
 * The counters m_iToSend and m_iGot count pictures sent and packets collected. A slot is either
 * counter modulo the slot count, and a packet comes out only after the output delay's worth of
 * later pictures has gone in.
 */
#include "EncodeCommon/nvidia/NvEncoder90.h"

#include <algorithm>
#include <cstring>

#include "EncodeCommon/nvidia/NvEncodeShared.h"
#include "platform/Platform.h"

namespace EncodeCommon {
namespace {

// These are the 4:4:4 input formats. An H.264 session with one of them needs chromaFormatIDC 3
// (CreateDefaultEncoderParams sets it and CreateEncoder checks it).
bool Is444(NV_ENC_BUFFER_FORMAT format) {
  return format == NV_ENC_BUFFER_FORMAT_YUV444 || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

using GetMaxSupportedVersionFn = NVENCSTATUS(NVENCAPI*)(uint32_t*);
using CreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

}  // namespace

// The max encode size starts at the frame size. CreateEncoder replaces it with what the session
// was initialized with, and input textures are created and registered at that size.
NvEncoder90::NvEncoder90(NV_ENC_DEVICE_TYPE device_type, void* device, uint32_t width,
                         uint32_t height, NV_ENC_BUFFER_FORMAT format)
    : m_nWidth(width),
      m_nHeight(height),
      m_eBufferFormat(format),
      m_pDevice(device),
      m_eDeviceType(device_type),
      m_nMaxEncodeWidth(width),
      m_nMaxEncodeHeight(height) {}

// The session goes first because destroying it calls through m_nvenc, whose functions live in the
// module that is freed after it.
NvEncoder90::~NvEncoder90() {
  DestroyHWEncoder();
  if (m_hModule) platform::FreeModule(m_hModule);
}

// Loads the runtime module once (a later call reuses it), rejects a runtime older than API 10.0,
// fills the function table and opens the session. Returns false at any failing step, and
// m_hEncoder is set only on full success.
bool NvEncoder90::LoadNvEncApi(bool* driver_outdated) {
  if (!m_hModule) m_hModule = platform::LoadModule("nvEncodeAPI.dll");
  if (!m_hModule) return false;

  auto get_max_version = reinterpret_cast<GetMaxSupportedVersionFn>(
      platform::GetProcAddress(m_hModule, "NvEncodeAPIGetMaxSupportedVersion"));
  if (!get_max_version) return false;
  uint32_t version = 0;
  // The runtime reports major << 4 | minor: a 9.1 runtime reports 145, below the 160 of 10.0, so
  // *driver_outdated is set. If the call fails, version stays 0 and also counts as outdated.
  get_max_version(&version);
  if (version < static_cast<uint32_t>(NVENCAPI_MIN_RUNTIME_VERSION)) {
    if (driver_outdated) *driver_outdated = true;
    return false;
  }

  auto create_instance = reinterpret_cast<CreateInstanceFn>(
      platform::GetProcAddress(m_hModule, "NvEncodeAPICreateInstance"));
  if (!create_instance) return false;
  // The table is zeroed and given its version before the runtime fills it, so entries the runtime
  // does not provide stay null and can be tested before use.
  m_nvenc = NV_ENCODE_API_FUNCTION_LIST{};
  m_nvenc.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  create_instance(&m_nvenc);
  if (!m_nvenc.nvEncOpenEncodeSession || !m_nvenc.nvEncOpenEncodeSessionEx) return false;

  void* encoder = nullptr;
  // The session is opened with the API 10.0 numbers, as NvEncodeApi10.h redefines the version
  // macros.
  if (OpenEncodeSession(m_nvenc, m_eDeviceType, m_pDevice,
                        {NVENCAPI_VERSION, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER},
                        &encoder) != NV_ENC_SUCCESS) {
    return false;
  }
  m_hEncoder = encoder;
  return true;
}

// Fills params and its config with the preset's defaults for this frame size. The caller sets both
// version fields and points params->encodeConfig at a config first, because those three are the
// only values kept across the clearing. Does nothing before a session is open.
void NvEncoder90::CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codec_guid,
                                             GUID preset_guid) {
  if (!m_hEncoder || !params || !params->encodeConfig) return;
  NV_ENC_CONFIG* config = params->encodeConfig;
  const uint32_t config_version = config->version;
  std::memset(config, 0, sizeof(*config));
  config->version = config_version;
  const uint32_t params_version = params->version;
  std::memset(params, 0, sizeof(*params));
  params->version = params_version;
  params->encodeConfig = config;

  params->encodeGUID = codec_guid;
  params->presetGUID = preset_guid;
  params->encodeWidth = params->darWidth = params->maxEncodeWidth = m_nWidth;
  params->encodeHeight = params->darHeight = params->maxEncodeHeight = m_nHeight;
  // The frame rate is fixed at 30/1 here; a caller that wants another rate sets it afterwards.
  params->frameRateNum = 30;
  params->frameRateDen = 1;
  params->enablePTD = 1;
  params->reportSliceOffsets = 0;
  params->enableSubFrameWrite = 0;
  params->enableMEOnlyMode = m_bMotionEstimationOnly ? 1 : 0;
  params->enableOutputInVidmem = m_bOutputInVideoMemory ? 1 : 0;
  params->enableEncodeAsync = 0;
  params->tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;

  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  // Without the Ex query the preset stays zeroed apart from its version, and so does the config
  // copied from it.
  if (m_nvenc.nvEncGetEncodePresetConfigEx) {
    m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, codec_guid, preset_guid,
                                         NV_ENC_TUNING_INFO_HIGH_QUALITY, &preset);
  }
  // The copy overwrites the config's version with the preset's, so the caller's version is written
  // back on the next line.
  std::memcpy(config, &preset.presetCfg, sizeof(*config));
  config->version = config_version;
  config->rcParams.multiPass = NV_ENC_MULTI_PASS_DISABLED;

  if (GuidEqual(codec_guid, NV_ENC_CODEC_H264_GUID)) {
    NV_ENC_CONFIG_H264& h264 = config->encodeCodecConfig.h264Config;
    h264.useBFramesAsRef = NV_ENC_BFRAME_REF_MODE_DISABLED;
    // Under CBR, filler data pads each frame up to the constant rate.
    if (config->rcParams.rateControlMode == NV_ENC_PARAMS_RC_CBR) h264.enableFillerDataInsertion = 1;
    DeclareBt709LimitedRange(&h264.h264VUIParameters);
    if (Is444(m_eBufferFormat)) h264.chromaFormatIDC = 3;
    // An IDR starts each GOP: with a gopLength of 60, every 60th picture is an IDR.
    h264.idrPeriod = config->gopLength;
  }
}

// Checks the codec against the buffer format, then initializes the session with its own copies of
// params and the config, so the caller's structures need not outlive the call. It then builds the
// slot ring: one completion event, one bitstream buffer and one input texture per slot.
bool NvEncoder90::CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params) {
  if (!m_hEncoder || !m_nvenc.nvEncInitializeEncoder || !m_nvenc.nvEncRegisterAsyncEvent ||
      !params || params->encodeWidth == 0 || params->encodeHeight == 0) {
    return false;
  }
  const bool h264 = GuidEqual(params->encodeGUID, NV_ENC_CODEC_H264_GUID);
  const bool hevc = GuidEqual(params->encodeGUID, NV_ENC_CODEC_HEVC_GUID);
  if (!h264 && !hevc) return false;
  // H.264 takes no 10-bit input, and takes 4:4:4 input only when the config sets chromaFormatIDC
  // to 3.
  if (h264 && Is10BitFormat(m_eBufferFormat)) return false;
  if (h264 && Is444(m_eBufferFormat) &&
      (!params->encodeConfig ||
       params->encodeConfig->encodeCodecConfig.h264Config.chromaFormatIDC != 3)) {
    return false;
  }

  m_initializeParams = *params;
  if (params->encodeConfig) {
    m_encodeConfig = *params->encodeConfig;
  } else {
    m_encodeConfig = NV_ENC_CONFIG{};
    m_encodeConfig.version = NV_ENC_CONFIG_VER;
  }
  m_initializeParams.encodeConfig = &m_encodeConfig;
  // H.264 is always initialized at High profile, whatever profile the config carried.
  if (h264) m_encodeConfig.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;

  if (m_nvenc.nvEncInitializeEncoder(m_hEncoder, &m_initializeParams) != NV_ENC_SUCCESS) {
    return false;
  }

  m_nWidth = m_initializeParams.encodeWidth;
  m_nHeight = m_initializeParams.encodeHeight;
  // A max encode size of 0 means the frame size.
  m_nMaxEncodeWidth = m_initializeParams.maxEncodeWidth ? m_initializeParams.maxEncodeWidth : m_nWidth;
  m_nMaxEncodeHeight =
      m_initializeParams.maxEncodeHeight ? m_initializeParams.maxEncodeHeight : m_nHeight;
  // The slots cover the pictures the session may hold before giving output back. For example,
  // frameIntervalP 1, lookaheadDepth 0 and an extra delay of 2 give 3 slots and an output delay of
  // 2, so the first packet comes out with the third picture.
  m_nEncoderBuffer = static_cast<int32_t>(m_encodeConfig.frameIntervalP) +
                     static_cast<int32_t>(m_encodeConfig.rcParams.lookaheadDepth) +
                     m_nExtraOutputDelay;
  m_nOutputDelay = m_nEncoderBuffer - 1;
  m_bEncoderInitialized = true;

  m_vMappedInputBuffers.assign(m_nEncoderBuffer, nullptr);
  m_vpCompletionEvent.assign(m_nEncoderBuffer, nullptr);
  // The events are auto-reset and registered with the session; each slot's event goes to the
  // runtime along with that slot's picture.
  for (void*& event : m_vpCompletionEvent) {
    event = new platform::Event(/*manual_reset=*/false, /*initially_set=*/false);
    NV_ENC_EVENT_PARAMS event_params{};
    event_params.version = NV_ENC_EVENT_PARAMS_VER;
    event_params.completionEvent = event;
    m_nvenc.nvEncRegisterAsyncEvent(m_hEncoder, &event_params);
  }

  m_vBitstreamOutputBuffer.assign(m_nEncoderBuffer, nullptr);
  for (NV_ENC_OUTPUT_PTR& buffer : m_vBitstreamOutputBuffer) {
    NV_ENC_CREATE_BITSTREAM_BUFFER create{};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    // A failure returns with the buffers made so far kept; DestroyHWEncoder frees the non-null
    // ones.
    if (m_nvenc.nvEncCreateBitstreamBuffer(m_hEncoder, &create) != NV_ENC_SUCCESS) return false;
    buffer = create.bitstreamBuffer;
  }
  // Input textures come last: the derived class creates and registers one per slot.
  return AllocateInputBuffers(m_nEncoderBuffer);
}

// Returns the texture the next EncodeFrame will read, which the caller fills first; returns null
// before input buffers exist.
const NvEncInputFrame* NvEncoder90::GetNextInputFrame() {
  if (m_vInputFrames.empty()) return nullptr;
  return &m_vInputFrames[m_iToSend % static_cast<int32_t>(m_vInputFrames.size())];
}

// Sends the picture in the current slot's texture and collects at most one finished packet into
// *packets. m_lastEncodeStatus separates a refusal from success. m_iToSend advances only when the
// runtime took the picture, so the next call reuses a refused picture's slot.
void NvEncoder90::EncodeFrame(std::vector<std::vector<uint8_t>>* packets, bool force_idr,
                              const NV_ENC_PIC_PARAMS* pic_params) {
  if (packets) packets->clear();
  m_vOutputTimestamps.clear();
  m_lastEncodeStatus = NV_ENC_ERR_INVALID_CALL;
  // Needs a registered resource for every slot; *packets is already empty on each early return.
  if (!packets || !m_hEncoder || !m_bEncoderInitialized || m_nEncoderBuffer <= 0 ||
      m_vRegisteredResources.size() < static_cast<size_t>(m_nEncoderBuffer)) {
    return;
  }
  const int32_t slot = m_iToSend % m_nEncoderBuffer;

  // Every slot is unmapped here: its packet was collected (or lost), or the
  // runtime refused its picture and it was unmapped at once.
  if (m_vMappedInputBuffers[slot]) {
    m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[slot]);
    m_vMappedInputBuffers[slot] = nullptr;
  }
  // Mapping hands the slot's registered texture to the runtime; it stays mapped until its packet
  // is collected.
  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = m_vRegisteredResources[slot];
  m_lastEncodeStatus = m_nvenc.nvEncMapInputResource(m_hEncoder, &map);
  if (m_lastEncodeStatus != NV_ENC_SUCCESS) return;
  m_vMappedInputBuffers[slot] = map.mappedResource;

  NV_ENC_PIC_PARAMS pic{};
  if (pic_params) pic = *pic_params;
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  pic.inputBuffer = m_vMappedInputBuffers[slot];
  pic.outputBitstream = m_vBitstreamOutputBuffer[slot];
  // The completion event is passed only when every slot got one.
  pic.completionEvent =
      m_vpCompletionEvent.size() == static_cast<size_t>(m_nEncoderBuffer) ? m_vpCompletionEvent[slot]
                                                                          : nullptr;
  pic.bufferFmt = m_eBufferFormat;
  pic.inputWidth = m_nWidth;
  pic.inputHeight = m_nHeight;
  if (force_idr) pic.encodePicFlags |= NV_ENC_PIC_FLAG_FORCEIDR;

  const NVENCSTATUS status = m_nvenc.nvEncEncodePicture(m_hEncoder, &pic);
  m_lastEncodeStatus = status;
  // NEED_MORE_INPUT means the picture was taken but no output is ready yet, so it counts as sent.
  if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) {
    // Refused (busy, or worse): the runtime holds nothing of this picture.
    // The slot is unmapped so that the next picture can be written into it.
    m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[slot]);
    m_vMappedInputBuffers[slot] = nullptr;
    return;
  }
  ++m_iToSend;
  // Collecting at most one packet per picture sent keeps output in step with input once the delay
  // is filled.
  GetEncodedPacket(packets, /*use_delay=*/true, /*limit=*/1);
}

// Collects packets from m_iGot up to end (exclusive) in send order, blocking on each until the
// runtime finishes it. With use_delay, the last m_nOutputDelay pictures stay in the session, and
// any positive limit caps the call at one packet. Packet i goes with m_vOutputTimestamps[i].
// Callers clear *packets first; here it only grows.
void NvEncoder90::GetEncodedPacket(std::vector<std::vector<uint8_t>>* packets, bool use_delay,
                                   int32_t limit) {
  int32_t end = use_delay ? m_iToSend - m_nOutputDelay : m_iToSend;
  // For example, with m_iToSend 5, delay 2 and m_iGot 1, end is min(3, 2) = 2, so only packet 1 is
  // collected.
  if (limit > 0) end = std::min(end, m_iGot + 1);
  size_t count = 0;
  for (; m_iGot < end; ++m_iGot) {
    const int32_t slot = m_iGot % m_nEncoderBuffer;
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.doNotWait = 0;
    lock.outputBitstream = m_vBitstreamOutputBuffer[slot];
    const NVENCSTATUS locked = m_nvenc.nvEncLockBitstream(m_hEncoder, &lock);
    if (locked != NV_ENC_SUCCESS) {
      // The picture's output is lost: the session no longer answers (a
      // device lost mid-stream). Nothing of this slot is unlocked; its input
      // is unmapped so that the slot can be encoded into again.
      m_lastLockStatus = locked;
      if (m_vMappedInputBuffers[slot]) {
        m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[slot]);
        m_vMappedInputBuffers[slot] = nullptr;
      }
      // m_iGot still advances, so the lost packet is skipped and the loop goes on to the next
      // slot.
      continue;
    }
    m_lastLockStatus = NV_ENC_SUCCESS;
    // Entries already in *packets are reused, and an empty lock still yields a packet (an empty
    // one) that counts.
    if (packets->size() < count + 1) packets->resize(count + 1);
    const uint8_t* data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    if (data && lock.bitstreamSizeInBytes > 0) {
      (*packets)[count].assign(data, data + lock.bitstreamSizeInBytes);
    } else {
      (*packets)[count].clear();
    }
    ++count;
    // outputTimeStamp is the inputTimeStamp that the picture was sent with.
    m_LastOutputTimestamp = static_cast<int64_t>(lock.outputTimeStamp);
    m_vOutputTimestamps.resize(count);
    m_vOutputTimestamps[count - 1] = m_LastOutputTimestamp;
    // The buffer is unlocked before the input is unmapped, which frees both for the slot's next
    // picture.
    m_nvenc.nvEncUnlockBitstream(m_hEncoder, lock.outputBitstream);
    if (m_vMappedInputBuffers[slot]) {
      m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[slot]);
      m_vMappedInputBuffers[slot] = nullptr;
    }
  }
}

// Sends an end-of-stream picture, then collects every packet still held with no delay and no
// limit, so m_iGot catches up with m_iToSend.
void NvEncoder90::EndEncode(std::vector<std::vector<uint8_t>>* packets) {
  if (packets) packets->clear();
  m_vOutputTimestamps.clear();
  if (!packets || !m_hEncoder || !m_bEncoderInitialized || m_nEncoderBuffer <= 0) return;
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  // The EOS picture carries no input; it takes the next slot's event.
  pic.completionEvent = m_vpCompletionEvent.size() == static_cast<size_t>(m_nEncoderBuffer)
                            ? m_vpCompletionEvent[m_iToSend % m_nEncoderBuffer]
                            : nullptr;
  m_nvenc.nvEncEncodePicture(m_hEncoder, &pic);
  GetEncodedPacket(packets, /*use_delay=*/false, /*limit=*/0);
}

// Lets the session write its SPS/PPS into *out, sized to capacity, then trims *out to the reported
// size (never above capacity); on failure *out is empty.
bool NvEncoder90::GetSequenceParams(std::vector<uint8_t>* out, uint32_t capacity) {
  if (!out || !m_hEncoder || !m_nvenc.nvEncGetSequenceParams) return false;
  out->assign(capacity, 0);
  uint32_t size = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  payload.inBufferSize = capacity;
  payload.spsppsBuffer = out->data();
  payload.outSPSPPSPayloadSize = &size;
  if (m_nvenc.nvEncGetSequenceParams(m_hEncoder, &payload) != NV_ENC_SUCCESS) {
    out->clear();
    return false;
  }
  out->resize(std::min(size, capacity));
  return true;
}

// Inputs are released before the session because unmapping and unregistering them need the session
// handle.
void NvEncoder90::DestroyEncoder() {
  if (!m_hEncoder) return;
  ReleaseInputBuffers();
  DestroyHWEncoder();
}

// Registers the texture at the max encode size and appends it to m_vRegisteredResources and
// m_vInputFrames at the same index, so slot i's texture is entry i of both. On failure neither
// list grows and the caller keeps the texture.
bool NvEncoder90::RegisterInput(void* texture, NV_ENC_BUFFER_FORMAT format) {
  NV_ENC_REGISTER_RESOURCE reg{};
  reg.version = NV_ENC_REGISTER_RESOURCE_VER;
  reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
  reg.width = m_nMaxEncodeWidth;
  reg.height = m_nMaxEncodeHeight;
  reg.pitch = 0;
  reg.resourceToRegister = texture;
  reg.bufferFormat = format;
  reg.bufferUsage = NV_ENC_INPUT_IMAGE;
  if (m_nvenc.nvEncRegisterResource(m_hEncoder, &reg) != NV_ENC_SUCCESS) return false;
  m_vRegisteredResources.push_back(reg.registeredResource);
  NvEncInputFrame frame;
  frame.inputPtr = texture;
  frame.bufferFormat = format;
  frame.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
  // NV12 keeps its chroma interleaved in one plane.
  if (format == NV_ENC_BUFFER_FORMAT_NV12) {
    frame.numChromaPlanes = 1;
  }
  m_vInputFrames.push_back(frame);
  return true;
}

// Unmaps each slot's input, then unregisters each resource. m_vInputFrames and its textures are
// left for the caller to free.
void NvEncoder90::UnregisterInputs() {
  if (!m_hEncoder) return;
  for (NV_ENC_INPUT_PTR& mapped : m_vMappedInputBuffers) {
    if (mapped) m_nvenc.nvEncUnmapInputResource(m_hEncoder, mapped);
    mapped = nullptr;
  }
  for (NV_ENC_REGISTERED_PTR registered : m_vRegisteredResources) {
    if (registered) m_nvenc.nvEncUnregisterResource(m_hEncoder, registered);
  }
  m_vRegisteredResources.clear();
}

// Frees what the session owns (events and bitstream buffers) before destroying the session itself.
// With no session it does nothing, so it can run from DestroyEncoder and again from the
// destructor.
void NvEncoder90::DestroyHWEncoder() {
  if (!m_hEncoder) return;
  for (void*& event : m_vpCompletionEvent) {
    if (!event) continue;
    NV_ENC_EVENT_PARAMS event_params{};
    event_params.version = NV_ENC_EVENT_PARAMS_VER;
    event_params.completionEvent = event;
    if (m_nvenc.nvEncUnregisterAsyncEvent) m_nvenc.nvEncUnregisterAsyncEvent(m_hEncoder, &event_params);
    // Each event was allocated as a platform::Event in CreateEncoder.
    delete static_cast<platform::Event*>(event);
    event = nullptr;
  }
  m_vpCompletionEvent.clear();
  for (NV_ENC_OUTPUT_PTR buffer : m_vBitstreamOutputBuffer) {
    if (buffer) m_nvenc.nvEncDestroyBitstreamBuffer(m_hEncoder, buffer);
  }
  m_vBitstreamOutputBuffer.clear();
  m_vMappedInputBuffers.clear();
  if (m_nvenc.nvEncDestroyEncoder) m_nvenc.nvEncDestroyEncoder(m_hEncoder);
  m_hEncoder = nullptr;
  m_bEncoderInitialized = false;
}

// ---------------------------------------------------------------------------

NvEncoderD3D11::NvEncoderD3D11(ID3D11Device* device, uint32_t width, uint32_t height,
                               NV_ENC_BUFFER_FORMAT format)
    : NvEncoder90(NV_ENC_DEVICE_TYPE_DIRECTX, device, width, height, format),
      m_pD3D11Device(ComPtr<ID3D11Device>::Share(device)) {
  // Holds its own references to the device and its immediate context; ReleaseInputBuffers drops
  // both.
  if (device) device->GetImmediateContext(m_pD3D11DeviceContext.Put());
}

// Runs before the base destructor, so the inputs are drained and unregistered while the session
// still exists.
NvEncoderD3D11::~NvEncoderD3D11() { ReleaseInputBuffers(); }

// Creates and registers one default-usage texture per slot at the max encode size. ARGB and ABGR
// both map to B8G8R8A8, and any format other than these and NV12 stays DXGI_FORMAT_UNKNOWN.
// Textures made before a failure stay registered, and ReleaseInputBuffers frees them.
bool NvEncoderD3D11::AllocateInputBuffers(int32_t count) {
  if (!m_bEncoderInitialized || !m_pD3D11Device) return false;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  if (m_eBufferFormat == NV_ENC_BUFFER_FORMAT_NV12) {
    format = DXGI_FORMAT_NV12;
  } else if (m_eBufferFormat == NV_ENC_BUFFER_FORMAT_ARGB ||
             m_eBufferFormat == NV_ENC_BUFFER_FORMAT_ABGR) {
    format = DXGI_FORMAT_B8G8R8A8_UNORM;
  }
  for (int32_t i = 0; i < count; ++i) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = m_nMaxEncodeWidth;
    desc.Height = m_nMaxEncodeHeight;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = 0;
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(m_pD3D11Device->CreateTexture2D(&desc, nullptr, &texture)) || !texture) return false;
    if (!RegisterInput(texture, m_eBufferFormat)) {
      texture->Release();
      return false;
    }
  }
  return true;
}

// Drains the session and discards its packets, unmaps and unregisters the inputs, then releases
// the textures. The device and context are dropped as well, so this object cannot allocate inputs
// again.
void NvEncoderD3D11::ReleaseInputBuffers() {
  if (m_hEncoder) {
    std::vector<std::vector<uint8_t>> dropped;
    EndEncode(&dropped);
    UnregisterInputs();
  }
  for (NvEncInputFrame& frame : m_vInputFrames) {
    // Each texture holds the one reference that CreateTexture2D gave it.
    if (frame.inputPtr) static_cast<ID3D11Texture2D*>(frame.inputPtr)->Release();
  }
  m_vInputFrames.clear();
  m_vReferenceFrames.clear();
  m_pD3D11DeviceContext.Reset();
  m_pD3D11Device.Reset();
}

}  // namespace EncodeCommon
