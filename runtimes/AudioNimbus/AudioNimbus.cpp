// libAudioNimbus over libavcodec's native AAC encoder. See AudioNimbus.h for
// the call contract.
#include "AudioNimbus.h"

#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kCodecTypeAacLc = 6;
constexpr int kCodecTypeDefault = 0;
constexpr int kMaxChannels = 8;
// An AAC frame carries at most 6144 bits per channel for 1024 samples.
constexpr int64_t kMaxBitsPerChannelFrame = 6144;

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct NimbusEncoder {
  CodecContextPtr context;
  FramePtr frame;    // fltp input frame, reused for every call
  PacketPtr packet;  // reused for every call
  int channels = 0;
  int frame_size = 0;   // samples per channel
  int frame_bytes = 0;  // interleaved s16 bytes of one frame
  int64_t next_pts = 0;  // in samples
};

bool BitrateAccepted(int bitrate, int channels, int sample_rate) {
  if (bitrate < 0) return false;
  const int64_t max_bps = kMaxBitsPerChannelFrame * channels * sample_rate / 1024;
  return bitrate <= max_bps;
}

// Takes the frame's first packet out of the encoder into `out`. Returns the
// byte count written, 0 when the encoder has nothing yet or the packet does
// not fit, -1 on an encoder error.
int ReceiveOne(NimbusEncoder* encoder, uint8_t* out) {
  int ret = avcodec_receive_packet(encoder->context.get(), encoder->packet.get());
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) return -1;
  int size = encoder->packet->size;
  if (size > encoder->frame_bytes || size < 0) size = 0;  // never write past `out`
  if (size > 0) std::memcpy(out, encoder->packet->data, static_cast<size_t>(size));
  av_packet_unref(encoder->packet.get());
  return size;
}

}  // namespace

void* createEncoder(int codec_type, int* frame_size_out, int channels, int sample_rate,
                    int bitrate) {
  if (codec_type != kCodecTypeAacLc && codec_type != kCodecTypeDefault) return nullptr;
  if (channels < 1 || channels > kMaxChannels || sample_rate <= 0) return nullptr;
  if (!BitrateAccepted(bitrate, channels, sample_rate)) return nullptr;

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return nullptr;

  std::unique_ptr<NimbusEncoder> encoder(new (std::nothrow) NimbusEncoder);
  if (!encoder) return nullptr;
  encoder->context.reset(avcodec_alloc_context3(codec));
  if (!encoder->context) return nullptr;

  AVCodecContext* context = encoder->context.get();
  // The library writes nothing to the host's console of its own accord: the
  // encoder's chatter ("Qavg: ..." at its close) goes to FFmpeg's debug
  // level, its warnings to verbose; errors still reach the default level.
  context->log_level_offset = AV_LOG_DEBUG - AV_LOG_INFO;
  context->profile = FF_PROFILE_AAC_LOW;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = sample_rate;
  context->bit_rate = bitrate;  // 0: the encoder's own choice
  context->time_base = AVRational{1, sample_rate};
  av_channel_layout_uninit(&context->ch_layout);
  av_channel_layout_default(&context->ch_layout, channels);
  // Refuses sample rates and channel layouts the encoder does not support.
  if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
  if (context->frame_size <= 0) return nullptr;

  encoder->channels = channels;
  encoder->frame_size = context->frame_size;
  encoder->frame_bytes = 2 * encoder->frame_size * channels;

  encoder->frame.reset(av_frame_alloc());
  encoder->packet.reset(av_packet_alloc());
  if (!encoder->frame || !encoder->packet) return nullptr;
  AVFrame* frame = encoder->frame.get();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = encoder->frame_size;
  frame->sample_rate = sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) return nullptr;
  if (av_frame_get_buffer(frame, 0) < 0) return nullptr;

  if (frame_size_out) *frame_size_out = encoder->frame_size;
  return encoder.release();
}

void encodeFrame(void* handle, const uint8_t* pcm, uint8_t* out, int* out_size) {
  if (out_size) *out_size = 0;
  auto* encoder = static_cast<NimbusEncoder*>(handle);
  if (!encoder || !pcm || !out || !out_size) return;

  AVFrame* frame = encoder->frame.get();
  // The encoder may still hold a reference to the previous buffer.
  if (av_frame_make_writable(frame) < 0) return;

  // Interleaved s16 -> planar float in [-1, 1).
  const int channels = encoder->channels;
  const int samples = encoder->frame_size;
  for (int c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    const uint8_t* in = pcm + 2 * c;
    for (int i = 0; i < samples; ++i, in += 2 * channels) {
      int16_t sample;
      std::memcpy(&sample, in, sizeof(sample));  // the input need not be aligned
      plane[i] = static_cast<float>(sample) * (1.0f / 32768.0f);
    }
  }
  frame->pts = encoder->next_pts;
  encoder->next_pts += samples;

  AVCodecContext* context = encoder->context.get();
  int ret = avcodec_send_frame(context, frame);
  int produced = 0;
  if (ret == AVERROR(EAGAIN)) {
    // A packet is still waiting: hand it out and queue this frame behind it.
    produced = ReceiveOne(encoder, out);
    if (produced < 0 || avcodec_send_frame(context, frame) < 0) return;
    *out_size = produced;
    return;
  }
  if (ret < 0) return;
  produced = ReceiveOne(encoder, out);
  if (produced > 0) *out_size = produced;
}

void destroyEncoder(void* handle) {
  auto* encoder = static_cast<NimbusEncoder*>(handle);
  if (!encoder) return;
  // Drained before it is closed: the frames still queued in it are let go
  // here, not complained about at the close.
  AVCodecContext* context = encoder->context.get();
  if (context && encoder->packet && avcodec_send_frame(context, nullptr) >= 0) {
    while (avcodec_receive_packet(context, encoder->packet.get()) >= 0) {
      av_packet_unref(encoder->packet.get());
    }
  }
  delete encoder;
}
