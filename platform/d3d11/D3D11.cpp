// The software Direct3D 11 / DXGI layer: simulated adapters, devices with an
// immediate context, and BGRA / NV12 textures in system memory, shareable
// between the devices of the process by handle.
#include "platform/d3d11/D3D11.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace d3d11sw {
namespace {

// Largest width or height SupportedDesc accepts; at this size a BGRA texture is 16384 * 4 * 16384
// bytes, which the size_t products in CreateTexture2D hold.
constexpr UINT kMaxTextureSide = 16384;
// ParseEntry refuses descriptions longer than this many decoded characters, and GetDesc also cuts
// to it, so index 127 of the 128-character array is always free for the terminator.
constexpr size_t kMaxDescriptionChars = 127;  // DXGI_ADAPTER_DESC keeps a terminator
// An adapter without a LUID at list position i first tries LowPart 0x1000 + i, so the result
// depends only on the list.
constexpr UINT kFirstAutoLuid = 0x1000;
// Read once, by the first Registry::Adapters call that finds no list loaded yet.
constexpr char kAdaptersVariable[] = "CASTVAULT_SIM_ADAPTERS";

// The pixels of a texture. Several texture objects (one per device that
// opened a shared handle) may hold the same surface.
struct Surface {
  // A copy of the description the texture was created with; every texture opened over this surface
  // reports it.
  D3D11_TEXTURE2D_DESC desc{};
  // Tightly packed: the value from RowBytes, with no padding between rows.
  UINT row_pitch = 0;
  // RowCount rows of row_pitch bytes; for NV12 the interleaved UV rows follow the Y rows directly.
  std::vector<uint8_t> bytes;
  HANDLE shared_handle = 0;  // set once, before the surface is published

  // Taken by Map, Unmap and CopyResource, and shared by every texture over this surface.
  std::mutex mutex;
  // A single flag per surface, so a map through any texture over these pixels blocks a second map
  // through any other.
  bool mapped = false;  // guarded by mutex

  // Removes the handle from the registry once the last texture over the surface is gone, which is
  // what ends the handle's life.
  ~Surface();
};

// Process-wide state. Made once and never destroyed, so that objects released
// late in process teardown still find it.
class Registry {
 public:
  // The pointer is leaked on purpose so the registry is never destroyed; the function-local static
  // makes the first construction thread-safe.
  static Registry& Get() {
    static Registry* registry = new Registry;
    return *registry;
  }

  // Returns a copy. Without the variable the list is empty; a malformed text also leaves it empty,
  // because ParseSimulatedAdapters fills its output only on success.
  std::vector<SimulatedAdapter> Adapters() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!adapters_loaded_) {
      adapters_loaded_ = true;
      const char* text = std::getenv(kAdaptersVariable);
      if (text && !ParseSimulatedAdapters(text, &adapters_)) {
        std::fprintf(stderr, "castvault_d3d11: %s is malformed; no adapters are simulated\n",
                     kAdaptersVariable);
      }
      // Runs on the loaded list even when it is empty or came from a failed parse.
      AssignLuids(&adapters_);
    }
    return adapters_;
  }

  // LUIDs are assigned on the caller's copy before the lock is taken; setting adapters_loaded_
  // means the environment is never read afterwards.
  void SetAdapters(std::vector<SimulatedAdapter> adapters) {
    AssignLuids(&adapters);
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_loaded_ = true;
    adapters_ = std::move(adapters);
  }

  // Gives the surface a fresh handle and publishes it.
  void Share(const std::shared_ptr<Surface>& surface) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handles go up in steps of 4 from 0x100 (0x100, 0x104, ...), skipping 0 and any handle still
    // in use, so a wrapped counter cannot reuse a live one.
    HANDLE handle = next_handle_;
    while (handle == 0 || shared_.count(handle) != 0) handle += 4;
    next_handle_ = handle + 4;
    // Set before the surface is added to the map, so FindShared never returns a surface whose
    // handle is not yet known.
    surface->shared_handle = handle;
    shared_.emplace(handle, surface);
  }

  // Null for an unknown handle, and also for a surface whose last owner is being destroyed but has
  // not yet unshared, because the weak_ptr no longer locks.
  std::shared_ptr<Surface> FindShared(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shared_.find(handle);
    return it == shared_.end() ? nullptr : it->second.lock();
  }

  void Unshare(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.erase(handle);
  }

 private:
  Registry() = default;

  // Compares both LUID parts; an entry still at {0, 0} never matches a candidate, because
  // candidates have a nonzero LowPart.
  static bool LuidTaken(const std::vector<SimulatedAdapter>& adapters, const LUID& luid) {
    return std::any_of(adapters.begin(), adapters.end(), [&](const SimulatedAdapter& a) {
      return a.luid.LowPart == luid.LowPart && a.luid.HighPart == luid.HighPart;
    });
  }

  // Deterministic, so that every process given the same list agrees.
  static void AssignLuids(std::vector<SimulatedAdapter>* adapters) {
    // Entries that arrive with a nonzero LUID keep it. Example for [auto, auto, given 0x1001]:
    // entry 0 gets 0x1000; entry 1 tries 0x1001, finds it taken and gets 0x1002.
    for (size_t i = 0; i < adapters->size(); ++i) {
      LUID& luid = (*adapters)[i].luid;
      if (luid.LowPart != 0 || luid.HighPart != 0) continue;
      LUID candidate{kFirstAutoLuid + static_cast<UINT>(i), 0};
      while (candidate.LowPart == 0 || LuidTaken(*adapters, candidate)) ++candidate.LowPart;
      luid = candidate;
    }
  }

  std::mutex mutex_;
  bool adapters_loaded_ = false;                // guarded by mutex_
  std::vector<SimulatedAdapter> adapters_;      // guarded by mutex_
  // Weak references, so the registry never keeps pixels alive; the entry is erased by ~Surface.
  std::unordered_map<HANDLE, std::weak_ptr<Surface>> shared_;  // guarded by mutex_
  HANDLE next_handle_ = 0x100;                  // guarded by mutex_
};

