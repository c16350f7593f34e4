// Textures beyond the basics (usage rules, region copies, event queries, the
// multithread lock) and the video processor's BGRA to NV12 conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/D3D11Support.h"
#include "platform/d3d11/D3D11.h"

using namespace d3d11test;

namespace {

// Both flags together: the video processor refuses NV12 outputs made without them (see
// VideoProcessorRefusesWhatItCannotDo), and the first usage case uses them for a shareable default
// texture.
constexpr UINT kRenderTarget = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;

// Output textures for the processor must be built with this, because a plain NV12 TextureDesc is
// refused as an output view.
D3D11_TEXTURE2D_DESC Nv12Target(UINT width, UINT height) {
  D3D11_TEXTURE2D_DESC desc = TextureDesc(width, height, DXGI_FORMAT_NV12);
  desc.BindFlags = kRenderTarget;
  return desc;
}

// Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black,
// at the given level (255 or 191 for 75 % bars). Bars are `width / 8` wide.
std::vector<uint8_t> ColourBars(UINT width, UINT height, uint8_t level) {
  // Each row switches red, green and blue on or off. The loop below writes them in BGRA byte
  // order, so index 2 goes to byte 0.
  static const int kBars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                  {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};  // R, G, B
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x) {
      // The bar index is x / (width / 8), clamped to 7 so any columns past 8 * (width / 8) join
      // the black bar. Callers pass widths of at least 8, since width / 8 is the divisor. Example:
      // width 1280 gives bars 160 wide, so x = 330 falls in bar 2, which is cyan.
      const int* bar = kBars[std::min<UINT>(x / (width / 8), 7)];
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(bar[2] * level);
      p[1] = static_cast<uint8_t>(bar[1] * level);
      p[2] = static_cast<uint8_t>(bar[0] * level);
      // Alpha is always opaque.
      p[3] = 255;
    }
  }
  return bgra;
}

// Kept in doubles so the comparisons measure distance from the exact, unrounded value.
struct Yuv {
  double y, u, v;
};

// The studio-range reference of a full-range RGB colour.
Yuv Reference(double r, double g, double b, bool bt709) {
  // Kr and Kb are the BT.709 luma weights, or the BT.601 ones when bt709 is false. The green
  // weight is whatever remains of 1.
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double luma = kr * r + (1 - kr - kb) * g + kb * b;
  // Y spans 16..235 and Cb/Cr span 16..240 around 128. Example: pure red (255, 0, 0) in BT.709
  // gives luma 54.21, Y = 16 + 219 * 0.2126 = 62.56 and Cr = 128 + 224 * 200.79 / 401.57 = 240.
  // BT.601 gives Y = 81.48. White gives Y 235 with Cb = Cr = 128. The formula is affine in r, g
  // and b, so averaging RGB first gives the same chroma as averaging the four per-pixel chroma
  // values.
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (255 * 2 * (1 - kb)),
          128 + 224 * (r - luma) / (255 * 2 * (1 - kr))};
}

// One converter run: a device, a BGRA source, a processor for it.
struct Processor {
  // Each Processor owns its own device from MakeDevice(1). Textures handed to its views must be
  // made on p.d3d.device, because a texture from another device is refused.
  DeviceAndContext d3d;
  ComPtr<ID3D11VideoDevice> video_device;
  ComPtr<ID3D11VideoContext> video_context;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ComPtr<ID3D11VideoProcessor> processor;

  // Each step depends on the one before it: the video interfaces come from the device and context,
  // the enumerator from the content description, and the processor from the enumerator. A failed
  // step is only recorded by EXPECT_EQ and leaves its member null, so later calls through that
  // member throw.
  Processor(UINT in_width, UINT in_height, UINT out_width, UINT out_height)
      : d3d(MakeDevice(1)) {
    EXPECT_EQ(d3d.device->QueryInterface(IID_ID3D11VideoDevice, video_device.PutVoid()), S_OK);
    EXPECT_EQ(d3d.context->QueryInterface(IID_ID3D11VideoContext, video_context.PutVoid()),
              S_OK);
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {1, 1};
    content.OutputFrameRate = {1, 1};
    content.InputWidth = in_width;
    content.InputHeight = in_height;
    content.OutputWidth = out_width;
    content.OutputHeight = out_height;
    content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
    EXPECT_EQ(video_device->CreateVideoProcessorEnumerator(&content, enumerator.Put()), S_OK);
    // Rate-conversion index 0 is the only one accepted; index 1 is refused in
    // VideoProcessorRefusesWhatItCannotDo.
    EXPECT_EQ(video_device->CreateVideoProcessor(enumerator.Get(), 0, processor.Put()), S_OK);
  }

