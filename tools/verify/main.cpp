// castvault-verify FILE.mp4...: checks MP4 files written by castvault.
//
// For each file it prints the streams, whether the first video sample is a key
// frame, and for every key frame its SEI user text, the check of its MD5
// signature and its time; the file's last line is its verdict:
//   intact                   every key frame carries a signature that matches
//   broken at key frame k    the first place where the chain does not hold
//   unsigned at key frame k  the chain holds, but key frame k (the first such)
//                            carries no signature
//   not signed               no key frame carries castvault's SEI message
// (or "unreadable: reason" when libavformat cannot read the file).
// Before the verdict it says how the file is laid out and whether it is a
// finished recording:
//   layout: index at the front | index at the end | fragmented, N fragments
//   recording: finished, index at byte N (before|after the samples)
//   recording: finished                 (a finished file of another writer)
//   recording: finished as fragments, not rewritten (...)
//   recording: cut short after key frame K at T s; the signature chain ends there
// A crash-safe recording whose index room is not marked closed (or another
// fragmented file without its closing index, mfra), or whose last box runs
// past the end of the file, is one cut short: its writer was killed, lost its
// power or ran out of disk while it wrote. Everything before its last
// complete fragment is checked as usual.
// Exit status: 0 every file intact, 1 one is broken or has an unsigned key
// frame, 2 one is unreadable or not signed (2 wins over 1).
//
// castvault-verify --finish FILE finishes a crash-safe recording in place
// (Mp4Finish.h) after checking it up to its last complete fragment: a cut
// one, one whose finish failed, or one whose finish was cut by a kill. Exit
// status: the verdict of the finished file (0 intact); 3 refused, not a
// crash-safe recording of castvault; 4 refused, it does not verify, or its
// boxes disagree with each other, or more than an incomplete tail follows
// its last complete fragment (the line names the byte offset and what is
// wrong); 5 the finish failed (the file plays as it was left); 6 refused, a
// recording in progress still writes it. A refused file is untouched.
// castvault-verify --finish --dry-run FILE checks the same, prints every
// write the finish would make (step, offset, length, what) and makes none.
//
// A file that is not a fragmented recording and whose last box reaches past
// the end of the file is "broken: ..." (exit 1), whatever its key frames say.
//
// castvault-verify --key PUBLIC.key FILE... checks the signatures made with a
// key instead (Authenticity.h: verdicts and exit statuses 0, 2, 10 to 14);
// without --key, a file that carries such signatures gets that check too,
// after the MD5 chain, with the key in the file (integrity, not origin), and
// the larger status counts. castvault-verify --new-key DIR writes a key pair.
//
// A key frame is a sample the file marks as a sync sample, or one that holds
// an IDR slice or carries the writer's signature. Every one must be signed:
// a sync sample without a signature (a non-IDR I picture marked as a key
// frame, or a key frame whose signing failed) is reported by its number.
//
// The chain: key frame 1 carries u&sec=s&sign=MD5(u&sec=s + S1), key frame k
// >= 2 carries u&sign=MD5(u + S(k-1)), where Sk is the snippet of key frame k:
// at most 128 bytes after the first 4 of the key frame as it was signed (its
// 4-byte length-prefixed units without the SEI units the writer added). The
// verifier recovers those bytes by dropping that unit (and the unit of the
// key signature, when there is one) from the sample.
//
// The chain runs over the signed key frames: the writer leaves a key frame
// it could not sign out of the chain (written unsigned), and the next signed
// one signs the snippet of the signed one before it (or its own, as the
// chain's first, with the "&sec=" text).
//
// Which key frame a failure names: a failing first signature names that key
// frame; a failing signature of the second signed key frame names itself
// (the first one's bytes were confirmed by its own signature, so its text is
// what changed); a failing signature of a later signed key frame names the
// signed key frame before it, whose bytes it covers (an edit of the signature
// text itself shows the same way). A key frame whose sample does not parse,
// or whose text does not continue the first one's, is named itself.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Authenticity.h"
#include "mp4/GroupSignature.h"
#include "mp4/Mp4Finish.h"
#include "mp4/NalUnits.h"
#include "mp4/SeiUserData.h"
#include "mp4/SigningKey.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

