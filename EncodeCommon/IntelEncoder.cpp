/*
 * Drives an Intel Quick Sync session that encodes H.264 from Direct3D 11 textures or from I420
 * buffers in system memory. StartEncode probes for an Intel adapter and makes a device of its own
 * on the host's adapter. It opens the session and chooses one of two routes. On the shared-copy
 * route, the NV12 target texture goes to the session by share handle. Otherwise the target is
 * copied through a staging texture into CPU planes. Each picture is converted to NV12 and stamped
 * with a monotonic 90 kHz timestamp, and KeepPacket queues the session's bitstreams in m_pending.
 * Each EncodeConvertedFrame hands out at most one queued packet and records its times for
 * GetPacketInfo.
 */
#include "EncodeCommon/IntelEncoder.h"

#include <cstring>

#include "EncodeCommon/CapabilityProbe.h"
#include "EncodeCommon/d3d11/GSTexture2D.h"
#include "EncodeCommon/d3d11/RGBToNV12ConverterD3D11.h"
#include "EncodeCommon/d3d11/SharedTextureCache.h"
#include "media/MakeFramePacket.h"
#include "platform/Platform.h"

namespace EncodeCommon {
namespace {

constexpr UINT kIntelVendorId = 0x8086;

// Unknown codes give null, and the caller then logs nothing.
const char* StatusMessage(int status) {
  switch (status) {
    case 1: return "Synchronous operation still running (MFX_WRN_IN_EXECUTION)";
    case 2: return "Hardware device is currently busy (MFX_WRN_DEVICE_BUSY)";
    case 3: return "The decoder detected a new sequence header in the bitstream. Video parameters may have changed. (MFX_WRN_VIDEO_PARAM_CHANGED)";
    case 4: return "The hardware does not support the specified configuration. Encoding, decoding, or video processing may be partially accelerated (MFX_WRN_PARTIAL_ACCELERATION)";
    case 5: return "Incompatible video parameters detected (MFX_WRN_INCOMPATIBLE_VIDEO_PARAM)";
    case 6: return "The parameter has been clipped to its value range (MFX_WRN_VALUE_NOT_CHANGED)";
    case 7: return "The parameter is out of valid value range (MFX_WRN_OUT_OF_RANGE)";
    case 10: return "The SDK VPP has skipped one or more optional filters requested by the application (MFX_WRN_FILTER_SKIPPED)";
    case -1: return "Unknown QSV error (MFX_ERR_UNKNOWN)";
    case -2: return "NULL pointer in the input or output arguments (MFX_ERR_NULL_PTR)";
    case -3: return "Unsupported configurations, parameters, or features (MFX_ERR_UNSUPPORTED)";
    case -4: return "Gailed to allocate memory (MFX_ERR_MEMORY_ALLOC)";
    case -5: return "Insufficient buffer for input or output. (MFX_ERR_NOT_ENOUGH_BUFFER)";
    case -6: return "Invalid session or MemId handle (MFX_ERR_INVALID_HANDLE)";
    case -7: return "failed to lock the memory block (external allocator). (MFX_ERR_LOCK_MEMORY)";
    case -8: return "Member functions called without initialization (MFX_ERR_NOT_INITIALIZED)";
    case -9: return "Specified object/item/sync point not found. (MFX_ERR_NOT_FOUND)";
    case -10: return "Need more bitstream at decoding input, encoding input, or video processing input frames (MFX_ERR_MORE_DATA)";
    case -11: return "Need more frame surfaces at decoding or video processing output (MFX_ERR_MORE_SURFACE)";
    case -12: return "The asynchronous operation aborted (MFX_ERR_ABORTED)";
    case -13: return "Hardware device was lost (MFX_ERR_DEVICE_LOST)";
    case -15: return "Incompatible video parameters detected (MFX_ERR_INVALID_VIDEO_PARAM)";
    case -16: return "Undefined behavior (MFX_ERR_UNDEFINED_BEHAVIOR)";
    case -17: return "Hardware device returned unexpected errors (MFX_ERR_DEVICE_FAILED)";
    case -18: return "Need more bitstream buffers at the encoding output (MFX_ERR_MORE_BITSTREAM)";
    default: return nullptr;
  }
}

// round(value × fps / 90000), halves away from zero.
int64_t ToMs(int64_t value_90k, int64_t fps_num) {
  // The inverse of the timestamp EncodeConvertedFrame makes from the clock. At 1000 ms and 30 fps
  // the timestamp is 3,000,000, and ToMs gives (90,000,000 + 45,000) / 90,000 = 1000. Division
  // truncates toward zero, so the ±45,000 offset rounds both signs.
  const int64_t scaled = value_90k * fps_num;
  return value_90k >= 0 ? (scaled + 45000) / 90000 : (scaled - 45000) / 90000;
}

}  // namespace

QsvEncodeParams MakeQsvEncodeParams(uint32_t width, uint32_t height, uint32_t fps,
                                    uint32_t gop_size, uint32_t bitrate) {
  QsvEncodeParams p;
  p.nTargetUsage = MFX_TARGETUSAGE_BEST_SPEED;  // 7
  p.nWidth = static_cast<uint16_t>(width);
  p.nHeight = static_cast<uint16_t>(height);
  p.nAsyncDepth = 4;
  p.nFpsNum = static_cast<uint16_t>(fps);
  p.nFpsDen = 1;
  // The session takes rates in kbps: 2,500,000 bit/s gives 2500, used as both target and maximum.
  p.nTargetBitRate = bitrate / 1000;
  p.nMaxBitRate = bitrate / 1000;
  p.nCodecProfile = MFX_PROFILE_AVC_HIGH;  // 100
  p.nRateControl = MFX_RATECONTROL_VBR;    // 2
  p.nAccuracy = 1000;
  p.nConvergence = 1;
  p.nQPI = p.nQPP = p.nQPB = 23;
  // Look-ahead depth follows the frame rate, clamped to 10..100: 5 fps gives 10, 144 fps gives
  // 100.
  p.nLADepth = static_cast<uint16_t>(fps < 10 ? 10 : (fps > 100 ? 100 : fps));
  // Whole seconds only: a GOP of 60 at 30 fps gives 2, one of 15 gives 0, and fps 0 gives 0 rather
  // than dividing.
  p.nKeyIntSec = static_cast<uint16_t>(fps ? gop_size / fps : 0);
  // The key-frame interval in pictures, so that a GOP shorter than a second
  // (or not a whole number of seconds) is kept rather than rounded down.
  p.nGopPicSize = static_cast<uint16_t>(gop_size > 65535 ? 65535 : gop_size);
  p.nbFrames = 1;
  p.nICQQuality = 23;
  p.VideoFormat = 5;
  p.VideoFullRange = 0;
  p.ColourPrimaries = 1;
  p.TransferCharacteristics = 1;
  p.MatrixCoefficients = 1;
  p.FourCC = MFX_FOURCC_NV12;
  return p;
}

// Adapter numbers 1 to 3 select the second to fourth hardware implementation; 0 and anything else
// select the default one.
uint32_t QsvImplementationForAdapter(int adapter) {
  switch (adapter) {
    case 1: return MFX_IMPL_HARDWARE2;
    case 2: return MFX_IMPL_HARDWARE3;
    case 3: return MFX_IMPL_HARDWARE4;
    default: return MFX_IMPL_HARDWARE;
  }
}

// The requested API version starts at 1.0 and is passed to each session created in OpenQsvEncoder.
IntelEncoder::IntelEncoder(ILog* log)
    : m_pLog(log), m_pSharedTextures(std::make_unique<SharedTextureCache>()) {
  m_ver.Major = 1;
  m_ver.Minor = 0;
}

size_t IntelEncoder::shared_texture_count() const { return m_pSharedTextures->size(); }

// The session and textures go first, then this encoder's own device and context.
IntelEncoder::~IntelEncoder() {
  StopEncode();
  m_pContext.Reset();
  m_pDevice.Reset();
}

namespace {

// How long a picture waits for the keyed-mutex copy to come back.
constexpr UINT kBridgeWaitMs = 1000;

// A device of the adapter `device` is on, with its immediate context.
bool CreateDeviceBeside(ID3D11Device* device, ComPtr<ID3D11Device>* own,
                        ComPtr<ID3D11DeviceContext>* context) {
  // The new device sits on the same adapter as the host device, so shared handles from the host
  // can be opened on it.
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid())) || !dxgi ||
      FAILED(dxgi->GetAdapter(adapter.Put())) || !adapter) {
    return false;
  }
  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  // D3D_DRIVER_TYPE_UNKNOWN is required when an explicit adapter is passed, and only feature level
  // 11_0 is requested.
  return SUCCEEDED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
                                     D3D11_SDK_VERSION, own->Put(), nullptr, context->Put())) &&
         *own && *context;
}

