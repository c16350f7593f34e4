/*
 * Helpers that both NVENC clients call: a byte-wise GUID comparison, a 10-bit format test, a
 * session opener that takes the caller's version numbers, and a writer of BT.709 limited-range VUI
 * fields. None of them keeps state.
 */
#include "EncodeCommon/nvidia/NvEncodeShared.h"

#include <cstring>

namespace EncodeCommon {

// Compares every byte of the two GUIDs, so they match only when all their fields do.
bool GuidEqual(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

bool Is10BitFormat(NV_ENC_BUFFER_FORMAT format) {
  return format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT ||
         format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT || format == NV_ENC_BUFFER_FORMAT_ARGB10 ||
         format == NV_ENC_BUFFER_FORMAT_ABGR10;
}

NVENCSTATUS OpenEncodeSession(const NV_ENCODE_API_FUNCTION_LIST& api,
                              NV_ENC_DEVICE_TYPE device_type, void* device,
                              NvEncApiVersion version, void** encoder) {
  *encoder = nullptr;
  // *encoder is already null here, so every early return leaves the caller with no session.
  if (!api.nvEncOpenEncodeSessionEx) return NV_ENC_ERR_INVALID_PTR;
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = version.open_session_params;
  open.deviceType = device_type;
  open.device = device;
  open.apiVersion = version.api;
  void* session = nullptr;
  const NVENCSTATUS status = api.nvEncOpenEncodeSessionEx(&open, &session);
  if (status != NV_ENC_SUCCESS || !session) {
    // A failed open may still hand out a session, which must be destroyed.
    if (session && api.nvEncDestroyEncoder) api.nvEncDestroyEncoder(session);
    return status != NV_ENC_SUCCESS ? status : NV_ENC_ERR_NO_ENCODE_DEVICE;
  }
  *encoder = session;
  return NV_ENC_SUCCESS;
}

// The value 1 in primaries, transfer and matrix is the BT.709 code of the H.264 VUI tables; a
// range flag of 0 declares limited range.
void DeclareBt709LimitedRange(NV_ENC_CONFIG_H264_VUI_PARAMETERS* vui) {
  vui->videoSignalTypePresentFlag = 1;
  vui->videoFullRangeFlag = 0;
  vui->colourDescriptionPresentFlag = 1;
  vui->colourPrimaries = 1;
  vui->transferCharacteristics = 1;
  vui->colourMatrix = 1;
}

}  // namespace EncodeCommon
