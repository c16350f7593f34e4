/*
 * Supplies the D3D11 side of Quick Sync sessions: a registry of one shared device per Intel
 * adapter, a frame allocator, a per-thread error log and pool helpers. Initialize opens the
 * session and, for video memory, takes the adapter's device from the registry, hands it to the
 * session and installs the Simple* callbacks with pthis set to that device. Each allocated frame
 * is a default texture with a staging twin: Lock maps the twin, and Unlock copies it back for
 * encoder frames. CopySharedTexture fills a surface's texture from a shared texture, waiting up to
 * 1 s for the copy.
 */
#include "EncodeCommon/IntelQSV11/common_utils_windows.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/Platform.h"
#include "platform/d3d11/ComPtr.h"

using d3d11sw::ComPtr;

namespace EncodeCommon {
namespace qsv {
namespace {

// Unit name that PrintErrString puts in front of the site number, so this file's log lines read
// like "HW device lost. common_utils_windows 30".
constexpr char kUnit[] = "common_utils_windows";
// IntelAdapter compares each adapter's DXGI vendor id with this, so adapters of other vendors are
// never counted.
constexpr UINT kIntelVendorId = 0x8086;

// Every registry function holds this for its whole body, so the lookup and creation in
// AcquireHWDevice happen as one step and two sessions starting together get one device.
std::mutex g_deviceMutex;
// The devices sessions hold, by Intel adapter number; guarded by
// g_deviceMutex. An entry expires with the last session holding it.
std::map<int, std::weak_ptr<HWDevice>> g_devices;

// The memory id of one allocated frame: the surface texture, its
// CPU-accessible twin and the type of the request.
struct CustomMemId {
  ID3D11Texture2D* texture = nullptr;  // counted by hand: released in Free
  // The CPU-readable and writable copy that Lock maps; released with the texture in Free and in
  // SimpleAlloc's cleanup.
  ID3D11Texture2D* staging = nullptr;
  // The request's memory type: Lock reads back only INTERNAL_FRAME frames, and Unlock copies into
  // the texture only for FROM_ENC frames.
  mfxU16 type = 0;
};

// Masks off flags above the low byte, so a HARDWARE2 value with via-flags still gives 1;
// MFX_IMPL_HARDWARE and any unlisted value give adapter 0.
int AdapterNumber(mfxIMPL impl) {
  switch (impl & 0x00FF) {
    case MFX_IMPL_HARDWARE2: return 1;
    case MFX_IMPL_HARDWARE3: return 2;
    case MFX_IMPL_HARDWARE4: return 3;
    default: return 0;
  }
}

// A format mapped to UNKNOWN makes SimpleAlloc return MFX_ERR_UNSUPPORTED before anything is
// created.
DXGI_FORMAT FormatOf(mfxU32 fourcc) {
  switch (fourcc) {
    case MFX_FOURCC_NV12: return DXGI_FORMAT_NV12;
    case MFX_FOURCC_RGB4: return DXGI_FORMAT_B8G8R8A8_UNORM;
    default: return DXGI_FORMAT_UNKNOWN;  // YUY2 and P010 are not offered here
  }
}

// The allocator's pthis is the session's HWDevice.
const HWDevice* DeviceOf(mfxHDL pthis) { return static_cast<const HWDevice*>(pthis); }

mfxStatus SimpleAlloc(mfxHDL pthis, mfxFrameAllocRequest* request,
                      mfxFrameAllocResponse* response) {
  if (!request || !response) return MFX_ERR_NULL_PTR;
  const DXGI_FORMAT format = FormatOf(request->Info.FourCC);
  if (format == DXGI_FORMAT_UNKNOWN) return MFX_ERR_UNSUPPORTED;
  ID3D11Device* device = DeviceOf(pthis) ? DeviceOf(pthis)->device.Get() : nullptr;
  if (!device) return MFX_ERR_NOT_INITIALIZED;
  const mfxU16 count = request->NumFrameSuggested;
  // A zero-frame request still gets a one-element array, so response->mids is non-null and
  // SimpleFree deletes it; NumFrameActual is then 0.
  auto* mids = new (std::nothrow) mfxMemId[count ? count : 1];
  if (!mids) return MFX_ERR_MEMORY_ALLOC;
  // Frees the first `made` ids and the array. An id is stored in mids before its textures are
  // created, so a texture failure passes i + 1 and the null checks skip whatever was not made.
  auto release = [&](mfxU16 made) {
    for (mfxU16 i = 0; i < made; ++i) {
      auto* id = static_cast<CustomMemId*>(mids[i]);
      if (id->texture) id->texture->Release();
      if (id->staging) id->staging->Release();
      delete id;
    }
    delete[] mids;
  };
  for (mfxU16 i = 0; i < count; ++i) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = request->Info.Width;
    desc.Height = request->Info.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    // VPP input or output frames are bound as render targets; all other requests, encoder surfaces
    // among them, are bound as decoder targets.
    desc.BindFlags = (request->Type & MFX_MEMTYPE_FROM_VPPIN) || (request->Type & MFX_MEMTYPE_FROM_VPPOUT)
                         ? D3D11_BIND_RENDER_TARGET
                         : D3D11_BIND_DECODER;
    auto* id = new (std::nothrow) CustomMemId();
    if (!id) {
      release(i);
      return MFX_ERR_MEMORY_ALLOC;
    }
    mids[i] = id;
    id->type = request->Type;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, &id->texture))) {
      release(static_cast<mfxU16>(i + 1));
      return MFX_ERR_MEMORY_ALLOC;
    }
    // The twin is written by the CPU before Unlock copies it into the
    // texture, and read back for read-back requests: read and write access.
    desc.Usage = D3D11_USAGE_STAGING;
    // D3D11 staging resources may not carry bind flags; only CPU access is set.
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, &id->staging))) {
      release(static_cast<mfxU16>(i + 1));
      return MFX_ERR_MEMORY_ALLOC;
    }
  }
  response->mids = mids;
  // A request for 4 frames yields 4 ids backed by 8 textures in all.
  response->NumFrameActual = count;
  return MFX_ERR_NONE;
}

