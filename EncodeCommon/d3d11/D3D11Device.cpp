/*
 * Chooses the adapter for an encoder's own Direct3D 11 device and makes the device and its
 * immediate context on it. CreateD3D11Device asks ChooseAdapter. ChooseAdapter first looks for the
 * host device's adapter by LUID through AdapterWithLuid, and otherwise walks every adapter. Both
 * paths test each candidate with CanMakeDevice and reject PerfHUD. The walk also prefers an
 * adapter that IsIntegratedIntel rejects. Test devices are released before each function returns,
 * and nothing is kept between calls.
 */
#include "EncodeCommon/d3d11/D3D11Device.h"

#include <cwctype>
#include <string>

namespace EncodeCommon {
namespace {

constexpr UINT kIntelVendorId = 0x8086;
constexpr UINT kMicrosoftVendorId = 0x1414;
constexpr wchar_t kPerfHud[] = L"nvidia perfhud";

// Compares the whole description after lowering it one wide character at a time. "NVIDIA PerfHUD"
// in any case matches, while a longer name that merely contains it does not.
bool IsPerfHud(const wchar_t* description) {
  std::wstring lower;
  for (const wchar_t* c = description; *c; ++c) {
    lower.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*c))));
  }
  return lower == kPerfHud;
}

// A test device at feature level 11_0 can be made on it (released at once).
bool CanMakeDevice(IDXGIAdapter* adapter) {
  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  return SUCCEEDED(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
                                     D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()));
}

// An Intel adapter counts as integrated when it offers no IDXGIAdapter3, when the non-local memory
// query fails, or when that query reports a zero budget. Only a successful query with a non-zero
// budget marks it discrete. Other vendors are never integrated here.
bool IsIntegratedIntel(IDXGIAdapter* adapter, const DXGI_ADAPTER_DESC& desc) {
  if (desc.VendorId != kIntelVendorId) return false;
  ComPtr<IDXGIAdapter3> adapter3;
  if (FAILED(adapter->QueryInterface(IID_IDXGIAdapter3, adapter3.PutVoid())) || !adapter3) {
    return true;
  }
  DXGI_QUERY_VIDEO_MEMORY_INFO info{};
  const HRESULT hr =
      adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &info);
  return !(SUCCEEDED(hr) && info.Budget != 0);
}

struct Choice {
  ComPtr<IDXGIAdapter> adapter;
  UINT vendor_id = 0;
};

// LUID has no equality operator, so both halves are compared.
bool SameLuid(const LUID& a, const LUID& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// The qualifying adapter with `luid`, in EnumAdapters order; empty when none.
Choice AdapterWithLuid(IDXGIFactory1* factory, const LUID& luid) {
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter> adapter;
    const HRESULT hr = factory->EnumAdapters(index, adapter.Put());
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr) || !adapter) continue;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc)) || !SameLuid(desc.AdapterLuid, luid)) continue;
    // The first adapter with the LUID decides. When it fails the tests, the search stops empty
    // rather than trying later adapters.
    if (!CanMakeDevice(adapter.Get()) || IsPerfHud(desc.Description)) return {};
    return {adapter, desc.VendorId};
  }
  return {};
}

Choice ChooseAdapter(ID3D11Device* host_device) {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid())) || !factory) return {};
  LUID host_luid{};
  if (host_device && AdapterLuidOf(host_device, &host_luid)) {
    Choice host = AdapterWithLuid(factory.Get(), host_luid);
    // A host device on the Microsoft software adapter is not followed; the general rules below
    // choose instead.
    if (host.adapter && host.vendor_id != kMicrosoftVendorId) return host;
  }
  ComPtr<IDXGIFactory6> factory6;
  // Without IDXGIFactory6 the pointer stays null and the loop uses EnumAdapters order.
  if (FAILED(factory->QueryInterface(IID_IDXGIFactory6, factory6.PutVoid()))) factory6.Reset();

  Choice first_any;
  Choice first_not_integrated;
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter> adapter;
    const HRESULT hr =
        factory6 ? factory6->EnumAdapterByGpuPreference(
                       index, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_IDXGIAdapter,
                       adapter.PutVoid())
                 : factory->EnumAdapters(index, adapter.Put());
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr) || !adapter) continue;
    if (!CanMakeDevice(adapter.Get())) continue;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc))) continue;
    if (IsPerfHud(desc.Description)) continue;
    // Recorded as the fallback before the integrated test, so a machine whose only adapters are
    // integrated Intel still gets its first qualifying one.
    if (!first_any.adapter) first_any = {adapter, desc.VendorId};
    if (!IsIntegratedIntel(adapter.Get(), desc)) {
      first_not_integrated = {adapter, desc.VendorId};
      break;  // nothing later can win
    }
  }
  return first_not_integrated.adapter ? first_not_integrated : first_any;
}

}  // namespace

bool AdapterLuidOf(ID3D11Device* device, LUID* luid) {
  ComPtr<IDXGIDevice> dxgi_device;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (!device || !luid || FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi_device.PutVoid())) ||
      !dxgi_device || FAILED(dxgi_device->GetAdapter(adapter.Put())) || !adapter ||
      FAILED(adapter->GetDesc(&desc))) {
    return false;
  }
  *luid = desc.AdapterLuid;
  return true;
}

std::pair<ComPtr<ID3D11DeviceContext>, ComPtr<ID3D11Device>> CreateD3D11Device(
    ID3D11Device* host_device) {
  const Choice choice = ChooseAdapter(host_device);
  // D3D11CreateDevice needs D3D_DRIVER_TYPE_UNKNOWN with an explicit adapter and a concrete driver
  // type without one. So with no choice, or with the software adapter, the default hardware
  // adapter is used.
  const bool use_adapter = choice.adapter && choice.vendor_id != kMicrosoftVendorId;
  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  const HRESULT hr = D3D11CreateDevice(
      use_adapter ? choice.adapter.Get() : nullptr,
      use_adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
      D3D11_SDK_VERSION, device.Put(), nullptr, context.Put());
  // A partial result is dropped too, so callers get both interfaces or neither.
  if (FAILED(hr) || !device || !context) return {};
  return {context, device};
}

}  // namespace EncodeCommon
