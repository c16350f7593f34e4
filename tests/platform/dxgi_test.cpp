// DXGI of the software layer: the optional factory and adapter interfaces,
// the GPU preference order, the memory budget, the per-adapter fault
// switches, and counted references.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/D3D11Support.h"
#include "platform/d3d11/D3D11.h"

using namespace d3d11test;
using d3d11sw::SimulatedAdapterList;

namespace {

// The adapter text is semicolon-separated entries of comma-separated key=value pairs; a leading
// option such as factory6=0 applies to the list. A parse failure is reported together with the
// text and the parser's error.
SimulatedAdapterList Parse(const std::string& text) {
  SimulatedAdapterList list;
  std::string error;
  EXPECT_TRUE(d3d11sw::ParseSimulatedAdapters(text, &list, &error)) << text << ": " << error;
  return list;
}

class Dxgi : public testing::Test {
 protected:
  // Clears the simulated list so the next test starts without this test's adapters.
  void TearDown() override { d3d11sw::SetSimulatedAdapters({}); }

  ComPtr<IDXGIFactory1> Factory(const std::string& text) {
    // The list is installed before the factory is created.
    d3d11sw::SetSimulatedAdapterList(Parse(text));
    ComPtr<IDXGIFactory1> factory;
    EXPECT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    return factory;
  }
};

std::wstring NameOf(IDXGIAdapter* adapter) {
  DXGI_ADAPTER_DESC desc{};
  EXPECT_EQ(adapter->GetDesc(&desc), S_OK);
  // Returns the adapter's display name from its description.
  return desc.Description;
}

}  // namespace

TEST_F(Dxgi, Factory6IsOfferedUnlessTheListSaysNot) {
  const std::string adapters = "vendor=0x10DE,name=NVIDIA";
  for (bool offered : {true, false}) {
    ComPtr<IDXGIFactory1> factory =
        Factory(offered ? adapters : "factory6=0;" + adapters);
    ComPtr<IDXGIFactory6> factory6;
    EXPECT_EQ(factory->QueryInterface(IID_IDXGIFactory6, factory6.PutVoid()),
              offered ? S_OK : E_NOINTERFACE);
    // A refused QueryInterface leaves the pointer null.
    EXPECT_EQ(static_cast<bool>(factory6), offered);
    ComPtr<IDXGIFactory> base;
    // The plain IDXGIFactory stays available either way.
    EXPECT_EQ(factory->QueryInterface(IID_IDXGIFactory, base.PutVoid()), S_OK);
  }
}

