// The encode API header is spoken at version 10.0 although the packaged one
// is 11.1: every version constant the session sends must be the 10.0 one.
#include <gtest/gtest.h>

#include "EncodeCommon/nvidia/NvEncodeApi10.h"

namespace {

// Builds the structure version a 10.0 header should yield: API version 10 in the low bits, the
// structure number at bit 16, 7 at bit 28 and optionally bit 31. Struct10(2, false) is 0x7002000A
// and Struct10(5, true) is 0xF005000A.
constexpr uint32_t Struct10(uint32_t number, bool high_bit) {
  return 0xAu | (number << 16) | (0x7u << 28) | (high_bit ? (1u << 31) : 0u);
}

// Major 10 with minor 0 packs to 0xA. The minimum runtime version is compared as the plain value
// 0xA0.
TEST(NvEncodeApi10, VersionMacrosAreThoseOfApi10) {
  EXPECT_EQ(NVENCAPI_MAJOR_VERSION, 10);
  EXPECT_EQ(NVENCAPI_MINOR_VERSION, 0);
  EXPECT_EQ(static_cast<uint32_t>(NVENCAPI_VERSION), 0xAu);
  EXPECT_EQ(NVENCAPI_MIN_RUNTIME_VERSION, 0xA0);
}

TEST(NvEncodeApi10, StructureVersionsCarryApi10) {
  struct Case {
    const char* name;
    uint32_t actual;
    uint32_t expected;
  };
  // Each expected value is compared bit for bit, so a wrong structure number or a wrong bit 31
  // fails under the case's name.
  const Case cases[] = {
      {"function list", NV_ENCODE_API_FUNCTION_LIST_VER, Struct10(2, false)},
      {"open session ex", NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, Struct10(1, false)},
      {"initialize params", NV_ENC_INITIALIZE_PARAMS_VER, Struct10(5, true)},
      {"config", NV_ENC_CONFIG_VER, Struct10(7, true)},
      {"preset config", NV_ENC_PRESET_CONFIG_VER, Struct10(4, true)},
      {"pic params", NV_ENC_PIC_PARAMS_VER, Struct10(4, true)},
      {"lock bitstream", NV_ENC_LOCK_BITSTREAM_VER, Struct10(1, false)},
      {"map input", NV_ENC_MAP_INPUT_RESOURCE_VER, Struct10(4, false)},
      {"register resource", NV_ENC_REGISTER_RESOURCE_VER, Struct10(3, false)},
      {"bitstream buffer", NV_ENC_CREATE_BITSTREAM_BUFFER_VER, Struct10(1, false)},
      {"sequence params", NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER, Struct10(1, false)},
      {"event params", NV_ENC_EVENT_PARAMS_VER, Struct10(1, false)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The legacy GUID is named only between the two macros. The check holds that it is still a value
// of its own and not P1's under another name, comparing Data1 only.
TEST(NvEncodeApi10, LegacyPresetsStayNamedButDistinctFromP1) {
  CASTVAULT_NVENC_LEGACY_PRESETS_BEGIN
  const GUID legacy = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
  CASTVAULT_NVENC_LEGACY_PRESETS_END
  EXPECT_NE(legacy.Data1, NV_ENC_PRESET_P1_GUID.Data1);
}

}  // namespace
