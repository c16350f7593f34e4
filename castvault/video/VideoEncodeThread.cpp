#include "video/VideoEncodeThread.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <libyuv/scale_argb.h>

#include "media/MakeFramePacket.h"
#include "platform/colour/BgraToYuv.h"
#include "Mp4RecordParams.h"
#include "media/LogLine.h"
#include "platform/Platform.h"

namespace castvault {
namespace {

// Larger pictures are refused: their byte counts would not fit libyuv's int
// strides and sizes.
constexpr int kMaxDimension = 16384;

// Copies `rows` rows of `row_bytes`; one block when neither side has padding.
void CopyPlaneRows(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                   int row_bytes, int rows) {
  if (row_bytes <= 0 || rows <= 0) return;
  if (src_stride == row_bytes && dst_stride == row_bytes) {
    std::memcpy(dst, src, static_cast<size_t>(row_bytes) * static_cast<size_t>(rows));
    return;
  }
  for (int row = 0; row < rows; ++row) {
    std::memcpy(dst + static_cast<ptrdiff_t>(row) * dst_stride,
                src + static_cast<ptrdiff_t>(row) * src_stride, static_cast<size_t>(row_bytes));
  }
}

}  // namespace

VideoEncodeThread::VideoEncodeThread(std::unique_ptr<VideoEncodeOwner> o,
                                     EncodeCommon::LogFunction log, void* user)
    : owner(std::move(o)), log_func(log), log_user(user), m_timestamps(log, user) {}

VideoEncodeThread::VideoEncodeThread(RecordManager* manager, EncodeCommon::LogFunction log)
    : VideoEncodeThread(MakeVideoEncodeOwner(manager), log, manager) {}

VideoEncodeThread::~VideoEncodeThread() { Destroy(); }

void VideoEncodeThread::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(log_func, log_user, level, format, args);
  va_end(args);
}

int64_t VideoEncodeThread::StreamClockOffset() const {
  return owner ? owner->StreamClockOffset() : 0;
}

VideoEncoderPtr VideoEncodeThread::CreateEncoder(EncoderKind kind) {
  return CreateVideoEncoder(kind, log_func, log_user);
}

void VideoEncodeThread::InitEncoder(ID3D11Device* device, ID3D11DeviceContext* context,
                                    int channels, int audio_bitrate, bool use_aaclc_codec,
                                    double sample_rate) {
  PublishStreamParams(channels, audio_bitrate, sample_rate);
  if (!OpenEncoderChain(device, context)) return;
  HandOverHeaders(use_aaclc_codec);
}

void VideoEncodeThread::PublishStreamParams(int channels, int audio_bitrate,
                                            double sample_rate) {
  if (!owner) return;
  auto params = std::make_shared<Mp4RecordParams>();
  params->width = settings.width;
  params->height = settings.height;
  params->fps = settings.fps;
  params->sample_rate = sample_rate;
  params->channels = channels;
  params->video_bitrate = settings.bitrate;
  params->audio_bitrate = audio_bitrate;
  params->language = settings.language;
  params->has_video = settings.enabled;
  params->has_audio = true;
  params->log = owner->RecordLog();
  owner->SetRecordParams(std::move(params));
}

