// Mp4Mux with real H.264 (libx264) and AAC packets, files judged by ffprobe,
// a full ffmpeg decode, castvault-verify and a sample-by-sample read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mp4/Mp4Mux.h"
#include "mp4/SeiUserData.h"
#include "common/Probe.h"
#include "mp4/MediaSource.h"
#include "platform/Platform.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "mp4/FfmpegPtr.h"

namespace {

using castvault::Mp4Mux;
using castvault::StampedPacket;
using mp4test::H264Options;
using mp4test::H264Stream;
using Bytes = std::vector<uint8_t>;

// Packets stamped with this origin start the file's clock at zero, so the first audio and video
// samples read back with pts 0, as the first test checks.
constexpr int64_t kOriginMs = 5000;  // stream clock of each file's first frame
constexpr int kAudioRate = 44100;

// Whole milliseconds of 30 frames per second, truncated: frame 1 is 5033, frame 2 is 5066 and
// frame 3 is 5100, so the steps run 33, 33, 34.
int64_t VideoPtsMs(int frame) { return kOriginMs + frame * 100 / 3; }
// One AAC frame is 1024 samples. At 44100 Hz frame 1 is 5000 + 1024000 / 44100 = 5023, and frame 2
// is 5046 (46.4 truncated). The int64_t keeps 1024 * 1000 * frame from overflowing int on long
// streams.
int64_t AudioPtsMs(int frame, int rate) { return kOriginMs + int64_t{frame} * 1024 * 1000 / rate; }

// Lowers the ffmpeg log level to errors once for the whole run, so the many muxes and decodes
// below do not flood the test output.
class QuietFfmpeg : public ::testing::Environment {
 public:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
// Exists only so the environment is registered during static initialisation, before the tests run;
// gtest owns the environment from here on.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietFfmpeg);

// Video frames [first, end) and all audio frames, in pts order, stamped with
// the origin of the first video frame.
std::vector<StampedPacket> Interleave(const H264Stream& video, const std::vector<Bytes>& audio,
                                      int rate, int first = 0, int end = -1) {
  // A negative end means every encoded frame.
  if (end < 0) end = static_cast<int>(video.frames.size());
  // The clock starts at the first frame written, not at frame 0: with first = 30 the origin is
  // 5000 + 3000 / 3 = 6000, so a later file also starts at 0.
  const int64_t origin = VideoPtsMs(first);
  std::vector<StampedPacket> packets;
  size_t a = 0;
  for (int v = first; v < end; ++v) {
    // Audio goes in before a video frame only while its pts is strictly lower. Audio 0 and video 0
    // both sit at 5000, so video 0 comes first and audio 0 follows it.
    while (a < audio.size() && AudioPtsMs(static_cast<int>(a), rate) < VideoPtsMs(v)) {
      const int64_t pts = AudioPtsMs(static_cast<int>(a), rate);
      // Audio from before the origin is skipped, but a still advances past it, so with first = 30
      // the audio before 6000 ms never reaches the file.
      if (pts >= origin) {
        packets.push_back(mp4test::Stamp(mp4test::MakePacket(audio[a], pts, pts, false), 1, origin));
      }
      ++a;
    }
    const auto& frame = video.frames[static_cast<size_t>(v)];
    packets.push_back(mp4test::Stamp(
        mp4test::MakePacket(frame.bytes, VideoPtsMs(v), VideoPtsMs(v), frame.key), 0, origin));
  }
  // The audio left after the last video frame goes out in order without the origin check; when at
  // least one video frame ran, each of them lies at or after that frame's pts.
  for (; a < audio.size(); ++a) {
    const int64_t pts = AudioPtsMs(static_cast<int>(a), rate);
    packets.push_back(mp4test::Stamp(mp4test::MakePacket(audio[a], pts, pts, false), 1, origin));
  }
  return packets;
}

// A failed Init or write is recorded, not fatal, so Close still runs and its result goes back to
// the caller to assert. Taking the mux by reference lets a test write several files with one
// writer.
Mp4Mux::CloseResult WriteAll(Mp4Mux& mux, const std::string& path,
                             std::shared_ptr<castvault::Mp4RecordParams> params,
                             const std::vector<StampedPacket>& packets) {
  EXPECT_EQ(mux.Init(params, path), 1);
  for (const StampedPacket& packet : packets) {
    EXPECT_EQ(packet.media_type == 0 ? mux.WriteVideo(packet) : mux.WriteAudio(packet), 1);
  }
  return mux.Close();
}

// A fresh writer for each file, for tests that do not care what a writer carries from file to
// file.
Mp4Mux::CloseResult WriteAll(const std::string& path,
                             std::shared_ptr<castvault::Mp4RecordParams> params,
                             const std::vector<StampedPacket>& packets) {
  Mp4Mux mux;
  return WriteAll(mux, path, std::move(params), packets);
}

// The SEI texts of the key frames of a file, in order.
std::vector<std::string> KeyFrameTexts(const std::string& path) {
  // Stream 1 is the video track in these files. Each key frame adds one entry even when no unit
  // holds a signature; it then adds an empty string, so entry k stays key frame k + 1.
  std::vector<std::string> texts;
  for (const auto& sample : mp4test::ReadFile(path).Stream(1)) {
    if (!sample.key) continue;
    std::string text;
    for (const auto& unit : mp4test::LengthPrefixedUnits(sample.bytes)) {
      if (mp4test::SignatureText(unit, &text)) break;
    }
    texts.push_back(text);
  }
  return texts;
}

// The text a key frame gives to the next signature: its bytes after the first 4-byte length
// prefix, at most 128 of them. A 100-byte frame gives 96 bytes; 4 bytes or fewer give an empty
// string.
std::string Snippet(const Bytes& length_prefixed) {
  if (length_prefixed.size() <= 4) return std::string();
  const size_t n = std::min<size_t>(128, length_prefixed.size() - 4);
  return std::string(reinterpret_cast<const char*>(length_prefixed.data() + 4), n);
}

// An owned copy of a packet's payload and stamps, taken before writing, so the test can compare
// the caller's packets with what they hold afterwards.
struct PacketSnapshot {
  Bytes bytes;
  int64_t pts, dts, first_frame_pts;
  int32_t index, media_type;
  bool keyframe;
};
// The payload is copied out of the packet, so a later change to the packet's data shows up as a
// difference against this copy.
PacketSnapshot Snapshot(const FramePacket& packet) {
  return PacketSnapshot{Bytes(packet.data, packet.data + packet.size),
                        packet.pts,
                        packet.dts,
                        packet.first_frame_pts,
                        packet.index,
                        packet.media_type,
                        packet.keyframe};
}

// One file per packet form: length-prefixed or Annex B, parameter sets in the decoder record or in
// every key frame, one or two slices, short start codes, and the encoder's own SEI kept.
TEST(Mp4Mux, WritesPlayableSignedFilesFromEveryPacketForm) {
  struct Case {
    const char* name;
    H264Options options;
  };
  H264Options annexb_inline;
  annexb_inline.annexb = true;
  annexb_inline.inline_headers = true;
  annexb_inline.slices = 2;
  annexb_inline.short_start_codes = true;
  H264Options annexb_record;
  annexb_record.annexb = true;
  annexb_record.slices = 2;
  H264Options prefixed_with_sei;
  prefixed_with_sei.inline_headers = true;
  prefixed_with_sei.keep_encoder_sei = true;
  // Every other option keeps its default, so each case differs from the plain encode only in the
  // options it sets.
  const Case cases[] = {
      {"length-prefixed, parameter sets in the record", H264Options{}},
      {"annex b, parameter sets in each key frame, two slices, short start codes", annexb_inline},
      {"annex b, parameter sets in the record, two slices", annexb_record},
      {"length-prefixed, parameter sets and the encoder's SEI in key frames", prefixed_with_sei},
  };
  // 129 frames of 1024 samples at 44100 Hz come to about 2.995 s, the same span as 90 frames at 30
  // fps.
  const std::vector<Bytes> audio = mp4test::EncodeAac(kAudioRate, 2, 129);
  testutil::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const H264Stream video = mp4test::EncodeH264(c.options, 90);
    // The log goes into the params, so it collects every line the mux writes for this file.
    mp4test::CaptureLog log;
    const auto packets = Interleave(video, audio, kAudioRate);
    std::vector<PacketSnapshot> before;
    // Taken before the mux sees the packets; compared after Close below.
    for (const auto& packet : packets) before.push_back(Snapshot(*packet.packet));
    const std::string path = dir.File("form" + std::to_string(n++) + ".mp4");

    // A plain file (not crash-safe) with both streams closes as finished.
    ASSERT_EQ(WriteAll(path, mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log), packets),
              Mp4Mux::CloseResult::kFinished);

