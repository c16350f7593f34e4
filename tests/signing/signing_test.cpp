// Signatures with a key: the signed record against known answers of a second
// implementation, the key files, and files of the MP4 writer that
// castvault-verify --key calls authentic, and catches and locates every
// tampering of a table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/Probe.h"
#include "mp4/GroupSignature.h"
#include "mp4/GroupSigner.h"
#include "mp4/MediaSource.h"
#include "mp4/Mp4Mux.h"
#include "mp4/NalUnits.h"
#include "mp4/SigningKey.h"
#include "platform/Platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/log.h>
}

namespace {

using castvault::Mp4Mux;
using castvault::StampedPacket;
using Bytes = std::vector<uint8_t>;

// The audio sample rate, used both for the packets and for the timestamp arithmetic of AudioMs and
// WriteTracks.
constexpr int kRate = 44100;
// Every timestamp starts here rather than at zero, and the same origin goes to each Stamp call.
constexpr int64_t kOriginMs = 5000;

// Raises FFmpeg's log threshold to errors before any test runs, so the writers and readers used
// here print only real errors.
class QuietFfmpeg : public ::testing::Environment {
 public:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
// The environment is registered during static initialization. GoogleTest takes the pointer and
// deletes it.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietFfmpeg);

// 32 consecutive byte values starting at `first`, wrapping modulo 256. For example, Seed(7) is 07
// 08 … 26.
Bytes Seed(uint8_t first) {
  Bytes seed(32);
  for (int i = 0; i < 32; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
  return seed;
}

std::string Hex(const Bytes& bytes) { return castvault::HexOf(bytes.data(), bytes.size()); }

// The shared string keeps the text alive for as long as the SampleBytes points into it.
castvault::SampleBytes Held(const std::string& text) {
  auto bytes = std::make_shared<std::string>(text);
  return castvault::SampleBytes{bytes, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()};
}

// The records of check_signatures.py --kat (Python's hashlib and the
// OpenSSL-based cryptography package), for the seed 00..1f, the stream id
// 10..1f, a group of the video samples "abc" and 00 00 01 and the audio
// frame "xyz", then a closing group of the video sample "key".
const char kRecord0[] =
    "0100101112131415161718191a1b1c1d1e1f000000000000000200000001ec93df62328500e689fc9deba27e6e994b3208b7757a07db79e6"
    "5991f80366f50000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000056475aa75463474c0285df5dbf2bcab73da651358839e9b77481b2eab107708c03a107bff3ce10be1d70"
    "dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8ba7816bfcf7605ed3608bca1b16c6cbf552a569c943ba18a9fb1fbc6738eff905ea5"
    "03ecb018e562b66f69eebc71b09c368cce8d6c4ba4747743f62d2524777946a8bda787609c991880a809";
const char kRecord1[] =
    "0101101112131415161718191a1b1c1d1e1f000000010000000100000000d77580ab1c1a2a9897b80e3a824100b1682a1bdbd6d73694979e"
    "7e1635cb760db16c6cbf552a569c943ba18a9fb1fbc6738eff905ea503ecb018e562b66f69eebc71b09c368cce8d6c4ba4747743f62d2524"
    "777946a8bda787609c991880a80956475aa75463474c0285df5dbf2bcab73da651358839e9b77481b2eab107708c03a107bff3ce10be1d70"
    "dd18e74bc09967e4d6309ba50d5f1ddc8664125531b82c70e12b1bfa468405b4a434a1e86585a6e001afe1162e5f2e7beb07430e4774912a"
    "b92bb36c89f70c70598ab7bfc185aa5614586106ce8217d89dcd0a1975380205940c";

TEST(GroupSignature, RecordsMatchTheKnownAnswersOfASecondImplementation) {
  const Bytes seed = Seed(0);
  castvault::StreamId stream{};
  // Stream id bytes 10..1f, the id named in the comment on the known answers.
  for (int i = 0; i < 16; ++i) stream[static_cast<size_t>(i)] = static_cast<uint8_t>(16 + i);
  castvault::GroupSigner signer(castvault::SigningKey::FromSeed(seed.data()), &stream);
  signer.AddVideo(Held("abc"));
  signer.AddVideo(Held(std::string("\0\0\1", 3)));
  signer.AddAudio(Held("xyz"));
  // The first group is sealed as not closing. The second is sealed as the closing group.
  const Bytes record0 = signer.Seal(/*closing=*/false);
  signer.AddVideo(Held("key"));
  const Bytes record1 = signer.Seal(/*closing=*/true);
  EXPECT_EQ(Hex(record0), kRecord0);
  EXPECT_EQ(Hex(record1), kRecord1);

  // Parsed back, each holds; a flipped byte anywhere breaks the signature.
  for (const Bytes* record : {&record0, &record1}) {
    castvault::GroupRecord parsed;
    std::string reason;
    ASSERT_TRUE(castvault::ParseRecord(record->data(), record->size(), &parsed, &reason)) << reason;
    EXPECT_TRUE(castvault::SignatureHolds(parsed));
    // A flip may leave the record unparseable, which counts as caught. Only the records that still
    // parse must fail the signature check.
    for (size_t at : {size_t{0} + 1, size_t{20}, size_t{40}, size_t{100}, size_t{170}, record->size() - 70}) {
      Bytes altered = *record;
      altered[at] ^= 0x01;
      castvault::GroupRecord other;
      if (castvault::ParseRecord(altered.data(), altered.size(), &other, &reason)) {
        EXPECT_FALSE(castvault::SignatureHolds(other)) << "byte " << at;
      }
    }
  }
  // In an SEI unit (escaped) and back.
  const Bytes unit = castvault::MakeSignatureSeiUnit(record0);
  Bytes back;
  ASSERT_TRUE(castvault::FindSignatureRecord(unit.data(), unit.size(), &back));
  EXPECT_EQ(back, record0);
  // Each byte from the third on is checked against the two before it, so no 00 00 followed by 00,
  // 01 or 02 appears inside the unit.
  for (size_t i = 2; i + 1 < unit.size(); ++i) {
    EXPECT_FALSE(unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] <= 2) << "start code emulated at " << i;
  }
}

// --- key files -------------------------------------------------------------

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement, before chmod changes
  // the mode.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A good text loads at modes 0600 and 0400. Any group or other permission is refused. A 40-digit
// key, a public-key header and non-hex digits are each refused as not a private key.
TEST(SigningKey, RefusesKeyFilesOthersCanReadOrThatAreNoKeys) {
  testutil::TempDir dir;
  const std::string hex = Hex(Seed(7));
  const std::string good = "castvault-ed25519-private-key\n" + hex + "\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* reason;  // empty: loads
  } cases[] = {
      {"owner-only.key", good, 0600, ""},
      {"read-only.key", good, 0400, ""},
      {"group-readable.key", good, 0640, "other users may access it (mode 0640"},
      {"world-readable.key", good, 0644, "other users may access it (mode 0644"},
      {"short.key", "castvault-ed25519-private-key\n" + hex.substr(0, 40) + "\n", 0600, "is not a castvault Ed25519 private key"},
      {"public.key", "castvault-ed25519-public-key\n" + hex + "\n", 0600, "is not a castvault Ed25519 private key"},
      {"not-hex.key", "castvault-ed25519-private-key\n" + std::string(64, 'z') + "\n", 0600, "is not a castvault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    WriteText(path, c.text, c.mode);
    std::string reason;
    auto key = castvault::SigningKey::Load(path, &reason);
    // An empty reason means the case must load. The loaded key must then yield the same public key
    // as one made directly from seed 07..26.
    if (*c.reason == '\0') {
      ASSERT_TRUE(key) << reason;
      EXPECT_EQ(key->public_key(), castvault::SigningKey::FromSeed(Seed(7).data())->public_key());
    } else {
      EXPECT_FALSE(key);
      // Every refusal starts with "signing key file <path>: " and then gives its cause.
      EXPECT_EQ(reason.find("signing key file " + path + ": "), 0u) << reason;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      // Even the first 16 hex digits of the secret must not appear in the reason text.
      EXPECT_EQ(reason.find(hex.substr(0, 16)), std::string::npos) << "the key is never in the reason";
    }
  }
  std::string reason;
  EXPECT_FALSE(castvault::SigningKey::Load(dir.File("missing.key"), &reason));
  EXPECT_NE(reason.find("cannot be opened: No such file"), std::string::npos) << reason;
  // A directory passed as the key file is refused as not a regular file.
  EXPECT_FALSE(castvault::SigningKey::Load(dir.path(), &reason));
  EXPECT_NE(reason.find("is not a regular file"), std::string::npos) << reason;
}

TEST(SigningKey, NewKeyWritesAnOwnerOnlyPairAndNeverOverwrites) {
  testutil::TempDir dir;
  int status = -1;
  const std::string verify = platform::HostExecutableDir() + "/castvault-verify";
  const std::string out = testutil::RunCommand(verify + " --new-key " + testutil::Quote(dir.path()), &status);
  ASSERT_EQ(status, 0) << out;
  struct stat info {};
  ASSERT_EQ(::stat(dir.File("castvault-signing.key").c_str(), &info), 0);
  // Only the owner's read and write bits may be set on the private key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string reason;
  auto key = castvault::SigningKey::Load(dir.File("castvault-signing.key"), &reason);
  ASSERT_TRUE(key) << reason;
  castvault::PublicKey pub{};
  ASSERT_TRUE(castvault::ReadPublicKeyFile(dir.File("castvault-signing.pub"), &pub, &reason)) << reason;
  EXPECT_EQ(pub, key->public_key());
  EXPECT_NE(out.find("fingerprint: " + castvault::FingerprintText(pub)), std::string::npos) << out;
  // A second --new-key into the same directory must fail, and the key loaded afterwards must still
  // be the first pair.
  testutil::RunCommand(verify + " --new-key " + testutil::Quote(dir.path()), &status);
  EXPECT_NE(status, 0);
  auto again = castvault::SigningKey::Load(dir.File("castvault-signing.key"), &reason);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), pub) << "the key pair was overwritten";
}