bool VideoEncodeThread::OpenEncoderChain(ID3D11Device* device, ID3D11DeviceContext* context) {
  const int width = settings.width;
  const int height = settings.height;
  const int fps = settings.fps;

  if (settings.enc_mode >= 0) m_iEncMode = settings.enc_mode;
  d3d11_active = false;

  if (IntelEncoderMarkerPresent()) {
    m_iEncMode = kModeIntel;
    Log(3, " Force Use Intel Hardware H264 ENCODE");
  }

  if (!m_pEncoder) {
    const EncoderKind kind = FirstEncoderOfMode(m_iEncMode);
    switch (kind) {
      case EncoderKind::kNvidiaD3D11:
        Log(3, "Start D3D11 NVidia Hardware H264 Encoder width:%d height:%d fps:%d", width,
            height, fps);
        break;
      case EncoderKind::kIntelQsv:
        Log(3, "Start Intel H264 Encoder: %d width:%d height:%d fps:%d", m_iEncMode, width,
            height, fps);
        break;
      case EncoderKind::kAmdAmf:
        Log(3, "Start AMD Hardware H264 Encoder width:%d height:%d fps:%d", width, height, fps);
        break;
      default:
        Log(3, "Start Software Encoder width:%d height:%d fps:%d", width, height, fps);
        m_iEncMode = kModeSoftware;
        break;
    }
    m_pEncoder = CreateEncoder(kind);
  }

  if (!settings.enabled) return false;

  const bool shared_copy = platform::OsMajorVersion() >= 10;
  const int gop = settings.gop;
  const int qmin = settings.qmin;
  const int qmax = settings.qmax;
  const int bitrate = settings.bitrate;
  int result = -1;

  // Every hardware branch either keeps its encoder open on the D3D11 path
  // (result 0) or leaves an unopened encoder with result < 0 for the
  // memory-input attempt below.
  if (m_iEncMode == kModeNvidia) {
    result = m_pEncoder->InitD3D11(device, context, width, height, fps, gop, qmin, qmax, bitrate,
                                   shared_copy);
    if (result < 0) {
      Log(3, "D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder width:%d height:%d fps:%d",
          width, height, fps);
      driver_outdated = m_pEncoder->IsDriverOutdated();
      if (owner) owner->ReportEncoderStatus("Nvidia", false, driver_outdated);
      m_pEncoder.reset();
      m_pEncoder = CreateEncoder(EncoderKind::kNvidiaCuda);
    } else {
      if (owner) owner->ReportEncoderStatus("Nvidia", true, false);
      d3d11_active = true;
    }
  } else if (m_iEncMode == kModeAmd) {
    result = m_pEncoder->InitD3D11(device, context, width, height, fps, gop, qmin, qmax, bitrate,
                                   shared_copy);
    bool d3d11_path = true;
    if (result == -2) {
      Log(3, "AMD D3D11 ENCODE FAILED,Try use CPU YUV420P:%d", result);
      m_pEncoder->Destory();
      result = m_pEncoder->Init(width, height, fps, gop, qmin, qmax, bitrate, settings.profile, 0);
      d3d11_path = false;
    }
    if (result == 0) {
      d3d11_active = d3d11_path;
    } else if (result < 0) {
      Log(3, "AMD ENCODE FAILED.Try to Start X264 Encoder width:%d height:%d fps:%d", width,
          height, fps);
      m_pEncoder.reset();
      m_iEncMode = kModeSoftware;
      m_pEncoder = CreateEncoder(EncoderKind::kSoftware);
    }
  } else if (m_iEncMode == kModeIntel) {
    result = m_pEncoder->InitD3D11(device, context, width, height, fps, gop, qmin, qmax, bitrate,
                                   false);
    if (result != 0) {
      Log(3, "INTLE D3D11 ENCODE FAILED.Try to Start X264 Encoder width:%d height:%d fps:%d",
          width, height, fps);
      m_pEncoder.reset();
      m_iEncMode = kModeSoftware;
      m_pEncoder = CreateEncoder(EncoderKind::kSoftware);
      result = -1;  // the software encoder is opened below
    } else {
      d3d11_active = true;
    }
  }

  if (result < 0) {
    result = m_pEncoder->Init(width, height, fps, gop, qmin, qmax, bitrate, settings.profile, 0);
    if (result < 0) {
      if (m_iEncMode == kModeSoftware) {
        m_pEncoder.reset();
        return false;
      }
      Log(3, "Init: Not Support hardware enc, switch to x264 software enc one");
      m_pEncoder.reset();
      m_iEncMode = kModeSoftware;
      m_pEncoder = CreateEncoder(EncoderKind::kSoftware);
      result = m_pEncoder->Init(width, height, fps, gop, qmin, qmax, bitrate, settings.profile, 0);
      if (result < 0) {
        m_pEncoder.reset();
        return false;
      }
    }
  }
  return true;
}

bool VideoEncodeThread::HandOverHeaders(bool use_aaclc_codec) {
  const int header_result = m_pEncoder->GenerateHeaders();
  if (header_result < 0) {
    Log(4, "castvault::VideoEncodeThread::InitEncoder GenerateHeaders failed:%d", header_result);
    m_pEncoder.reset();
    d3d11_active = false;
    return false;
  }
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  int sps_size = 0;
  int pps_size = 0;
  m_pEncoder->GetHeaders(&sps, &sps_size, &pps, &pps_size);
  // The decoder configuration record needs the SPS up to level_idc (byte 7)
  // and a PPS behind its 4-byte prefix.
  if (!sps || sps_size < 8 || !pps || pps_size < 5) {
    Log(4, "castvault::VideoEncodeThread::InitEncoder unusable SPS/PPS sizes:%d/%d", sps_size,
        pps_size);
    m_pEncoder.reset();
    d3d11_active = false;
    return false;
  }
  // An encoder with B-frames gives frames back out of order; its packet
  // times follow the pictures it names.
  const int reorder_depth = m_pEncoder->ReorderDepth();
  if (reorder_depth > 0) {
    Log(3, "castvault::VideoEncodeThread::InitEncoder encoder reorders frames, depth %d",
        reorder_depth);
  }
  m_timestamps.SetReorderDepth(reorder_depth);
  m_timestamps.SetEchoedNumbers(m_pEncoder->EchoesPictureNumbers());
  if (owner) {
    owner->WriteMp4Header(use_aaclc_codec, sps, static_cast<unsigned int>(sps_size), pps,
                          static_cast<unsigned int>(pps_size));
  }
  return true;
}