  // Without this call the processor keeps its default output colour space, whose YCbCr_Matrix
  // reads back as 0 and whose output matches the BT.601 reference. In the D3D11 colour-space bits,
  // RGB_Range 1 means limited range and YCbCr_Matrix 1 means BT.709.
  void SetBt709Limited() {
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
    space.Usage = 1;
    space.RGB_Range = 1;
    space.YCbCr_Matrix = 1;
    video_context->VideoProcessorSetOutputColorSpace(processor.Get(), &space);
  }

  ComPtr<ID3D11VideoProcessorInputView> InputView(ID3D11Texture2D* texture) {
    // FourCC 0, a plain 2D texture, mip slice 0 and array slice 0.
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC desc{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
    ComPtr<ID3D11VideoProcessorInputView> view;
    EXPECT_EQ(video_device->CreateVideoProcessorInputView(texture, enumerator.Get(), &desc,
                                                          view.Put()),
              S_OK);
    return view;
  }

  ComPtr<ID3D11VideoProcessorOutputView> OutputView(ID3D11Texture2D* texture) {
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC desc{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
    ComPtr<ID3D11VideoProcessorOutputView> view;
    EXPECT_EQ(video_device->CreateVideoProcessorOutputView(texture, enumerator.Get(), &desc,
                                                           view.Put()),
              S_OK);
    return view;
  }

  // Blts one enabled stream with no past or future frames into output frame 0. The HRESULT is
  // returned so tests can assert it, since a disabled stream or a stream count other than one is
  // refused.
  HRESULT Blt(ID3D11VideoProcessorInputView* input, ID3D11VideoProcessorOutputView* output) {
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = 1;
    stream.pInputSurface = input;
    return video_context->VideoProcessorBlt(processor.Get(), output, 0, 1, &stream);
  }
};

}  // namespace

// Each case is tried on a 4x4 BGRA texture and a 4x4 NV12 texture. The expected results encode
// these rules: default usage allows no CPU access; staging needs CPU access and takes no bind or
// shared flags; dynamic usage with read access is refused; unknown flag bits are refused.
TEST_F(D3D11Layer, TextureUsageRulesFollowDirect3D) {
  DeviceAndContext d3d = MakeDevice(0);
  struct Case {
    const char* what;
    D3D11_USAGE usage;
    UINT bind;
    UINT cpu;
    UINT misc;
    HRESULT expected;
  };
  const Case cases[] = {
      {"default, render target, shared", D3D11_USAGE_DEFAULT, kRenderTarget, 0,
       D3D11_RESOURCE_MISC_SHARED, S_OK},
      {"default with CPU access", D3D11_USAGE_DEFAULT, 0, D3D11_CPU_ACCESS_READ, 0, E_INVALIDARG},
      {"staging read and write", D3D11_USAGE_STAGING, 0,
       D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE, 0, S_OK},
      {"staging without CPU access", D3D11_USAGE_STAGING, 0, 0, 0, E_INVALIDARG},
      {"staging bound", D3D11_USAGE_STAGING, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_READ, 0,
       E_INVALIDARG},
      {"staging shared", D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ,
       D3D11_RESOURCE_MISC_SHARED, E_INVALIDARG},
      {"dynamic read", D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_READ, 0,
       E_INVALIDARG},
      {"unknown bind flag", D3D11_USAGE_DEFAULT, 0x100000, 0, 0, E_INVALIDARG},
      {"unknown CPU flag", D3D11_USAGE_STAGING, 0, 0x40000, 0, E_INVALIDARG},
  };
  for (DXGI_FORMAT format : {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_NV12}) {
    for (const Case& c : cases) {
      D3D11_TEXTURE2D_DESC desc = TextureDesc(4, 4, format, c.usage, c.cpu, c.misc);
      // The bind flags are set on the returned description rather than passed to TextureDesc.
      desc.BindFlags = c.bind;
      ComPtr<ID3D11Texture2D> texture;
      EXPECT_EQ(d3d.device->CreateTexture2D(&desc, nullptr, texture.Put()), c.expected)
          << c.what << " " << format;
    }
  }
}

TEST_F(D3D11Layer, CopySubresourceRegionCopiesTheBoxOnly) {
  DeviceAndContext d3d = MakeDevice(0);
  // BGRA: a 2x2 box from (1, 1) of the source lands at (2, 0).
  const std::vector<uint8_t> source_pixels = Pattern(4 * 4 * 4, 1);
  ComPtr<ID3D11Texture2D> source = MakeTexture(d3d.device.Get(), TextureDesc(4, 4),
                                               source_pixels.data(), 16);
  ComPtr<ID3D11Texture2D> destination = MakeTexture(d3d.device.Get(), TextureDesc(4, 4));
  // Right and bottom are exclusive, so the box covers pixels 1..2 in both directions, which is
  // 2x2.
  const D3D11_BOX box{1, 1, 0, 3, 3, 1};
  d3d.context->CopySubresourceRegion(destination.Get(), 0, 2, 0, 0, source.Get(), 0, &box);
  std::vector<uint8_t> expected(4 * 4 * 4, 0);
  for (int y = 0; y < 2; ++y) {
    // Row y of the destination takes 8 bytes (two BGRA pixels) starting at column 2, from source
    // row y + 1, column 1. For y = 0 that is byte 8 of the destination and byte 20 of the source.
    std::memcpy(&expected[(y * 4 + 2) * 4], &source_pixels[((y + 1) * 4 + 1) * 4], 8);
  }
  EXPECT_EQ(ReadBack(d3d.context.Get(), destination.Get()), expected);

  // Out of bounds, odd NV12 coordinates and other formats change nothing.
  const D3D11_BOX beyond{2, 2, 0, 5, 3, 1};
  // Right = 5 lies past the 4-pixel width. Placing the 2x2 box at (3, 3) would overflow the 4x4
  // destination. Both copies must leave `expected` as it is.
  d3d.context->CopySubresourceRegion(destination.Get(), 0, 0, 0, 0, source.Get(), 0, &beyond);
  d3d.context->CopySubresourceRegion(destination.Get(), 0, 3, 3, 0, source.Get(), 0, &box);
  EXPECT_EQ(ReadBack(d3d.context.Get(), destination.Get()), expected);

  // NV12: the whole source into the lower right quarter, both planes.
  const std::vector<uint8_t> nv12 = Pattern(4 * 6, 50);  // 4x4 Y, 4x2 UV
  // The row pitch is 4 bytes, so the 24 bytes hold 4 Y rows of 4 bytes, then 2 UV rows of 4 bytes
  // (two U/V pairs per row).
  ComPtr<ID3D11Texture2D> small = MakeTexture(d3d.device.Get(), TextureDesc(4, 4, DXGI_FORMAT_NV12),
                                              nv12.data(), 4);
  ComPtr<ID3D11Texture2D> large = MakeTexture(d3d.device.Get(), TextureDesc(8, 8, DXGI_FORMAT_NV12));
  // With a null box the whole source is copied. Y lands at rows 4..7 and columns 4..7. UV lands at
  // chroma rows 2..3 and bytes 4..7, because each U/V pair covers two pixels and two bytes.
  d3d.context->CopySubresourceRegion(large.Get(), 0, 4, 4, 0, small.Get(), 0, nullptr);
  const D3D11_BOX odd{1, 0, 0, 3, 2, 1};
  // Left = 1 is an odd NV12 coordinate, so this copy writes nothing, and the top-left corner of
  // `large` stays zero.
  d3d.context->CopySubresourceRegion(large.Get(), 0, 0, 0, 0, small.Get(), 0, &odd);
  const std::vector<uint8_t> got = ReadBack(d3d.context.Get(), large.Get());
  // ReadBack returns the planes tightly packed: 8 Y rows of 8 bytes, then 4 UV rows of 8 bytes.
  ASSERT_EQ(got.size(), 8u * 12u);
  std::vector<uint8_t> want(8 * 12, 0);
  for (int y = 0; y < 4; ++y) std::memcpy(&want[(4 + y) * 8 + 4], &nv12[y * 4], 4);
  // The UV plane starts after the 8 Y rows, and the small picture's chroma starts at chroma row 4
  // / 2 = 2.
  for (int y = 0; y < 2; ++y) std::memcpy(&want[(8 + 2 + y) * 8 + 4], &nv12[16 + y * 4], 4);
  EXPECT_EQ(got, want);
}

TEST_F(D3D11Layer, EventQuerySignalsOnceTheGpuReachedIt) {
  DeviceAndContext d3d = MakeDevice(0);
  DeviceAndContext other = MakeDevice(1);
  ComPtr<ID3D11Query> query;
  D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
  ASSERT_EQ(d3d.device->CreateQuery(&desc, query.Put()), S_OK);
  // An event query's payload is one BOOL.
  EXPECT_EQ(query->GetDataSize(), sizeof(BOOL));
  BOOL done = 0;
  // Before any Begin/End pair there is nothing to report, so the call is invalid rather than
  // pending.
  EXPECT_EQ(d3d.context->GetData(query.Get(), &done, sizeof(done), 0), DXGI_ERROR_INVALID_CALL);
  d3d.context->Begin(query.Get());
  d3d.context->End(query.Get());
  // Not flushed: the GPU never gets there.
  for (int i = 0; i < 3; ++i) {
    // Polling repeatedly with DONOTFLUSH makes no progress: every call stays S_FALSE.
    EXPECT_EQ(d3d.context->GetData(query.Get(), &done, sizeof(done),
                                   D3D11_ASYNC_GETDATA_DONOTFLUSH),
              S_FALSE);
  }
  ASSERT_TRUE(WaitForQuery(d3d.context.Get(), query.Get()));  // flushes
  EXPECT_EQ(d3d.context->GetData(query.Get(), &done, sizeof(done), 0), S_OK);
  EXPECT_EQ(done, 1);
  // A null buffer with size 0 only asks whether the query is done.
  EXPECT_EQ(d3d.context->GetData(query.Get(), nullptr, 0, 0), S_OK);
  // A buffer smaller than sizeof(BOOL) is refused. So is reading the query through a context of a
  // different device.
  EXPECT_EQ(d3d.context->GetData(query.Get(), &done, 1, 0), E_INVALIDARG);
  EXPECT_EQ(other.context->GetData(query.Get(), &done, sizeof(done), 0), E_INVALIDARG);

  const D3D11_QUERY_DESC occlusion{static_cast<D3D11_QUERY>(2), 0};
  ComPtr<ID3D11Query> refused;
  // This query type is refused, and the output pointer is left null.
  EXPECT_EQ(d3d.device->CreateQuery(&occlusion, refused.Put()), E_INVALIDARG);
  EXPECT_FALSE(refused);
}

TEST_F(D3D11Layer, MultithreadProtectionIsOneFlagPerDevice) {
  DeviceAndContext d3d = MakeDevice(0);
  ComPtr<ID3D10Multithread> from_device, from_context;
  ASSERT_EQ(d3d.device->QueryInterface(IID_ID3D10Multithread, from_device.PutVoid()), S_OK);
  ASSERT_EQ(d3d.context->QueryInterface(IID_ID3D10Multithread, from_context.PutVoid()), S_OK);
  // The device and the context hand out the same object, so protection is a single flag per
  // device.
  EXPECT_EQ(from_device.Get(), from_context.Get());
  // SetMultithreadProtected returns the previous setting, which starts out off.
  EXPECT_EQ(from_device->SetMultithreadProtected(1), 0);
  EXPECT_EQ(from_context->GetMultithreadProtected(), 1);
  from_device->Enter();
  // The lock is recursive: the same thread enters twice and must leave as many times, or the lock
  // stays held.
  from_context->Enter();  // recursive
  from_context->Leave();
  from_device->Leave();
}

TEST_F(D3D11Layer, ColourBarsConvertToBt709LimitedRangeWithinOne) {
  struct Case {
    UINT in_width, in_height, out_width, out_height;
    // When false, the test skips SetBt709Limited and compares against the BT.601 reference, since
    // the default output space uses that matrix.
    bool bt709;  // false: the processor's default colour space
  };
  const Case cases[] = {
      {1280, 720, 1280, 720, true},
      {1920, 1080, 1920, 1080, true},
      {1920, 1080, 1280, 720, true},
      {1280, 720, 1280, 720, false},
  };
  for (const Case& c : cases) {
    // 191 is the level of 75 % bars, so both full and partial intensities are checked.
    for (uint8_t level : {uint8_t{255}, uint8_t{191}}) {
      SCOPED_TRACE(testing::Message() << c.in_width << "x" << c.in_height << " -> " << c.out_width
                                      << "x" << c.out_height << " bt709 " << c.bt709 << " level "
                                      << int{level});
      Processor p(c.in_width, c.in_height, c.out_width, c.out_height);
      if (c.bt709) p.SetBt709Limited();
      const std::vector<uint8_t> bars = ColourBars(c.in_width, c.in_height, level);
      ComPtr<ID3D11Texture2D> source = MakeTexture(p.d3d.device.Get(),
                                                   TextureDesc(c.in_width, c.in_height),
                                                   bars.data(), c.in_width * 4);
      ComPtr<ID3D11Texture2D> target =
          MakeTexture(p.d3d.device.Get(), Nv12Target(c.out_width, c.out_height));
      // The views are temporaries and live only until the end of this statement. The Blt has
      // finished with them by then, and ReadBack reads the target texture itself.
      ASSERT_EQ(p.Blt(p.InputView(source.Get()).Get(), p.OutputView(target.Get()).Get()), S_OK);
      const std::vector<uint8_t> nv12 = ReadBack(p.d3d.context.Get(), target.Get());
      // NV12 is width * height bytes of Y plus half as many bytes of interleaved UV.
      ASSERT_EQ(nv12.size(), size_t{c.out_width} * c.out_height * 3 / 2);

      // Every pixel inside a bar, away from the edges a scaler blends.
      const UINT bar = c.out_width / 8;
      // Sampling every second row and column keeps to the positions that also carry a chroma
      // sample. Bars are skipped for 4 output pixels on each side. Example: at 1280 wide, bar =
      // 160, so only x in 4..155 of each bar is checked.
      int worst = 0;
      for (UINT y = 0; y < c.out_height; y += 2) {
        for (UINT x = 0; x < c.out_width; x += 2) {
          const UINT in_bar = x % bar;
          if (in_bar < 4 || in_bar + 4 >= bar) continue;
          // The source row is scaled by in_height / out_height. The column is 8 pixels into the
          // same bar of the input, since every pixel in a bar has one colour. Example: 1920 to
          // 1280 at x = 330, y = 100 reads input column 2 * 240 + 8 = 488 and row 150, which is
          // cyan.
          const uint8_t* p_bgra = &bars[(static_cast<size_t>(y * c.in_height / c.out_height) *
                                             c.in_width +
                                         (x / bar) * (c.in_width / 8) + 8) *
                                        4];
          const Yuv want = Reference(p_bgra[2], p_bgra[1], p_bgra[0], c.bt709);
          const uint8_t got_y = nv12[static_cast<size_t>(y) * c.out_width + x];
          // The UV plane starts at row out_height, and chroma row y / 2 holds U at byte x and V at
          // byte x + 1 (x is even).
          const uint8_t* uv =
              &nv12[static_cast<size_t>(c.out_height + y / 2) * c.out_width + x];
          for (double diff : {got_y - want.y, uv[0] - want.u, uv[1] - want.v}) {
            // Subtracting 1e-9 before ceil keeps a reference error of exactly 1.0, give or take
            // floating rounding, counted as 1. A difference of 1.3 still counts as 2.
            worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(diff) - 1e-9)));
          }
        }
      }
      EXPECT_LE(worst, 1);
    }
  }
}

