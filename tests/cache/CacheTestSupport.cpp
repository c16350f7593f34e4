/*
 * Support for the recorder cache tests. TestLog captures formatted log lines with their levels
 * under a mutex and lets tests count them or wait for one. A short H.264 clip is encoded once with
 * libx264 and cached; its avcC record goes into the Mp4RecordParams built by MakeParams, and its
 * length-prefixed frames become the FramePackets that FeedVideo pushes into a RecorderCacheList.
 * MuxHarness owns an Mp4MuxThread and records its completion and error callbacks in shared reports
 * that tests poll or wait on. Finished files are judged by running ffprobe.
 */
#include "cache/CacheTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "AvcDecoderConfig.h"
#include "media/MakeFramePacket.h"
#include "Mp4RecordParams.h"
#include "cache/RecorderCacheList.h"
#include "mp4/Mp4MuxThread.h"
#include "common/Probe.h"
#include "platform/Platform.h"

namespace cachetest {

// ---- TestLog ---------------------------------------------------------------

std::string TestLog::Log(int level, const char* format, ...) {
  // Longer messages are cut to 1023 characters by vsnprintf; a formatting error gives an empty
  // line, which is still recorded.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::string text = n < 0 ? std::string() : std::string(buffer);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
    // Lines and levels are pushed together under one lock, so index i of both vectors always
    // refers to the same message.
    levels_.push_back(level);
  }
  // Notifying after the lock is released lets a woken WaitFor take the mutex at once.
  cv_.notify_all();
  return text;
}

size_t TestLog::LineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

int TestLog::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& line : lines_) count += line == text ? 1 : 0;
  return count;
}

int TestLog::CountAtLevel(int level, const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    // compare(0, n, prefix) == 0 means the line starts with prefix; an empty prefix counts every
    // line at that level.
    count += levels_[i] == level && lines_[i].compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  }
  return count;
}

bool TestLog::WaitFor(const std::string& text, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting and again on each notify, so a line logged earlier
  // returns true at once; false means the text was still absent when the timeout ran out.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& line : lines_) {
      if (line == text) return true;
    }
    return false;
  });
}

// ---- the test stream -------------------------------------------------------

namespace {

// Encoded pictures of the stream; frame i uses picture i % kFrames, so the
// key frames stay every kGop frames.
constexpr int kFrames = 60;
// Because the 60 pictures are replayed in a loop, 60 must be a whole number of GOPs so key frames
// keep their spacing across the wrap.
static_assert(kFrames % kGop == 0, "the repeated pictures must keep the key frame spacing");

struct EncodedVideo {
  std::vector<uint8_t> avcc;                // AVC decoder configuration record
  std::vector<std::vector<uint8_t>> frames; // one length-prefixed NAL unit each
};

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// NAL units behind 3- or 4-byte start codes.
std::vector<std::vector<uint8_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> units;
  size_t i = 0;
  // SIZE_MAX marks "no start code seen yet"; bytes before the first start code belong to no unit
  // and are dropped.
  size_t start = SIZE_MAX;
  while (i + 3 <= size) {
    // A 4-byte start code 00 00 00 01 is found at its last three bytes; its extra leading zero is
    // then trimmed off the end of the previous unit.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, data + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The final unit has no start code after it and runs to the end of the buffer.
  if (start != SIZE_MAX && start < size) units.emplace_back(data + start, data + size);
  return units;
}

std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& unit) {
  const uint32_t n = static_cast<uint32_t>(unit.size());
  std::vector<uint8_t> out(unit.size() + 4);
  // Four-byte big-endian length, e.g. a 5-byte unit gets the prefix 00 00 00 05, the form MP4
  // samples and the decoder config use.
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::copy(unit.begin(), unit.end(), out.begin() + 4);
  return out;
}

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(what); }

