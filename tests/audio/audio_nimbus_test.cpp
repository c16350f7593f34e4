// libAudioNimbus.so, loaded by name from beside the test binary the way the
// audio worker loads it, judged by decoding its output with libavcodec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/Platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

using CreateEncoderFn = void* (*)(int, int*, int, int, int);
using EncodeFrameFn = void (*)(void*, const uint8_t*, uint8_t*, int*);
using DestroyEncoderFn = void (*)(void*);

// Twice the sine argument's factor; ToneFrame turns sample index over sample rate into phase with
// it.
constexpr double kPi = 3.14159265358979323846;

// Opens the encoder module once per test and resolves its three entry points. Encoder handles must
// be destroyed before this object goes out of scope, because the destructor frees the module their
// functions live in.
class Nimbus {
 public:
  // If loading fails, the three pointers stay null and Loaded reports false; each test then stops
  // at its ASSERT_TRUE instead of calling through a null pointer.
  Nimbus() : module_(platform::LoadModule("AudioNimbus.dll")) {
    if (!module_) return;
    create = reinterpret_cast<CreateEncoderFn>(platform::GetProcAddress(module_, "createEncoder"));
    encode = reinterpret_cast<EncodeFrameFn>(platform::GetProcAddress(module_, "encodeFrame"));
    destroy =
        reinterpret_cast<DestroyEncoderFn>(platform::GetProcAddress(module_, "destroyEncoder"));
  }
  ~Nimbus() { platform::FreeModule(module_); }
  // Requires the module and all three symbols, so a module missing any one export fails the first
  // test.
  bool Loaded() const { return module_ && create && encode && destroy; }

  CreateEncoderFn create = nullptr;
  EncodeFrameFn encode = nullptr;
  DestroyEncoderFn destroy = nullptr;

 private:
  void* module_;
};

struct Tone {
  int sample_rate;
  int channels;
  // The mono instantiation leaves the second entry at 0.0; only the first `channels` entries are
  // read.
  double frequency_hz[2];  // per channel
};

// Lets gtest print the parameter as, for example, "44100Hz_2ch" instead of raw bytes when a
// parameterized case fails.
void PrintTo(const Tone& tone, std::ostream* os) {
  *os << tone.sample_rate << "Hz_" << tone.channels << "ch";
}

// One frame of interleaved s16 sine, continuing at `first_sample`.
std::vector<uint8_t> ToneFrame(const Tone& tone, int frame_size, int64_t first_sample) {
  // frame_size * channels interleaved samples, e.g. 1024 * 2 = 2048 for stereo, so the byte buffer
  // is 4096 bytes, the frame_bytes the encode test expects to pass.
  std::vector<int16_t> samples(static_cast<size_t>(frame_size * tone.channels));
  for (int i = 0; i < frame_size; ++i) {
    // Time comes from the absolute sample number, so consecutive frames continue the same phase;
    // restarting at zero each frame would put a click at every frame boundary and disturb the
    // measured frequency.
    const double t = static_cast<double>(first_sample + i) / tone.sample_rate;
    for (int c = 0; c < tone.channels; ++c) {
      samples[static_cast<size_t>(i * tone.channels + c)] =
          static_cast<int16_t>(16000.0 * std::sin(2 * kPi * tone.frequency_hz[c] * t));
    }
  }
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

struct ContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Position in the standard AAC sampling-frequency table, e.g. 44100 gives 4 and 48000 gives 3; a
// rate not in the table gives -1.
int SampleRateIndex(int sample_rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == sample_rate) return i;
  }
  return -1;
}