Surface::~Surface() {
  if (shared_handle != 0) Registry::Get().Unshare(shared_handle);
}

// The QueryInterface pattern: the caller receives its own counted reference.
template <typename Interface>
HRESULT Hand(Interface* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

// Clears the out pointer as well, so a failed query never leaves a stale value for the caller.
HRESULT NoInterface(void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}

// Reference counting shared by every object but the immediate context.
template <typename... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  UINT AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  UINT Release() override {
    const UINT left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<UINT> refs_{1};
};

class Adapter final : public ComObject<IDXGIAdapter> {
 public:
  // Holds its own copy of the adapter entry; every EnumAdapters call or default device creation
  // makes a new Adapter object.
  explicit Adapter(SimulatedAdapter info) : info_(std::move(info)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IDXGIObject || riid == IID_IDXGIAdapter) {
      return Hand(static_cast<IDXGIAdapter*>(this), object);
    }
    return NoInterface(object);
  }

  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = DXGI_ADAPTER_DESC{};
    // Example: a 200-character description is cut to 127 characters and the terminator is written
    // at index 127.
    const size_t chars = std::min(info_.description.size(), kMaxDescriptionChars);
    std::copy_n(info_.description.data(), chars, desc->Description);
    desc->Description[chars] = L'\0';
    desc->VendorId = info_.vendor_id;
    desc->DeviceId = info_.device_id;
    desc->DedicatedVideoMemory = info_.dedicated_video_memory;
    desc->AdapterLuid = info_.luid;
    return S_OK;
  }

 private:
  const SimulatedAdapter info_;
};

class Factory final : public ComObject<IDXGIFactory1> {
 public:
  // A snapshot of the list: later SetSimulatedAdapters calls do not change what this factory
  // enumerates.
  explicit Factory(std::vector<SimulatedAdapter> adapters) : adapters_(std::move(adapters)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IDXGIObject || riid == IID_IDXGIFactory1) {
      return Hand(static_cast<IDXGIFactory1*>(this), object);
    }
    return NoInterface(object);
  }

  HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    *adapter = new Adapter(adapters_[index]);
    return S_OK;
  }

 private:
  const std::vector<SimulatedAdapter> adapters_;
};

class Device;
class Texture;

// The immediate context lives inside its device and counts on the device's
// reference count, so that holding either keeps both.
class Context final : public ID3D11DeviceContext {
 public:
  // Holds no count of its own; its AddRef and Release go to the device that contains it.
  explicit Context(Device& device) : device_(device) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context() = default;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  UINT AddRef() override;
  UINT Release() override;
  void GetDevice(ID3D11Device** device) override;
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  // Does nothing, because CopyResource, Map and Unmap here finish their work inside the call.
  void Flush() override {}