// --- files of the writer ----------------------------------------------------

struct KeyPair {
  std::string private_path;
  std::string public_path;
};

// Writes the private key at 0600 so that SigningKey::Load accepts it. The public key is derived
// from the same seed and is written world-readable.
KeyPair WriteKeyPair(const testutil::TempDir& dir, const std::string& name, uint8_t seed_first) {
  const Bytes seed = Seed(seed_first);
  KeyPair pair{dir.File(name + ".key"), dir.File(name + ".pub")};
  WriteText(pair.private_path, "castvault-ed25519-private-key\n" + Hex(seed) + "\n", 0600);
  const auto key = castvault::SigningKey::FromSeed(seed.data());
  WriteText(pair.public_path,
            "castvault-ed25519-public-key\n" + castvault::HexOf(key->public_key().data(), 32) + "\n", 0644);
  return pair;
}

// 30 pictures a second, in whole milliseconds: picture 1 is 5033 and picture 10 is 5333.
int64_t VideoMs(int frame) { return kOriginMs + frame * 100 / 3; }
// 1024 samples a frame at 44100 Hz: frame 1 is 5000 + 1024000/44100 = 5023, and frame 34 is 5789.
int64_t AudioMs(int frame) { return kOriginMs + int64_t{frame} * 1024 * 1000 / kRate; }

