// The process-wide state of the software layer: the simulated adapter list
// and the table of shared texture handles, and the DXGI adapter and factory
// objects over the list. Internal to libcastvault_d3d11.so.
//
// Threads: every member function of Registry is thread-safe (one mutex).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/d3d11/ComObject.h"

namespace d3d11sw {

struct Surface;

class Registry {
 public:
  // Made once and never destroyed, so that objects released late in process
  // teardown still find it.
  static Registry& Get();

  // The current list; read from CASTVAULT_SIM_ADAPTERS on the first call
  // when the program never set one.
  SimulatedAdapterList Adapters();
  void SetAdapters(SimulatedAdapterList list);

  // Gives the surface a fresh nonzero handle and publishes it.
  void Share(const std::shared_ptr<Surface>& surface);
  // The live surface published under `handle`, or null.
  std::shared_ptr<Surface> FindShared(HANDLE handle);
  void Unshare(HANDLE handle);

 private:
  Registry() = default;

  std::mutex mutex_;
  bool adapters_loaded_ = false;                               // guarded by mutex_
  SimulatedAdapterList list_;                                  // guarded by mutex_
  std::unordered_map<HANDLE, std::weak_ptr<Surface>> shared_;  // guarded by mutex_
  HANDLE next_handle_ = 0x100;                                 // guarded by mutex_
};

// One simulated adapter as DXGI hands it out. Immutable.
class Adapter final : public ComObject<IDXGIAdapter3> {
 public:
  explicit Adapter(SimulatedAdapter info) : info_(std::move(info)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override;
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override;
  HRESULT QueryVideoMemoryInfo(UINT node_index, DXGI_MEMORY_SEGMENT_GROUP group,
                               DXGI_QUERY_VIDEO_MEMORY_INFO* info) override;

  const SimulatedAdapter& info() const { return info_; }

 private:
  const SimulatedAdapter info_;
};

}  // namespace d3d11sw
