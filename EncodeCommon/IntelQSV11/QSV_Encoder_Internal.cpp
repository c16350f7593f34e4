/*
 * The Media SDK side of the Quick Sync encoder. The constructor finds a D3D11 or D3D9 route to a
 * runtime, and Open then builds the session, its parameters, its input surfaces and a ring of
 * bitstream tasks, in that order. Encode and Encode_tex fill a free surface and submit it; when no
 * task or surface is free, the oldest task in the ring is waited for and its bitstream is handed
 * out through pBS. A failed or timed-out wait marks the device failed, so every later wait and the
 * drain in the destructor return at once.
 */
#include "EncodeCommon/IntelQSV11/QSV_Encoder_Internal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Platform.h"

namespace EncodeCommon {
namespace {

constexpr char kUnit[] = "QSV_Encoder_Internal";
// A task not done within this long counts as a failed device. The encoder
// is called on the host's picture thread (through the encode thread's
// bounded calls), so no wait of the session may be longer.
constexpr int64_t kSyncWaitMs = 1000;
// SyncOperation is asked to wait at most this long at a time; it answers
// MFX_WRN_IN_EXECUTION when the task is still running.
constexpr int64_t kSyncStepMs = 250;
// A runtime that stays busy is given up on after this long (the frame is
// then not submitted).
constexpr int64_t kBusyRetryMs = 1000;

// Rounds up to a multiple of alignment and returns the result in 16 bits: 1080 with 16 gives 1095
// / 16 = 68, and 68 × 16 = 1088.
mfxU16 AlignUp(mfxU32 value, mfxU32 alignment) {
  return static_cast<mfxU16>((value + alignment - 1) / alignment * alignment);
}

}  // namespace

// Refills ext on each call, so params.ExtParam points at this object's own vector. co2 is attached
// only when has_co2 is set, and vsi is always attached.
void QsvSessionParams::Attach() {
  ext.clear();
  if (has_co2) ext.push_back(&co2.Header);
  ext.push_back(&vsi.Header);
  params.ExtParam = ext.data();
  params.NumExtParam = static_cast<mfxU16>(ext.size());
}

void BuildQsvSessionParams(const QsvEncodeParams& p, mfxVersion version, bool use_d3d11,
                           QsvSessionParams* out) {
  *out = QsvSessionParams();
  mfxVideoParam& v = out->params;
  v.mfx.CodecId = MFX_CODEC_AVC;
  v.mfx.CodecProfile = p.nCodecProfile;
  v.mfx.TargetUsage = p.nTargetUsage;
  v.mfx.NumSlice = 1;
  v.mfx.GopOptFlag = MFX_GOP_CLOSED;
  // With 0, every I-frame of an AVC stream is an IDR frame.
  v.mfx.IdrInterval = 0;
  // B-frames plus one is the distance between anchors: one B-frame gives 2.
  v.mfx.GopRefDist = static_cast<mfxU16>(p.nbFrames + 1);
  if (p.nGopPicSize > 0) {
    v.mfx.GopPicSize = p.nGopPicSize;
  } else {
    // Key interval from seconds when no picture count is given. A denominator of 0 is read as 1.
    // Two seconds at 30000/1001 gives 59.94, which is truncated to 59.
    const float gop = static_cast<float>(p.nKeyIntSec) * static_cast<float>(p.nFpsNum) /
                      static_cast<float>(p.nFpsDen ? p.nFpsDen : 1);
    v.mfx.GopPicSize = static_cast<mfxU16>(static_cast<int64_t>(gop));
  }
  mfxFrameInfo& info = v.mfx.FrameInfo;
  info.FourCC = p.FourCC;
  info.FrameRateExtN = p.nFpsNum;
  info.FrameRateExtD = p.nFpsDen;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.CropX = 0;
  info.CropY = 0;
  info.CropW = p.nWidth;
  info.CropH = p.nHeight;
  // The coded size is rounded up to 16 while the crop keeps the real size: 1920×1080 is coded as
  // 1920×1088 with CropH 1080.
  info.Width = AlignUp(p.nWidth, 16);
  info.Height = AlignUp(p.nHeight, 16);
  v.mfx.RateControlMethod = p.nRateControl;
  // Every rate and size is given in units of BRCParamMultiplier kbps / KB.
  const uint64_t buffer_kb = static_cast<uint64_t>(p.nTargetBitRate) * 2;
  const uint64_t largest = std::max<uint64_t>(buffer_kb, p.nMaxBitRate);
  const uint64_t multiplier = largest > 65535 ? (largest + 65534) / 65535 : 1;
  // A multiplier of 1 is written as 0, the unset value.
  v.mfx.BRCParamMultiplier = static_cast<mfxU16>(multiplier > 1 ? multiplier : 0);
  v.mfx.TargetKbps = static_cast<mfxU16>(p.nTargetBitRate / multiplier);
  v.mfx.MaxKbps = static_cast<mfxU16>(p.nMaxBitRate / multiplier);
  v.mfx.BufferSizeInKB = static_cast<mfxU16>(buffer_kb / multiplier);
  v.mfx.InitialDelayInKB = static_cast<mfxU16>(p.nTargetBitRate / multiplier);
  v.AsyncDepth = p.nAsyncDepth;
  // On the D3D11 route the surfaces come from the allocator in video memory (see
  // AllocateSurfaces). Otherwise they are plain buffers.
  v.IOPattern = use_d3d11 ? MFX_IOPATTERN_IN_VIDEO_MEMORY : MFX_IOPATTERN_IN_SYSTEM_MEMORY;

  // CodingOption2 is attached only for API 1.8 and later of major version 1. Pyramid B references
  // are used only with more than one B-frame.
  if (version.Major == 1 && version.Minor >= 8) {
    out->has_co2 = true;
    out->co2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
    out->co2.Header.BufferSz = sizeof(mfxExtCodingOption2);
    out->co2.BRefType = p.nbFrames > 1 ? MFX_B_REF_PYRAMID : MFX_B_REF_OFF;
  }
  out->vsi.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
  out->vsi.Header.BufferSz = sizeof(mfxExtVideoSignalInfo);
  out->vsi.VideoFormat = p.VideoFormat;
  out->vsi.VideoFullRange = p.VideoFullRange;
  // Set so that the primaries, transfer and matrix values are written into the stream.
  out->vsi.ColourDescriptionPresent = 1;
  out->vsi.ColourPrimaries = p.ColourPrimaries;
  out->vsi.TransferCharacteristics = p.TransferCharacteristics;
  out->vsi.MatrixCoefficients = p.MatrixCoefficients;
  out->Attach();
}

// Tries D3D11 first on an OS with a major version above 6, then D3D9. On success, version is
// overwritten with the runtime's reported version and m_impl keeps the route. Otherwise m_impl is
// 0 and version is zeroed, and Open then refuses to run. The probe session is closed either way.
QSV_Encoder_Internal::QSV_Encoder_Internal(mfxIMPL impl, mfxVersion& version) {
  // Windows 8 is 6.2; the platform reports only the major version (10 here).
  m_bIsWindows8OrGreater = platform::OsMajorVersion() > 6;
  MFXVideoSession probe;
  mfxVersion requested = version;
  if (m_bIsWindows8OrGreater) {
    // A fresh copy for each try, because Init may write into the version it is given.
    mfxVersion ver = requested;
    if (probe.Init(impl | MFX_IMPL_VIA_D3D11, &ver) == MFX_ERR_NONE) {
      probe.QueryVersion(&version);
      probe.Close();
      m_impl = impl | MFX_IMPL_VIA_D3D11;
      m_ver = version;
      m_bUseD3D11 = true;
      return;
    }
  }
  mfxVersion ver = requested;
  if (probe.Init(impl | MFX_IMPL_VIA_D3D9, &ver) == MFX_ERR_NONE) {
    probe.QueryVersion(&version);
    probe.Close();
    m_impl = impl | MFX_IMPL_VIA_D3D9;
    m_ver = version;
    return;
  }
  m_impl = 0;
  version = mfxVersion{};
  m_ver = version;
}

// Each step needs the one before it. Surfaces are sized from the queried parameters, the SPS/PPS
// exist only after Init, and the task buffers are sized from what GetVideoParam reports. Whatever
// was made before a failing step is released by the destructor.
mfxStatus QSV_Encoder_Internal::Open(const QsvEncodeParams& pParams, int /*codec*/) {
  if (m_impl == 0) {
    // No route to a runtime was found when the object was made.
    qsv::PrintErrString(MFX_ERR_UNSUPPORTED, kUnit, 252);
    return MFX_ERR_UNSUPPORTED;
  }
  mfxStatus sts =
      qsv::Initialize(m_impl, m_ver, &m_session, &m_mfxAllocator, m_bUseD3D11, &m_pDevice);
  QSV_PRINT_RET(sts, 252);
  // Set at once so that the destructor closes the session even if a later step fails.
  m_bSessionStarted = true;

  m_pmfxENC = new (std::nothrow) MFXVideoENCODE(m_session);
  if (!m_pmfxENC) {
    qsv::PrintErrString(MFX_ERR_MEMORY_ALLOC, kUnit, 252);
    return MFX_ERR_MEMORY_ALLOC;
  }
  sts = InitParams(pParams);
  QSV_PRINT_RET(sts, 257);
  sts = m_pmfxENC->Query(&m_mfxEncParams.params, &m_mfxEncParams.params);
  QSV_PRINT_RET(sts, 261);
  sts = AllocateSurfaces();
  QSV_PRINT_RET(sts, 264);
  sts = m_pmfxENC->Init(&m_mfxEncParams.params);
  QSV_PRINT_RET(sts, 267);
  sts = GetVideoParam();
  QSV_PRINT_RET(sts, 270);
  sts = InitBitstream();
  QSV_PRINT_RET(sts, 273);
  return sts;
}

mfxStatus QSV_Encoder_Internal::InitParams(const QsvEncodeParams& pParams) {
  BuildQsvSessionParams(pParams, m_ver, m_bUseD3D11, &m_mfxEncParams);
  return m_pmfxENC->Query(&m_mfxEncParams.params, &m_mfxEncParams.params);
}

mfxStatus QSV_Encoder_Internal::AllocateSurfaces() {
  mfxFrameAllocRequest request{};
  mfxStatus sts = m_pmfxENC->QueryIOSurf(&m_mfxEncParams.params, &request);
  QSV_PRINT_RET(sts, 563);
  // Surface count is AsyncDepth plus the runtime's suggestion: depth 4 with 3 suggested gives 7.
  m_nSurfNum = static_cast<mfxU16>(m_mfxEncParams.params.AsyncDepth + request.NumFrameSuggested);
  request.Type |= MFX_MEMTYPE_FROM_ENC;
  request.NumFrameSuggested = m_nSurfNum;
  request.NumFrameMin = m_nSurfNum;
  const mfxFrameInfo& info = m_mfxEncParams.params.mfx.FrameInfo;

  if (m_bUseD3D11) {
    sts = m_mfxAllocator.Alloc(m_mfxAllocator.pthis, &request, &m_mfxResponse);
    QSV_PRINT_RET(sts, 574);
    m_bAllocated = true;
    // The allocator may hand back a different number of frames than was asked for, so that count
    // is kept.
    m_nSurfNum = m_mfxResponse.NumFrameActual;
    m_pmfxSurfaces.assign(m_nSurfNum, nullptr);
    for (mfxU16 i = 0; i < m_nSurfNum; ++i) {
      m_pmfxSurfaces[i] = new (std::nothrow) mfxFrameSurface1();
      if (!m_pmfxSurfaces[i]) return MFX_ERR_MEMORY_ALLOC;
      m_pmfxSurfaces[i]->Info = info;
      m_pmfxSurfaces[i]->Data.MemId = m_mfxResponse.mids[i];
    }
    return MFX_ERR_NONE;
  }

  // A system-memory NV12 buffer of 12 bits per pixel at a 32-aligned size. 1920×1088 gives 1920 ×
  // 1088 × 12 / 8 = 3,133,440 bytes.
  const mfxU16 width = AlignUp(request.Info.Width, 32);
  const mfxU16 height = AlignUp(request.Info.Height, 32);
  const size_t surface_bytes = static_cast<size_t>(width) * height * 12 / 8;
  m_pmfxSurfaces.assign(m_nSurfNum, nullptr);
  m_surfaceBuffers.resize(m_nSurfNum);
  for (mfxU16 i = 0; i < m_nSurfNum; ++i) {
    try {
      m_surfaceBuffers[i].assign(surface_bytes, 0);
    } catch (const std::bad_alloc&) {
      return MFX_ERR_MEMORY_ALLOC;
    }
    auto* surface = new (std::nothrow) mfxFrameSurface1();
    if (!surface) return MFX_ERR_MEMORY_ALLOC;
    m_pmfxSurfaces[i] = surface;
    surface->Info = info;
    surface->Data.Y = m_surfaceBuffers[i].data();
    // The interleaved chroma starts right after the luma plane. V is U + 1 because U and V
    // alternate byte by byte.
    surface->Data.U = surface->Data.Y + static_cast<size_t>(width) * height;
    surface->Data.V = surface->Data.U + 1;
    surface->Data.Pitch = width;
  }
  return MFX_ERR_NONE;
}

// Fetches the SPS and PPS into the 1024-byte member buffers; the runtime writes the real sizes
// back into opt. m_parameter keeps the session's actual parameters, which InitBitstream reads.
mfxStatus QSV_Encoder_Internal::GetVideoParam() {
  mfxExtCodingOptionSPSPPS opt{};
  opt.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
  opt.Header.BufferSz = sizeof(mfxExtCodingOptionSPSPPS);
  opt.SPSBuffer = m_SPSBuffer;
  opt.PPSBuffer = m_PPSBuffer;
  opt.SPSBufSize = 1024;
  opt.PPSBufSize = 1024;
  mfxExtBuffer* ext[] = {&opt.Header};
  m_parameter = mfxVideoParam{};
  m_parameter.ExtParam = ext;
  m_parameter.NumExtParam = 1;
  const mfxStatus sts = m_pmfxENC->GetVideoParam(&m_parameter);
  m_parameter.ExtParam = nullptr;  // `ext` lives on this stack only
  m_parameter.NumExtParam = 0;
  QSV_PRINT_RET(sts, 650);
  m_nSPSBufferSize = opt.SPSBufSize;
  m_nPPSBufferSize = opt.PPSBufSize;
  return sts;
}

mfxStatus QSV_Encoder_Internal::InitBitstream() {
  // One bitstream buffer per task, plus the output buffer, which trades places with a task's
  // buffer when that task is collected. All of them have the same size, for example 8,000,000
  // bytes for BufferSizeInKB 8000.
  m_nTaskPool = m_parameter.AsyncDepth;
  m_nFirstSyncTask = 0;
  const size_t bytes = static_cast<size_t>(m_parameter.mfx.BufferSizeInKB) * 1000;
  try {
    m_pTaskPool.assign(m_nTaskPool, qsv::Task());
    m_taskBuffers.assign(m_nTaskPool, std::vector<mfxU8>(bytes));
    m_outBuffer.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    qsv::PrintErrString(MFX_ERR_MEMORY_ALLOC, kUnit, 702);
    return MFX_ERR_MEMORY_ALLOC;
  }
  for (mfxU16 i = 0; i < m_nTaskPool; ++i) {
    m_pTaskPool[i].mfxBS.Data = m_taskBuffers[i].data();
    m_pTaskPool[i].mfxBS.MaxLength = static_cast<mfxU32>(bytes);
  }
  m_outBitstream = mfxBitstream{};
  m_outBitstream.Data = m_outBuffer.data();
  m_outBitstream.MaxLength = static_cast<mfxU32>(bytes);
  return MFX_ERR_NONE;
}

mfxStatus QSV_Encoder_Internal::WaitForFreeTaskAndSurface(int* task, int* surface,
                                                          mfxBitstream** pBS, int site) {
  *task = qsv::GetFreeTaskIndex(m_pTaskPool.data(), m_nTaskPool);
  *surface = qsv::GetFreeSurfaceIndex(m_pmfxSurfaces.data(), m_nSurfNum);
  // Returns without touching *pBS when a task and a surface are both free. Otherwise each round
  // waits for the ring head, frees its task and its surfaces, and looks for a surface again. Only
  // the bitstream of the last round stays in m_outBitstream.
  while (*task == MFX_ERR_NOT_FOUND || *surface == MFX_ERR_NOT_FOUND) {
    qsv::Task& oldest = m_pTaskPool[m_nFirstSyncTask];
    const mfxStatus sts = SyncTask(oldest.syncp);
    QSV_PRINT_RET(sts, site);
    // The finished bitstream goes out; the task takes the output's former
    // buffer (swapped, not copied).
    const mfxU32 length = oldest.mfxBS.DataLength;
    const mfxU32 offset = oldest.mfxBS.DataOffset;
    std::swap(m_taskBuffers[m_nFirstSyncTask], m_outBuffer);
    // The other fields, such as TimeStamp and FrameType, come from the task's bitstream. Data is
    // then pointed at the swapped-in buffer.
    m_outBitstream = oldest.mfxBS;
    m_outBitstream.Data = m_outBuffer.data();
    m_outBitstream.DataLength = length;
    m_outBitstream.DataOffset = offset;
    oldest.mfxBS.Data = m_taskBuffers[m_nFirstSyncTask].data();
    oldest.mfxBS.DataLength = 0;
    oldest.mfxBS.DataOffset = 0;
    oldest.syncp = nullptr;
    *task = m_nFirstSyncTask;
    // The ring head moves on and wraps: with 4 tasks, head 3 becomes 0.
    m_nFirstSyncTask = (m_nFirstSyncTask + 1) % m_nTaskPool;
    *pBS = &m_outBitstream;
    *surface = qsv::GetFreeSurfaceIndex(m_pmfxSurfaces.data(), m_nSurfNum);
  }
  return MFX_ERR_NONE;
}

mfxStatus QSV_Encoder_Internal::SyncTask(mfxSyncPoint syncp) {
  // MFX_WRN_IN_EXECUTION is not a finished task: its bitstream is not
  // complete until SyncOperation answers MFX_ERR_NONE.
  if (m_bDeviceFailed) return MFX_ERR_DEVICE_FAILED;
  // Waits in steps of at most 250 ms, for up to 1000 ms in all. A task that is done at 300 ms
  // answers MFX_WRN_IN_EXECUTION to the first step and MFX_ERR_NONE during the second. Each step
  // asks for at least 1 ms.
  const int64_t deadline = platform::now_ms() + kSyncWaitMs;
  for (;;) {
    const int64_t left = deadline - platform::now_ms();
    const mfxStatus sts = m_session.SyncOperation(
        syncp, static_cast<mfxU32>(std::max<int64_t>(1, std::min(left, kSyncStepMs))));
    if (sts == MFX_ERR_DEVICE_FAILED || sts == MFX_ERR_DEVICE_LOST) m_bDeviceFailed = true;
    if (sts != MFX_WRN_IN_EXECUTION) return sts;
    // A task that does not finish: the device is treated as failed, and no
    // later task of the session is waited for (the drain at the close
    // neither).
    if (platform::now_ms() >= deadline) {
      m_bDeviceFailed = true;
      return MFX_ERR_DEVICE_FAILED;
    }
  }
}

mfxStatus QSV_Encoder_Internal::Submit(int task, int surface, bool force_key) {
  // Used only when force_key is set, and then it asks for an IDR frame.
  mfxEncodeCtrl ctrl{};
  ctrl.FrameType = MFX_FRAMETYPE_IDR;
  qsv::Task& t = m_pTaskPool[task];
  const int64_t busy_deadline = platform::now_ms() + kBusyRetryMs;
  for (;;) {
    const mfxStatus sts = m_pmfxENC->EncodeFrameAsync(force_key ? &ctrl : nullptr,
                                                      m_pmfxSurfaces[surface], &t.mfxBS, &t.syncp);
    // Success and errors are returned as they stand.
    if (sts <= MFX_ERR_NONE) return sts;
    // A warning that still came with a sync point means the frame was queued.
    if (t.syncp) return MFX_ERR_NONE;
    // The busy runtime is retried every millisecond until kBusyRetryMs has passed. The warning is
    // then returned, and the frame was not submitted.
    if (sts == MFX_WRN_DEVICE_BUSY) {
      if (platform::now_ms() >= busy_deadline) return sts;
      platform::SleepMs(1);
    }
  }
}

mfxStatus QSV_Encoder_Internal::Encode(uint64_t ts, const uint8_t* pDataY, const uint8_t* pDataUV,
                                       uint32_t strideY, uint32_t strideUV, bool force_key,
                                       mfxBitstream** pBS) {
  // *pBS ends up as the bitstream collected while waiting for a free task or surface, or as null
  // when none had to be collected.
  if (!pBS) return MFX_ERR_NULL_PTR;
  *pBS = nullptr;
  if (!m_pmfxENC || m_pTaskPool.empty()) return MFX_ERR_NOT_INITIALIZED;
  int task = -1, surface_index = -1;
  mfxStatus sts = WaitForFreeTaskAndSurface(&task, &surface_index, pBS, 828);
  if (sts < MFX_ERR_NONE) return sts;

  mfxFrameSurface1* surface = m_pmfxSurfaces[surface_index];
  if (m_bUseD3D11) {
    // On the D3D11 route the surface's plane pointers are valid only between this Lock and the
    // Unlock below.
    sts = m_mfxAllocator.Lock(m_mfxAllocator.pthis, surface->Data.MemId, &surface->Data);
    QSV_PRINT_RET(sts, 863);
  }
  const mfxFrameInfo& info = surface->Info;
  const mfxU16 w = info.CropW && info.CropH ? info.CropW : info.Width;
  const mfxU16 h = info.CropW && info.CropH ? info.CropH : info.Height;
  // The pitch is stored in two halves so that it can exceed 65535.
  const size_t pitch = (static_cast<size_t>(surface->Data.PitchHigh) << 16) | surface->Data.PitchLow;
  for (mfxU16 row = 0; row < h; ++row) {
    std::memcpy(surface->Data.Y + (info.CropY + row) * pitch + info.CropX,
                pDataY + static_cast<size_t>(row) * strideY, w);
  }
  // Half as many chroma rows, each w bytes long, because U and V are interleaved in pairs of
  // bytes.
  for (mfxU16 row = 0; row < h / 2; ++row) {
    std::memcpy(surface->Data.UV + (info.CropY / 2 + row) * pitch + info.CropX,
                pDataUV + static_cast<size_t>(row) * strideUV, w);
  }
  surface->Data.TimeStamp = ts;
  if (m_bUseD3D11) {
    sts = m_mfxAllocator.Unlock(m_mfxAllocator.pthis, surface->Data.MemId, &surface->Data);
    QSV_PRINT_RET(sts, 877);
  }
  return Submit(task, surface_index, force_key);
}

mfxStatus QSV_Encoder_Internal::Encode_tex(uint64_t ts, uint32_t tex_handle, bool force_key,
                                           mfxBitstream** pBS) {
  if (!pBS) return MFX_ERR_NULL_PTR;
  *pBS = nullptr;
  if (!m_pmfxENC || m_pTaskPool.empty()) return MFX_ERR_NOT_INITIALIZED;
  int task = -1, surface_index = -1;
  mfxStatus sts = WaitForFreeTaskAndSurface(&task, &surface_index, pBS, 919);
  if (sts < MFX_ERR_NONE) return sts;
  mfxFrameSurface1* surface = m_pmfxSurfaces[surface_index];
  surface->Data.TimeStamp = ts;
  if (m_bUseD3D11) {
    // The shared texture is copied into the surface's video memory on the session's device.
    if (!m_pDevice) return MFX_ERR_NOT_INITIALIZED;
    sts = qsv::CopySharedTexture(*m_pDevice, surface->Data.MemId, tex_handle);
    QSV_PRINT_RET(sts, 941);
  }
  return Submit(task, surface_index, force_key);
}

// Waits for the queued tasks in ring order and throws away their bitstreams. It stops at the first
// task without a sync point or at the first error, and it makes at most one pass over the pool.
// After a device failure it is skipped so that the close does not wait on tasks that will not
// finish.
void QSV_Encoder_Internal::Drain() {
  if (m_bDeviceFailed) return;
  for (mfxU16 n = 0; n < m_nTaskPool; ++n) {
    qsv::Task& task = m_pTaskPool[m_nFirstSyncTask];
    if (!task.syncp) break;
    const mfxStatus sts = SyncTask(task.syncp);
    task.syncp = nullptr;
    if (sts < MFX_ERR_NONE) {
      qsv::PrintErrString(sts, kUnit, 0);
      break;
    }
    m_nFirstSyncTask = (m_nFirstSyncTask + 1) % m_nTaskPool;
  }
}

// The encoder is closed before the frames it uses are freed, and the session is closed after both.
QSV_Encoder_Internal::~QSV_Encoder_Internal() {
  if (m_pmfxENC) {
    if (!m_pTaskPool.empty()) Drain();
    m_pmfxENC->Close();
    delete m_pmfxENC;
    m_pmfxENC = nullptr;
  }
  if (m_bAllocated) m_mfxAllocator.Free(m_mfxAllocator.pthis, &m_mfxResponse);
  for (mfxFrameSurface1* surface : m_pmfxSurfaces) delete surface;
  m_pmfxSurfaces.clear();
  if (m_bSessionStarted) m_session.Close();
  // The last session on the adapter takes its device with it.
  m_pDevice.reset();
}

}  // namespace EncodeCommon