 private:
  // A texture of this context's device, or null.
  Texture* OwnTexture(ID3D11Resource* resource) const;

  Device& device_;
};

class Device final : public ComObject<ID3D11Device, IDXGIDevice> {
 public:
  // context_ keeps only a reference to *this, which is fine to take during construction. The
  // device takes its own reference to the adapter, which adapter_ holds.
  explicit Device(IDXGIAdapter* adapter) : context_(*this) {
    adapter->AddRef();
    *adapter_.Put() = adapter;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_INVALIDARG;
    // IUnknown is answered through the ID3D11Device base, so querying IUnknown always gives the
    // same pointer; IDXGIObject goes through the IDXGIDevice base.
    if (riid == IID_IUnknown || riid == IID_ID3D11Device) {
      return Hand(static_cast<ID3D11Device*>(this), object);
    }
    if (riid == IID_IDXGIObject || riid == IID_IDXGIDevice) {
      return Hand(static_cast<IDXGIDevice*>(this), object);
    }
    return NoInterface(object);
  }

  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    if (!adapter) return E_INVALIDARG;
    adapter_->AddRef();
    *adapter = adapter_.Get();
    return S_OK;
  }

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                          const D3D11_SUBRESOURCE_DATA* initial_data,
                          ID3D11Texture2D** texture) override;

  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (!context) return;
    // This reference counts on the device, so the context it returns keeps the whole device alive.
    context_.AddRef();
    *context = &context_;
  }

  HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) override;

 private:
  ComPtr<IDXGIAdapter> adapter_;
  Context context_;
};

class Texture final : public ComObject<ID3D11Texture2D, IDXGIResource> {
 public:
  // Takes a device reference that the destructor gives back, so a texture keeps its device alive.
  // Several textures, one per opening device, may share a single surface.
  Texture(Device* device, std::shared_ptr<Surface> surface)
      : device_(device), surface_(std::move(surface)) {
    device_->AddRef();
  }
  ~Texture() override { device_->Release(); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11Resource ||
        riid == IID_ID3D11Texture2D) {
      return Hand(static_cast<ID3D11Texture2D*>(this), object);
    }
    if (riid == IID_IDXGIObject || riid == IID_IDXGIResource) {
      return Hand(static_cast<IDXGIResource*>(this), object);
    }
    return NoInterface(object);
  }

  void GetDevice(ID3D11Device** device) override {
    if (!device) return;
    device_->AddRef();
    *device = device_;
  }

  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = surface_->desc;
  }

  HRESULT GetSharedHandle(HANDLE* handle) override {
    if (!handle) return E_INVALIDARG;
    *handle = surface_->shared_handle;
    // A texture whose surface was never shared writes 0 and fails.
    return *handle != 0 ? S_OK : E_INVALIDARG;
  }

  Device* device() const { return device_; }
  Surface& surface() const { return *surface_; }

 private:
  Device* const device_;  // counted
  const std::shared_ptr<Surface> surface_;
};

// Checks size, single mip, array and sample, the usage range, misc flags, and format. BindFlags
// and CPUAccessFlags are not checked here. Example: MiscFlags 0x2 passes, 0x100 is refused.
bool SupportedDesc(const D3D11_TEXTURE2D_DESC& desc) {
  if (desc.Width == 0 || desc.Height == 0 || desc.Width > kMaxTextureSide ||
      desc.Height > kMaxTextureSide) {
    return false;
  }
  if (desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleDesc.Count != 1 ||
      desc.SampleDesc.Quality != 0) {
    return false;
  }
  if (desc.Usage > D3D11_USAGE_STAGING) return false;
  if ((desc.MiscFlags & ~D3D11_RESOURCE_MISC_SHARED) != 0) return false;
  switch (desc.Format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return true;
    case DXGI_FORMAT_NV12:
      return desc.Width % 2 == 0 && desc.Height % 2 == 0;
    default:
      return false;
  }
}