    const auto streams = testutil::ProbeStreams(path);
    // Audio is stream 0 and video is stream 1 in every file this mux writes, and the expectations
    // below rely on that order.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "aac");
    EXPECT_EQ(streams[0].sample_rate, kAudioRate);
    EXPECT_EQ(streams[0].channels, 2);
    // No audio is dropped: audio 0 sits exactly at the origin, so the origin check in Interleave
    // never skips one here.
    EXPECT_EQ(streams[0].frames, static_cast<int>(audio.size()));
    EXPECT_EQ(streams[1].codec, "h264");
    EXPECT_EQ(streams[1].width, 192);
    EXPECT_EQ(streams[1].height, 108);
    EXPECT_EQ(streams[1].frames, 90);
    const auto boxes = mp4test::TopLevelBoxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    ASSERT_NE(moov, boxes.end());
    // The index comes before the media data, so a reader can use the file without seeking to its
    // end first.
    EXPECT_LT(moov, std::find(boxes.begin(), boxes.end(), "mdat"));
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    int status = -1;
    EXPECT_EQ(testutil::VerifyVerdict(path, &status), "intact");
    EXPECT_EQ(status, 0);

    // Every sample is the frame's own units behind 4-byte lengths; key frames
    // have one SEI unit more, right before their first slice.
    const auto contents = mp4test::ReadFile(path);
    const auto samples = contents.Stream(1);
    ASSERT_EQ(samples.size(), 90u);
    EXPECT_EQ(samples[0].pts, 0);
    EXPECT_EQ(contents.Stream(0).at(0).pts, 0);
    EXPECT_EQ(contents.extradata[0], (Bytes{0x12, 0x10, 0x56, 0xE5, 0x00}));
    for (size_t i = 0; i < samples.size(); ++i) {
      auto units = mp4test::LengthPrefixedUnits(samples[i].bytes);
      ASSERT_FALSE(units.empty()) << "sample " << i;
      // The encoder's own units for this frame, split on start codes when the case is Annex B, are
      // what each sample must hold apart from the added SEI.
      const auto expected = mp4test::FrameUnits(video.frames[i], c.options.annexb);
      ASSERT_EQ(samples[i].key, video.frames[i].key) << "sample " << i;
      // A key sample must carry a signature SEI that sits directly in front of a slice (types 1 to
      // 5) with no slice ahead of it. It is then removed, so the units left compare one to one
      // with the encoder's.
      if (samples[i].key) {
        std::string text;
        auto sei = std::find_if(units.begin(), units.end(),
                                [&](const mp4test::Unit& unit) { return mp4test::SignatureText(unit, &text); });
        ASSERT_NE(sei, units.end()) << "sample " << i;
        ASSERT_NE(sei + 1, units.end());
        EXPECT_TRUE((sei + 1)->type >= 1 && (sei + 1)->type <= 5) << "the SEI precedes a slice";
        EXPECT_TRUE(std::none_of(units.begin(), sei, [](const mp4test::Unit& unit) {
          return unit.type >= 1 && unit.type <= 5;
        })) << "no slice before the SEI";
        units.erase(sei);
      }
      ASSERT_EQ(units.size(), expected.size()) << "sample " << i;
      for (size_t u = 0; u < units.size(); ++u) {
        EXPECT_EQ(units[u].bytes, expected[u].bytes) << "sample " << i << " unit " << u;
      }
    }