TEST_F(D3D11Layer, Bt601AndBt709DifferWhereTheyShould) {
  // Pure red: Y 63 in BT.709, 81 in BT.601 (limited range).
  for (bool bt709 : {true, false}) {
    // The worked numbers in Reference give Y 62.56 for red in BT.709 and 81.48 in BT.601. These
    // round to 63 and 81.
    Processor p(16, 16, 16, 16);
    if (bt709) p.SetBt709Limited();
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
    p.video_context->VideoProcessorGetOutputColorSpace(p.processor.Get(), &space);
    // SetBt709Limited must be visible through the getter, and the default matrix must read back as
    // 0.
    EXPECT_EQ(space.YCbCr_Matrix, bt709 ? 1u : 0u);
    std::vector<uint8_t> red(16 * 16 * 4);
    // Only the R byte of each BGRA pixel is set; blue, green and alpha stay zero.
    for (size_t i = 0; i < red.size(); i += 4) red[i + 2] = 255;
    ComPtr<ID3D11Texture2D> source =
        MakeTexture(p.d3d.device.Get(), TextureDesc(16, 16), red.data(), 64);
    ComPtr<ID3D11Texture2D> target = MakeTexture(p.d3d.device.Get(), Nv12Target(16, 16));
    ASSERT_EQ(p.Blt(p.InputView(source.Get()).Get(), p.OutputView(target.Get()).Get()), S_OK);
    // Byte 0 of the read-back is the Y value of the top-left pixel.
    EXPECT_EQ(ReadBack(p.d3d.context.Get(), target.Get())[0], bt709 ? 63 : 81);
  }
}

