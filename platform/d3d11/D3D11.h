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
// The GPU: every device has its own timeline, a worker thread. Copies,
// UpdateSubresource and VideoProcessorBlt recorded on a context are not done
// in the call: they wait in the context until it is flushed (Flush, a Map
// that needs them, GetData without D3D11_ASYNC_GETDATA_DONOTFLUSH, ReleaseSync
// of a keyed mutex) and then run on the device's timeline, in order, and no
// earlier than the device's GPU delay after the flush (gpudelay of the
// adapter entry, or CASTVAULT_SIM_GPU_DELAY_MS). Work on a shared texture is
// ordered across devices by submission, as the kernel orders work on a shared
// allocation: a device's work reading it runs after the writes other devices
// had submitted (flushed) before, and a write after the reads and writes
// they had submitted before. What a device recorded but did not flush is
// not ordered: another device does not see it, and may overwrite what it
// was to read.
//
// Threads: reference counting, factories, D3D11CreateDevice and the device's
// methods (the video device's included) are thread-safe. A device context
// and its video context, like the real immediate context, are used by one
// thread at a time: a second thread inside while one is is reported (see
// Reports below), unless ID3D10Multithread::SetMultithreadProtected(TRUE)
// was called, which makes every call of the context take the device's lock
// (the same lock as ID3D10Multithread::Enter/Leave).
//
// Reports: what the real debug layer would complain about (two threads in
// one immediate context, a keyed-mutex texture used by a device that does not
// hold its mutex, a texture used by the GPU while it is mapped, an encoder
// input written while an encoder runtime has it mapped) is written to
// standard error as a line starting with kReportPrefix and counted
// (d3d11sw::GetReportCount). The call itself goes on as Direct3D would.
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

constexpr UINT D3D11_MAP_FLAG_DO_NOT_WAIT = 0x100000;
constexpr UINT D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1;
constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000Au);
// AcquireSync's answers besides S_OK (success codes, as on Windows).
constexpr HRESULT WAIT_ABANDONED = 0x80;
constexpr HRESULT WAIT_TIMEOUT = 0x102;
constexpr UINT INFINITE = 0xFFFFFFFFu;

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
constexpr UINT D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;
constexpr UINT D3D11_SDK_VERSION = 7;

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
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

// A region in pixels: [left, right) x [top, bottom) x [front, back).
struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

enum D3D11_QUERY : uint32_t {
  D3D11_QUERY_EVENT = 0,
};

struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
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

enum DXGI_ADAPTER_FLAG : uint32_t {
  DXGI_ADAPTER_FLAG_NONE = 0,
  DXGI_ADAPTER_FLAG_REMOTE = 1,
  DXGI_ADAPTER_FLAG_SOFTWARE = 2,
};

struct DXGI_ADAPTER_DESC1 {
  wchar_t Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  size_t DedicatedVideoMemory;
  size_t DedicatedSystemMemory;
  size_t SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;  // DXGI_ADAPTER_FLAG_SOFTWARE for the Microsoft software adapter
};

enum DXGI_GPU_PREFERENCE : uint32_t {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

enum DXGI_MEMORY_SEGMENT_GROUP : uint32_t {
  DXGI_MEMORY_SEGMENT_GROUP_LOCAL = 0,
  DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL = 1,
};

struct DXGI_QUERY_VIDEO_MEMORY_INFO {
  UINT64 Budget;
  UINT64 CurrentUsage;
  UINT64 AvailableForReservation;
  UINT64 CurrentReservation;
};

enum D3D_DRIVER_TYPE : uint32_t {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
};

enum D3D_FEATURE_LEVEL : uint32_t {
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
};

// Video processor types.

enum D3D11_VIDEO_FRAME_FORMAT : uint32_t {
  D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_TOP_FIELD_FIRST = 1,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_BOTTOM_FIELD_FIRST = 2,
};

enum D3D11_VIDEO_USAGE : uint32_t {
  D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
  D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
  D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2,
};

struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat;
  DXGI_RATIONAL InputFrameRate;
  UINT InputWidth;
  UINT InputHeight;
  DXGI_RATIONAL OutputFrameRate;
  UINT OutputWidth;
  UINT OutputHeight;
  D3D11_VIDEO_USAGE Usage;
};

enum D3D11_VPIV_DIMENSION : uint32_t {
  D3D11_VPIV_DIMENSION_UNKNOWN = 0,
  D3D11_VPIV_DIMENSION_TEXTURE2D = 1,
};

