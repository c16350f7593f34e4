// Helpers shared by the tests of the software Direct3D 11 layer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "platform/d3d11/D3D11.h"

namespace d3d11test {

using d3d11sw::ComPtr;
using d3d11sw::SimulatedAdapter;


// Builds the pieces the Direct3D 11 layer tests share: simulated adapter lists, DXGI adapter
// enumeration, devices with their immediate context, texture descriptions, textures filled from a
// byte pattern, CPU read-back through staging textures, shared handles and event queries. Each
// helper checks its own HRESULTs with EXPECT_EQ and still returns whatever it got. A failed call
// therefore yields an empty ComPtr, a zero handle or an empty vector, which a later assertion
// reports instead of crashing. The fixture installs the adapter list before every test and clears
// it after, so adapters are only set while a test body runs.
inline SimulatedAdapter MakeAdapter(UINT vendor, UINT device, const std::wstring& description,
                             UINT luid_low = 0) {
  SimulatedAdapter adapter;
  adapter.vendor_id = vendor;
  adapter.device_id = device;
  adapter.description = description;
  adapter.luid = LUID{luid_low, 0};
  return adapter;
}

// Built once on the first call and kept for the program's life, so every test sees the same two
// adapters in the same order; only the second gets a nonzero LUID low part.
inline const std::vector<SimulatedAdapter>& TwoAdapters() {
  static const std::vector<SimulatedAdapter> adapters = {
      MakeAdapter(0x8086, 0x9A49, L"Intel(R) Iris(R) Xe Graphics"),
      MakeAdapter(0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070", 0x5A5A),
  };
  return adapters;
}

// Makes a fresh factory on each call; if creating it or enumerating fails, the failure is recorded
// and an empty ComPtr comes back.
inline ComPtr<IDXGIAdapter> EnumAdapter(UINT index) {
  ComPtr<IDXGIFactory1> factory;
  EXPECT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  if (factory) {
    EXPECT_EQ(factory->EnumAdapters(index, adapter.Put()), S_OK) << index;
  }
  return adapter;
}

// Value-initialised so a failed GetDesc returns an all-zero description; `adapter` must not be
// null.
inline DXGI_ADAPTER_DESC DescOf(IDXGIAdapter* adapter) {
  DXGI_ADAPTER_DESC desc{};
  EXPECT_EQ(adapter->GetDesc(&desc), S_OK);
  return desc;
}

struct DeviceAndContext {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

// A device on the adapter enumerated at `index`.
inline DeviceAndContext MakeDevice(UINT index) {
  DeviceAndContext made;
  ComPtr<IDXGIAdapter> adapter = EnumAdapter(index);
  // D3D_DRIVER_TYPE_UNKNOWN is what D3D11CreateDevice requires whenever an adapter is passed; no
  // flags and a null feature-level list leave the level choice to the runtime, and the chosen
  // level is not asked for.
  EXPECT_EQ(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                              D3D11_SDK_VERSION, made.device.Put(), nullptr, made.context.Put()),
            S_OK);
  return made;
}

// One mip, one array slice, no multisampling. Staging textures get no bind flags because Direct3D
// does not allow binding them; every other usage is bindable as a shader resource, and `misc` can
// make the texture shared.
inline D3D11_TEXTURE2D_DESC TextureDesc(UINT width, UINT height,
                                 DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM,
                                 D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu_access = 0,
                                 UINT misc = 0) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc = {1, 0};
  desc.Usage = usage;
  desc.BindFlags = usage == D3D11_USAGE_STAGING ? 0 : D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = cpu_access;
  desc.MiscFlags = misc;
  return desc;
}

// A CPU-readable staging twin of `like` with the same size and format, usable as a CopyResource
// target only for single-mip, single-slice textures.
inline D3D11_TEXTURE2D_DESC StagingDesc(const D3D11_TEXTURE2D_DESC& like) {
  return TextureDesc(like.Width, like.Height, like.Format, D3D11_USAGE_STAGING,
                     D3D11_CPU_ACCESS_READ);
}

inline ComPtr<ID3D11Texture2D> MakeTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc,
                                    const void* pixels = nullptr, UINT pitch = 0) {
  // The slice pitch stays 0 because a 2D texture does not use it; `pitch` must be the source row
  // length in bytes whenever `pixels` is given.
  const D3D11_SUBRESOURCE_DATA data{pixels, pitch, 0};
  ComPtr<ID3D11Texture2D> texture;
  EXPECT_EQ(device->CreateTexture2D(&desc, pixels ? &data : nullptr, texture.Put()), S_OK);
  return texture;
}

