// The H.264 encoder component of the AMF runtime: its id, the property names
// castvault sets or reads, and their enumerated values.
#pragma once

namespace amf {

constexpr wchar_t AMFVideoEncoderVCE_AVC[] = L"AMFVideoEncoderVCE_AVC";

// Component properties (set before Init unless noted).
constexpr wchar_t AMF_VIDEO_ENCODER_FRAMESIZE[] = L"FrameSize";              // AMFSize
constexpr wchar_t AMF_VIDEO_ENCODER_FRAMERATE[] = L"FrameRate";              // AMFRate (also after Init)
constexpr wchar_t AMF_VIDEO_ENCODER_USAGE[] = L"Usage";                      // int64
constexpr wchar_t AMF_VIDEO_ENCODER_QUALITY_PRESET[] = L"QualityPreset";     // int64
constexpr wchar_t AMF_VIDEO_ENCODER_PROFILE[] = L"Profile";                  // int64
constexpr wchar_t AMF_VIDEO_ENCODER_LOWLATENCY_MODE[] = L"LowLatencyInternal";  // bool
constexpr wchar_t AMF_VIDEO_ENCODER_CABAC_ENABLE[] = L"CABACEnable";         // int64
constexpr wchar_t AMF_VIDEO_ENCODER_PREENCODE_ENABLE[] = L"RateControlPreanalysisEnable";  // bool
constexpr wchar_t AMF_VIDEO_ENCODER_OUTPUT_COLOR_PROFILE[] = L"OutColorProfile";        // int64
constexpr wchar_t AMF_VIDEO_ENCODER_OUTPUT_TRANSFER_CHARACTERISTIC[] = L"OutColorTransferChar";  // int64
constexpr wchar_t AMF_VIDEO_ENCODER_OUTPUT_COLOR_PRIMARIES[] = L"OutColorPrimaries";    // int64
constexpr wchar_t AMF_VIDEO_ENCODER_FULL_RANGE_COLOR[] = L"FullRangeColor";  // bool
constexpr wchar_t AMF_VIDEO_ENCODER_MAX_CONSECUTIVE_BPICTURES[] = L"MaxConsecutiveBPictures";  // int64
constexpr wchar_t AMF_VIDEO_ENCODER_B_PIC_PATTERN[] = L"BPicturesPattern";   // int64
constexpr wchar_t AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD[] = L"RateControlMethod";  // int64
constexpr wchar_t AMF_VIDEO_ENCODER_ENABLE_VBAQ[] = L"EnableVBAQ";           // bool
constexpr wchar_t AMF_VIDEO_ENCODER_TARGET_BITRATE[] = L"TargetBitrate";     // int64, bits/s
constexpr wchar_t AMF_VIDEO_ENCODER_PEAK_BITRATE[] = L"PeakBitrate";         // int64, bits/s
constexpr wchar_t AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE[] = L"VBVBufferSize";    // int64, bits
constexpr wchar_t AMF_VIDEO_ENCODER_QP_I[] = L"QPI";                         // int64
constexpr wchar_t AMF_VIDEO_ENCODER_QP_P[] = L"QPP";                         // int64
constexpr wchar_t AMF_VIDEO_ENCODER_QP_B[] = L"QPB";                         // int64
constexpr wchar_t AMF_VIDEO_ENCODER_QVBR_QUALITY_LEVEL[] = L"QvbrQualityLevel";  // int64
constexpr wchar_t AMF_VIDEO_ENCODER_ENFORCE_HRD[] = L"EnforceHRD";           // bool
constexpr wchar_t AMF_VIDEO_ENCODER_HIGH_MOTION_QUALITY_BOOST_ENABLE[] =
    L"HighMotionQualityBoostEnable";                                         // bool
constexpr wchar_t AMF_VIDEO_ENCODER_IDR_PERIOD[] = L"IDRPeriod";             // int64, frames
constexpr wchar_t AMF_VIDEO_ENCODER_DE_BLOCKING_FILTER[] = L"DeBlockingFilter";  // bool
// Read after Init: an AMFBuffer with SPS and PPS (Annex B).
constexpr wchar_t AMF_VIDEO_ENCODER_EXTRADATA[] = L"ExtraData";

// Capability (AMFCaps of the component).
constexpr wchar_t AMF_VIDEO_ENCODER_CAP_BFRAMES[] = L"BFrames";              // bool

// Input surface properties.
constexpr wchar_t AMF_VIDEO_ENCODER_PRESENTATION_TIME_STAMP[] = L"PTS";      // int64, copied to the output
constexpr wchar_t AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE[] = L"ForcePictureType";  // int64

// Output buffer properties.
constexpr wchar_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE[] = L"OutputDataType";  // int64

enum AMF_VIDEO_ENCODER_USAGE_ENUM : int64_t {
  AMF_VIDEO_ENCODER_USAGE_TRANSCODING = 0,
};

enum AMF_VIDEO_ENCODER_QUALITY_PRESET_ENUM : int64_t {
  AMF_VIDEO_ENCODER_QUALITY_PRESET_BALANCED = 0,
  AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED = 1,
  AMF_VIDEO_ENCODER_QUALITY_PRESET_QUALITY = 2,
};

enum AMF_VIDEO_ENCODER_PROFILE_ENUM : int64_t {
  AMF_VIDEO_ENCODER_PROFILE_BASELINE = 66,
  AMF_VIDEO_ENCODER_PROFILE_MAIN = 77,
  AMF_VIDEO_ENCODER_PROFILE_HIGH = 100,
};

enum AMF_VIDEO_ENCODER_CODING_ENUM : int64_t {
  AMF_VIDEO_ENCODER_UNDEFINED = 0,  // the profile's default
  AMF_VIDEO_ENCODER_CABAC = 1,
  AMF_VIDEO_ENCODER_CALV = 2,
};

enum AMF_COLOR_PROFILE_ENUM : int64_t {
  AMF_VIDEO_CONVERTER_COLOR_PROFILE_709 = 1,
};
enum AMF_COLOR_TRANSFER_CHARACTERISTIC_ENUM : int64_t {
  AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709 = 1,
};
enum AMF_COLOR_PRIMARIES_ENUM : int64_t {
  AMF_COLOR_PRIMARIES_BT709 = 1,
};

enum AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_ENUM : int64_t {
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CONSTANT_QP = 0,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR = 1,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR = 2,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR = 3,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_QUALITY_VBR = 4,
};

enum AMF_VIDEO_ENCODER_PICTURE_TYPE_ENUM : int64_t {
  AMF_VIDEO_ENCODER_PICTURE_TYPE_NONE = 0,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_SKIP = 1,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_I = 3,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_P = 4,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_B = 5,
};

enum AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_ENUM : int64_t {
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR = 0,
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_I = 1,
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P = 2,
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_B = 3,
};

}  // namespace amf
