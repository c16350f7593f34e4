// The finish of a crash-safe recording read defensively: seeded mutations of
// real cut and half-finished files (bytes flipped in box headers, sizes and
// the room's head, cuts at every box edge, zeroed headers, a fragment
// duplicated or missing) are finished in place. Whatever the mutation, the
// finish does not crash or hang; a refusal leaves the file byte for byte; a
// file it finishes decodes without an error and keeps every fragment that
// the mutation left whole in front of the first byte it changed. A sample of
// the finished files also goes through ffprobe and castvault-verify.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Probe.h"
#include "mp4/MediaSource.h"
#include "mp4/Mp4Boxes.h"
#include "mp4/Mp4Finish.h"
#include "mp4/Mp4Mux.h"
#include "platform/Platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using Bytes = std::vector<uint8_t>;
using castvault::mp4box::Be32;
using castvault::mp4box::PutBe32;

constexpr int64_t kOriginMs = 1000;
constexpr int kAudioRate = 44100;
constexpr int kGop = 15;
constexpr int kFrames = 60;  // four fragments

Bytes ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct TopBox {
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The top-level boxes of `bytes` as far as their sizes chain.
std::vector<TopBox> Boxes(const Bytes& bytes) {
  std::vector<TopBox> boxes;
  uint64_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    uint64_t size = Be32(&bytes[pos]);
    if (size == 1 && pos + 16 <= bytes.size()) size = castvault::mp4box::Be64(&bytes[pos + 8]);
    if (size < 8 || pos + size > bytes.size()) break;
    boxes.push_back({std::string(reinterpret_cast<const char*>(&bytes[pos + 4]), 4), pos, size});
    pos += size;
  }
  return boxes;
}

// A file state to mutate: its bytes, where its complete fragments lie and
// how many video samples each holds.
struct Base {
  std::string what;
  Bytes bytes;
  std::vector<std::pair<uint64_t, uint64_t>> fragments;  // [start, end) of each complete fragment
  int frames_per_fragment = kGop;
  int reference = 0;  // the recording it comes from
};

struct Decoded {
  bool opened = false;
  int video_frames = 0;
  int errors = 0;
  std::vector<Bytes> video_samples;
};

// Opens the file with libavformat and decodes its video; counts the errors.
Decoded Decode(const std::string& path) {
  Decoded result;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return result;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
      raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return result;
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return result;
  const AVCodec* codec = avcodec_find_decoder(input->streams[video]->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[video]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return result;
  }
  decoder->err_recognition = AV_EF_EXPLODE;
  result.opened = true;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  auto drain = [&]() {
    while (true) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) {
        ++result.errors;
        return;
      }
      ++result.video_frames;
    }
  };
  int read = 0;
  while ((read = av_read_frame(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == video) {
      result.video_samples.emplace_back(packet->data, packet->data + packet->size);
      if (avcodec_send_packet(decoder.get(), packet.get()) < 0) ++result.errors;
      drain();
    }
    av_packet_unref(packet.get());
  }
  if (read != AVERROR_EOF) ++result.errors;
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  return result;
}

class FinishFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    mp4test::H264Options options;
    options.gop = kGop;
    options.qp = 30;
    video_ = mp4test::EncodeH264(options, kFrames);
    audio_ = mp4test::EncodeAac(kAudioRate, 2, 90);
  }

  std::vector<castvault::StampedPacket> Packets() const {
    std::vector<castvault::StampedPacket> packets;
    int a = 0;
    for (int v = 0; v < kFrames; ++v) {
      const int64_t video_ms = kOriginMs + int64_t{v} * 100 / 3;
      for (; kOriginMs + int64_t{a} * 1024 * 1000 / kAudioRate < video_ms; ++a) {
        const int64_t ms = kOriginMs + int64_t{a} * 1024 * 1000 / kAudioRate;
        packets.push_back(mp4test::Stamp(mp4test::MakePacket(audio_[static_cast<size_t>(a) % audio_.size()], ms, ms,
                                                             false),
                                         1, kOriginMs, a));
      }
      const auto& frame = video_.frames[static_cast<size_t>(v)];
      packets.push_back(
          mp4test::Stamp(mp4test::MakePacket(frame.bytes, video_ms, video_ms, frame.key), 0, kOriginMs, v));
    }
    return packets;
  }

  // A closed crash-safe recording, not finished (its writer's finish is
  // stopped before it writes: the abandon flag is set by the log line that
  // announces it).
  Bytes ClosedRecording(int64_t room_bytes) {
    const std::string path = dir_.File("closed-" + std::to_string(room_bytes) + ".mp4");
    mp4test::CaptureLog log;
    auto params = mp4test::MakeParams(video_, 192, 108, kAudioRate, 2, nullptr);
    castvault::Mp4Mux writer;
    castvault::Mp4FileOptions options{/*crash_safe=*/true};
    options.index_room_bytes = room_bytes;
    EXPECT_EQ(writer.Init(params, path, nullptr, options), 1);
    for (const auto& packet : Packets()) {
      EXPECT_EQ(packet.media_type == 0 ? writer.WriteVideo(packet) : writer.WriteAudio(packet), 1);
    }
    writer.AbandonFinish();
    EXPECT_EQ(writer.Close(), castvault::Mp4Mux::CloseResult::kFragmented);
    return ReadBytes(path);
  }

  static std::vector<std::pair<uint64_t, uint64_t>> Fragments(const Bytes& bytes) {
    std::vector<std::pair<uint64_t, uint64_t>> fragments;
    const auto boxes = Boxes(bytes);
    for (size_t i = 0; i + 1 < boxes.size(); ++i) {
      if (boxes[i].type == "moof" && boxes[i + 1].type == "mdat") {
        fragments.emplace_back(boxes[i].offset, boxes[i + 1].offset + boxes[i + 1].size);
      }
    }
    return fragments;
  }

  // The states a finish passes through, from its dry run's writes.
  std::vector<Base> FinishStates(const Base& closed) {
    std::vector<Base> states;
    const std::string path = dir_.File("plan.mp4");
    WriteBytes(path, closed.bytes);
    std::vector<castvault::PlannedWrite> plan;
    castvault::FinishControl control;
    control.plan = &plan;
    std::string error;
    EXPECT_EQ(castvault::FinishInPlace(path, &error, nullptr, control), castvault::FinishResult::kFinished) << error;
    Bytes bytes = closed.bytes;
    for (size_t i = 0; i < plan.size(); ++i) {
      const auto& write = plan[i];
      if (write.size == 0) {
        bytes.resize(write.offset);
      } else {
        if (bytes.size() < write.offset + write.size) bytes.resize(write.offset + write.size);
        std::copy(write.data.begin(), write.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(write.offset));
      }
      if (i + 1 == plan.size() || plan[i + 1].step != write.step) {
        Base state = closed;
        state.what = closed.what + ", after finish step " + std::to_string(write.step);
        state.bytes = bytes;
        states.push_back(std::move(state));
      }
    }
    return states;
  }

  mp4test::H264Stream video_;
  std::vector<Bytes> audio_;
  testutil::TempDir dir_;
};

