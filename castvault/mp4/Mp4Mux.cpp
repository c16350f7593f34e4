#include "mp4/Mp4Mux.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "Mp4RecordParams.h"
#include "cache/FilePath.h"
#include "platform/Platform.h"
#include "mp4/FileStream.h"
#include "mp4/Mp4Finish.h"
#include "mp4/NalUnits.h"
#include "mp4/SeiUserData.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace castvault {

namespace {

constexpr AVRational kMillisecond = {1, 1000};
// The repair step for an audio dts that does not move forward: one AAC frame
// in whole milliseconds, rounded down (23 ms at 44100 Hz, 21 ms at 48000 Hz),
// so that a repaired timeline never runs ahead of the samples it holds.
constexpr int64_t kAudioDtsStepMs = 23;  // when the sample rate is unknown
constexpr int kAacFrameSamples = 1024;  // one AAC LC frame

// Big-endian bit writer for the AudioSpecificConfig.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (m_used == 0) m_bytes.push_back(0);
      if ((value >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_used);
      m_used = (m_used + 1) % 8;
    }
  }
  std::vector<uint8_t> Bytes() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
  int m_used = 0;  // bits used in the last byte
};

// A packet whose bytes are still in Annex B form although the writer has not
// taken the stream for Annex B: it begins with a start code and is no valid
// sequence of 4-byte lengths.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsAnnexBPacket(const uint8_t* data, size_t size) {
  if (!StartsWithStartCode(data, size)) return false;
  std::vector<NalUnit> units;
  return !SplitLengthPrefixed(data, size, &units);
}

}  // namespace

std::vector<uint8_t> MakeAudioSpecificConfig(int sample_rate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  BitWriter bits;
  bits.Put(2, 5);  // audioObjectType: AAC LC
  int index = -1;
  for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  if (index >= 0) {
    bits.Put(static_cast<uint32_t>(index), 4);
  } else {
    bits.Put(0xF, 4);
    bits.Put(static_cast<uint32_t>(sample_rate > 0 ? sample_rate : 0) & 0xFFFFFF, 24);
  }
  int config = 0;
  if (channels >= 1 && channels <= 6) config = channels;
  if (channels == 8) config = 7;
  bits.Put(static_cast<uint32_t>(config), 4);
  bits.Put(0, 3);      // GASpecificConfig: frameLengthFlag, dependsOnCoreCoder, extensionFlag
  bits.Put(0x2B7, 11);  // syncExtensionType
  bits.Put(5, 5);       // extensionAudioObjectType: SBR
  bits.Put(0, 1);       // sbrPresentFlag
  return bits.Bytes();  // the last byte is padded with zero bits
}

void RescaleTimestamps(AVPacket* packet, AVRational from, AVRational to) {
  if (packet->pts != AV_NOPTS_VALUE) packet->pts = av_rescale_q(packet->pts, from, to);
  if (packet->dts != AV_NOPTS_VALUE) packet->dts = av_rescale_q(packet->dts, from, to);
}

Mp4Mux::Mp4Mux() = default;

Mp4Mux::~Mp4Mux() { Release(/*log=*/false); }

int64_t Mp4Mux::PlainIndexBound(int64_t samples) const {
  // An index holds per sample at most: a time (stts) and an offset (ctts)
  // of 8 bytes each, a size, a sync entry, a chunk of its own (stsc 12,
  // co64 8) and a group entry: 53 bytes, counted as 64; everything else
  // (headers, sample descriptions, the writer's name: about 2 kB) fits
  // 16 KiB beside twice the decoder configuration.
  const int64_t config = m_params && m_params->extradata_size > 0 ? m_params->extradata_size : 0;
  return (int64_t{16} << 10) + 2 * config + 64 * std::max<int64_t>(samples, 0);
}

bool Mp4Mux::MarkPlainRoom(int64_t room) {
  // libavformat leaves the room unwritten until the close: a free box
  // header makes it one, whatever happens before then. The room lies right
  // behind the ftyp, the first box.
  AVIOContext* pb = m_formatCtx->pb;
  avio_flush(pb);
  uint8_t head[8];
  if (!m_file || !m_file->ReadAt(head, sizeof(head), 0) || std::memcmp(head + 4, "ftyp", 4) != 0) {
    return false;
  }
  const int64_t at = (int64_t{head[0]} << 24) | (int64_t{head[1]} << 16) | (int64_t{head[2]} << 8) | head[3];
  const int64_t end = avio_tell(pb);
  if (at < 8 || at + room > end || room > UINT32_MAX) return false;
  if (avio_seek(pb, at, SEEK_SET) < 0) return false;
  avio_wb32(pb, static_cast<uint32_t>(room));
  avio_write(pb, reinterpret_cast<const unsigned char*>("free"), 4);
  if (avio_seek(pb, end, SEEK_SET) < 0) return false;
  avio_flush(pb);
  m_plainRoom = room;
  return pb->error == 0;
}