struct D3D11_TEX2D_VPIV {
  UINT MipSlice;
  UINT ArraySlice;
};

struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  UINT FourCC;
  D3D11_VPIV_DIMENSION ViewDimension;
  D3D11_TEX2D_VPIV Texture2D;
};

enum D3D11_VPOV_DIMENSION : uint32_t {
  D3D11_VPOV_DIMENSION_UNKNOWN = 0,
  D3D11_VPOV_DIMENSION_TEXTURE2D = 1,
  D3D11_VPOV_DIMENSION_TEXTURE2DARRAY = 2,
};

struct D3D11_TEX2D_VPOV {
  UINT MipSlice;
};

struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension;
  D3D11_TEX2D_VPOV Texture2D;
};

// Usage: 0 playback, 1 video processing. RGB_Range: 0 full (0-255), 1
// limited (16-235). YCbCr_Matrix: 0 BT.601, 1 BT.709. Nominal_Range: 0
// undefined, 1 16-235, 2 0-255.
struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  UINT Usage : 1;
  UINT RGB_Range : 1;
  UINT YCbCr_Matrix : 1;
  UINT YCbCr_xvYCC : 1;
  UINT Nominal_Range : 2;
  UINT Reserved : 26;
};

struct ID3D11VideoProcessorInputView;

struct D3D11_VIDEO_PROCESSOR_STREAM {
  BOOL Enable;
  UINT OutputIndex;
  UINT InputFrameOrField;
  UINT PastFrames;
  UINT FutureFrames;
  ID3D11VideoProcessorInputView** ppPastSurfaces;
  ID3D11VideoProcessorInputView* pInputSurface;
  ID3D11VideoProcessorInputView** ppFutureSurfaces;
  ID3D11VideoProcessorInputView** ppPastSurfacesRight;
  ID3D11VideoProcessorInputView* pInputSurfaceRight;
  ID3D11VideoProcessorInputView** ppFutureSurfacesRight;
};

// Interfaces. Every object starts with one reference; QueryInterface answers
// E_NOINTERFACE (and a null result) for an interface it does not offer.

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

struct IDXGIAdapter1 : IDXGIAdapter {
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

struct IDXGIAdapter2 : IDXGIAdapter1 {
 protected:
  ~IDXGIAdapter2() = default;
};

// Offered unless the simulated adapter says adapter3=0.
struct IDXGIAdapter3 : IDXGIAdapter2 {
  // Node 0 only (else DXGI_ERROR_INVALID_CALL). LOCAL reports the adapter's
  // dedicated video memory as its budget, NON_LOCAL its non-local budget;
  // usage and reservations are 0.
  virtual HRESULT QueryVideoMemoryInfo(UINT node_index, DXGI_MEMORY_SEGMENT_GROUP group,
                                       DXGI_QUERY_VIDEO_MEMORY_INFO* info) = 0;

 protected:
  ~IDXGIAdapter3() = default;
};

struct IDXGIDevice : IDXGIObject {
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIFactory : IDXGIObject {
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;

 protected:
  ~IDXGIFactory() = default;
};

struct IDXGIFactory1 : IDXGIFactory {
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;

 protected:
  ~IDXGIFactory1() = default;
};

// Offered unless the simulated list says factory6=0.
struct IDXGIFactory6 : IDXGIFactory1 {
  // The adapters in the order of the preference: UNSPECIFIED in list order;
  // HIGH_PERFORMANCE discrete adapters first (any vendor but Intel 0x8086, or
  // Intel with a non-zero non-local budget), then integrated Intel, then the
  // Microsoft software adapter 0x1414; MINIMUM_POWER integrated Intel first,
  // then discrete, then software. Stable within each group. The adapter is
  // returned as the interface `riid` asks for; DXGI_ERROR_NOT_FOUND past the
  // last one, E_INVALIDARG for an unknown preference.
  virtual HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference,
                                             REFIID riid, void** adapter) = 0;