// 40 pictures (a key frame every 10) and their audio, the audio reaching the
// writer `audio_late` pictures after the pictures of its time, as an encoder
// with some delay hands it over.
std::vector<StampedPacket> Packets(const mp4test::H264Stream& video, const std::vector<Bytes>& audio,
                                   int audio_late) {
  std::vector<StampedPacket> packets;
  size_t a = 0;
  const int frames = static_cast<int>(video.frames.size());
  // The loop runs `audio_late` extra turns after the last picture, so the audio held back is still
  // handed over.
  for (int v = 0; v < frames + audio_late; ++v) {
    if (v < frames) {
      const auto& frame = video.frames[static_cast<size_t>(v)];
      packets.push_back(mp4test::Stamp(mp4test::MakePacket(frame.bytes, VideoMs(v), VideoMs(v), frame.key), 0, kOriginMs));
    }
    // After picture v, all audio starting before picture v - audio_late + 1 is released. With
    // audio_late 3 and v 5, that is audio before VideoMs(3) = 5100. The clamp stops at
    // VideoMs(frames) = 6333, so of the fixture's 60 frames, those from frame 58 (6346 ms) on are
    // never sent.
    const int64_t until = VideoMs(std::min(v - audio_late + 1, frames));
    while (a < audio.size() && AudioMs(static_cast<int>(a)) < until) {
      const int64_t pts = AudioMs(static_cast<int>(a));
      packets.push_back(mp4test::Stamp(mp4test::MakePacket(audio[a], pts, pts, false), 1, kOriginMs));
      ++a;
    }
  }
  return packets;
}

