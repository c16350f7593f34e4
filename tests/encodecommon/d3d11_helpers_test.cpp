// GSTexture2D and RGBToNV12ConverterD3D11 on the software Direct3D 11 layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "EncodeCommon/d3d11/GSTexture2D.h"
#include "EncodeCommon/d3d11/RGBToNV12ConverterD3D11.h"
#include "EncodeCommon/d3d11/SharedTextureCache.h"
#include "platform/D3D11Support.h"

using namespace d3d11test;
using EncodeCommon::GSTexture2D;
using EncodeCommon::RGBToNV12ConverterD3D11;
using EncodeCommon::SharedTextureCache;

namespace {

D3D11_TEXTURE2D_DESC Nv12Target(UINT width, UINT height) {
  D3D11_TEXTURE2D_DESC desc = TextureDesc(width, height, DXGI_FORMAT_NV12);
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  return desc;
}

// Eight bars of 100 % colours: white, yellow, cyan, green, magenta, red,
// blue, black.
std::vector<uint8_t> ColourBars(UINT width, UINT height) {
  static const int kBars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                  {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};  // R, G, B
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x) {
      const int* bar = kBars[x / (width / 8)];
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(255 * bar[2]);
      p[1] = static_cast<uint8_t>(255 * bar[1]);
      p[2] = static_cast<uint8_t>(255 * bar[0]);
      p[3] = 255;
    }
  }
  return bgra;
}

// BT.709 studio-range Y, Cb, Cr of a full-range RGB colour.
void Bt709Limited(double r, double g, double b, double out[3]) {
  const double kr = 0.2126, kb = 0.0722;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  out[0] = 16 + 219 * y / 255;
  out[1] = 128 + 224 * (b - y) / (255 * 2 * (1 - kb));
  out[2] = 128 + 224 * (r - y) / (255 * 2 * (1 - kr));
}

class EncoderD3D11 : public D3D11Layer {
 protected:
  void SetUp() override {
    D3D11Layer::SetUp();
    d3d = MakeDevice(1);
  }
  void TearDown() override {
    d3d = {};
    D3D11Layer::TearDown();
  }

  ComPtr<ID3D11Texture2D> Bars(UINT width, UINT height) {
    const std::vector<uint8_t> bars = ColourBars(width, height);
    return MakeTexture(d3d.device.Get(), TextureDesc(width, height), bars.data(), width * 4);
  }

  DeviceAndContext d3d;
};

}  // namespace

TEST_F(EncoderD3D11, ConverterTurnsColourBarsIntoBt709LimitedNv12) {
  struct Case {
    UINT in_width, in_height, out_width, out_height;
  };
  const Case cases[] = {{1280, 720, 1280, 720}, {1920, 1080, 1920, 1080}, {1920, 1080, 1280, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_width << "x" << c.in_height << " -> " << c.out_width
                                    << "x" << c.out_height);
    auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
    ASSERT_TRUE(converter->Init(d3d.device.Get(), d3d.context.Get()));
    ComPtr<ID3D11Texture2D> source = Bars(c.in_width, c.in_height);
    ComPtr<ID3D11Texture2D> target = MakeTexture(d3d.device.Get(), Nv12Target(c.out_width, c.out_height));
    ASSERT_EQ(converter->ConvertRGBToNV12(source.Get(), target.Get(), false), S_OK);
    const std::vector<uint8_t> nv12 = ReadBack(d3d.context.Get(), target.Get());
    ASSERT_EQ(nv12.size(), size_t{c.out_width} * c.out_height * 3 / 2);

    const std::vector<uint8_t> bars = ColourBars(8, 1);  // one pixel per bar
    const UINT bar = c.out_width / 8;
    double worst = 0;
    for (UINT y = 0; y < c.out_height; y += 2) {
      for (UINT x = 4; x < c.out_width; x += 2) {
        if (x % bar < 4 || x % bar + 4 >= bar) continue;  // edges a scaler blends
        const uint8_t* colour = &bars[(x / bar) * 4];
        double want[3];
        Bt709Limited(colour[2], colour[1], colour[0], want);
        const uint8_t* uv = &nv12[size_t{c.out_height + y / 2} * c.out_width + x];
        const double got[3] = {static_cast<double>(nv12[size_t{y} * c.out_width + x]),
                               static_cast<double>(uv[0]), static_cast<double>(uv[1])};
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(got[k] - want[k]));
      }
    }
    EXPECT_LE(worst, 1.0);
  }
}