int Mp4Mux::Init(std::shared_ptr<Mp4RecordParams> params, const std::string& path,
                 EncodeCommon::ILog* log, Mp4FileOptions options) {
  if (m_formatCtx) Close();
  m_params = std::move(params);
  m_log = log ? log : (m_params ? m_params->log : nullptr);
  if (!m_params) {
    m_state = -1;
    return -1;
  }
  m_sei = std::make_unique<SeiUserData>(m_params->user_text, m_params->sec_text);
  m_path = path;
  m_writePath = path;
  m_unfinishedName = options.unfinished_name;
  m_ownerNamesFile = options.owner_names_file;
  m_crashSafe = options.crash_safe;
  m_requireVideo = options.require_video;
  m_roomBytes = options.index_room_bytes;
  m_expectedSamples = options.expected_samples;
  m_plainRoom = 0;
  m_syncedBytes = 0;
  m_reveals = 0;
  m_renamed = false;
  m_abandonFinish = false;
  m_state = InitFile(path);
  return m_state;
}

int Mp4Mux::InitFile(const std::string& path) {
  // A file this open created and then could not start (no header written) is
  // removed again: nothing is left at 0 bytes beside the error report.
  bool created = false;
  auto fail = [&]() {
    if (created) {
      DropContext();
      m_file.reset();
      m_videoStream = nullptr;
      m_audioStream = nullptr;
      if (m_crashSafe) {
        platform::Files().Remove(m_partialPath);
      } else {
        RemovePlainFile();
      }
    }
    return -1;
  };
  if (m_log) m_log->Log(3, "[mp4] Mp4Mux Init file");
  if (!m_crashSafe && m_unfinishedName) {
    // Written under its unfinished name: the path gets the finished file.
    std::wstring final_path;
    m_writePath = platform::WideToUtf8(ClipWritePath(platform::Utf8ToWide(path), &final_path));
    m_path = platform::WideToUtf8(final_path);
  }
  AVFormatContext* context = nullptr;
  // The context's URL is the name written: the "faststart" move reads the
  // file back by it.
  if (avformat_alloc_output_context2(&context, nullptr, nullptr, (m_crashSafe ? path : m_writePath).c_str()) < 0 ||
      !context) {
    if (m_log) m_log->Log(4, "[mp4] Cannot alloc output file context.");
    return -1;
  }
  m_formatCtx.reset(context);
  if (m_log) m_log->Log(3, "[mp4] alloc output finish %p %s.", static_cast<void*>(context), path.c_str());

  if (context->oformat->flags & AVFMT_NOFILE) {
    m_crashSafe = false;  // a muxer without a file of its own has nothing to sync
  } else if (m_crashSafe) {
    // Written beside its path until its first fragment is synced, then
    // renamed: whatever is at the path plays.
    // The file is written beside what the path names: a symbolic link is
    // followed (the rename replaces its target, not the link), and anything
    // but a regular file (a folder, a device) is refused, as the rename
    // could not or should not replace it.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
      if (!S_ISREG(existing.st_mode)) {
        if (m_log) m_log->Log(4, "[mp4] output file open failed.");
        return -1;
      }
      if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        m_path = resolved;
        std::free(resolved);
      }
    } else if (struct stat link {}; ::lstat(path.c_str(), &link) == 0) {
      if (m_log) m_log->Log(4, "[mp4] output file open failed.");  // a link to nothing
      return -1;
    }
    m_partialPath = PartialPath(m_path);
    m_file = platform::Files().Open(m_partialPath, platform::OpenMode::kCreate);
    if (!m_file) {
      if (m_log) m_log->Log(4, "[mp4] output file open failed.");
      return -1;
    }
    created = true;
    // Held while the file is written: castvault-verify --finish keeps off.
    m_file->TryLock();
    m_sink = std::make_unique<FragmentedFileSink>();
    constexpr int kBufferSize = 256 << 10;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    AVIOContext* avio = buffer ? avio_alloc_context(buffer, kBufferSize, /*write_flag=*/1, m_sink.get(), nullptr,
                                                    &FragmentedFileSink::WritePacket, &FragmentedFileSink::Seek)
                               : nullptr;
    if (!avio) av_free(buffer);
    m_avio.reset(avio);
    if (!m_avio || !m_sink->Begin(m_file.get(), m_roomBytes, "castvault " CASTVAULT_VERSION)) {
      if (m_log) m_log->Log(4, "[mp4] output file open failed.");
      return fail();
    }
    m_syncedBytes = m_sink->file_size();
    context->pb = m_avio.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (m_log) m_log->Log(3, "[mp4] avio_open finish");
  } else {
    m_file = platform::Files().Open(m_writePath, platform::OpenMode::kCreate);
    if (!m_file) {
      if (m_log) m_log->Log(4, "[mp4] output file open failed.");
      return -1;
    }
    created = true;
    m_plainStream = MakeFileStream(m_file.get(), /*writable=*/true);
    if (!m_plainStream) {
      if (m_log) m_log->Log(4, "[mp4] output file open failed.");
      return fail();
    }
    context->pb = m_plainStream.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The "faststart" move reads the file back by its name.
    UseFileLayer(context);
    if (m_log) m_log->Log(3, "[mp4] avio_open finish");
  }

  for (int i = 0; i < 2; ++i) {
    if (i == m_videoIndex && CreateVideoStream() < 0) return fail();
    if (i == m_audioIndex && CreateAudioStream() < 0) return fail();
  }

  AVDictionary* options = nullptr;
  // A plain file that knows roughly how many samples it will hold keeps room
  // for its index after the ftyp: the close writes the index there instead
  // of moving the whole file behind it ("faststart").
  struct stat target {};
  const bool regular_file = ::stat(m_writePath.c_str(), &target) == 0 && S_ISREG(target.st_mode);
  const int64_t room = !m_crashSafe && m_expectedSamples > 0 && regular_file && context->pb
                           ? PlainIndexBound(m_expectedSamples) + 8  // and a free box for the rest
                           : 0;
  // The file names its writer. A crash-safe file's index passes through our
  // byte layer, which names us in libavformat's item list; a plain file's
  // index is written by libavformat alone, which names itself there whatever
  // is set, so its metadata goes in as keyed entries (use_metadata_tags).
  av_dict_set(&options, "movflags",
              m_crashSafe ? "frag_keyframe+delay_moov+default_base_moof+skip_trailer"
              : room > 0  ? "use_metadata_tags"
                          : "faststart+use_metadata_tags",
              0);
  if (room > 0) av_dict_set_int(&options, "moov_size", room, 0);
  const int result = avformat_write_header(context, &options);
  // A libavformat that does not know the option leaves it untaken: no room
  // is kept, and the index goes after the samples (it can no longer be
  // moved to the front: that had to be asked for before the header).
  const bool room_kept = room > 0 && !av_dict_get(options, "moov_size", nullptr, 0);
  av_dict_free(&options);
  if (result < 0) {
    if (m_log) m_log->Log(4, "Cannot write header to file.");
    return fail();
  }
  if (room_kept && !MarkPlainRoom(room)) {
    if (m_log) m_log->Log(4, "Cannot write header to file.");
    return fail();
  }
  if (m_crashSafe && !SyncFragments()) {
    if (m_log) m_log->Log(4, "Cannot write header to file.");
    return fail();
  }
  if (m_log) m_log->Log(3, "[mp4] write mp4 header finish.");
  // The file names its writer. Writing the header sets libavformat's own
  // name; the index, written later, takes this one.
  av_dict_set(&context->metadata, "encoder", "castvault " CASTVAULT_VERSION, 0);

  m_sei->SetFilter(av_bsf_get_by_name("h264_metadata"));
  m_AudioLastDts = 0;
  m_audioDtsSet = false;
  m_audioSamples = 0;
  m_videoSamples = 0;
  const int fps = static_cast<int>(m_params->fps);
  const int sample_rate = static_cast<int>(m_params->sample_rate);
  m_videoFrameDuration = fps > 0 ? av_rescale_q(1, AVRational{1, fps}, m_videoStream->time_base) : 0;
  m_audioDtsStepMs = sample_rate > 0 ? std::max<int64_t>(1, int64_t{kAacFrameSamples} * 1000 / sample_rate)
                                     : kAudioDtsStepMs;
  m_audioFrameDuration =
      sample_rate > 0
          ? av_rescale_q(kAacFrameSamples, AVRational{1, sample_rate}, m_audioStream->time_base)
          : 0;
  return 1;
}

