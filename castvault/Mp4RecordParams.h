// Mp4RecordParams: the description of the audio and video streams that the
// recording control, the recorders and the MP4 writers share.
//
// Made by the video encode thread's encoder preparation, stored in
// RecordManager::m_recordParams and shared by std::shared_ptr. The extradata
// (AVC decoder configuration record) and the two SEI texts are filled by
// RecordManager::WriteMp4Header and SetMp4EncroptInfo before any file starts.
// Once a file has started with it, nobody writes into it any more: the
// recording control replaces the object with an updated copy instead
// (CloneRecordParams), and each muxing thread keeps the output path of its
// own start command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "castvault/ILog.h"

namespace castvault {

class SigningKey;

struct Mp4RecordParams {
  Mp4RecordParams() = default;
  ~Mp4RecordParams();  // frees extradata with av_free
  Mp4RecordParams(const Mp4RecordParams&) = delete;
  Mp4RecordParams& operator=(const Mp4RecordParams&) = delete;

  std::string path;  // UTF-8 output path of the file being written
  double width = 0;
  double height = 0;
  double fps = 0;
  double sample_rate = 0;
  int32_t channels = 0;
  int32_t video_bitrate = 0;
  int32_t audio_bitrate = 0;
  bool has_video = false;
  bool has_audio = false;
  EncodeCommon::ILog* log = nullptr;
  uint8_t* extradata = nullptr;  // av_mallocz'ed AVC decoder configuration record
  int32_t extradata_size = 0;
  std::string user_text;  // written before "&sec=" in the SEI text
  std::string sec_text;   // written after "&sec="
  std::string language = "und";  // ISO 639-2 code of both tracks
  // The key every file is signed with ("signing_key_file"); null: files
  // carry the MD5 chain alone.
  std::shared_ptr<const SigningKey> signing_key;
};

// A deep copy (the extradata included); null when memory runs out.
std::shared_ptr<Mp4RecordParams> CloneRecordParams(const Mp4RecordParams& params);

}  // namespace castvault
