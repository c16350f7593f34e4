/*
 * Test helpers for the MP4 writer. EncodeH264 and EncodeAac make real streams with libavcodec, and
 * MakePacket, Stamp and MakeParams wrap those bytes in the library's packet and parameter types.
 * ReadFile, FrameUnits, SignatureText and TopLevelBoxes take a written file apart again, through
 * libavformat or by reading its bytes. CaptureLog keeps log lines from any thread for later
 * checks.
 */
#include "mp4/MediaSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "AvcDecoderConfig.h"
#include "media/MakeFramePacket.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace mp4test {

namespace {

// Deleters for unique_ptr; each hands the libavcodec or libavformat release function the address
// of the pointer it frees.
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// The units of Annex B bytes (a test-side splitter, independent of the
// library's).
std::vector<std::vector<uint8_t>> AnnexBUnits(const uint8_t* data, size_t size) {
  std::vector<size_t> starts;  // index of the first byte after each 00 00 01
  // For a four-byte code 00 00 00 01, the start moves back one byte so the extra zero is not left
  // as trailing data of the previous unit. For 00 00 00 01 65 found at i = 1, the code begins at 0
  // and the unit at 4.
  std::vector<size_t> code_begins;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      code_begins.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
      starts.push_back(i + 3);
      // Together with the loop's ++i this resumes right after the 01, so a code's own bytes are
      // not scanned again.
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t n = 0; n < starts.size(); ++n) {
    // Each unit ends where the next start code begins, and the last runs to the buffer end; bytes
    // before the first start code are dropped.
    size_t end = n + 1 < starts.size() ? code_begins[n + 1] : size;
    units.emplace_back(data + starts[n], data + end);
  }
  return units;
}

// Writes a 4-byte big-endian length, then the unit; a 300-byte unit gets 00 00 01 2C.
void AppendWithLength(const std::vector<uint8_t>& unit, std::vector<uint8_t>* out) {
  uint32_t n = static_cast<uint32_t>(unit.size());
  uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out->insert(out->end(), length, length + 4);
  out->insert(out->end(), unit.begin(), unit.end());
}

// Gives a single unit in the prefixed form BuildAvcDecoderConfig takes, with 4 length bytes before
// the NAL header.
std::vector<uint8_t> PrefixedUnit(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out;
  AppendWithLength(unit, &out);
  return out;
}

}  // namespace

