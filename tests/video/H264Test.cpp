/*
 * Builds the inputs and checks for the video encoder tests: a colour-cell pattern as packed BGRA
 * or as strided I420, the limited-range YUV that each cell should decode to, a libavcodec H.264
 * decoder for length-prefixed streams, and a scripted fake encoder. MakeBgraCells, MakeI420Cells
 * and ExpectCellColours all share CellAt's layout and kCellColours, so a decoded picture can be
 * checked cell by cell against ExpectedYuv. DecodeH264 turns every length-prefixed unit into start
 * codes through ForEachNal and ToAnnexB, puts SPS and PPS in front of the first access unit,
 * drains frames after every send and flushes at the end. FakeEncoder appends each call to the
 * shared FakeScript and hands out one scripted FakeOutput per Encode, which GetEncodedFrame then
 * reports.
 */
#include "video/H264Test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace videotest {

const Rgb kCellColours[8] = {
    {255, 0, 0}, {0, 255, 0},   {0, 0, 255},   {255, 255, 255},
    {0, 0, 0},   {255, 255, 0}, {0, 255, 255}, {255, 0, 255},
};

namespace {

// Maps a pixel to one of 4x2 cells. For 640x360, (200, 200) gives column 200*4/640 = 1 and row
// 200*2/360 = 1, so index 5 (yellow). Coordinates must lie inside the picture, or the index leaves
// the table.
const Rgb& CellAt(int x, int y, int width, int height) {
  const int column = x * 4 / width;
  const int row = y * 2 / height;
  return kCellColours[row * 4 + column];
}

}  // namespace

std::vector<uint8_t> MakeBgraCells(int width, int height, int shift) {
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The double modulo keeps the source column non-negative. With width 640, shift 10 and x 3:
      // (3-10)%640 = -7, then +640 gives 633, so pixel 3 shows the colour of column 633.
      const Rgb& c = CellAt(((x - shift) % width + width) % width, y, width, height);
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
  return bgra;
}

YuvColour ExpectedYuv(Rgb c) {
  constexpr double kr = 0.2126;
  constexpr double kb = 0.0722;
  // BT.709 luma, on 0-255. For red, luma = 0.2126*255 = 54.2, so Y = 16 + 54.2*219/255 rounds to
  // 63, U to 102 and V to 240. White gives Y 235 with U and V 128.
  const double luma = kr * c.r + (1.0 - kr - kb) * c.g + kb * c.b;
  return YuvColour{static_cast<int>(std::lround(16.0 + luma * 219.0 / 255.0)),
                   static_cast<int>(std::lround(128.0 + (c.b - luma) / (2.0 * (1.0 - kb)) *
                                                             224.0 / 255.0)),
                   static_cast<int>(std::lround(128.0 + (c.r - luma) / (2.0 * (1.0 - kr)) *
                                                             224.0 / 255.0))};
}

I420Picture MakeI420Cells(int width, int height, int padding) {
  I420Picture picture;
  picture.width = width;
  picture.height = height;
  // The chroma planes use half size by integer division, so an odd width or height drops the last
  // chroma column or row.
  const int widths[3] = {width, width / 2, width / 2};
  const int heights[3] = {height, height / 2, height / 2};
  for (int p = 0; p < 3; ++p) {
    picture.stride[p] = widths[p] + padding;
    // The whole plane is first filled with 0xEE. Only the first widths[p] bytes of each row are
    // overwritten, so the padding keeps the marker.
    picture.plane[p].assign(static_cast<size_t>(picture.stride[p]) * heights[p], 0xEE);
    const int scale = p == 0 ? 1 : 2;
    for (int y = 0; y < heights[p]; ++y) {
      for (int x = 0; x < widths[p]; ++x) {
        // A chroma sample takes the colour of its top-left luma pixel, at (2x, 2y).
        const YuvColour yuv = ExpectedYuv(CellAt(x * scale, y * scale, width, height));
        const int value = p == 0 ? yuv.y : (p == 1 ? yuv.u : yuv.v);
        picture.plane[p][static_cast<size_t>(y) * picture.stride[p] + x] =
            static_cast<uint8_t>(value);
      }
    }
  }
  return picture;
}

