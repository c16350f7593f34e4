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
#include "platform/d3d11/D3D11.h"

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

// One picture's call into the encoder and what is read back from it. Owned
// by the call's job as well as by the caller, so that a call left to its
// worker past the bound keeps all it touches.
struct EncodeCall {
  VideoEncoder* encoder = nullptr;
  int64_t number = 0;
  bool force_idr = false;
  bool texture_input = false;
  d3d11sw::ComPtr<ID3D11Texture2D> texture;  // a reference for the call's length
  uint32_t shared_handle = 0;

  int result = -1;
  bool lost = false;
  std::shared_ptr<FramePacket> packet;
  bool had_payload = false;
  int64_t encoder_dts = 0;
  int64_t encoder_pts = 0;
  int keyframe = 0;

  bool drain = false;  // takes one delayed frame out instead of encoding a picture

  void Run() {
    if (drain) {
      result = encoder->Drain(&packet);
    } else {
      encoder->SetPictureNumber(number);
      result = texture_input
                   ? encoder->EncodeTexture(texture.Get(), shared_handle, force_idr, &packet)
                   : encoder->Encode(force_idr, &packet);
    }
    lost = encoder->IsLost();
    texture.Reset();
    if (result <= 0) return;
    uint8_t* payload = nullptr;
    encoder->GetEncodedFrame(&payload, &encoder_dts, &encoder_pts, &keyframe, nullptr);
    had_payload = packet || payload;
    if (!packet && payload) {
      // The software encoder's payload lives in the encoder until its next
      // picture.
      packet = MakeFramePacket(result);
      if (packet) std::memcpy(packet->data, payload, static_cast<size_t>(result));
    }
  }
};


VideoEncodeThread::VideoEncodeThread(std::unique_ptr<VideoEncodeOwner> o,
                                     EncodeCommon::LogFunction log, void* user)
    : owner(std::move(o)),
      log_func(log),
      log_user(user),
      m_timestamps(log, user),
      log_gate(std::make_shared<LogGate>(log, user)) {}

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
  if (kind == EncoderKind::kSoftware) return CreateVideoEncoder(kind, log_func, log_user);
  // A hardware encoder may outlive this object on its worker (a call that
  // does not return): its lines go through the gate.
  return CreateVideoEncoder(kind, &LogGate::Deliver, log_gate.get());
}