mfxStatus SimpleLock(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  auto* id = static_cast<CustomMemId*>(mid);
  if (!id || !id->staging || !data) return MFX_ERR_LOCK_MEMORY;
  ID3D11DeviceContext* context = DeviceOf(pthis) ? DeviceOf(pthis)->context.Get() : nullptr;
  if (!context) return MFX_ERR_LOCK_MEMORY;
  // Internal frames are copied from the GPU texture first so the CPU sees their current pixels;
  // other frames map the twin as last written.
  if (id->type & MFX_MEMTYPE_INTERNAL_FRAME) {  // read back from the texture
    context->CopyResource(id->staging, id->texture);
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context->Map(id->staging, 0, D3D11_MAP_READ_WRITE, 0, &mapped)) || !mapped.pData) {
    return MFX_ERR_LOCK_MEMORY;
  }
  D3D11_TEXTURE2D_DESC desc{};
  id->staging->GetDesc(&desc);
  // The row pitch is split across two 16-bit fields: a pitch of 66560 gives PitchHigh 1 and
  // PitchLow 1024.
  data->PitchHigh = static_cast<mfxU16>(mapped.RowPitch >> 16);
  data->PitchLow = static_cast<mfxU16>(mapped.RowPitch & 0xFFFF);
  auto* base = static_cast<mfxU8*>(mapped.pData);
  if (desc.Format == DXGI_FORMAT_NV12) {
    data->Y = base;
    // The interleaved chroma plane starts after Height rows of luma: Height 720 and pitch 1280 put
    // UV at byte 921600, and V is one byte after U.
    data->UV = base + static_cast<size_t>(desc.Height) * mapped.RowPitch;
    data->V = data->UV + 1;
  } else {
    data->B = base;
    data->G = base + 1;
    data->R = base + 2;
    data->A = base + 3;
  }
  return MFX_ERR_NONE;
}