TEST_F(EncoderD3D11, ConverterKeepsOneOutputViewPerDestination) {
  const d3d11sw::LiveVideoObjects before = d3d11sw::GetLiveVideoObjects();
  {
    auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
    ASSERT_TRUE(converter->Init(d3d.device.Get(), d3d.context.Get()));
    ComPtr<ID3D11Texture2D> source = Bars(64, 32);
    ComPtr<ID3D11Texture2D> first = MakeTexture(d3d.device.Get(), Nv12Target(64, 32));
    ComPtr<ID3D11Texture2D> second = MakeTexture(d3d.device.Get(), Nv12Target(64, 32));
    ASSERT_EQ(converter->ConvertRGBToNV12(source.Get(), first.Get(), false), S_OK);
    ASSERT_EQ(converter->ConvertRGBToNV12(source.Get(), first.Get(), false), S_OK);
    d3d11sw::LiveVideoObjects live = d3d11sw::GetLiveVideoObjects();
    EXPECT_EQ(live.output_views - before.output_views, 1);
    EXPECT_EQ(live.processors - before.processors, 1);
    EXPECT_EQ(live.enumerators - before.enumerators, 1);
    EXPECT_EQ(live.input_views - before.input_views, 1);
    ASSERT_EQ(converter->ConvertRGBToNV12(source.Get(), second.Get(), false), S_OK);
    live = d3d11sw::GetLiveVideoObjects();
    EXPECT_EQ(live.output_views - before.output_views, 2);
    EXPECT_EQ(live.processors - before.processors, 1);
    EXPECT_EQ(ReadBack(d3d.context.Get(), first.Get()), ReadBack(d3d.context.Get(), second.Get()));
  }
  // The converter's references were its only ones.
  const d3d11sw::LiveVideoObjects after = d3d11sw::GetLiveVideoObjects();
  EXPECT_EQ(after.output_views, before.output_views);
  EXPECT_EQ(after.processors, before.processors);
  EXPECT_EQ(after.input_views, before.input_views);
  EXPECT_EQ(after.enumerators, before.enumerators);
}

TEST_F(EncoderD3D11, CopyOnlyCopiesAndMakesNoVideoObject) {
  const d3d11sw::LiveVideoObjects before = d3d11sw::GetLiveVideoObjects();
  auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
  ASSERT_TRUE(converter->Init(d3d.device.Get(), d3d.context.Get()));
  ComPtr<ID3D11Texture2D> source = Bars(64, 32);
  ComPtr<ID3D11Texture2D> copy = MakeTexture(d3d.device.Get(), TextureDesc(64, 32));
  EXPECT_EQ(converter->ConvertRGBToNV12(source.Get(), copy.Get(), true), S_OK);
  EXPECT_EQ(ReadBack(d3d.context.Get(), copy.Get()), ColourBars(64, 32));
  const d3d11sw::LiveVideoObjects live = d3d11sw::GetLiveVideoObjects();
  EXPECT_EQ(live.processors, before.processors);
  EXPECT_EQ(live.enumerators, before.enumerators);
  EXPECT_EQ(live.input_views, before.input_views);
  EXPECT_EQ(live.output_views, before.output_views);
}