int Mp4Mux::CreateVideoStream() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    if (m_log) m_log->Log(4, "[mp4] Cannot find any encoder.");
    return -1;
  }
  AVStream* stream = avformat_new_stream(m_formatCtx.get(), nullptr);
  CodecContextPtr codec_context(avcodec_alloc_context3(codec));
  if (!stream || !codec_context) {
    if (m_log) m_log->Log(4, "[mp4] Cannot create the video stream.");
    return -1;
  }
  codec_context->codec_type = AVMEDIA_TYPE_VIDEO;
  codec_context->codec_id = AV_CODEC_ID_H264;
  codec_context->width = static_cast<int>(m_params->width);
  codec_context->height = static_cast<int>(m_params->height);
  codec_context->pix_fmt = AV_PIX_FMT_YUV420P;
  // The configured rate: the muxer's bit-rate box (btrt) and players read it.
  codec_context->bit_rate = m_params->video_bitrate > 0 ? m_params->video_bitrate : 0;
  stream->time_base = AVRational{1, static_cast<int>(m_params->fps)};
  codec_context->time_base = stream->time_base;
  if (m_log) m_log->Log(3, "[mp4] create video codec");

  if (m_params->extradata && m_params->extradata_size > 0) {
    const size_t size = static_cast<size_t>(m_params->extradata_size);
    codec_context->extradata =
        static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec_context->extradata) {
      if (m_log) m_log->Log(4, "[mp4] Cannot create the video stream.");
      return -1;
    }
    std::memcpy(codec_context->extradata, m_params->extradata, size);
    codec_context->extradata_size = m_params->extradata_size;
  }
  m_videoStream = stream;
  av_dict_set(&stream->metadata, "language", m_params->language.c_str(), 0);
  if (avcodec_parameters_from_context(stream->codecpar, codec_context.get()) < 0) {
    if (m_log) m_log->Log(4, "[mp4] Cannot create the video stream.");
    return -1;
  }
  return 1;
}