YuvColour DecodedPicture::Mean(int x0, int y0, int w, int h) const {
  int64_t sum_y = 0, sum_u = 0, sum_v = 0;
  // The chroma index halves both coordinates, so each chroma sample is weighted by the luma pixels
  // of the block that it covers. The sums are divided with truncation. The block must lie inside
  // the picture, and a zero w or h divides by zero.
  for (int row = y0; row < y0 + h; ++row) {
    for (int x = x0; x < x0 + w; ++x) {
      sum_y += y[static_cast<size_t>(row) * width + x];
      const size_t chroma = static_cast<size_t>(row / 2) * (width / 2) + x / 2;
      sum_u += u[chroma];
      sum_v += v[chroma];
    }
  }
  const int64_t n = static_cast<int64_t>(w) * h;
  return YuvColour{static_cast<int>(sum_y / n), static_cast<int>(sum_u / n),
                   static_cast<int>(sum_v / n)};
}

namespace {

// Walks the 4-byte length prefixes; false when they do not cover the bytes.
template <typename Visit>
bool ForEachNal(const uint8_t* data, int size, Visit visit) {
  // Each step needs at least 5 bytes, a prefix plus one NAL byte. A zero length or one past the
  // end fails. On failure visit may already have run for earlier units, so callers throw away what
  // they collected. For example, 10 bytes starting 00 00 00 06 visit one 6-byte unit, reach offset
  // 10 and return true.
  int offset = 0;
  if (!data || size <= 0) return false;
  while (offset < size) {
    if (size - offset < 5) return false;
    const uint32_t length = (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
                            (uint32_t{data[offset + 2]} << 8) | uint32_t{data[offset + 3]};
    if (length == 0 || length > static_cast<uint32_t>(size - offset - 4)) return false;
    visit(data + offset + 4, static_cast<int>(length));
    offset += 4 + static_cast<int>(length);
  }
  return true;
}

// unique_ptr deleters. The libav free functions take the address of the pointer.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Packs w bytes from each row and drops the linesize padding, so the planes of DecodedPicture are
// tightly packed.
void CopyPlane(const uint8_t* src, int linesize, int w, int h, std::vector<uint8_t>* out) {
  out->resize(static_cast<size_t>(w) * h);
  for (int row = 0; row < h; ++row) {
    std::memcpy(out->data() + static_cast<size_t>(row) * w, src + static_cast<ptrdiff_t>(row) * linesize,
                static_cast<size_t>(w));
  }
}

}  // namespace

std::vector<int> NalTypes(const uint8_t* data, int size) {
  std::vector<int> types;
  // The low 5 bits of the NAL header are the type: 0x67 gives 7 (SPS) and 0x65 gives 5 (IDR
  // slice).
  if (!ForEachNal(data, size, [&](const uint8_t* nal, int) { types.push_back(nal[0] & 0x1F); })) {
    return {};
  }
  return types;
}

std::vector<uint8_t> ToAnnexB(const uint8_t* data, int size) {
  std::vector<uint8_t> out;
  const bool whole = ForEachNal(data, size, [&](const uint8_t* nal, int length) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal, nal + length);
  });
  // The partial output is dropped, so an empty result alone marks a bad prefix.
  if (!whole) return {};
  return out;
}

