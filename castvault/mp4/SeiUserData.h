// castvault::SeiUserData: signs the key frames of one MP4 file with a
// user-data-unregistered SEI message whose text carries an MD5 chain.
//
// Text after the UUID (u = user text, s = sec text, Sk = snippet of key frame k
// of the file):
//   first key frame:  u + "&sec=" + s + "&sign=" + Md5Hex(u + "&sec=" + s + S1)
//   key frame k >= 2: u + "&sign=" + Md5Hex(u + S(k-1))
// The first key frame signs its own snippet, every later one the snippet of the
// key frame written before it. The last key frame's snippet is signed by none.
//
// What is signed (KeyFrameSnippet): the key frame in the form it is stored,
// 4-byte length-prefixed NAL units exactly as the encoder made them, before
// the SEI unit is added; the snippet is at most 128 bytes of it, starting after
// its first 4 bytes (the length of its first unit). The writer inserts the SEI
// as a NAL unit of its own right before the first slice and changes no other
// byte, so a reader recovers the signed bytes by dropping that one unit.
//
// Threads: one SeiUserData belongs to one Mp4Mux and is used only on that
// writer's muxing thread. It has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mp4/NalUnits.h"

extern "C" {
struct AVBitStreamFilter;
struct AVCodecParameters;
struct AVPacket;
}

namespace castvault {

// The UUID as the "h264_metadata" filter takes it, with its "+" separator.
extern const char kSeiUuidOption[];
// The same UUID as the 16 bytes that open the SEI payload.
extern const uint8_t kSeiUuid[16];
constexpr size_t kSnippetBytes = 128;

// MD5 (RFC 1321, libavutil's implementation) as 32 upper-case hex digits.
std::string Md5Hex(const std::string& bytes);

// The snippet of a key frame: the bytes after its first 4, at most 128. A key
// frame shorter than 132 bytes gives all the bytes it has after the first 4
// (possibly none: a key frame of 4 bytes or fewer gives an empty snippet).
// Never reads past `size`.
std::string KeyFrameSnippet(const uint8_t* data, size_t size);

// The SEI texts of the table above.
std::string FirstKeyFrameText(const std::string& user_text, const std::string& sec_text,
                              const std::string& snippet);
std::string LaterKeyFrameText(const std::string& user_text, const std::string& previous_snippet);

class SeiUserData {
 public:
  SeiUserData(std::string user_text, std::string sec_text);
  ~SeiUserData() = default;
  SeiUserData(const SeiUserData&) = delete;
  SeiUserData& operator=(const SeiUserData&) = delete;

  // The filter used for every key frame ("h264_metadata"); null when the
  // FFmpeg build has none, and then every Apply fails with -1.
  void SetFilter(const AVBitStreamFilter* filter) { m_filter = filter; }

  // Queues the snippet of a key frame (4-byte length-prefixed, as stored).
  // Call once per key frame, right before Apply.
  void Push(const AVPacket* key_frame);

  // Signs the key frame of the last Push. `in` holds it 4-byte
  // length-prefixed; `par` gives the stream's decoder configuration (SPS and
  // PPS, so that key frames without their own parse). The filter runs in a
  // fresh context on the frame as Annex B without SEI units and builds the SEI
  // unit; on success `out` gets a new buffer holding the units of `in` with
  // that SEI unit inserted before the first slice, all 4-byte length-prefixed,
  // and the properties (timestamps, flags, stream index) of `in`.
  // Returns 0, -1 without a filter or snippet, or FFmpeg's negative error
  // code. A failed key frame leaves no trace in the chain: its snippet is
  // dropped and the next key frame signs as if it had never come.
  // `after_sei`, when given, is one more NAL unit (header byte first, no
  // prefix) put right after the SEI unit; the snippet never covers it.
  int Apply(const AVPacket* in, AVPacket* out, const AVCodecParameters* par,
            const std::vector<uint8_t>* after_sei = nullptr);

 private:
  // Runs the filter over `units` (as Annex B, SEI units left out) with the
  // option value `option`; fills `sei` with the SEI unit it built.
  int BuildSeiUnit(const std::string& option, const std::vector<NalUnit>& units,
                   const AVCodecParameters* par, std::vector<uint8_t>* sei) const;

  const AVBitStreamFilter* m_filter = nullptr;
  bool m_started = false;  // the file's first key frame has been signed
  const std::string m_uuid;
  const std::string m_userText;
  const std::string m_secText;
  std::deque<std::string> m_snippets;  // oldest first; at most two
};

}  // namespace castvault