// Bytes of one row of the (first) plane, and the number of rows of all planes.
UINT RowBytes(const D3D11_TEXTURE2D_DESC& desc) {
  // NV12 Y rows are one byte per pixel, and its interleaved UV rows (Cb, Cr per 2x2 block) are
  // also Width bytes wide.
  return desc.Format == DXGI_FORMAT_NV12 ? desc.Width : desc.Width * 4;
}
UINT RowCount(const D3D11_TEXTURE2D_DESC& desc) {
  // Example: NV12 1920x1080 gives 1080 + 540 = 1620 rows of 1920 bytes, which is 3,110,400 bytes.
  return desc.Format == DXGI_FORMAT_NV12 ? desc.Height + desc.Height / 2 : desc.Height;
}

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                const D3D11_SUBRESOURCE_DATA* initial_data,
                                ID3D11Texture2D** texture) {
  // Cleared first, so every failure path leaves the out pointer null.
  if (texture) *texture = nullptr;
  if (!desc || !texture || !SupportedDesc(*desc)) return E_INVALIDARG;
  const UINT row_bytes = RowBytes(*desc);
  const UINT rows = RowCount(*desc);
  // A pitch shorter than one row would overlap rows. Longer pitches are allowed; their padding is
  // dropped when each row is copied.
  if (initial_data && (!initial_data->pSysMem || initial_data->SysMemPitch < row_bytes)) {
    return E_INVALIDARG;
  }
  // An IMMUTABLE texture can never be written later, so it must get its contents now and may not
  // allow CPU access.
  if (desc->Usage == D3D11_USAGE_IMMUTABLE && (!initial_data || desc->CPUAccessFlags != 0)) {
    return E_INVALIDARG;
  }
  try {
    auto surface = std::make_shared<Surface>();
    surface->desc = *desc;
    surface->row_pitch = row_bytes;
    // resize zero-fills, so a texture without initial data starts all zero.
    surface->bytes.resize(static_cast<size_t>(row_bytes) * rows);
    if (initial_data) {
      const auto* source = static_cast<const uint8_t*>(initial_data->pSysMem);
      // Copies every row with the same source pitch, so NV12 UV data is read starting at
      // SysMemPitch * Height.
      for (UINT row = 0; row < rows; ++row) {
        std::memcpy(surface->bytes.data() + static_cast<size_t>(row) * row_bytes,
                    source + static_cast<size_t>(row) * initial_data->SysMemPitch, row_bytes);
      }
    }
    // Published before the Texture exists. If new Texture throws, the surface dies here and its
    // destructor unshares the handle.
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED) Registry::Get().Share(surface);
    *texture = new Texture(this, std::move(surface));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Makes a new texture of this device over the pixels behind the handle. The handle is only looked
// up in the process-wide registry; the adapter is not compared.
HRESULT Device::OpenSharedResource(HANDLE handle, REFIID riid, void** resource) {
  if (!resource) return E_INVALIDARG;
  *resource = nullptr;
  std::shared_ptr<Surface> surface = Registry::Get().FindShared(handle);
  if (!surface) return E_INVALIDARG;
  Texture* texture = nullptr;
  try {
    texture = new Texture(this, std::move(surface));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Gives the caller its own reference, then drops the creation reference; for an unsupported riid
  // this deletes the texture and E_NOINTERFACE comes back.
  const HRESULT hr = texture->QueryInterface(riid, resource);
  texture->Release();
  return hr;
}

HRESULT Context::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11DeviceContext) {
    return Hand(static_cast<ID3D11DeviceContext*>(this), object);
  }
  return NoInterface(object);
}

// Returns the device's count, because the context has no count of its own.
UINT Context::AddRef() { return device_.AddRef(); }
UINT Context::Release() { return device_.Release(); }

void Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_.AddRef();
  *device = &device_;
}

Texture* Context::OwnTexture(ID3D11Resource* resource) const {
  auto* texture = dynamic_cast<Texture*>(resource);
  return texture && texture->device() == &device_ ? texture : nullptr;
}