EncodedVideo Encode() {
  // Only errors reach the log from here on; this level is global to libav and also applies to
  // tests that run later.
  av_log_set_level(AV_LOG_ERROR);  // no encoder statistics in the test output
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) Fail("libavcodec has no libx264 encoder");
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, kFps};
  ctx->framerate = AVRational{kFps, 1};
  ctx->gop_size = kGop;
  // A fixed GOP with scene cuts disabled puts key frames only where IsKey expects them, and the
  // drain lambda checks this frame by frame.
  ctx->keyint_min = kGop;
  // With no B-frames, packets come out in input order, so the output index video.frames.size() is
  // also the frame number.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  // SPS and PPS go into extradata, and annexb=1 gives them start codes, which is what SplitAnnexB
  // parses.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // SPS and PPS go to extradata only
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "x264-params", "scenecut=0:annexb=1", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) Fail("cannot open libx264");

  EncodedVideo video;
  std::vector<uint8_t> sps, pps;
  for (auto& unit : SplitAnnexB(ctx->extradata, static_cast<size_t>(ctx->extradata_size))) {
    if (unit.empty()) continue;
    // NAL type 7 is the SPS and 8 the PPS in H.264; a later unit of the same type replaces an
    // earlier one.
    if ((unit[0] & 0x1f) == 7) sps = LengthPrefixed(unit);
    if ((unit[0] & 0x1f) == 8) pps = LengthPrefixed(unit);
  }
  video.avcc = castvault::BuildAvcDecoderConfig(sps.data(), static_cast<uint32_t>(sps.size()),
                                                pps.data(), static_cast<uint32_t>(pps.size()));
  // Without an SPS or PPS the config cannot be built, and an empty result ends the encode with an
  // exception.
  if (video.avcc.empty()) Fail("no SPS/PPS from libx264");

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  if (av_frame_get_buffer(frame.get(), 0) < 0) Fail("no frame buffer");
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());

  auto drain = [&]() {
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // The frame number is read before the push below, so it is the index this packet is about to
      // take.
      const bool expected_key = IsKey(static_cast<int>(video.frames.size()));
      if (key != expected_key) Fail("libx264 put a key frame elsewhere");
      // One slice NAL unit per sample; x264's own SEI is left out.
      std::vector<uint8_t> sample;
      for (auto& unit : SplitAnnexB(packet->data, static_cast<size_t>(packet->size))) {
        const int type = unit.empty() ? 0 : (unit[0] & 0x1f);
        // Types 1 (non-IDR slice) and 5 (IDR slice) are kept; the sample holds the last slice unit
        // found in the packet.
        if (type == 1 || type == 5) sample = LengthPrefixed(unit);
      }
      if (sample.empty()) Fail("libx264 packet without a slice");
      video.frames.push_back(std::move(sample));
      av_packet_unref(packet.get());
    }
  };
  for (int i = 0; i < kFrames; ++i) {
    if (av_frame_make_writable(frame.get()) < 0) Fail("frame not writable");
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The luma gradient shifts 5 steps per frame, wrapping in uint8_t, and chroma moves by one
        // per frame, so consecutive pictures differ and P-frames carry real data.
        frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x * 2 + y + i * 5);
      }
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      std::memset(frame->data[1] + y * frame->linesize[1], 128 + i, kWidth / 2);
      std::memset(frame->data[2] + y * frame->linesize[2], 128 - i, kWidth / 2);
    }
    frame->pts = i;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) Fail("send_frame failed");
    drain();
  }
  // A null frame flushes the encoder so the last drain returns every remaining packet.
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
  // A frame count other than 60 would break the i % kFrames mapping that VideoFrame relies on.
  if (video.frames.size() != static_cast<size_t>(kFrames)) Fail("libx264 lost frames");
  return video;
}

const EncodedVideo& TestVideo() {
  // A function-local static is built once even with several threads; if Encode throws, the next
  // call tries again.
  static const EncodedVideo video = Encode();
  return video;
}

}  // namespace

std::shared_ptr<FramePacket> MakePacket(int64_t pts, int64_t dts, int size, uint8_t fill) {
  std::shared_ptr<FramePacket> packet = MakeFramePacket(size);
  // A null packet becomes std::bad_alloc so test code never writes through a null buffer.
  if (!packet) throw std::bad_alloc();
  packet->size = size;
  packet->pts = pts;
  packet->dts = dts;
  std::memset(packet->data, fill, static_cast<size_t>(size));
  return packet;
}

std::shared_ptr<FramePacket> VideoFrame(int i) {
  // Frame i reuses picture i % 60 while its timestamps and key flag follow i, so streams of any
  // length stay consistent.
  const std::vector<uint8_t>& sample = TestVideo().frames[static_cast<size_t>(i % kFrames)];
  std::shared_ptr<FramePacket> packet = MakePacket(Pts(i), Pts(i), static_cast<int>(sample.size()));
  std::memcpy(packet->data, sample.data(), sample.size());
  packet->keyframe = IsKey(i);
  return packet;
}

void FeedVideo(castvault::RecorderCacheList& cache, int from, int to) {
  // Feeds the half-open range [from, to) and passes the key flag as 1 or 0.
  for (int i = from; i < to; ++i) cache.cacheVideoFrame(IsKey(i) ? 1 : 0, VideoFrame(i));
}