    // The shared packets are as they were.
    for (size_t i = 0; i < packets.size(); ++i) {
      // These checks fail if the mux changes the caller's packet while it rewrites start codes or
      // inserts the SEI, because the packets are shared with the caller.
      const PacketSnapshot after = Snapshot(*packets[i].packet);
      ASSERT_EQ(after.bytes, before[i].bytes) << "packet " << i;
      EXPECT_EQ(after.pts, before[i].pts);
      EXPECT_EQ(after.dts, before[i].dts);
      EXPECT_EQ(after.first_frame_pts, before[i].first_frame_pts);
      EXPECT_EQ(after.index, before[i].index);
      EXPECT_EQ(after.media_type, before[i].media_type);
    }
  }
}

// The top-level boxes of a file as (type, offset, size).
struct TopBox {
  // Offset and size are those read from the file's own box headers.
  std::string type;
  uint64_t offset = 0, size = 0;
};
// Walks the box headers from offset 0. Each step reads 16 bytes so that a 64-bit size, flagged by
// a 32-bit size of 1 and stored in bytes 8 to 15, can be followed.
std::vector<TopBox> TopBoxes(const std::string& path) {
  std::vector<TopBox> boxes;
  std::ifstream file(path, std::ios::binary);
  const uint64_t end = std::filesystem::file_size(path);
  // Stops once fewer than 8 bytes are left, which is too short to hold a box header.
  for (uint64_t at = 0; at + 8 <= end;) {
    unsigned char head[16] = {};
    file.seekg(static_cast<std::streamoff>(at));
    file.read(reinterpret_cast<char*>(head), 16);
    // Box sizes are big-endian.
    uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
    if (size == 1) {
      size = 0;
      for (int k = 8; k < 16; ++k) size = (size << 8) | head[k];
    }
    // A size below 8 cannot hold a header, and a size of 0 would never advance, so the walk ends
    // there.
    if (size < 8) break;
    boxes.push_back(TopBox{std::string(reinterpret_cast<char*>(head + 4), 4), at, size});
    at += size;
  }
  return boxes;
}

// A plain file that knows how many samples it will hold (a clip) keeps room
// for its index behind the ftyp and writes the index there at the close: the
// samples stay where they were written. One that outgrows the room is moved
// behind its index as without one. Either way the same samples play.
TEST(Mp4Mux, AnIndexRoomTakesTheIndexAndAFileThatOutgrowsItIsMovedBehindIt) {
  const H264Stream video = mp4test::EncodeH264(H264Options{}, 90);
  const std::vector<Bytes> audio = mp4test::EncodeAac(kAudioRate, 2, 129);
  const auto packets = Interleave(video, audio, kAudioRate);
  testutil::TempDir dir;
  // A plain file with no room reserved gives the sample bytes and times each case must reproduce.
  const std::string reference = dir.File("reference.mp4");
  ASSERT_EQ(WriteAll(reference, mp4test::MakeParams(video, 192, 108, kAudioRate, 2, nullptr), packets),
            Mp4Mux::CloseResult::kFinished);
  const auto want = mp4test::ReadFile(reference);

  struct Case {
    const char* what;
    int64_t expected_samples;
    bool fits;
  };
  // Counts audio and video packets together: 129 + 90 = 219.
  const int64_t count = static_cast<int64_t>(packets.size());
  // With 219 packets the rooms are sized for 273, 219 and 21 samples; only the last is too small
  // for the index.
  const Case cases[] = {
      {"room for a quarter more", count * 5 / 4, true},
      {"room for exactly as many", count, true},
      {"room for a tenth of them", count / 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File(std::string(c.what) + ".mp4");
    mp4test::CaptureLog log;
    castvault::Mp4FileOptions options;
    options.expected_samples = c.expected_samples;
    Mp4Mux mux;
    ASSERT_EQ(mux.Init(mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log), path, nullptr, options), 1);
    for (const StampedPacket& packet : packets) {
      ASSERT_EQ(packet.media_type == 0 ? mux.WriteVideo(packet) : mux.WriteAudio(packet), 1);
    }
    ASSERT_EQ(mux.Close(), Mp4Mux::CloseResult::kFinished);

    const auto boxes = TopBoxes(path);
    // Both outcomes give the same five boxes: ftyp, the index, two free boxes and the media data.
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[1].type, "moov");
    EXPECT_EQ(boxes[2].type, "free");
    EXPECT_EQ(boxes[3].type, "free");
    EXPECT_EQ(boxes[4].type, "mdat");
    bool moved = false;
    // The log line is the only sign of the move; the box layout looks the same either way.
    for (const auto& line : log.Lines()) moved = moved || line.second.find("outgrew the index room") != std::string::npos;
    EXPECT_EQ(moved, !c.fits);
    if (c.fits) {
      // The index and what is left of the room fill the room: no sample moved.
      EXPECT_EQ(boxes[2].offset + boxes[2].size - boxes[1].offset, boxes[4].offset - boxes[1].offset - 8);
      // Caps the room at 64 KiB, plus 64 bytes per expected sample, plus 1024. For 273 samples
      // that is 65536 + 17472 + 1024 = 84032 bytes.
      EXPECT_LT(boxes[1].offset + boxes[1].size + boxes[2].size, 64u * 1024 + 64 * c.expected_samples + 1024);
    }
    const auto got = mp4test::ReadFile(path);
    ASSERT_TRUE(got.readable);
    // Stream by stream, the same bytes and the same times in seconds as the reference: the room
    // changes the layout, never the samples.
    for (int stream : {0, 1}) {
      const auto a = want.Stream(stream);
      const auto b = got.Stream(stream);
      ASSERT_EQ(b.size(), a.size());
      for (size_t k = 0; k < a.size(); ++k) {
        ASSERT_EQ(b[k].bytes, a[k].bytes) << "stream " << stream << " sample " << k;
        EXPECT_DOUBLE_EQ(b[k].pts_s, a[k].pts_s);
      }
    }
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  }
}