// Encodes frame_count synthetic pictures with libx264 and returns each packet as one EncodedFrame,
// plus an avcC record built from the first SPS and PPS seen. If the encoder is missing or does not
// open, it adds a test failure and returns an empty stream.
H264Stream EncodeH264(const H264Options& options, int frame_count) {
  H264Stream stream;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    ADD_FAILURE() << "libavcodec has no libx264 encoder";
    return stream;
  }
  CodecPtr context(avcodec_alloc_context3(codec));
  context->width = options.width;
  context->height = options.height;
  // Times are counted in pictures: a time base of 1/fps, with pts set to the picture index below.
  context->time_base = AVRational{1, options.fps};
  context->framerate = AVRational{options.fps, 1};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->gop_size = options.gop;
  // Without B-frames, packets come out in the order the pictures go in.
  context->max_b_frames = 0;
  context->thread_count = 1;
  // With global headers the encoder puts SPS and PPS into extradata; otherwise they arrive inline
  // in the packets, where collect looks for them.
  if (!options.inline_headers) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(context->priv_data, "preset", "veryfast", 0);
  // Turning scenecut off and setting keyint and min-keyint to gop puts keyframes exactly every gop
  // pictures; qp is added only when positive. For gop 30, one slice and qp 0 this is
  // "scenecut=0:keyint=30:min-keyint=30:slices=1".
  const std::string params = "scenecut=0:keyint=" + std::to_string(options.gop) +
                             ":min-keyint=" + std::to_string(options.gop) +
                             ":slices=" + std::to_string(options.slices) +
                             (options.qp > 0 ? ":qp=" + std::to_string(options.qp) : std::string());
  av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    ADD_FAILURE() << "libx264 does not open";
    return stream;
  }

  std::vector<uint8_t> sps, pps;
  // Keeps only the first SPS (type 7) and the first PPS (type 8), length-prefixed; later repeats
  // are ignored.
  auto take_headers = [&](const uint8_t* data, size_t size) {
    for (const auto& unit : AnnexBUnits(data, size)) {
      if (unit.empty()) continue;
      if ((unit[0] & 0x1F) == 7 && sps.empty()) sps = PrefixedUnit(unit);
      if ((unit[0] & 0x1F) == 8 && pps.empty()) pps = PrefixedUnit(unit);
    }
  };
  if (context->extradata_size > 0) take_headers(context->extradata, context->extradata_size);

  FramePtr picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = options.width;
  picture->height = options.height;
  av_frame_get_buffer(picture.get(), 0);
  PacketPtr packet(av_packet_alloc());

  // Drains every packet the encoder has ready; each becomes one EncodedFrame, keyed by the
  // packet's key flag.
  auto collect = [&]() {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      EncodedFrame frame;
      frame.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // Inline-header case: the first packet that carries an SPS also supplies the PPS.
      if (sps.empty()) take_headers(packet->data, static_cast<size_t>(packet->size));
      const auto units = AnnexBUnits(packet->data, static_cast<size_t>(packet->size));
      for (size_t n = 0; n < units.size(); ++n) {
        // Encoder SEI units (type 6) are dropped unless asked for.
        if (!options.keep_encoder_sei && !units[n].empty() && (units[n][0] & 0x1F) == 6) continue;
        if (options.annexb) {
          // The first unit of a frame always gets 00 00 00 01; later units get the 3-byte 00 00 01
          // (kLong + 1) when short start codes are requested.
          const bool long_code = frame.bytes.empty() || !options.short_start_codes;
          static const uint8_t kLong[4] = {0, 0, 0, 1};
          frame.bytes.insert(frame.bytes.end(), long_code ? kLong : kLong + 1, kLong + 4);
          frame.bytes.insert(frame.bytes.end(), units[n].begin(), units[n].end());
        } else {
          // Otherwise each unit gets a 4-byte length, as in MP4 samples.
          AppendWithLength(units[n], &frame.bytes);
        }
      }
      stream.frames.push_back(std::move(frame));
      // The packet is unreferenced before it is reused by the next receive call.
      av_packet_unref(packet.get());
    }
  };

  for (int i = 0; i < frame_count; ++i) {
    av_frame_make_writable(picture.get());
    for (int y = 0; y < options.height; ++y) {
      uint8_t* row = picture->data[0] + y * picture->linesize[0];
      for (int x = 0; x < options.width; ++x) {
        // The luma ramp shifts with i, and a 16x16 checker flips each picture, so every picture
        // differs and the encoder has real content to code.
        row[x] = static_cast<uint8_t>((x * 3 + y * 2 + i * 5) ^ ((x / 16 + y / 16 + i) & 1 ? 0x40 : 0));
      }
    }
    // Planes 1 and 2 are chroma at half width and height (4:2:0), with values 128 - 16 + 0..31,
    // that is 112..143.
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < options.height / 2; ++y) {
        uint8_t* row = picture->data[p] + y * picture->linesize[p];
        for (int x = 0; x < options.width / 2; ++x) {
          row[x] = static_cast<uint8_t>(128 + ((x + y * p + i) % 32) - 16);
        }
      }
    }
    picture->pts = i;
    avcodec_send_frame(context.get(), picture.get());
    collect();
  }
  // A null frame starts the flush, and the last collect drains the delayed packets.
  avcodec_send_frame(context.get(), nullptr);
  collect();

  // If no SPS was found the record comes back empty, which the next check reports.
  stream.avcc = castvault::BuildAvcDecoderConfig(sps.data(), static_cast<uint32_t>(sps.size()),
                                                 pps.data(), static_cast<uint32_t>(pps.size()));
  EXPECT_FALSE(stream.avcc.empty());
  EXPECT_EQ(static_cast<int>(stream.frames.size()), frame_count);
  return stream;
}