// Null for a null texture or one without a keyed mutex.
ComPtr<IDXGIKeyedMutex> KeyedMutexOf(ID3D11Texture2D* texture) {
  ComPtr<IDXGIKeyedMutex> keyed;
  if (texture) texture->QueryInterface(IID_IDXGIKeyedMutex, keyed.PutVoid());
  return keyed;
}

// Enter/Leave of a device's ID3D10Multithread lock for a scope.
class HostLock {
 public:
  // Serialises the copy on the host's context with the host's own use of it; when the device has
  // no multithread interface, nothing is locked.
  explicit HostLock(ID3D11DeviceContext* context) {
    context->QueryInterface(IID_ID3D10Multithread, multithread_.PutVoid());
    if (multithread_) multithread_->Enter();
  }
  ~HostLock() {
    if (multithread_) multithread_->Leave();
  }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  ComPtr<ID3D10Multithread> multithread_;
};

}  // namespace

// Returns a texture of this encoder's device that holds the picture. If the texture has a shared
// handle, or one is given, it is opened once through the cache. Otherwise the picture is copied
// through a keyed-mutex bridge texture. The bridge is created on the host device and opened on
// this device. *bridged tells the caller it must call ReleaseBridge after reading.
ID3D11Texture2D* IntelEncoder::HostPicture(ID3D11Texture2D* texture, uint32_t shared_handle,
                                           bool* bridged) {
  *bridged = false;
  // A host texture created shareable is opened directly, so no copy through the bridge is needed.
  if (shared_handle == 0 && texture) {
    ComPtr<IDXGIResource> resource;
    HANDLE handle = 0;
    if (SUCCEEDED(texture->QueryInterface(IID_IDXGIResource, resource.PutVoid())) && resource &&
        SUCCEEDED(resource->GetSharedHandle(&handle))) {
      shared_handle = handle;
    }
  }
  if (shared_handle != 0) return m_pSharedTextures->Open(m_pDevice.Get(), shared_handle);
  if (!texture || !m_pHostDevice || !m_pHostContext) return nullptr;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  D3D11_TEXTURE2D_DESC held{};
  if (m_pBridgeHost) m_pBridgeHost->GetDesc(&held);
  // The bridge is rebuilt only when size or format changes; otherwise it is reused for every
  // picture.
  if (!m_pBridgeHost || held.Width != desc.Width || held.Height != desc.Height ||
      held.Format != desc.Format) {
    m_pBridge.reset();
    m_pBridgeHost.Reset();
    D3D11_TEXTURE2D_DESC bridge = desc;
    bridge.Usage = D3D11_USAGE_DEFAULT;
    bridge.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    bridge.CPUAccessFlags = 0;
    bridge.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    ComPtr<ID3D11Texture2D> made;
    ComPtr<IDXGIResource> resource;
    HANDLE handle = 0;
    if (FAILED(m_pHostDevice->CreateTexture2D(&bridge, nullptr, made.Put())) || !made ||
        FAILED(made->QueryInterface(IID_IDXGIResource, resource.PutVoid())) || !resource ||
        FAILED(resource->GetSharedHandle(&handle))) {
      return nullptr;
    }
    auto opened = std::make_shared<GSTexture2D>(m_pDevice.Get());
    if (!opened->OpenSharedHandle(handle)) return nullptr;
    m_pBridgeHost = made;
    m_pBridge = opened;
  }
  ComPtr<IDXGIKeyedMutex> host_side = KeyedMutexOf(m_pBridgeHost.Get());
  ComPtr<IDXGIKeyedMutex> own_side = KeyedMutexOf(m_pBridge->texture());
  if (!host_side || !own_side) return nullptr;
  {
    HostLock lock(m_pHostContext.Get());
    // Key 0 is the host's turn, and ReleaseBridge hands it back after each read. A wait of more
    // than kBridgeWaitMs drops the picture.
    if (host_side->AcquireSync(0, kBridgeWaitMs) != S_OK) return nullptr;
    m_pHostContext->CopyResource(m_pBridgeHost.Get(), texture);
    host_side->ReleaseSync(1);  // submits the copy
  }
  // Key 1 is released only after the host-side copy is queued, so acquiring it here orders this
  // device's reads after the copy.
  if (own_side->AcquireSync(1, kBridgeWaitMs) != S_OK) return nullptr;
  *bridged = true;
  return m_pBridge->texture();
}