// The SEI unit of "h264_metadata" for the whole key frame in Annex B, as the
// filter writes it.
Bytes FilterSeiForWholeFrame(const H264Stream& stream, const Bytes& key_frame, const std::string& option) {
  // Runs the h264_metadata filter by itself over the whole key frame and returns the first SEI
  // unit it writes. Any failure returns empty bytes, which the caller rejects.
  AVBSFContext* raw = nullptr;
  if (av_bsf_alloc(av_bsf_get_by_name("h264_metadata"), &raw) < 0) return {};
  castvault::BsfPtr context(raw);
  if (av_opt_set(context.get(), "sei_user_data", option.c_str(), AV_OPT_SEARCH_CHILDREN) < 0) return {};
  // Annex B throughout: parameter sets and the frame behind start codes.
  const Bytes headers = castvault::DecoderConfigToAnnexB(stream.avcc.data(), stream.avcc.size());
  AVCodecParameters* par = context->par_in;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  // ffmpeg requires zeroed padding after extradata; the buffer then belongs to par_in and is freed
  // together with the filter context.
  par->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(par->extradata, headers.data(), headers.size());
  par->extradata_size = static_cast<int>(headers.size());
  if (av_bsf_init(context.get()) < 0) return {};
  Bytes annexb;
  // The frame is stored length-prefixed; each unit is put behind a 4-byte start code.
  for (const auto& unit : mp4test::LengthPrefixedUnits(key_frame)) {
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), unit.bytes.begin(), unit.bytes.end());
  }
  castvault::PacketPtr packet = castvault::MakePacket();
  if (av_new_packet(packet.get(), static_cast<int>(annexb.size())) < 0) return {};
  std::memcpy(packet->data, annexb.data(), annexb.size());
  packet->flags |= AV_PKT_FLAG_KEY;
  // One packet in, one packet out. A filter that holds the packet back counts as a failure here.
  if (av_bsf_send_packet(context.get(), packet.get()) < 0 || av_bsf_receive_packet(context.get(), packet.get()) < 0) {
    return {};
  }
  // The output is Annex B; the first SEI unit found is returned, and the parameter sets and slices
  // are ignored.
  for (const auto& unit : castvault::SplitAnnexB(packet->data, static_cast<size_t>(packet->size))) {
    if (unit.Type() == castvault::kNalSei) return Bytes(unit.data, unit.data + unit.size);
  }
  return {};
}

// Signing hands the filter the key frame's parameter sets, not its slices:
// the SEI unit that lands in the file is byte for byte the one the filter
// makes when it rewrites the whole key frame.
TEST(SeiUserData, TheSeiUnitIsTheOneTheFilterMakesForTheWholeKeyFrame) {
  struct Case {
    const char* what;
    bool inline_headers;
    int slices;
    std::string user, sec;
  };
  // Empty texts and a text longer than 255 bytes cover the edges of SEI payload sizing, since
  // H.264 codes payload sizes of 255 and over with 0xFF continuation bytes.
  const Case cases[] = {
      {"headers in the record", false, 1, "host=castvault&id=42", "s3cr3t"},
      {"headers in the frame, four slices", true, 4, "u", "s"},
      {"empty texts", false, 1, "", ""},
      {"a text longer than 255 bytes", true, 1, std::string(300, 'x'), "sec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H264Options options;
    options.width = 320;
    options.height = 240;
    options.inline_headers = c.inline_headers;
    options.slices = c.slices;
    const H264Stream stream = mp4test::EncodeH264(options, 1);
    ASSERT_FALSE(stream.frames.empty());
    const Bytes& key_frame = stream.frames[0].bytes;
    ASSERT_TRUE(stream.frames[0].key);

    castvault::PacketPtr in = castvault::MakePacket();
    castvault::PacketPtr out = castvault::MakePacket();
    ASSERT_EQ(av_new_packet(in.get(), static_cast<int>(key_frame.size())), 0);
    std::memcpy(in->data, key_frame.data(), key_frame.size());
    in->flags |= AV_PKT_FLAG_KEY;
    // Unlike the helper above, the signing code gets the avcC record as it is, length-prefixed,
    // not Annex B.
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->extradata = static_cast<uint8_t*>(av_mallocz(stream.avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, stream.avcc.data(), stream.avcc.size());
    par->extradata_size = static_cast<int>(stream.avcc.size());
    // Used in this order here: a filter first, then Push with the key frame, then Apply into out
    // with the decoder parameters. A result of 0 means the frame was signed.
    castvault::SeiUserData sei(c.user, c.sec);
    sei.SetFilter(av_bsf_get_by_name("h264_metadata"));
    sei.Push(in.get());
    const int applied = sei.Apply(in.get(), out.get(), par);
    // par is freed as soon as Apply returns, so the comparison below uses only out.
    avcodec_parameters_free(&par);
    ASSERT_EQ(applied, 0);

    Bytes written;
    int slices = 0;
    // The output stays length-prefixed. The last SEI unit is kept for comparison, and IDR slices
    // (type 5) are counted to show that none were lost or merged.
    for (const auto& unit : mp4test::LengthPrefixedUnits(Bytes(out->data, out->data + out->size))) {
      if (unit.type == castvault::kNalSei) written = unit.bytes;
      if (unit.type == 5) ++slices;
    }
    EXPECT_EQ(slices, c.slices) << "the key frame keeps its slices";
    // The first key frame's text: the user text, the secret, and the MD5 of both with the frame's
    // snippet appended.
    const std::string text =
        c.user + "&sec=" + c.sec + "&sign=" +
        castvault::Md5Hex(c.user + "&sec=" + c.sec + castvault::KeyFrameSnippet(key_frame.data(), key_frame.size()));
    // The filter's option value is the UUID prefix followed by the text.
    const Bytes expected = FilterSeiForWholeFrame(stream, key_frame, castvault::kSeiUuidOption + text);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(written, expected);
  }
}

TEST(Mp4Mux, KeyFrameTextsChainTheSnippetsAndANewFileStartsAgain) {
  // Frame 0's snippet is signed by key frames 1 and 2, frame 30's by key frame 3.
  const H264Stream video = mp4test::EncodeH264(H264Options{}, 90);  // key frames 0, 30, 60
  const Bytes& s1 = video.frames[0].bytes;
  const Bytes& s2 = video.frames[30].bytes;
  ASSERT_TRUE(video.frames[30].key && video.frames[60].key);
  struct Case {
    std::string user, sec;
  };
  const Case cases[] = {{"user text", "secret"}, {"", ""}};
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("user \"" + c.user + "\"");
    mp4test::CaptureLog log;
    auto params = mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log, c.user, c.sec);
    Mp4Mux mux;
    const std::string whole = dir.File("whole.mp4");
    // Video only, so the signatures depend on the frames alone.
    ASSERT_EQ(WriteAll(mux, whole, params, Interleave(video, {}, kAudioRate)),
              Mp4Mux::CloseResult::kFinished);
    // Only a file's first key frame carries the secret.
    const std::string first = c.user + "&sec=" + c.sec;
    // Key frame 1 signs user&sec plus its own snippet. Key frame 2 signs the user text plus frame
    // 0's snippet, and key frame 3 the user text plus frame 30's, so each later key frame signs
    // the previous one's bytes.
    EXPECT_EQ(KeyFrameTexts(whole),
              (std::vector<std::string>{first + "&sign=" + castvault::Md5Hex(first + Snippet(s1)),
                                        c.user + "&sign=" + castvault::Md5Hex(c.user + Snippet(s1)),
                                        c.user + "&sign=" + castvault::Md5Hex(c.user + Snippet(s2))}));

    // The same writer, next file from the second key frame: a chain of its own.
    const std::string later = dir.File("later.mp4");
    // The same writer starts the next file at frame 30: its first key frame again carries the
    // secret and signs its own snippet, so the chain does not run on from the last file.
    ASSERT_EQ(WriteAll(mux, later, params, Interleave(video, {}, kAudioRate, 30)),
              Mp4Mux::CloseResult::kFinished);
    EXPECT_EQ(KeyFrameTexts(later),
              (std::vector<std::string>{first + "&sign=" + castvault::Md5Hex(first + Snippet(s2)),
                                        c.user + "&sign=" + castvault::Md5Hex(c.user + Snippet(s2))}));
    EXPECT_EQ(testutil::VerifyVerdict(later), "intact");
  }
}

