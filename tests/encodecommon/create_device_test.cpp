// CreateD3D11Device over simulated adapter lists, with and without
// IDXGIFactory6. The test program puts itself between the encoder layer and
// the Direct3D 11 layer's D3D11CreateDevice to see every call it makes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncodeCommon/d3d11/D3D11Device.h"
#include "platform/d3d11/D3D11.h"

using d3d11sw::ComPtr;

namespace {

// One D3D11CreateDevice call as the encoder layer made it, with the layer's result.
struct CreateCall {
  bool with_adapter;
  std::wstring adapter;  // its description
  D3D_DRIVER_TYPE driver_type;
  UINT flags;
  std::vector<D3D_FEATURE_LEVEL> levels;
  HRESULT result;
};

// A function-local static, so the vector exists at the first intercepted call whatever the order
// of static initialisation.
std::vector<CreateCall>& Calls() {
  static std::vector<CreateCall> calls;
  return calls;
}

using CreateDeviceFn = HRESULT (*)(IDXGIAdapter*, D3D_DRIVER_TYPE, void*, UINT,
                                   const D3D_FEATURE_LEVEL*, UINT, UINT, ID3D11Device**,
                                   D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

}  // namespace

// Records the call, then hands it to the layer's own D3D11CreateDevice.
extern "C" HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type,
                                     void* software, UINT flags,
                                     const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                                     UINT sdk_version, ID3D11Device** device,
                                     D3D_FEATURE_LEVEL* feature_level,
                                     ID3D11DeviceContext** context) {
  // RTLD_NEXT finds the next definition after this program, the layer's own function; it is looked
  // up once and kept.
  static const auto real = reinterpret_cast<CreateDeviceFn>(dlsym(RTLD_NEXT, "D3D11CreateDevice"));
  // The result starts as E_FAIL and is replaced by the real one below.
  CreateCall call{adapter != nullptr, L"", driver_type, flags, {}, E_FAIL};
  if (adapter) {
    DXGI_ADAPTER_DESC desc{};
    adapter->GetDesc(&desc);
    call.adapter = desc.Description;
  }
  // Levels are copied only when an array is given, so a null array records none and fails the
  // single-level check later.
  if (feature_levels) call.levels.assign(feature_levels, feature_levels + levels);
  call.result = real(adapter, driver_type, software, flags, feature_levels, levels, sdk_version,
                     device, feature_level, context);
  // Recorded after the real call, so the entry holds its result; the test's own direct calls are
  // recorded here too.
  Calls().push_back(call);
  return call.result;
}

namespace {

// Goes device, IDXGIDevice, adapter, description; "?" if any step fails, which matches no expected
// name.
std::wstring AdapterOf(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid())) ||
      FAILED(dxgi->GetAdapter(adapter.Put())) || FAILED(adapter->GetDesc(&desc))) {
    return L"?";
  }
  return desc.Description;
}

// Adapters in the text form ParseSimulatedAdapters reads: comma-separated keys, adapters joined by
// ';' through List; only the Arc has a budget.
constexpr char kIntegrated[] = "vendor=0x8086,device=0x9A49,name=Intel iGPU";
constexpr char kDiscreteIntel[] = "vendor=0x8086,device=0x56A0,name=Intel Arc,budget=1073741824";
constexpr char kNvidia[] = "vendor=0x10DE,device=0x2484,name=NVIDIA RTX";
constexpr char kAmd[] = "vendor=0x1002,device=0x73BF,name=AMD Radeon";
constexpr char kSoftware[] = "vendor=0x1414,device=0x8C";

// Each entry gets a trailing ';': List({kIntegrated}) is kIntegrated + ";", and an empty list is
// "".
std::string List(std::initializer_list<std::string> entries) {
  std::string text;
  for (const std::string& entry : entries) text += entry + ";";
  return text;
}

}  // namespace