int VideoEncodeThread::Start() {
  settings.enabled = true;
  if (owner) owner->TrySyncStreamStart();
  Log(3, "castvault::VideoEncodeThread::Start");
  return 1;
}

void VideoEncodeThread::Destroy() {
  if (settings.enabled) {
    m_pEncoder.reset();
    settings.enabled = false;
  }
  m_timestamps.Clear();
  driver_outdated = false;
  encoder_lost = false;
  refused_lost = 0;
  Log(3, "castvault::VideoEncodeThread::Destroy");
}

bool VideoEncodeThread::FillInputPlanes(const RawBuffer& picture, int32_t type, int width,
                                        int height, uint8_t* y, int y_stride, uint8_t* u,
                                        int u_stride, uint8_t* v, int v_stride) {
  const int enc_width = settings.width;
  const int enc_height = settings.height;

  if (type == RAW_BUFFER_I420) {
    const int chroma_width = width / 2;
    const int chroma_height = height / 2;
    CopyPlaneRows(picture.plane[0], picture.stride[0], y, y_stride, width, height);
    CopyPlaneRows(picture.plane[1], picture.stride[1], u, u_stride, chroma_width, chroma_height);
    CopyPlaneRows(picture.plane[2], picture.stride[2], v, v_stride, chroma_width, chroma_height);
    return true;
  }

  const uint8_t* bgra = picture.plane[0];
  if (width != enc_width || height != enc_height) {
    const int64_t needed = static_cast<int64_t>(enc_width) * enc_height * 4;
    if (!scale_buffer || scale_buffer_size != needed) {
      scale_buffer.reset();
      scale_buffer_size = 0;
      scale_buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(needed)]);
      if (!scale_buffer) {
        Log(4, "castvault::VideoEncodeThread::WriteVideoFrame no memory for a %dx%d scale buffer",
            enc_width, enc_height);
        return false;
      }
      scale_buffer_size = static_cast<int32_t>(needed);
    }
    if (libyuv::ARGBScale(picture.plane[0], width * 4, width, height, scale_buffer.get(),
                          enc_width * 4, enc_width, enc_height, libyuv::kFilterBilinear) != 0) {
      Log(4, "castvault::VideoEncodeThread::WriteVideoFrame ARGBScale %dx%d to %dx%d failed",
          width, height, enc_width, enc_height);
      return false;
    }
    bgra = scale_buffer.get();
  }
  // BT.709 limited range, as every encoder's SPS declares; the GPU paths'
  // video processor converts through the same converter.
  if (!colour::BgraToI420(bgra, enc_width * 4, y, y_stride, u, u_stride, v, v_stride, enc_width,
                          enc_height, colour::Bt709Limited())) {
    Log(4, "castvault::VideoEncodeThread::WriteVideoFrame BGRA to I420 %dx%d failed", enc_width,
        enc_height);
    return false;
  }
  return true;
}