using castvault::NalUnit;

// The top-level boxes of an MP4 file, as far as they are complete.
struct Layout {
  bool readable = false;
  int fragments = 0;        // moof boxes
  bool closing_index = false;  // an mfra box (written when a fragmented file is closed)
  bool truncated = false;   // the last box runs past the end of the file
  bool moov_before_mdat = false;
  bool has_mdat = false;
  int64_t past_end_at = -1;     // the box that reaches past the end of the file
  std::string past_end_type;
};

Layout ScanBoxes(const char* path) {
  Layout layout;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return layout;
  layout.readable = true;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    std::fclose(file);
    return layout;
  }
  const int64_t file_size = std::ftell(file);
  int64_t pos = 0;
  bool seen_moov = false;
  while (pos + 8 <= file_size) {
    uint8_t header[16];
    if (std::fseek(file, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8) break;
    uint64_t size = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) |
                    header[3];
    const std::string type(reinterpret_cast<const char*>(header + 4), 4);
    if (size == 1) {
      if (std::fread(header + 8, 1, 8, file) != 8) {
        layout.truncated = true;
        break;
      }
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
    } else if (size == 0) {
      size = static_cast<uint64_t>(file_size - pos);
    }
    if (size < 8 || pos + static_cast<int64_t>(size) > file_size) {
      layout.truncated = true;
      layout.past_end_at = pos;
      layout.past_end_type = type;
      break;
    }
    if (type == "moov") seen_moov = true;
    if (type == "mdat" && !layout.has_mdat) {
      layout.has_mdat = true;
      layout.moov_before_mdat = seen_moov;
    }
    if (type == "moof") ++layout.fragments;
    if (type == "mfra") layout.closing_index = true;
    pos += static_cast<int64_t>(size);
  }
  if (pos < file_size && !layout.truncated) layout.truncated = true;
  std::fclose(file);
  return layout;
}

enum Verdict { kIntact = 0, kBroken = 1, kUnusable = 2 };

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

struct KeyFrame {
  double time_s = 0;
  bool parsed = false;  // the sample is a sequence of length-prefixed units
  bool signed_ = false;  // it carries castvault's SEI message
  bool idr = false;      // it holds an IDR slice
  bool sync = false;     // the file marks it as a sync sample
  std::string text;      // the SEI text after the UUID
  std::string snippet;   // recovered from the signed bytes
};

// The RBSP of a NAL unit payload (emulation prevention bytes removed).
std::vector<uint8_t> Unescape(const uint8_t* data, size_t size) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// Finds castvault's user-data-unregistered message in an SEI unit; true with
// its text (the trailing NUL the filter stores removed).
bool FindSignature(const NalUnit& unit, std::string* text) {
  const std::vector<uint8_t> rbsp = Unescape(unit.data + 1, unit.size - 1);
  size_t pos = 0;
  while (pos < rbsp.size() && rbsp[pos] != 0x80) {
    uint32_t type = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) type += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    type += rbsp[pos++];
    uint32_t size = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) size += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    size += rbsp[pos++];
    if (size > rbsp.size() - pos) return false;
    if (type == 5 && size >= 16 && std::memcmp(&rbsp[pos], castvault::kSeiUuid, 16) == 0) {
      text->assign(reinterpret_cast<const char*>(&rbsp[pos + 16]), size - 16);
      while (!text->empty() && text->back() == '\0') text->pop_back();
      return true;
    }
    pos += size;
  }
  return false;
}

constexpr int kNalIdrSlice = 5;