int Mp4Mux::CreateAudioStream() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) {
    if (m_log) m_log->Log(4, "[mp4] Cannot find any audio encoder.");
    return -1;
  }
  if (m_log) m_log->Log(3, "[mp4] create audio codec");
  AVStream* stream = avformat_new_stream(m_formatCtx.get(), nullptr);
  CodecContextPtr codec_context(avcodec_alloc_context3(codec));
  if (!stream || !codec_context) {
    if (m_log) m_log->Log(4, "[mp4] Cannot create the audio stream.");
    return -1;
  }
  const int sample_rate = static_cast<int>(m_params->sample_rate);
  codec_context->codec_type = AVMEDIA_TYPE_AUDIO;
  codec_context->codec_id = AV_CODEC_ID_AAC;
  codec_context->sample_fmt =
      (codec->sample_fmts && codec->sample_fmts[0] != AV_SAMPLE_FMT_NONE) ? codec->sample_fmts[0]
                                                                          : AV_SAMPLE_FMT_FLTP;
  codec_context->sample_rate = sample_rate;
  av_channel_layout_default(&codec_context->ch_layout, m_params->channels);
  codec_context->frame_size = kAacFrameSamples;
  codec_context->bit_rate = m_params->audio_bitrate > 0 ? m_params->audio_bitrate : 0;
  m_audioStream = stream;
  av_dict_set(&stream->metadata, "language", m_params->language.c_str(), 0);
  stream->time_base = AVRational{1, sample_rate};
  codec_context->time_base = stream->time_base;

  const std::vector<uint8_t> config = MakeAudioSpecificConfig(sample_rate, m_params->channels);
  codec_context->extradata =
      static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!codec_context->extradata) {
    if (m_log) m_log->Log(4, "[mp4] Cannot create the audio stream.");
    return -1;
  }
  std::memcpy(codec_context->extradata, config.data(), config.size());
  codec_context->extradata_size = static_cast<int>(config.size());

  if (avcodec_parameters_from_context(stream->codecpar, codec_context.get()) < 0) {
    if (m_log) m_log->Log(4, "[mp4] Cannot create the audio stream.");
    return -1;
  }
  return 1;
}