std::vector<DecodedPicture> DecodeH264(const std::vector<uint8_t>& sps,
                                       const std::vector<uint8_t>& pps,
                                       const std::vector<std::vector<uint8_t>>& access_units) {
  std::vector<DecodedPicture> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    ADD_FAILURE() << "no H.264 decoder in libavcodec";
    return pictures;
  }
  std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  // A failed allocation or a failed avcodec_open2 fails the current test and returns no pictures.
  if (!context || !frame || !packet || avcodec_open2(context.get(), codec, nullptr) < 0) {
    ADD_FAILURE() << "cannot open the H.264 decoder";
    return pictures;
  }

  // Receives until avcodec_receive_frame stops returning 0, that is, until the decoder wants input
  // or is flushed. Frames not in YUV420P fail the test and are skipped. Each frame is unreferenced
  // so it can be reused.
  auto drain = [&]() {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      if (frame->format != AV_PIX_FMT_YUV420P) {
        ADD_FAILURE() << "decoded pixel format " << frame->format;
        av_frame_unref(frame.get());
        continue;
      }
      DecodedPicture picture;
      picture.width = frame->width;
      picture.height = frame->height;
      picture.key = frame->key_frame != 0;
      CopyPlane(frame->data[0], frame->linesize[0], frame->width, frame->height, &picture.y);
      CopyPlane(frame->data[1], frame->linesize[1], frame->width / 2, frame->height / 2,
                &picture.u);
      CopyPlane(frame->data[2], frame->linesize[2], frame->width / 2, frame->height / 2,
                &picture.v);
      pictures.push_back(std::move(picture));
      av_frame_unref(frame.get());
    }
  };
  auto send = [&](std::vector<uint8_t> bytes) {
    // An empty vector means ToAnnexB rejected the access unit.
    if (bytes.empty()) {
      ADD_FAILURE() << "length prefixes do not cover the access unit";
      return;
    }
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
      ADD_FAILURE() << "av_new_packet";
      return;
    }
    std::memcpy(packet->data, bytes.data(), bytes.size());
    const int rc = avcodec_send_packet(context.get(), packet.get());
    // Releases the packet buffer before the next av_new_packet. Draining after every send stops
    // frames piling up inside the decoder.
    av_packet_unref(packet.get());
    EXPECT_EQ(rc, 0) << "avcodec_send_packet";
    drain();
  };

  std::vector<uint8_t> headers = ToAnnexB(sps.data(), static_cast<int>(sps.size()));
  std::vector<uint8_t> pps_annexb = ToAnnexB(pps.data(), static_cast<int>(pps.size()));
  if (headers.empty() || pps_annexb.empty()) {
    ADD_FAILURE() << "SPS/PPS are not length-prefixed";
    return pictures;
  }
  // headers now holds the SPS start code and bytes, then the PPS.
  headers.insert(headers.end(), pps_annexb.begin(), pps_annexb.end());
  bool first = true;
  for (const std::vector<uint8_t>& unit : access_units) {
    std::vector<uint8_t> bytes = ToAnnexB(unit.data(), static_cast<int>(unit.size()));
    // Only the first access unit gets the headers, and only when it parsed. first is cleared
    // either way, so a bad first unit leaves every later unit without SPS and PPS.
    if (first && !bytes.empty()) bytes.insert(bytes.begin(), headers.begin(), headers.end());
    first = false;
    send(std::move(bytes));
  }
  // A null packet starts draining, so the final drain also collects the frames held back for
  // reordering.
  avcodec_send_packet(context.get(), nullptr);
  drain();
  return pictures;
}

void ExpectCellColours(const DecodedPicture& picture, int tolerance) {
  const int cell_w = picture.width / 4;
  const int cell_h = picture.height / 2;
  for (int cell = 0; cell < 8; ++cell) {
    // Samples the middle half of each cell, keeping away from the edges that compression blurs.
    // For 640x360, cell 5 starts at (160+40, 180+45) = (200, 225) and spans 80x90.
    const int x = (cell % 4) * cell_w + cell_w / 4;
    const int y = (cell / 4) * cell_h + cell_h / 4;
    const YuvColour got = picture.Mean(x, y, cell_w / 2, cell_h / 2);
    const YuvColour want = ExpectedYuv(kCellColours[cell]);
    EXPECT_NEAR(got.y, want.y, tolerance) << "Y of cell " << cell;
    EXPECT_NEAR(got.u, want.u, tolerance) << "U of cell " << cell;
    EXPECT_NEAR(got.v, want.v, tolerance) << "V of cell " << cell;
  }
}