 protected:
  ~IDXGIFactory6() = default;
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

// Answered by textures created with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX
// and by textures opened from their handle. The mutex starts released with
// key 0. AcquireSync waits until the mutex was released with `key` (S_OK; the
// device then owns it, and its later GPU work runs after the work the
// releasing device had submitted), WAIT_TIMEOUT when `milliseconds` pass
// first (INFINITE waits on), E_FAIL when this device holds it already.
// ReleaseSync flushes the device's immediate context and hands the mutex on
// under `key`; E_FAIL when this device does not hold it. A device that uses
// such a texture on its contexts without holding the mutex is reported.
struct IDXGIKeyedMutex : IDXGIObject {
  virtual HRESULT AcquireSync(UINT64 key, UINT milliseconds) = 0;
  virtual HRESULT ReleaseSync(UINT64 key) = 0;

 protected:
  ~IDXGIKeyedMutex() = default;
};

struct ID3D11Asynchronous : ID3D11DeviceChild {
  virtual UINT GetDataSize() = 0;

 protected:
  ~ID3D11Asynchronous() = default;
};

// Only D3D11_QUERY_EVENT: GetData gives a BOOL, TRUE once the device's GPU
// has run everything recorded before End.
struct ID3D11Query : ID3D11Asynchronous {
  virtual void GetDesc(D3D11_QUERY_DESC* desc) = 0;

 protected:
  ~ID3D11Query() = default;
};

struct ID3D11DeviceContext : ID3D11DeviceChild {
  // Copies every pixel when both textures belong to this context's device and
  // have equal size, format, mip, array and sample counts; otherwise does
  // nothing, as Direct3D does. Recorded: runs on the device's GPU.
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  // Copies the box of subresource 0 of the source (the whole texture when
  // null) to (x, y) of subresource 0 of the destination. Both belong to this
  // device and have the same format; the box lies within the source and the
  // copy within the destination; NV12 coordinates are even. Otherwise it
  // does nothing. Recorded.
  virtual void CopySubresourceRegion(ID3D11Resource* destination, UINT destination_subresource,
                                     UINT x, UINT y, UINT z, ID3D11Resource* source,
                                     UINT source_subresource, const D3D11_BOX* box) = 0;
  // Writes `data` (rows `row_pitch` apart; NV12's UV plane follows its Y plane
  // at row_pitch * height) into the box of subresource 0 (the whole texture
  // when null) of a DEFAULT texture of this device. The data is taken in the
  // call; the write is recorded. Anything else does nothing.
  virtual void UpdateSubresource(ID3D11Resource* destination, UINT destination_subresource,
                                 const D3D11_BOX* box, const void* data, UINT row_pitch,
                                 UINT depth_pitch) = 0;
  // Subresource 0 of a texture of this device. D3D11_MAP_READ needs
  // D3D11_CPU_ACCESS_READ, the write types D3D11_CPU_ACCESS_WRITE. RowPitch
  // is the bytes of a row rounded up to 256, as a driver lays rows out; NV12's
  // interleaved UV plane follows the Y plane at RowPitch * Height; DepthPitch
  // is the size of the whole texture. E_INVALIDARG (and a cleared *mapped)
  // when not allowed, including a texture that is already mapped.
  // Waits for the GPU work that writes the texture (a write map: any GPU work
  // on it), flushing this context first when it holds such work; with
  // D3D11_MAP_FLAG_DO_NOT_WAIT it answers DXGI_ERROR_WAS_STILL_DRAWING instead
  // of waiting.
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type,
                      UINT map_flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  // Submits what this context recorded to the device's GPU.
  virtual void Flush() = 0;
  // Event queries need no Begin; End records the point to be reached.
  virtual void Begin(ID3D11Asynchronous* async) = 0;
  virtual void End(ID3D11Asynchronous* async) = 0;
  // For an ended event query of this device: S_OK and TRUE in *data (when
  // given; size must then be sizeof(BOOL)) once the GPU reached its End,
  // S_FALSE before (flushing this context unless `flags` holds
  // D3D11_ASYNC_GETDATA_DONOTFLUSH); DXGI_ERROR_INVALID_CALL for one never
  // ended; E_INVALIDARG for anything else.
  virtual HRESULT GetData(ID3D11Asynchronous* async, void* data, UINT data_size,
                          UINT flags) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct ID3D11Device : IUnknown {
  // Formats B8G8R8A8_UNORM and NV12 (even width and height); UNKNOWN and
  // every other format are refused. 1..16384 pixels a side, one mip level,
  // array size 1, sample count 1, misc flags 0, D3D11_RESOURCE_MISC_SHARED
  // or D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX (not both),
  // known bind and CPU access flags, and the usage rules of Direct3D: DEFAULT
  // and IMMUTABLE without CPU access (IMMUTABLE with initial data), DYNAMIC
  // with CPU write only, STAGING with some CPU access, no bind flags and not
  // shared. Initial data (pSysMem, SysMemPitch >= one row; NV12's UV plane
  // follows its Y plane at SysMemPitch * Height) is copied, otherwise the
  // texture is zeroed. E_INVALIDARG for anything else.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial_data,
                                  ID3D11Texture2D** texture) = 0;
  // D3D11_QUERY_EVENT only; E_INVALIDARG for other kinds.
  virtual HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  // Opens a texture shared by a device of the same adapter (LUID) in this
  // process by its handle: a new texture of this device over the same pixels.
  // The handle is valid while any texture over those pixels is alive;
  // E_INVALIDARG otherwise, and for a texture of another adapter.
  virtual HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) = 0;

