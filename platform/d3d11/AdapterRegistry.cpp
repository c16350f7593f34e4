// The adapter registry: the simulated adapter list, shared handles, and the
// DXGI factory and adapters over the list.
#include "platform/d3d11/AdapterRegistry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

#include "platform/d3d11/Device.h"

namespace d3d11sw {
namespace {

constexpr size_t kMaxDescriptionChars = 127;  // DXGI_ADAPTER_DESC keeps a terminator
constexpr UINT kFirstAutoLuid = 0x1000;
constexpr char kAdaptersVariable[] = "CASTVAULT_SIM_ADAPTERS";

bool LuidTaken(const std::vector<SimulatedAdapter>& adapters, const LUID& luid) {
  return std::any_of(adapters.begin(), adapters.end(), [&](const SimulatedAdapter& a) {
    return a.luid.LowPart == luid.LowPart && a.luid.HighPart == luid.HighPart;
  });
}

// Deterministic, so that every process given the same list agrees.
void AssignLuids(std::vector<SimulatedAdapter>* adapters) {
  // A nonzero LUID is kept; a zero one gets 0x1000 plus its index, stepped past values in use and
  // past a zero low part. With three adapters where the second already has {0x1002, 0}, the first
  // gets 0x1000 and the third tries 0x1002, finds it taken and gets 0x1003.
  for (size_t i = 0; i < adapters->size(); ++i) {
    LUID& luid = (*adapters)[i].luid;
    if (luid.LowPart != 0 || luid.HighPart != 0) continue;
    LUID candidate{kFirstAutoLuid + static_cast<UINT>(i), 0};
    while (candidate.LowPart == 0 || LuidTaken(*adapters, candidate)) ++candidate.LowPart;
    luid = candidate;
  }
}

// 0 discrete, 1 integrated Intel, 2 the Microsoft software adapter.
int PerformanceGroup(const SimulatedAdapter& adapter) {
  // Vendor 0x8086 counts as integrated only with a zero non-local budget; any other adapter is
  // group 0.
  if (adapter.vendor_id == kMicrosoftVendorId) return 2;
  if (adapter.vendor_id == 0x8086 && adapter.non_local_memory_budget == 0) return 1;
  return 0;
}

// Holds its own copy of the list taken at creation, so a later SetAdapters does not change what an
// existing factory enumerates.
class Factory final : public ComObject<IDXGIFactory6> {
 public:
  explicit Factory(SimulatedAdapterList list) : list_(std::move(list)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    // IDXGIFactory6 is handed out only when the list offers it; the caller then gets NoInterface's
    // result.
    if (riid == IID_IUnknown || riid == IID_IDXGIObject || riid == IID_IDXGIFactory ||
        riid == IID_IDXGIFactory1 || (riid == IID_IDXGIFactory6 && list_.offers_factory6)) {
      return Hand(static_cast<IDXGIFactory6*>(this), object);
    }
    return NoInterface(object);
  }

  HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    return EnumInOrder(index, DXGI_GPU_PREFERENCE_UNSPECIFIED, IID_IDXGIAdapter,
                       reinterpret_cast<void**>(adapter));
  }

  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    return EnumInOrder(index, DXGI_GPU_PREFERENCE_UNSPECIFIED, IID_IDXGIAdapter1,
                       reinterpret_cast<void**>(adapter));
  }

  HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid,
                                     void** adapter) override {
    return EnumInOrder(index, preference, riid, adapter);
  }

 private:
  HRESULT EnumInOrder(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid, void** adapter) {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    // The order is rebuilt on every call from the factory's list.
    std::vector<const SimulatedAdapter*> order;
    for (const SimulatedAdapter& a : list_.adapters) order.push_back(&a);
    switch (preference) {
      case DXGI_GPU_PREFERENCE_UNSPECIFIED:
        break;
      case DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE:
        // A stable sort keeps list order within a group: [integrated Intel, discrete, software]
        // gives discrete, Intel, software here, and Intel, discrete, software under minimum power.
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
          return PerformanceGroup(*a) < PerformanceGroup(*b);
        });
        break;
      case DXGI_GPU_PREFERENCE_MINIMUM_POWER: {
        // Integrated first, then discrete, then software.
        constexpr int kPowerRank[] = {1, 0, 2};
        std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) {
          return kPowerRank[PerformanceGroup(*a)] < kPowerRank[PerformanceGroup(*b)];
        });
        break;
      }
      // An unknown preference fails before the index is checked.
      default:
        return E_INVALIDARG;
    }
    // An index past the end leaves *adapter null.
    if (index >= order.size()) return DXGI_ERROR_NOT_FOUND;
    ComPtr<IDXGIAdapter> made;
    // bad_alloc becomes E_OUTOFMEMORY instead of leaving the COM call as an exception.
    try {
      made.Attach(new Adapter(*order[index]));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return made->QueryInterface(riid, adapter);
  }

  const SimulatedAdapterList list_;
};

}  // namespace

Registry& Registry::Get() {
  // Made with new and never deleted, so it stays usable during static destruction.
  static Registry* registry = new Registry;
  return *registry;
}

SimulatedAdapterList Registry::Adapters() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The environment variable is read once, on the first call, and never if SetAdapters ran first;
  // later changes to the environment are not seen.
  if (!adapters_loaded_) {
    adapters_loaded_ = true;
    const char* text = std::getenv(kAdaptersVariable);
    std::string error;
    if (text && !ParseSimulatedAdapters(text, &list_, &error)) {
      std::fprintf(stderr, "castvault_d3d11: %s is malformed (%s); no adapters are simulated\n",
                   kAdaptersVariable, error.c_str());
    }
    AssignLuids(&list_.adapters);
  }
  // Returns a copy taken under the lock, so callers never share the registry's list.
  return list_;
}

