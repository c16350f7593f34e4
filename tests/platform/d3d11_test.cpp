// The software Direct3D 11 / DXGI layer, driven through its interfaces as the
// library and a host drive it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/allocation_counter.h"
#include "platform/D3D11Support.h"
#include "platform/d3d11/D3D11.h"

using d3d11sw::ComPtr;
using d3d11sw::SimulatedAdapter;
using d3d11sw::SimulatedAdapterList;
using namespace d3d11test;

// Each case parses one text and compares every field of every adapter. Where a case does not name
// a switch, the Expected defaults apply: adapter3 on, creation does not fail, a video device is
// present, and the list offers factory6. So a bare "vendor,device,name" entry should come back
// with those four flags and a zero budget and VRAM.
TEST(SimulatedAdapterText, ParsesWellFormedEntries) {
  // One adapter as the parser should produce it. luid is only the low 32 bits, because the parser
  // never sets a high part.
  struct Expected {
    UINT vendor, device;
    std::wstring description;
    UINT luid;
    uint64_t budget = 0;
    uint64_t vram = 0;
    bool adapter3 = true;
    bool creation_fails = false;
    bool video = true;
  };
  struct Case {
    std::string text;
    std::vector<Expected> adapters;
    bool factory6 = true;
  };
  // The cases cover several rules. Blank and separator-only text gives an empty list. Whitespace
  // is trimmed around keys and values. Keys may come in any order. Hex values take an optional 0x
  // or 0X prefix and digits in either case. The budget is decimal while vram accepts hex. Empty
  // entries between semicolons are skipped. UTF-8 names widen to wide strings, including a
  // character outside the 16-bit range. A name of 127 characters is accepted. A value may itself
  // contain '='.
  const Case cases[] = {
      {"", {}},
      {" ; ;", {}},
      {"vendor=0x10DE,device=0x2484,name=NVIDIA GeForce RTX 3070;"
       "vendor=0x8086,device=0x9A49,name=Intel(R) Iris(R) Xe Graphics",
       {{0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070", 0},
        {0x8086, 0x9A49, L"Intel(R) Iris(R) Xe Graphics", 0}}},
      {" name =  NVIDIA GeForce RTX 3070 , vendor= 10de ,device = 2484, luid=0x00abCDEF ; ",
       {{0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070", 0xABCDEF}}},
      {";;vendor=0x1002,device=0x73BF,name=AMD Radeon RX 6800 XT,luid=FFFFFFFF;;vendor=0x1414",
       {{0x1002, 0x73BF, L"AMD Radeon RX 6800 XT", 0xFFFFFFFF},
        {0x1414, 0, L"Microsoft Basic Render Driver", 0}}},
      {"vendor=0X8086,device=0X56A0,name=Intel\xC2\xAE Arc\xE2\x84\xA2 A770 \xE4\xB8\xAD "
       "\xF0\x9F\x98\x80,luid=0",
       {{0x8086, 0x56A0, L"Intel\u00AE Arc\u2122 A770 \u4E2D \U0001F600", 0}}},
      {"vendor=0xFFFF,name=" + std::string(127, 'x'), {{0xFFFF, 0, std::wstring(127, L'x'), 0}}},
      {"vendor=0x8086,device=0x56A0,name=Intel(R) Arc(TM) A770,budget=17179869184,"
       "vram=0x200000000,adapter3=1,create=fail,video=0",
       {{0x8086, 0x56A0, L"Intel(R) Arc(TM) A770", 0, 17179869184ull, 0x200000000ull, true, true,
         false}}},
      {"factory6=0;vendor=0x8086,name=Intel(R) UHD Graphics 630,adapter3=0,create=ok,video=1",
       {{0x8086, 0, L"Intel(R) UHD Graphics 630", 0, 0, 0, false, false, true}},
       false},
      {"vendor=0x10DE,name=a=b", {{0x10DE, 0, L"a=b", 0}}},
  };
  for (const Case& c : cases) {
    SimulatedAdapterList list;
    std::string error;
    // The error text is streamed only on failure, so a broken case shows the parser's own message
    // next to its input.
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(c.text, &list, &error)) << c.text << ": " << error;
    EXPECT_EQ(list.offers_factory6, c.factory6) << c.text;
    ASSERT_EQ(list.adapters.size(), c.adapters.size()) << c.text;
    for (size_t i = 0; i < list.adapters.size(); ++i) {
      const SimulatedAdapter& got = list.adapters[i];
      const Expected& want = c.adapters[i];
      EXPECT_EQ(got.vendor_id, want.vendor) << c.text;
      EXPECT_EQ(got.device_id, want.device) << c.text;
      EXPECT_EQ(got.description, want.description) << c.text;
      // The expected LUID of 0 means none was given. An adapter that does not set one still reads
      // back as 0 here, because numbering happens later, when the list is set.
      EXPECT_EQ(got.luid.LowPart, want.luid) << c.text;
      EXPECT_EQ(got.luid.HighPart, 0) << c.text;
      EXPECT_EQ(got.non_local_memory_budget, want.budget) << c.text;
      EXPECT_EQ(got.dedicated_video_memory, want.vram) << c.text;
      EXPECT_EQ(got.offers_adapter3, want.adapter3) << c.text;
      EXPECT_EQ(got.device_creation_fails, want.creation_fails) << c.text;
      EXPECT_EQ(got.has_video_device, want.video) << c.text;
    }
  }
}

// Every text must fail, and failure must also reset the output list to its default state rather
// than keep what it held before.
TEST(SimulatedAdapterText, RejectsMalformedTextAndLeavesNoAdapters) {
  const std::string bad[] = {
      "vendor=0x10DE",                                  // no name
      "name=GPU",                                       // no vendor
      "vendor=0x10DE,name=",                            // empty name
      "vendor=0x10DE,name=   ",                         // blank name
      "vendor=NVIDIA,name=GPU",                         // vendor not a number
      "vendor=0x,name=GPU",                             // no digits
      "vendor=0x10000,name=GPU",                        // vendor beyond 16 bits
      "vendor=0x10DE,device=-1,name=GPU",               // device not hexadecimal
      "vendor=0x10DE,name=GPU,luid=0x100000000",        // LUID beyond 32 bits
      "vendor=0x10DE,name=GPU,luid=zz",                 // LUID not a number
      "vendor=0x10DE,name=GPU,budget=12ab",             // budget not decimal
      "vendor=0x10DE,name=GPU,budget=18446744073709551616",  // beyond 64 bits
      "vendor=0x10DE,name=GPU,adapter3=yes",            // switches are 0 or 1
      "vendor=0x10DE,name=GPU,create=maybe",            // create is ok or fail
      "vendor=0x10DE,name=GPU,video=2",
      "vendor=0x10DE,name=GPU,colour=green",            // unknown key
      "vendor=0x10DE,vendor=0x8086,name=GPU",           // a key twice
      "vendor=0x10DE,name=GPU,factory6=0",              // a list switch in an adapter
      "factory6=no",
      "vendor=0x10DE,name=GPU,luid=7;vendor=0x8086,name=iGPU,luid=7",  // the same LUID twice
      "vendor=0x10DE,name=GPU \xC3",                    // truncated UTF-8
      "vendor=0x10DE,name=GPU \xC0\xAF",                // overlong UTF-8
      "vendor=0x10DE,name=GPU \xED\xA0\x80",            // a surrogate in UTF-8
      "vendor=0x10DE,name=" + std::string(128, 'x'),    // longer than DXGI keeps
      "vendor=0x10DE,name=GPU;garbage",                 // a good entry, then a bad one
      "0x10DE:0x2484:NVIDIA GeForce RTX 3070",          // the old positional form
  };
  for (const std::string& text : bad) {
    SimulatedAdapterList list;
    // The list is pre-filled with an adapter and factory6 is switched off, so the checks below
    // prove that a failed parse clears both. Otherwise a partial result could survive.
    list.adapters = {MakeAdapter(1, 2, L"left over")};
    list.offers_factory6 = false;
    std::string error;
    EXPECT_FALSE(d3d11sw::ParseSimulatedAdapters(text, &list, &error)) << text;
    EXPECT_TRUE(list.adapters.empty()) << text;
    // After a failure offers_factory6 is back to true, its default, not the false set above.
    EXPECT_TRUE(list.offers_factory6) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// The three adapters are set, a factory is made, and each adapter is enumerated in the order
// given. The checks cover the description and ids, and the LUIDs that the layer assigns around the
// one given explicitly.
TEST_F(D3D11Layer, EnumeratesTheAdaptersSetInOrderWithUniqueLuids) {
  // The given LUID 0x1000 is the one the first adapter would have been given.
  const std::vector<SimulatedAdapter> three = {
      MakeAdapter(0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070"),
      MakeAdapter(0x8086, 0x9A49, L"Intel(R) Iris(R) Xe Graphics", 0x1000),
      MakeAdapter(0x1002, 0x73BF, L"AMD Radeon RX 6800 XT"),
  };
  // Automatic LUIDs count up from 0x1000 and skip a value already taken. The second adapter claims
  // 0x1000, so the first gets 0x1001 and the third 0x1002.
  const UINT expected_luids[] = {0x1001, 0x1000, 0x1002};
  // The list must be set before the factory is created, because the factory takes its adapters
  // from the list current at that moment.
  d3d11sw::SetSimulatedAdapters(three);

  ComPtr<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
  // A factory keeps the adapters it was made with.
  d3d11sw::SetSimulatedAdapters({});
  for (UINT i = 0; i < three.size(); ++i) {
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(i, adapter.Put()), S_OK) << i;
    const DXGI_ADAPTER_DESC desc = DescOf(adapter.Get());
    EXPECT_EQ(std::wstring(desc.Description), three[i].description);
    EXPECT_EQ(desc.VendorId, three[i].vendor_id);
    EXPECT_EQ(desc.DeviceId, three[i].device_id);
    EXPECT_EQ(desc.AdapterLuid.LowPart, expected_luids[i]) << i;
    EXPECT_EQ(desc.AdapterLuid.HighPart, 0);
  }
  // The out pointer is seeded with a non-null value, so the check below proves that the failing
  // call writes nullptr rather than leaving it untouched.
  IDXGIAdapter* past_end = reinterpret_cast<IDXGIAdapter*>(&factory);  // any non-null value
  // Index 3 is one past the three adapters, which gives DXGI_ERROR_NOT_FOUND as in real DXGI.
  EXPECT_EQ(factory->EnumAdapters(3, &past_end), DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(past_end, nullptr);

  // The same list gets the same LUIDs again, as in another process.
  d3d11sw::SetSimulatedAdapters(three);
  // Setting the list a second time must produce the same LUIDs, so numbering depends only on the
  // list's contents and not on how many times it has been set.
  const std::vector<SimulatedAdapter> listed = d3d11sw::GetSimulatedAdapters();
  ASSERT_EQ(listed.size(), 3u);
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].luid.LowPart, expected_luids[i]);
}

namespace {

// Runs in a child process that has not touched the adapter list yet, prints
// what the list read from the environment gave, and exits.
[[noreturn]] void ReportAdaptersFromEnvironment(const char* text) {
  // The variable has to be in place before the first device creation, because that call is what
  // makes the layer read the adapter list.
  setenv("CASTVAULT_SIM_ADAPTERS", text, 1);
  ID3D11Device* device = nullptr;
  // A null adapter with the hardware driver type selects the first adapter in the list.
  const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                       D3D11_SDK_VERSION, &device, nullptr, nullptr);
  std::string first = "none";
  if (device) {
    IDXGIDevice* dxgi = nullptr;
    IDXGIAdapter* adapter = nullptr;
    DXGI_ADAPTER_DESC desc{};
    // The && chain stops at the first failing call, so first stays "none" unless the whole path
    // from device to adapter description works.
    if (device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi)) == S_OK &&
        dxgi->GetAdapter(&adapter) == S_OK && adapter->GetDesc(&desc) == S_OK) {
      char text_desc[64];
      // This prints vendor and device as four hex digits and the LUID without padding. For the
      // first test case that gives "10DE:2484:1000".
      std::snprintf(text_desc, sizeof(text_desc), "%04X:%04X:%X", desc.VendorId, desc.DeviceId,
                    desc.AdapterLuid.LowPart);
      first = text_desc;
    }
    // The interfaces are released separately, because any of them may be null when the chain stops
    // part way.
    if (adapter) adapter->Release();
    if (dxgi) dxgi->Release();
    device->Release();
  }
  // The variable is read once.
  setenv("CASTVAULT_SIM_ADAPTERS", "", 1);
  // The count is read after the variable is cleared. If it is still 2, the list was taken once at
  // first use and is not read again from the environment.
  std::fprintf(stderr, "created=%s first=%s count=%zu\n", SUCCEEDED(hr) ? "yes" : "no",
               first.c_str(), d3d11sw::GetSimulatedAdapters().size());
  std::exit(0);
}

}  // namespace

// EXPECT_EXIT runs the reporter in a child process and matches its stderr against a regular
// expression.
TEST(D3D11Environment, AdaptersComeFromTheEnvironmentWhenNeverSet) {
  // With the threadsafe style, gtest re-runs the test binary from scratch for each death test. The
  // child therefore starts with an adapter list that has never been set or read, which the test
  // needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two well-formed entries: the first adapter gets the first automatic LUID, 0x1000, and the list
  // holds two adapters.
  EXPECT_EXIT(ReportAdaptersFromEnvironment(
                  "vendor=0x10DE,device=0x2484,name=NVIDIA GeForce RTX 3070;"
                  "vendor=0x8086,device=0x9A49,name=Intel(R) Iris(R) Xe"),
              testing::ExitedWithCode(0), "created=yes first=10DE:2484:1000 count=2");
  // Malformed text gives a diagnostic naming the variable and an empty list. Device creation then
  // fails, so nothing is reported and the count is 0.
  EXPECT_EXIT(ReportAdaptersFromEnvironment("0x10DE:0x2484"), testing::ExitedWithCode(0),
              "CASTVAULT_SIM_ADAPTERS is malformed.*created=no first=none count=0");
}

// A device made on an explicit adapter, or on a null adapter, has to report that same adapter back
// through IDXGIDevice::GetAdapter.
TEST_F(D3D11Layer, DeviceReportsItsAdapterThroughTheDxgiDevice) {
  struct Case {
    bool null_adapter;
    UINT index;  // the adapter used, or the one expected for a null adapter
  };
  // {true, 0}: a null adapter is expected to end up on adapter 0.
  const Case cases[] = {{false, 0}, {false, 1}, {true, 0}};
  for (const Case& c : cases) {
    ComPtr<IDXGIAdapter> adapter = EnumAdapter(c.index);
    const DXGI_ADAPTER_DESC expected = DescOf(adapter.Get());
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    D3D_FEATURE_LEVEL level{};
    const D3D_FEATURE_LEVEL wanted[] = {D3D_FEATURE_LEVEL_11_0};
    // Real D3D11 requires an explicit adapter to go with D3D_DRIVER_TYPE_UNKNOWN, and a null
    // adapter to go with a concrete type. The case list in the driver-type test below enforces the
    // same pairing.
    ASSERT_EQ(D3D11CreateDevice(c.null_adapter ? nullptr : adapter.Get(),
                                c.null_adapter ? D3D_DRIVER_TYPE_HARDWARE
                                               : D3D_DRIVER_TYPE_UNKNOWN,
                                nullptr, 0, wanted, 1, D3D11_SDK_VERSION, device.Put(), &level,
                                context.Put()),
              S_OK)
        << c.index;
    EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
    ASSERT_TRUE(context);
    ComPtr<ID3D11Device> context_device;
    // The immediate context returns the device that created it, as the same object.
    context->GetDevice(context_device.Put());
    EXPECT_EQ(context_device.Get(), device.Get());

    ComPtr<IDXGIDevice> dxgi;
    ASSERT_EQ(device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter> owner;
    ASSERT_EQ(dxgi->GetAdapter(owner.Put()), S_OK);
    const DXGI_ADAPTER_DESC desc = DescOf(owner.Get());
    EXPECT_EQ(std::wstring(desc.Description), std::wstring(expected.Description)) << c.index;
    EXPECT_EQ(desc.VendorId, TwoAdapters()[c.index].vendor_id);
    EXPECT_EQ(desc.DeviceId, TwoAdapters()[c.index].device_id);
    EXPECT_EQ(desc.AdapterLuid.LowPart, expected.AdapterLuid.LowPart);
    // Every device's adapter has a LUID that is not zero, whether it was given or assigned.
    EXPECT_NE(desc.AdapterLuid.LowPart, 0u);
  }
  // The LUID given for the second adapter is kept.
  EXPECT_EQ(DescOf(EnumAdapter(1).Get()).AdapterLuid.LowPart, 0x5A5Au);
}

// With an empty adapter list, device creation fails and a factory enumerates nothing.
TEST_F(D3D11Layer, DeviceCreationFailsWithoutAdapters) {
  d3d11sw::SetSimulatedAdapters({});
  // not_null supplies a sentinel address, so the checks below prove that a failed creation writes
  // nullptr into both out pointers.
  int not_null = 0;
  auto* device = reinterpret_cast<ID3D11Device*>(&not_null);
  auto* context = reinterpret_cast<ID3D11DeviceContext*>(&not_null);
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                              D3D11_SDK_VERSION, &device, nullptr, &context),
            E_FAIL);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(context, nullptr);

  ComPtr<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  EXPECT_EQ(factory->EnumAdapters(0, adapter.Put()), DXGI_ERROR_NOT_FOUND);
}