// Encodes a 440 Hz sine at amplitude 0.3 as planar float and returns up to frame_count AAC
// packets, each as raw bytes. The bit rate is 64000 per channel.
std::vector<std::vector<uint8_t>> EncodeAac(int sample_rate, int channels, int frame_count) {
  std::vector<std::vector<uint8_t>> frames;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) {
    ADD_FAILURE() << "libavcodec has no aac encoder";
    return frames;
  }
  CodecPtr context(avcodec_alloc_context3(codec));
  context->sample_rate = sample_rate;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&context->ch_layout, channels);
  context->bit_rate = 64000 * channels;
  context->time_base = AVRational{1, sample_rate};
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    ADD_FAILURE() << "aac does not open";
    return frames;
  }
  FramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = context->frame_size;
  av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
  frame->sample_rate = sample_rate;
  av_frame_get_buffer(frame.get(), 0);
  PacketPtr packet(av_packet_alloc());
  int64_t sample = 0;
  // The encoder holds some input before its first packet, so more frames than outputs may be
  // needed. The guard caps the loop at frame_count + 16 rounds, and the EXPECT below reports any
  // shortfall.
  for (int guard = 0; static_cast<int>(frames.size()) < frame_count && guard < frame_count + 16;
       ++guard) {
    av_frame_make_writable(frame.get());
    for (int c = 0; c < channels; ++c) {
      float* data = reinterpret_cast<float*>(frame->data[c]);
      for (int n = 0; n < frame->nb_samples; ++n) {
        // The phase uses the running sample count, so the sine continues across frame boundaries.
        data[n] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (sample + n) / sample_rate));
      }
    }
    // Time base 1/sample_rate makes pts a sample count.
    frame->pts = sample;
    sample += frame->nb_samples;
    avcodec_send_frame(context.get(), frame.get());
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      // Packets beyond frame_count are read and discarded so the encoder keeps accepting input.
      if (static_cast<int>(frames.size()) < frame_count) {
        frames.emplace_back(packet->data, packet->data + packet->size);
      }
      av_packet_unref(packet.get());
    }
  }
  EXPECT_EQ(static_cast<int>(frames.size()), frame_count);
  return frames;
}

// MakeFramePacket leaves size at 0, so it is set here to the copied byte count; pts and dts are in
// ms.
std::shared_ptr<FramePacket> MakePacket(const std::vector<uint8_t>& bytes, int64_t pts_ms,
                                        int64_t dts_ms, bool key) {
  std::shared_ptr<FramePacket> packet = MakeFramePacket(static_cast<int>(bytes.size()));
  packet->size = static_cast<int32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->pts = pts_ms;
  packet->dts = dts_ms;
  packet->keyframe = key;
  return packet;
}

// Wraps a packet with the stream details the muxer reads: media type, first frame pts and index.
castvault::StampedPacket Stamp(std::shared_ptr<FramePacket> packet, int media_type,
                               int64_t first_frame_pts, int index) {
  castvault::StampedPacket stamped;
  stamped.packet = std::move(packet);
  stamped.media_type = media_type;
  stamped.first_frame_pts = first_frame_pts;
  stamped.index = index;
  return stamped;
}