void IntelEncoder::ReleaseBridge() {
  if (!m_pBridge) return;
  if (ComPtr<IDXGIKeyedMutex> own_side = KeyedMutexOf(m_pBridge->texture())) {
    // Returns key 0 so the next picture's host-side AcquireSync(0) can succeed; without it, the
    // next picture would wait out kBridgeWaitMs and be dropped.
    own_side->ReleaseSync(0);  // submits what read it
  }
}

// A discrete Intel adapter selects the shared-copy route; StartEncode may still turn it off.
bool IntelEncoder::ProbeIntelGpu() {
  QsvProbeChoice choice;
  if (!RunQsvProbe(m_pLog, &choice)) return false;
  m_bSharedCopy = choice.is_dgpu;
  m_iAdapterIndex = static_cast<int32_t>(choice.index);
  return true;
}

void IntelEncoder::InitParam(uint32_t width, uint32_t height, uint32_t fps, uint32_t gop_size,
                             uint32_t bitrate) {
  m_params = MakeQsvEncodeParams(width, height, fps, gop_size, bitrate);
  if (m_pLog) m_pLog->Log(3, "EncodeCommon::IntelEncoder::InitParam TargetUsage:BEST_SPEED");
}

bool IntelEncoder::OpenQsvEncoder() {
  int adapter = m_iAdapterIndex;
  const QsvAdapterTable table = CurrentQsvAdapterTable();
  // When the probe's choice is out of range or not Intel in the current table, the first Intel
  // record among numbers 0 to 3 is used. If there is none, the number stays as it was and maps to
  // the default implementation.
  if (adapter < 0 || adapter >= kQsvAdapterRecords || !table[adapter].is_intel) {
    for (int i = 0; i < 4; ++i) {
      if (table[i].is_intel) {
        adapter = i;
        break;
      }
    }
  }
  m_impl = QsvImplementationForAdapter(adapter);
  m_pSession = std::make_shared<QSV_Encoder_Internal>(m_impl, m_ver);
  const mfxStatus sts = m_pSession->Open(m_params, static_cast<int>(m_codec));
  if (sts == MFX_ERR_NONE) {
    // Below API 1.7 the decode timestamps are estimated in KeepPacket. The shift is the GOP length
    // modulo the reference interval: GOP 60 with interval 2 gives 0, GOP 61 gives 1. A shift of -1
    // selects the other decode-time paths.
    if (m_ver.Major == 1 && m_ver.Minor < 7) {
      const int64_t interval = m_params.nbFrames + 1;
      const int64_t gop =
          m_params.nGopPicSize > 0
              ? static_cast<int64_t>(m_params.nGopPicSize)
              : static_cast<int64_t>(static_cast<float>(m_params.nKeyIntSec) *
                                     static_cast<float>(m_params.nFpsNum) /
                                     static_cast<float>(m_params.nFpsDen));
      m_ptsToDtsShift = gop % interval;
      if (m_pLog) {
        m_pLog->Log(3, "\tinterval:       %d\n\tGopPictSize:    %d\n\tg_pts2dtsShift: %d",
                    static_cast<int>(interval), static_cast<int>(gop),
                    static_cast<int>(m_ptsToDtsShift));
      }
    } else {
      m_ptsToDtsShift = -1;
    }
    // SPS and PPS stay pointers into the session's buffers, valid while m_pSession lives;
    // StopEncode clears them with it.
    m_pSps = const_cast<uint8_t*>(m_pSession->sps());
    m_pPps = const_cast<uint8_t*>(m_pSession->pps());
    m_nSpsSize = m_pSession->sps_size();
    m_nPpsSize = m_pSession->pps_size();
    return true;
  }
  if (const char* message = StatusMessage(sts)) {
    if (m_pLog) m_pLog->Log(3, "%s", message);
  }
  m_pSession.reset();
  return false;
}

