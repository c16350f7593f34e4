// The NVIDIA encode API declarations, spoken at version 9.0, for the CUDA
// encoder (castvault/NvEncoder), which must open on drivers too old for the
// Direct3D 11 path's 10.0.
//
// As NvEncodeApi10.h does, this takes Debian's 11.1 header and redefines the
// two version macros after the include, so every NV_ENC_*_VER and
// NVENCAPI_VERSION become those of 9.0. The structures and the structure
// version numbers this system uses are the same in 9.0 and 10.0; fields that
// 9.0 does not know (tuning info, multi-pass) stay zero. Include it only in
// translation units that never include NvEncodeApi10.h.
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#undef NVENCAPI_MAJOR_VERSION
#undef NVENCAPI_MINOR_VERSION
#define NVENCAPI_MAJOR_VERSION 9
#define NVENCAPI_MINOR_VERSION 0

// The legacy preset GUIDs carry a deprecation attribute; code that names one
// wraps the use in these two macros.
#define CASTVAULT_NVENC_LEGACY_PRESETS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define CASTVAULT_NVENC_LEGACY_PRESETS_END _Pragma("GCC diagnostic pop")