int Mp4Mux::WriteVideo(const StampedPacket& stamped) {
  if (!m_formatCtx || !m_videoStream || m_state != 1) return -1;
  if (!stamped.packet) return 1;
  const FramePacket& frame = *stamped.packet;
  const int64_t first_frame_pts = stamped.first_frame_pts;
  const uint8_t* data = frame.data;
  size_t size = frame.size > 0 ? static_cast<size_t>(frame.size) : 0;

  PacketPtr packet = MakePacket();
  if (!packet) return 1;
  packet->stream_index = m_videoIndex;
  packet->pts = frame.pts - first_frame_pts;
  packet->dts = frame.dts - first_frame_pts;
  RescaleTimestamps(packet.get(), kMillisecond, m_videoStream->time_base);
  // One frame interval: the muxer takes the others from the dts steps, this
  // one only for the last sample, which would otherwise end the track early.
  packet->duration = m_videoFrameDuration;

  if (!m_videoChecked) {
    m_videoChecked = true;
    if (size > 3 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
      m_annexB = true;
      av_log(m_formatCtx.get(), AV_LOG_INFO, "========== video format is AVC_ANNEX_B\n");
    }
  }

  // Start codes become lengths in a private copy; the shared bytes are only
  // read. A packet shorter than 4 bytes is never rewritten.
  std::vector<uint8_t> converted;
  if (size >= 4 && (m_annexB || IsAnnexBPacket(data, size))) {
    converted = AnnexBToLengthPrefixed(data, size);
    data = converted.data();
    size = converted.size();
  }
  // Not reference-counted: libavformat copies the bytes it keeps.
  packet->data = const_cast<uint8_t*>(data);
  packet->size = static_cast<int>(size);

  bool usable = true;
  if (!frame.keyframe) {
    usable = Write(packet.get(), /*video=*/true, frame, frame.dts, first_frame_pts);
  } else {
    packet->flags |= AV_PKT_FLAG_KEY;
    PacketPtr out = MakePacket();
    if (!out) return 1;
    av_packet_copy_props(out.get(), packet.get());
    m_sei->Push(packet.get());
    av_log(m_formatCtx.get(), AV_LOG_INFO, "========== packet write video sei pts %d\n",
           static_cast<int>(out->pts));
    const int result = m_sei->Apply(packet.get(), out.get(), m_videoStream->codecpar);
    if (result != 0) {
      // The pictures after it depend on it: it is written as it came, without
      // a signature, and stays out of the chain (the next key frame signs as
      // if it had not come).
      if (m_log) {
        char text[1024] = {0};
        av_strerror(result, text, sizeof(text));
        m_log->Log(4,
                   "[mp4] key frame written unsigned, signing failed %d %s[pts:%" PRId64
                   ",dts:%" PRId64 ",FirstFramePTS:%" PRId64 "]",
                   result, text, frame.pts, frame.dts, first_frame_pts);
      }
      usable = Write(packet.get(), /*video=*/true, frame, frame.dts, first_frame_pts);
    } else {
      ++m_seiCount;
      av_log(m_formatCtx.get(), AV_LOG_INFO, "========== packet write video sei end count %d\n",
             m_seiCount);
      usable = Write(out.get(), /*video=*/true, frame, frame.dts, first_frame_pts);
    }
  }
  if (!usable) return -1;
  ++m_videoStream->nb_frames;
  return 1;
}

int Mp4Mux::WriteAudio(const StampedPacket& stamped) {
  if (!m_formatCtx || !m_audioStream || m_state != 1) return -1;
  if (!stamped.packet) return 1;
  const FramePacket& frame = *stamped.packet;
  const int64_t first_frame_pts = stamped.first_frame_pts;

  PacketPtr packet = MakePacket();
  if (!packet) return 1;
  packet->stream_index = m_audioIndex;
  packet->data = frame.data;  // not reference-counted: libavformat copies it
  packet->size = frame.size > 0 ? frame.size : 0;
  // The recorder's rule for audio: dts = pts.
  int64_t pts = frame.pts - first_frame_pts;
  int64_t dts = pts;
  bool repaired = false;
  // The file cannot hold two audio samples at one time either (libavformat
  // refuses the second): an equal dts after the first is repaired as well.
  if (dts < m_AudioLastDts || (m_audioDtsSet && dts == m_AudioLastDts)) {
    if (m_log) {
      m_log->Log(4,
                 "====m_AudioLastDts > out_pkt->dts====[out_dts:%" PRId64 ",pkt_dts:%" PRId64
                 ",FirstFramePTS:%" PRId64 "]",
                 dts, frame.pts, first_frame_pts);
    }
    dts = m_AudioLastDts + m_audioDtsStepMs;
    pts = dts;
    repaired = true;
  }
  m_AudioLastDts = dts;
  m_audioDtsSet = true;
  packet->pts = pts;
  packet->dts = dts;
  RescaleTimestamps(packet.get(), kMillisecond, m_audioStream->time_base);
  // A packet that knows its time in samples (and agrees with its ms) is
  // placed by it: frames then follow each other by exactly their samples.
  const int sample_rate = static_cast<int>(m_params->sample_rate);
  if (!repaired && sample_rate > 0 && frame.pts_samples != FramePacket::kNoSamples &&
      std::llabs(av_rescale(frame.pts_samples, 1000, sample_rate) - frame.pts) <= 1) {
    const AVRational samples = {1, sample_rate};
    const int64_t origin = av_rescale(first_frame_pts, sample_rate, 1000);
    packet->pts = av_rescale_q(frame.pts_samples - origin, samples, m_audioStream->time_base);
    packet->dts = packet->pts;
  }
  packet->duration = m_audioFrameDuration;
  if (!Write(packet.get(), /*video=*/false, frame, frame.pts, first_frame_pts)) return -1;
  ++m_audioStream->nb_frames;
  return 1;
}

bool Mp4Mux::Write(AVPacket* packet, bool video, const FramePacket& frame, int64_t dts_ms,
                   int64_t first_frame_pts) {
  const int result = av_interleaved_write_frame(m_formatCtx.get(), packet);
  if (result < 0) LogWriteError(video, result, frame, dts_ms, first_frame_pts);
  if (result >= 0) ++(video ? m_videoSamples : m_audioSamples);
  const bool failed = m_formatCtx->pb && m_formatCtx->pb->error < 0;
  if (m_crashSafe && (failed || !SyncFragments())) {
    // Full disk or I/O error: the file keeps its complete fragments.
    AbandonFragmentedFile(/*log=*/true);
    return false;
  }
  if (failed) {
    // The byte stream has failed (disk full, I/O error): the file is lost.
    m_state = -1;
    return false;
  }
  return true;
}