// Y is one byte per pixel and the interleaved UV plane half that; the I420 frame buffer holds Y
// plus quarter-size U and V. For 1920×1080 that is 2,073,600, 1,036,800 and 3,110,400 bytes.
void IntelEncoder::SizePlanes(uint32_t width, uint32_t height, bool frame_buffer) {
  m_frameWidth = width;
  m_frameHeight = height;
  const size_t pixels = static_cast<size_t>(width) * height;
  if (frame_buffer) m_frameBuffer.assign(pixels * 3 / 2, 0);
  m_yPlane.assign(pixels, 0);
  m_uvPlane.assign(pixels / 2, 0);
}

// Every start first tears down the previous session, so a failed start leaves nothing open and the
// lost flag and refusal count start again.
HWStartResult IntelEncoder::StartEncode(ComPtr<ID3D11Device> device,
                                        ComPtr<ID3D11DeviceContext> context,
                                        const HWStartParams& params) {
  qsv::ErrorLogScope error_log(m_pLog);
  HWStartResult result;
  result.vendor_code = 3;
  result.api_code = 4;
  result.driver_outdated = false;
  result.success = false;
  StopEncode();
  m_bLost = false;
  m_noSessionRefusals = 0;

  if (!ProbeIntelGpu()) {
    if (m_pLog) m_pLog->Log(3, "EncodeCommon::IntelEncoder::StartEncode Can not find Intel GPU");
    return result;
  }
  // Shared copy needs the host texture on an Intel adapter: a host device on another vendor's
  // adapter turns it off, and the bridge or staging route is used instead.
  if (m_bSharedCopy && device) {
    ComPtr<IDXGIDevice> dxgi_device;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    if (SUCCEEDED(device->QueryInterface(IID_IDXGIDevice, dxgi_device.PutVoid())) &&
        dxgi_device && SUCCEEDED(dxgi_device->GetAdapter(adapter.Put())) && adapter &&
        SUCCEEDED(adapter->GetDesc(&desc)) && desc.VendorId != kIntelVendorId) {
      m_bSharedCopy = false;
    }
  }
  m_pHostDevice = device;
  m_pHostContext = context;
  m_pDevice.Reset();
  m_pContext.Reset();
  // A null host device skips this step, but then m_pDevice stays null and the converter check
  // below fails the start.
  if (device && !CreateDeviceBeside(device.Get(), &m_pDevice, &m_pContext)) {
    if (m_pLog) m_pLog->Log(3, "EncodeCommon::IntelEncoder::StartEncode no device of its own");
    return result;
  }
  if (m_pLog) {
    m_pLog->Log(3, "EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:%d",
                m_bSharedCopy ? 1 : 0);
    m_pLog->Log(3,
                "EncodeCommon::IntelEncoder::StartEncode Use Format:%s gop_size:%u width:%u "
                "height:%u fps:%u bitrate:%u",
                "NV12", params.gop_size, params.width, params.height, params.fps,
                params.bitrate);
  }
  // Zero sizes or rate fail the start before any converter or session is made.
  if (params.fps == 0 || params.width == 0 || params.height == 0) return result;

  m_pConverter = std::make_shared<RGBToNV12ConverterD3D11>();
  if (!m_pDevice || !m_pContext || !m_pConverter->Init(m_pDevice.Get(), m_pContext.Get())) {
    m_pConverter.reset();
    return result;
  }
  InitParam(params.width, params.height, params.fps, params.gop_size, params.bitrate);
  if (!OpenQsvEncoder()) {
    m_pConverter.reset();
    return result;
  }
  if (m_bSharedCopy && !m_pSession->use_d3d11()) {
    // A session in system memory cannot read a shared texture: the pictures
    // go through the staging copy and the planes instead.
    m_bSharedCopy = false;
    if (m_pLog) {
      m_pLog->Log(3, "EncodeCommon::IntelEncoder::StartEncode no D3D11 route for the session, "
                     "UseSharedCopy:0");
    }
  }
  m_bStartedWithD3D11 = true;
  m_pTarget = std::make_shared<GSTexture2D>(m_pDevice.Get());
  // Only the CPU route needs the staging texture and the two NV12 planes; its textures are created
  // on the first picture, at the encoder's size.
  if (!m_bSharedCopy) {
    m_pStaging = std::make_shared<GSTexture2D>(m_pDevice.Get());
    SizePlanes(params.width, params.height, /*frame_buffer=*/false);
  }
  result.success = true;
  return result;
}