std::shared_ptr<castvault::Mp4RecordParams> MakeParams(EncodeCommon::ILog* log) {
  auto params = std::make_shared<castvault::Mp4RecordParams>();
  params->width = kWidth;
  params->height = kHeight;
  params->fps = kFps;
  params->sample_rate = 44100;
  params->channels = 2;
  params->video_bitrate = 300000;
  params->audio_bitrate = 96000;
  params->has_video = true;
  params->has_audio = true;
  params->log = log;
  const std::vector<uint8_t>& avcc = TestVideo().avcc;
  // Each params object gets its own copy of the avcC record in an av_mallocz buffer, so the shared
  // cached record is never handed over.
  params->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size()));
  if (!params->extradata) throw std::bad_alloc();
  std::memcpy(params->extradata, avcc.data(), avcc.size());
  params->extradata_size = static_cast<int32_t>(avcc.size());
  return params;
}

// ---- MuxHarness ------------------------------------------------------------

struct MuxHarness::Reports {
  // Mutable so the const query methods can lock and wait.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<std::string> done;
  std::vector<std::pair<std::string, int>> errors;  // path, code
};

MuxHarness::MuxHarness()
    : mux(std::make_shared<castvault::Mp4MuxThread>()), reports_(std::make_shared<Reports>()) {
  // The callbacks hold the reports, not the harness: a writer may keep the
  // muxing thread after the harness is gone.
  std::shared_ptr<Reports> reports = reports_;
  // Each callback captures the shared Reports by value, so it stays valid for as long as the
  // muxing thread holds the callback.
  mux->m_onDone = [reports](const std::wstring& path) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->done.push_back(platform::WideToUtf8(path));
    reports->cv.notify_all();
  };
  mux->m_onError = [reports](const std::wstring& path, int code) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->errors.emplace_back(platform::WideToUtf8(path), code);
    reports->cv.notify_all();
  };
}

MuxHarness::~MuxHarness() {
  if (!mux) return;
  // Exit is requested first; only then is this reference dropped and the object watched through a
  // weak pointer.
  mux->Exit();
  std::weak_ptr<castvault::Mp4MuxThread> watch = mux;
  mux.reset();
  // Polls every 5 ms for up to 5 s until no one else holds the mux object; when the deadline
  // passes, the destructor returns anyway.
  const int64_t deadline = platform::now_ms() + 5000;
  while (!watch.expired() && platform::now_ms() < deadline) platform::SleepMs(5);
}

bool MuxHarness::WaitDone(const std::string& path, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(reports_->mutex);
  // Returns true at once if the path is already done; otherwise each callback's notify rechecks
  // the list until the timeout.
  return reports_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& done : reports_->done) {
      if (done == path) return true;
    }
    return false;
  });
}

// Counts reports for the path, so a file reported done twice can be told apart from one reported
// once.
int MuxHarness::DoneCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(reports_->mutex);
  int count = 0;
  for (const auto& done : reports_->done) count += done == path ? 1 : 0;
  return count;
}

int MuxHarness::ErrorCount() const {
  std::lock_guard<std::mutex> lock(reports_->mutex);
  return static_cast<int>(reports_->errors.size());
}

// Error codes for one path, in the order they were reported.
std::vector<int> MuxHarness::Errors(const std::string& path) const {
  std::lock_guard<std::mutex> lock(reports_->mutex);
  std::vector<int> codes;
  for (const auto& error : reports_->errors) {
    if (error.first == path) codes.push_back(error.second);
  }
  return codes;
}

bool MuxHarness::WaitError(const std::string& path, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(reports_->mutex);
  return reports_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& error : reports_->errors) {
      if (error.first == path) return true;
    }
    return false;
  });
}

// ---- judging files -----------------------------------------------------------

bool FileExists(const std::string& path) {
  struct stat st;
  // Any stat success counts, so a directory with that name also exists here.
  return stat(path.c_str(), &st) == 0;
}

int VideoFrameCount(const std::string& path) {
  // Every sample is decoded, edit list or not: with millisecond timestamps at
  // 30 frame/s the file's edit list can end just inside the last sample, and
  // a player following it then drops that frame.
  std::string out = testutil::RunCommand(
      "ffprobe -v error -ignore_editlist 1 -select_streams v:0 -count_frames "
      "-show_entries stream=nb_read_frames -of csv=p=0 " +
      testutil::Quote(path) + " 2>/dev/null");
  // Output that is empty or does not start with a digit (ffprobe missing, unreadable file) gives
  // -1, which is never a valid count.
  return out.empty() || out[0] < '0' || out[0] > '9' ? -1 : std::atoi(out.c_str());
}

double VideoDuration(const std::string& path) {
  // The first video stream's duration is used; 0 means no video stream was found.
  for (const auto& stream : testutil::ProbeStreams(path)) {
    if (stream.codec_type == "video") return stream.duration;
  }
  return 0;
}

}  // namespace cachetest
