// A software stand-in for the parts of Direct3D 11 and DXGI that the library
// and its hosts use: COM-style reference-counted interfaces of our own with
// the Direct3D names, implemented in system memory by libcastvault_d3d11.so.
//
// Adapters are simulated: a process-wide list set with
// d3d11sw::SetSimulatedAdapters() or, when that was never called, read once
// from the environment variable CASTVAULT_SIM_ADAPTERS (format at
// ParseSimulatedAdapters below and in README.md; a malformed value gives no
// adapters and one line on standard error). With no adapter, device creation
// fails.
//
// Lifetimes follow COM: every object starts with one reference, AddRef and
// Release are atomic, and an object is deleted when its count reaches zero.
// Textures and the immediate context keep their device alive; references to
// the immediate context count on the device itself.
//
// Threads: reference counting, factories, D3D11CreateDevice and the device's
// methods are thread-safe. A device context, like the real immediate context,
// is used by one thread at a time. Pixels reached through Map are not
// locked: the caller orders writes and reads of a shared texture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define D3D11SW_API __attribute__((visibility("default")))

using HRESULT = int32_t;
using UINT = uint32_t;
using HANDLE = uint32_t;  // shared handles are 32-bit values here

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Interface identifiers: one constant per interface.
struct IID {
  uint32_t value;
  bool operator==(const IID& other) const { return value == other.value; }
};
using REFIID = const IID&;

struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
};

enum DXGI_FORMAT : uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};

enum D3D11_USAGE : uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

enum D3D11_MAP : uint32_t {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
};

constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;
constexpr UINT D3D11_SDK_VERSION = 7;

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

struct DXGI_ADAPTER_DESC {
  wchar_t Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  size_t DedicatedVideoMemory;
  size_t DedicatedSystemMemory;
  size_t SharedSystemMemory;
  LUID AdapterLuid;
};

enum D3D_DRIVER_TYPE : uint32_t {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
};

enum D3D_FEATURE_LEVEL : uint32_t {
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual UINT AddRef() = 0;
  virtual UINT Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDXGIObject : IUnknown {
 protected:
  ~IDXGIObject() = default;
};

struct IDXGIAdapter : IDXGIObject {
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;

 protected:
  ~IDXGIAdapter() = default;
};

struct IDXGIDevice : IDXGIObject {
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIFactory1 : IDXGIObject {
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;

 protected:
  ~IDXGIFactory1() = default;
};

struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  virtual void GetDevice(ID3D11Device** device) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

struct ID3D11Resource : ID3D11DeviceChild {
 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

// Every texture answers it. GetSharedHandle gives the process-wide handle (a
// nonzero 32-bit value) of a texture created with
// D3D11_RESOURCE_MISC_SHARED, or of one opened from such a handle; other
// textures give E_INVALIDARG and 0.
struct IDXGIResource : IDXGIObject {
  virtual HRESULT GetSharedHandle(HANDLE* handle) = 0;

 protected:
  ~IDXGIResource() = default;
};

struct ID3D11DeviceContext : ID3D11DeviceChild {
  // Copies every byte when both textures belong to this context's device and
  // have equal size, format, mip, array and sample counts; otherwise does
  // nothing, as Direct3D does.
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  // Subresource 0 of a texture of this device. D3D11_MAP_READ needs
  // D3D11_CPU_ACCESS_READ, the write types D3D11_CPU_ACCESS_WRITE (usage is
  // not checked). RowPitch is width * 4 for BGRA and width for NV12, whose
  // interleaved UV plane follows the Y plane at RowPitch * Height; DepthPitch
  // is the size of the whole texture. E_INVALIDARG (and a cleared *mapped)
  // when not allowed, including a texture that is already mapped.
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type,
                      UINT map_flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void Flush() = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct ID3D11Device : IUnknown {
  // BGRA or NV12 (even width and height), 1..16384 pixels a side, one mip
  // level, array size 1, sample count 1, misc flags 0 or
  // D3D11_RESOURCE_MISC_SHARED. Initial data (pSysMem, SysMemPitch >= one
  // row; NV12's UV plane follows its Y plane at SysMemPitch * Height) is
  // copied, otherwise the texture is zeroed; D3D11_USAGE_IMMUTABLE needs it.
  // E_INVALIDARG for anything else.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial_data,
                                  ID3D11Texture2D** texture) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  // Opens a texture shared by any device of this process by its handle: a new
  // texture of this device over the same pixels. The handle is valid while
  // any texture over those pixels is alive; E_INVALIDARG otherwise.
  virtual HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) = 0;