KeyFrame ReadKeyFrame(const AVPacket* packet, int length_size, double time_s) {
  KeyFrame frame;
  frame.time_s = time_s;
  std::vector<NalUnit> units;
  if (!castvault::SplitLengthPrefixed(packet->data, static_cast<size_t>(packet->size), &units,
                                      length_size)) {
    return frame;
  }
  frame.parsed = true;
  std::vector<uint8_t> signed_bytes;
  for (const NalUnit& unit : units) {
    if (unit.Type() == kNalIdrSlice) frame.idr = true;
    std::string text;
    if (!frame.signed_ && unit.Type() == castvault::kNalSei && FindSignature(unit, &text)) {
      frame.signed_ = true;
      frame.text = text;
      continue;  // the unit the writer added: not part of the signed bytes
    }
    std::vector<uint8_t> record;
    if (unit.Type() == castvault::kNalSei && castvault::FindSignatureRecord(unit.data, unit.size, &record)) {
      continue;  // the key's signature record, added beside it
    }
    castvault::AppendLengthPrefixed(unit, &signed_bytes);
  }
  frame.snippet = castvault::KeyFrameSnippet(signed_bytes.data(), signed_bytes.size());
  return frame;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ErrorText(int code) {
  char text[256] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Splits "P&sign=HEX" into P and HEX; false when the text has no such end.
bool SplitSign(const std::string& text, std::string* prefix, std::string* hex) {
  const std::string marker = "&sign=";
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return false;
  *prefix = text.substr(0, at);
  *hex = text.substr(at + marker.size());
  return hex->size() == 32;
}

Verdict VerifyFile(const char* path) {
  std::printf("file: %s\n", path);
  const Layout layout = ScanBoxes(path);
  const castvault::RecordingInfo info = castvault::InspectRecording(path);
  // A crash-safe recording of ours says in its index room whether every
  // fragment was written; another fragmented file by its closing index.
  const bool closed = info.kind == castvault::RecordingKind::kClosed ||
                      (info.kind == castvault::RecordingKind::kForeign && layout.closing_index);
  const bool cut_short = layout.fragments > 0 && (layout.truncated || !closed);
  AVFormatContext* raw = nullptr;
  int result = avformat_open_input(&raw, path, nullptr, nullptr);
  if (result < 0) {
    std::printf("unreadable: %s\n", ErrorText(result).c_str());
    return kUnusable;
  }
  std::unique_ptr<AVFormatContext, InputCloser> input(raw);

  int video_index = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const AVCodecParameters* par = stream->codecpar;
    const double duration =
        stream->duration != AV_NOPTS_VALUE ? stream->duration * av_q2d(stream->time_base) : 0.0;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      std::printf("stream %u: audio %s, %d Hz, %d channels, %.3f s\n", i,
                  avcodec_get_name(par->codec_id), par->sample_rate, par->ch_layout.nb_channels,
                  duration);
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      std::printf("stream %u: video %s, %dx%d, %.3f s\n", i, avcodec_get_name(par->codec_id),
                  par->width, par->height, duration);
      if (video_index < 0 && par->codec_id == AV_CODEC_ID_H264) video_index = static_cast<int>(i);
    } else {
      std::printf("stream %u: %s %s\n", i, av_get_media_type_string(par->codec_type),
                  avcodec_get_name(par->codec_id));
    }
  }
  if (video_index < 0) {
    std::printf("no H.264 video stream\nnot signed\n");
    return kUnusable;
  }
  const AVStream* video = input->streams[video_index];
  const int length_size = castvault::DecoderConfigLengthSize(
      video->codecpar->extradata,
      video->codecpar->extradata_size > 0 ? static_cast<size_t>(video->codecpar->extradata_size) : 0);

  // The sync samples by the file's own table (stss), as the demuxer indexed
  // them; the key flag of a read packet is no help here, since the H.264
  // parser sets it on every I picture.
  std::vector<int64_t> sync_positions;
  for (int i = 0; i < avformat_index_get_entries_count(video); ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(video), i);
    if (entry && (entry->flags & AVINDEX_KEYFRAME)) sync_positions.push_back(entry->pos);
  }
  std::sort(sync_positions.begin(), sync_positions.end());

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) {
    std::printf("unreadable: out of memory\n");
    return kUnusable;
  }
  std::vector<KeyFrame> key_frames;
  bool first_sample = true;
  bool first_is_key = false;
  while ((result = av_read_frame(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == video_index) {
      // A key frame is a sync sample of the file, or a sample that holds an IDR slice or carries the writer's
      // signature.
      const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      KeyFrame frame = ReadKeyFrame(packet.get(), length_size, ts * av_q2d(video->time_base));
      frame.sync = packet->pos >= 0 &&
                   std::binary_search(sync_positions.begin(), sync_positions.end(), packet->pos);
      const bool key = frame.idr || frame.signed_ || frame.sync;
      if (first_sample) first_is_key = key;
      first_sample = false;
      if (key) key_frames.push_back(std::move(frame));
    }
    av_packet_unref(packet.get());
  }
  // A file cut short in the middle of a fragment ends where its readable
  // samples end.
  if (result != AVERROR_EOF && !(cut_short && layout.truncated)) {
    std::printf("unreadable: %s\n", ErrorText(result).c_str());
    return kUnusable;
  }
  if (layout.fragments > 0) {
    std::printf("layout: fragmented, %d fragments%s\n", layout.fragments,
                layout.truncated ? ", the last one incomplete" : "");
  } else {
    std::printf("layout: index at the %s\n", layout.moov_before_mdat ? "front" : "end");
  }
  // Only a fragmented recording cut short may end inside a box: a finished
  // file whose box reaches past its end has lost bytes, or been damaged.
  const bool damaged_end = layout.truncated && !cut_short;
  if (!cut_short && layout.fragments > 0) {
    std::printf("recording: finished as fragments, not rewritten (castvault-verify --finish finishes it)\n");
  } else if (!cut_short) {
    if (info.kind == castvault::RecordingKind::kFinished || info.kind == castvault::RecordingKind::kUnsettled) {
      std::printf("recording: finished, index at byte %lld (%s)%s\n", static_cast<long long>(info.index_offset),
                  info.index_at_front ? "before the samples" : "after the samples",
                  info.kind == castvault::RecordingKind::kUnsettled
                      ? "; its finish was cut short after the switch (castvault-verify --finish settles the layout)"
                      : "");
    } else {
      std::printf("recording: finished\n");
    }
  } else if (key_frames.empty()) {
    std::printf("recording: cut short before its first key frame\n");
  } else {
    std::printf("recording: cut short after key frame %zu at %.3f s; the signature chain ends there\n",
                key_frames.size(), key_frames.back().time_s);
  }
  std::printf("first video sample is a key frame: %s\n",
              first_sample ? "no video samples" : (first_is_key ? "yes" : "no"));

  bool any_signed = false;
  for (const KeyFrame& frame : key_frames) any_signed = any_signed || frame.signed_;
  if (!any_signed) {
    std::printf("key frames: %zu, none signed\nnot signed\n", key_frames.size());
    return kUnusable;
  }

  int broken_at = 0;    // first key frame named by a failure, 1-based
  int unsigned_at = 0;  // first key frame without a signature, 1-based
  std::vector<int> unsigned_frames;
  std::string first_prefix;
  int previous_signed = 0;  // the signed key frame before this one, 1-based; 0 none
  int signed_count = 0;
  for (size_t i = 0; i < key_frames.size(); ++i) {
    const KeyFrame& frame = key_frames[i];
    const int k = static_cast<int>(i) + 1;
    std::string verdict;
    int names = 0;  // the key frame this check's failure names
    std::string prefix, hex;
    if (!frame.parsed) {
      verdict = "sample is not a sequence of length-prefixed NAL units";
      names = k;
    } else if (!frame.signed_) {
      verdict = frame.sync ? "sync sample without a signature" : "no signature";
      if (!frame.idr) verdict += " (no IDR slice)";
      unsigned_frames.push_back(k);
      if (unsigned_at == 0) unsigned_at = k;
    } else if (!SplitSign(frame.text, &prefix, &hex)) {
      verdict = "no \"&sign=\" with 32 hex digits at the end of the text";
      names = k;
    } else if (signed_count == 0) {
      first_prefix = prefix;
      const bool ok = prefix.find("&sec=") != std::string::npos &&
                      castvault::Md5Hex(prefix + frame.snippet) == hex;
      verdict = std::string("signs its own bytes: ") + (ok ? "ok" : "MISMATCH");
      if (!ok) names = k;
    } else if (first_prefix.compare(0, prefix.size() + 5, prefix + "&sec=") != 0) {
      verdict = "text does not continue the first key frame's";
      names = k;
    } else {
      const KeyFrame& signed_before = key_frames[static_cast<size_t>(previous_signed - 1)];
      const bool ok = castvault::Md5Hex(prefix + signed_before.snippet) == hex;
      verdict = "signs key frame " + std::to_string(previous_signed) + ": " + (ok ? "ok" : "MISMATCH");
      if (!ok) names = signed_count == 1 ? k : previous_signed;
    }
    if (frame.parsed && frame.signed_) {
      ++signed_count;
      previous_signed = k;
    }
    std::printf("key frame %d at %.3f s: \"%s\" %s\n", k, frame.time_s,
                Printable(frame.text).c_str(), verdict.c_str());
    if (names > 0 && broken_at == 0) broken_at = names;
  }
  if (previous_signed > 0) {
    std::printf("key frame %d: its bytes are signed by no later key frame\n", previous_signed);
  }
  if (!unsigned_frames.empty()) {
    std::string list;
    for (int k : unsigned_frames) list += (list.empty() ? "" : ", ") + std::to_string(k);
    std::printf("key frames without a signature: %zu of %zu (%s)\n", unsigned_frames.size(),
                key_frames.size(), list.c_str());
  }
  if (broken_at > 0) {
    std::printf("broken at key frame %d\n", broken_at);
    return kBroken;
  }
  if (damaged_end) {
    if (layout.past_end_at >= 0) {
      std::printf("broken: the '%s' box at byte %lld reaches past the end of the file\n",
                  Printable(layout.past_end_type).c_str(), static_cast<long long>(layout.past_end_at));
    } else {
      std::printf("broken: the file ends inside a box header\n");
    }
    return kBroken;
  }
  if (unsigned_at > 0) {
    std::printf("unsigned at key frame %d\n", unsigned_at);
    return kBroken;
  }
  std::printf("intact\n");
  return kIntact;
}