void WriteSigned(const std::string& path, const std::string& key_file, const std::vector<StampedPacket>& packets,
                 const mp4test::H264Stream& video, castvault::Mp4FileOptions options = {}) {
  mp4test::CaptureLog log;
  auto params = mp4test::MakeParams(video, 192, 108, kRate, 2, &log);
  std::string reason;
  params->signing_key = castvault::SigningKey::Load(key_file, &reason);
  // The key is loaded from its file, so the writer signs with a key that passed the file checks.
  ASSERT_TRUE(params->signing_key) << reason;
  Mp4Mux mux;
  // Init, WriteVideo and WriteAudio report success as 1, and Close must report a finished file.
  ASSERT_EQ(mux.Init(params, path, nullptr, options), 1);
  for (const StampedPacket& packet : packets) {
    ASSERT_EQ(packet.media_type == 0 ? mux.WriteVideo(packet) : mux.WriteAudio(packet), 1);
  }
  ASSERT_EQ(mux.Close(), Mp4Mux::CloseResult::kFinished);
}

// Returns the last line of the tool's output, with trailing newlines dropped. For
// "...\nauthentic\n", `end` is the final 't' and `start` is the newline before it.
std::string Verify(const std::string& key, const std::string& path, int* status) {
  const std::string out = testutil::RunCommand(platform::HostExecutableDir() + "/castvault-verify --key " +
                                                   testutil::Quote(key) + " " + testutil::Quote(path),
                                               status);
  const size_t end = out.find_last_not_of('\n');
  const size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The records of a file's key frames, in order.
std::vector<castvault::GroupRecord> Records(const std::string& path) {
  std::vector<castvault::GroupRecord> records;
  // Stream 1 is the video track as read here, and only its SEI units that carry a signature record
  // are kept.
  for (const auto& sample : mp4test::ReadFile(path).Stream(1)) {
    for (const auto& unit : mp4test::LengthPrefixedUnits(sample.bytes)) {
      if (unit.type != castvault::kNalSei) continue;
      Bytes record;
      if (!castvault::FindSignatureRecord(unit.bytes.data(), unit.bytes.size(), &record)) continue;
      castvault::GroupRecord parsed;
      std::string reason;
      EXPECT_TRUE(castvault::ParseRecord(record.data(), record.size(), &parsed, &reason)) << reason;
      records.push_back(parsed);
    }
  }
  return records;
}

// 40 pictures with a key frame every 10 (pictures 0, 10, 20 and 30), 60 AAC frames, and two key
// pairs made from seeds 1 and 2.
class SignedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    mp4test::H264Options options;
    options.gop = 10;
    video_ = mp4test::EncodeH264(options, 40);
    audio_ = mp4test::EncodeAac(kRate, 2, 60);
    ASSERT_EQ(video_.frames.size(), 40u);
    key_ = WriteKeyPair(dir_, "right", 1);
    other_ = WriteKeyPair(dir_, "other", 2);
  }
  testutil::TempDir dir_;
  mp4test::H264Stream video_;
  std::vector<Bytes> audio_;
  KeyPair key_, other_;
};