mfxStatus SimpleUnlock(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  auto* id = static_cast<CustomMemId*>(mid);
  if (!id || !id->staging) return MFX_ERR_LOCK_MEMORY;
  ID3D11DeviceContext* context = DeviceOf(pthis) ? DeviceOf(pthis)->context.Get() : nullptr;
  if (!context) return MFX_ERR_LOCK_MEMORY;
  // The twin is unmapped before the GPU copy, since a mapped resource cannot take part in
  // CopyResource; the copy makes CPU-written pixels visible to the encoder.
  context->Unmap(id->staging, 0);
  if (id->type & MFX_MEMTYPE_FROM_ENC) context->CopyResource(id->texture, id->staging);
  if (data) {
    data->PitchHigh = 0;
    data->PitchLow = 0;
    data->Y = data->U = data->V = nullptr;
    data->A = nullptr;
  }
  return MFX_ERR_NONE;
}

// The handle is treated as an mfxHDLPair: the surface texture and subresource 0. The pthis device
// is not needed.
mfxStatus SimpleGethdl(mfxHDL /*pthis*/, mfxMemId mid, mfxHDL* handle) {
  auto* id = static_cast<CustomMemId*>(mid);
  if (!id || !handle) return MFX_ERR_INVALID_HANDLE;
  auto* pair = reinterpret_cast<mfxHDLPair*>(handle);
  pair->first = id->texture;
  pair->second = nullptr;  // subresource 0
  return MFX_ERR_NONE;
}

mfxStatus SimpleFree(mfxHDL /*pthis*/, mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  if (response->mids) {
    for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
      auto* id = static_cast<CustomMemId*>(response->mids[i]);
      if (!id) continue;
      if (id->texture) id->texture->Release();
      if (id->staging) id->staging->Release();
      delete id;
    }
    delete[] response->mids;
  }
  // Zeroing the response makes a second Free on it a no-op.
  response->mids = nullptr;
  response->NumFrameActual = 0;
  return MFX_ERR_NONE;
}

}  // namespace

namespace {
// The log of the current thread's innermost ErrorLogScope; while null, PrintErrString writes
// nothing.
thread_local ILog* t_errorLog = nullptr;
}  // namespace

// Saves the enclosing scope's log and restores it on destruction, so scopes nest; each must end on
// the thread and in the reverse order it began.
ErrorLogScope::ErrorLogScope(ILog* log) : previous_(t_errorLog) { t_errorLog = log; }
ErrorLogScope::~ErrorLogScope() { t_errorLog = previous_; }

// Codes 0 to -20 get fixed text: status -17, unit "common_utils_windows" and site 30 log "Device
// operation failure. common_utils_windows 30". Other codes log the number; 0 logs "No error."
// without unit or site.
void PrintErrString(int status, const char* unit, int site) {
  ILog* log = t_errorLog;
  if (!log) return;
  const char* text = nullptr;
  switch (status) {
    case 0: log->Log(4, "No error."); return;
    case -1: text = "Unknown error:"; break;
    case -2: text = "Null pointer.  Check filename/path + permissions?"; break;
    case -3: text = "Unsupported feature/library load error."; break;
    case -4: text = "Could not allocate memory."; break;
    case -5: text = "Insufficient IO buffers."; break;
    case -6: text = "Invalid handle."; break;
    case -7: text = "Memory lock failure."; break;
    case -8: text = "Function called before initialization."; break;
    case -9: text = "Specified object not found."; break;
    case -10: text = "More input data expected."; break;
    case -11: text = "More output surfaces expected."; break;
    case -12: text = "Operation aborted."; break;
    case -13: text = "HW device lost."; break;
    case -14: text = "Incompatible video parameters."; break;
    case -15: text = "Invalid video parameters."; break;
    case -16: text = "Undefined behavior."; break;
    case -17: text = "Device operation failure."; break;
    case -18: text = "More bitstream data expected."; break;
    case -19: text = "Incompatible audio parameters."; break;
    case -20: text = "Invalid audio parameters."; break;
    default:
      log->Log(4, "Error code %d, %s %d", status, unit, site);
      return;
  }
  log->Log(4, "%s %s %d", text, unit, site);
}

