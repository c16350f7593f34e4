// H.264 access-unit framing: Annex B start codes and 4-byte length prefixes.
//
// The MP4 writer stores every video sample as NAL units each behind a 4-byte
// big-endian length. Encoders hand over either that form or Annex B (NAL units
// behind 00 00 01 or 00 00 00 01); these helpers convert between the two
// without touching a byte of any NAL unit. Pure functions, callable from any
// thread; nothing reads outside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace castvault {

// A view of one NAL unit (header byte first, no prefix) inside a buffer the
// caller keeps alive.
struct NalUnit {
  const uint8_t* data = nullptr;
  size_t size = 0;

  // nal_unit_type (low 5 bits of the header byte); -1 for an empty unit.
  int Type() const { return size > 0 ? (data[0] & 0x1F) : -1; }
  // Coded slice (types 1 to 5).
  bool IsVcl() const { return Type() >= 1 && Type() <= 5; }
};

constexpr int kNalSei = 6;

// Splits a sample of NAL units behind big-endian lengths of `length_size`
// bytes (1 to 4). True only when the lengths cover the bytes exactly and no
// unit is empty; `units` is then filled (it is cleared in any case).
bool SplitLengthPrefixed(const uint8_t* data, size_t size, std::vector<NalUnit>* units,
                         int length_size = 4);

// Splits Annex B bytes at every start code (00 00 01, or 00 00 00 01 when a
// zero byte stands before it). Bytes before the first start code form a unit
// of their own; empty units (start codes back to back) are skipped. Zero bytes
// in front of a 4-byte start code beyond its own stay with the unit before.
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size);

// True when the bytes begin with 00 00 01 or 00 00 00 01.
bool StartsWithStartCode(const uint8_t* data, size_t size);

// Appends a unit behind a 4-byte big-endian length / behind 00 00 00 01.
void AppendLengthPrefixed(const NalUnit& unit, std::vector<uint8_t>* out);
void AppendAnnexB(const NalUnit& unit, std::vector<uint8_t>* out);

// Annex B bytes as 4-byte length-prefixed units (every start code becomes the
// length of the unit behind it).
std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size);

// SPS and PPS of a decoder configuration as Annex B: an AVC decoder
// configuration record (first byte 1) is unpacked; extradata that already is
// Annex B is returned as it is; anything else (or a truncated record) gives
// an empty result.
std::vector<uint8_t> DecoderConfigToAnnexB(const uint8_t* extradata, size_t size);

// NAL length size of an AVC decoder configuration record (lengthSizeMinusOne
// + 1), or 4 when the bytes are no such record.
int DecoderConfigLengthSize(const uint8_t* extradata, size_t size);

}  // namespace castvault
