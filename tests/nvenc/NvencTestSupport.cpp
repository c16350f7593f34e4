/*
 * These helpers support encoder tests that load a shared library at a path fixed at build time,
 * simulate D3D11 adapters, and check the encoded H.264 output. PreloadStandIn loads the library
 * with RTLD_GLOBAL so that LiveSessions can find its session counter through the default symbol
 * scope. NvidiaMachine calls it before it installs the adapters and creates a device. Textures are
 * filled with BGRA pixels, and the output is split into NAL types or decoded with FFmpeg into
 * planar Y, U and V bytes. ExpectedYuv709 gives the values to compare those bytes against.
 */
#include "nvenc/NvencTestSupport.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace nvenctest {

int64_t LiveSessions() {
  using LiveFn = int64_t (*)();
  // The lookup finds the symbol only when the library was loaded globally; -1 means it could not
  // be found.
  auto live = reinterpret_cast<LiveFn>(dlsym(RTLD_DEFAULT, "CastvaultNvencStandInLiveSessions"));
  return live ? live() : -1;
}

std::string StandInPath() { return CASTVAULT_NVENC_STANDIN; }

bool PreloadStandIn() {
  // Because the handle is static, the library is opened only once per process, and later calls
  // just report that first result.
  static void* handle = dlopen(CASTVAULT_NVENC_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle != nullptr;
}

// The earlier value is recorded before it changes so that the destructor can restore it. A null
// value unsets the variable instead of setting it.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// The device is created on index 0, the first adapter in the list just installed.
void NvidiaMachine::SetUp() {
  ASSERT_TRUE(PreloadStandIn());
  d3d11sw::SetSimulatedAdapters(
      {d3d11test::MakeAdapter(0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070"),
       d3d11test::MakeAdapter(0x1414, 0x8C, L"Microsoft Basic Render Driver")});
  gpu_ = d3d11test::MakeDevice(0);
  ASSERT_TRUE(gpu_.device);
}

void NvidiaMachine::TearDown() {
  // The device is released before the simulated adapter list it came from is cleared.
  gpu_ = {};
  d3d11sw::SetSimulatedAdapters({});
}

// Rows are width * 4 bytes, four per BGRA pixel. Passing no pixels creates the texture without
// initial data.
ComPtr<ID3D11Texture2D> MakeBgraTexture(ID3D11Device* device, int width, int height,
                                        const std::vector<uint8_t>& pixels, bool shared) {
  D3D11_TEXTURE2D_DESC desc = d3d11test::TextureDesc(width, height);
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  if (shared) desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  return d3d11test::MakeTexture(device, desc, pixels.empty() ? nullptr : pixels.data(),
                                static_cast<UINT>(width * 4));
}

// A temporary texture of the same size is filled and then copied in whole, so the target must
// match its width, height and format.
void FillBgraTexture(ID3D11DeviceContext* context, ID3D11Texture2D* texture, int width,
                     int height, const std::vector<uint8_t>& pixels) {
  ComPtr<ID3D11Device> device;
  context->GetDevice(device.Put());
  ComPtr<ID3D11Texture2D> source = MakeBgraTexture(device.Get(), width, height, pixels);
  context->CopyResource(texture, source.Get());
}

// Limited-range BT.709: Y runs from 16 to 235 and chroma is centred on 128. White gives (235, 128,
// 128) and black gives (16, 128, 128).
videotest::YuvColour ExpectedYuv709(videotest::Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double cb = (b - y) / 1.8556;
  const double cr = (r - y) / 1.5748;
  return {static_cast<int>(std::lround(16 + 219 * y)), static_cast<int>(std::lround(128 + 224 * cb)),
          static_cast<int>(std::lround(128 + 224 * cr))};
}

// A three-byte match also catches the tail of a four-byte start code. The low five bits of the
// next byte are the H.264 unit type, so 0x65 gives 5. Skipping 3 together with the loop's ++i
// resumes after that header byte.
std::vector<int> AnnexBNalTypes(const std::vector<uint8_t>& data) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 31);
      i += 3;
    }
  }
  return types;
}

namespace {
struct CodecContextCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Every ready frame is taken and copied as 8-bit 4:2:0. Each luma row copies width bytes, dropping
// linesize padding, and the chroma planes are copied at half width and half height. av_frame_unref
// lets the same frame be reused.
void Drain(AVCodecContext* codec, AVFrame* frame, std::vector<videotest::DecodedPicture>* out) {
  while (avcodec_receive_frame(codec, frame) == 0) {
    videotest::DecodedPicture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.key = frame->key_frame != 0;
    for (int row = 0; row < frame->height; ++row) {
      const uint8_t* line = frame->data[0] + static_cast<size_t>(row) * frame->linesize[0];
      picture.y.insert(picture.y.end(), line, line + frame->width);
    }
    for (int row = 0; row < frame->height / 2; ++row) {
      const uint8_t* u = frame->data[1] + static_cast<size_t>(row) * frame->linesize[1];
      const uint8_t* v = frame->data[2] + static_cast<size_t>(row) * frame->linesize[2];
      picture.u.insert(picture.u.end(), u, u + frame->width / 2);
      picture.v.insert(picture.v.end(), v, v + frame->width / 2);
    }
    out->push_back(std::move(picture));
    av_frame_unref(frame);
  }
}
}  // namespace

std::vector<videotest::DecodedPicture> DecodeAnnexB(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<videotest::DecodedPicture> pictures;
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, CodecContextCloser> codec(avcodec_alloc_context3(decoder));
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  if (!codec || !frame || !packet || avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    ADD_FAILURE() << "no H.264 decoder";
    return pictures;
  }
  for (const std::vector<uint8_t>& unit : units) {
    // Each unit is copied into a fresh packet buffer, and av_packet_unref releases that buffer
    // after the send.
    if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) break;
    std::memcpy(packet->data, unit.data(), unit.size());
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    EXPECT_EQ(sent, 0) << "decoder refused an access unit";
    Drain(codec.get(), frame.get(), &pictures);
  }
  // Sending a null packet flushes the decoder, so the pictures it still holds are drained too.
  avcodec_send_packet(codec.get(), nullptr);
  Drain(codec.get(), frame.get(), &pictures);
  return pictures;
}

}  // namespace nvenctest