// The system-memory start: no Direct3D objects, pictures come from m_frameBuffer through
// EncodeFrameBuffer. It returns 0 on success, -1 otherwise.
int IntelEncoder::StartSystemMemory(uint32_t width, uint32_t height, uint32_t fps,
                                    uint32_t gop_size, uint32_t bitrate) {
  qsv::ErrorLogScope error_log(m_pLog);
  StopEncode();
  m_bLost = false;
  m_noSessionRefusals = 0;
  if (!ProbeIntelGpu()) {
    if (m_pLog) m_pLog->Log(3, " Can not find Intel GPU");
    return -1;
  }
  if (fps == 0 || width == 0 || height == 0) return -1;
  // The frame buffer is allocated here, which EncodeFrameBuffer needs; StartEncode's CPU route
  // leaves it empty.
  m_bSharedCopy = false;  // no Direct3D objects: always from the planes
  InitParam(width, height, fps, gop_size, bitrate);
  if (!OpenQsvEncoder()) return -1;
  m_bStartedWithD3D11 = false;
  SizePlanes(width, height, /*frame_buffer=*/true);
  return 0;
}

// Resetting m_bFirstFrame and the timestamp state makes the next session's first packet take the
// first-frame decode time, and its timestamps start fresh.
void IntelEncoder::StopEncode() {
  qsv::ErrorLogScope error_log(m_pLog);
  m_pSession.reset();
  m_pConverter.reset();
  m_pStaging.reset();
  m_pTarget.reset();
  m_pSharedTextures->Clear();
  m_pBridge.reset();
  m_pBridgeHost.Reset();
  m_pSps = m_pPps = nullptr;
  m_nSpsSize = m_nPpsSize = 0;
  m_bFirstFrame = true;
  m_bStartedWithD3D11 = false;
  m_haveTimestamp = false;
  m_pending.clear();
  m_bLastTaken = false;
}

