/*
 * Builds an H.264 avcC configuration record from one SPS and one PPS, dropping the 4-byte prefix
 * of each. Its length fields are big-endian and 16 bits wide. For example, a 20-byte SPS and an
 * 8-byte PPS keep 16 and 4 bytes, giving 8 + 16 + 3 + 4 = 31 bytes, which is 20 + 8 + 3.
 */
#include "AvcDecoderConfig.h"

#include <cstring>

namespace castvault {

std::vector<uint8_t> BuildAvcDecoderConfig(const uint8_t* sps, uint32_t sps_size, const uint8_t* pps,
                                           uint32_t pps_size) {
  constexpr uint32_t kPrefix = 4;
  constexpr uint32_t kMaxUnit = 0xFFFF;
  // The SPS needs at least 8 bytes so that sps[5], sps[6] and sps[7] can be read as profile,
  // constraint flags and level.
  if (!sps || !pps || sps_size < kPrefix + 4 || pps_size < kPrefix) return {};
  // Each unit's length must fit the record's 16-bit length field.
  if (sps_size - kPrefix > kMaxUnit || pps_size - kPrefix > kMaxUnit) return {};
  const uint32_t sps_len = sps_size - kPrefix;
  const uint32_t pps_len = pps_size - kPrefix;

  std::vector<uint8_t> record;
  record.reserve(sps_size + pps_size + 3);
  record.push_back(1);       // configuration version
  record.push_back(sps[5]);  // profile_idc
  record.push_back(sps[6]);  // constraint flags
  record.push_back(sps[7]);  // level_idc
  record.push_back(0xFF);    // 4-byte NAL lengths
  record.push_back(0xE1);    // one SPS
  record.push_back(static_cast<uint8_t>(sps_len >> 8));
  record.push_back(static_cast<uint8_t>(sps_len & 0xFF));
  record.insert(record.end(), sps + kPrefix, sps + sps_size);
  record.push_back(1);  // one PPS
  record.push_back(static_cast<uint8_t>(pps_len >> 8));
  record.push_back(static_cast<uint8_t>(pps_len & 0xFF));
  record.insert(record.end(), pps + kPrefix, pps + pps_size);
  return record;
}

}  // namespace castvault