// Audio reaching the writer late still goes to the group whose time span
// holds its start: the writer holds the key frame back until it has come.
TEST_F(SignedFiles, EachGroupGetsTheAudioOfItsSpanAndTheFileIsAuthentic) {
  // Each combination of on-time or three-pictures-late audio with a plain or crash-safe file.
  for (const int late : {0, 3}) {
    for (const bool crash_safe : {false, true}) {
      SCOPED_TRACE("audio late by " + std::to_string(late) + " pictures" + (crash_safe ? ", crash-safe" : ", plain"));
      const std::string path = dir_.File("file" + std::to_string(late) + (crash_safe ? "c" : "p") + ".mp4");
      castvault::Mp4FileOptions options;
      options.crash_safe = crash_safe;
      WriteSigned(path, key_.private_path, Packets(video_, audio_, late), video_, options);
      const auto records = Records(path);
      ASSERT_EQ(records.size(), 4u);  // a key frame every 10 pictures; the last group's record closes the file
      for (size_t g = 0; g < records.size(); ++g) {
        EXPECT_EQ(records[g].group, g);
        // Group 0 holds no pictures, and every later group holds the 10 pictures before its key
        // frame.
        EXPECT_EQ(records[g].video_count, g == 0 ? 0u : 10u);
        // Group g (g >= 1) spans pictures 10(g-1) .. 10g: the audio frames starting there.
        int expected = 0;
        // For g = 1, pictures 0..9 span 5000 to 5333 ms. Audio frame 14 starts at 5325 and frame
        // 15 at 5348, so frames 0..14 are expected: 15 in all.
        for (int a = 0; a < static_cast<int>(audio_.size()); ++a) {
          const int64_t t = AudioMs(a);
          if (g > 0 && t >= VideoMs(10 * static_cast<int>(g - 1)) && t < VideoMs(10 * static_cast<int>(g))) ++expected;
        }
        EXPECT_EQ(records[g].audio_count, static_cast<uint32_t>(expected)) << "group " << g;
      }
      int status = -1;
      // castvault-verify ends with exit status 0 for an authentic file and 13 for one signed by
      // another key.
      EXPECT_EQ(Verify(key_.public_path, path, &status), "authentic");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Verify(other_.public_path, path, &status), "signed by another key");
      EXPECT_EQ(status, 13);
      // The Python reader checks the same file independently.
      const std::string python = testutil::RunCommand(
          "/usr/bin/python3 " CASTVAULT_SIGNING_DIR "/check_signatures.py --key " + testutil::Quote(key_.public_path) +
              " " + testutil::Quote(path),
          &status);
      EXPECT_EQ(status, 0) << python;
      EXPECT_NE(python.find(": authentic"), std::string::npos) << python;
    }
  }
}

// --- tampering ----------------------------------------------------------------

struct Packet {
  Bytes bytes;
  bool key = false;
};
struct Tracks {
  std::vector<Packet> video, audio;
  Bytes closing_box;  // the top-level box after everything, as it was
};

// Splits the samples by stream (1 is video) and then walks the top-level boxes to keep the last
// "uuid" box as a whole.
Tracks ReadTracks(const std::string& path) {
  Tracks tracks;
  for (const auto& sample : mp4test::ReadFile(path).samples) {
    (sample.stream == 1 ? tracks.video : tracks.audio).push_back(Packet{sample.bytes, sample.key});
  }
  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos + 8 <= file.size()) {
    // A big-endian 32-bit size: bytes 00 00 00 20 give 32.
    const size_t size = (size_t{file[pos]} << 24) | (size_t{file[pos + 1]} << 16) | (size_t{file[pos + 2]} << 8) | file[pos + 3];
    // A size below 8 (including 0 and 1, the special size values) or one that runs past the end of
    // the file stops the walk.
    if (size < 8 || pos + size > file.size()) break;
    if (std::memcmp(&file[pos + 4], "uuid", 4) == 0) tracks.closing_box.assign(file.begin() + pos, file.begin() + pos + size);
    pos += size;
  }
  return tracks;
}