// The adapter and driver-type pairing is checked before the feature levels. A level list fails
// unless it contains 11_0, and any extra levels before 11_0 are tolerated.
TEST_F(D3D11Layer, DeviceCreationChecksDriverTypeAndFeatureLevels) {
  ComPtr<IDXGIAdapter> adapter = EnumAdapter(0);
  const D3D_FEATURE_LEVEL old_only[] = {static_cast<D3D_FEATURE_LEVEL>(0x9300)};
  const D3D_FEATURE_LEVEL with_11[] = {static_cast<D3D_FEATURE_LEVEL>(0xa000),
                                       D3D_FEATURE_LEVEL_11_0};
  struct Case {
    IDXGIAdapter* adapter;
    D3D_DRIVER_TYPE type;
    const D3D_FEATURE_LEVEL* levels;
    UINT count;
    HRESULT expected;
  };
  // First case: an explicit adapter with a hardware type. Second case: a null adapter with an
  // unknown type. Both break the pairing and are rejected as invalid arguments rather than as a
  // failure.
  const Case cases[] = {
      {adapter.Get(), D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, E_INVALIDARG},
      {nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, E_INVALIDARG},
      {adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, old_only, 1, E_FAIL},
      {adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, with_11, 2, S_OK},
  };
  for (const Case& c : cases) {
    ComPtr<ID3D11Device> device;
    EXPECT_EQ(D3D11CreateDevice(c.adapter, c.type, nullptr, 0, c.levels, c.count,
                                D3D11_SDK_VERSION, device.Put(), nullptr, nullptr),
              c.expected);
    // A device comes back only when creation returns S_OK.
    EXPECT_EQ(static_cast<bool>(device), c.expected == S_OK);
  }
}