TEST_F(EncoderD3D11, ConverterCallsBeforeInitRaiseNullComPtr) {
  ComPtr<ID3D11Texture2D> source = Bars(64, 32);
  ComPtr<ID3D11Texture2D> target = MakeTexture(d3d.device.Get(), Nv12Target(64, 32));
  for (bool copy_only : {false, true}) {
    auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
    try {
      converter->ConvertRGBToNV12(source.Get(), target.Get(), copy_only);
      ADD_FAILURE() << "no exception, copy_only " << copy_only;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "null com ptr");
    }
  }
  // A device without a video processor fails Init, and converting still
  // raises instead of touching a null interface.
  d3d11sw::SimulatedAdapter plain = MakeAdapter(0x10DE, 1, L"no video");
  plain.has_video_device = false;
  d3d11sw::SetSimulatedAdapters({plain});
  DeviceAndContext no_video = MakeDevice(0);
  auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
  EXPECT_FALSE(converter->Init(no_video.device.Get(), no_video.context.Get()));
  ComPtr<ID3D11Texture2D> local = MakeTexture(no_video.device.Get(), TextureDesc(64, 32));
  ComPtr<ID3D11Texture2D> local_target = MakeTexture(no_video.device.Get(), Nv12Target(64, 32));
  EXPECT_THROW(converter->ConvertRGBToNV12(local.Get(), local_target.Get(), false),
               std::runtime_error);
  EXPECT_EQ(converter->ConvertRGBToNV12(local.Get(), local.Get(), true), S_OK);
}

TEST_F(EncoderD3D11, ConverterReadsTheSourceItIsGiven) {
  // The encoders may hand over another host texture per frame: each
  // conversion must show the texture it was given.
  auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
  ASSERT_TRUE(converter->Init(d3d.device.Get(), d3d.context.Get()));
  std::vector<uint8_t> white(64 * 32 * 4, 255);
  std::vector<uint8_t> black(64 * 32 * 4, 0);
  ComPtr<ID3D11Texture2D> first =
      MakeTexture(d3d.device.Get(), TextureDesc(64, 32), white.data(), 64 * 4);
  ComPtr<ID3D11Texture2D> second =
      MakeTexture(d3d.device.Get(), TextureDesc(64, 32), black.data(), 64 * 4);
  ComPtr<ID3D11Texture2D> target = MakeTexture(d3d.device.Get(), Nv12Target(64, 32));
  ASSERT_EQ(converter->ConvertRGBToNV12(first.Get(), target.Get(), false), S_OK);
  EXPECT_EQ(ReadBack(d3d.context.Get(), target.Get())[0], 235);
  ASSERT_EQ(converter->ConvertRGBToNV12(second.Get(), target.Get(), false), S_OK);
  EXPECT_EQ(ReadBack(d3d.context.Get(), target.Get())[0], 16);

  // Init on another device starts over on that device.
  DeviceAndContext other = MakeDevice(0);
  ASSERT_TRUE(converter->Init(other.device.Get(), other.context.Get()));
  ComPtr<ID3D11Texture2D> other_source =
      MakeTexture(other.device.Get(), TextureDesc(64, 32), white.data(), 64 * 4);
  ComPtr<ID3D11Texture2D> other_target = MakeTexture(other.device.Get(), Nv12Target(64, 32));
  ASSERT_EQ(converter->ConvertRGBToNV12(other_source.Get(), other_target.Get(), false), S_OK);
  EXPECT_EQ(ReadBack(other.context.Get(), other_target.Get())[0], 235);
}

