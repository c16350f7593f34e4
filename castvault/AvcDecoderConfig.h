// The AVC decoder configuration record ("avcC") that an MP4 file carries as
// the H.264 stream's extradata.
#pragma once

#include <cstdint>
#include <vector>

namespace castvault {

// Builds the record from one SPS and one PPS, each behind a 4-byte prefix
// (length or start code) that is skipped: version 1, profile, constraint
// flags and level from SPS bytes 5..7, 4-byte NAL lengths, one SPS, one PPS.
// The record is sps_size + pps_size + 3 bytes. Empty when the SPS is shorter
// than 8 bytes, the PPS shorter than 4, or either is too long for its 16-bit
// length field.
std::vector<uint8_t> BuildAvcDecoderConfig(const uint8_t* sps, uint32_t sps_size, const uint8_t* pps,
                                           uint32_t pps_size);

}  // namespace castvault