TEST_F(D3D11Layer, CreateTexture2DRejectsUnsupportedDescriptions) {
  DeviceAndContext d3d = MakeDevice(0);
  // 64 zeroed BGRA pixels cover a 4x4 texture at a pitch of 16 bytes.
  const uint8_t pixels[64 * 4] = {};
  struct Case {
    const char* what;
    std::function<void(D3D11_TEXTURE2D_DESC&, D3D11_SUBRESOURCE_DATA&)> change;
  };
  // Each case breaks exactly one property of an otherwise valid 4x4 BGRA description, or of its
  // initial data. In the pitch case, 4 pixels times 4 bytes gives 16, and 15 is one byte short of
  // a row.
  const Case cases[] = {
      {"zero width", [](auto& d, auto&) { d.Width = 0; }},
      {"zero height", [](auto& d, auto&) { d.Height = 0; }},
      {"too wide", [](auto& d, auto&) { d.Width = 16385; }},
      {"unknown format", [](auto& d, auto&) { d.Format = DXGI_FORMAT_UNKNOWN; }},
      {"RGBA format", [](auto& d, auto&) { d.Format = static_cast<DXGI_FORMAT>(28); }},
      {"NV12 odd width", [](auto& d, auto&) { d.Format = DXGI_FORMAT_NV12; d.Width = 3; }},
      {"NV12 odd height", [](auto& d, auto&) { d.Format = DXGI_FORMAT_NV12; d.Height = 3; }},
      {"full mip chain", [](auto& d, auto&) { d.MipLevels = 0; }},
      {"two mips", [](auto& d, auto&) { d.MipLevels = 2; }},
      {"array", [](auto& d, auto&) { d.ArraySize = 2; }},
      {"multisampled", [](auto& d, auto&) { d.SampleDesc.Count = 4; }},
      {"unknown misc flag", [](auto& d, auto&) { d.MiscFlags = 0x4; }},
      {"unknown usage", [](auto& d, auto&) { d.Usage = static_cast<D3D11_USAGE>(4); }},
      {"row pitch short", [](auto&, auto& data) { data.SysMemPitch = 4 * 4 - 1; }},
      {"no pixels", [](auto&, auto& data) { data.pSysMem = nullptr; }},
  };
  for (const Case& c : cases) {
    // The description and data are rebuilt for every case, so changes from one case never reach
    // the next.
    D3D11_TEXTURE2D_DESC desc = TextureDesc(4, 4);
    D3D11_SUBRESOURCE_DATA data{pixels, 4 * 4, 0};
    c.change(desc, data);
    ComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(d3d.device->CreateTexture2D(&desc, &data, texture.Put()), E_INVALIDARG) << c.what;
    // Rejection must also leave the out pointer empty.
    EXPECT_FALSE(texture) << c.what;
  }
  // Immutable textures need their pixels at creation.
  const D3D11_TEXTURE2D_DESC immutable = TextureDesc(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM,
                                                     D3D11_USAGE_IMMUTABLE);
  ComPtr<ID3D11Texture2D> texture;
  // Immutable without initial data is rejected, while the same description with data succeeds.
  EXPECT_EQ(d3d.device->CreateTexture2D(&immutable, nullptr, texture.Put()), E_INVALIDARG);
  const D3D11_SUBRESOURCE_DATA data{pixels, 4 * 4, 0};
  EXPECT_EQ(d3d.device->CreateTexture2D(&immutable, &data, texture.Put()), S_OK);
}

