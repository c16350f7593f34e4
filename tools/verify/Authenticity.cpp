/*
 * Checks the signatures made with a key by reading the file twice. libavformat yields a SHA-256
 * digest for every H.264 video sample and audio frame, plus the signature records found in the SEI
 * units of video samples. A raw scan of the top-level boxes then adds the closing records, so they
 * always come after the key-frame records. CheckAuthenticity walks the records in that order,
 * checking each group against the trusted key, the chain, the group number, the sample tags and
 * the group digest. The first failure is printed as the last line and returned as the status.
 */
#include "Authenticity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "mp4/NalUnits.h"
#include "mp4/SigningKey.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace castvault_verify {

namespace {

using castvault::Digest;
using castvault::GroupRecord;
using castvault::PublicKey;

// The deleter takes a copy of the pointer because avformat_close_input needs its address, and it
// closes the input on every return path of ReadSamples.
struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// A record as found in the file: in the video sample `sample` (0-based), or
// in the closing box (sample -1).
struct FoundRecord {
  // -1 marks a record from a closing box; CheckAuthenticity relies on this sign both to tell
  // closing records apart and to find where each group's samples end.
  long long sample = -1;
  std::vector<uint8_t> bytes;
};

struct FileSamples {
  std::vector<Digest> video;
  std::vector<Digest> audio;
  std::vector<FoundRecord> records;  // in file order, the closing ones last
  // records.size() minus this count is the number of records found in key frames, as printed in
  // the summary.
  int closing_boxes = 0;
};

// Big-endian; for example bytes 00 00 01 00 read with 4 give 256.
uint64_t ReadBig(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

// The closing records: top-level "uuid" boxes with the signature UUID.
void FindClosingBoxes(const char* path, FileSamples* samples) {
  // If the file cannot be opened, no closing records are found; this is not reported as an error.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) return;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return;
  const long long file_size = std::ftell(file.get());
  long long pos = 0;
  // The scan stops at the first box that does not fit, so boxes after a damaged one are never
  // searched.
  while (pos + 8 <= file_size) {
    uint8_t head[32];
    if (fseeko(file.get(), pos, SEEK_SET) != 0 || std::fread(head, 1, 8, file.get()) != 8) return;
    uint64_t size = ReadBig(head, 4);
    size_t header = 8;
    // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to the end
    // of the file.
    if (size == 1) {
      if (std::fread(head + 8, 1, 8, file.get()) != 8) return;
      size = ReadBig(head + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(file_size - pos);
    }
    // This also guarantees that pos grows on every pass, since no accepted size is smaller than
    // its header.
    if (size < header || pos + static_cast<long long>(size) > file_size) return;
    // A uuid box of 16 MiB or more is skipped unread, but the scan still steps over it.
    if (std::memcmp(head + 4, "uuid", 4) == 0 && size >= header + 16 && size < (16u << 20)) {
      std::vector<uint8_t> body(static_cast<size_t>(size - header));
      if (std::fread(body.data(), 1, body.size(), file.get()) == body.size() &&
          std::memcmp(body.data(), castvault::kSignatureUuid, 16) == 0) {
        samples->records.push_back(FoundRecord{-1, std::vector<uint8_t>(body.begin() + 16, body.end())});
        ++samples->closing_boxes;
      }
    }
    pos += static_cast<long long>(size);
  }
}

// Reads every sample of the file's H.264 and audio tracks in track order.
bool ReadSamples(const char* path, FileSamples* out, std::string* reason) {
  AVDictionary* options = nullptr;
  // Edit lists could hide or reorder samples, while the digests must match the samples as written.
  av_dict_set(&options, "ignore_editlist", "1", 0);  // every sample, as stored
  AVFormatContext* raw = nullptr;
  int result = avformat_open_input(&raw, path, nullptr, &options);
  av_dict_free(&options);
  if (result < 0) {
    char text[256] = {0};
    av_strerror(result, text, sizeof(text));
    *reason = text;
    return false;
  }
  std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    *reason = "no stream information";
    return false;
  }
  int video = -1, audio = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    // The first H.264 video stream and the first audio stream of any codec are used; all other
    // streams are ignored.
    if (video < 0 && par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264) video = static_cast<int>(i);
    if (audio < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO) audio = static_cast<int>(i);
  }
  if (video < 0) {
    *reason = "no H.264 video stream";
    return false;
  }
  const AVCodecParameters* vpar = input->streams[video]->codecpar;
  const int length_size = castvault::DecoderConfigLengthSize(
      vpar->extradata, vpar->extradata_size > 0 ? static_cast<size_t>(vpar->extradata_size) : 0);
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) {
    *reason = "out of memory";
    return false;
  }
  std::vector<castvault::NalUnit> units;
  // Any read error ends the loop the same way as the end of the file does.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const size_t size = packet->size > 0 ? static_cast<size_t>(packet->size) : 0;
    if (packet->stream_index == video) {
      // Every video packet is digested, even one that does not split into units, so the index into
      // video stays the 0-based sample number.
      out->video.push_back(castvault::Sha256(packet->data, size));
      if (castvault::SplitLengthPrefixed(packet->data, size, &units, length_size)) {
        for (const castvault::NalUnit& unit : units) {
          std::vector<uint8_t> record;
          // Only the first signature record in a sample is kept.
          if (unit.Type() == castvault::kNalSei && castvault::FindSignatureRecord(unit.data, unit.size, &record)) {
            out->records.push_back(FoundRecord{static_cast<long long>(out->video.size()) - 1, std::move(record)});
            break;
          }
        }
      }
    } else if (packet->stream_index == audio) {
      out->audio.push_back(castvault::Sha256(packet->data, size));
    }
    // The packet must be released before av_read_frame fills it again.
    av_packet_unref(packet.get());
  }
  // A file cut short ends where its readable samples end.
  return true;
}