// Each case gives the adapters, the adapter the final device should be on, and whether the final
// call named an adapter.
TEST(CreateD3D11Device, ChoosesTheAdapterByTheRules) {
  struct Case {
    const char* what;
    std::string adapters;
    // The adapter the final device is made on ("" for no device), and
    // whether the final call named an adapter.
    std::wstring device_on;
    bool final_with_adapter;
  };
  const std::wstring kBasic = L"Microsoft Basic Render Driver";
  const Case cases[] = {
      {"integrated Intel first, NVIDIA second", List({kIntegrated, kNvidia}), L"NVIDIA RTX", true},
      {"integrated Intel alone", List({kIntegrated}), L"Intel iGPU", true},
      {"discrete Intel", List({kDiscreteIntel, kNvidia}), L"Intel Arc", true},
      {"Intel budget unseen without IDXGIAdapter3",
       List({std::string(kDiscreteIntel) + ",adapter3=0", kNvidia}), L"NVIDIA RTX", true},
      {"NVIDIA PerfHUD skipped", List({"vendor=0x10DE,name=NVIDIA PerfHUD", kAmd}), L"AMD Radeon",
       true},
      {"nvidia perfhud in any case skipped",
       List({kIntegrated, "vendor=0x10DE,name=nvidia PERFHUD"}), L"Intel iGPU", true},
      {"only the software adapter", List({kSoftware}), kBasic, false},
      {"integrated Intel and the software adapter", List({kIntegrated, kSoftware}), L"Intel iGPU",
       false},
      {"a broken adapter does not qualify", List({std::string(kNvidia) + ",create=fail", kIntegrated}),
       L"Intel iGPU", true},
      {"two discrete adapters: the first", List({kAmd, kNvidia}), L"AMD Radeon", true},
      {"no adapter", "", L"", false},
  };
  // Every case runs with and without IDXGIFactory6 and expects the same result both ways.
  for (bool factory6 : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (factory6 ? " (IDXGIFactory6)" : " (EnumAdapters)"));
      d3d11sw::SimulatedAdapterList list;
      std::string error;
      ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(c.adapters, &list, &error)) << error;
      list.offers_factory6 = factory6;
      d3d11sw::SetSimulatedAdapterList(list);
      // The recorder is static, so it is cleared to hold only this case's calls.
      Calls().clear();

      const auto [context, device] = EncodeCommon::CreateD3D11Device();
      // Even with no adapter at all at least one call is made.
      ASSERT_FALSE(Calls().empty());
      const CreateCall& last = Calls().back();
      if (c.device_on.empty()) {
        EXPECT_FALSE(device);
        EXPECT_FALSE(context);
      } else {
        ASSERT_TRUE(device);
        ASSERT_TRUE(context);
        EXPECT_EQ(AdapterOf(device.Get()), c.device_on);
        ComPtr<ID3D11Device> owner;
        context->GetDevice(owner.Put());
        EXPECT_EQ(owner.Get(), device.Get());
      }
      // A call naming an adapter must use D3D_DRIVER_TYPE_UNKNOWN, as Direct3D 11 requires; a call
      // without one asks for D3D_DRIVER_TYPE_HARDWARE.
      EXPECT_EQ(last.with_adapter, c.final_with_adapter);
      EXPECT_EQ(last.driver_type,
                c.final_with_adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE);
      if (c.final_with_adapter) {
        EXPECT_EQ(last.adapter, c.device_on);
      }
      // Every call: no flags, the single feature level 11_0; test devices
      // with an adapter and the unknown driver type.
      for (size_t i = 0; i < Calls().size(); ++i) {
        const CreateCall& call = Calls()[i];
        EXPECT_EQ(call.flags, 0u);
        EXPECT_EQ(call.levels, std::vector<D3D_FEATURE_LEVEL>{D3D_FEATURE_LEVEL_11_0});
        // All calls before the last are tests of candidate adapters, each naming its adapter.
        if (i + 1 < Calls().size()) {
          EXPECT_TRUE(call.with_adapter);
          EXPECT_EQ(call.driver_type, D3D_DRIVER_TYPE_UNKNOWN);
        }
      }
    }
  }
  // Leaves no simulated adapters for the following tests.
  d3d11sw::SetSimulatedAdapters({});
}

// With the host's device, the encoder's device goes on the host's adapter
// (found by LUID): the host's shared handles open only there. Without a
// usable host adapter the rules above choose.
TEST(CreateD3D11Device, TakesTheHostsAdapterByItsLuid) {
  // An integrated AMD adapter, listed after the NVIDIA card in the first case.
  constexpr char kAmdApu[] = "vendor=0x1002,device=0x1638,name=AMD Radeon Graphics";
  struct Case {
    const char* what;
    std::string adapters;
    // EnumAdapters order is the order of the adapter text.
    int host_adapter;  // EnumAdapters index of the host's device; -1 none
    std::wstring device_on;
  };
  const Case cases[] = {
      {"host on an AMD APU beside an NVIDIA card", List({kNvidia, kAmdApu}), 1,
       L"AMD Radeon Graphics"},
      {"host on NVIDIA beside an Intel Arc", List({kDiscreteIntel, kNvidia}), 1, L"NVIDIA RTX"},
      {"host on the integrated Intel beside NVIDIA", List({kIntegrated, kNvidia}), 0,
       L"Intel iGPU"},
      {"host on NVIDIA PerfHUD: the rules", List({"vendor=0x10DE,name=NVIDIA PerfHUD", kAmd}), 0,
       L"AMD Radeon"},
      {"host on the software adapter: the rules", List({kNvidia, kSoftware}), 1, L"NVIDIA RTX"},
      {"no host device: the rules", List({kDiscreteIntel, kNvidia}), -1, L"Intel Arc"},
  };
  for (bool factory6 : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (factory6 ? " (IDXGIFactory6)" : " (EnumAdapters)"));
      d3d11sw::SimulatedAdapterList list;
      std::string error;
      ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(c.adapters, &list, &error)) << error;
      list.offers_factory6 = factory6;
      d3d11sw::SetSimulatedAdapterList(list);

      // The host's device is made through the same intercepted D3D11CreateDevice, on the adapter
      // at host_adapter.
      ComPtr<ID3D11Device> host;
      if (c.host_adapter >= 0) {
        ComPtr<IDXGIFactory1> factory;
        ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
        ComPtr<IDXGIAdapter> adapter;
        ASSERT_EQ(factory->EnumAdapters(static_cast<UINT>(c.host_adapter), adapter.Put()), S_OK);
        ComPtr<ID3D11DeviceContext> host_context;
        ASSERT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                    D3D11_SDK_VERSION, host.Put(), nullptr, host_context.Put()),
                  S_OK);
      }
      // host.Get() is null when the case has no host device, so the plain rules choose.
      const auto [context, device] = EncodeCommon::CreateD3D11Device(host.Get());
      ASSERT_TRUE(device);
      EXPECT_EQ(AdapterOf(device.Get()), c.device_on);
      if (host) {
        // The encoder makes a device of its own on the host's adapter, not a second reference to
        // the host's.
        EXPECT_NE(device.Get(), host.Get()) << "a device of its own";
      }
    }
  }
  // Leaves no simulated adapters for the following tests.
  d3d11sw::SetSimulatedAdapters({});
}
