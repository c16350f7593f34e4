// The property set of the AMF H.264 encoder component: what AmdEncoder gives
// the component before Init, after Init, and what it reads back.
#include <cstdio>

#include "EncodeCommon/amd/AmdEncoderPrivate.h"
#include "EncodeCommon/amd/amf/VideoEncoderAVC.h"

namespace EncodeCommon {

using namespace amf;

// Logs at level 3 only when the result is not AMF_OK and a log is set. Callers never see the
// result, so a rejected property never stops session setup.
void AMDHWEncoderP::Report(const wchar_t* name, AMF_RESULT result) {
  if (result == AMF_OK || !log) return;
  const std::string text = ResultText(result);
  log->Log(3, "Failed to set property '%ls': %s", name, text.c_str());
}

// A null target does nothing. The value goes out as a bool variant, so a property of another kind
// comes back AMF_INVALID_DATA_TYPE and is only logged.
void AMDHWEncoderP::SetBool(AMFPropertyStorage* target, const wchar_t* name, bool value) {
  if (!target) return;
  Report(name, target->SetProperty(name, AMFVariant(value)));
}

void AMDHWEncoderP::SetInt64(AMFPropertyStorage* target, const wchar_t* name, int64_t value) {
  if (!target) return;
  Report(name, target->SetProperty(name, AMFVariant(value)));
}

// SetSize and SetRate always address the component in `encoder` and do nothing before it exists.
void AMDHWEncoderP::SetSize(const wchar_t* name, AMFSize value) {
  if (!encoder) return;
  Report(name, encoder->SetProperty(name, AMFVariant(value)));
}

void AMDHWEncoderP::SetRate(const wchar_t* name, AMFRate value) {
  if (!encoder) return;
  Report(name, encoder->SetProperty(name, AMFVariant(value)));
}

// Returns AMF_INVALID_POINTER for a null source and AMF_INVALID_DATA_TYPE when the stored value is
// not an int64. *value is written only on AMF_OK, and a null `value` still lets a caller check
// that the property reads as int64.
AMF_RESULT AMDHWEncoderP::GetInt64(AMFPropertyStorage* source, const wchar_t* name,
                                   int64_t* value) const {
  if (!source) return AMF_INVALID_POINTER;
  AMFVariant read;
  const AMF_RESULT result = source->GetProperty(name, read.Put());
  if (result != AMF_OK) return result;
  if (read.type != AMF_VARIANT_INT64) return AMF_INVALID_DATA_TYPE;
  if (value) *value = read.int64Value;
  return AMF_OK;
}

// Any method other than the two handled here sets nothing, and a null component makes every setter
// a no-op.
void AMDHWEncoderP::SetRateControl(int64_t method, int64_t bitrate_bps, int64_t qp_value) {
  AMFComponent* c = encoder.GetPtr();
  // Peak constrained VBR: the same bitrate_bps goes to target, peak and buffer size, so 8000000
  // sets all three to 8000000.
  if (method == AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR) {
    SetInt64(c, AMF_VIDEO_ENCODER_TARGET_BITRATE, bitrate_bps);
    SetInt64(c, AMF_VIDEO_ENCODER_PEAK_BITRATE, bitrate_bps);
    SetInt64(c, AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE, bitrate_bps);
  } else if (method == AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_QUALITY_VBR) {
    // Quality VBR: one qp_value serves the I, P and B QPs and the quality level alike.
    SetInt64(c, AMF_VIDEO_ENCODER_QP_I, qp_value);
    SetInt64(c, AMF_VIDEO_ENCODER_QP_P, qp_value);
    SetInt64(c, AMF_VIDEO_ENCODER_QP_B, qp_value);
    SetInt64(c, AMF_VIDEO_ENCODER_QVBR_QUALITY_LEVEL, qp_value);
  }
}

bool AMDHWEncoderP::AmfAVCCreateInternal() {
  AMFComponent* c = encoder.GetPtr();
  if (!c) return false;

  // Reset before the caps read, so a failed read or a non-bool value leaves B-pictures off and the
  // two B-picture properties below unset.
  b_frames_supported = false;
  AMFCapsPtr caps;
  if (c->GetCaps(caps.Put()) == AMF_OK && caps) {
    AMFVariant b_frames;
    if (caps->GetProperty(AMF_VIDEO_ENCODER_CAP_BFRAMES, b_frames.Put()) == AMF_OK &&
        b_frames.type == AMF_VARIANT_BOOL) {
      b_frames_supported = b_frames.boolValue;
    }
  }

  SetSize(AMF_VIDEO_ENCODER_FRAMESIZE,
          AMFSize{static_cast<int32_t>(width), static_cast<int32_t>(height)});
  SetInt64(c, AMF_VIDEO_ENCODER_USAGE, AMF_VIDEO_ENCODER_USAGE_TRANSCODING);
  // Width alone picks the preset: 2560 gets balanced, while 1920 or narrower gets speed.
  if (width > 1920) {
    Log("EncodeCommon::AmdEncoder::AmfAVCCreateInternal QUALITY_PRESET_BALANCE");
    SetInt64(c, AMF_VIDEO_ENCODER_QUALITY_PRESET, AMF_VIDEO_ENCODER_QUALITY_PRESET_BALANCED);
  } else {
    Log("EncodeCommon::AmdEncoder::AmfAVCCreateInternal QUALITY_PRESET_SPEED");
    SetInt64(c, AMF_VIDEO_ENCODER_QUALITY_PRESET, AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED);
  }
  SetInt64(c, AMF_VIDEO_ENCODER_PROFILE, AMF_VIDEO_ENCODER_PROFILE_HIGH);
  SetBool(c, AMF_VIDEO_ENCODER_LOWLATENCY_MODE, false);
  SetInt64(c, AMF_VIDEO_ENCODER_CABAC_ENABLE, AMF_VIDEO_ENCODER_UNDEFINED);
  SetBool(c, AMF_VIDEO_ENCODER_PREENCODE_ENABLE, true);
  SetInt64(c, AMF_VIDEO_ENCODER_OUTPUT_COLOR_PROFILE, out_color_profile);
  SetInt64(c, AMF_VIDEO_ENCODER_OUTPUT_TRANSFER_CHARACTERISTIC, out_transfer_char);
  SetInt64(c, AMF_VIDEO_ENCODER_OUTPUT_COLOR_PRIMARIES, out_color_primaries);
  SetBool(c, AMF_VIDEO_ENCODER_FULL_RANGE_COLOR, false);
  if (b_frames_supported) {
    SetInt64(c, AMF_VIDEO_ENCODER_MAX_CONSECUTIVE_BPICTURES, 3);
    SetInt64(c, AMF_VIDEO_ENCODER_B_PIC_PATTERN, b_picture_pattern);
  }
  int64_t method = AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR;
  // fps picks the method: 30 gives peak constrained VBR driven by `bitrate`, while 60 or more
  // gives quality VBR driven by `qp`. The method is set before the values that belong to it.
  if (fps < 60) {
    Log("EncodeCommon::AmdEncoder::AmfAVCCreateInternal PEAK_CONSTRAINED_VBR");
  } else {
    method = AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_QUALITY_VBR;
    Log("EncodeCommon::AmdEncoder::AmfAVCCreateInternal QUALITY_VBR");
  }
  SetInt64(c, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, method);
  SetBool(c, AMF_VIDEO_ENCODER_ENABLE_VBAQ, true);
  SetRateControl(method, bitrate, qp);
  SetBool(c, AMF_VIDEO_ENCODER_ENFORCE_HRD, true);
  SetBool(c, AMF_VIDEO_ENCODER_HIGH_MOTION_QUALITY_BOOST_ENABLE, false);
  SetInt64(c, AMF_VIDEO_ENCODER_IDR_PERIOD, gop);
  SetBool(c, AMF_VIDEO_ENCODER_DE_BLOCKING_FILTER, true);

  // Everything above is given before Init. The frame rate and extra data below are handled only
  // after a successful Init.
  const AMF_RESULT init = c->Init(static_cast<AMF_SURFACE_FORMAT>(surface_format),
                                  static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (init != AMF_OK) {
    Log("AMFComponent::Init failed:%d", static_cast<int>(init));
    return false;
  }

  SetRate(AMF_VIDEO_ENCODER_FRAMERATE, frame_rate);

  // Cleared first, so a failed read leaves extra_data empty instead of holding an earlier
  // session's buffer. Query takes its own reference, and `extra` releases the variant's reference
  // when it leaves scope.
  extra_data.Release();
  AMFVariant extra;
  if (c->GetProperty(AMF_VIDEO_ENCODER_EXTRADATA, extra.Put()) == AMF_OK &&
      extra.type == AMF_VARIANT_INTERFACE && extra.pInterface) {
    extra_data = AMFBufferPtr::Query(extra.pInterface, AMFInterfaceId::kBuffer);
  }
  return true;
}

}  // namespace EncodeCommon