// Writes the samples again as a new MP4 (its own index and timestamps), the
// closing box after them, as an editor that keeps every byte it moves would.
void WriteTracks(const std::string& path, const Tracks& tracks, const mp4test::H264Stream& video) {
  AVFormatContext* context = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, "mp4", path.c_str()), 0);
  // The deleter closes the output if it is open and frees the context, so an early return from a
  // failed ASSERT releases both.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(context, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  // Audio is added first as stream 0 and video second as stream 1. These match the stream_index
  // values set below and the video stream read back by ReadTracks and Records.
  AVStream* a = avformat_new_stream(context, nullptr);
  AVStream* v = avformat_new_stream(context, nullptr);
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_AAC;
  a->codecpar->sample_rate = kRate;
  av_channel_layout_default(&a->codecpar->ch_layout, 2);
  const Bytes asc = castvault::MakeAudioSpecificConfig(kRate, 2);
  // FFmpeg requires the padding bytes after extradata, which av_mallocz zeroes.
  a->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(a->codecpar->extradata, asc.data(), asc.size());
  a->codecpar->extradata_size = static_cast<int>(asc.size());
  a->time_base = AVRational{1, kRate};
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_H264;
  v->codecpar->width = 192;
  v->codecpar->height = 108;
  v->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(video.avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(v->codecpar->extradata, video.avcc.data(), video.avcc.size());
  v->codecpar->extradata_size = static_cast<int>(video.avcc.size());
  v->time_base = AVRational{1, 30};
  ASSERT_GE(avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  // avformat_write_header may change each stream's time base. For this reason, the timestamps
  // below are rescaled into stream->time_base, which is read only after this call.
  ASSERT_GE(avformat_write_header(context, nullptr), 0);
  size_t ai = 0, vi = 0;
  while (ai < tracks.audio.size() || vi < tracks.video.size()) {
    // Interleaves by nominal start times computed from the indexes alone, with ties going to
    // video. Video vi starts at vi*1000/30 ms and audio ai at ai*1024*1000/44100 ms. For example,
    // picture 1 (33 ms) comes after audio frame 1 (23 ms).
    const bool take_video = ai >= tracks.audio.size() ||
                            (vi < tracks.video.size() && vi * 1000 / 30 <= ai * 1024 * 1000 / kRate);
    const Packet& p = take_video ? tracks.video[vi] : tracks.audio[ai];
    AVPacket* packet = av_packet_alloc();
    ASSERT_GE(av_new_packet(packet, static_cast<int>(p.bytes.size())), 0);
    std::memcpy(packet->data, p.bytes.data(), p.bytes.size());
    packet->stream_index = take_video ? 1 : 0;
    // Video counts pictures in 1/30 s, and audio counts samples (1024 per frame) in 1/44100 s.
    const int64_t t = take_video ? static_cast<int64_t>(vi) : static_cast<int64_t>(ai) * 1024;
    const AVStream* stream = take_video ? v : a;
    packet->pts = packet->dts =
        av_rescale_q(t, take_video ? AVRational{1, 30} : AVRational{1, kRate}, stream->time_base);
    packet->duration = av_rescale_q(take_video ? 1 : 1024, take_video ? AVRational{1, 30} : AVRational{1, kRate},
                                    stream->time_base);
    // Keeping the key flag lets the new index mark the same sync samples.
    if (p.key) packet->flags |= AV_PKT_FLAG_KEY;
    ASSERT_GE(av_interleaved_write_frame(context, packet), 0);
    av_packet_free(&packet);
    (take_video ? vi : ai)++;
  }
  ASSERT_GE(av_write_trailer(context), 0);
  // The output is closed first, so the appended uuid box lands after everything libavformat wrote.
  avio_closep(&context->pb);
  if (!tracks.closing_box.empty()) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(tracks.closing_box.data()), static_cast<std::streamsize>(tracks.closing_box.size()));
  }
}

// Index of the first video sample of group g (g >= 1: the g-th key frame).
size_t GroupStart(const Tracks& tracks, int g) {
  int seen = 0;
  for (size_t i = 0; i < tracks.video.size(); ++i) {
    if (tracks.video[i].key && ++seen == g) return i;
  }
  return tracks.video.size();
}

