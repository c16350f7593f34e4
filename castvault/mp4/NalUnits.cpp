/*
 * Splits and builds the two H.264 NAL framings: length-prefixed samples and Annex B byte streams.
 * The splitters return NalUnit views that point into the caller's buffer, so that buffer must
 * outlive the result. The Append helpers copy unit bytes into an output vector behind a 4-byte
 * length or a 4-byte start code. AnnexBToLengthPrefixed chains SplitAnnexB and
 * AppendLengthPrefixed, and DecoderConfigToAnnexB uses AppendAnnexB to emit the parameter sets of
 * an AVC configuration record.
 */
#include "mp4/NalUnits.h"

#include <cstring>

namespace castvault {

bool SplitLengthPrefixed(const uint8_t* data, size_t size, std::vector<NalUnit>* units,
                         int length_size) {
  units->clear();
  if (!data || size == 0 || length_size < 1 || length_size > 4) return false;
  const size_t prefix = static_cast<size_t>(length_size);
  size_t pos = 0;
  while (pos < size) {
    // Trailing bytes too short for a prefix end the scan with pos short of size, which fails
    // below.
    if (size - pos < prefix) break;
    size_t length = 0;
    // Big-endian: with length_size 2 and bytes 01 2C the length is 0x012C = 300.
    for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data[pos + i];
    pos += prefix;
    // Comparing against size - pos cannot overflow, as pos + length could.
    if (length == 0 || length > size - pos) break;
    units->push_back(NalUnit{data + pos, length});
    pos += length;
  }
  // On failure the vector is emptied, so a caller never sees a partial split.
  if (pos != size || units->empty()) {
    units->clear();
    return false;
  }
  return true;
}

std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  if (!data) return units;
  size_t unit_begin = 0;  // first byte not yet assigned to a unit
  // Empty ranges are skipped, so a buffer that opens with a start code adds no empty first unit.
  auto close_unit = [&](size_t end) {
    if (end > unit_begin) units.push_back(NalUnit{data + unit_begin, end - unit_begin});
  };
  // Every start code ends in a 01 byte, rare in coded data: memchr finds the
  // candidates, the two bytes before each decide.
  size_t from = 0;  // the next start code begins here or later
  while (from + 2 < size) {
    // The search starts two bytes on because 01 is the third byte of a start code, which also
    // keeps at - 2 >= from.
    const void* one = std::memchr(data + from + 2, 1, size - from - 2);
    if (!one) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - data);
    if (data[at - 1] != 0 || data[at - 2] != 0) {
      // The next 01 must then lie at at + 1 or later: a stray 01 at 10 resumes the search at 11.
      from = at - 1;
      continue;
    }
    const size_t i = at - 2;
    // A zero byte right before 00 00 01 makes it a 4-byte start code.
    const size_t begin = (i > unit_begin && data[i - 1] == 0) ? i - 1 : i;
    close_unit(begin);
    unit_begin = i + 3;
    from = i + 3;
  }
  // The bytes after the last start code form the last unit; without any start code the whole
  // buffer is one unit.
  close_unit(size);
  return units;
}

bool StartsWithStartCode(const uint8_t* data, size_t size) {
  if (!data) return false;
  if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
  return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

void AppendLengthPrefixed(const NalUnit& unit, std::vector<uint8_t>* out) {
  const uint32_t length = static_cast<uint32_t>(unit.size);
  out->push_back(static_cast<uint8_t>(length >> 24));
  out->push_back(static_cast<uint8_t>(length >> 16));
  out->push_back(static_cast<uint8_t>(length >> 8));
  out->push_back(static_cast<uint8_t>(length));
  out->insert(out->end(), unit.data, unit.data + unit.size);
}

void AppendAnnexB(const NalUnit& unit, std::vector<uint8_t>* out) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), unit.data, unit.data + unit.size);
}

std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  for (const NalUnit& unit : SplitAnnexB(data, size)) AppendLengthPrefixed(unit, &out);
  return out;
}

std::vector<uint8_t> DecoderConfigToAnnexB(const uint8_t* extradata, size_t size) {
  std::vector<uint8_t> out;
  if (!extradata || size == 0) return out;
  if (StartsWithStartCode(extradata, size)) return std::vector<uint8_t>(extradata, extradata + size);
  // Byte 0 is the record's version. Seven bytes hold the five header bytes plus both counts.
  if (extradata[0] != 1 || size < 7) return out;
  // version, profile, compatibility, level, lengthSizeMinusOne, then the
  // SPS count (low 5 bits) with its units, then the PPS count with its units.
  size_t pos = 5;
  for (int list = 0; list < 2; ++list) {
    // A record cut off before a count gives an empty result, and units already appended are
    // dropped.
    if (pos >= size) return {};
    // Only the low 5 bits count SPS units; the PPS count uses the whole byte.
    size_t count = list == 0 ? (extradata[pos] & 0x1F) : extradata[pos];
    ++pos;
    for (size_t n = 0; n < count; ++n) {
      if (size - pos < 2) return {};
      size_t length = (static_cast<size_t>(extradata[pos]) << 8) | extradata[pos + 1];
      pos += 2;
      if (length > size - pos) return {};
      if (length > 0) AppendAnnexB(NalUnit{extradata + pos, length}, &out);
      pos += length;
    }
  }
  return out;
}

int DecoderConfigLengthSize(const uint8_t* extradata, size_t size) {
  if (!extradata || size < 5 || extradata[0] != 1) return 4;
  // A byte 4 of 0xFF gives (0xFF & 3) + 1 = 4.
  return (extradata[4] & 0x03) + 1;
}

}  // namespace castvault
