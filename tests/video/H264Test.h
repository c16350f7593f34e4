// Helpers of the video tests: test pictures, a libavcodec H.264 decoder for
// the length-prefixed output of the encoders, and a scripted fake encoder.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "video/EncoderFactory.h"

namespace videotest {

struct Rgb {
  uint8_t r, g, b;
};

// Eight colour cells, four across and two down: red, green, blue, white /
// black, yellow, cyan, magenta. A wrong channel order, a crop instead of a
// scale or a wrong chroma plane all move some cell's colour.
extern const Rgb kCellColours[8];

// Packed BGRA (B, G, R, A bytes), row pitch width * 4. `shift` moves the
// pattern right by that many pixels (wrapping), for moving pictures.
std::vector<uint8_t> MakeBgraCells(int width, int height, int shift = 0);

struct YuvColour {
  int y, u, v;
};
// BT.709 limited range (Y 16-235, Cb/Cr 16-240), rounded: what the encode
// loop makes of a BGRA colour and what the files' SPS declares.
YuvColour ExpectedYuv(Rgb colour);

// An I420 picture with planes of the given strides; the padding bytes behind
// each row hold 0xEE so that a copy that ignores the strides shows.
struct I420Picture {
  int width = 0;
  int height = 0;
  int stride[3] = {0, 0, 0};
  std::vector<uint8_t> plane[3];
};
I420Picture MakeI420Cells(int width, int height, int padding);

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;
  std::vector<uint8_t> y, u, v;  // tightly packed
  // Mean of the w x h block whose top-left corner is (x, y) in luma pixels.
  YuvColour Mean(int x, int y, int w, int h) const;
};

// The nal_unit_type of every NAL unit of a length-prefixed access unit; empty
// when the prefixes do not cover the bytes exactly.
std::vector<int> NalTypes(const uint8_t* data, int size);

// Rewrites 4-byte length prefixes as 00 00 00 01 start codes; empty when the
// prefixes do not cover the bytes exactly.
std::vector<uint8_t> ToAnnexB(const uint8_t* data, int size);

// Decodes SPS and PPS (each behind a 4-byte length) followed by the
// length-prefixed access units, flushing the decoder at the end. Returns
// every picture in output order; fails the current test on a decoder error.
std::vector<DecodedPicture> DecodeH264(const std::vector<uint8_t>& sps,
                                       const std::vector<uint8_t>& pps,
                                       const std::vector<std::vector<uint8_t>>& access_units);

// Checks the eight cells of `picture` against kCellColours, sampling a block
// in the middle of each cell.
void ExpectCellColours(const DecodedPicture& picture, int tolerance);

// A VideoEncoder whose every answer comes from a script that the test keeps
// and can read after the encoder has been deleted.
struct FakeOutput {
  int size = 0;  // Encode's result
  int64_t pts = 0;
  int64_t dts = 0;
  int keyframe = 0;
  bool payload = true;  // GetEncodedFrame reports a payload pointer
};
struct FakeScript {
  int init_d3d11_result = -1;
  int init_result = 0;
  bool driver_outdated = false;
  int reorder_depth = 0;           // ReorderDepth's answer
  std::deque<FakeOutput> outputs;  // one per Encode; Encode returns 0 when empty
  std::vector<std::string> calls;  // "InitD3D11", "Init", "Destory", "Encode"
  std::vector<bool> shared_copy;   // the last argument of every InitD3D11
};
castvault::VideoEncoderPtr MakeFakeEncoder(std::shared_ptr<FakeScript> script, int width,
                                           int height);

}  // namespace videotest