// Examples: ("video sample", 5, 4) gives "no video samples", (5, 5) gives "video sample 5", and
// (5, 9) gives "video samples 5-9".
std::string Range(const char* what, long long first, long long last) {
  if (last < first) return std::string("no ") + what + "s";
  if (last == first) return std::string(what) + " " + std::to_string(first);
  return std::string(what) + "s " + std::to_string(first) + "-" + std::to_string(last);
}

// Prints the verdict line and passes the status through, so callers can return in a single
// expression.
AuthStatus Report(AuthStatus status, const std::string& line) {
  std::printf("%s\n", line.c_str());
  return status;
}

}  // namespace

AuthStatus CheckAuthenticity(const char* path, const PublicKey* key, bool only_if_signed) {
  FileSamples file;
  std::string reason;
  const bool readable = ReadSamples(path, &file, &reason);
  if (readable) FindClosingBoxes(path, &file);
  // In this mode an unreadable file is also quiet and gives kNotSignedWithKey, which main then
  // ignores.
  if (only_if_signed && (!readable || file.records.empty())) return kNotSignedWithKey;
  if (!only_if_signed) std::printf("file: %s\n", path);
  if (!readable) return Report(kAuthUnreadable, "unreadable: " + reason);
  if (file.records.empty()) return Report(kNotSignedWithKey, "not signed with a key");

  // Parse every record first: the file's stream is the one most records
  // name; the trusted key is the given one, or the first record's.
  std::vector<GroupRecord> records(file.records.size());
  // An empty entry means that record parsed.
  std::vector<std::string> parse_errors(file.records.size());
  // The map is ordered and a count must be strictly greater to win, so a tie goes to the smallest
  // StreamId.
  std::map<castvault::StreamId, int> stream_votes;
  for (size_t j = 0; j < file.records.size(); ++j) {
    if (castvault::ParseRecord(file.records[j].bytes.data(), file.records[j].bytes.size(), &records[j],
                               &parse_errors[j])) {
      ++stream_votes[records[j].stream_id];
    }
  }
  castvault::StreamId stream{};
  int votes = 0;
  for (const auto& entry : stream_votes) {
    if (entry.second > votes) {
      stream = entry.first;
      votes = entry.second;
    }
  }
  PublicKey trusted{};
  bool have_trusted = key != nullptr;
  if (key) trusted = *key;
  // If no record parses, trusted stays zero, but the first record then fails on its parse error
  // before the key is compared.
  for (size_t j = 0; j < records.size() && !have_trusted; ++j) {
    if (parse_errors[j].empty()) {
      trusted = records[j].public_key;
      have_trusted = true;
    }
  }
  std::printf("signature key: %s (%s)\n", castvault::FingerprintText(trusted).c_str(),
              key ? "the key given" : "the key in the file: this proves the file's integrity, not its origin");
  std::printf("signature records: %zu in key frames, %d closing; %zu video samples, %zu audio frames\n",
              file.records.size() - static_cast<size_t>(file.closing_boxes), file.closing_boxes, file.video.size(),
              file.audio.size());

  // expected is the group the next record must sign; previous starts zeroed for the first record
  // of the chain.
  uint32_t expected = 0;
  castvault::Signature previous{};
  size_t audio_at = 0;
  const long long video_total = static_cast<long long>(file.video.size());
  for (size_t j = 0; j < records.size(); ++j) {
    const FoundRecord& found = file.records[j];
    const bool closing = found.sample < 0;
    // The video samples this record covers: from the key frame of the record
    // before (the file's start for the first) to its own key frame (the
    // file's end for the closing one).
    const long long from = j == 0 ? 0 : (file.records[j - 1].sample < 0 ? video_total : file.records[j - 1].sample);
    const long long to = closing ? video_total : found.sample;
    const std::string at = "altered at group " + std::to_string(expected) + ": ";
    // The checks run in a fixed order, and the first one that fails is the verdict.
    if (!parse_errors[j].empty()) return Report(kAltered, at + parse_errors[j]);
    const GroupRecord& r = records[j];
    if (r.public_key != trusted) {
      std::printf("group %u is signed by %s\n", r.group, castvault::FingerprintText(r.public_key).c_str());
      return Report(kAnotherKey, "signed by another key");
    }
    if (!castvault::SignatureHolds(r)) return Report(kAltered, at + "its signature record does not hold");
    if (r.fingerprint != castvault::KeyFingerprint(r.public_key)) {
      return Report(kAltered, at + "the key fingerprint does not match the key");
    }
    if (r.stream_id != stream) return Report(kAltered, at + "its signature comes from another recording");
    if (j > 0 && file.records[j - 1].sample < 0) {
      return Report(kAltered, "altered after group " + std::to_string(expected - 1) + ": a signature after the closing one");
    }
    // Example: expected is 3 and the record is group 5 with no later parsed group 3, which prints
    // "group 4 missing". If group 3 comes later, or the record's group is lower, the groups are
    // reported out of order.
    if (r.group != expected) {
      bool later = false;
      for (size_t i = j + 1; i < records.size(); ++i) later = later || (parse_errors[i].empty() && records[i].group == expected);
      if (r.group > expected && !later) return Report(kGroupMissing, "group " + std::to_string(expected + 1) + " missing");
      return Report(kAltered, "altered at group " + std::to_string(expected + 1) + ": groups out of order (group " +
                                  std::to_string(r.group + 1) + " stands there)");
    }
    if (r.previous != previous) return Report(kAltered, at + "its record does not continue the chain");
    // The closing flag must agree with where the record was found: set in a closing box, clear in
    // a key frame.
    if (((r.flags & castvault::kSignatureClosing) != 0) != closing) {
      return Report(kAltered, at + (closing ? "the closing box holds no closing record" : "a closing record inside the file"));
    }
    // The samples, located by their tags.
    const long long have_video = to - from;
    // The first video_count tags belong to the video samples, one per sample, so the first sample
    // that differs is named, counted from 1.
    for (long long i = 0; i < std::min<long long>(have_video, r.video_count); ++i) {
      if (castvault::TagOf(file.video[static_cast<size_t>(from + i)]) != r.tags[static_cast<size_t>(i)]) {
        return Report(kAltered, at + "video sample " + std::to_string(from + i + 1));
      }
    }
    // More samples than signed names the first extra one; fewer names the sample after the range
    // as missing.
    if (have_video > r.video_count) {
      return Report(kAltered, at + "video sample " + std::to_string(from + r.video_count + 1) + " (not signed)");
    }
    if (have_video < r.video_count) {
      return Report(kAltered, at + "video sample " + std::to_string(to + 1) + " missing");
    }
    // Audio is not located by key frames; each group takes the next audio_count frames from
    // audio_at. audio_at only grows by counts already found present, so the subtraction cannot
    // wrap.
    const size_t have_audio = std::min<size_t>(r.audio_count, file.audio.size() - audio_at);
    for (size_t i = 0; i < have_audio; ++i) {
      if (castvault::TagOf(file.audio[audio_at + i]) != r.tags[r.video_count + i]) {
        return Report(kAltered, at + "audio frame " + std::to_string(audio_at + i + 1));
      }
    }
    if (have_audio < r.audio_count) {
      return Report(kAltered, at + "audio frame " + std::to_string(file.audio.size() + 1) + " missing");
    }
    // Reached only when both counts match, so these slices stay within the vectors.
    const std::vector<Digest> video(file.video.begin() + from, file.video.begin() + to);
    const std::vector<Digest> audio(file.audio.begin() + static_cast<std::ptrdiff_t>(audio_at),
                                    file.audio.begin() + static_cast<std::ptrdiff_t>(audio_at + r.audio_count));
    if (castvault::GroupDigest(video, audio) != r.group_digest) {
      return Report(kAltered, at + "its samples do not match the group digest");
    }
    // The position, chain and group number advance only after every check of the group has held.
    audio_at += r.audio_count;
    previous = r.signature;
    ++expected;
  }
  // records is not empty here because of the earlier return.
  const FoundRecord& last = file.records.back();
  if (last.sample < 0) {
    // Video cannot be left over after a closing record, since its range ends at the last sample.
    // Audio frames past the last group are unsigned.
    if (audio_at < file.audio.size()) {
      return Report(kAltered, "altered at group " + std::to_string(expected - 1) + ": audio frame " +
                                  std::to_string(audio_at + 1) + " (not signed)");
    }
    return Report(kAuthentic, "authentic");
  }
  // No closing signature: what follows the last record is unsigned.
  return Report(kUnsignedTail, "authentic up to group " + std::to_string(expected - 1) + "; unsigned tail: group " +
                                   std::to_string(expected) + " (" +
                                   Range("video sample", last.sample + 1, video_total) + ", " +
                                   Range("audio frame", static_cast<long long>(audio_at) + 1,
                                         static_cast<long long>(file.audio.size())) +
                                   ") after the last signature: the file was cut short");
}

int NewKey(const char* dir) {
  castvault::PublicKey key{};
  std::string reason;
  // WriteNewKeyPair fills key for the fingerprint; on failure its reason is printed and the status
  // is 2.
  if (!castvault::WriteNewKeyPair(dir, &key, &reason)) {
    std::printf("no key written: %s\n", reason.c_str());
    return 2;
  }
  std::printf("private key: %s/castvault-signing.key (readable by its owner only; \"signing_key_file\")\n", dir);
  std::printf("public key: %s/castvault-signing.pub (castvault-verify --key)\n", dir);
  std::printf("fingerprint: %s\n", castvault::FingerprintText(key).c_str());
  return 0;
}

}  // namespace castvault_verify