TEST(PointerFnv1a, HashesTheFourLowBytesLowestFirst) {
  const EncodeCommon::PointerFnv1a hash;
  // FNV-1a of the bytes 00 00 00 00 and of 01 00 00 00, worked by hand from
  // the offset basis and prime.
  auto fnv = [](std::initializer_list<uint8_t> bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) {
      h ^= b;
      h *= 16777619u;
    }
    return size_t{h};
  };
  EXPECT_EQ(hash(nullptr), fnv({0, 0, 0, 0}));
  EXPECT_EQ(hash(reinterpret_cast<void*>(uintptr_t{0x12345678})), fnv({0x78, 0x56, 0x34, 0x12}));
  // Bytes above the fourth do not count.
  EXPECT_EQ(hash(reinterpret_cast<void*>(uintptr_t{0xAB12345678})), fnv({0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(fnv({0, 0, 0, 0}), size_t{0x4B95F515u});
}

TEST_F(EncoderD3D11, SharedNv12OpenedOnASecondDeviceShowsTheFirstDevicesPixels) {
  DeviceAndContext encoder = MakeDevice(0);
  ComPtr<ID3D11Texture2D> source = Bars(64, 32);
  auto shared = std::make_shared<GSTexture2D>(d3d.device.Get());
  ASSERT_TRUE(shared->CreateSharedNV12(source.Get()));
  D3D11_TEXTURE2D_DESC desc{};
  shared->texture()->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 64u);
  EXPECT_EQ(desc.Height, 32u);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_NV12);
  EXPECT_EQ(desc.BindFlags, 0x28u);
  EXPECT_EQ(desc.MiscFlags, 2u);
  EXPECT_NE(shared->share_handle(), 0u);

  auto converter = std::make_shared<RGBToNV12ConverterD3D11>();
  ASSERT_TRUE(converter->Init(d3d.device.Get(), d3d.context.Get()));
  ASSERT_EQ(converter->ConvertRGBToNV12(source.Get(), shared->texture(), false), S_OK);

  auto opened = std::make_shared<GSTexture2D>(encoder.device.Get());
  ASSERT_TRUE(opened->OpenSharedHandle(shared->share_handle()));
  ComPtr<ID3D11Device> owner;
  opened->texture()->GetDevice(owner.Put());
  EXPECT_EQ(owner.Get(), encoder.device.Get());
  EXPECT_EQ(ReadBack(encoder.context.Get(), opened->texture()),
            ReadBack(d3d.context.Get(), shared->texture()));
  EXPECT_EQ(ReadBack(encoder.context.Get(), opened->texture())[0], 235);  // white bar

  // Refused: a zero handle, an unknown handle, a second open on one object.
  EXPECT_FALSE(std::make_shared<GSTexture2D>(encoder.device.Get())->OpenSharedHandle(0));
  EXPECT_FALSE(std::make_shared<GSTexture2D>(encoder.device.Get())
                   ->OpenSharedHandle(shared->share_handle() + 1));
  ID3D11Texture2D* held = opened->texture();
  EXPECT_FALSE(opened->OpenSharedHandle(shared->share_handle()));
  EXPECT_EQ(opened->texture(), held);
  // An odd template cannot become NV12.
  ComPtr<ID3D11Texture2D> odd = MakeTexture(d3d.device.Get(), TextureDesc(63, 31));
  auto refused = std::make_shared<GSTexture2D>(d3d.device.Get());
  EXPECT_FALSE(refused->CreateSharedNV12(odd.Get()));
  EXPECT_EQ(refused->share_handle(), 0u);
}

TEST_F(EncoderD3D11, MapAndUnmapOnlyOnSuccess) {
  // A GPU-only texture does not map: the failure is kept and Unmap leaves
  // the state alone.
  auto target = std::make_shared<GSTexture2D>(d3d.device.Get());
  ASSERT_TRUE(target->Create(Nv12Target(64, 32)));
  EXPECT_EQ(target->Map(d3d.context.Get()), E_INVALIDARG);
  EXPECT_EQ(target->map_result(), E_INVALIDARG);
  EXPECT_EQ(target->mapped().pData, nullptr);
  target->Unmap();
  EXPECT_EQ(target->map_context(), d3d.context.Get());

  // A staging copy maps for reading; Unmap gives it back, so it maps again.
  auto staging = std::make_shared<GSTexture2D>(d3d.device.Get());
  D3D11_TEXTURE2D_DESC desc = TextureDesc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_STAGING,
                                          D3D11_CPU_ACCESS_READ);
  desc.BindFlags = 0;
  ASSERT_TRUE(staging->Create(desc));
  ASSERT_EQ(staging->Map(d3d.context.Get()), S_OK);
  EXPECT_NE(staging->mapped().pData, nullptr);
  EXPECT_EQ(staging->mapped().RowPitch, 256u);
  EXPECT_EQ(staging->map_context(), d3d.context.Get());
  staging->Unmap();
  EXPECT_EQ(staging->mapped().pData, nullptr);
  EXPECT_EQ(staging->map_context(), nullptr);
  EXPECT_EQ(staging->Map(d3d.context.Get()), S_OK);
  // Mapping again without an unmap gives the old mapping back first.
  EXPECT_EQ(staging->Map(d3d.context.Get()), S_OK);
  staging->Unmap();
  // Unmap without a mapping does nothing.
  staging->Unmap();
  EXPECT_EQ(std::make_shared<GSTexture2D>(d3d.device.Get())->Map(d3d.context.Get()),
            E_INVALIDARG);
}