TEST(Mp4Mux, ByteFlippedInAKeyFrameSliceIsCaughtAtThatKeyFrame) {
  const H264Stream video = mp4test::EncodeH264(H264Options{}, 90);
  mp4test::CaptureLog log;
  testutil::TempDir dir;
  const std::string original = dir.File("original.mp4");
  ASSERT_EQ(WriteAll(original, mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log),
                     Interleave(video, mp4test::EncodeAac(kAudioRate, 2, 129), kAudioRate)),
            Mp4Mux::CloseResult::kFinished);
  ASSERT_EQ(testutil::VerifyVerdict(original), "intact");
  std::vector<mp4test::Sample> keys;
  for (const auto& sample : mp4test::ReadFile(original).Stream(1)) {
    if (sample.key) keys.push_back(sample);
  }
  // Frames 0, 30 and 60 are the key frames.
  ASSERT_EQ(keys.size(), 3u);

  // Damages the first and then the second key frame, each in a fresh copy of the intact file.
  for (int k : {1, 2}) {
    SCOPED_TRACE("key frame " + std::to_string(k));
    const mp4test::Sample& sample = keys[static_cast<size_t>(k - 1)];
    // The key frame is [SEI][IDR slice]; the signed bytes are [IDR slice]
    // alone, so byte 40 of the slice is byte 44 of them, inside the snippet.
    const auto units = mp4test::LengthPrefixedUnits(sample.bytes);
    ASSERT_EQ(units.size(), 2u);
    ASSERT_EQ(units[1].type, 5);
    // Sample layout: a 4-byte length, the SEI, another 4-byte length, then the slice.
    const size_t slice_offset = 4 + units[0].bytes.size() + 4;  // first byte of the slice
    const size_t signed_offset = 4 + 40;
    ASSERT_LT(signed_offset, 4 + castvault::kSnippetBytes);
    const std::string damaged = dir.File("damaged" + std::to_string(k) + ".mp4");
    std::filesystem::copy_file(original, damaged);
    {
      std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
      // sample.pos is the sample's offset in the file, so this is byte 40 of the IDR slice.
      const auto at = static_cast<std::streamoff>(sample.pos + static_cast<int64_t>(slice_offset) + 40);
      file.seekg(at);
      char byte = 0;
      file.read(&byte, 1);
      // One bit flipped; the decoder may still play it, but the signature no longer matches.
      byte = static_cast<char>(byte ^ 0x10);
      file.seekp(at);
      file.write(&byte, 1);
    }
    int status = -1;
    // The report names the damaged key frame and the tool exits with status 1.
    EXPECT_EQ(testutil::VerifyVerdict(damaged, &status), "broken at key frame " + std::to_string(k));
    EXPECT_EQ(status, 1);
  }
}