int VideoEncodeThread::WriteVideoFrame(const RawBuffer& picture, int width, int height) {
  const int64_t t0 = platform::now_ms();

  // Refuse what cannot be read before it reaches the encoder, the stream
  // clock or the timestamp queue.
  if (!m_pEncoder) {
    Log(4, "castvault::VideoEncodeThread::WriteVideoFrame no encoder open");
    return -1;
  }
  if (encoder_lost) {
    if (refused_lost++ % 300 == 0) {
      Log(4,
          "castvault::VideoEncodeThread::WriteVideoFrame picture refused: the %s encoder was "
          "lost mid-stream; restart the encode cache to fall back [%" PRId64 " refused]",
          m_pEncoder->StatusVendor() ? m_pEncoder->StatusVendor() : "hardware", refused_lost);
    }
    return -1;
  }
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    Log(4, "castvault::VideoEncodeThread::WriteVideoFrame invalid picture size %dx%d", width,
        height);
    return -1;
  }
  const int32_t type = (picture.type == RAW_BUFFER_I420 || picture.type == RAW_BUFFER_TEXTURE)
                           ? picture.type
                           : RAW_BUFFER_BGRA;
  if (type == RAW_BUFFER_TEXTURE && !d3d11_active) {
    // An encoder opened for memory pictures cannot read a texture. The
    // refusal is logged on the first picture and then every 300th, so that a
    // host that keeps pushing textures does not flood its log.
    if (refused_textures++ % 300 == 0) {
      Log(4,
          "castvault::VideoEncodeThread::WriteVideoFrame texture picture refused: the open "
          "encoder (mode %d) takes BGRA or I420 pictures in memory [%" PRId64 " refused]",
          m_iEncMode, refused_textures);
    }
    return -1;
  }
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int y_stride = 0;
  int u_stride = 0;
  int v_stride = 0;
  if (type != RAW_BUFFER_TEXTURE) {
    if (!picture.plane[0] ||
        (type == RAW_BUFFER_I420 && (!picture.plane[1] || !picture.plane[2]))) {
      Log(4, "castvault::VideoEncodeThread::WriteVideoFrame picture of type %d without planes",
          picture.type);
      return -1;
    }
    m_pEncoder->GetInputPlanes(&y, &y_stride, &u, &u_stride, &v, &v_stride);
    const int enc_width = settings.width;
    const int enc_height = settings.height;
    if (!y || !u || !v || enc_width <= 0 || enc_height <= 0 || y_stride < enc_width ||
        u_stride < enc_width / 2 || v_stride < enc_width / 2) {
      if (d3d11_active) {
        // An encoder opened for textures only (NVENC on Direct3D 11) has no
        // planes to fill. Logged like the refused textures above.
        if (refused_memory++ % 300 == 0) {
          Log(4,
              "castvault::VideoEncodeThread::WriteVideoFrame memory picture refused: the open "
              "encoder (mode %d) takes Direct3D 11 textures [%" PRId64 " refused]",
              m_iEncMode, refused_memory);
        }
      } else {
        Log(4, "castvault::VideoEncodeThread::WriteVideoFrame encoder has no input planes");
      }
      return -1;
    }
    if (type == RAW_BUFFER_I420 &&
        (width > enc_width || height > enc_height || picture.stride[0] < width ||
         picture.stride[1] < width / 2 || picture.stride[2] < width / 2)) {
      Log(4,
          "castvault::VideoEncodeThread::WriteVideoFrame I420 picture %dx%d (strides %d/%d/%d) "
          "does not fit the %dx%d encoder",
          width, height, picture.stride[0], picture.stride[1], picture.stride[2], enc_width,
          enc_height);
      return -1;
    }
  }

  // The first real picture moves the stream origin to "now", after t0 was
  // read. Its time is taken at the new origin (at least 1 ms), not before it:
  // a time at or below zero would be pushed a whole frame interval ahead, and
  // the stream would then run one frame early, so that every late picture
  // lands 1 ms behind the one before.
  bool starts_stream = false;
  if (picture.plane[0] && sync_pending) {
    if (owner) owner->TrySyncStreamStart();
    sync_pending = false;
    starts_stream = true;
  }
  const int64_t index = frame_index.fetch_add(1);

  const bool force = m_bForceIdrFrame.load();
  if (force) {
    Log(3, "EncodeFrame IDR start m_bForceIdrFrame:%d, forceIdFrame:%d", force, force);
  }

  std::shared_ptr<FramePacket> packet;
  int result = -1;
  m_pEncoder->SetPictureNumber(index);
  if (type == RAW_BUFFER_TEXTURE) {
    result = m_pEncoder->EncodeTexture(picture.texture, picture.shared_handle, force, &packet);
  } else {
    if (!FillInputPlanes(picture, type, width, height, y, y_stride, u, u_stride, v, v_stride)) {
      return -1;
    }
    result = m_pEncoder->Encode(force, &packet);
  }

  if (m_pEncoder->IsLost()) {
    // Video would otherwise stop without a word while the recording goes
    // on: the host hears of it (status callback, IsSupportD3D11HWEncode
    // false) and may restart the encode cache, which falls back along the
    // chain.
    encoder_lost = true;
    d3d11_active = false;
    const char* vendor = m_pEncoder->StatusVendor() ? m_pEncoder->StatusVendor() : "hardware";
    Log(4,
        "castvault::VideoEncodeThread::WriteVideoFrame the %s encoder was lost mid-stream: no "
        "more video until the encode cache is restarted",
        vendor);
    if (owner) owner->ReportEncoderLost(vendor);
  }

  if (force) {
    // StartRecord may have asked again meanwhile; only our own request is
    // consumed.
    bool expected = force;
    if (m_bForceIdrFrame.compare_exchange_strong(expected, false)) {
      Log(3, "EncodeFrame IDR end m_bForceIdrFrame:%d", force);
    }
  }

  const int64_t paused_total_ms = owner ? owner->PausedTotalMs() : 0;
  int64_t picture_ms = t0 - StreamClockOffset();
  if (starts_stream && picture_ms < 1) picture_ms = 1;
  // A picture the encoder refused never comes out: queueing its time would
  // pair every later packet with the time of the picture before it. An
  // encoder that echoes picture numbers names each packet's picture, so
  // every picture it was handed is queued (one refused while an earlier
  // packet was lost may still come out) and those that never come out are
  // forgotten at the next packet; with reordering the queue's order gives
  // the decode times, so only taken pictures go in.
  const bool queue_every_picture =
      m_timestamps.echoed_numbers() && m_timestamps.reorder_depth() == 0;
  if (result >= 0 || queue_every_picture) m_timestamps.AddPicture(picture_ms, index, settings.fps, paused_total_ms);

  if (result > 0 && !DeliverFrame(result, std::move(packet), picture.plane[0], width, height)) {
    return 0;
  }

  const int64_t total_ms = platform::now_ms() - t0;
  if (total_ms > 29) {
    Log(3,
        "castvault::VideoEncodeThread::WriteVideoFrame===WriteVideoFrame too long:%" PRId64
        "ms===",
        total_ms);
  }
  return result;
}

