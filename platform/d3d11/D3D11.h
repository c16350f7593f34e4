// A software stand-in for the parts of Direct3D 11 and DXGI that the library
// and its hosts use: COM-style reference-counted interfaces of our own with
// the Direct3D names, implemented in system memory by libcastvault_d3d11.so.
//
// Adapters are simulated (SimulatedAdapters.h): a process-wide list set by
// the program or read from the environment variable CASTVAULT_SIM_ADAPTERS.
// With no adapter, device creation fails. Counted references are held in
// d3d11sw::ComPtr (ComPtr.h).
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

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/SimulatedAdapters.h"
#include "platform/d3d11/WinTypes.h"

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
constexpr UINT D3D11_BIND_UNORDERED_ACCESS = 0x80;
constexpr UINT D3D11_BIND_DECODER = 0x200;
constexpr UINT D3D11_BIND_VIDEO_ENCODER = 0x400;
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
