// QSV_Encoder_Internal: one Intel Media SDK H.264 encoding session.
//
// The constructor finds the route to the GPU (D3D11 video memory, else
// system memory) and the runtime's API version; Open builds the video
// parameters from QsvEncodeParams, allocates input surfaces and output
// bitstreams and initialises the encoder; the two Encode forms submit one
// frame each and hand back a finished bitstream when the task pool is full;
// the destructor drains and closes. Errors are logged with their site
// through the calling thread's qsv::ErrorLogScope; the caller logs its own
// lines. No call waits for the device longer than 1 s (a task not done by
// then fails the device: MFX_ERR_DEVICE_FAILED, and nothing is waited for
// afterwards).
//
// Threads: one session is driven by one thread (the encode thread). The
// D3D11 device of video-memory sessions is that of the session's Intel
// adapter, shared with the other sessions on the same adapter (see
// common_utils_windows.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <mfxvideo++.h>

#include "EncodeCommon/IntelQSV11/common_utils_windows.h"

namespace EncodeCommon {

// The parameter block of a Quick Sync start (what IntelEncoder::InitParam
// writes).
struct QsvEncodeParams {
  uint16_t nTargetUsage = 0;
  uint16_t nWidth = 0;
  uint16_t nHeight = 0;
  uint16_t nAsyncDepth = 0;
  uint16_t nFpsNum = 0;
  uint16_t nFpsDen = 0;
  uint32_t nTargetBitRate = 0;  // kbps (above 65535 the session uses BRCParamMultiplier)
  uint32_t nMaxBitRate = 0;     // kbps
  uint16_t nCodecProfile = 0;
  uint16_t nRateControl = 0;
  uint16_t nAccuracy = 0;
  uint16_t nConvergence = 0;
  uint16_t nQPI = 0;
  uint16_t nQPP = 0;
  uint16_t nQPB = 0;
  uint16_t nLADepth = 0;
  uint16_t nKeyIntSec = 0;  // whole seconds between key frames (for the log)
  uint16_t nGopPicSize = 0;  // pictures between key frames; 0: nKeyIntSec × fps
  uint16_t nbFrames = 0;    // B-frames between references
  uint16_t nICQQuality = 0;
  uint16_t VideoFormat = 0;
  uint16_t VideoFullRange = 0;
  uint16_t ColourPrimaries = 0;
  uint16_t TransferCharacteristics = 0;
  uint16_t MatrixCoefficients = 0;
  uint32_t FourCC = 0;
  bool bMBBRC = false;
  bool bCQM = false;
  bool video_fmt_10bit = false;
};

// The H.264 video parameters of a session, with the extension buffers they
// point at (owned here, so the record can be copied only with care: Attach()
// points the parameters at this object's own buffers).
struct QsvSessionParams {
  mfxVideoParam params{};
  mfxExtCodingOption2 co2{};
  mfxExtVideoSignalInfo vsi{};
  std::vector<mfxExtBuffer*> ext;
  bool has_co2 = false;
  void Attach();
};

// The parameters of Open's parameter step, without a session: the runtime
// version decides whether mfxExtCodingOption2 is attached (1.8 and later 1.x).
// Rates and buffer sizes that do not fit the 16-bit fields (TargetKbps,
// MaxKbps, BufferSizeInKB = 2 × target, InitialDelayInKB = target) are
// divided by the smallest BRCParamMultiplier that makes them fit.
void BuildQsvSessionParams(const QsvEncodeParams& pParams, mfxVersion version, bool use_d3d11,
                           QsvSessionParams* out);

class QSV_Encoder_Internal {
 public:
  // impl: MFX_IMPL_HARDWARE, _HARDWARE2, _HARDWARE3 or _HARDWARE4. `version`
  // is overwritten with the runtime's version (0.0 when no route works).
  QSV_Encoder_Internal(mfxIMPL impl, mfxVersion& version);
  ~QSV_Encoder_Internal();
  QSV_Encoder_Internal(const QSV_Encoder_Internal&) = delete;
  QSV_Encoder_Internal& operator=(const QSV_Encoder_Internal&) = delete;