// Reference distance comes from the session's queried parameters, or nbFrames + 1 when it reports
// 0. Distance 1 gives 0, 2 gives 1, and 3 or more gives 2.
int IntelEncoder::ReorderDepth() const {
  if (!m_pSession) return 0;
  const uint32_t ref_dist = m_pSession->queried_params().mfx.GopRefDist
                                ? m_pSession->queried_params().mfx.GopRefDist
                                : m_params.nbFrames + 1u;
  // One B-frame between references comes out one frame after the reference
  // behind it; longer runs may be coded as a pyramid, whose middle frame goes
  // one place further ahead.
  if (ref_dist <= 1) return 0;
  return ref_dist == 2 ? 1 : 2;
}

void IntelEncoder::UpdateFrameClock() { m_clockMs = platform::now_ms(); }

int32_t IntelEncoder::EncodeGPUFrame(ID3D11Texture2D* texture, uint32_t shared_handle,
                                     bool force_idr, std::shared_ptr<FramePacket>* packet) {
  qsv::ErrorLogScope error_log(m_pLog);
  if (!m_pSession) {
    // The first refusal and then every 300th: a host that keeps pushing
    // after the device failed does not flood its log at the frame rate.
    if (m_noSessionRefusals++ % 300 == 0 && m_pLog) {
      m_pLog->Log(4, "EncodeCommon::IntelEncoder::EncodeGPUFrame===Encoder IS NULL===");
    }
    return -1;
  }
  if (!m_bStartedWithD3D11 || !m_pConverter || !m_pTarget) return -1;
  bool bridged = false;
  texture = HostPicture(texture, shared_handle, &bridged);
  if (!texture) {
    if (m_pLog) m_pLog->Log(4, "EncodeCommon::IntelEncoder::EncodeGPUFrame===Frame IS NULL===");
    return -1;
  }
  // The copy of a texture the host does not share goes back to the host's
  // side once read, whatever happens to the picture.
  struct BridgeBack {
    IntelEncoder* encoder;
    bool held;
    ~BridgeBack() {
      if (held) encoder->ReleaseBridge();
    }
  } bridge_back{this, bridged};

  // The NV12 target and staging textures have the encoder's size: the video
  // processor scales a picture of another size into it whole.
  D3D11_TEXTURE2D_DESC input{};
  texture->GetDesc(&input);
  input.Width = m_params.nWidth;
  input.Height = m_params.nHeight;
  if (!m_bSharedCopy) {
    if (!m_pStaging || m_yPlane.empty() || m_uvPlane.empty()) return -1;
    if (!m_pTarget->texture()) {
      D3D11_TEXTURE2D_DESC desc = input;
      desc.Format = DXGI_FORMAT_NV12;
      desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      desc.MiscFlags = 0;
      desc.Usage = D3D11_USAGE_DEFAULT;
      desc.CPUAccessFlags = 0;
      if (!m_pTarget->Create(desc)) return -1;
    }
    if (!m_pStaging->texture()) {
      D3D11_TEXTURE2D_DESC desc = input;
      desc.Format = DXGI_FORMAT_NV12;
      desc.BindFlags = 0;
      desc.MiscFlags = 0;
      desc.Usage = D3D11_USAGE_STAGING;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      if (!m_pStaging->Create(desc)) return -1;
    }
    if (FAILED(m_pConverter->ConvertRGBToNV12(texture, m_pTarget->texture(), false))) {
      if (m_pLog) m_pLog->Log(4, " ConvertRGBToNV12 failed!");
      return -1;
    }
    ID3D11DeviceContext* context = m_pConverter->context();
    context->CopyResource(m_pStaging->texture(), m_pTarget->texture());
    if (FAILED(m_pStaging->Map(context)) || !m_pStaging->mapped().pData) return -1;
    // Row by row through the mapped row pitch: the planes are tightly packed
    // at the frame width, the mapping's rows are padded, and the UV plane
    // starts after the texture's height of padded rows.
    const D3D11_MAPPED_SUBRESOURCE& mapped = m_pStaging->mapped();
    D3D11_TEXTURE2D_DESC staging{};
    m_pStaging->texture()->GetDesc(&staging);
    // The copy is clipped to the smaller of frame and texture size in each dimension, so neither
    // buffer is overrun if they differ.
    const uint32_t rows = std::min<uint32_t>(m_frameHeight, staging.Height);
    const size_t row_bytes = std::min<size_t>(m_frameWidth, staging.Width);
    const auto* src = static_cast<const uint8_t*>(mapped.pData);
    for (uint32_t row = 0; row < rows; ++row) {
      std::memcpy(m_yPlane.data() + static_cast<size_t>(row) * m_frameWidth,
                  src + static_cast<size_t>(row) * mapped.RowPitch, row_bytes);
    }
    // In the mapped NV12 texture, the UV rows start after all padded Y rows. With a height of 1080
    // and a pitch of 2048, they begin at byte 2,211,840.
    const uint8_t* uv = src + static_cast<size_t>(staging.Height) * mapped.RowPitch;
    for (uint32_t row = 0; row < rows / 2; ++row) {
      std::memcpy(m_uvPlane.data() + static_cast<size_t>(row) * m_frameWidth,
                  uv + static_cast<size_t>(row) * mapped.RowPitch, row_bytes);
    }
    m_pStaging->Unmap();
    // The clock is read after conversion, just before submission, and becomes the picture's
    // timestamp.
    UpdateFrameClock();
    return EncodeConvertedFrame(force_idr, packet);
  }

  // The shared NV12 target is created on the first picture, from the input texture at the
  // encoder's size, and its share handle goes to Encode_tex.
  if (!m_pTarget->texture() &&
      !m_pTarget->CreateSharedNV12(texture, m_params.nWidth, m_params.nHeight)) {
    return -1;
  }
  if (FAILED(m_pConverter->ConvertRGBToNV12(texture, m_pTarget->texture(), false))) {
    if (m_pLog) m_pLog->Log(4, " ConvertRGBToNV12 failed!");
    return -1;
  }
  // The session's device reads the target: the conversion is submitted
  // first, and before the host may draw into its texture again.
  m_pContext->Flush();
  UpdateFrameClock();
  return EncodeConvertedFrame(force_idr, packet);
}

