/*
 * Holds the shared pieces of the hardware encoders: the encoder destructor, the start-record
 * builder, and an Annex-B walker. The walker separates the leading SPS and PPS units from the
 * first picture unit.
 */
#include "EncodeCommon/IHWEncoder.h"

namespace EncodeCommon {

IHWEncoder::~IHWEncoder() = default;

HWStartParams MakeHWStartParams(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                uint32_t gop_size, bool use_shared_copy) {
  HWStartParams params;
  params.width = width;
  params.height = height;
  params.fps = fps;
  params.bitrate = bitrate;
  params.gop_size = gop_size;
  params.UseSharedCopy = use_shared_copy ? 1 : 0;
  return params;
}

NalSpan SplitSpsPps(const uint8_t* data, int32_t length, std::vector<uint8_t>* sps,
                    std::vector<uint8_t>* pps) {
  if (!data || length < 1) return {};
  const uint8_t* position = data;
  int32_t remaining = length;
  // Each pass consumes one parameter-set unit; the first unit of another type, or bytes without a
  // start code, ends the walk.
  while (remaining > 0) {
    const uint8_t* p = position;
    int32_t start_code = 0;
    if (remaining >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
      start_code = 3;
    } else if (remaining >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
      start_code = 4;
    } else {
      return {};
    }
    const uint8_t* header = p + start_code;
    const int type = header[0] & 0x1F;
    // The NAL type is the low five bits of the byte after the start code.
    if (type != 7 && type != 8) return {position, remaining};

    // The unit ends where the run of zeros before the next 01 begins.
    const uint8_t* end = position + remaining;
    const uint8_t* unit_end = end;
    // The search for the next 00 00 01 starts past the header. It backs up over the zeros before
    // the 01, so the leading zero of a four-byte start code stays with the next unit. For SPS then
    // 00 00 00 01 PPS, the SPS ends before that first zero.
    for (const uint8_t* q = header + 3; q < end; ++q) {
      if (q[0] == 1 && q[-1] == 0 && q[-2] == 0) {
        const uint8_t* run = q - 2;
        while (run > header + 1 && run[-1] == 0) --run;
        unit_end = run;
        break;
      }
    }
    // A later SPS or PPS replaces an earlier one in the same vector; a null target only skips the
    // copy.
    std::vector<uint8_t>* target = type == 7 ? sps : pps;
    if (target) target->assign(position, unit_end);
    remaining -= static_cast<int32_t>(unit_end - position);
    position = unit_end;
  }
  return {};
}

}  // namespace EncodeCommon