// Initial data with padded rows must be stored row by row, without the padding, and come back
// through a staging copy with the layer's own row pitch.
TEST_F(D3D11Layer, TextureKeepsItsInitialPixelsRowByRow) {
  DeviceAndContext d3d = MakeDevice(0);
  // Each row is 5 pixels times 4 bytes, or 20 bytes. With 12 bytes of padding the source pitch is
  // 32, so the source is 96 bytes.
  constexpr UINT kWidth = 5, kHeight = 3, kRow = kWidth * 4, kPitch = kRow + 12;
  const std::vector<uint8_t> source = Pattern(kPitch * kHeight, 1);
  const D3D11_TEXTURE2D_DESC desc = TextureDesc(kWidth, kHeight);
  ComPtr<ID3D11Texture2D> texture = MakeTexture(d3d.device.Get(), desc, source.data(), kPitch);
  ASSERT_TRUE(texture);
  D3D11_TEXTURE2D_DESC got{};
  texture->GetDesc(&got);
  // GetDesc returns the creation description byte for byte.
  EXPECT_EQ(std::memcmp(&got, &desc, sizeof(desc)), 0);

  // A default-usage texture cannot be mapped, as shown further down, so its pixels are read by
  // copying into a staging twin first.
  ComPtr<ID3D11Texture2D> staging = MakeTexture(d3d.device.Get(), StagingDesc(desc));
  d3d.context->CopyResource(staging.Get(), texture.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  // Rows are laid out as a driver lays them out, 256 bytes apart.
  EXPECT_EQ(mapped.RowPitch, 256u);
  // The depth pitch is the row pitch times the height: 256 times 3 gives 768.
  EXPECT_EQ(mapped.DepthPitch, 256u * kHeight);
  for (UINT y = 0; y < kHeight; ++y) {
    // Only the first 20 bytes of each row are compared. The bytes past the row width differ in the
    // source, which has 12 padding bytes, and in the mapped view, which has 236.
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(mapped.pData) + y * mapped.RowPitch,
                          source.data() + y * kPitch, kRow),
              0)
        << "row " << y;
  }
  // A mapped texture cannot be mapped again until it is unmapped.
  D3D11_MAPPED_SUBRESOURCE again{};
  EXPECT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
  // A refused Map leaves pData null.
  EXPECT_EQ(again.pData, nullptr);
  d3d.context->Unmap(staging.Get(), 0);
  EXPECT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &again), S_OK);
  d3d.context->Unmap(staging.Get(), 0);
}