int32_t IntelEncoder::EncodeFrameBuffer(bool force_idr, std::shared_ptr<FramePacket>* packet) {
  qsv::ErrorLogScope error_log(m_pLog);
  if (!m_pSession || m_yPlane.empty() || m_uvPlane.empty() || m_frameBuffer.empty()) return -1;
  const size_t pixels = static_cast<size_t>(m_frameWidth) * m_frameHeight;
  std::memcpy(m_yPlane.data(), m_frameBuffer.data(), pixels);
  // I420 layout: U follows Y at `pixels`, V follows U at pixels × 5/4. They are interleaved UVUV…
  // into the NV12 chroma plane, one pair per 2×2 block.
  const uint8_t* u = m_frameBuffer.data() + pixels;
  const uint8_t* v = m_frameBuffer.data() + pixels * 5 / 4;
  for (size_t i = 0; i < pixels / 4; ++i) {
    m_uvPlane[2 * i] = u[i];
    m_uvPlane[2 * i + 1] = v[i];
  }
  UpdateFrameClock();
  return EncodeConvertedFrame(force_idr, packet);
}

int32_t IntelEncoder::EncodeConvertedFrame(bool force_idr, std::shared_ptr<FramePacket>* packet) {
  const int64_t fps_num = m_params.nFpsNum ? m_params.nFpsNum : 1;
  // At 30 fps a clock of 1000 ms gives 3,000,000; ToMs maps it back to 1000 ms for pts.
  uint64_t ts = static_cast<uint64_t>(m_clockMs * 90000 / fps_num);
  // Two pictures of one clock millisecond would carry one timestamp and could
  // not be told apart when their frames come back: each picture's timestamp
  // is later than the one before.
  if (m_haveTimestamp && ts <= m_lastTimestamp90k) ts = m_lastTimestamp90k + 1;
  m_haveTimestamp = true;
  m_lastTimestamp90k = ts;
  mfxBitstream* bs = nullptr;
  mfxStatus sts;
  // Shared copy hands the session the NV12 target by handle; otherwise the packed planes go in
  // with a pitch equal to the frame width.
  if (m_bStartedWithD3D11 && m_bSharedCopy) {
    sts = m_pSession->Encode_tex(ts, m_pTarget->share_handle(), force_idr, &bs);
  } else {
    sts = m_pSession->Encode(ts, m_yPlane.data(), m_uvPlane.data(), m_frameWidth, m_frameWidth,
                             force_idr, &bs);
  }
  // A bitstream collected to free a task is kept whatever became of this
  // picture: it is handed out by this call or a later one.
  if (bs) KeepPacket(bs);
  // A lost or failed device ends the session. Later calls are refused until a new start, and
  // m_bLost records the reason.
  if (sts == MFX_ERR_DEVICE_FAILED || sts == MFX_ERR_DEVICE_LOST) {
    if (m_pLog) {
      m_pLog->Log(4, sts == MFX_ERR_DEVICE_FAILED ? " MFX_ERR_DEVICE_FAILED" : " MFX_ERR_DEVICE_LOST");
    }
    StopEncode();
    m_bLost = true;
    return -1;
  }
  // Taken: submitted (MFX_ERR_NONE), or buffered while the session fills its
  // pipeline (MFX_ERR_MORE_DATA). Anything else, such as a runtime that
  // stayed busy, leaves the picture out.
  m_bLastTaken = sts == MFX_ERR_NONE || sts == MFX_ERR_MORE_DATA;
  if (!m_bLastTaken) return -1;
  // 0 means the picture was taken but no packet is ready; the session is still filling its
  // pipeline.
  if (m_pending.empty()) return 0;

  // At most one packet per call, oldest first. GetPacketInfo then reports its times and key flag
  // until the next packet is handed out.
  PendingPacket out = std::move(m_pending.front());
  m_pending.pop_front();
  m_keyframe = out.keyframe;
  m_packetSize = static_cast<uint32_t>(out.packet->size);
  m_packetTimestamp90k = out.timestamp_90k;
  m_pts = out.pts;
  m_dts = out.dts;
  const int32_t size = out.packet->size;
  if (packet) *packet = std::move(out.packet);
  return size;
}