// Decodes raw AAC-LC frames (the decoder is told "AAC-LC" through an
// AudioSpecificConfig) and returns the planar float samples per channel.
std::vector<std::vector<float>> DecodeAacLc(const std::vector<std::vector<uint8_t>>& frames,
                                            int sample_rate, int channels) {
  std::vector<std::vector<float>> pcm(static_cast<size_t>(channels));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  // On any setup failure the channels come back empty, and the caller's size assertion then fails
  // with the channel number.
  if (!codec) return pcm;
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!context || !frame || !packet) return pcm;
  // AudioSpecificConfig: object type 2 (AAC-LC), rate index, channel config.
  const int asc = (2 << 11) | (SampleRateIndex(sample_rate) << 7) | (channels << 3);
  // libavcodec reads extradata with trailing padding, so the two config bytes get
  // AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes behind them; avcodec_free_context in ContextDeleter
  // frees this buffer with the context.
  context->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return pcm;
  // For 44100 Hz stereo: (2 << 11) | (4 << 7) | (2 << 3) = 0x1210, so the bytes are 0x12 and 0x10.
  context->extradata[0] = static_cast<uint8_t>(asc >> 8);
  context->extradata[1] = static_cast<uint8_t>(asc & 0xFF);
  context->extradata_size = 2;
  context->sample_rate = sample_rate;
  // Channel layout and rate must be set before avcodec_open2, which reads them along with
  // extradata.
  av_channel_layout_default(&context->ch_layout, channels);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return pcm;

  for (const std::vector<uint8_t>& bytes : frames) {
    // Raw AAC has no framing, so each encoder output becomes exactly one packet; av_new_packet
    // also gives the padded buffer the decoder needs.
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) break;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    int ret = avcodec_send_packet(context.get(), packet.get());
    // The packet is released right after sending, which makes it free for the next av_new_packet
    // even when the send failed.
    av_packet_unref(packet.get());
    if (ret < 0) break;
    // One packet can yield zero or more frames; receiving until it stops returning 0 (EAGAIN)
    // drains them before the next packet is sent.
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      // Bounded by both counts, so a decoder reporting fewer channels than asked cannot index past
      // extended_data.
      for (int c = 0; c < channels && c < frame->ch_layout.nb_channels; ++c) {
        const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
        pcm[static_cast<size_t>(c)].insert(pcm[static_cast<size_t>(c)].end(), plane,
                                           plane + frame->nb_samples);
      }
      av_frame_unref(frame.get());
    }
  }
  return pcm;
}

// Frequency from upward zero crossings over the samples.
double MeasuredFrequency(const std::vector<float>& samples, int sample_rate) {
  int first = -1;
  int last = -1;
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    // Upward crossings are one period apart. For 1000 Hz at 48000 Hz they come every 48 samples,
    // so 11 crossings span 480 samples and give 10 * 48000 / 480 = 1000.
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  // With fewer than two crossings there is no whole period, and 0 makes the frequency check fail
  // instead of dividing by zero.
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(sample_rate) / (last - first);
}

double Rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  // An empty channel gives 0 instead of dividing by zero.
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(AudioNimbus, ExportsTheThreeEntryPoints) {
  Nimbus nimbus;
  ASSERT_TRUE(nimbus.Loaded()) << platform::LastModuleError();
}

TEST(AudioNimbus, RefusedParametersGiveNoEncoder) {
  Nimbus nimbus;
  ASSERT_TRUE(nimbus.Loaded());
  struct Case {
    const char* what;
    int codec_type, channels, sample_rate, bitrate;
  };
  const Case cases[] = {
      {"no channels", 6, 0, 44100, 128000},
      {"negative channels", 6, -2, 44100, 128000},
      {"nine channels", 6, 9, 44100, 128000},
      {"sample rate 1234", 6, 2, 1234, 128000},
      {"sample rate 0", 0, 2, 0, 128000},
      {"negative bitrate", 6, 2, 44100, -1},
      {"bitrate beyond an AAC frame", 6, 2, 44100, 100000000},
      {"unknown codec type", 3, 2, 44100, 128000},
  };
  for (const Case& c : cases) {
    // Starts at a sentinel so the check below can show that a refused create leaves frame_size
    // alone.
    int frame_size = -7;
    void* handle =
        nimbus.create(c.codec_type, &frame_size, c.channels, c.sample_rate, c.bitrate);
    EXPECT_EQ(handle, nullptr) << c.what;
    EXPECT_EQ(frame_size, -7) << c.what;
    // Frees a handle created by mistake so the failing case does not leak into the next one.
    if (handle) nimbus.destroy(handle);
  }
}

TEST(AudioNimbus, BothCodecTypesGiveAacLcWith1024SampleFrames) {
  Nimbus nimbus;
  ASSERT_TRUE(nimbus.Loaded());
  struct Case {
    int codec_type, channels, sample_rate, bitrate;
  };
  const Case cases[] = {{6, 2, 44100, 128000}, {0, 2, 44100, 96000}, {6, 1, 48000, 64000},
                        {0, 1, 48000, 0}};
  for (const Case& c : cases) {
    // Both codec types, with bitrates down to 0, must give the same 1024-sample frames.
    int frame_size = 0;
    void* handle = nimbus.create(c.codec_type, &frame_size, c.channels, c.sample_rate, c.bitrate);
    ASSERT_NE(handle, nullptr) << "codec type " << c.codec_type;
    EXPECT_EQ(frame_size, 1024);
    nimbus.destroy(handle);
  }
  // Destroying a null handle must return without crashing.
  nimbus.destroy(nullptr);  // ignored
}