// This follows a host's upload path: it maps a dynamic texture with write-discard, fills it,
// unmaps it, and copies it into a default-usage frame.
TEST_F(D3D11Layer, HostFillsADynamicTextureAndCopiesItOn) {
  DeviceAndContext d3d = MakeDevice(0);
  const D3D11_TEXTURE2D_DESC upload_desc = TextureDesc(
      8, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE);
  ComPtr<ID3D11Texture2D> upload = MakeTexture(d3d.device.Get(), upload_desc);
  ComPtr<ID3D11Texture2D> frame = MakeTexture(d3d.device.Get(), TextureDesc(8, 2));
  ASSERT_TRUE(upload && frame);
  // A new texture created without initial data starts as all zero bytes, 8 by 2 pixels times 4, or
  // 64.
  EXPECT_EQ(ReadBack(d3d.context.Get(), frame.Get()), std::vector<uint8_t>(8 * 4 * 2, 0));

  const std::vector<uint8_t> picture = Pattern(8 * 4 * 2, 9);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(d3d.context->Map(upload.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
  for (UINT row = 0; row < 2; ++row) {
    // The copy goes row by row at mapped.RowPitch, because the mapped rows are spaced by the
    // layer's pitch and not by the 32-byte width of the picture.
    std::memcpy(static_cast<uint8_t*>(mapped.pData) + row * mapped.RowPitch,
                picture.data() + row * 8 * 4, 8 * 4);
  }
  d3d.context->Unmap(upload.Get(), 0);
  d3d.context->CopyResource(frame.Get(), upload.Get());
  EXPECT_EQ(ReadBack(d3d.context.Get(), frame.Get()), picture);
}

// Map succeeds only when the texture's CPU access flags cover the map type. Reading needs READ,
// writing needs WRITE, and READ_WRITE needs both. An unknown map type is refused.
TEST_F(D3D11Layer, MapNeedsTheCpuAccessItAsksFor) {
  DeviceAndContext d3d = MakeDevice(0);
  DeviceAndContext other = MakeDevice(1);
  struct Case {
    UINT cpu_access;
    D3D11_MAP type;
    HRESULT expected;
  };
  const Case cases[] = {

      {D3D11_CPU_ACCESS_WRITE, D3D11_MAP_READ, E_INVALIDARG},
      {D3D11_CPU_ACCESS_WRITE, D3D11_MAP_WRITE_DISCARD, S_OK},
      {D3D11_CPU_ACCESS_READ, D3D11_MAP_WRITE, E_INVALIDARG},
      {D3D11_CPU_ACCESS_READ, D3D11_MAP_READ_WRITE, E_INVALIDARG},
      {D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE, D3D11_MAP_READ_WRITE, S_OK},
      {D3D11_CPU_ACCESS_READ, static_cast<D3D11_MAP>(9), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    ComPtr<ID3D11Texture2D> texture = MakeTexture(
        d3d.device.Get(),
        TextureDesc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, c.cpu_access));
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(d3d.context->Map(texture.Get(), 0, c.type, 0, &mapped), c.expected)
        << c.cpu_access << " " << c.type;
    // pData is set only on success and stays null on failure. That lets the line below unmap
    // exactly those textures that were mapped.
    EXPECT_EQ(mapped.pData != nullptr, c.expected == S_OK);
    if (mapped.pData) d3d.context->Unmap(texture.Get(), 0);
  }
  // A GPU-only texture cannot be mapped at all.
  ComPtr<ID3D11Texture2D> gpu_only = MakeTexture(d3d.device.Get(), TextureDesc(2, 2));
  for (D3D11_MAP type : {D3D11_MAP_READ, D3D11_MAP_WRITE}) {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(d3d.context->Map(gpu_only.Get(), 0, type, 0, &mapped), E_INVALIDARG) << type;
    EXPECT_EQ(mapped.pData, nullptr);
  }
  // Only subresource 0 of a texture of the context's own device.
  ComPtr<ID3D11Texture2D> readable = MakeTexture(d3d.device.Get(), StagingDesc(TextureDesc(2, 2)));
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(d3d.context->Map(readable.Get(), 1, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
  // A context cannot map a texture that was created on a different device.
  EXPECT_EQ(other.context->Map(readable.Get(), 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
  EXPECT_EQ(d3d.context->Map(nullptr, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
}

// CopyResource returns nothing, so a copy it cannot perform has to leave the destination
// untouched. After each attempt the 4x2 destination is checked to still hold 32 zero bytes.
TEST_F(D3D11Layer, CopyResourceIgnoresMismatchedAndForeignTextures) {
  DeviceAndContext d3d = MakeDevice(0);
  DeviceAndContext other = MakeDevice(1);
  const std::vector<uint8_t> filled = Pattern(4 * 4 * 2, 3);
  ComPtr<ID3D11Texture2D> destination = MakeTexture(d3d.device.Get(), TextureDesc(4, 2));
  const std::vector<uint8_t> source_pixels = Pattern(8 * 4 * 4, 5);
  // The sources, in order: a different height; a different width; a different format; the right
  // shape but made on another device. The pitches match each width: 4 times 4 is 16, 8 times 4 is
  // 32, and NV12 uses one byte per luma sample, so 4.
  ComPtr<ID3D11Texture2D> sources[] = {
      MakeTexture(d3d.device.Get(), TextureDesc(4, 4), source_pixels.data(), 16),
      MakeTexture(d3d.device.Get(), TextureDesc(8, 2), source_pixels.data(), 32),
      MakeTexture(d3d.device.Get(), TextureDesc(4, 2, DXGI_FORMAT_NV12), source_pixels.data(), 4),
      MakeTexture(other.device.Get(), TextureDesc(4, 2), source_pixels.data(), 16),
  };
  for (const ComPtr<ID3D11Texture2D>& source : sources) {
    ASSERT_TRUE(source);
    d3d.context->CopyResource(destination.Get(), source.Get());
    EXPECT_EQ(ReadBack(d3d.context.Get(), destination.Get()), std::vector<uint8_t>(32, 0));
  }
}

// NV12 stores a full-height Y plane followed by a UV plane of half the height. A 4x2 texture
// therefore has 3 rows: two Y rows and one UV row.
TEST_F(D3D11Layer, Nv12KeepsItsUvPlaneAfterTheYPlane) {
  DeviceAndContext d3d = MakeDevice(0);
  constexpr UINT kWidth = 4, kHeight = 2, kPitch = 6;
  // Y rows 0x10.., 0x20..; UV row 0x80.. ; two padding bytes per row.
  const uint8_t source[kPitch * 3] = {0x10, 0x11, 0x12, 0x13, 0xEE, 0xEE,  //
                                      0x20, 0x21, 0x22, 0x23, 0xEE, 0xEE,  //
                                      0x80, 0x81, 0x82, 0x83, 0xEE, 0xEE};
  ComPtr<ID3D11Texture2D> texture = MakeTexture(
      d3d.device.Get(),
      TextureDesc(kWidth, kHeight, DXGI_FORMAT_NV12, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ),
      source, kPitch);
  ASSERT_TRUE(texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(d3d.context->Map(texture.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  EXPECT_EQ(mapped.RowPitch, 256u);
  // The depth pitch counts all three rows: 256 times 2 times 3, divided by 2, gives 768.
  EXPECT_EQ(mapped.DepthPitch, 256u * kHeight * 3 / 2);
  // The UV plane starts at height * pitch.
  const auto* bytes = static_cast<const uint8_t*>(mapped.pData);
  const std::vector<uint8_t> rows[] = {{0x10, 0x11, 0x12, 0x13}, {0x20, 0x21, 0x22, 0x23},
                                       {0x80, 0x81, 0x82, 0x83}};
  // Row 2 is the first UV row. It sits right after the two Y rows, at 2 times the row pitch, and
  // the source padding bytes of 0xEE must not appear in it.
  for (UINT row = 0; row < 3; ++row) {
    const uint8_t* line = bytes + row * mapped.RowPitch;
    EXPECT_EQ(std::vector<uint8_t>(line, line + kWidth), rows[row]) << row;
  }
  d3d.context->Unmap(texture.Get(), 0);
}

// A texture created with the shared flag and opened on another device through its handle uses the
// same storage, so a later write on the host shows up on the encoder's side.
TEST_F(D3D11Layer, SharedTextureOpenedOnASecondDeviceSeesTheSamePixels) {
  // Two devices of one adapter: a handle means nothing on another adapter.
  DeviceAndContext host = MakeDevice(0);
  DeviceAndContext encoder = MakeDevice(0);
  const D3D11_TEXTURE2D_DESC desc = TextureDesc(6, 4, DXGI_FORMAT_B8G8R8A8_UNORM,
                                                D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED);
  const std::vector<uint8_t> first = Pattern(6 * 4 * 4, 11);
  ComPtr<ID3D11Texture2D> shared = MakeTexture(host.device.Get(), desc, first.data(), 6 * 4);
  ASSERT_TRUE(shared);
  const HANDLE handle = SharedHandleOf(shared.Get());
  ASSERT_NE(handle, 0u);

  ComPtr<ID3D11Texture2D> opened = OpenShared(encoder.device.Get(), handle);
  ASSERT_TRUE(opened);
  ComPtr<ID3D11Device> owner;
  opened->GetDevice(owner.Put());
  // The opened texture belongs to the device that opened it, not to the creator.
  EXPECT_EQ(owner.Get(), encoder.device.Get());
  D3D11_TEXTURE2D_DESC opened_desc{};
  opened->GetDesc(&opened_desc);
  // The opened description matches the original, shared flag included.
  EXPECT_EQ(std::memcmp(&opened_desc, &desc, sizeof(desc)), 0);
  // Both textures over the same storage report the same handle.
  EXPECT_EQ(SharedHandleOf(opened.Get()), handle);
  EXPECT_EQ(ReadBack(encoder.context.Get(), opened.Get()), first);

  // The host draws the next frame into the shared texture on its device.
  const std::vector<uint8_t> second = Pattern(6 * 4 * 4, 77);
  ComPtr<ID3D11Texture2D> next = MakeTexture(host.device.Get(), TextureDesc(6, 4), second.data(),
                                             6 * 4);
  // The copy, flush and wait for the event query happen on the host's context before the encoder
  // reads. This follows the order a real host uses to make a write on one device visible on
  // another.
  host.context->CopyResource(shared.Get(), next.Get());
  host.context->Flush();
  ComPtr<ID3D11Query> done = MakeEventQuery(host.device.Get());
  host.context->End(done.Get());
  WaitForQuery(host.context.Get(), done.Get());
  EXPECT_EQ(ReadBack(encoder.context.Get(), opened.Get()), second);
}

// Only textures with the shared flag have a handle. A handle that is unknown, or one belonging to
// a texture on the same device, is refused when opened with the wrong interface.
TEST_F(D3D11Layer, OnlySharedTexturesHaveHandles) {
  DeviceAndContext d3d = MakeDevice(0);
  ComPtr<ID3D11Texture2D> plain = MakeTexture(d3d.device.Get(), TextureDesc(2, 2));
  ComPtr<IDXGIResource> resource;
  ASSERT_EQ(plain->QueryInterface(IID_IDXGIResource, resource.PutVoid()), S_OK);
  // The handle is seeded with 1, so the check below proves that a failed GetSharedHandle writes 0.
  HANDLE handle = 1;
  EXPECT_EQ(resource->GetSharedHandle(&handle), E_INVALIDARG);
  EXPECT_EQ(handle, 0u);

  ComPtr<ID3D11Texture2D> shared = MakeTexture(
      d3d.device.Get(),
      TextureDesc(2, 2, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED));
  const HANDLE shared_handle = SharedHandleOf(shared.Get());
  EXPECT_NE(shared_handle, 0u);
  EXPECT_FALSE(OpenShared(d3d.device.Get(), 0));
  // Flipping the top bit turns the live handle into a value that has not been issued, and opening
  // it fails.
  EXPECT_FALSE(OpenShared(d3d.device.Get(), shared_handle ^ 0x80000000u));
  ComPtr<IDXGIAdapter> wrong;
  // A shared handle opens only as a resource or texture interface. Asking for an adapter gives
  // E_NOINTERFACE and a null result.
  EXPECT_EQ(d3d.device->OpenSharedResource(shared_handle, IID_IDXGIAdapter, wrong.PutVoid()),
            E_NOINTERFACE);
  EXPECT_FALSE(wrong);
  ComPtr<ID3D11Resource> as_resource;
  EXPECT_EQ(d3d.device->OpenSharedResource(shared_handle, IID_ID3D11Resource,
                                           as_resource.PutVoid()),
            S_OK);
}

// A shared handle remains valid as long as at least one texture using it exists, whichever device
// created that texture. It stops opening once the last one is released.
TEST_F(D3D11Layer, SharedHandleLivesWhileAnyTextureOverItLives) {
  DeviceAndContext host = MakeDevice(0);
  DeviceAndContext encoder = MakeDevice(0);
  ComPtr<ID3D11Texture2D> shared = MakeTexture(
      host.device.Get(), TextureDesc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0,
                                     D3D11_RESOURCE_MISC_SHARED));
  const HANDLE handle = SharedHandleOf(shared.Get());
  ComPtr<ID3D11Texture2D> opened = OpenShared(encoder.device.Get(), handle);
  ASSERT_TRUE(opened);
  shared.Reset();
  EXPECT_TRUE(OpenShared(host.device.Get(), handle));  // still held by the encoder
  opened.Reset();
  // Both textures are gone, so the handle fails on either device.
  EXPECT_FALSE(OpenShared(host.device.Get(), handle));
  EXPECT_FALSE(OpenShared(encoder.device.Get(), handle));
}

TEST_F(D3D11Layer, ReferenceCountsFollowCom) {
  DeviceAndContext d3d = MakeDevice(0);
  EXPECT_EQ(d3d.device->AddRef(), 3u);  // ours, the context's, this one
  // Release returns the new count, 2 here, which is the caller's reference plus the one held by
  // the immediate context.
  EXPECT_EQ(d3d.device->Release(), 2u);

  ComPtr<IUnknown> through_device, through_dxgi;
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(d3d.device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid()), S_OK);
  ASSERT_EQ(d3d.device->QueryInterface(IID_IUnknown, through_device.PutVoid()), S_OK);
  ASSERT_EQ(dxgi->QueryInterface(IID_IUnknown, through_dxgi.PutVoid()), S_OK);
  // By COM identity, IUnknown obtained through any interface of one object is the same pointer.
  // The device and its IDXGIDevice must therefore be one object.
  EXPECT_EQ(through_device.Get(), through_dxgi.Get());

  ComPtr<ID3D11Texture2D> texture = MakeTexture(d3d.device.Get(), TextureDesc(2, 2));
  ComPtr<ID3D11DeviceContext> not_a_context;
  EXPECT_EQ(texture->QueryInterface(IID_ID3D11DeviceContext, not_a_context.PutVoid()),
            E_NOINTERFACE);
  EXPECT_FALSE(not_a_context);
  // An IID the layer does not recognize also gives E_NOINTERFACE.
  EXPECT_EQ(d3d.device->QueryInterface(IID{0x7777}, not_a_context.PutVoid()), E_NOINTERFACE);
  // An extra reference is taken before the smart pointer lets go, so the final raw Release is the
  // one that reaches zero, and it returns 0.
  ID3D11Texture2D* last = texture.Get();
  last->AddRef();
  texture.Reset();
  EXPECT_EQ(last->Release(), 0u);

  // The immediate context keeps its device alive, and textures keep theirs.
  ComPtr<ID3D11Texture2D> kept = MakeTexture(d3d.device.Get(), TextureDesc(2, 2));
  // Every outside reference to the device is dropped here. It stays alive only through the context
  // and the kept texture.
  d3d.device.Reset();
  dxgi.Reset();
  through_device.Reset();
  through_dxgi.Reset();
  ComPtr<ID3D11Device> device;
  d3d.context->GetDevice(device.Put());
  ASSERT_TRUE(device);
  // The device reached through the context is still fully usable.
  EXPECT_TRUE(MakeTexture(device.Get(), TextureDesc(2, 2)));
  device.Reset();
  // With the context gone as well, the device stays alive through the kept texture alone. Its
  // immediate context can still be fetched and used to read back the texture's 16 zero bytes.
  d3d.context.Reset();
  ComPtr<ID3D11Device> kept_device;
  kept->GetDevice(kept_device.Put());
  ComPtr<ID3D11DeviceContext> kept_context;
  kept_device->GetImmediateContext(kept_context.Put());
  EXPECT_EQ(ReadBack(kept_context.Get(), kept.Get()), std::vector<uint8_t>(16, 0));
}

TEST_F(D3D11Layer, ReleasingEveryReferenceFreesEverything) {
  // One pass through sharing, opening, an adapter query and a readback, all released when the
  // lambda returns. It returns the number of bytes read back.
  auto exercise = [] {
    DeviceAndContext host = MakeDevice(0);
    DeviceAndContext encoder = MakeDevice(0);
    ComPtr<ID3D11Texture2D> shared = MakeTexture(
        host.device.Get(), TextureDesc(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0,
                                       D3D11_RESOURCE_MISC_SHARED));
    ComPtr<ID3D11Texture2D> opened = OpenShared(encoder.device.Get(), SharedHandleOf(shared.Get()));
    ComPtr<IDXGIDevice> dxgi;
    encoder.device->QueryInterface(IID_IDXGIDevice, dxgi.PutVoid());
    ComPtr<IDXGIAdapter> adapter;
    dxgi->GetAdapter(adapter.Put());
    return ReadBack(encoder.context.Get(), opened.Get()).size();
  };
  exercise();  // lets the process-wide tables reach their size

  // LiveAllocations is the process-wide count that allocation_counter.h provides. It is taken
  // after the warm-up, so tables that grow once and stay do not count as leaks.
  const int64_t before = LiveAllocations();
  {
    DeviceAndContext d3d = MakeDevice(0);
    ComPtr<ID3D11Texture2D> texture = MakeTexture(d3d.device.Get(), TextureDesc(4, 4));
    EXPECT_GT(LiveAllocations(), before);
    // The readback size is 16 times 16 times 4, or 1024 bytes.
    EXPECT_EQ(exercise(), 16u * 16u * 4u);
  }
  // After the scope ends, every device, context, texture and handle made since the baseline has
  // been freed.
  EXPECT_EQ(LiveAllocations(), before);
}

// Four threads, each doing 200 rounds, create shared textures on one device while opening their
// handles and a common handle on another. This exercises the handle table under concurrent use.
TEST_F(D3D11Layer, DevicesShareTexturesFromManyThreads) {
  DeviceAndContext host = MakeDevice(0);
  DeviceAndContext encoder = MakeDevice(0);
  ComPtr<ID3D11Texture2D> common = MakeTexture(
      host.device.Get(), TextureDesc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0,
                                     D3D11_RESOURCE_MISC_SHARED));
  const HANDLE common_handle = SharedHandleOf(common.Get());
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<ID3D11Texture2D> mine;
        const D3D11_TEXTURE2D_DESC desc = TextureDesc(
            2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED);
        // A failed create skips the round without counting it, so any failure shows up in the
        // total checked at the end.
        if (host.device->CreateTexture2D(&desc, nullptr, mine.Put()) != S_OK) continue;
        ComPtr<IDXGIResource> resource;
        HANDLE handle = 0;
        if (mine->QueryInterface(IID_IDXGIResource, resource.PutVoid()) == S_OK) {
          resource->GetSharedHandle(&handle);
        }
        // A round counts only when both its own new handle and the common handle open. All 800
        // rounds must succeed.
        if (OpenShared(encoder.device.Get(), handle) &&
            OpenShared(encoder.device.Get(), common_handle)) {
          opened.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), kThreads * kRounds);
}