// Copies the bytes right away, under both surface locks.
void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  Texture* to = OwnTexture(destination);
  Texture* from = OwnTexture(source);
  if (!to || !from) return;
  Surface& out = to->surface();
  Surface& in = from->surface();
  // Needed because the scoped_lock below would lock the same mutex twice; two textures over one
  // shared surface reach this point.
  if (&out == &in) return;
  const D3D11_TEXTURE2D_DESC& a = out.desc;
  const D3D11_TEXTURE2D_DESC& b = in.desc;
  // Equal descriptions mean equal byte sizes, since row_pitch and row count come only from width,
  // height and format, so the copy fits exactly.
  if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format ||
      a.MipLevels != b.MipLevels || a.ArraySize != b.ArraySize ||
      a.SampleDesc.Count != b.SampleDesc.Count || a.SampleDesc.Quality != b.SampleDesc.Quality) {
    return;
  }
  // scoped_lock takes both mutexes without deadlock, whatever order two threads copy in.
  std::scoped_lock lock(out.mutex, in.mutex);
  std::copy(in.bytes.begin(), in.bytes.end(), out.bytes.begin());
}

// map_flags is ignored. Each map type needs a set of CPU access flags; for example, a STAGING
// texture with only read access refuses MAP_READ_WRITE.
HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type,
                     UINT /*map_flags*/, D3D11_MAPPED_SUBRESOURCE* mapped) {
  if (!mapped) return E_INVALIDARG;
  *mapped = D3D11_MAPPED_SUBRESOURCE{};
  Texture* texture = OwnTexture(resource);
  if (!texture || subresource != 0) return E_INVALIDARG;
  Surface& surface = texture->surface();
  UINT needed = 0;
  switch (map_type) {
    case D3D11_MAP_READ:
      needed = D3D11_CPU_ACCESS_READ;
      break;
    case D3D11_MAP_WRITE:
    case D3D11_MAP_WRITE_DISCARD:
      needed = D3D11_CPU_ACCESS_WRITE;
      break;
    case D3D11_MAP_READ_WRITE:
      needed = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
      break;
    default:
      return E_INVALIDARG;
  }
  if ((surface.desc.CPUAccessFlags & needed) != needed) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(surface.mutex);
  // A second Map before Unmap fails, even when it comes through another device's texture over the
  // same surface.
  if (surface.mapped) return E_INVALIDARG;
  surface.mapped = true;
  // Points straight at the surface's storage; RowPitch is the packed row size and DepthPitch the
  // whole texture.
  mapped->pData = surface.bytes.data();
  mapped->RowPitch = surface.row_pitch;
  mapped->DepthPitch = static_cast<UINT>(surface.bytes.size());
  return S_OK;
}

// Clears the flag even when the texture was not mapped; a texture of another device is silently
// ignored.
void Context::Unmap(ID3D11Resource* resource, UINT subresource) {
  Texture* texture = OwnTexture(resource);
  if (!texture || subresource != 0) return;
  Surface& surface = texture->surface();
  std::lock_guard<std::mutex> lock(surface.mutex);
  surface.mapped = false;
}

// Parsing of the CASTVAULT_SIM_ADAPTERS text.

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Always returns at least one part. Example: "a;;b;" gives "a", "", "b" and "".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The 0x prefix is removed only when digits follow, so "0x" alone fails on 'x'. Leading zeros are
// allowed. The range check runs after each digit in 64 bits, so it cannot overflow. Example with
// max 0xFFFF: "10DE" passes, while "12345" fails at its fifth digit. *value is written only on
// success.
bool ParseHex(std::string_view text, uint32_t max, uint32_t* value) {
  text = Trim(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    result = result * 16 + static_cast<uint64_t>(digit);
    if (result > max) return false;
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

// Strict UTF-8: any invalid sequence makes the text malformed.
bool DecodeUtf8(std::string_view text, std::wstring* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
      extra = 0; cp = lead; min = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1; cp = lead & 0x1F; min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2; cp = lead & 0x0F; min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3; cp = lead & 0x07; min = 0x10000;
    } else {
      return false;
    }
    // The last continuation byte, at index i + extra, must lie inside the text.
    if (i + extra >= text.size()) return false;  // truncated
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 80 encodes 0, below the minimum 0x80), values above 0x10FFFF, and
    // UTF-16 surrogate values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return true;
}