// The signature unit of a sample replaced by another sample's.
Bytes WithRecordOf(const Bytes& sample, const Bytes& donor) {
  auto record_unit = [](const Bytes& bytes, std::vector<castvault::NalUnit>* units) -> int {
    castvault::SplitLengthPrefixed(bytes.data(), bytes.size(), units);
    for (size_t i = 0; i < units->size(); ++i) {
      Bytes record;
      if ((*units)[i].Type() == castvault::kNalSei &&
          castvault::FindSignatureRecord((*units)[i].data, (*units)[i].size, &record)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  std::vector<castvault::NalUnit> units, donor_units;
  const int at = record_unit(sample, &units);
  const int from = record_unit(donor, &donor_units);
  EXPECT_GE(at, 0);
  EXPECT_GE(from, 0);
  Bytes out;
  for (size_t i = 0; i < units.size(); ++i) {
    castvault::AppendLengthPrefixed(static_cast<int>(i) == at ? donor_units[static_cast<size_t>(from)] : units[i], &out);
  }
  return out;
}

TEST_F(SignedFiles, EveryTamperingIsCaughtAndLocated) {
  const std::string original = dir_.File("original.mp4");
  const std::string sibling = dir_.File("sibling.mp4");
  const std::string foreign = dir_.File("foreign.mp4");
  WriteSigned(original, key_.private_path, Packets(video_, audio_, 2), video_);
  WriteSigned(sibling, key_.private_path, Packets(video_, audio_, 2), video_);  // same key, another stream
  WriteSigned(foreign, other_.private_path, Packets(video_, audio_, 2), video_);
  const Tracks tracks = ReadTracks(original);
  const Tracks sibling_tracks = ReadTracks(sibling);
  ASSERT_EQ(tracks.video.size(), 40u);
  ASSERT_FALSE(tracks.closing_box.empty());
  // Group 2 starts at index 10 and group 3 at index 20, the bounds the edits below cut and move.
  const size_t g2 = GroupStart(tracks, 2), g3 = GroupStart(tracks, 3);
  ASSERT_EQ(g2, 10u);
  ASSERT_EQ(g3, 20u);

  struct Case {
    const char* what;
    std::function<void(Tracks*)> edit;  // null: the file as written (a fresh index, every byte kept)
    std::string path;                   // the file to check instead of an edited copy
    std::string verdict;
    int status;
  } cases[] = {
      {"kept as it is", [](Tracks*) {}, "", "authentic", 0},
      {"one byte of a non-key picture", [](Tracks* t) { t->video[14].bytes[t->video[14].bytes.size() / 2] ^= 0x20; }, "",
       "altered at group 2: video sample 15", 11},
      {"one byte of an audio frame", [](Tracks* t) { t->audio[33].bytes.back() ^= 0x01; }, "",
       "(set below from the records' audio counts)", 11},
      {"a group removed",
       [&](Tracks* t) { t->video.erase(t->video.begin() + static_cast<long>(g2), t->video.begin() + static_cast<long>(g3)); },
       "", "group 2 missing", 12},
      {"two groups swapped",
       [&](Tracks* t) {
         // Builds the groups before g2, then pictures 20..29, then pictures 10..19, then the rest
         // from 30 on.
         std::vector<Packet> swapped(t->video.begin(), t->video.begin() + static_cast<long>(g2));
         swapped.insert(swapped.end(), t->video.begin() + static_cast<long>(g3), t->video.begin() + static_cast<long>(g3 + 10));
         swapped.insert(swapped.end(), t->video.begin() + static_cast<long>(g2), t->video.begin() + static_cast<long>(g3));
         swapped.insert(swapped.end(), t->video.begin() + static_cast<long>(g3 + 10), t->video.end());
         t->video = swapped;
       },
       "", "altered at group 2: groups out of order (group 3 stands there)", 11},
      {"a sample appended", [](Tracks* t) { t->video.push_back(t->video[38]); }, "",
       "altered at group 4: video sample 41 (not signed)", 11},
      {"another file's SEI copied in",
       [&](Tracks* t) { t->video[g3].bytes = WithRecordOf(t->video[g3].bytes, sibling_tracks.video[g3].bytes); }, "",
       "altered at group 2: its signature comes from another recording", 11},
      {"signed by another key", nullptr, foreign, "signed by another key", 13},
  };
  // The group that holds audio frame 34, by the records' audio counts.
  {
    // Finds the group that holds audio[33], the 34th audio frame counting from 1. If the counts
    // match the spans checked earlier (0, 15, 14, 15), the running total first reaches 34 at group
    // 3.
    const auto records = Records(original);
    uint32_t before = 0;
    ASSERT_EQ(records.size(), 4u);
    for (const auto& r : records) {
      if (34 <= before + r.audio_count) {
        cases[2].verdict = "altered at group " + std::to_string(r.group) + ": audio frame 34";
        break;
      }
      before += r.audio_count;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.path;
    // Every case without a path is rewritten by WriteTracks. Even "kept as it is" gets a fresh
    // index and timestamps, yet must still verify as authentic.
    if (path.empty()) {
      Tracks edited = tracks;
      c.edit(&edited);
      // The case's position in the array keeps each edited file's name distinct.
      path = dir_.File(std::string("edited-") + std::to_string(&c - cases) + ".mp4");
      WriteTracks(path, edited, video_);
    }
    int status = -1;
    // Exit statuses: 0 authentic, 11 altered, 12 a group missing, 13 signed by another key.
    EXPECT_EQ(Verify(key_.public_path, path, &status), c.verdict);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