// A recording's file (require_video) that got audio but no video when it is
// closed is removed and reported as failed, in both layouts; without the
// option such a file is finished with its audio.
TEST(Mp4Mux, AFileThatRequiresVideoAndGotNoneIsRemoved) {
  testutil::TempDir dir;
  const std::vector<Bytes> aac = mp4test::EncodeAac(kAudioRate, 2, 3);
  for (const bool crash_safe : {false, true}) {
    for (const bool require_video : {false, true}) {
      SCOPED_TRACE(std::string(crash_safe ? "crash-safe" : "plain") +
                   (require_video ? ", video required" : ""));
      mp4test::CaptureLog log;
      const std::string path = dir.File("audio-only.mp4");
      Mp4Mux mux;
      // Aggregate order: crash_safe first, then require_video.
      ASSERT_EQ(mux.Init(mp4test::MakeParams(H264Stream{}, 192, 108, kAudioRate, 2, &log), path,
                         nullptr, castvault::Mp4FileOptions{crash_safe, require_video}),
                1);
      for (size_t i = 0; i < aac.size(); ++i) {
        // 23 ms steps keep the dts rising, so no repair lines mix into this test.
        const int64_t pts = kOriginMs + static_cast<int64_t>(i) * 23;
        EXPECT_EQ(mux.WriteAudio(mp4test::Stamp(mp4test::MakePacket(aac[i], pts, pts, false), 1,
                                                kOriginMs)),
                  1);
      }
      EXPECT_EQ(mux.Close(), require_video ? Mp4Mux::CloseResult::kFailed
                                           : Mp4Mux::CloseResult::kFinished);
      // With video required the file is gone after Close; without it the audio-only file stays.
      EXPECT_EQ(std::filesystem::exists(path), !require_video);
      EXPECT_EQ(log.Count("[mp4] no video was written, file removed: " + path), require_video ? 1 : 0);
      // Removed either way so the next case writes the same path from scratch.
      std::filesystem::remove(path);
    }
  }
}

TEST(Mp4Mux, AudioDtsBelowThePreviousIsRepaired) {
  struct Case {
    const char* name;
    std::vector<int64_t> pts_ms;           // rebased
    std::vector<int64_t> written_dts_ms;   // in the file
    int repairs;
    int rate = kAudioRate;
  };
  // Trace of the first case: 45 is below 46, so it becomes 46 + 23 = 69; 60 is below 69, so it
  // becomes 92; 100 is above 92 and is kept, which makes two repairs. The step is one AAC frame in
  // whole ms: 1024000 / 44100 = 23.
  const Case cases[] = {
      {"one step back, then one below the repaired value",
       {0, 23, 46, 45, 60, 100},
       {0, 23, 46, 69, 92, 100},
       2},
      {"in order", {0, 23, 46, 70}, {0, 23, 46, 70}, 0},
      {"a burst stamped in one millisecond", {0, 23, 23, 23, 100}, {0, 23, 46, 69, 100}, 2},
      // One AAC frame is 21.3 ms at 48000 Hz: the step is 21 ms, so the
      // repaired timeline never runs ahead of the audio it holds.
      {"48000 Hz steps by its own frame", {0, 21, 21, 21, 85}, {0, 21, 42, 63, 85}, 2, 48000},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> aac = mp4test::EncodeAac(c.rate, 2, 6);
    mp4test::CaptureLog log;
    std::vector<StampedPacket> packets;
    for (size_t i = 0; i < c.pts_ms.size(); ++i) {
      const int64_t pts = kOriginMs + c.pts_ms[i];
      // The packet's own dts is not read for audio: dts = pts.
      packets.push_back(mp4test::Stamp(mp4test::MakePacket(aac[i], pts, /*dts_ms=*/-7, false), 1, kOriginMs));
    }
    const std::string path = dir.File("audio.mp4");
    ASSERT_EQ(WriteAll(path, mp4test::MakeParams(H264Stream{}, 192, 108, c.rate, 2, &log), packets),
              Mp4Mux::CloseResult::kFinished);
    std::vector<int64_t> written;
    for (const auto& sample : mp4test::ReadFile(path).Stream(0)) {
      // Converts the dts from the track's timescale, the sample rate, back to ms, rounded to
      // nearest.
      written.push_back((sample.dts * 1000 + c.rate / 2) / c.rate);
      EXPECT_EQ(sample.pts, sample.dts);
    }
    EXPECT_EQ(written, c.written_dts_ms);
    int repairs = 0;
    for (const auto& line : log.Lines()) {
      // Prefix match on the repair line, which must be logged at level 4.
      if (line.second.rfind("====m_AudioLastDts > out_pkt->dts====[out_dts:", 0) == 0) {
        EXPECT_EQ(line.first, 4);
        ++repairs;
      }
    }
    EXPECT_EQ(repairs, c.repairs);
  }
  // The first repair's line, exactly.
  const std::vector<Bytes> aac = mp4test::EncodeAac(kAudioRate, 2, 6);
  mp4test::CaptureLog log;
  Mp4Mux mux;
  ASSERT_EQ(mux.Init(mp4test::MakeParams(H264Stream{}, 192, 108, kAudioRate, 2, &log), dir.File("line.mp4")), 1);
  // Rebased pts 46 followed by 45: exactly one repair.
  EXPECT_EQ(mux.WriteAudio(mp4test::Stamp(mp4test::MakePacket(aac[0], 5046, 5046, false), 1, 5000)), 1);
  EXPECT_EQ(mux.WriteAudio(mp4test::Stamp(mp4test::MakePacket(aac[1], 5045, 5045, false), 1, 5000)), 1);
  mux.Close();
  // out_dts is the rebased value, 5045 - 5000 = 45; pkt_dts is the raw stamp and FirstFramePTS the
  // origin.
  EXPECT_EQ(log.Count("====m_AudioLastDts > out_pkt->dts====[out_dts:45,pkt_dts:5045,FirstFramePTS:5000]"), 1);
}