// Exit statuses of --finish beyond the verdicts.
constexpr int kRefusedForeign = 3;  // not a crash-safe recording of castvault: untouched
constexpr int kRefusedChain = 4;    // it does not verify, or its boxes disagree: untouched
constexpr int kFinishFailed = 5;    // the finish failed; the file plays as it was left
constexpr int kRefusedInUse = 6;    // a recording in progress still writes it: untouched

int Finish(const char* path, bool dry_run) {
  const castvault::RecordingInfo info = castvault::InspectRecording(path);
  switch (info.kind) {
    case castvault::RecordingKind::kUnreadable:
      std::printf("file: %s\nunreadable: %s\n", path, info.reason.c_str());
      return kUnusable;
    case castvault::RecordingKind::kForeign:
      std::printf("file: %s\nrefused: %s; the file is left untouched\n", path, info.reason.c_str());
      return kRefusedForeign;
    case castvault::RecordingKind::kFinished:
      std::printf("already finished\n");
      return VerifyFile(path);
    default:
      break;
  }
  // The chain is checked up to the last complete fragment first.
  const Verdict before = VerifyFile(path);
  std::fflush(stdout);
  if (before != kIntact) {
    std::printf("refused: the recording does not verify up to its last complete fragment; the file is left "
                "untouched\n");
    return kRefusedChain;
  }
  std::string error;
  castvault::FinishStats stats;
  std::vector<castvault::PlannedWrite> plan;
  castvault::FinishControl control;
  if (dry_run) control.plan = &plan;
  const castvault::FinishResult result = castvault::FinishInPlace(path, &error, &stats, control);
  if (dry_run && (result == castvault::FinishResult::kFinished || result == castvault::FinishResult::kAlreadyFinished)) {
    for (const castvault::PlannedWrite& write : plan) {
      if (write.size == 0) {
        std::printf("would write: step %d, cut at byte %llu: %s\n", write.step,
                    static_cast<unsigned long long>(write.offset), write.what.c_str());
      } else {
        std::printf("would write: step %d, byte %llu, %llu bytes: %s\n", write.step,
                    static_cast<unsigned long long>(write.offset), static_cast<unsigned long long>(write.size),
                    write.what.c_str());
      }
    }
    std::printf("dry run: %zu writes, none made; the file is left untouched\n", plan.size());
    return kIntact;
  }
  switch (result) {
    case castvault::FinishResult::kFinished:
      std::printf("finishing: %d fragments, %d samples, index of %lld bytes %s%s\n", stats.fragments,
                  stats.samples, static_cast<long long>(stats.index_bytes),
                  stats.index_at_front ? "at the front" : "after the data",
                  stats.cut_bytes > 0 ? (", incomplete tail of " + std::to_string(stats.cut_bytes) +
                                         " bytes removed").c_str()
                                      : "");
      break;
    case castvault::FinishResult::kAlreadyFinished:
      std::printf("already finished\n");
      break;
    case castvault::FinishResult::kForeign:
      std::printf("refused: %s; the file is left untouched\n", error.c_str());
      return kRefusedForeign;
    case castvault::FinishResult::kInUse:
      std::printf("refused: %s; the file is left untouched\n", error.c_str());
      return kRefusedInUse;
    case castvault::FinishResult::kRefused:
      std::printf("refused: %s; the file is left untouched\n", error.c_str());
      return kRefusedChain;
    default:
      std::printf("finish failed: %s\n", error.c_str());
      return kFinishFailed;
  }
  std::fflush(stdout);
  return VerifyFile(path);
}

}  // namespace