// Builds record parameters with both tracks enabled at a fixed 30 fps. The avcC bytes are copied
// into an av_mallocz buffer only when the stream has one; otherwise extradata is left as
// constructed.
std::shared_ptr<castvault::Mp4RecordParams> MakeParams(const H264Stream& video, int width,
                                                       int height, int sample_rate, int channels,
                                                       EncodeCommon::ILog* log,
                                                       const std::string& user_text,
                                                       const std::string& sec_text) {
  auto params = std::make_shared<castvault::Mp4RecordParams>();
  params->width = width;
  params->height = height;
  params->fps = 30;
  params->sample_rate = sample_rate;
  params->channels = channels;
  params->has_video = true;
  params->has_audio = true;
  params->log = log;
  if (!video.avcc.empty()) {
    params->extradata = static_cast<uint8_t*>(av_mallocz(video.avcc.size()));
    std::memcpy(params->extradata, video.avcc.data(), video.avcc.size());
    params->extradata_size = static_cast<int32_t>(video.avcc.size());
  }
  params->user_text = user_text;
  params->sec_text = sec_text;
  return params;
}

// Splits a sample of 4-byte big-endian lengths and units. 00 00 00 02 65 88 gives one unit of type
// 0x65 & 0x1F = 5. A zero length, an overrun or leftover bytes make the whole result empty, so a
// malformed sample reads as having no units.
std::vector<Unit> LengthPrefixedUnits(const std::vector<uint8_t>& sample) {
  std::vector<Unit> units;
  size_t pos = 0;
  while (pos + 4 <= sample.size()) {
    size_t length = (size_t{sample[pos]} << 24) | (size_t{sample[pos + 1]} << 16) |
                    (size_t{sample[pos + 2]} << 8) | sample[pos + 3];
    pos += 4;
    // Comparing against size - pos avoids overflow in pos + length.
    if (length == 0 || length > sample.size() - pos) return {};
    Unit unit;
    unit.type = sample[pos] & 0x1F;
    unit.bytes.assign(sample.begin() + static_cast<long>(pos),
                      sample.begin() + static_cast<long>(pos + length));
    units.push_back(std::move(unit));
    pos += length;
  }
  if (pos != sample.size()) return {};
  return units;
}

// Annex B frames are split on start codes; an empty unit gets type -1.
std::vector<Unit> FrameUnits(const EncodedFrame& frame, bool annexb) {
  if (!annexb) return LengthPrefixedUnits(frame.bytes);
  std::vector<Unit> units;
  for (auto& bytes : AnnexBUnits(frame.bytes.data(), frame.bytes.size())) {
    Unit unit;
    unit.type = bytes.empty() ? -1 : (bytes[0] & 0x1F);
    unit.bytes = std::move(bytes);
    units.push_back(std::move(unit));
  }
  return units;
}

// Looks for a user-data-unregistered SEI message (payload type 5) whose first 16 bytes equal
// kUuid, and returns the rest as text, less one trailing NUL. Emulation prevention bytes are
// removed first, from the byte after the NAL header.
bool SignatureText(const Unit& unit, std::string* text) {
  static const uint8_t kUuid[16] = {0x29, 0x7e, 0x99, 0x27, 0xd5, 0xe8, 0x1b, 0x6e,
                                    0x51, 0x94, 0x84, 0x77, 0x8b, 0xbf, 0xa3, 0xa2};
  if (unit.type != 6) return false;
  std::vector<uint8_t> rbsp;
  int zeros = 0;
  for (size_t i = 1; i < unit.bytes.size(); ++i) {
    if (zeros == 2 && unit.bytes[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(unit.bytes[i]);
    // The zero run is capped at 2, and after a dropped 03 it restarts from 0, so 00 00 03 00 00 03
    // gives 00 00 00 00.
    zeros = unit.bytes[i] == 0 ? std::min(zeros + 1, 2) : 0;
  }
  size_t pos = 0;
  // Each message needs at least a type byte and a size byte; 0x80 is the trailing-bits byte that
  // ends the list.
  while (pos + 2 <= rbsp.size() && rbsp[pos] != 0x80) {
    size_t type = 0, size = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) type += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    type += rbsp[pos++];
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) size += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    size += rbsp[pos++];
    // A payload that runs past the unit ends the search with false.
    if (size > rbsp.size() - pos) return false;
    if (type == 5 && size >= 16 && std::equal(kUuid, kUuid + 16, rbsp.begin() + static_cast<long>(pos))) {
      const char* begin = reinterpret_cast<const char*>(rbsp.data() + pos + 16);
      size_t length = size - 16;
      if (length > 0 && begin[length - 1] == '\0') --length;
      text->assign(begin, length);
      return true;
    }
    pos += size;
  }
  return false;
}