void Registry::SetAdapters(SimulatedAdapterList list) {
  // Done before locking because it only touches the caller's copy.
  AssignLuids(&list.adapters);
  std::lock_guard<std::mutex> lock(mutex_);
  // Marking the list loaded keeps the environment variable from replacing a list set here.
  adapters_loaded_ = true;
  list_ = std::move(list);
}

void Registry::Share(const std::shared_ptr<Surface>& surface) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles step by 4 from next_handle_, skipping 0 and any handle in use: if next_handle_ is 8
  // and 8 is taken, the surface gets 12 and the next search starts at 16.
  HANDLE handle = next_handle_;
  while (handle == 0 || shared_.count(handle) != 0) handle += 4;
  next_handle_ = handle + 4;
  surface->shared_handle = handle;
  shared_.emplace(handle, surface);
}

std::shared_ptr<Surface> Registry::FindShared(HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shared_.find(handle);
  // The registry keeps no surface alive: once the last owner drops it, the lookup gives null even
  // if Unshare was never called.
  return it == shared_.end() ? nullptr : it->second.lock();
}

void Registry::Unshare(HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing a handle that is not shared does nothing.
  shared_.erase(handle);
}

HRESULT Adapter::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  // IDXGIAdapter2 and IDXGIAdapter3 are offered only when the simulated adapter says so.
  if (riid == IID_IUnknown || riid == IID_IDXGIObject || riid == IID_IDXGIAdapter ||
      riid == IID_IDXGIAdapter1 ||
      ((riid == IID_IDXGIAdapter2 || riid == IID_IDXGIAdapter3) && info_.offers_adapter3)) {
    return Hand(static_cast<IDXGIAdapter3*>(this), object);
  }
  return NoInterface(object);
}

HRESULT Adapter::GetDesc(DXGI_ADAPTER_DESC* desc) {
  if (!desc) return E_INVALIDARG;
  // Built from GetDesc1 so that both descriptions agree; Flags has no field here and is dropped.
  DXGI_ADAPTER_DESC1 full{};
  GetDesc1(&full);
  *desc = DXGI_ADAPTER_DESC{};
  std::copy(std::begin(full.Description), std::end(full.Description), desc->Description);
  desc->VendorId = full.VendorId;
  desc->DeviceId = full.DeviceId;
  desc->DedicatedVideoMemory = full.DedicatedVideoMemory;
  desc->AdapterLuid = full.AdapterLuid;
  return S_OK;
}

HRESULT Adapter::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
  if (!desc) return E_INVALIDARG;
  *desc = DXGI_ADAPTER_DESC1{};
  // A longer description is cut to 127 characters, leaving room for the terminator in the
  // 128-character array.
  const size_t chars = std::min(info_.description.size(), kMaxDescriptionChars);
  std::copy_n(info_.description.data(), chars, desc->Description);
  desc->Description[chars] = L'\0';
  desc->VendorId = info_.vendor_id;
  desc->DeviceId = info_.device_id;
  desc->DedicatedVideoMemory = static_cast<size_t>(info_.dedicated_video_memory);
  desc->AdapterLuid = info_.luid;
  // Only the Microsoft vendor id is reported as a software adapter.
  desc->Flags =
      info_.vendor_id == kMicrosoftVendorId ? DXGI_ADAPTER_FLAG_SOFTWARE : DXGI_ADAPTER_FLAG_NONE;
  return S_OK;
}

HRESULT Adapter::QueryVideoMemoryInfo(UINT node_index, DXGI_MEMORY_SEGMENT_GROUP group,
                                      DXGI_QUERY_VIDEO_MEMORY_INFO* info) {
  // Only node 0 exists.
  if (!info || node_index != 0) return DXGI_ERROR_INVALID_CALL;
  *info = DXGI_QUERY_VIDEO_MEMORY_INFO{};
  switch (group) {
    case DXGI_MEMORY_SEGMENT_GROUP_LOCAL:
      info->Budget = info_.dedicated_video_memory;
      break;
    case DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL:
      info->Budget = info_.non_local_memory_budget;
      break;
    default:
      return DXGI_ERROR_INVALID_CALL;
  }
  // Half the budget may be reserved: an 8 GiB budget gives 4 GiB.
  info->AvailableForReservation = info->Budget / 2;
  return S_OK;
}

// Both setters go through SetAdapters, so LUIDs are assigned either way.
void SetSimulatedAdapterList(const SimulatedAdapterList& list) { Registry::Get().SetAdapters(list); }

void SetSimulatedAdapters(const std::vector<SimulatedAdapter>& adapters) {
  SimulatedAdapterList list;
  list.adapters = adapters;
  Registry::Get().SetAdapters(std::move(list));
}

SimulatedAdapterList GetSimulatedAdapterList() { return Registry::Get().Adapters(); }

std::vector<SimulatedAdapter> GetSimulatedAdapters() { return Registry::Get().Adapters().adapters; }

}  // namespace d3d11sw

HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  d3d11sw::ComPtr<IUnknown> created;
  try {
    // Each call builds a factory over the list as it stands now; factories made earlier keep their
    // own copy.
    created.Attach(static_cast<IDXGIFactory6*>(
        new d3d11sw::Factory(d3d11sw::Registry::Get().Adapters())));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return created->QueryInterface(riid, factory);
}
