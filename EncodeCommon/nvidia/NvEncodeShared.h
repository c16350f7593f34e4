// What the two NVENC clients share: the Direct3D 11 session (NvEncoder90,
// which speaks API 10.0 through NvEncodeApi10.h) and the CUDA encoder's
// session (castvault/NvEncoder, API 9.0 through NvEncodeApi9.h).
//
// The structures are the same in both versions; only the version numbers
// differ, so nothing here names one: a caller hands in the numbers of the
// version it speaks. This header may stand beside either version header, in
// any order (the packaged header it takes the types from is included once;
// the version header redefines the version macros after it).
//
// Threads: no state; callable from any thread, with the session's own rules
// for the session calls.
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>

namespace EncodeCommon {

bool GuidEqual(const GUID& a, const GUID& b);

// A buffer format of 10 bits per sample, which H.264 cannot encode.
bool Is10BitFormat(NV_ENC_BUFFER_FORMAT format);

// The version numbers a client speaks: NVENCAPI_VERSION and
// NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER as its version header makes them.
struct NvEncApiVersion {
  uint32_t api;
  uint32_t open_session_params;
};

// Opens a session on `device` through the runtime's function table. On
// success *encoder is the session; otherwise *encoder is null and the result
// is the runtime's status (NV_ENC_ERR_NO_ENCODE_DEVICE when it reported
// success without a session, NV_ENC_ERR_INVALID_PTR when the table lacks the
// call). A session that a failed open still handed out is destroyed.
NVENCSTATUS OpenEncodeSession(const NV_ENCODE_API_FUNCTION_LIST& api,
                              NV_ENC_DEVICE_TYPE device_type, void* device,
                              NvEncApiVersion version, void** encoder);

// Declares the pictures BT.709 (primaries, transfer and matrix), limited
// range, in the H.264 VUI: what every encoder of the library writes into its
// SPS, so that players do not guess.
void DeclareBt709LimitedRange(NV_ENC_CONFIG_H264_VUI_PARAMETERS* vui);

}  // namespace EncodeCommon