 protected:
  ~ID3D11Device() = default;
};

// Answered by every device and immediate context (the same object for both).
// Enter and Leave take and give back a recursive lock of the device;
// SetMultithreadProtected sets whether every call of the device's contexts
// takes that lock, and returns the previous setting (FALSE at first).
struct ID3D10Multithread : IUnknown {
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
  virtual BOOL GetMultithreadProtected() = 0;

 protected:
  ~ID3D10Multithread() = default;
};

// The video processor. Its objects belong to one device and are used with
// that device's video context only.

struct ID3D11VideoProcessorEnumerator : ID3D11DeviceChild {
  virtual HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessorEnumerator() = default;
};

struct ID3D11VideoProcessor : ID3D11DeviceChild {
  virtual void GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessor() = default;
};

struct ID3D11View : ID3D11DeviceChild {
  virtual void GetResource(ID3D11Resource** resource) = 0;

 protected:
  ~ID3D11View() = default;
};

struct ID3D11VideoProcessorInputView : ID3D11View {
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessorInputView() = default;
};

struct ID3D11VideoProcessorOutputView : ID3D11View {
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessorOutputView() = default;
};

// Queried from a device whose adapter has a video processor (video=1).
struct ID3D11VideoDevice : IUnknown {
  // Progressive content, sizes of 1..16384, a known usage; else E_INVALIDARG.
  virtual HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                 ID3D11VideoProcessorEnumerator** enumerator) = 0;
  // Rate conversion index 0 only.
  virtual HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator,
                                       UINT rate_conversion_index,
                                       ID3D11VideoProcessor** processor) = 0;
  // A BGRA texture of this device that is not STAGING; FourCC 0, dimension
  // TEXTURE2D, mip and array slice 0.
  virtual HRESULT CreateVideoProcessorInputView(ID3D11Resource* resource,
                                                ID3D11VideoProcessorEnumerator* enumerator,
                                                const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                ID3D11VideoProcessorInputView** view) = 0;
  // An NV12 texture of this device with D3D11_BIND_RENDER_TARGET; dimension
  // TEXTURE2D, mip slice 0.
  virtual HRESULT CreateVideoProcessorOutputView(
      ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
      const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
      ID3D11VideoProcessorOutputView** view) = 0;

 protected:
  ~ID3D11VideoDevice() = default;
};

// Queried from the immediate context of a device with a video processor.
struct ID3D11VideoContext : ID3D11DeviceChild {
  // The output colour space of the processor; by default all fields 0
  // (BT.601, limited range). The YCbCr output is BT.709 when YCbCr_Matrix is
  // 1, full range when Nominal_Range is 2, limited range otherwise.
  virtual void VideoProcessorSetOutputColorSpace(
      ID3D11VideoProcessor* processor, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) = 0;
  virtual void VideoProcessorGetOutputColorSpace(
      ID3D11VideoProcessor* processor, D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) = 0;
  // Converts the input view's full-range BGRA texture into the output view's
  // NV12 texture, scaled (bilinear) when their sizes differ. One enabled
  // stream with output index 0, no past or future frames; views and
  // processor of this device. E_INVALIDARG otherwise.
  virtual HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor,
                                    ID3D11VideoProcessorOutputView* view, UINT output_frame,
                                    UINT stream_count,
                                    const D3D11_VIDEO_PROCESSOR_STREAM* streams) = 0;

 protected:
  ~ID3D11VideoContext() = default;
};

