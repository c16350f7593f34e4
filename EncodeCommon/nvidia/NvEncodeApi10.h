// The NVIDIA encode API declarations, spoken at version 10.0.
//
// Debian packages the 11.1 header (ffnvcodec/nvEncodeAPI.h). Its structures
// have the sizes of 10.0; only the version constants differ. Every
// NV_ENC_*_VER macro expands NVENCAPI_VERSION where it is used, so redefining
// the two version macros right after the include makes every structure
// version, the function list version and NVENCAPI_VERSION itself (0xA) those
// of API 10.0. Include this header, never the packaged one directly.
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#undef NVENCAPI_MAJOR_VERSION
#undef NVENCAPI_MINOR_VERSION
#define NVENCAPI_MAJOR_VERSION 10
#define NVENCAPI_MINOR_VERSION 0

// What NvEncodeAPIGetMaxSupportedVersion reports for API 10.0: major in the
// upper bits, minor in the low 4 bits.
#define NVENCAPI_MIN_RUNTIME_VERSION ((NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION)

// The legacy preset GUIDs carry a deprecation attribute; code that names one
// wraps the use in these two macros.
#define CASTVAULT_NVENC_LEGACY_PRESETS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define CASTVAULT_NVENC_LEGACY_PRESETS_END _Pragma("GCC diagnostic pop")
