// The simulated graphics adapters of the software Direct3D 11 layer.
//
// A process-wide list, set with d3d11sw::SetSimulatedAdapters() or, when that
// was never called, read once on first use from the environment variable
// CASTVAULT_SIM_ADAPTERS (the form other processes, such as the demo and the
// probes, get it in). A malformed value gives no adapters and one line on
// standard error. With no adapter, device creation fails.
//
// Text form (also in README.md): entries separated by ';', each a list of
// key=value fields separated by ','. An adapter entry:
//
//   vendor=0x10DE,device=0x2484,name=NVIDIA GeForce RTX 3070,luid=0x1001,budget=0
//
//   vendor   required; hexadecimal (optional 0x), up to 0xFFFF
//   name     required unless vendor is 0x1414 (then "Microsoft Basic Render
//            Driver"); UTF-8, 1 to 127 characters, no ',' or ';'
//   device   hexadecimal up to 0xFFFF; default 0
//   luid     LUID low part, hexadecimal up to 0xFFFFFFFF; 0 or absent:
//            assigned when the list is set (0x1000 + position, moved on past
//            LUIDs already taken, so one list gives the same LUIDs in every
//            process)
//   budget   non-local video memory budget in bytes (decimal, or hexadecimal
//            with 0x), what IDXGIAdapter3::QueryVideoMemoryInfo reports for
//            DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL; default 0
//   vram     dedicated video memory in bytes, as budget; default 0
//   adapter3 1 (default) or 0: whether the adapter offers IDXGIAdapter3
//   create   ok (default) or fail: D3D11CreateDevice on this adapter fails
//            with E_FAIL (a broken driver)
//   video    1 (default) or 0: whether its devices offer ID3D11VideoDevice
//            and their contexts ID3D11VideoContext (a driver without a
//            video processor)
//   gpudelay milliseconds (0 to 1000) by which the GPU of its devices lags
//            behind the CPU: work submitted at t runs at t + gpudelay;
//            default: the environment variable CASTVAULT_SIM_GPU_DELAY_MS
//            (read when a device is created), else 0
//
// A list entry holds only list-wide switches:
//
//   factory6=0        the DXGI factory does not offer IDXGIFactory6 (default 1)
//
// Blanks around keys and values are ignored, and so are empty entries (the
// empty text is an empty list). Unknown or repeated keys, a value out of
// range, and two adapters with the same given LUID make the text malformed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/d3d11/WinTypes.h"

#define D3D11SW_API __attribute__((visibility("default")))

namespace d3d11sw {

constexpr UINT kMicrosoftVendorId = 0x1414;
constexpr wchar_t kMicrosoftBasicRenderDriver[] = L"Microsoft Basic Render Driver";

struct SimulatedAdapter {
  std::wstring description;
  UINT vendor_id = 0;
  UINT device_id = 0;
  // {0, 0}: assigned when the list is set (see above).
  LUID luid{0, 0};
  uint64_t dedicated_video_memory = 0;
  uint64_t non_local_memory_budget = 0;
  bool offers_adapter3 = true;
  bool device_creation_fails = false;
  bool has_video_device = true;
  // -1: CASTVAULT_SIM_GPU_DELAY_MS when a device is made (0 when unset).
  int gpu_delay_ms = -1;
};

struct SimulatedAdapterList {
  std::vector<SimulatedAdapter> adapters;
  bool offers_factory6 = true;
};

// Replaces the process-wide list (the environment is then ignored). Devices
// and factories made before keep the adapters they were made with.
D3D11SW_API void SetSimulatedAdapterList(const SimulatedAdapterList& list);
// The same, with the list-wide switches at their defaults.
D3D11SW_API void SetSimulatedAdapters(const std::vector<SimulatedAdapter>& adapters);
// The current list, LUIDs assigned.
D3D11SW_API SimulatedAdapterList GetSimulatedAdapterList();
D3D11SW_API std::vector<SimulatedAdapter> GetSimulatedAdapters();

// Parses the text form. On success *list holds the entries in order (luid
// {0, 0} where not given); on a malformed text it is reset to an empty list,
// *error (when given) says why, and the result is false.
D3D11SW_API bool ParseSimulatedAdapters(const std::string& text, SimulatedAdapterList* list,
                                        std::string* error = nullptr);

}  // namespace d3d11sw