bool Mp4Mux::SyncFragments() {
  AVIOContext* pb = m_formatCtx->pb;
  if (!pb || !m_sink) return true;
  avio_flush(pb);
  if (pb->error < 0 || m_sink->failed()) return false;
  const int64_t end = m_sink->file_size();
  if (end == m_syncedBytes) return true;  // the muxer is still collecting a fragment
  // The fragment went out with its header typed `free`: once it is on the
  // disk, it is retyped `moof` (with the index's durations brought up to it)
  // and synced again. A power cut before that leaves a `free` tail.
  if (!m_file->Sync()) {
    if (m_log) m_log->Log(4, "[mp4] cannot sync the file: %s", std::strerror(errno));
    return false;
  }
  // Test seam: CASTVAULT_FRAGMENT_CRASH_BEFORE_REVEAL=n kills the process
  // (SIGKILL) once the n-th synced write of fragments is on the disk, before
  // it is revealed.
  static const char* const seam = std::getenv("CASTVAULT_FRAGMENT_CRASH_BEFORE_REVEAL");
  if (seam && m_sink->has_hidden() && ++m_reveals == std::atoi(seam)) ::raise(SIGKILL);
  const int64_t from = m_syncedBytes;
  if (!m_sink->Reveal() || !m_sink->UpdateDurations(static_cast<uint64_t>(from), static_cast<uint64_t>(end)) ||
      !m_file->Sync()) {
    if (m_log) m_log->Log(4, "[mp4] cannot sync the file: %s", std::strerror(errno));
    return false;
  }
  if (!m_renamed && m_sink->header_written()) {
    // The first fragment is on the disk: the file takes its name.
    if (!platform::Files().Rename(m_partialPath, m_path)) {
      if (m_log) m_log->Log(4, "[mp4] cannot rename %s: %s", m_partialPath.c_str(), std::strerror(errno));
      return false;
    }
    m_renamed = true;
    std::string error;
    if (!SyncParentDirectory(m_path, &error) && m_log) m_log->Log(4, "[mp4] %s", error.c_str());
  }
  m_syncedBytes = end;
  return true;
}

void Mp4Mux::DropContext() {
  if (m_formatCtx && (m_avio || m_plainStream)) m_formatCtx->pb = nullptr;  // ours, not the context's
  m_formatCtx.reset();
  m_avio.reset();
  m_plainStream.reset();
}

void Mp4Mux::AbandonFragmentedFile(bool log) {
  m_state = -1;
  // Closing hands over what the muxer still held; the cut below removes it.
  DropContext();
  m_videoStream = nullptr;
  m_audioStream = nullptr;
  bool cut = false;
  if (m_file) {
    cut = m_renamed && m_file->Truncate(static_cast<uint64_t>(m_syncedBytes));
    m_file->Sync();
    m_file.reset();
  }
  m_sink.reset();
  if (!m_renamed) {
    // Not one fragment complete: nothing that plays, nothing at the path.
    platform::Files().Remove(m_partialPath);
    if (log && m_log) m_log->Log(4, "[mp4] file given up before its first fragment, nothing kept");
    return;
  }
  if (log && m_log) {
    if (cut) {
      m_log->Log(4, "[mp4] file given up, kept up to its last complete fragment (%" PRId64 " bytes)",
                 m_syncedBytes);
    } else {
      m_log->Log(4, "[mp4] file given up, cannot cut it back to its last complete fragment");
    }
  }
}

void Mp4Mux::AbandonFinish() { m_abandonFinish = true; }

void Mp4Mux::RemovePlainFile() {
  // Never a device or anything else the writer did not make.
  if (IsRegularFile(m_writePath)) platform::Files().Remove(m_writePath);
}

bool Mp4Mux::MakePlainFileDurable(bool log) {
  // Everything libavformat wrote is handed over (its stream flushed by the
  // trailer); the file is synced before it takes its name, and the name
  // before the file is reported done.
  DropContext();
  if (!IsRegularFile(m_writePath)) {
    m_file.reset();  // a device or a pipe: nothing to sync or name
    return true;
  }
  const bool synced = m_file && m_file->Sync();
  m_file.reset();
  if (!synced) {
    if (log && m_log) m_log->Log(4, "[mp4] cannot sync the file, removed: %s: %s", m_writePath.c_str(), std::strerror(errno));
    RemovePlainFile();
    return false;
  }
  if (m_writePath != m_path && !platform::Files().Rename(m_writePath, m_path)) {
    if (log && m_log) {
      m_log->Log(4, "[mp4] cannot rename %s to %s, removed: %s", m_writePath.c_str(), m_path.c_str(), std::strerror(errno));
    }
    RemovePlainFile();
    return false;
  }
  std::string error;
  if (!m_ownerNamesFile && !platform::SyncParentDirectory(m_path, &error) && log && m_log) {
    m_log->Log(4, "[mp4] %s", error.c_str());
  }
  return true;
}