// Format vendor:device:description[:luid], with hex numbers and blanks trimmed, for example
// "10DE:2204:Card". A colon inside the description is taken as the start of a fourth field.
bool ParseEntry(std::string_view entry, SimulatedAdapter* adapter) {
  const std::vector<std::string_view> fields = Split(entry, ':');
  if (fields.size() != 3 && fields.size() != 4) return false;
  if (!ParseHex(fields[0], 0xFFFF, &adapter->vendor_id)) return false;
  if (!ParseHex(fields[1], 0xFFFF, &adapter->device_id)) return false;
  const std::string_view description = Trim(fields[2]);
  if (description.empty() || !DecodeUtf8(description, &adapter->description) ||
      adapter->description.size() > kMaxDescriptionChars) {
    return false;
  }
  // A LUID of 0 counts as not given, and AssignLuids replaces it later; HighPart is always 0 here.
  adapter->luid = LUID{0, 0};
  if (fields.size() == 4 && !ParseHex(fields[3], 0xFFFFFFFFu, &adapter->luid.LowPart)) {
    return false;
  }
  return true;
}

}  // namespace

void SetSimulatedAdapters(const std::vector<SimulatedAdapter>& adapters) {
  Registry::Get().SetAdapters(adapters);
}

std::vector<SimulatedAdapter> GetSimulatedAdapters() { return Registry::Get().Adapters(); }

// Parses into a local list, so on any error *adapters stays cleared. Blank entries are skipped, so
// a trailing ';' is accepted.
bool ParseSimulatedAdapters(const std::string& text, std::vector<SimulatedAdapter>* adapters) {
  if (!adapters) return false;
  adapters->clear();
  std::vector<SimulatedAdapter> parsed;
  for (std::string_view entry : Split(text, ';')) {
    if (Trim(entry).empty()) continue;
    SimulatedAdapter adapter;
    if (!ParseEntry(entry, &adapter)) return false;
    const bool luid_given = adapter.luid.LowPart != 0;
    // Only nonzero given LowParts are compared; any number of entries may leave the LUID out.
    const bool duplicate = luid_given && std::any_of(parsed.begin(), parsed.end(),
                                                     [&](const SimulatedAdapter& other) {
                                                       return other.luid.LowPart ==
                                                              adapter.luid.LowPart;
                                                     });
    if (duplicate) return false;
    parsed.push_back(std::move(adapter));
  }
  *adapters = std::move(parsed);
  return true;
}

}  // namespace d3d11sw

using d3d11sw::Adapter;
using d3d11sw::Device;
using d3d11sw::Factory;
using d3d11sw::Registry;

// Takes a snapshot of the current list, loading it from the environment on first use.
HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  if (!factory) return E_INVALIDARG;
  *factory = nullptr;
  Factory* created = nullptr;
  try {
    created = new Factory(Registry::Get().Adapters());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // After the caller gets its reference, the creation reference is dropped; an unsupported riid
  // therefore deletes the factory.
  const HRESULT hr = created->QueryInterface(riid, factory);
  created->Release();
  return hr;
}

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, void* /*software*/,
                          UINT /*flags*/, const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                          UINT /*sdk_version*/, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* feature_level, ID3D11DeviceContext** context) {
  // Cleared first, so every failure leaves both out pointers null.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  // Example: a non-null adapter with D3D_DRIVER_TYPE_HARDWARE gives true != false, which is
  // refused.
  if ((adapter != nullptr) != (driver_type == D3D_DRIVER_TYPE_UNKNOWN)) return E_INVALIDARG;
  // A null list, or a count of 0, accepts the default level 11_0.
  if (feature_levels && levels > 0 &&
      std::find(feature_levels, feature_levels + levels, D3D_FEATURE_LEVEL_11_0) ==
          feature_levels + levels) {
    return E_FAIL;
  }
  try {
    ComPtr<IDXGIAdapter> chosen;
    if (adapter) {
      // Only adapters of this layer can carry a device.
      if (!dynamic_cast<Adapter*>(adapter)) return E_INVALIDARG;
      adapter->AddRef();
      *chosen.Put() = adapter;
    } else {
      // With no adapter given, a new Adapter object is made for the first entry in the list.
      std::vector<d3d11sw::SimulatedAdapter> adapters = Registry::Get().Adapters();
      if (adapters.empty()) return E_FAIL;
      *chosen.Put() = new Adapter(std::move(adapters.front()));
    }
    ComPtr<ID3D11Device> created;
    *created.Put() = new Device(chosen.Get());
    if (feature_level) *feature_level = D3D_FEATURE_LEVEL_11_0;
    // The context reference counts on the device, so a caller that asks only for the context still
    // keeps the device alive.
    if (context) created->GetImmediateContext(context);
    if (device) {
      created->AddRef();
      *device = created.Get();
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
