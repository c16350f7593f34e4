#include "video/X264Encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace castvault {

X264Encoder::X264Encoder() { std::memset(&param, 0, sizeof(param)); }

X264Encoder::X264Encoder(EncodeCommon::LogFunction log, void* log_user) : X264Encoder() {
  log_func_ = log;
  log_user_ = log_user;
}

// Called on the control thread and on x264's own threads. Without a log
// function x264's lines are dropped: the library never writes to the host's
// standard output or error.
void X264Encoder::X264Log(void* priv, int level, const char* format, va_list args) {
  auto* self = static_cast<X264Encoder*>(priv);
  if (!self || !self->log_func_ || level > X264_LOG_INFO) return;
  char text[1024];
  int n = std::vsnprintf(text, sizeof(text), format, args);
  if (n < 0) return;
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
  const char* kind = level == X264_LOG_ERROR ? "error" : level == X264_LOG_WARNING ? "warning" : "info";
  char line[1100];
  std::snprintf(line, sizeof(line), "x264 [%s]: %s", kind, text);
  self->log_func_(level == X264_LOG_ERROR ? 4 : 3, line, self->log_user_);
}

// An error of the encoder library: to the log at level 4.
void X264Encoder::LogError(const char* text) const {
  if (log_func_) log_func_(4, text, log_user_);
}

// x264_encoder_parameters hands back copies of its string fields, owned by
// the parameter structure until x264_param_cleanup.
X264Encoder::~X264Encoder() { x264_param_cleanup(&param); }

int X264Encoder::Init(int width, int height, int fps, int gop, int qmin, int qmax, int bitrate,
                      int profile, int reserved) {
  Destory();
  x264_param_cleanup(&param);
  if (x264_param_default_preset(&param, preset, tune) < 0) {
    char line[256];
    std::snprintf(line, sizeof(line), "Error setting preset/tune %s/%s.", preset, tune);
    LogError(line);
    return -1;
  }
  // The profile goes first: it only restricts what the preset chose, and the
  // fields below are not profile-dependent.
  profile_name = profile == 1 ? "high" : "main";
  if (x264_param_apply_profile(&param, profile_name) < 0) {
    LogError("x264_param_apply_profile error !");
    return -1;
  }

  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = static_cast<uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = static_cast<uint32_t>(fps);
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = bitrate / 1000;  // kbit/s, truncated
  param.rc.i_vbv_max_bitrate = bitrate / 1000;
  param.rc.i_vbv_buffer_size = bitrate / 1000;
  // The host's "gopsize" bounds the distance between key frames (the replay
  // cache cuts clips at key frames); 0 or less keeps x264's own maximum.
  if (gop > 0) param.i_keyint_max = gop;
  param.i_slice_count = 1;
  param.b_sliced_threads = 0;  // "zerolatency" turns them on
  param.i_threads = X264_THREADS_AUTO;
  // The encode loop hands over BT.709 limited-range I420 on every path; the
  // SPS carries that description, so players need not guess.
  param.vui.b_fullrange = 0;
  param.vui.i_colorprim = 1;  // BT.709
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 1;
  param.b_repeat_headers = 0;
  param.b_annexb = 0;
  // One pass: no statistics files. x264_encoder_open copies these names
  // before it validates the rest and loses the copies when it refuses.
  param.rc.psz_stat_out = nullptr;
  param.rc.psz_stat_in = nullptr;
  param.pf_log = &X264Encoder::X264Log;
  param.p_log_private = this;

  pic_in.reset(new (std::nothrow) x264_picture_t());
  pic_out.reset(new (std::nothrow) x264_picture_t());
  if (!pic_in || !pic_out) {
    LogError("Out of memory !");
    return -1;
  }
  x264_picture_init(pic_in.get());
  x264_picture_init(pic_out.get());
  if (x264_picture_alloc(pic_in.get(), X264_CSP_I420, width, height) < 0) {
    LogError("Out of memory !");
    return -1;
  }
  pic_in->img.i_csp = X264_CSP_I420;
  pic_in->img.i_plane = 3;

  encoder.reset(x264_encoder_open(&param));
  if (!encoder) {
    LogError("x264_encoder_open error !");
    return -1;
  }
  x264_encoder_parameters(encoder.get(), &param);
  return 0;
}

int X264Encoder::GenerateHeaders() {
  if (!encoder) {
    LogError("x264_encoder_headers error.");
    return -1;
  }
  x264_nal_t* header_nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder.get(), &header_nals, &count) < 0 || count < 2) {
    LogError("x264_encoder_headers error.");
    return -1;
  }
  nal_count = count;
  sps_bytes.assign(header_nals[0].p_payload, header_nals[0].p_payload + header_nals[0].i_payload);
  pps_bytes.assign(header_nals[1].p_payload, header_nals[1].p_payload + header_nals[1].i_payload);
  next_pts = 0;
  return 0;
}

void X264Encoder::GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) {
  if (sps) *sps = sps_bytes.empty() ? nullptr : sps_bytes.data();
  if (sps_size) *sps_size = static_cast<int>(sps_bytes.size());
  if (pps) *pps = pps_bytes.empty() ? nullptr : pps_bytes.data();
  if (pps_size) *pps_size = static_cast<int>(pps_bytes.size());
}

void X264Encoder::GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride,
                                 uint8_t** v, int* v_stride) {
  x264_image_t* image = pic_in ? &pic_in->img : nullptr;
  if (y) *y = image ? image->plane[0] : nullptr;
  if (y_stride) *y_stride = image ? image->i_stride[0] : 0;
  if (u) *u = image ? image->plane[1] : nullptr;
  if (u_stride) *u_stride = image ? image->i_stride[1] : 0;
  if (v) *v = image ? image->plane[2] : nullptr;
  if (v_stride) *v_stride = image ? image->i_stride[2] : 0;
}