TEST(Mp4Mux, AudioStreamDeclaresItsRealRateAndChannels) {
  struct Case {
    int rate, channels;
    Bytes config;
  };
  // Each case's expected decoder config is compared byte for byte with the one in the file.
  const Case cases[] = {{48000, 1, {0x11, 0x88, 0x56, 0xE5, 0x00}},
                        {22050, 2, {0x13, 0x90, 0x56, 0xE5, 0x00}}};
  const H264Stream video = mp4test::EncodeH264(H264Options{}, 30);
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    // About one second: 48000 / 1024 = 46 frames and 22050 / 1024 = 21.
    const int audio_frames = c.rate / 1024;  // one second
    mp4test::CaptureLog log;
    const std::string path = dir.File("audio" + std::to_string(c.rate) + ".mp4");
    ASSERT_EQ(WriteAll(path, mp4test::MakeParams(video, 192, 108, c.rate, c.channels, &log),
                       Interleave(video, mp4test::EncodeAac(c.rate, c.channels, audio_frames), c.rate)),
              Mp4Mux::CloseResult::kFinished);
    EXPECT_EQ(mp4test::ReadFile(path).extradata.at(0), c.config);
    const auto streams = testutil::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].sample_rate, c.rate);
    EXPECT_EQ(streams[0].channels, c.channels);
    EXPECT_EQ(streams[0].frames, audio_frames);
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  }
}

// With no audio packets, the audio stream is still declared and holds one silent frame, as the
// open test's log shows.
TEST(Mp4Mux, RecordingWithoutAudioPacketsStillHasItsAudioStream) {
  const H264Stream video = mp4test::EncodeH264(H264Options{}, 30);
  mp4test::CaptureLog log;
  testutil::TempDir dir;
  const std::string path = dir.File("video-only.mp4");
  ASSERT_EQ(WriteAll(path, mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log),
                     Interleave(video, {}, kAudioRate)),
            Mp4Mux::CloseResult::kFinished);
  const auto streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[0].codec_type, "audio");
  EXPECT_EQ(streams[0].sample_rate, kAudioRate);
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_EQ(streams[1].frames, 30);
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
}

TEST(Mp4Mux, KeyFramesShorterThanTheSnippetSignTheBytesTheyHave) {
  H264Options tiny;
  tiny.width = 16;
  tiny.height = 16;
  // 16x16 pixels at the highest quantizer keeps every key frame shorter than the snippet; the loop
  // below asserts it.
  tiny.gop = 10;
  tiny.qp = 51;
  const H264Stream video = mp4test::EncodeH264(tiny, 30);
  for (const auto& frame : video.frames) {
    if (frame.key) {
      ASSERT_LT(frame.bytes.size(), 4 + castvault::kSnippetBytes);
    }
  }
  mp4test::CaptureLog log;
  testutil::TempDir dir;
  const std::string path = dir.File("tiny.mp4");
  ASSERT_EQ(WriteAll(path, mp4test::MakeParams(video, 16, 16, kAudioRate, 2, &log),
                     Interleave(video, {}, kAudioRate)),
            Mp4Mux::CloseResult::kFinished);
  const Bytes& s1 = video.frames[0].bytes;
  const auto texts = KeyFrameTexts(path);
  ASSERT_EQ(texts.size(), 3u);
  // A short key frame signs all of its bytes after the first length prefix.
  EXPECT_EQ(texts[0], "u&sec=s&sign=" + castvault::Md5Hex("u&sec=s" + std::string(s1.begin() + 4, s1.end())));
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
}

// A key frame the signing step cannot take (here: it carries a parameter set
// extension the SEI filter cannot parse, which decoders skip) is written
// unsigned, so the pictures after it still decode; the next key frame goes
// on with the chain as if it had not come, and castvault-verify names it.
TEST(Mp4Mux, AKeyFrameThatCannotBeSignedIsWrittenUnsignedAndTheChainGoesOn) {
  H264Stream video = mp4test::EncodeH264(H264Options{}, 90);  // key frames 0, 30, 60
  ASSERT_TRUE(video.frames[30].key);
  // One extra unit with a 4-byte length of 4, put in front of key frame 2, is what the filter
  // cannot parse.
  const Bytes bad_unit = {0, 0, 0, 4, 0x0D, 0xFF, 0xFF, 0xFF};
  Bytes& damaged = video.frames[30].bytes;
  damaged.insert(damaged.begin(), bad_unit.begin(), bad_unit.end());
  mp4test::CaptureLog log;
  testutil::TempDir dir;
  const std::string path = dir.File("unsigned.mp4");
  ASSERT_EQ(WriteAll(path, mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log),
                     Interleave(video, mp4test::EncodeAac(kAudioRate, 2, 129), kAudioRate)),
            Mp4Mux::CloseResult::kFinished);
  int unsigned_lines = 0;
  for (const auto& line : log.Lines()) {
    // Exactly one warning at level 4, for key frame 2 only.
    unsigned_lines += line.first == 4 && line.second.rfind("[mp4] key frame written unsigned, ", 0) == 0;
  }
  EXPECT_EQ(unsigned_lines, 1);
  const auto samples = mp4test::ReadFile(path).Stream(1);
  ASSERT_EQ(samples.size(), 90u);
  EXPECT_TRUE(samples[30].key);
  // The unsigned frame is stored exactly as it came, with no SEI added.
  EXPECT_EQ(samples[30].bytes, damaged);
  // Key frame 3 signs key frame 1's snippet: key frame 2 is not in the chain.
  const std::string s1 = Snippet(video.frames[0].bytes);
  // Key frame 2 gives an empty text, and key frame 3 signs frame 0's snippet, as if key frame 2
  // had never come.
  EXPECT_EQ(KeyFrameTexts(path),
            (std::vector<std::string>{"u&sec=s&sign=" + castvault::Md5Hex("u&sec=s" + s1), "",
                                      "u&sign=" + castvault::Md5Hex("u" + s1)}));
  int status = -1;
  EXPECT_EQ(testutil::VerifyVerdict(path, &status), "unsigned at key frame 2");
  EXPECT_EQ(status, 1);
  // The full report shows what the verdict alone does not: key frame 1's link checks out and key
  // frame 2 is named.
  const std::string report = testutil::RunCommand(
      testutil::Quote(platform::HostExecutableDir() + "/castvault-verify") + " " + testutil::Quote(path));
  EXPECT_NE(report.find("signs key frame 1: ok"), std::string::npos) << report;
  EXPECT_NE(report.find("key frame 2 at 1.000 s: \"\" sync sample without a signature"), std::string::npos)
      << report;
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
}

