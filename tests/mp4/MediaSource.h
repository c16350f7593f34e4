// Real media for the MP4 writer's tests and benchmark: H.264 from libavcodec's
// libx264 encoder and AAC from its native "aac" encoder, turned into the
// FramePackets the encoders of the library hand over; and readers that look
// at a written file sample by sample.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "castvault/FramePacket.h"
#include "castvault/ILog.h"
#include "Mp4RecordParams.h"
#include "mp4/Mp4MuxThread.h"

namespace mp4test {

struct H264Options {
  int width = 192;
  int height = 108;
  int fps = 30;
  int gop = 30;                 // a key frame every `gop` frames
  bool annexb = false;          // packets behind start codes instead of 4-byte lengths
  bool inline_headers = false;  // SPS and PPS in every key frame, not only in the record
  int slices = 1;               // slices per picture (units per access unit)
  bool short_start_codes = false;  // Annex B units after the first behind 00 00 01
  // Keep the SEI unit libx264 puts in the first key frame (castvault's own
  // software encoder delivers none).
  bool keep_encoder_sei = false;
  int qp = 0;  // constant QP (1 to 51) for tiny frames; 0 keeps the encoder's rate control
};

struct EncodedFrame {
  std::vector<uint8_t> bytes;
  bool key = false;
};

struct H264Stream {
  std::vector<uint8_t> avcc;  // AVC decoder configuration record
  std::vector<EncodedFrame> frames;
};

// Encodes `frame_count` pictures of a moving pattern; fails the test (and
// returns an empty stream) when libx264 is missing.
H264Stream EncodeH264(const H264Options& options, int frame_count);

// `frame_count` raw AAC LC frames of a tone (1024 samples each).
std::vector<std::vector<uint8_t>> EncodeAac(int sample_rate, int channels, int frame_count);

// A FramePacket holding `bytes`.
std::shared_ptr<FramePacket> MakePacket(const std::vector<uint8_t>& bytes, int64_t pts_ms,
                                        int64_t dts_ms, bool key);

// A packet stamped as a recorder would (video 0, audio 1).
castvault::StampedPacket Stamp(std::shared_ptr<FramePacket> packet, int media_type,
                               int64_t first_frame_pts, int index = 0);

// Recording parameters for a stream: 30 fps video of the given size, audio
// of the given rate and channels, the decoder configuration record, texts.
std::shared_ptr<castvault::Mp4RecordParams> MakeParams(const H264Stream& video, int width,
                                                       int height, int sample_rate, int channels,
                                                       EncodeCommon::ILog* log,
                                                       const std::string& user_text = "u",
                                                       const std::string& sec_text = "s");

// The 4-byte-length units of a sample as (type, bytes); empty when the
// lengths do not cover it exactly.
struct Unit {
  int type = 0;
  std::vector<uint8_t> bytes;  // without the length
};
std::vector<Unit> LengthPrefixedUnits(const std::vector<uint8_t>& sample);
// The units of an encoded frame in either form.
std::vector<Unit> FrameUnits(const EncodedFrame& frame, bool annexb);
// The text of castvault's user-data SEI message in `unit` (the UUID and the
// stored NUL removed); false when the unit carries none.
bool SignatureText(const Unit& unit, std::string* text);

// One sample of a written file, read with libavformat.
struct Sample {
  int stream = -1;
  bool key = false;
  int64_t pts = 0;  // in the stream's time base
  int64_t dts = 0;
  double pts_s = 0;
  double dts_s = 0;
  int64_t pos = -1;  // byte offset of the sample in the file
  std::vector<uint8_t> bytes;
};
struct FileContents {
  bool readable = false;
  std::vector<std::vector<uint8_t>> extradata;  // per stream
  std::vector<int> sample_rates;                // per stream (0 for video)
  std::vector<int> channels;
  std::vector<Sample> samples;  // in file order
  std::vector<Sample> Stream(int index) const;
};
FileContents ReadFile(const std::string& path);

// Types of the top-level boxes of an MP4 file, in order ("ftyp", "moov", ...).
std::vector<std::string> TopLevelBoxes(const std::string& path);

// An ILog that keeps every line; safe from any thread.
class CaptureLog : public EncodeCommon::ILog {
 public:
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  std::vector<std::pair<int, std::string>> Lines() const;
  int Count(const std::string& text) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<int, std::string>> m_lines;
};

}  // namespace mp4test