// The two Intel entries differ only in the budget key, and the one with it sorts among the
// high-performance adapters. The 0x1414 entry has no name and reports the basic render driver
// name.
TEST_F(Dxgi, EnumAdapterByGpuPreferenceOrdersByKind) {
  // Integrated Intel, the software adapter, NVIDIA, discrete Intel, AMD.
  ComPtr<IDXGIFactory1> factory = Factory(
      "vendor=0x8086,name=iGPU;vendor=0x1414;vendor=0x10DE,name=NVIDIA;"
      "vendor=0x8086,name=Arc,budget=1073741824;vendor=0x1002,name=AMD");
  ComPtr<IDXGIFactory6> factory6;
  ASSERT_EQ(factory->QueryInterface(IID_IDXGIFactory6, factory6.PutVoid()), S_OK);
  struct Case {
    DXGI_GPU_PREFERENCE preference;
    std::vector<std::wstring> order;
  };
  const Case cases[] = {
      {DXGI_GPU_PREFERENCE_UNSPECIFIED,
       {L"iGPU", L"Microsoft Basic Render Driver", L"NVIDIA", L"Arc", L"AMD"}},
      {DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
       {L"NVIDIA", L"Arc", L"AMD", L"iGPU", L"Microsoft Basic Render Driver"}},
      {DXGI_GPU_PREFERENCE_MINIMUM_POWER,
       {L"iGPU", L"NVIDIA", L"Arc", L"AMD", L"Microsoft Basic Render Driver"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> order;
    for (UINT i = 0;; ++i) {
      ComPtr<IDXGIAdapter1> adapter;
      const HRESULT hr =
          factory6->EnumAdapterByGpuPreference(i, c.preference, IID_IDXGIAdapter1, adapter.PutVoid());
      // Enumeration ends at the first index past the list, with DXGI_ERROR_NOT_FOUND and a null
      // adapter.
      if (hr == DXGI_ERROR_NOT_FOUND) {
        EXPECT_FALSE(adapter);
        break;
      }
      ASSERT_EQ(hr, S_OK);
      order.push_back(NameOf(adapter.Get()));
    }
    EXPECT_EQ(order, c.order) << c.preference;
  }
  ComPtr<IDXGIAdapter> adapter;
  // A preference value outside the enum is refused.
  EXPECT_EQ(factory6->EnumAdapterByGpuPreference(0, static_cast<DXGI_GPU_PREFERENCE>(7),
                                                 IID_IDXGIAdapter, adapter.PutVoid()),
            E_INVALIDARG);
  // EnumAdapters and EnumAdapters1 keep the list's order.
  ComPtr<IDXGIAdapter1> first;
  // Index 1 is the second entry of the list, the 0x1414 vendor, which is flagged as the software
  // adapter.
  ASSERT_EQ(factory->EnumAdapters1(1, first.Put()), S_OK);
  DXGI_ADAPTER_DESC1 desc{};
  ASSERT_EQ(first->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.VendorId, 0x1414u);
  EXPECT_EQ(desc.Flags, static_cast<UINT>(DXGI_ADAPTER_FLAG_SOFTWARE));
  ComPtr<IDXGIAdapter1> nvidia;
  ASSERT_EQ(factory->EnumAdapters1(2, nvidia.Put()), S_OK);
  ASSERT_EQ(nvidia->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.Flags, static_cast<UINT>(DXGI_ADAPTER_FLAG_NONE));
  EXPECT_EQ(std::wstring(desc.Description), L"NVIDIA");
}

TEST_F(Dxgi, Adapter3ReportsTheNonLocalBudget) {
  // The budget accepts hex or decimal, and 0x40000000 equals the 1073741824 used above. The budget
  // shows up as the non-local budget, while vram shows up as the local budget. adapter3=0 hides
  // IDXGIAdapter3 for UHD.
  ComPtr<IDXGIFactory1> factory = Factory(
      "vendor=0x8086,name=Arc,budget=0x40000000,vram=8589934592;"
      "vendor=0x8086,name=UHD,adapter3=0,budget=4096");
  ComPtr<IDXGIAdapter> arc, uhd;
  ASSERT_EQ(factory->EnumAdapters(0, arc.Put()), S_OK);
  ASSERT_EQ(factory->EnumAdapters(1, uhd.Put()), S_OK);

  ComPtr<IDXGIAdapter3> arc3;
  ASSERT_EQ(arc->QueryInterface(IID_IDXGIAdapter3, arc3.PutVoid()), S_OK);
  DXGI_QUERY_VIDEO_MEMORY_INFO info{};
  ASSERT_EQ(arc3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &info), S_OK);
  EXPECT_EQ(info.Budget, 0x40000000u);
  ASSERT_EQ(arc3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info), S_OK);
  EXPECT_EQ(info.Budget, 8589934592u);
  // Node 1 does not exist on these adapters, so the query is an invalid call.
  EXPECT_EQ(arc3->QueryVideoMemoryInfo(1, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &info),
            DXGI_ERROR_INVALID_CALL);

  ComPtr<IDXGIAdapter3> uhd3;
  EXPECT_EQ(uhd->QueryInterface(IID_IDXGIAdapter3, uhd3.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(uhd3);
  ComPtr<IDXGIAdapter1> uhd1;
  // Hiding IDXGIAdapter3 leaves the older adapter interfaces in place.
  EXPECT_EQ(uhd->QueryInterface(IID_IDXGIAdapter1, uhd1.PutVoid()), S_OK);
}

TEST_F(Dxgi, FaultSwitchesBreakDeviceCreationOrTheVideoDevice) {
  ComPtr<IDXGIFactory1> factory = Factory(
      "vendor=0x10DE,name=broken,create=fail;vendor=0x1002,name=no video,video=0;"
      "vendor=0x8086,name=fine");
  struct Case {
    UINT index;
    HRESULT create;
    bool video;
  };
  const Case cases[] = {{0, E_FAIL, false}, {1, S_OK, false}, {2, S_OK, true}};
  for (const Case& c : cases) {
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(c.index, adapter.Put()), S_OK);
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    // Passing an explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN. Here the expected failure
    // comes from create=fail, and it leaves both out pointers null.
    EXPECT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()),
              c.create)
        << c.index;
    if (FAILED(c.create)) {
      EXPECT_FALSE(device);
      EXPECT_FALSE(context);
      continue;
    }
    ComPtr<ID3D11VideoDevice> video_device;
    ComPtr<ID3D11VideoContext> video_context;
    EXPECT_EQ(device->QueryInterface(IID_ID3D11VideoDevice, video_device.PutVoid()),
              c.video ? S_OK : E_NOINTERFACE);
    // video=0 removes the video interfaces from both the device and its context, while the device
    // itself works.
    EXPECT_EQ(context->QueryInterface(IID_ID3D11VideoContext, video_context.PutVoid()),
              c.video ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(static_cast<bool>(video_device), c.video);
    EXPECT_EQ(static_cast<bool>(video_context), c.video);
  }
  // The default adapter is the first one: it is broken.
  ComPtr<ID3D11Device> device;
  // A null adapter takes the first adapter in the list, so the create=fail switch applies here
  // too.
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                              D3D11_SDK_VERSION, device.Put(), nullptr, nullptr),
            E_FAIL);
}

TEST(ComPtr, ACallThroughANullReferenceThrows) {
  ComPtr<ID3D11Device> empty;
  try {
    // operator-> on an empty ComPtr throws instead of dereferencing null.
    empty->GetImmediateContext(nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "null com ptr");
  }
  EXPECT_EQ(empty.Get(), nullptr);  // Get never throws
}

TEST(ComPtr, ShareAttachAndDetachKeepTheCountRight) {
  // This test has no fixture TearDown, so it sets and then clears the adapter list itself.
  d3d11sw::SetSimulatedAdapters({MakeAdapter(0x10DE, 1, L"NVIDIA")});
  ID3D11Device* raw = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                              D3D11_SDK_VERSION, &raw, nullptr, nullptr),
            S_OK);
  {
    // Share adds a reference to the pointer it is given, so raw and shared hold one reference
    // each.
    ComPtr<ID3D11Device> shared = ComPtr<ID3D11Device>::Share(raw);
    // AddRef returns the new count, and the next line's Release undoes it.
    EXPECT_EQ(raw->AddRef(), 3u);  // raw, shared, this one
    raw->Release();
    ComPtr<ID3D11Device> attached;
    // Detach gives up the reference without releasing it, and Attach takes it without adding one,
    // so the count stays at 2.
    attached.Attach(shared.Detach());
    EXPECT_FALSE(shared);
    EXPECT_EQ(attached.Get(), raw);
  }
  // At the end of the scope `attached` dropped its reference, so releasing raw's own reference
  // brings the count to zero. This shows nothing leaked or was released twice.
  EXPECT_EQ(raw->Release(), 0u);
  d3d11sw::SetSimulatedAdapters({});
}