TEST_F(D3D11Layer, VideoProcessorRefusesWhatItCannotDo) {
  Processor p(64, 64, 64, 64);
  DeviceAndContext other = MakeDevice(0);
  ComPtr<ID3D11Texture2D> bgra = MakeTexture(p.d3d.device.Get(), TextureDesc(64, 64));
  ComPtr<ID3D11Texture2D> nv12 = MakeTexture(p.d3d.device.Get(), Nv12Target(64, 64));
  ComPtr<ID3D11Texture2D> nv12_unbound =
      MakeTexture(p.d3d.device.Get(), TextureDesc(64, 64, DXGI_FORMAT_NV12));
  ComPtr<ID3D11Texture2D> staging = MakeTexture(p.d3d.device.Get(), StagingDesc(TextureDesc(64, 64)));
  ComPtr<ID3D11Texture2D> foreign = MakeTexture(other.device.Get(), TextureDesc(64, 64));

  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
  // NV12, staging and other-device textures are refused as inputs. BGRA, NV12 without
  // render-target binding, and other-device textures are refused as outputs. A refused create
  // leaves the view null.
  for (ID3D11Texture2D* texture : {nv12.Get(), staging.Get(), foreign.Get()}) {
    ComPtr<ID3D11VideoProcessorInputView> view;
    EXPECT_EQ(p.video_device->CreateVideoProcessorInputView(texture, p.enumerator.Get(), &in_desc,
                                                            view.Put()),
              E_INVALIDARG);
    EXPECT_FALSE(view);
  }
  for (ID3D11Texture2D* texture : {bgra.Get(), nv12_unbound.Get(), foreign.Get()}) {
    ComPtr<ID3D11VideoProcessorOutputView> view;
    EXPECT_EQ(p.video_device->CreateVideoProcessorOutputView(texture, p.enumerator.Get(),
                                                             &out_desc, view.Put()),
              E_INVALIDARG);
    EXPECT_FALSE(view);
  }
  ComPtr<ID3D11VideoProcessor> second;
  // Only rate-conversion index 0 exists for this enumerator.
  EXPECT_EQ(p.video_device->CreateVideoProcessor(p.enumerator.Get(), 1, second.Put()),
            E_INVALIDARG);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC interlaced{};
  // Only progressive input is accepted, so an interlaced content description yields no enumerator.
  interlaced.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_INTERLACED_TOP_FIELD_FIRST;
  interlaced.InputWidth = interlaced.OutputWidth = 64;
  interlaced.InputHeight = interlaced.OutputHeight = 64;
  ComPtr<ID3D11VideoProcessorEnumerator> refused;
  EXPECT_EQ(p.video_device->CreateVideoProcessorEnumerator(&interlaced, refused.Put()),
            E_INVALIDARG);

  ComPtr<ID3D11VideoProcessorInputView> input = p.InputView(bgra.Get());
  ComPtr<ID3D11VideoProcessorOutputView> output = p.OutputView(nv12.Get());
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.pInputSurface = input.Get();
  // stream.Enable is still 0 here, so the Blt is refused.
  EXPECT_EQ(p.video_context->VideoProcessorBlt(p.processor.Get(), output.Get(), 0, 1, &stream),
            E_INVALIDARG);  // not enabled
  stream.Enable = 1;
  // Past frames are refused, and so is a stream count of 2. Only the final call, with one enabled
  // stream and no reference frames, succeeds.
  stream.PastFrames = 1;
  EXPECT_EQ(p.video_context->VideoProcessorBlt(p.processor.Get(), output.Get(), 0, 1, &stream),
            E_INVALIDARG);
  stream.PastFrames = 0;
  EXPECT_EQ(p.video_context->VideoProcessorBlt(p.processor.Get(), output.Get(), 0, 2, &stream),
            E_INVALIDARG);
  EXPECT_EQ(p.video_context->VideoProcessorBlt(p.processor.Get(), output.Get(), 0, 1, &stream),
            S_OK);
  ComPtr<ID3D11Resource> resource;
  output->GetResource(resource.Put());
  // The output view reports the NV12 texture it was created on.
  EXPECT_EQ(resource.Get(), static_cast<ID3D11Resource*>(nv12.Get()));
}