namespace {

// Whether `handle` still names a texture: the layer keeps a shared texture
// only while some device holds a reference to it.
bool StillOpen(ID3D11Device* device, uint32_t handle) {
  return std::make_shared<GSTexture2D>(device)->OpenSharedHandle(handle);
}

ComPtr<ID3D11Texture2D> SharedBgra(ID3D11Device* device) {
  D3D11_TEXTURE2D_DESC desc = TextureDesc(32, 16);
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  return MakeTexture(device, desc);
}

uint32_t HandleOf(ID3D11Texture2D* texture) {
  return static_cast<uint32_t>(SharedHandleOf(texture));
}

}  // namespace

// The host's textures opened by handle stay open while the host pushes them;
// one it stopped pushing is closed after a while, the cache never holds more
// than its bound, and a handle that did not open is tried again.
TEST_F(EncoderD3D11, SharedTextureCacheClosesIdleHandlesAndForgetsFailures) {
  DeviceAndContext encoder = MakeDevice(0);
  ID3D11Device* device = encoder.device.Get();
  SharedTextureCache cache;
  ComPtr<ID3D11Texture2D> live = SharedBgra(d3d.device.Get());
  const uint32_t live_handle = HandleOf(live.Get());
  uint32_t dropped_handle = 0;
  {
    ComPtr<ID3D11Texture2D> dropped = SharedBgra(d3d.device.Get());
    dropped_handle = HandleOf(dropped.Get());
    ID3D11Texture2D* opened = cache.Open(device, dropped_handle);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(cache.Open(device, dropped_handle), opened) << "kept per handle";
  }  // the host lets its texture go: only the cache holds it now
  EXPECT_TRUE(StillOpen(device, dropped_handle));
  // The host pushes only `live` from now on.
  for (uint64_t i = 0; i < SharedTextureCache::kIdlePictures; ++i) {
    ASSERT_NE(cache.Open(device, live_handle), nullptr);
  }
  EXPECT_EQ(cache.size(), 2u) << "idle, not yet for long enough";
  EXPECT_TRUE(StillOpen(device, dropped_handle));
  ASSERT_NE(cache.Open(device, live_handle), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(StillOpen(device, dropped_handle)) << "closed";

  // Textures in turn, each pushed once: never more than the bound open, and
  // the one used longest ago goes first.
  std::vector<uint32_t> handles;
  for (size_t i = 0; i < 2 * SharedTextureCache::kMaxEntries; ++i) {
    ComPtr<ID3D11Texture2D> texture = SharedBgra(d3d.device.Get());
    handles.push_back(HandleOf(texture.Get()));
    ASSERT_NE(cache.Open(device, handles.back()), nullptr);
    EXPECT_LE(cache.size(), SharedTextureCache::kMaxEntries);
  }
  EXPECT_FALSE(StillOpen(device, handles.front()));
  EXPECT_TRUE(StillOpen(device, handles.back()));

  // A handle that names nothing yet fails and is not remembered as a
  // failure: once a texture holds it, it opens. (The layer hands out
  // handles in steps of 4.)
  const uint32_t next_handle = handles.back() + 4;
  EXPECT_EQ(cache.Open(device, next_handle), nullptr);
  ComPtr<ID3D11Texture2D> later = SharedBgra(d3d.device.Get());
  ASSERT_EQ(HandleOf(later.Get()), next_handle);
  EXPECT_NE(cache.Open(device, next_handle), nullptr);

  EXPECT_EQ(cache.Open(device, 0), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(StillOpen(device, handles.back()));
}