// Bytes whose value depends on their position and a seed.
inline std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> pattern(bytes);
  // Wraps modulo 256: with seed 3, bytes 0, 1 and 2 are 3, 10 and 17, and byte 37 is (259 + 3) %
  // 256 = 6.
  for (size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + seed);
  return pattern;
}

// Every byte of a texture, row after row without padding, read the way a
// host reads a GPU texture: copied into a staging texture and mapped.
inline std::vector<uint8_t> ReadBack(ID3D11DeviceContext* context, ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  ComPtr<ID3D11Device> device;
  context->GetDevice(device.Put());
  ComPtr<ID3D11Texture2D> staging = MakeTexture(device.Get(), StagingDesc(desc));
  // The failed creation has already been recorded; returning early keeps Map from being called on
  // null.
  if (!staging) return {};
  // The copy is only queued; the Map below, made without DO_NOT_WAIT, is the step that waits for
  // it.
  context->CopyResource(staging.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  if (!mapped.pData) return {};
  const auto* bytes = static_cast<const uint8_t*>(mapped.pData);
  // NV12 is a full-size luma plane of one byte per pixel followed by a half-height interleaved
  // chroma plane, so a 4x4 texture reads as 6 rows of 4 bytes; every other format is taken as four
  // bytes per pixel.
  const bool nv12 = desc.Format == DXGI_FORMAT_NV12;
  const size_t row_bytes = nv12 ? desc.Width : desc.Width * 4;
  const UINT rows = nv12 ? desc.Height * 3 / 2 : desc.Height;
  // Rows must be padded to a multiple of 256 bytes, and the subresource must span exactly `rows`
  // rows.
  EXPECT_EQ(mapped.RowPitch % 256, 0u);
  EXPECT_GE(mapped.RowPitch, row_bytes);
  EXPECT_EQ(mapped.DepthPitch, mapped.RowPitch * rows);
  std::vector<uint8_t> pixels;
  // For an 8-pixel BGRA row with a RowPitch of 256, each pass appends 32 bytes and skips 224 bytes
  // of padding.
  for (UINT row = 0; row < rows; ++row) {
    const uint8_t* line = bytes + static_cast<size_t>(row) * mapped.RowPitch;
    pixels.insert(pixels.end(), line, line + row_bytes);
  }
  context->Unmap(staging.Get(), 0);
  return pixels;
}

// Only a texture created shareable yields a handle; any failure is recorded and 0 is returned.
inline HANDLE SharedHandleOf(ID3D11Texture2D* texture) {
  ComPtr<IDXGIResource> resource;
  EXPECT_EQ(texture->QueryInterface(IID_IDXGIResource, resource.PutVoid()), S_OK);
  HANDLE handle = 0;
  if (resource) {
    EXPECT_EQ(resource->GetSharedHandle(&handle), S_OK);
  }
  return handle;
}

// An event query is signalled once the GPU has run everything issued before its End, so callers
// must End it before WaitForQuery.
inline ComPtr<ID3D11Query> MakeEventQuery(ID3D11Device* device) {
  ComPtr<ID3D11Query> query;
  const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
  EXPECT_EQ(device->CreateQuery(&desc, query.Put()), S_OK);
  return query;
}

// Polls an ended event query until the device's GPU reached it (GetData
// flushes the context); false if it never does within ten seconds.
inline bool WaitForQuery(ID3D11DeviceContext* context, ID3D11Query* query) {
  // 10000 polls about 1 ms apart give the ten seconds; S_OK with a zero result ends as false, and
  // any code other than S_FALSE (still pending) counts as failure.
  for (int i = 0; i < 10000; ++i) {
    BOOL done = 0;
    const HRESULT hr = context->GetData(query, &done, sizeof(done), 0);
    if (hr == S_OK) return done != 0;
    if (hr != S_FALSE) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Deliberately unchecked: a refused handle just leaves the result empty, which callers assert on.
inline ComPtr<ID3D11Texture2D> OpenShared(ID3D11Device* device, HANDLE handle) {
  ComPtr<ID3D11Texture2D> texture;
  device->OpenSharedResource(handle, IID_ID3D11Texture2D, texture.PutVoid());
  return texture;
}


// Two adapters (integrated Intel, then NVIDIA) for every test, none after.
class D3D11Layer : public testing::Test {
 protected:
  // Installed before each test body so every device made in it can find both adapters, and cleared
  // afterwards so none outlives the test.
  void SetUp() override { d3d11sw::SetSimulatedAdapters(TwoAdapters()); }
  void TearDown() override { d3d11sw::SetSimulatedAdapters({}); }
};

}  // namespace d3d11test