TEST_F(FinishFuzz, NoMutationCrashesItARefusalTouchesNothingAndAFinishedFileKeepsItsFragments) {
  std::vector<Base> bases;
  std::vector<std::vector<Bytes>> references;  // the video samples of each recording, finished unharmed
  for (const int64_t room : {castvault::kIndexRoomBytes, int64_t{64}}) {
    Base closed;
    closed.what = room == 64 ? "closed, small room" : "closed";
    closed.bytes = ClosedRecording(room);
    closed.fragments = Fragments(closed.bytes);
    ASSERT_EQ(closed.fragments.size(), 4u);
    closed.reference = static_cast<int>(references.size());
    // Cut by a power cut in its last fragment: hidden (`free`), half there.
    Base cut = closed;
    cut.what = closed.what + ", cut in its last fragment";
    const auto last = cut.fragments.back();
    std::memcpy(&cut.bytes[last.first + 4], "free", 4);
    cut.bytes.resize(last.first + (last.second - last.first) / 2);
    cut.fragments.pop_back();
    cut.bytes[36 + 16 + 16] = 'R';  // the room: still recording
    const auto states = FinishStates(closed);
    ASSERT_GE(states.size(), 4u);
    WriteBytes(dir_.File("reference.mp4"), states.back().bytes);
    const Decoded reference = Decode(dir_.File("reference.mp4"));
    ASSERT_EQ(reference.video_frames, kFrames);
    references.push_back(reference.video_samples);
    bases.push_back(closed);
    bases.push_back(cut);
    bases.insert(bases.end(), states.begin(), states.end());
  }

  std::mt19937 random(20261213);
  constexpr int kCasesPerBase = 24;
  const std::string path = dir_.File("fuzz.mp4");
  const std::string tool_path = dir_.File("fuzz-tool.mp4");
  int finished = 0, refused = 0, through_tool = 0, cases = 0;
  for (const Base& base : bases) {
    const auto boxes = Boxes(base.bytes);
    ASSERT_GE(boxes.size(), 3u) << base.what;
    // Headers (offset, length) to flip or zero: every top-level box's, the
    // first traf of each fragment's, the room's size and state.
    std::vector<std::pair<uint64_t, uint64_t>> headers;
    std::vector<uint64_t> edges;  // to cut at
    for (const auto& box : boxes) {
      headers.emplace_back(box.offset, 8);
      edges.push_back(box.offset);
      edges.push_back(box.offset + 8);
    }
    for (const auto& f : base.fragments) {
      headers.emplace_back(f.first + 8 + 16, 8);
      edges.push_back(f.first + 8 + 16);
    }
    headers.emplace_back(36 + 16 + 24, 8);
    headers.emplace_back(36 + 16 + 16, 1);
    for (int n = 0; n < kCasesPerBase; ++n) {
      Bytes bytes = base.bytes;
      uint64_t first_changed = 0;  // the first byte the mutation changes
      std::string what;
      const int kind = static_cast<int>(random() % 6);
      const auto header = headers[random() % headers.size()];
      switch (kind) {
        case 0: {  // a flipped bit in a box header, a size, the room's head
          const uint64_t at = header.first + random() % header.second;
          if (at >= bytes.size()) continue;
          bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          first_changed = at;
          what = "bit flipped at " + std::to_string(at);
          break;
        }
        case 1: {  // a size made larger or smaller
          const auto& box = boxes[random() % boxes.size()];
          const int32_t delta = static_cast<int32_t>(random() % 9) - 4;
          PutBe32(&bytes[box.offset], Be32(&bytes[box.offset]) + static_cast<uint32_t>(delta * 4 + 1));
          first_changed = box.offset;
          what = "size of the " + box.type + " at " + std::to_string(box.offset) + " changed";
          break;
        }
        case 2: {  // a cut at a box edge
          const uint64_t at = std::min<uint64_t>(edges[random() % edges.size()], bytes.size());
          bytes.resize(at);
          first_changed = at;
          what = "cut at " + std::to_string(at);
          break;
        }
        case 3: {  // a zeroed header
          for (uint64_t i = header.first; i < header.first + header.second && i < bytes.size(); ++i) bytes[i] = 0;
          first_changed = header.first;
          what = "zeros at " + std::to_string(header.first);
          break;
        }
        case 4: {  // a fragment duplicated behind itself
          if (base.fragments.empty()) continue;
          const auto f = base.fragments[random() % base.fragments.size()];
          const Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(f.first),
                           bytes.begin() + static_cast<std::ptrdiff_t>(f.second));
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(f.second), copy.begin(), copy.end());
          first_changed = f.second;
          what = "fragment at " + std::to_string(f.first) + " duplicated";
          break;
        }
        default: {  // a fragment missing
          if (base.fragments.empty()) continue;
          const auto f = base.fragments[random() % base.fragments.size()];
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(f.first),
                      bytes.begin() + static_cast<std::ptrdiff_t>(f.second));
          first_changed = f.first;
          what = "fragment at " + std::to_string(f.first) + " missing";
          break;
        }
      }
      if (bytes == base.bytes) continue;
      ++cases;
      SCOPED_TRACE(base.what + ": " + what);
      WriteBytes(path, bytes);
      std::string error;
      const auto result = castvault::FinishInPlace(path, &error);
      if (result != castvault::FinishResult::kFinished) {
        // Refused, already finished, or failed before a write.
        ++refused;
        ASSERT_TRUE(ReadBytes(path) == bytes) << "not finished (" << error << "), but the file was changed";
      } else {
        ++finished;
        // The fragments whole in front of the first changed byte stay,
        // sample for sample.
        int kept = 0;
        for (const auto& f : base.fragments) {
          if (f.second <= first_changed) ++kept;
        }
        const Decoded decoded = Decode(path);
        ASSERT_TRUE(decoded.opened);
        EXPECT_EQ(decoded.errors, 0);
        const auto& reference = references[static_cast<size_t>(base.reference)];
        const size_t must_keep = static_cast<size_t>(kept * base.frames_per_fragment);
        ASSERT_GE(decoded.video_samples.size(), must_keep);
        for (size_t i = 0; i < must_keep; ++i) ASSERT_TRUE(decoded.video_samples[i] == reference[i]) << "sample " << i;
      }
      // A sample of the cases through the tool as a user runs it.
      if (cases % 32 == 1) {
        ++through_tool;
        WriteBytes(tool_path, bytes);
        int status = -1;
        const std::string report = testutil::RunCommand(
            testutil::Quote(platform::HostExecutableDir() + "/castvault-verify") + " --finish " +
                testutil::Quote(tool_path),
            &status);
        if (status == 0) {
          std::string errors;
          EXPECT_TRUE(testutil::DecodesCleanly(tool_path, &errors)) << errors;
          EXPECT_EQ(testutil::VerifyVerdict(tool_path), "intact");
        } else {
          EXPECT_TRUE(ReadBytes(tool_path) == bytes) << "exit " << status << " but the file was changed\n" << report;
        }
      }
    }
  }
  // The mutations reach both answers.
  EXPECT_GT(finished, 20);
  EXPECT_GT(refused, 20);
  std::printf("finish fuzz: %d cases over %zu files: %d finished, %d not; %d through castvault-verify --finish\n",
              cases, bases.size(), finished, refused, through_tool);
}

}  // namespace