namespace {

class FakeEncoder final : public VideoEncoder {
 public:
  // The planes have I420 sizes for width x height. The payload is 64 bytes whose prefix declares
  // 60 bytes after a 0x65 header, so NalTypes reads it as one type-5 unit.
  FakeEncoder(std::shared_ptr<FakeScript> script, int width, int height)
      : script_(std::move(script)),
        width_(width),
        y_(static_cast<size_t>(width) * height),
        u_(static_cast<size_t>(width / 2) * (height / 2)),
        v_(u_.size()),
        payload_(64, 0) {
    // Looks like SPS/PPS behind their lengths: NAL header, Main profile,
    // constraint flags, level 3.1.
    sps_ = {0, 0, 0, 6, 0x67, 77, 0x40, 31, 0xAC, 0x2B};
    pps_ = {0, 0, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
    payload_[0] = 0;
    payload_[3] = 60;
    payload_[4] = 0x65;
  }
  // The dimensions and rates are ignored; only the call and the scripted result matter.
  int Init(int, int, int, int, int, int, int, int, int) override {
    script_->calls.push_back("Init");
    return script_->init_result;
  }
  int InitD3D11(ID3D11Device*, ID3D11DeviceContext*, int, int, int, int, int, int, int,
                bool shared_copy) override {
    script_->calls.push_back("InitD3D11");
    script_->shared_copy.push_back(shared_copy);
    return script_->init_d3d11_result;
  }
  int GenerateHeaders() override { return 0; }
  // Takes the next scripted output into last_ and returns its size. With no outputs left it
  // returns 0 and last_ keeps the previous output. The packet argument is not used.
  int Encode(bool, std::shared_ptr<FramePacket>*) override {
    script_->calls.push_back("Encode");
    if (script_->outputs.empty()) return 0;
    last_ = script_->outputs.front();
    script_->outputs.pop_front();
    return last_.size;
  }
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override {
    *sps = sps_.data();
    *sps_size = static_cast<int>(sps_.size());
    *pps = pps_.data();
    *pps_size = static_cast<int>(pps_.size());
  }
  void GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride, uint8_t** v,
                      int* v_stride) override {
    *y = y_.data();
    *y_stride = width_;
    *u = u_.data();
    *u_stride = width_ / 2;
    *v = v_.data();
    *v_stride = width_ / 2;
  }
  // Reports last_. The payload pointer is always the fixed 64-byte buffer, unless the output turns
  // it off, and whatever size is reported. size may be null.
  void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                       int* size) override {
    *payload = last_.payload ? payload_.data() : nullptr;
    *dts = last_.dts;
    *pts = last_.pts;
    *keyframe = last_.keyframe;
    if (size) *size = last_.size;
  }
  void Destory() override { script_->calls.push_back("Destory"); }
  bool IsDriverOutdated() override { return script_->driver_outdated; }
  int ReorderDepth() const override { return script_->reorder_depth; }

 private:
  std::shared_ptr<FakeScript> script_;
  int width_;
  std::vector<uint8_t> y_, u_, v_, payload_, sps_, pps_;
  FakeOutput last_;
};

}  // namespace

// The returned VideoEncoderPtr owns the new FakeEncoder. The script stays shared with the caller.
castvault::VideoEncoderPtr MakeFakeEncoder(std::shared_ptr<FakeScript> script, int width,
                                           int height) {
  return castvault::VideoEncoderPtr(new FakeEncoder(std::move(script), width, height));
}

}  // namespace videotest
