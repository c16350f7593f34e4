/*
 * Frees the extradata of an Mp4RecordParams when it is destroyed, and makes deep copies in which
 * the copy owns its own extradata buffer, so the copy and the original can each be freed without
 * touching the other.
 */
#include "Mp4RecordParams.h"

#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

namespace castvault {

Mp4RecordParams::~Mp4RecordParams() { av_freep(&extradata); }

std::shared_ptr<Mp4RecordParams> CloneRecordParams(const Mp4RecordParams& params) {
  auto copy = std::make_shared<Mp4RecordParams>();
  copy->path = params.path;
  copy->width = params.width;
  copy->height = params.height;
  copy->fps = params.fps;
  copy->sample_rate = params.sample_rate;
  copy->channels = params.channels;
  copy->video_bitrate = params.video_bitrate;
  copy->audio_bitrate = params.audio_bitrate;
  copy->has_video = params.has_video;
  copy->has_audio = params.has_audio;
  copy->log = params.log;
  copy->user_text = params.user_text;
  copy->sec_text = params.sec_text;
  copy->language = params.language;
  copy->signing_key = params.signing_key;
  // A null buffer or a size of 0 or less leaves the copy with no extradata and size 0. Otherwise
  // the copy gets a zero-filled buffer of exactly the source's size.
  if (params.extradata && params.extradata_size > 0) {
    copy->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(params.extradata_size)));
    // When allocation fails, the half-built copy is dropped through its shared_ptr and the caller
    // gets null.
    if (!copy->extradata) return nullptr;
    std::memcpy(copy->extradata, params.extradata, static_cast<size_t>(params.extradata_size));
    copy->extradata_size = params.extradata_size;
  }
  return copy;
}

}  // namespace castvault