namespace {

// The `number`-th Intel adapter (0-based) in DXGI order, or null.
ComPtr<IDXGIAdapter> IntelAdapter(IDXGIFactory* factory, int number) {
  // Counts Intel adapters only: with adapters [other vendor, Intel, Intel], number 1 returns DXGI
  // index 2. NOT_FOUND ends the enumeration with null.
  int seen = 0;
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter> adapter;
    const HRESULT hr = factory->EnumAdapters(index, adapter.Put());
    if (hr == DXGI_ERROR_NOT_FOUND) return nullptr;
    if (FAILED(hr) || !adapter) continue;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc)) || desc.VendorId != kIntelVendorId) continue;
    if (seen++ == number) return adapter;
  }
}

std::shared_ptr<HWDevice> MakeHWDevice(int adapter_number) {
  ComPtr<IDXGIFactory> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory, factory.PutVoid())) || !factory) return nullptr;
  ComPtr<IDXGIAdapter> adapter = IntelAdapter(factory.Get(), adapter_number);
  DXGI_ADAPTER_DESC desc{};
  if (!adapter || FAILED(adapter->GetDesc(&desc))) return nullptr;
  const D3D_FEATURE_LEVEL levels[] = {
      static_cast<D3D_FEATURE_LEVEL>(0xb100), D3D_FEATURE_LEVEL_11_0,
      static_cast<D3D_FEATURE_LEVEL>(0xa100), static_cast<D3D_FEATURE_LEVEL>(0xa000)};
  auto made = std::make_shared<HWDevice>();
  made->luid = desc.AdapterLuid;
  made->adapter_number = adapter_number;
  D3D_FEATURE_LEVEL got{};
  // With an explicit adapter D3D11 requires D3D_DRIVER_TYPE_UNKNOWN; 4 is the length of `levels`.
  if (FAILED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 4,
                               D3D11_SDK_VERSION, made->device.Put(), &got,
                               made->context.Put())) ||
      !made->device || !made->context) {
    return nullptr;
  }
  ComPtr<ID3D10Multithread> multithread;
  if (FAILED(made->context->QueryInterface(IID_ID3D10Multithread, multithread.PutVoid())) ||
      !multithread) {
    return nullptr;
  }
  // Multithread protection is turned on because one device and context are shared by sessions
  // driven from different threads.
  multithread->SetMultithreadProtected(1);
  return made;
}

}  // namespace

// Returns the adapter's live device if any session still holds one, else creates one and stores
// only a weak reference, so the device dies with its last session. A failed creation erases the
// slot that operator[] made.
std::shared_ptr<HWDevice> AcquireHWDevice(mfxIMPL impl) {
  const int number = AdapterNumber(impl);
  std::lock_guard<std::mutex> guard(g_deviceMutex);
  if (std::shared_ptr<HWDevice> held = g_devices[number].lock()) return held;
  std::shared_ptr<HWDevice> made = MakeHWDevice(number);
  if (made) {
    g_devices[number] = made;
  } else {
    g_devices.erase(number);
  }
  return made;
}

// Expired entries stay in the map until AcquireHWDevice replaces them, so only live devices are
// counted.
size_t OpenHWDeviceCount() {
  std::lock_guard<std::mutex> guard(g_deviceMutex);
  size_t count = 0;
  for (const auto& entry : g_devices) {
    if (!entry.second.expired()) ++count;
  }
  return count;
}

// Looks up without creating: null when the adapter has no entry or its device has expired.
std::shared_ptr<HWDevice> OpenHWDevice(int adapter_number) {
  std::lock_guard<std::mutex> guard(g_deviceMutex);
  auto it = g_devices.find(adapter_number);
  return it == g_devices.end() ? nullptr : it->second.lock();
}