TEST_F(D3D11Layer, EveryPixelOfAnyPictureConvertsWithinOne) {
  // Random pixels, and widths that leave columns beyond the 16-pixel steps
  // of a vectorised loop: every column must come out the same way.
  for (UINT width : {2u, 30u, 46u, 64u}) {
    // An even height and even widths make every 2x2 chroma block complete.
    constexpr UINT kHeight = 6;
    Processor p(width, kHeight, width, kHeight);
    p.SetBt709Limited();
    std::vector<uint8_t> bgra = Pattern(size_t{width} * kHeight * 4, 0);
    // A fixed seed makes the pseudo-random picture the same on every run, so a failure reproduces.
    // All bytes, alpha included, are overwritten.
    uint32_t state = 12345;
    for (uint8_t& byte : bgra) {
      state = state * 1103515245u + 12345u;
      // Each byte is taken from bits 16..23 of the generator state.
      byte = static_cast<uint8_t>(state >> 16);
    }
    ComPtr<ID3D11Texture2D> source =
        MakeTexture(p.d3d.device.Get(), TextureDesc(width, kHeight), bgra.data(), width * 4);
    ComPtr<ID3D11Texture2D> target = MakeTexture(p.d3d.device.Get(), Nv12Target(width, kHeight));
    ASSERT_EQ(p.Blt(p.InputView(source.Get()).Get(), p.OutputView(target.Get()).Get()), S_OK);
    const std::vector<uint8_t> nv12 = ReadBack(p.d3d.context.Get(), target.Get());
    double worst = 0;
    for (UINT y = 0; y < kHeight; ++y) {
      for (UINT x = 0; x < width; ++x) {
        const uint8_t* px = &bgra[(size_t{y} * width + x) * 4];
        const Yuv want = Reference(px[2], px[1], px[0], true);
        // Luma is checked on every pixel, not just even positions.
        worst = std::max(worst, std::fabs(nv12[size_t{y} * width + x] - want.y));
      }
    }
    for (UINT y = 0; y < kHeight; y += 2) {
      for (UINT x = 0; x < width; x += 2) {
        double rgb[3] = {0, 0, 0};
        for (UINT dy = 0; dy < 2; ++dy) {
          for (UINT dx = 0; dx < 2; ++dx) {
            const uint8_t* px = &bgra[(size_t{y + dy} * width + x + dx) * 4];
            // Each 2x2 block's RGB is averaged, with px[2 - c] turning BGRA bytes into R, G, B
            // order. Because Reference is affine, this equals the mean of the four pixels' chroma.
            for (int c = 0; c < 3; ++c) rgb[c] += px[2 - c] / 4.0;
          }
        }
        const Yuv want = Reference(rgb[0], rgb[1], rgb[2], true);
        // The chroma row for rows y and y + 1 sits at row kHeight + y / 2, with U at byte x and V
        // at byte x + 1.
        const uint8_t* uv = &nv12[size_t{kHeight + y / 2} * width + x];
        worst = std::max({worst, std::fabs(uv[0] - want.u), std::fabs(uv[1] - want.v)});
      }
    }
    // Unlike the colour-bar test, the differences are compared unrounded, so the limit is exactly
    // 1.0.
    EXPECT_LE(worst, 1.0) << width;
  }
}
