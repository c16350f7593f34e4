// Media SDK plumbing of the Quick Sync session: session start on the chosen
// route, the process-wide D3D11 device of video-memory sessions with its
// frame allocator and texture copy, the task and surface pools, and the
// printed error texts.
//
// Threads: one session is driven by one thread. The process-wide device,
// event query and the count of open encoders are shared by every session of
// the process and guarded by one mutex of this unit (g_deviceMutex in the
// .cpp); the device itself has multithread protection on.
#pragma once

#include <cstdint>

#include <mfxvideo++.h>

#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {
namespace qsv {

// One encode task: an output bitstream and the sync point of the frame
// encoding into it (null: the task is free).
struct Task {
  mfxBitstream mfxBS{};
  mfxSyncPoint syncp = nullptr;
};

// Prints the text of `status` with the unit name and site on standard
// output (nothing for 0 beyond its own text).
void PrintErrString(int status, const char* unit, int site);

#define QSV_PRINT_RET(status, site)                                   \
  do {                                                                \
    const mfxStatus qsv_status_ = (status);                           \
    if (qsv_status_ < MFX_ERR_NONE) {                                 \
      ::EncodeCommon::qsv::PrintErrString(qsv_status_, kUnit, (site)); \
      return qsv_status_;                                             \
    }                                                                 \
  } while (0)

// Starts `session` with `impl` and `version`. Video memory (`use_d3d11`):
// the process-wide D3D11 device on the Intel adapter of the session's
// implementation is made if none exists yet, given to the session as its
// D3D11 device and `allocator` (filled here) is installed.
mfxStatus Initialize(mfxIMPL impl, mfxVersion version, MFXVideoSession* session,
                     mfxFrameAllocator* allocator, bool use_d3d11);

// The process-wide device of video-memory sessions (made by Initialize).
mfxStatus CreateHWDevice(mfxSession session);
void CleanupHWDevice();
ID3D11Device* HWDevice();

// Counting of open encoders; the last one closing releases the device.
void EncoderOpened();
void EncoderClosed(bool video_memory);
// Releases the device when no encoder is open (after a failed Open).
void ReleaseDeviceIfUnused();

// Copies the NV12 texture shared by `share_handle` into the surface texture
// behind `mid`, waiting for the copy at most 1000 ms.
mfxStatus CopySharedTexture(mfxMemId mid, uint32_t share_handle);

// Index of the first free task / surface, or -1 (MFX_ERR_NOT_FOUND).
int GetFreeTaskIndex(const Task* tasks, mfxU16 count);
int GetFreeSurfaceIndex(mfxFrameSurface1* const* surfaces, mfxU16 count);

}  // namespace qsv
}  // namespace EncodeCommon