TEST(Mp4Mux, PacketsShorterThanFourBytesAreNeverRewritten) {
  H264Options annexb;
  annexb.annexb = true;
  // Annex B input, so the normal frames are rewritten into length-prefixed units.
  const H264Stream video = mp4test::EncodeH264(annexb, 10);
  mp4test::CaptureLog log;
  testutil::TempDir dir;
  const std::string path = dir.File("short.mp4");
  Mp4Mux mux;
  ASSERT_EQ(mux.Init(mp4test::MakeParams(video, 192, 108, kAudioRate, 2, &log), path), 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(mux.WriteVideo(mp4test::Stamp(mp4test::MakePacket(video.frames[i].bytes, VideoPtsMs(i),
                                                                 VideoPtsMs(i), video.frames[i].key),
                                            0, kOriginMs)),
              1);
  }
  // Three bytes, too short for a start code and a unit, reach the file as they came.
  const Bytes three = {0, 0, 1};
  auto short_packet = mp4test::MakePacket(three, VideoPtsMs(5), VideoPtsMs(5), false);
  EXPECT_EQ(mux.WriteVideo(mp4test::Stamp(short_packet, 0, kOriginMs)), 1);
  // A key frame too short to hold a unit cannot be signed: written as it
  // came, unsigned, logged.
  auto short_key = mp4test::MakePacket(Bytes{0, 0}, VideoPtsMs(6), VideoPtsMs(6), true);
  EXPECT_EQ(mux.WriteVideo(mp4test::Stamp(short_key, 0, kOriginMs)), 1);
  EXPECT_EQ(mux.Close(), Mp4Mux::CloseResult::kFinished);

  // The caller's packet is unchanged after the write.
  EXPECT_EQ(Bytes(short_packet->data, short_packet->data + short_packet->size), three);
  const auto samples = mp4test::ReadFile(path).Stream(1);
  ASSERT_EQ(samples.size(), 7u);
  EXPECT_EQ(samples[5].bytes, three);
  EXPECT_EQ(samples[6].bytes, (Bytes{0, 0}));
  int unsigned_lines = 0;
  for (const auto& line : log.Lines()) {
    // The pts in the line is VideoPtsMs(6) = 5000 + 600 / 3 = 5200.
    unsigned_lines += line.first == 4 &&
                      line.second.rfind("[mp4] key frame written unsigned, signing failed ", 0) == 0 &&
                      line.second.find("[pts:5200,dts:5200,FirstFramePTS:5000]") != std::string::npos;
  }
  EXPECT_EQ(unsigned_lines, 1);
}

TEST(Mp4Mux, OpensWithTheLinesInOrderAndWritesNothingAfterAFailedOpen) {
  mp4test::CaptureLog log;
  testutil::TempDir dir;
  auto params = mp4test::MakeParams(H264Stream{}, 192, 108, kAudioRate, 2, &log);
  const auto packet = mp4test::Stamp(mp4test::MakePacket(Bytes(8, 1), 5000, 5000, false), 1, 5000);
  Mp4Mux mux;
  // The directory does not exist, so opening the output fails and Init returns -1.
  EXPECT_EQ(mux.Init(params, dir.File("missing/x.mp4")), -1);
  // After a failed open, both writes are refused with -1 and nothing is created.
  EXPECT_EQ(mux.WriteAudio(packet), -1);
  EXPECT_EQ(mux.WriteVideo(mp4test::Stamp(packet.packet, 0, 5000)), -1);
  // Close with nothing open reports that each time, and it still logs its close line, so the line
  // is counted twice.
  EXPECT_EQ(mux.Close(), Mp4Mux::CloseResult::kNothingOpen);
  EXPECT_EQ(mux.Close(), Mp4Mux::CloseResult::kNothingOpen);
  EXPECT_EQ(log.Count("[mp4] output file open failed."), 1);
  EXPECT_EQ(log.Count("[mp4] Mp4Mux close"), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing/x.mp4")));

  mp4test::CaptureLog good_log;
  // The same params and the same writer are used again after the failure, now logging to a fresh
  // capture.
  params->log = &good_log;
  const std::string path = dir.File("good.mp4");
  ASSERT_EQ(mux.Init(params, path), 1);
  mux.Close();
  std::vector<std::string> texts;
  for (const auto& line : good_log.Lines()) texts.push_back(line.second);
  // An empty recording gives exactly these eight lines in this order: open, both codecs, the
  // header, the silent audio frame, close.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "[mp4] Mp4Mux Init file");
  EXPECT_EQ(texts[1].rfind("[mp4] alloc output finish 0x", 0), 0u);
  // The allocation line ends with a space, the output path and a full stop.
  EXPECT_EQ(texts[1].substr(texts[1].size() - path.size() - 2), " " + path + ".");
  EXPECT_EQ(texts[2], "[mp4] avio_open finish");
  EXPECT_EQ(texts[3], "[mp4] create audio codec");
  EXPECT_EQ(texts[4], "[mp4] create video codec");
  EXPECT_EQ(texts[5], "[mp4] write mp4 header finish.");
  EXPECT_EQ(texts[6], "[mp4] no audio packets: one silent frame keeps the audio stream");
  EXPECT_EQ(texts[7], "[mp4] Mp4Mux close");
  EXPECT_TRUE(std::filesystem::exists(path));
  // Close clears the params' path.
  EXPECT_TRUE(params->path.empty());
}

}  // namespace