bool VideoEncodeThread::DeliverFrame(int result, std::shared_ptr<FramePacket> packet,
                                     const uint8_t* picture, int width, int height) {
  if (first_output) {
    first_output = false;
    Log(3, "WriteVideoFrame Encode Delay:%d",
        static_cast<int>(platform::now_ms() - StreamClockOffset()));
  }
  uint8_t* payload = nullptr;
  int64_t encoder_dts = 0;
  int64_t encoder_pts = 0;
  int keyframe = 0;
  m_pEncoder->GetEncodedFrame(&payload, &encoder_dts, &encoder_pts, &keyframe, nullptr);
  const VideoTimestamps::PacketTimes times = m_timestamps.TakePacket(encoder_pts, encoder_dts);

  if (!packet) {
    if (payload) {
      packet = MakeFramePacket(result);
      if (packet) std::memcpy(packet->data, payload, static_cast<size_t>(result));
    }
    if (!packet) {
      Log(4,
          "castvault::VideoEncodeThread::WriteVideoFrame frame of %d bytes dropped: %s "
          "[pts:%" PRId64 "]",
          result, payload ? "no memory for the packet" : "the encoder gave no payload",
          times.pts_ms);
      return false;
    }
  }
  packet->pts = times.pts_ms;
  packet->dts = times.dts_ms;
  packet->size = result;
  packet->keyframe = keyframe != 0;

  const int64_t record_start = platform::now_ms();
  if (owner) {
    owner->VideoRecord(keyframe, packet, const_cast<unsigned char*>(picture), width, height);
  }
  const int64_t record_ms = platform::now_ms() - record_start;
  if (record_ms > 9) {
    Log(3,
        "castvault::VideoEncodeThread::WriteVideoFrame Cache video frame too long:%" PRId64 "ms",
        record_ms);
  }
  return true;
}

int VideoEncodeThread::DrainEncoder() {
  if (!m_pEncoder || !settings.enabled || encoder_lost) return -1;
  const int64_t t0 = platform::now_ms();
  int frames = 0;
  int result = 0;
  for (;;) {
    std::shared_ptr<FramePacket> packet;
    result = m_pEncoder->Drain(&packet);
    if (result <= 0) break;
    if (DeliverFrame(result, std::move(packet), nullptr, 0, 0)) ++frames;
  }
  if (m_pEncoder->IsLost()) {
    encoder_lost = true;
    d3d11_active = false;
    const char* vendor = m_pEncoder->StatusVendor() ? m_pEncoder->StatusVendor() : "hardware";
    Log(4,
        "castvault::VideoEncodeThread::DrainEncoder the %s encoder was lost mid-stream: no more "
        "video until the encode cache is restarted",
        vendor);
    if (owner) owner->ReportEncoderLost(vendor);
    return -1;
  }
  if (result < 0) {
    if (frames > 0) {
      Log(4, "castvault::VideoEncodeThread::DrainEncoder the encoder failed after %d frames",
          frames);
    }
    return -1;
  }
  // Whatever the encoder referenced is gone with the drain.
  m_bForceIdrFrame = true;
  Log(3, "castvault::VideoEncodeThread::DrainEncoder %d frames in %" PRId64 " ms", frames,
      platform::now_ms() - t0);
  return frames;
}

}  // namespace castvault