// Copies the samples of one stream, in file order.
std::vector<Sample> FileContents::Stream(int index) const {
  std::vector<Sample> out;
  for (const Sample& sample : samples) {
    if (sample.stream == index) out.push_back(sample);
  }
  return out;
}

// Opens a file with libavformat and records each stream's extradata, sample rate and channel
// count, indexed by stream. It then reads every packet with its times in stream ticks and in
// seconds. readable is set only after the read loop, so a file that does not open leaves it at its
// initial value.
FileContents ReadFile(const std::string& path) {
  FileContents contents;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return contents;
  std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    contents.extradata.emplace_back(par->extradata, par->extradata + par->extradata_size);
    contents.sample_rates.push_back(par->sample_rate);
    contents.channels.push_back(par->ch_layout.nb_channels);
  }
  PacketPtr packet(av_packet_alloc());
  // The loop ends at end of file or on any read error alike.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    Sample sample;
    sample.stream = packet->stream_index;
    sample.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const AVRational tb = input->streams[packet->stream_index]->time_base;
    sample.pts = packet->pts;
    sample.dts = packet->dts;
    // Seconds are ticks times the stream time base: pts 3000 at 1/90000 is about 0.033 s.
    sample.pts_s = packet->pts * av_q2d(tb);
    sample.dts_s = packet->dts * av_q2d(tb);
    sample.pos = packet->pos;
    sample.bytes.assign(packet->data, packet->data + packet->size);
    contents.samples.push_back(std::move(sample));
    av_packet_unref(packet.get());
  }
  contents.readable = true;
  return contents;
}

// Lists the top-level box types of an ISO media file in order, from each 32-bit big-endian size
// and four-character type. A size of 1 means a 64-bit size follows; a size of 0 means the box runs
// to the end, so the walk stops after naming it.
std::vector<std::string> TopLevelBoxes(const std::string& path) {
  std::vector<std::string> boxes;
  std::ifstream file(path, std::ios::binary);
  if (!file) return boxes;  // no file (yet)
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 0) return boxes;
  const uint64_t size = static_cast<uint64_t>(end);
  uint64_t pos = 0;
  while (pos + 8 <= size) {
    file.seekg(static_cast<std::streamoff>(pos));
    uint8_t header[16];
    if (!file.read(reinterpret_cast<char*>(header), 8)) break;
    uint64_t box = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) |
                   (uint64_t{header[2]} << 8) | header[3];
    boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
    if (box == 1) {
      file.read(reinterpret_cast<char*>(header + 8), 8);
      box = 0;
      for (int i = 8; i < 16; ++i) box = (box << 8) | header[i];
    } else if (box == 0) {
      break;
    }
    // A size below 8 cannot move past its own header, so the walk stops instead of looping.
    if (box < 8) break;
    // An ftyp box of size 0x20 moves the walk to byte 32.
    pos += box;
  }
  return boxes;
}

// Formats into 2048 bytes, so longer text is cut to 2047 characters. The lock is taken only to
// append, and the caller gets the formatted text back.
std::string CaptureLog::Log(int level, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.emplace_back(level, buffer);
  return buffer;
}

// Returns a copy under the lock, so a caller can inspect lines while other threads keep logging.
std::vector<std::pair<int, std::string>> CaptureLog::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

// Counts lines whose text matches exactly, whatever their level.
int CaptureLog::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int n = 0;
  for (const auto& line : m_lines) n += line.second == text ? 1 : 0;
  return n;
}

}  // namespace mp4test