int X264Encoder::Encode(bool force_idr, std::shared_ptr<FramePacket>* /*packet*/) {
  std::lock_guard<std::mutex> guard(lock);
  if (reopen_pending && !Reopen()) return -1;
  if (!encoder || !pic_in || !pic_out) return -1;
  pic_in->i_pts = static_cast<int64_t>(next_pts);
  next_pts += 1;
  pic_in->i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (reconfigure_pending) {
    x264_encoder_reconfig(encoder.get(), &param);
    reconfigure_pending = 0;
  }
  int count = 0;
  frame_nals = nullptr;
  const int size =
      x264_encoder_encode(encoder.get(), &frame_nals, &count, pic_in.get(), pic_out.get());
  NoteFrame(size, count);
  return size;
}

void X264Encoder::NoteFrame(int size, int count) {
  nal_count = count;
  if (size > 0) {
    frames_out += 1;
    if (param.analyse.b_psnr) {
      for (int i = 0; i < 3; ++i) {
        psnr_sum[i] += pic_out->prop.f_psnr[i];
        psnr_avg[i] = psnr_sum[i] / frames_out;
      }
    }
    if (param.analyse.b_ssim) {
      ssim_sum += pic_out->prop.f_ssim;
      ssim_avg = ssim_sum / frames_out;
    }
  } else {
    frame_nals = nullptr;
    nal_count = 0;
  }
}

int X264Encoder::Drain(std::shared_ptr<FramePacket>* /*packet*/) {
  std::lock_guard<std::mutex> guard(lock);
  if (reopen_pending) return 0;  // drained already, nothing taken since
  if (!encoder || !pic_out) return -1;
  // A flush call may give nothing while a frame thread finishes; the next
  // one gives its frame.
  while (x264_encoder_delayed_frames(encoder.get()) > 0) {
    int count = 0;
    frame_nals = nullptr;
    const int size = x264_encoder_encode(encoder.get(), &frame_nals, &count, nullptr, pic_out.get());
    NoteFrame(size, count);
    if (size < 0) {
      LogError("x264_encoder_encode failed while draining");
      reopen_pending = true;
      return -1;
    }
    if (size > 0) return size;
  }
  frame_nals = nullptr;
  nal_count = 0;
  reopen_pending = true;
  return 0;
}

bool X264Encoder::Reopen() {
  reopen_pending = false;
  encoder.reset();
  frame_nals = nullptr;
  nal_count = 0;
  // x264_encoder_open copies what it keeps of the parameters.
  encoder.reset(x264_encoder_open(&param));
  if (!encoder) {
    LogError("x264_encoder_open error after a drain !");
    return false;
  }
  x264_nal_t* header_nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder.get(), &header_nals, &count) < 0 || count < 2 ||
      !std::equal(sps_bytes.begin(), sps_bytes.end(), header_nals[0].p_payload,
                  header_nals[0].p_payload + header_nals[0].i_payload) ||
      !std::equal(pps_bytes.begin(), pps_bytes.end(), header_nals[1].p_payload,
                  header_nals[1].p_payload + header_nals[1].i_payload)) {
    LogError("x264 opened after a drain with other SPS/PPS than the stream's");
  }
  return true;
}

void X264Encoder::GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                                  int* size) {
  const bool have_frame = frame_nals && nal_count > 0;
  if (payload) *payload = have_frame ? frame_nals[0].p_payload : nullptr;
  if (size) *size = have_frame ? frame_nals[0].i_payload : 0;
  if (dts) *dts = pic_out ? pic_out->i_dts : 0;
  if (pts) *pts = pic_out ? pic_out->i_pts : 0;
  // A key frame is an IDR picture, by the word of its slice header: x264
  // also flags the I pictures it puts at scene cuts, which are none.
  if (keyframe) {
    bool idr = false;
    for (int i = 0; have_frame && i < nal_count; ++i) idr = idr || frame_nals[i].i_type == NAL_SLICE_IDR;
    *keyframe = idr ? 1 : 0;
  }
}

void X264Encoder::Destory() {
  std::lock_guard<std::mutex> guard(lock);
  pic_in.reset();
  pic_out.reset();
  encoder.reset();
  frame_nals = nullptr;
  nal_count = 0;
  sps_bytes.clear();
  pps_bytes.clear();
}

void X264Encoder::Reconfigure(int fps, int gop, int qmin, int qmax, int bitrate) {
  std::lock_guard<std::mutex> guard(lock);
  param.i_fps_num = static_cast<uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = static_cast<uint32_t>(fps);
  param.i_keyint_max = gop;
  param.rc.i_qp_min = qmin;
  param.rc.i_qp_max = qmax;
  param.rc.i_bitrate = bitrate / 1000;
  param.rc.i_vbv_max_bitrate = bitrate / 1000;
  param.rc.i_vbv_buffer_size = bitrate / 1000;
  reconfigure_pending = 1;
}

int X264Encoder::GetQualityStats(char* buffer, int size) {
  std::lock_guard<std::mutex> guard(lock);
  char text[1024];
  const int length =
      std::snprintf(text, sizeof(text), "{\"psnr_y\":%f,\"psnr_u\":%f,\"psnr_v\":%f,\"ssim\":%f}",
                    psnr_avg[0], psnr_avg[1], psnr_avg[2], ssim_avg);
  if (length < 0 || length > size || !buffer) return -1;
  // The terminator goes in when there is room for it.
  std::memcpy(buffer, text, static_cast<size_t>(std::min(length + 1, size)));
  return 0;
}

}  // namespace castvault