int main(int argc, char** argv) {
  const bool finish = argc >= 2 && std::strcmp(argv[1], "--finish") == 0;
  const bool dry_run = finish && argc >= 3 && std::strcmp(argv[2], "--dry-run") == 0;
  const bool key_mode = argc >= 2 && std::strcmp(argv[1], "--key") == 0;
  if (argc < 2 || (finish && argc != (dry_run ? 4 : 3)) ||
      (std::strcmp(argv[1], "--new-key") == 0 && argc != 3) || (key_mode && argc < 4)) {
    std::fprintf(stderr,
                 "usage: castvault-verify FILE.mp4...\n       castvault-verify --finish [--dry-run] FILE.mp4\n"
                 "       castvault-verify --key PUBLIC.key FILE.mp4...\n       castvault-verify --new-key DIR\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  if (std::strcmp(argv[1], "--new-key") == 0) return castvault_verify::NewKey(argv[2]);
  if (key_mode) {
    // Every byte signed by this key; the status of the worst verdict.
    castvault::PublicKey key{};
    std::string reason;
    if (!castvault::ReadPublicKeyFile(argv[2], &key, &reason)) {
      std::fprintf(stderr, "castvault-verify: %s\n", reason.c_str());
      return 2;
    }
    int status = castvault_verify::kAuthentic;
    for (int i = 3; i < argc; ++i) {
      status = std::max<int>(status, castvault_verify::CheckAuthenticity(argv[i], &key, /*only_if_signed=*/false));
      std::fflush(stdout);
    }
    return status;
  }
  if (finish) {
    const int status = Finish(argv[dry_run ? 3 : 2], dry_run);
    std::fflush(stdout);
    return status;
  }
  int status = kIntact;
  for (int i = 1; i < argc; ++i) {
    const Verdict verdict = VerifyFile(argv[i]);
    if (verdict > status) status = verdict;
    // A file signed with a key: its chain, with the key in the file.
    std::fflush(stdout);
    const castvault_verify::AuthStatus signed_status =
        castvault_verify::CheckAuthenticity(argv[i], nullptr, /*only_if_signed=*/true);
    if (signed_status != castvault_verify::kNotSignedWithKey && signed_status > status) status = signed_status;
    std::fflush(stdout);
  }
  return status;
}