void VideoEncodeThread::InitEncoder(ID3D11Device* device, ID3D11DeviceContext* context,
                                    int channels, int audio_bitrate, bool use_aaclc_codec,
                                    double sample_rate) {
  PublishStreamParams(channels, audio_bitrate, sample_rate);
  host_device = d3d11sw::ComPtr<ID3D11Device>::Share(device);
  if (!OpenEncoderChain(device, context)) return;
  if (!HandOverHeaders(use_aaclc_codec)) return;
  if (m_pEncoder->StatusVendor()) {
    // From here on the hardware encoder is called on a thread of its own,
    // and waited for a bounded time.
    encoder_vendor = m_pEncoder->StatusVendor();
    worker = std::make_unique<DeviceCallWorker>(log_gate);
  }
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
  if (worker) {
    // Closed on its worker; an encoder whose call did not return, or whose
    // close does not end in time, is left to it, and its lines stop here.
    const bool in_call = worker->stuck();
    if (!worker->Retire(std::move(m_pEncoder), kDeviceCallBoundMs)) {
      Log(4,
          "castvault::VideoEncodeThread::Destroy the %s encoder %s %d ms: it is left to close "
          "on its own thread",
          encoder_vendor.c_str(),
          in_call ? "is still in a call it began more than" : "did not close within",
          static_cast<int>(kDeviceCallBoundMs));
      log_gate->Close();
      log_gate = std::make_shared<LogGate>(log_func, log_user);
    }
    worker.reset();
  }
  upload.reset();
  upload_failed = false;
  refused_upload = 0;
  host_device.Reset();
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
  if (encoder_lost) {
    if (refused_lost++ % 300 == 0) {
      Log(4,
          "castvault::VideoEncodeThread::WriteVideoFrame picture refused: the %s encoder was "
          "lost mid-stream; restart the encode cache to fall back [%" PRId64 " refused]",
          encoder_vendor.empty() ? "hardware" : encoder_vendor.c_str(), refused_lost);
    }
    return -1;
  }
  if (!m_pEncoder) {
    Log(4, "castvault::VideoEncodeThread::WriteVideoFrame no encoder open");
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
  // A memory picture for an encoder that takes textures goes in as one.
  const bool uploads = type != RAW_BUFFER_TEXTURE && d3d11_active;
  if (type != RAW_BUFFER_TEXTURE) {
    if (!picture.plane[0] ||
        (type == RAW_BUFFER_I420 && (!picture.plane[1] || !picture.plane[2]))) {
      Log(4, "castvault::VideoEncodeThread::WriteVideoFrame picture of type %d without planes",
          picture.type);
      return -1;
    }
  }
  if (uploads) {
    if (type == RAW_BUFFER_I420 &&
        (width > settings.width || height > settings.height || picture.stride[0] < width ||
         picture.stride[1] < width / 2 || picture.stride[2] < width / 2)) {
      Log(4,
          "castvault::VideoEncodeThread::WriteVideoFrame I420 picture %dx%d (strides %d/%d/%d) "
          "does not fit the %dx%d encoder",
          width, height, picture.stride[0], picture.stride[1], picture.stride[2], settings.width,
          settings.height);
      return -1;
    }
    if (!upload && !upload_failed) {
      auto made = std::make_unique<MemoryPictureUpload>();
      std::string error;
      if (made->Open(host_device.Get(), settings.width, settings.height, &error)) {
        upload = std::move(made);
        Log(3,
            "castvault::VideoEncodeThread::WriteVideoFrame memory pictures are uploaded into a "
            "%dx%d texture for the encoder (mode %d)",
            settings.width, settings.height, m_iEncMode);
      } else {
        upload_failed = true;
        Log(4,
            "castvault::VideoEncodeThread::WriteVideoFrame no texture for memory pictures: %s",
            error.c_str());
      }
    }
    if (!upload) {
      if (refused_memory++ % 300 == 0) {
        Log(4,
            "castvault::VideoEncodeThread::WriteVideoFrame memory picture refused: the open "
            "encoder (mode %d) takes Direct3D 11 textures [%" PRId64 " refused]",
            m_iEncMode, refused_memory);
      }
      return -1;
    }
  } else if (type != RAW_BUFFER_TEXTURE) {
    m_pEncoder->GetInputPlanes(&y, &y_stride, &u, &u_stride, &v, &v_stride);
    const int enc_width = settings.width;
    const int enc_height = settings.height;
    if (!y || !u || !v || enc_width <= 0 || enc_height <= 0 || y_stride < enc_width ||
        u_stride < enc_width / 2 || v_stride < enc_width / 2) {
      Log(4, "castvault::VideoEncodeThread::WriteVideoFrame encoder has no input planes");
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

  // The memory picture goes into the encoder's planes, or into the upload's
  // texture, here on the caller's thread; the encoder's own call may run on
  // its worker.
  std::string upload_error;
  if (uploads) {
    if (!upload->Upload(picture, type, width, height, &upload_error)) {
      Log(4, "castvault::VideoEncodeThread::WriteVideoFrame upload failed: %s",
          upload_error.c_str());
      return -1;
    }
  } else if (type != RAW_BUFFER_TEXTURE) {
    if (!FillInputPlanes(picture, type, width, height, y, y_stride, u, u_stride, v, v_stride)) {
      return -1;
    }
  }
  // Everything the call touches is its own, so that a call left behind past
  // the bound frees nothing under itself and writes nothing of ours.
  auto call = std::make_shared<EncodeCall>();
  call->encoder = m_pEncoder.get();
  call->number = index;
  call->force_idr = force;
  call->texture_input = type == RAW_BUFFER_TEXTURE || uploads;
  if (type == RAW_BUFFER_TEXTURE) {
    call->texture = d3d11sw::ComPtr<ID3D11Texture2D>::Share(picture.texture);
    call->shared_handle = picture.shared_handle;
  } else if (uploads) {
    call->texture = d3d11sw::ComPtr<ID3D11Texture2D>::Share(upload->texture());
    call->shared_handle = upload->shared_handle();
  }
  bool answered = true;
  if (worker) {
    answered = worker->Run([call] { call->Run(); }, kDeviceCallBoundMs);
  } else {
    call->Run();
  }
  int result = -1;
  bool lost = false;
  if (answered) {
    result = call->result;
    lost = call->lost;
  } else {
    // The call is left to its worker; nothing of it is read.
    Log(4,
        "castvault::VideoEncodeThread::WriteVideoFrame the %s encoder did not answer within %d "
        "ms",
        encoder_vendor.c_str(), static_cast<int>(kDeviceCallBoundMs));
    lost = true;
  }

  if (lost) {
    // Video would otherwise stop without a word while the recording goes
    // on: the host hears of it (status callback, IsSupportD3D11HWEncode
    // false) and may restart the encode cache, which falls back along the
    // chain.
    encoder_lost = true;
    d3d11_active = false;
    if (encoder_vendor.empty() && m_pEncoder->StatusVendor()) {
      encoder_vendor = m_pEncoder->StatusVendor();
    }
    const char* vendor = encoder_vendor.empty() ? "hardware" : encoder_vendor.c_str();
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

  if (result > 0 && !DeliverFrame(*call, picture.plane[0], width, height)) {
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

bool VideoEncodeThread::DeliverFrame(const EncodeCall& call, const uint8_t* picture, int width,
                                     int height) {
  if (first_output) {
    first_output = false;
    Log(3, "WriteVideoFrame Encode Delay:%d",
        static_cast<int>(platform::now_ms() - StreamClockOffset()));
  }
  const int result = call.result;
  const int keyframe = call.keyframe;
  const VideoTimestamps::PacketTimes times = m_timestamps.TakePacket(call.encoder_pts, call.encoder_dts);
  const std::shared_ptr<FramePacket>& packet = call.packet;
  if (!packet) {
    Log(4,
        "castvault::VideoEncodeThread::WriteVideoFrame frame of %d bytes dropped: %s "
        "[pts:%" PRId64 "]",
        result, call.had_payload ? "no memory for the packet" : "the encoder gave no payload",
        times.pts_ms);
    return false;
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
  bool lost = false;
  for (;;) {
    // A drain is a device call like an encode: on the worker, bounded.
    auto call = std::make_shared<EncodeCall>();
    call->encoder = m_pEncoder.get();
    call->drain = true;
    if (worker) {
      if (!worker->Run([call] { call->Run(); }, kDeviceCallBoundMs)) {
        Log(4, "castvault::VideoEncodeThread::DrainEncoder the %s encoder did not answer within %d ms",
            encoder_vendor.empty() ? "hardware" : encoder_vendor.c_str(), static_cast<int>(kDeviceCallBoundMs));
        lost = true;
        result = -1;
        break;
      }
    } else {
      call->Run();
    }
    result = call->result;
    lost = call->lost;
    if (result <= 0 || lost) break;
    if (DeliverFrame(*call, nullptr, 0, 0)) ++frames;
  }
  if (lost) {
    // Nothing is asked of an encoder whose call may still be running.
    encoder_lost = true;
    d3d11_active = false;
    const char* vendor = encoder_vendor.empty() ? "hardware" : encoder_vendor.c_str();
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
