// Media SDK plumbing of the Quick Sync session: session start on the chosen
// route, the D3D11 devices of video-memory sessions with their frame
// allocator and texture copy, the task and surface pools, and the error
// texts (logged through the calling thread's ErrorLogScope).
//
// Devices: one per Intel adapter, made on the adapter that the session's
// implementation number means (MFX_IMPL_HARDWARE the first Intel adapter,
// _HARDWARE2 the second, ... in DXGI order, as the Media SDK counts them),
// shared by every video-memory session on that adapter and released with the
// last of them. A session on another Intel adapter gets that adapter's own
// device.
//
// Threads: one session is driven by one thread. The table of devices is
// shared by every session of the process and guarded by one mutex of this
// unit (g_deviceMutex in the .cpp); each device has multithread protection
// on, as sessions on one adapter may run on several threads.
#pragma once

#include <cstdint>
#include <memory>

#include <mfxvideo++.h>

#include "castvault/ILog.h"
#include "platform/d3d11/D3D11.h"

namespace EncodeCommon {
namespace qsv {

// One encode task: an output bitstream and the sync point of the frame
// encoding into it (null: the task is free).
struct Task {
  mfxBitstream mfxBS{};
  mfxSyncPoint syncp = nullptr;
};

// Logs the text of `status` with the unit name and site at level 4 to the
// ILog of the calling thread's ErrorLogScope ("Device operation failure.
// QSV_Encoder_Internal 828"); without a scope the text is dropped. Nothing
// is printed on standard output or error.
void PrintErrString(int status, const char* unit, int site);

// For its lifetime, PrintErrString on this thread logs to `log` (scopes nest;
// the previous one comes back at the end). The encoder opens one around each
// call into its session.
class ErrorLogScope {
 public:
  explicit ErrorLogScope(ILog* log);
  ~ErrorLogScope();
  ErrorLogScope(const ErrorLogScope&) = delete;
  ErrorLogScope& operator=(const ErrorLogScope&) = delete;

 private:
  ILog* previous_;
};

#define QSV_PRINT_RET(status, site)                                   \
  do {                                                                \
    const mfxStatus qsv_status_ = (status);                           \
    if (qsv_status_ < MFX_ERR_NONE) {                                 \
      ::EncodeCommon::qsv::PrintErrString(qsv_status_, kUnit, (site)); \
      return qsv_status_;                                             \
    }                                                                 \
  } while (0)

// The D3D11 device of one Intel adapter, shared by the video-memory sessions
// on it. Immutable once made; the context is used under the device's
// multithread protection.
struct HWDevice {
  LUID luid{};
  int adapter_number = 0;  // among the Intel adapters
  d3d11sw::ComPtr<ID3D11Device> device;
  d3d11sw::ComPtr<ID3D11DeviceContext> context;
};

// Starts `session` with `impl` and `version`. Video memory (`use_d3d11`):
// the device of the Intel adapter that `impl` means is taken (made if no
// session holds it yet) into *device, given to the session as its D3D11
// device, and `allocator` (filled here, working on that device) is
// installed. The caller keeps *device until the session and its surfaces
// are gone.
mfxStatus Initialize(mfxIMPL impl, mfxVersion version, MFXVideoSession* session,
                     mfxFrameAllocator* allocator, bool use_d3d11,
                     std::shared_ptr<HWDevice>* device);

// The device of the Intel adapter `impl` means: the one sessions hold, or a
// new one; null when that adapter does not exist or no device can be made.
std::shared_ptr<HWDevice> AcquireHWDevice(mfxIMPL impl);
// The devices held by sessions now (for tests).
size_t OpenHWDeviceCount();
// The device that sessions hold on the `adapter_number`-th Intel adapter,
// or null.
std::shared_ptr<HWDevice> OpenHWDevice(int adapter_number);

// Copies the NV12 texture shared by `share_handle` into the surface texture
// behind `mid` on `device`, waiting for the copy at most 1000 ms.
mfxStatus CopySharedTexture(const HWDevice& device, mfxMemId mid, uint32_t share_handle);

// Index of the first free task / surface, or -1 (MFX_ERR_NOT_FOUND).
int GetFreeTaskIndex(const Task* tasks, mfxU16 count);
int GetFreeSurfaceIndex(mfxFrameSurface1* const* surfaces, mfxU16 count);

}  // namespace qsv
}  // namespace EncodeCommon
