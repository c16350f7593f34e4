// X264Encoder: the software H.264 encoder over x264, the encoder of mode 0
// and the last fallback of every hardware mode.
//
// Settings: preset "veryfast", tune "zerolatency", profile High (profile 1)
// or Main, one-pass ABR with bitrate = VBV max rate = VBV buffer =
// bitrate_bps / 1000 kbit/s, one slice, frame threads chosen by x264 (no
// sliced threads), SPS/PPS only from GenerateHeaders (never repeated in the
// stream), and every NAL unit behind a 4-byte big-endian length instead of a
// start code. Failures of x264 calls are printed to standard output.
//
// Order of calls: Init, GenerateHeaders, GetHeaders, then per picture
// GetInputPlanes (fill the I420 planes), Encode and, when Encode returned a
// positive size, GetEncodedFrame; finally Destory. Destory releases
// everything and may be called more than once; the destructor releases
// whatever Destory has not.
//
// Threads: everything runs on the owning VideoEncodeThread's caller (under
// RecordManager's main lock), except Encode and GetQualityStats, which
// serialise on an internal lock and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <x264.h>
}

#include <cstdarg>

#include "castvault/ILog.h"
#include "media/VideoEncoder.h"

namespace castvault {

class X264Encoder final : public VideoEncoder {
 public:
  X264Encoder();
  // x264's own lines (its settings, statistics, warnings) go to `log` with
  // `log_user`: errors at level 4, the rest at level 3. Without a log
  // function they go to x264's default, standard error.
  X264Encoder(EncodeCommon::LogFunction log, void* log_user);
  ~X264Encoder() override;
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  // gop > 0 is the maximum key-frame interval in pictures (x264's own
  // default otherwise). qmin, qmax and reserved are not used: the QP range
  // comes from the preset. 0 or -1.
  int Init(int width, int height, int fps, int gop, int qmin, int qmax, int bitrate,
           int profile, int reserved) override;
  // Produces SPS, PPS and x264's version SEI and restarts the picture counter
  // at 0. 0 or -1.
  int GenerateHeaders() override;
  // Ignores `packet`: the frame is reported through GetEncodedFrame.
  int Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) override;
  // SPS and PPS of the last GenerateHeaders, each with its length prefix;
  // null / 0 before that. The bytes stay valid until the next GenerateHeaders
  // or Destory.
  void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) override;
  // The planes of the input picture (I420, encoder size); null / 0 when not
  // open.
  void GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride, uint8_t** v,
                      int* v_stride) override;
  // The NAL units of the last frame lie back to back: `Encode`'s result bytes
  // from *payload are the whole access unit. *size is the first NAL's size.
  void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                       int* size) override;
  void Destory() override;
  // Flushes x264's delayed frames (its frame threads hold up to a picture
  // per thread), one per call; once none is left the encoder is closed and
  // opened again with the same parameters before the next Encode (x264
  // takes no pictures after a flush), which starts with an IDR frame and the
  // same SPS and PPS (a difference is logged at level 4). Serialises with
  // Encode on the internal lock.
  int Drain(std::shared_ptr<FramePacket>* packet) override;
  // Takes effect at the next Encode.
  void Reconfigure(int fps, int gop, int qmin, int qmax, int bitrate) override;
  // {"psnr_y":..,"psnr_u":..,"psnr_v":..,"ssim":..} averages (0 while x264's
  // PSNR/SSIM analysis is off). 0 written, -1 did not fit.
  int GetQualityStats(char* buffer, int size) override;

  // The parameters as set by Init and, once x264 has opened, as x264 reports
  // them back (rate control in kbit/s).
  const x264_param_t& Parameters() const { return param; }

 private:
  // x264's log hook; `priv` is this encoder.
  static void X264Log(void* priv, int level, const char* format, va_list args);
  void LogError(const char* text) const;
  // The statistics and output slots of a frame of `size` bytes just encoded.
  void NoteFrame(int size, int count);
  // Opens x264 again after a drain; false (logged) when it does not open.
  bool Reopen();
  EncodeCommon::LogFunction log_func_ = nullptr;
  void* log_user_ = nullptr;
  struct EncoderCloser {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
  };
  // A picture whose planes came from x264_picture_alloc.
  struct PictureFreer {
    void operator()(x264_picture_t* picture) const {
      x264_picture_clean(picture);
      delete picture;
    }
  };

  const char* preset = "veryfast";
  const char* tune = "zerolatency";
  const char* profile_name = "main";
  int32_t reconfigure_pending = 0;  // guarded by lock
  double psnr_sum[3] = {0, 0, 0};   // guarded by lock
  double ssim_sum = 0;              // guarded by lock
  int32_t frames_out = 0;           // guarded by lock
  int32_t nal_count = 0;
  double psnr_avg[3] = {0, 0, 0};  // guarded by lock
  double ssim_avg = 0;             // guarded by lock
  std::unique_ptr<x264_t, EncoderCloser> encoder;
  x264_nal_t* frame_nals = nullptr;  // owned by encoder, valid until the next Encode
  // Copies of the header NAL units: x264 reuses its output buffer for the
  // frames that follow.
  std::vector<uint8_t> sps_bytes;
  std::vector<uint8_t> pps_bytes;
  x264_param_t param;
  std::unique_ptr<x264_picture_t, PictureFreer> pic_in;
  std::unique_ptr<x264_picture_t> pic_out;
  int32_t next_pts = 0;
  bool reopen_pending = false;  // guarded by lock: drained, opened again at the next Encode
  std::mutex lock;
};

}  // namespace castvault
