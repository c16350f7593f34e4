// What an MP4 file written by the library holds, read back with libavformat:
// the samples per stream and the span of the video. Shared by the end-to-end
// and the replay cache benchmarks, which check their files with it.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace castvault_bench {

struct Mp4Counts {
  bool readable = false;
  int video_samples = 0;
  int audio_samples = 0;
  int video_key_samples = 0;
  double video_first_s = 0;  // pts of the earliest video sample
  double video_last_s = 0;   // pts of the latest video sample
  int64_t file_bytes = 0;
};

// Reads every sample header of `path` (no decoding).
inline Mp4Counts CountSamples(const std::string& path) {
  Mp4Counts counts;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return counts;
  if (avformat_find_stream_info(input, nullptr) < 0) {
    avformat_close_input(&input);
    return counts;
  }
  counts.readable = true;
  if (input->pb) counts.file_bytes = avio_size(input->pb);
  AVPacket* packet = av_packet_alloc();
  bool first_video = true;
  while (packet && av_read_frame(input, packet) >= 0) {
    const AVStream* stream = input->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++counts.video_samples;
      if (packet->flags & AV_PKT_FLAG_KEY) ++counts.video_key_samples;
      if (packet->pts != AV_NOPTS_VALUE) {
        const double pts_s = static_cast<double>(packet->pts) * av_q2d(stream->time_base);
        if (first_video || pts_s < counts.video_first_s) counts.video_first_s = pts_s;
        if (first_video || pts_s > counts.video_last_s) counts.video_last_s = pts_s;
        first_video = false;
      }
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++counts.audio_samples;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  return counts;
}

}  // namespace castvault_bench