mfxStatus Initialize(mfxIMPL impl, mfxVersion version, MFXVideoSession* session,
                     mfxFrameAllocator* allocator, bool use_d3d11,
                     std::shared_ptr<HWDevice>* device) {
  mfxStatus sts = session->Init(impl, &version);
  QSV_PRINT_RET(sts, 24);
  if (!use_d3d11) return sts;
  mfxIMPL actual = 0;
  // The adapter is chosen from the implementation the session reports, so the D3D11 device sits on
  // the adapter the runtime opened.
  MFXQueryIMPL(*session, &actual);
  *device = AcquireHWDevice(actual);
  if (!*device) {
    PrintErrString(MFX_ERR_DEVICE_FAILED, kUnit, 30);
    return MFX_ERR_DEVICE_FAILED;
  }
  // The session gets the device before the allocator, whose callbacks reach the same device
  // through pthis.
  sts = session->SetHandle(MFX_HANDLE_D3D11_DEVICE, (*device)->device.Get());
  QSV_PRINT_RET(sts, 38);
  // A raw pointer: the caller's *device shared_ptr must outlive every use of the allocator.
  allocator->pthis = device->get();
  allocator->Alloc = SimpleAlloc;
  allocator->Lock = SimpleLock;
  allocator->Unlock = SimpleUnlock;
  allocator->GetHDL = SimpleGethdl;
  allocator->Free = SimpleFree;
  sts = session->SetFrameAllocator(allocator);
  QSV_PRINT_RET(sts, 50);
  return sts;
}

mfxStatus CopySharedTexture(const HWDevice& hw, mfxMemId mid, uint32_t share_handle) {
  auto* id = static_cast<CustomMemId*>(mid);
  ID3D11Device* device = hw.device.Get();
  ID3D11DeviceContext* context = hw.context.Get();
  if (!id || !device || !context) return MFX_ERR_INVALID_HANDLE;
  // A query of this copy's own: sessions on one adapter may copy from
  // several threads at once.
  ComPtr<ID3D11Query> query_ref;
  D3D11_QUERY_DESC query_desc{D3D11_QUERY_EVENT, 0};
  // Without a query the copy is still issued, just not waited for.
  if (FAILED(device->CreateQuery(&query_desc, query_ref.Put()))) query_ref.Reset();
  ID3D11Query* query = query_ref.Get();
  ComPtr<ID3D11Texture2D> input;
  if (FAILED(device->OpenSharedResource(share_handle, IID_ID3D11Texture2D, input.PutVoid())) ||
      !input) {
    return MFX_ERR_INVALID_HANDLE;
  }
  D3D11_TEXTURE2D_DESC desc{};
  input->GetDesc(&desc);
  if (query) context->Begin(query);
  // Copies the input's full size into the top-left corner of the surface texture.
  D3D11_BOX box{0, 0, 0, desc.Width, desc.Height, 1};
  context->CopySubresourceRegion(id->texture, 0, 0, 0, 0, input.Get(), 0, &box);
  // Flush submits the copy so the event query can be signalled.
  context->Flush();
  if (query) {
    context->End(query);
    // Polls every 1 ms for up to 1000 ms; when time runs out it stops waiting and returns
    // MFX_ERR_NONE all the same.
    const int64_t deadline = platform::now_ms() + 1000;
    BOOL done = 0;
    while (context->GetData(query, &done, sizeof(done), 0) != S_OK || !done) {
      if (platform::now_ms() >= deadline) break;
      platform::SleepMs(1);
    }
  }
  return MFX_ERR_NONE;
}

// A task is free when it has no sync point; the first free index is returned, otherwise
// MFX_ERR_NOT_FOUND as a negative int.
int GetFreeTaskIndex(const Task* tasks, mfxU16 count) {
  for (mfxU16 i = 0; tasks && i < count; ++i) {
    if (!tasks[i].syncp) return i;
  }
  return MFX_ERR_NOT_FOUND;
}

// A surface is free when the runtime holds no lock on it (Locked 0); null entries are skipped.
int GetFreeSurfaceIndex(mfxFrameSurface1* const* surfaces, mfxU16 count) {
  for (mfxU16 i = 0; surfaces && i < count; ++i) {
    if (surfaces[i] && surfaces[i]->Data.Locked == 0) return i;
  }
  return MFX_ERR_NOT_FOUND;
}

}  // namespace qsv
}  // namespace EncodeCommon