void IntelEncoder::KeepPacket(mfxBitstream* bs) {
  const int64_t fps_num = m_params.nFpsNum ? m_params.nFpsNum : 1;
  m_lastFrameType = bs->FrameType;
  const uint8_t* data = bs->Data + bs->DataOffset;
  const uint32_t length = bs->DataLength;
  // Four spare bytes leave room for the extra zero added below.
  std::shared_ptr<FramePacket> out = MakeFramePacket(static_cast<int>(length + 4));
  if (!out) {
    if (m_pLog) m_pLog->Log(4, "EncodeCommon::IntelEncoder no memory for a packet of %u bytes", length);
    // The bitstream is emptied even when the packet cannot be made, so the session's buffer can be
    // reused; that frame's data is lost.
    bs->DataLength = 0;
    bs->DataOffset = 0;
    return;
  }
  uint32_t size = length;
  // A three-byte start code becomes four: 00 00 01 65 … is stored as 00 00 00 01 65 …, one byte
  // longer.
  if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
    out->data[0] = 0;
    std::memcpy(out->data + 1, data, length);
    size = length + 1;
  } else {
    std::memcpy(out->data, data, length);
  }
  out->size = static_cast<int32_t>(size);
  bs->DataLength = 0;
  bs->DataOffset = 0;

  PendingPacket kept;
  kept.keyframe = (bs->FrameType & MFX_FRAMETYPE_IDR) ? 1 : 0;  // an I that is not IDR is no key frame
  kept.timestamp_90k = bs->TimeStamp;
  kept.pts = ToMs(static_cast<int64_t>(bs->TimeStamp), fps_num);
  if (m_ptsToDtsShift >= 0) {
    // Estimated decode times: the first packet gets pts − 3 × FpsDen; a P frame gets pts − 10 ×
    // FpsDen; any other frame gets the previous estimate plus FpsDen. With FpsDen 1, a P frame
    // with pts 1066 gets 1056, and a B frame after it gets 1057.
    if (m_bFirstFrame) {
      kept.dts = kept.pts - 3 * m_params.nFpsDen;
    } else {
      kept.dts = (bs->FrameType & MFX_FRAMETYPE_P) ? kept.pts - 10 * m_params.nFpsDen
                                                    : m_prevDts + m_params.nFpsDen;
      m_prevDts = kept.dts;
    }
  } else if (m_params.nbFrames > 0) {
    kept.dts = ToMs(bs->DecodeTimeStamp, fps_num);
  } else {
    kept.dts = kept.pts;
  }
  m_bFirstFrame = false;
  kept.packet = std::move(out);
  // The queue is bounded: when more bitstreams arrive than calls take out, the oldest packet is
  // dropped with a log line.
  if (m_pending.size() >= kMaxPendingPackets) {
    if (m_pLog) {
      m_pLog->Log(4, "EncodeCommon::IntelEncoder %zu packets waiting, the oldest dropped",
                  m_pending.size());
    }
    m_pending.pop_front();
  }
  m_pending.push_back(std::move(kept));
}

void IntelEncoder::GetSpsAndPps(uint8_t** sps, int32_t* sps_size, uint8_t** pps,
                                int32_t* pps_size) {
  // Without a session the out-parameters are left untouched, and the caller's values stay as they
  // were.
  if (!m_pSession) {
    if (m_pLog) m_pLog->Log(4, "EncodeCommon::IntelEncoder::GetSpsAndPps===Encoder IS NULL===");
    return;
  }
  if (sps) *sps = m_pSps;
  if (sps_size) *sps_size = m_nSpsSize;
  if (pps) *pps = m_pPps;
  if (pps_size) *pps_size = m_nPpsSize;
}

// Values of the last packet handed out; they stay readable after StopEncode, because it does not
// clear them.
void IntelEncoder::GetPacketInfo(int64_t* dts, int64_t* pts, int32_t* keyframe) {
  if (dts) *dts = m_dts;
  if (pts) *pts = m_pts;
  if (keyframe) *keyframe = static_cast<int32_t>(m_keyframe);
}

}  // namespace EncodeCommon