Mp4Mux::CloseResult Mp4Mux::FinishCrashSafe(bool log) {
  const int trailer = av_write_trailer(m_formatCtx.get());  // the last fragment
  if (trailer < 0 || !SyncFragments()) {
    if (log && m_log) {
      char text[1024] = {0};
      av_strerror(trailer < 0 ? trailer : AVERROR(EIO), text, sizeof(text));
      m_log->Log(4, "[mp4] write mp4 trailer failed %d %s", trailer, text);
    }
    AbandonFragmentedFile(log);
    if (!m_renamed) return CloseResult::kFailed;
    if (log && m_log) m_log->Log(4, "[mp4] Mp4Mux finish failed, the file stays fragmented (it plays): %s", m_path.c_str());
    return CloseResult::kFragmented;
  }
  if (!m_renamed) {
    // Nothing reached the file (no sample at all): there is no recording.
    AbandonFragmentedFile(log);
    return CloseResult::kFailed;
  }
  // Every fragment is in: the room says so, for a finish by castvault-verify.
  if (!m_sink->MarkClosed() || !m_file->Sync()) {
    if (log && m_log) m_log->Log(4, "[mp4] cannot mark the file closed: %s", std::strerror(errno));
  }
  DropContext();
  // The file stays open, and locked, through the finish.
  if (log && m_log) m_log->Log(3, "[mp4] Mp4Mux finishing");
  std::string error;
  FinishStats stats;
  FinishControl control;
  control.abandon = &m_abandonFinish;
  control.known = &m_sink->index();  // every fragment, as written: nothing to read back
  control.file = m_file.get();
  const FinishResult result = FinishInPlace(m_path, &error, &stats, control);
  m_sink.reset();
  m_file.reset();
  m_lastFinish = stats;
  if (result == FinishResult::kFinished) {
    if (log && m_log) {
      m_log->Log(3, "[mp4] Mp4Mux finished %s (index of %" PRId64 " bytes %s, %d fragments)", m_path.c_str(),
                 stats.index_bytes, stats.index_at_front ? "at the front" : "after the data", stats.fragments);
    }
    return CloseResult::kFinished;
  }
  if (log && m_log) {
    if (result == FinishResult::kAbandoned) {
      m_log->Log(4, "[mp4] Mp4Mux finish abandoned at teardown, the file stays fragmented (it plays): %s",
                 m_path.c_str());
    } else {
      m_log->Log(4, "[mp4] Mp4Mux finish failed, the file stays fragmented (it plays): %s: %s", m_path.c_str(),
                 error.c_str());
    }
  }
  return CloseResult::kFragmented;
}

void Mp4Mux::LogWriteError(bool video, int code, const FramePacket& frame, int64_t dts_ms,
                           int64_t first_frame_pts) {
  if (!m_log) return;
  char text[1024] = {0};
  av_strerror(code, text, sizeof(text));
  if (video) {
    m_log->Log(4,
               "===mp4 mux - write video stream err %d %s[pts:%" PRId64 ",dts:%" PRId64
               ",FirstFramePTS:%" PRId64 "]",
               code, text, frame.pts, dts_ms, first_frame_pts);
  } else {
    m_log->Log(4,
               "mp4 mux - write audio stream err %d %s[pts:%" PRId64 ",dts:%" PRId64
               ",FirstFramePTS:%" PRId64 "]",
               code, text, frame.pts, dts_ms, first_frame_pts);
  }
}