 protected:
  ~ID3D11Device() = default;
};

// Interface identifiers.
constexpr IID IID_IUnknown{0x0000};
constexpr IID IID_IDXGIObject{0x0101};
constexpr IID IID_IDXGIAdapter{0x0102};
constexpr IID IID_IDXGIDevice{0x0103};
constexpr IID IID_IDXGIFactory1{0x0104};
constexpr IID IID_IDXGIResource{0x0105};
constexpr IID IID_ID3D11DeviceChild{0x0201};
constexpr IID IID_ID3D11Resource{0x0202};
constexpr IID IID_ID3D11Texture2D{0x0203};
constexpr IID IID_ID3D11DeviceContext{0x0204};
constexpr IID IID_ID3D11Device{0x0205};

extern "C" {
// The factory enumerates the adapters simulated when it was created.
D3D11SW_API HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
// As in Direct3D: an adapter goes with D3D_DRIVER_TYPE_UNKNOWN, a null adapter
// with D3D_DRIVER_TYPE_HARDWARE (other pairs: E_INVALIDARG). A null adapter
// means the first simulated adapter; E_FAIL when there is none. A feature
// level list, when given, must contain D3D_FEATURE_LEVEL_11_0 (else E_FAIL).
// On failure *device and *context are null.
D3D11SW_API HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type,
                                      void* software, UINT flags,
                                      const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                                      UINT sdk_version, ID3D11Device** device,
                                      D3D_FEATURE_LEVEL* feature_level,
                                      ID3D11DeviceContext** context);
}

namespace d3d11sw {

struct SimulatedAdapter {
  std::wstring description;
  UINT vendor_id = 0;
  UINT device_id = 0;
  // {0, 0}: assigned when the list is set, unique in the list and the same
  // for the same list in every process (LowPart 0x1000 + index, moved on
  // past LUIDs already taken, HighPart 0).
  LUID luid{0, 0};
  size_t dedicated_video_memory = 0;
  uint64_t non_local_memory_budget = 0;
};

// Replaces the process-wide adapter list (the environment is then ignored).
// Devices and factories made before keep the adapters they were made with.
D3D11SW_API void SetSimulatedAdapters(const std::vector<SimulatedAdapter>& adapters);
// The current list, LUIDs assigned.
D3D11SW_API std::vector<SimulatedAdapter> GetSimulatedAdapters();
// Parses the CASTVAULT_SIM_ADAPTERS format: entries separated by ';', each
//   vendor_hex:device_hex:description[:luid_low_hex]
// for example
//   0x10DE:0x2484:NVIDIA GeForce RTX 3070;0x8086:0x9A49:Intel(R) Iris(R) Xe Graphics
// Numbers are hexadecimal with an optional 0x; vendor and device ids up to
// 0xFFFF, the LUID's low part up to 0xFFFFFFFF (0 or absent: assigned when
// the list is set). The description is UTF-8 without ':' or ';', 1 to 127
// characters. Blanks around fields are ignored, and so are empty entries
// (the empty text is an empty list). Two entries with the same given LUID
// are malformed. On success *adapters holds the entries in order (luid
// {0, 0} where not given); on a malformed text it is emptied and the result
// is false.
D3D11SW_API bool ParseSimulatedAdapters(const std::string& text,
                                        std::vector<SimulatedAdapter>* adapters);

}  // namespace d3d11sw

// Holds a counted reference and releases it on destruction.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  void Reset() {
    if (ptr_) {
      T* p = ptr_;
      ptr_ = nullptr;
      p->Release();
    }
  }
  T* Get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Address for an out-parameter; releases what was held.
  T** Put() {
    Reset();
    return &ptr_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

 private:
  T* ptr_ = nullptr;
};