class AudioNimbusTone : public ::testing::TestWithParam<Tone> {};

TEST_P(AudioNimbusTone, DecodesBackToTheInputTone) {
  const Tone tone = GetParam();
  Nimbus nimbus;
  ASSERT_TRUE(nimbus.Loaded());
  int frame_size = 0;
  void* handle = nimbus.create(/*codec_type=*/6, &frame_size, tone.channels, tone.sample_rate,
                               /*bitrate=*/128000);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(frame_size, 1024);
  // The caller's output buffer is sized like the PCM input, two bytes per sample per channel.
  const int frame_bytes = 2 * frame_size * tone.channels;

  // 48 * 1024 = 49152 samples: about 1.11 s at 44100 Hz and 1.02 s at 48000 Hz.
  const int kFrames = 48;  // about one second
  std::vector<std::vector<uint8_t>> aac;
  std::vector<int> sizes;
  for (int i = 0; i < kFrames; ++i) {
    // The frame's first sample is i * frame_size, continuing the tone across frames.
    std::vector<uint8_t> pcm = ToneFrame(tone, frame_size, static_cast<int64_t>(i) * frame_size);
    // Guard bytes behind the contract's frame_bytes catch an overrun.
    std::vector<uint8_t> out(static_cast<size_t>(frame_bytes) + 64, 0xA5);
    int size = -1;
    nimbus.encode(handle, pcm.data(), out.data(), &size);
    // Sizes are recorded before the assertions so the delay check below sees each call's result.
    sizes.push_back(size);
    ASSERT_GE(size, 0);
    ASSERT_LE(size, frame_bytes);
    // Guard bytes prove the encoder wrote nothing past frame_bytes, even when its reported size
    // looks valid.
    for (size_t g = static_cast<size_t>(frame_bytes); g < out.size(); ++g) ASSERT_EQ(out[g], 0xA5);
    if (size > 0) aac.emplace_back(out.begin(), out.begin() + size);
  }
  nimbus.destroy(handle);

  // Start-up delay: the first call gives nothing, every later one a frame.
  EXPECT_EQ(sizes[0], 0);
  // Because of the one-frame start-up delay, 48 calls give 47 AAC frames.
  EXPECT_EQ(static_cast<int>(aac.size()), kFrames - 1);
  // Raw frames, no ADTS sync word.
  ASSERT_FALSE(aac.empty());
  // An ADTS header would start with 0xFF followed by a high nibble of 0xF; the decoder here is
  // configured for raw frames only.
  EXPECT_FALSE(aac[1].size() > 1 && aac[1][0] == 0xFF && (aac[1][1] & 0xF0) == 0xF0);

  std::vector<std::vector<float>> pcm = DecodeAacLc(aac, tone.sample_rate, tone.channels);
  for (int c = 0; c < tone.channels; ++c) {
    std::vector<float>& samples = pcm[static_cast<size_t>(c)];
    // 47 decoded frames hold about 48128 samples per channel; more than 4096 keeps the steady
    // slice below non-empty after trimming 3072.
    ASSERT_GT(samples.size(), 4096u) << "channel " << c;
    // Leave out the priming samples and the last frame.
    std::vector<float> steady(samples.begin() + 2048, samples.end() - 1024);
    // Tolerance is 1% of each channel's own tone, e.g. 440 +/- 4.4 Hz on the left channel of the
    // stereo case.
    EXPECT_NEAR(MeasuredFrequency(steady, tone.sample_rate), tone.frequency_hz[c],
                tone.frequency_hz[c] * 0.01)
        << "channel " << c;
    // The RMS of a sine is its peak over root two: 16000 / 32768 / 1.414 = about 0.345 in decoded
    // float units, checked to within 10%.
    const double expected_rms = 16000.0 / 32768.0 / std::sqrt(2.0);
    EXPECT_NEAR(Rms(steady), expected_rms, expected_rms * 0.1) << "channel " << c;
  }
}

// The two layouts differ in both rate and channel count; stereo uses different tones per channel
// so a channel swap would fail the frequency check.
INSTANTIATE_TEST_SUITE_P(RatesAndLayouts, AudioNimbusTone,
                         ::testing::Values(Tone{44100, 2, {440.0, 1000.0}},
                                           Tone{48000, 1, {1000.0, 0.0}}));

}  // namespace