// Interface identifiers.
constexpr IID IID_IUnknown{0x0000};
constexpr IID IID_IDXGIObject{0x0101};
constexpr IID IID_IDXGIAdapter{0x0102};
constexpr IID IID_IDXGIDevice{0x0103};
constexpr IID IID_IDXGIFactory1{0x0104};
constexpr IID IID_IDXGIResource{0x0105};
constexpr IID IID_IDXGIFactory{0x0106};
constexpr IID IID_IDXGIFactory6{0x0107};
constexpr IID IID_IDXGIAdapter1{0x0108};
constexpr IID IID_IDXGIAdapter2{0x0109};
constexpr IID IID_IDXGIAdapter3{0x010A};
constexpr IID IID_IDXGIKeyedMutex{0x010B};
constexpr IID IID_ID3D11DeviceChild{0x0201};
constexpr IID IID_ID3D11Resource{0x0202};
constexpr IID IID_ID3D11Texture2D{0x0203};
constexpr IID IID_ID3D11DeviceContext{0x0204};
constexpr IID IID_ID3D11Device{0x0205};
constexpr IID IID_ID3D11Asynchronous{0x0206};
constexpr IID IID_ID3D11Query{0x0207};
constexpr IID IID_ID3D10Multithread{0x0208};
constexpr IID IID_ID3D11View{0x0209};
constexpr IID IID_ID3D11VideoDevice{0x0301};
constexpr IID IID_ID3D11VideoContext{0x0302};
constexpr IID IID_ID3D11VideoProcessorEnumerator{0x0303};
constexpr IID IID_ID3D11VideoProcessor{0x0304};
constexpr IID IID_ID3D11VideoProcessorInputView{0x0305};
constexpr IID IID_ID3D11VideoProcessorOutputView{0x0306};

extern "C" {
// The factory enumerates the adapters simulated when it was created. It
// answers IDXGIFactory, IDXGIFactory1 and, unless the list says factory6=0,
// IDXGIFactory6.
D3D11SW_API HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
// As in Direct3D: an adapter goes with D3D_DRIVER_TYPE_UNKNOWN, a null adapter
// with D3D_DRIVER_TYPE_HARDWARE (other pairs: E_INVALIDARG). A null adapter
// means the first simulated adapter; E_FAIL when there is none. E_FAIL too
// when the adapter's device creation fails (create=fail). A feature level
// list, when given, must contain D3D_FEATURE_LEVEL_11_0 (else E_FAIL). On
// failure *device and *context are null.
D3D11SW_API HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type,
                                      void* software, UINT flags,
                                      const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                                      UINT sdk_version, ID3D11Device** device,
                                      D3D_FEATURE_LEVEL* feature_level,
                                      ID3D11DeviceContext** context);
}

namespace d3d11sw {

// Video processor objects alive in the process, for the checks a debug layer
// makes (every object released, one view per texture).
struct LiveVideoObjects {
  int enumerators = 0;
  int processors = 0;
  int input_views = 0;
  int output_views = 0;
};
D3D11SW_API LiveVideoObjects GetLiveVideoObjects();

// Reports (see the top of this file).
constexpr char kReportPrefix[] = "castvault_d3d11 REPORT: ";
// Writes one report line (printf format) and counts it. For the stand-in
// runtimes too, which report their own rule breaks the same way.
D3D11SW_API void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
D3D11SW_API uint64_t GetReportCount();
// The count so far, set back to 0 (for a test that breaks a rule on purpose).
D3D11SW_API uint64_t TakeReports();
// CPU time the devices' GPU threads spent running work, for the benchmarks
// (that time is the GPU's, not the host's).
D3D11SW_API uint64_t GetGpuThreadCpuNs();

// The driver's side of a device, for the stand-in encoder runtimes.
//
// A context of its own on `device`, as an encoder engine has: its work goes
// on the device's timeline like the immediate context's, it is used by the
// runtime's thread, and it is not the immediate context (the client may use
// that at the same time). S_OK, or E_INVALIDARG for a device of another
// layer.
D3D11SW_API HRESULT CreateDriverContext(ID3D11Device* device, ID3D11DeviceContext** context);
// Marks a texture as mapped by an encoder runtime (`who` names it in
// reports) or, with null, as no longer mapped. While marked, work that
// writes the texture is reported.
D3D11SW_API void SetDriverMapped(ID3D11Resource* resource, const char* who);

}  // namespace d3d11sw
