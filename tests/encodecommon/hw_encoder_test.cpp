// The hardware encoder interface: the start record and the SPS/PPS splitter.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "EncodeCommon/IHWEncoder.h"

using EncodeCommon::HWStartParams;
using EncodeCommon::NalSpan;
using EncodeCommon::SplitSpsPps;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order into one buffer, so a unit's offset in a case is the sum of the sizes
// of the parts before it.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Annex-B start codes of both lengths; the splitter keeps each unit's start code as it came, three
// or four bytes.
const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};
// The first byte of each unit holds its NAL type in the low five bits: 0x67 & 0x1F is 7 for both
// SPS, 0x68 gives 8 for the PPS, 0x65 gives 5, 0x41 gives 1 and 0x06 gives 6.
const Bytes kSpsA = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
const Bytes kSpsB = {0x67, 0x64, 0x00, 0x28, 0xAC, 0x2B};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02};
const Bytes kSei = {0x06, 0x05, 0x10};

}  // namespace

TEST(HWStartParams, ThirteenFieldsWithTheConstantsInFiveToEleven) {
  const HWStartParams params = EncodeCommon::MakeHWStartParams(1920, 1080, 60, 8000000, 120,
                                                               /*use_shared_copy=*/true);
  // Reads the record as thirteen consecutive uint32_t values, which works only while the struct
  // holds exactly those fields with no padding; the offsetof check below puts the last one at byte
  // 48.
  const auto* fields = reinterpret_cast<const uint32_t*>(&params);
  const uint32_t expected[13] = {1920, 1080, 60, 8000000, 120, 0, 2, 44100, 32000, 1, 1, 45000, 1};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(fields[i], expected[i]) << "field " << i;
  EXPECT_EQ(EncodeCommon::MakeHWStartParams(2, 2, 1, 1, 1, false).UseSharedCopy, 0u);
  EXPECT_EQ(offsetof(HWStartParams, UseSharedCopy), 12 * sizeof(uint32_t));
}

TEST(SplitSpsPps, FollowsItsSteps) {
  const Bytes kOldSps = {0xAA};
  const Bytes kOldPps = {0xBB};
  struct Case {
    const char* what;
    Bytes input;
    int32_t length;        // -1: the whole input
    ptrdiff_t rest_at;     // offset of the returned unit, or -1 for none
    Bytes sps, pps;        // the vectors afterwards
  };
  // In this buffer the IDR start code begins at 4 + 5 + 4 + 4 = 17, the rest_at of every case that
  // uses it.
  const Bytes sps_pps_idr = Concat({kSc4, kSpsA, kSc4, kPps, kSc4, kIdr});
  // A unit that is neither SPS nor PPS ends the split and is returned; if it comes first, as with
  // the slice or the SEI, the offset is 0 and both vectors keep their old contents. With length 9
  // only the SPS fits, so the PPS stays old, and a cut start code stays inside the SPS bytes.
  const Case cases[] = {
      {"only SPS and PPS", Concat({kSc4, kSpsA, kSc4, kPps}), -1, -1, Concat({kSc4, kSpsA}),
       Concat({kSc4, kPps})},
      {"SPS, PPS, then an IDR slice", sps_pps_idr, -1, 17, Concat({kSc4, kSpsA}),
       Concat({kSc4, kPps})},
      {"a slice first", Concat({kSc4, kSlice, kSc4, kSpsA}), -1, 0, kOldSps, kOldPps},
      {"a SEI first", Concat({kSc3, kSei, kSc3, kPps}), -1, 0, kOldSps, kOldPps},
      {"three-byte start codes kept", Concat({kSc3, kSpsA, kSc3, kPps, kSc3, kIdr}), -1, 15,
       Concat({kSc3, kSpsA}), Concat({kSc3, kPps})},
      {"mixed start codes kept as they were", Concat({kSc3, kSpsA, kSc4, kPps, kSc3, kSlice}), -1,
       16, Concat({kSc3, kSpsA}), Concat({kSc4, kPps})},
      {"a later SPS replaces an earlier one", Concat({kSc4, kSpsA, kSc4, kPps, kSc4, kSpsB}), -1,
       -1, Concat({kSc4, kSpsB}), Concat({kSc4, kPps})},
      {"empty range", {}, 0, -1, kOldSps, kOldPps},
      {"negative length", sps_pps_idr, -5, -1, kOldSps, kOldPps},
      {"no start code", Concat({{0x67, 0x42}, kSc4, kPps}), -1, -1, kOldSps, kOldPps},
      {"a 3-byte start code needs 4 bytes", Concat({kSc3}), -1, -1, kOldSps, kOldPps},
      {"a 4-byte start code needs 5 bytes", Concat({kSc4}), -1, -1, kOldSps, kOldPps},
      {"cut inside the second start code", Concat({kSc4, kSpsA, {0, 0}}), -1, -1,
       Concat({kSc4, kSpsA, {0, 0}}), kOldPps},
      {"cut behind the PPS start code", Concat({kSc4, kSpsA, kSc4}), -1, -1,
       Concat({kSc4, kSpsA}), kOldPps},
      {"length shorter than the data", sps_pps_idr, 9, -1, Concat({kSc4, kSpsA}), kOldPps},
      {"just a PPS header", Concat({kSc3, {0x68}}), -1, -1, kOldSps, Concat({kSc3, {0x68}})},
  };
  for (const Case& c : cases) {
    Bytes sps = kOldSps;
    Bytes pps = kOldPps;
    // -1 in the table means the input's full size; every other length, 0 and -5 included, is
    // passed as given.
    const int32_t length = c.length == -1 ? static_cast<int32_t>(c.input.size()) : c.length;
    const NalSpan rest = SplitSpsPps(c.input.data(), length, &sps, &pps);
    // The answer for no unit is a null position with length -1; otherwise the length is what
    // remains of the input from the returned offset on.
    if (c.rest_at < 0) {
      EXPECT_EQ(rest.position, nullptr) << c.what;
      EXPECT_EQ(rest.length, -1) << c.what;
    } else {
      EXPECT_EQ(rest.position, c.input.data() + c.rest_at) << c.what;
      EXPECT_EQ(rest.length, length - c.rest_at) << c.what;
    }
    EXPECT_EQ(sps, c.sps) << c.what;
    EXPECT_EQ(pps, c.pps) << c.what;
  }
}

TEST(SplitSpsPps, NullVectorsAndNullDataAreSafe) {
  const Bytes input = Concat({kSc4, kSpsA, kSc4, kPps, kSc4, kIdr});
  // With both vectors null the split still runs and still finds the IDR at offset 17.
  const NalSpan rest =
      SplitSpsPps(input.data(), static_cast<int32_t>(input.size()), nullptr, nullptr);
  EXPECT_EQ(rest.position, input.data() + 17);
  Bytes sps, pps;
  // Null data gives the no-unit answer and writes nothing into the vectors.
  EXPECT_EQ(SplitSpsPps(nullptr, 10, &sps, &pps).length, -1);
  EXPECT_TRUE(sps.empty());
}