  // codec 0: H.264, the only one.
  mfxStatus Open(const QsvEncodeParams& pParams, int codec);

  // Submits the frame in the two planes (row lengths in bytes). *pBS is the
  // finished bitstream of an earlier frame when one was collected, else null.
  mfxStatus Encode(uint64_t ts, const uint8_t* pDataY, const uint8_t* pDataUV,
                   uint32_t strideY, uint32_t strideUV, bool force_key, mfxBitstream** pBS);
  // Submits the NV12 texture shared by `tex_handle` (video memory: copied
  // into the surface; system memory: no pixels reach the surface).
  mfxStatus Encode_tex(uint64_t ts, uint32_t tex_handle, bool force_key, mfxBitstream** pBS);

  const uint8_t* sps() const { return m_SPSBuffer; }
  const uint8_t* pps() const { return m_PPSBuffer; }
  uint16_t sps_size() const { return m_nSPSBufferSize; }
  uint16_t pps_size() const { return m_nPPSBufferSize; }
  bool use_d3d11() const { return m_bUseD3D11; }
  // The device a video-memory session runs on (null otherwise).
  const qsv::HWDevice* device() const { return m_pDevice.get(); }
  mfxIMPL impl() const { return m_impl; }
  mfxVersion version() const { return m_ver; }
  const mfxVideoParam& queried_params() const { return m_parameter; }

 private:
  mfxStatus InitParams(const QsvEncodeParams& pParams);
  mfxStatus AllocateSurfaces();
  mfxStatus GetVideoParam();
  mfxStatus InitBitstream();
  // Frees a task and a surface, collecting finished bitstreams into
  // m_outBitstream as needed.
  mfxStatus WaitForFreeTaskAndSurface(int* task, int* surface, mfxBitstream** pBS, int site);
  mfxStatus Submit(int task, int surface, bool force_key);
  // Waits for the task (MFX_WRN_IN_EXECUTION is waited through, up to 1 s,
  // then MFX_ERR_DEVICE_FAILED); its final status.
  mfxStatus SyncTask(mfxSyncPoint syncp);
  void Drain();

  mfxIMPL m_impl = 0;
  mfxVersion m_ver{};
  MFXVideoSession m_session;
  mfxFrameAllocator m_mfxAllocator{};
  QsvSessionParams m_mfxEncParams;
  mfxFrameAllocResponse m_mfxResponse{};
  bool m_bAllocated = false;
  mfxU16 m_nSurfNum = 0;
  std::vector<mfxFrameSurface1*> m_pmfxSurfaces;
  std::vector<std::vector<mfxU8>> m_surfaceBuffers;  // system memory only
  MFXVideoENCODE* m_pmfxENC = nullptr;
  mfxU8 m_SPSBuffer[1024] = {};
  mfxU8 m_PPSBuffer[1024] = {};
  mfxU16 m_nSPSBufferSize = 1024;
  mfxU16 m_nPPSBufferSize = 1024;
  mfxVideoParam m_parameter{};
  // The device of a video-memory session; let go in the destructor after
  // the surfaces and the session.
  std::shared_ptr<qsv::HWDevice> m_pDevice;
  mfxU16 m_nTaskPool = 0;
  std::vector<qsv::Task> m_pTaskPool;
  std::vector<std::vector<mfxU8>> m_taskBuffers;
  int m_nFirstSyncTask = 0;
  mfxBitstream m_outBitstream{};
  std::vector<mfxU8> m_outBuffer;
  bool m_bUseD3D11 = false;
  bool m_bIsWindows8OrGreater = false;
  bool m_bSessionStarted = false;
  bool m_bDeviceFailed = false;  // a task failed or did not finish: nothing more is waited for
};

}  // namespace EncodeCommon