void Mp4Mux::WriteSilentAudio(bool log) {
  // The MP4 muxer leaves out a track without samples; one frame of silence
  // at time 0 keeps the audio stream (index 0) that the file declares.
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
  CodecContextPtr context(encoder ? avcodec_alloc_context3(encoder) : nullptr);
  const AVCodecParameters* par = m_audioStream->codecpar;
  if (!context) return;
  context->sample_rate = par->sample_rate;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->time_base = AVRational{1, par->sample_rate};
  if (av_channel_layout_copy(&context->ch_layout, &par->ch_layout) < 0) return;
  std::unique_ptr<AVFrame, FrameDeleter> silence(av_frame_alloc());
  PacketPtr packet = MakePacket();
  if (!silence || !packet || avcodec_open2(context.get(), encoder, nullptr) < 0) return;
  silence->format = context->sample_fmt;
  silence->nb_samples = context->frame_size;
  silence->sample_rate = context->sample_rate;
  if (av_channel_layout_copy(&silence->ch_layout, &context->ch_layout) < 0) return;
  if (av_frame_get_buffer(silence.get(), 0) < 0) return;
  av_samples_set_silence(silence->extended_data, 0, silence->nb_samples,
                         silence->ch_layout.nb_channels, context->sample_fmt);
  silence->pts = 0;
  if (avcodec_send_frame(context.get(), silence.get()) < 0 ||
      avcodec_send_frame(context.get(), nullptr) < 0 ||
      avcodec_receive_packet(context.get(), packet.get()) < 0) {
    return;
  }
  packet->stream_index = m_audioIndex;
  packet->pts = 0;
  packet->dts = 0;
  packet->duration = m_audioFrameDuration;
  packet->flags |= AV_PKT_FLAG_KEY;
  if (av_interleaved_write_frame(m_formatCtx.get(), packet.get()) >= 0) {
    ++m_audioSamples;
    if (log && m_log) m_log->Log(3, "[mp4] no audio packets: one silent frame keeps the audio stream");
  }
}

Mp4Mux::CloseResult Mp4Mux::Close() { return Release(/*log=*/true); }

Mp4Mux::CloseResult Mp4Mux::Release(bool log) {
  CloseResult result = CloseResult::kNothingOpen;
  if (m_formatCtx) {
    if (m_state == 1 && m_requireVideo && m_videoStream && m_videoStream->nb_frames == 0) {
      // Stopped before its first picture came (a recording stopped or
      // replaced at once): a file without the stream's video is not a
      // recording. It is removed and reported as not written.
      DropContext();
      m_file.reset();
      m_sink.reset();
      if (m_crashSafe) platform::Files().Remove(m_partialPath);
      if (!m_crashSafe) RemovePlainFile();
      if (m_crashSafe && m_renamed) platform::Files().Remove(m_path);
      if (log && m_log) m_log->Log(4, "[mp4] no video was written, file removed: %s", m_path.c_str());
      m_state = -1;
      result = CloseResult::kFailed;
    }
    if (m_state == 1 && m_audioSamples == 0) WriteSilentAudio(log);
    if (m_state == 1 && m_crashSafe) {
      result = FinishCrashSafe(log);
    } else if (m_state == 1) {
      bool index_has_a_place = true;
      if (m_plainRoom > 0) {
        const int64_t samples = m_videoSamples + m_audioSamples;
        if (PlainIndexBound(samples) + 8 > m_plainRoom) {
          // More samples than the room was kept for: the index may not fit,
          // and libavformat would write it over the first samples. The
          // whole file moves behind it instead, room and all.
          index_has_a_place = av_opt_set_int(m_formatCtx->priv_data, "moov_size", 0, 0) >= 0 &&
                              av_opt_set(m_formatCtx->priv_data, "movflags", "faststart+use_metadata_tags", 0) >= 0;
          if (log && m_log) {
            m_log->Log(3, "[mp4] %" PRId64 " samples outgrew the index room of %" PRId64 " bytes: the file is moved behind its index",
                       samples, m_plainRoom);
          }
        }
      }
      if (!index_has_a_place) {
        // Never an index written over samples: the file goes instead.
        if (log && m_log) m_log->Log(4, "[mp4] the index outgrew its room and cannot be moved, file removed: %s", m_path.c_str());
        DropContext();
        RemovePlainFile();
        result = CloseResult::kFailed;
      } else {
        // The index goes into its room, or the "faststart" rewrite happens here.
        const int trailer = av_write_trailer(m_formatCtx.get());
        result = CloseResult::kFinished;
        if (trailer < 0) {
          result = CloseResult::kFailed;
          if (log && m_log) {
            char text[1024] = {0};
            av_strerror(trailer, text, sizeof(text));
            m_log->Log(4, "[mp4] write mp4 trailer failed %d %s", trailer, text);
          }
          if (m_writePath != m_path) {
            // Without its index it does not play: nothing is left of it.
            DropContext();
            RemovePlainFile();
          }
        } else if (!MakePlainFileDurable(log)) {
          result = CloseResult::kFailed;
        }
      }
    }
    DropContext();  // closes the byte stream, frees the context and its streams
  }
  if (m_sink && !m_renamed) platform::Files().Remove(m_partialPath);  // never became a file
  m_sink.reset();
  m_file.reset();
  m_crashSafe = false;
  m_requireVideo = false;
  m_videoStream = nullptr;
  m_audioStream = nullptr;
  m_state = -1;
  m_sei.reset();
  if (log && m_log) m_log->Log(3, "[mp4] Mp4Mux close");
  m_AudioLastDts = 0;
  m_audioDtsSet = false;
  return result;
}

}  // namespace castvault
