#include "EncodeCommon/AudioEncoder.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include "EncodeCommon/AudioTimeline.h"
#include "media/MakeFramePacket.h"
#include "platform/Platform.h"

namespace EncodeCommon {

namespace {

using CreateEncoderFn = void* (*)(int codec_type, int* frame_size_out, int channels,
                                  int sample_rate, int bitrate);
using EncodeFrameFn = void (*)(void* handle, const uint8_t* pcm, uint8_t* out, int* out_size);
using DestroyEncoderFn = void (*)(void* handle);

constexpr int kCodecTypeAacLc = 6;
constexpr int kCodecTypeDefault = 0;
constexpr int64_t kStopTimeoutMs = 10000;
constexpr int64_t kIdleStepMs = 2;
constexpr int64_t kFailedReadSleepMs = 5;
constexpr int64_t kDriftWindowMs = 1000;
// Frames the AAC library may hold before a broken one is assumed.
constexpr size_t kMaxPendingFrames = 64;
// Frames read back to back when the source's audio starts anew (a backlog
// it hands over at once is placed as a whole).
constexpr int32_t kMaxHeldFrames = 32;
constexpr int64_t kBufferFrames = 3 + kMaxHeldFrames;
constexpr int64_t kPublishWindowMs = 10000;

struct ModuleDeleter {
  void operator()(void* module) const { platform::FreeModule(module); }
};
using ModulePtr = std::unique_ptr<void, ModuleDeleter>;

struct FreeDeleter {
  void operator()(uint8_t* memory) const { std::free(memory); }
};

// Sleep before the next 2 ms step of the idle grid; advances the grid. A grid
// left behind (after encoding, or a wall-clock step forward) or ahead (a step
// back) is re-anchored at `clock_ms`, so the loop neither runs unslept
// iterations to catch up nor sleeps for long.
int64_t NextIdleSleepMs(int64_t* base_ms, int64_t clock_ms) {
  int64_t elapsed = clock_ms - *base_ms;
  if (elapsed > kIdleStepMs || elapsed < -kIdleStepMs) {
    *base_ms = clock_ms;
    elapsed = 0;
  }
  *base_ms += kIdleStepMs;
  return elapsed < kIdleStepMs ? kIdleStepMs - elapsed : 0;
}

uintptr_t Address(void* symbol) { return reinterpret_cast<uintptr_t>(symbol); }

// a / b rounded to the nearest integer, halves up (b > 0).
int64_t RoundDiv(int64_t a, int64_t b) {
  const int64_t shifted = a + b / 2;
  const int64_t q = shifted / b;
  return (shifted % b != 0 && shifted < 0) ? q - 1 : q;
}

}  // namespace

struct AudioEncoderState {
  explicit AudioEncoderState(ILog* logger, std::string library_name)
      : log(logger), libraryName(std::move(library_name)) {}

  ILog* log;
  std::string libraryName;
  ModulePtr library;
  CreateEncoderFn createEncoder = nullptr;
  EncodeFrameFn encodeFrame = nullptr;
  DestroyEncoderFn destroyEncoder = nullptr;

  AudioEncoderParams params;
  bool initialized = false;
  void* encoder = nullptr;
  std::atomic<bool> stop{true};

  // One allocation of kBufferFrames x frameBytes: output first, input
  // second, then a frame of silence for the inserted frames (the input may
  // hold a frame read), then the frames held while anchoring.
  std::unique_ptr<uint8_t, FreeDeleter> buffer;
  int32_t bufferFrameBytes = 0;
  uint8_t* input = nullptr;
  uint8_t* output = nullptr;
  uint8_t* silence = nullptr;
  uint8_t* held = nullptr;
  int32_t frameBytes = 0;

  // Encode thread only, from Start() on.
  bool firstRead = true;
  bool resuming = false;  // the first read follows a pause
  int32_t m_seq = 0;
  int32_t m_framesRead = 0;
  int64_t m_lastDataTime = 0;
  bool noData = true;
  int64_t driftCount = 0;
  int64_t driftWindowStart = 0;
  bool publishStarted = false;
  int64_t publishCount = 0;
  int64_t publishWindowStart = 0;

  // Where the frames lie on the stream clock (see AudioTimeline).
  AudioTimeline timeline{44100, 1024};
  int64_t inputSlot = 0;  // slot of the frame ReadFrame left in the input
  // The time origin seen at the last read, and whether encoding ran without
  // a pause since: a change then is the stream start set again, not a pause.
  bool haveOrigin = false;
  bool originContinuous = false;
  int64_t lastOriginMs = 0;
  // Slots of the frames given to the library whose samples no packet has
  // given back yet, oldest first; the library's start-up delay in frames
  // (empty results before its first packet): its first packets decode to its
  // pre-roll, each later one to the oldest frame of the queue.
  std::deque<int64_t> pendingSlots;
  int32_t primingFrames = 0;
  int32_t preRollPackets = 0;  // packets given out for the delay so far
  bool producedOutput = false;
  bool firstPacket = true;

  std::thread thread;
  platform::Event threadEnded{/*manual_reset=*/true};
  bool abandoned = false;  // a stop timed out and the thread was detached
};

AudioEncoder::AudioEncoder(ILog* log, std::string library_name)
    : m_state(std::make_unique<AudioEncoderState>(log, std::move(library_name))) {}

AudioEncoder::~AudioEncoder() {
  // A thread that outlived its stop may still use the state: leave it behind
  // rather than free it under the thread.
  if (!Stop()) (void)m_state.release();
}

void AudioEncoder::SetParams(const AudioEncoderParams& params) {
  m_state->params = params;
}

bool AudioEncoder::InitAudioEncoder() {
  AudioEncoderState& s = *m_state;
  if (s.initialized) return true;
  if (!getAudioData || !clearAudioData || !onThreadStart || !isReady || !getSyncTime ||
      !onPacket || !s.log) {
    return false;
  }
  if (s.params.use_aac_lc) s.params.bitrate_bps = kAacLcBitrate;

  if (!s.library) {
    ModulePtr library(platform::LoadModule(s.libraryName));
    if (!library) {
      s.log->Log(4, "EncodeCommon::AudioEncoder::InitAudioEncoder Load AudioNimbus64 failed.");
      return false;
    }
    void* create = platform::GetProcAddress(library.get(), "createEncoder");
    void* destroy = platform::GetProcAddress(library.get(), "destroyEncoder");
    void* encode = platform::GetProcAddress(library.get(), "encodeFrame");
    if (!create || !destroy || !encode) {
      s.log->Log(4,
                 "Load AudioNimbus64 Failed: CreateEncoder = 0x%08" PRIXPTR
                 ", DestroyEncoder = 0x%08" PRIXPTR ", EncodeFrame = 0x%08" PRIXPTR,
                 Address(create), Address(destroy), Address(encode));
      return false;
    }
    s.createEncoder = reinterpret_cast<CreateEncoderFn>(create);
    s.destroyEncoder = reinterpret_cast<DestroyEncoderFn>(destroy);
    s.encodeFrame = reinterpret_cast<EncodeFrameFn>(encode);
    s.library = std::move(library);
  }

  int frame_size_out = 0;
  void* encoder = s.createEncoder(s.params.use_aac_lc ? kCodecTypeAacLc : kCodecTypeDefault,
                                  &frame_size_out, s.params.channels, s.params.sample_rate, s.params.bitrate_bps);
  if (encoder && frame_size_out < 1) {
    // A frame of no samples cannot be paced or encoded.
    s.destroyEncoder(encoder);
    encoder = nullptr;
  }
  if (!encoder) {
    s.log->Log(4, "CreateEncoder Failed");
    return false;
  }
  s.encoder = encoder;
  s.params.frame_size = frame_size_out;
  s.pendingSlots.clear();
  s.primingFrames = 0;
  s.preRollPackets = 0;
  s.producedOutput = false;
  s.initialized = true;
  return true;
}

bool AudioEncoder::Start() {
  AudioEncoderState& s = *m_state;
  if (!s.initialized || s.thread.joinable() || s.abandoned) return false;

  const int64_t frame_bytes =
      static_cast<int64_t>(s.params.bits_per_sample / 8) * s.params.frame_size * s.params.channels;
  if (frame_bytes < 1 || frame_bytes > std::numeric_limits<int32_t>::max() / 2) return false;
  if (frame_bytes > std::numeric_limits<int32_t>::max() / kBufferFrames) return false;
  s.buffer.reset(
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kBufferFrames * frame_bytes))));
  if (!s.buffer) return false;
  s.frameBytes = static_cast<int32_t>(frame_bytes);
  s.bufferFrameBytes = s.frameBytes;
  s.output = s.buffer.get();
  s.input = s.buffer.get() + frame_bytes;
  s.silence = s.buffer.get() + 2 * frame_bytes;
  s.held = s.buffer.get() + 3 * frame_bytes;
  std::memset(s.silence, 0, static_cast<size_t>(frame_bytes));

  // Every start begins a new timeline.
  s.firstRead = true;
  s.resuming = false;
  s.noData = true;
  s.m_seq = 0;
  s.m_framesRead = 0;
  s.m_lastDataTime = 0;
  s.timeline = AudioTimeline(s.params.sample_rate, s.params.frame_size);
  s.inputSlot = 0;
  s.haveOrigin = false;
  s.originContinuous = false;
  s.firstPacket = true;
  s.stop = false;
  s.threadEnded.Reset();
  try {
    s.thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    s.stop = true;
    return false;
  }
  return true;
}

bool AudioEncoder::Stop() {
  AudioEncoderState& s = *m_state;
  s.stop = true;
  if (s.abandoned) return false;
  if (s.thread.joinable()) {
    if (!s.threadEnded.Wait(kStopTimeoutMs)) {
      s.log->Log(4, "EncodeCommon::AudioEncoder::Stop Exit timeout.");
      // The thread still uses the encoder and the buffers: leave them alive.
      s.thread.detach();
      s.abandoned = true;
      return false;
    }
    s.thread.join();
  }
  ReleaseEncoder();
  return true;
}

void AudioEncoder::ReleaseEncoder() {
  AudioEncoderState& s = *m_state;
  if (s.encoder && s.destroyEncoder) s.destroyEncoder(s.encoder);
  s.encoder = nullptr;
  s.initialized = false;
  s.pendingSlots.clear();
  s.primingFrames = 0;
  s.preRollPackets = 0;
  s.producedOutput = false;
  s.buffer.reset();
  s.bufferFrameBytes = 0;
  s.input = nullptr;
  s.output = nullptr;
  s.silence = nullptr;
  s.held = nullptr;
}

void AudioEncoder::Run() {
  AudioEncoderState& s = *m_state;
  platform::RaiseCurrentThreadPriority();
  s.log->Log(3, "=====audio encode thread begin=====");
  onThreadStart();
  int64_t base_ms = platform::WallClockMs();
  bool was_ready = false;
  bool ever_ready = false;
  while (!s.stop) {
    if (isReady()) {
      // Whatever the source buffered while encoding was held (a pause) is
      // stale: the first read after it flushes the source, as at the start.
      if (!was_ready) {
        s.firstRead = true;
        s.resuming = ever_ready;
      }
      was_ready = true;
      ever_ready = true;
      EncodeOnce();
    } else {
      was_ready = false;
      s.originContinuous = false;  // a pause: the origin moves on by it
      platform::SleepMs(NextIdleSleepMs(&base_ms, platform::WallClockMs()));
    }
  }
  s.log->Log(3, "=====audio encode thread end=====");
  s.threadEnded.Set();
}

void AudioEncoder::LogFirstPacket(int64_t slot, bool silent) {
  AudioEncoderState& s = *m_state;
  const double elapse_time =
      static_cast<double>(platform::now_ms() - static_cast<int64_t>(getSyncTime())) / 1000.0;
  s.m_seq = slot > 0 ? static_cast<int32_t>(slot / s.params.frame_size) : 0;
  if (silent) {
    s.log->Log(3, "====First audio frame use time-elapse_time-%f initSeq-%d====", elapse_time,
               s.m_seq);
  } else {
    s.log->Log(3, "=====First audio frame use time-elapse_time-%f initSeq-%d", elapse_time,
               s.m_seq);
  }
}

void AudioEncoder::EncodeOnce() {
  AudioEncoderState& s = *m_state;
  if (ReadFrame() < 1) {
    platform::SleepMs(kFailedReadSleepMs);
    return;
  }
  std::shared_ptr<FramePacket> packet = EncodeInput(s.input, s.inputSlot, "EncodeOnce");
  if (packet) EmitPacket(std::move(packet), /*silent=*/false);
}

void AudioEncoder::EmitPacket(std::shared_ptr<FramePacket> packet, bool silent) {
  AudioEncoderState& s = *m_state;
  if (s.firstPacket) {
    s.firstPacket = false;
    LogFirstPacket(packet->pts_samples, silent);
  }
  packet->index = s.m_seq;
  // Inserted silence is not counted by the publish rate.
  if (!silent) UpdatePublishFPS("===========Encode Audio==========");
  onPacket(std::move(packet));
  ++s.m_seq;
}

void AudioEncoder::UpdatePublishFPS(const char* name) {
  AudioEncoderState& s = *m_state;
  const int64_t now = platform::now_ms();
  if (!s.publishStarted) {
    s.publishStarted = true;
    s.publishCount = 0;
    s.publishWindowStart = now;
    return;
  }
  ++s.publishCount;
  const int64_t elapsed_ms = now - s.publishWindowStart;
  if (elapsed_ms > kPublishWindowMs) {
    s.log->Log(3, "EncodeCommon::UpdatePublishFPS  %s AVG_FPS : %d FPS : %d", name,
               static_cast<int>(s.publishCount * 1000 / elapsed_ms),
               static_cast<int>(s.publishCount));
    s.publishCount = 0;
    s.publishWindowStart = now;
  }
}

int64_t AudioEncoder::StreamNowUs() {
  AudioEncoderState& s = *m_state;
  const int64_t origin_ms = static_cast<int64_t>(getSyncTime());
  if (s.haveOrigin && origin_ms != s.lastOriginMs && s.originContinuous) {
    // The stream start was set again while encoding ran: the same moments
    // now have earlier stream times, the frames already placed included.
    const int64_t shift_ms = origin_ms - s.lastOriginMs;
    s.timeline.ShiftOrigin(shift_ms * 1000);
    const int64_t shift_samples = shift_ms * s.params.sample_rate / 1000;
    for (int64_t& slot : s.pendingSlots) slot -= shift_samples;
  }
  s.haveOrigin = true;
  s.lastOriginMs = origin_ms;
  s.originContinuous = true;
  return platform::now_ns() / 1000 - origin_ms * 1000;
}

int32_t AudioEncoder::ReadFrame() {
  AudioEncoderState& s = *m_state;
  if (!s.initialized && !InitAudioEncoder()) return -1;
  const int64_t frame_bytes =
      static_cast<int64_t>(s.params.bits_per_sample / 8) * s.params.frame_size * s.params.channels;
  // A re-created encoder must still fit the buffers of this start.
  if (frame_bytes < 1 || frame_bytes > s.bufferFrameBytes) return -1;
  s.frameBytes = static_cast<int32_t>(frame_bytes);
  const int64_t now_us = StreamNowUs();

  if (!s.params.capture_audio) {
    // Silent track at real-time pace.
    if (s.timeline.OnPace(now_us, &s.inputSlot)) {
      ++s.m_framesRead;
      std::memset(s.input, 0, static_cast<size_t>(s.frameBytes));
      s.firstRead = false;
      return s.frameBytes;
    }
    return 0;
  }

  if (s.firstRead) {
    clearAudioData();
    if (s.resuming) {
      s.timeline.OnResume(now_us);
    } else {
      s.timeline.OnFlush(now_us);
    }
    s.resuming = false;
    s.firstRead = false;
    return -1;
  }

  const bool anchoring = s.timeline.anchoring();
  const int32_t r = getAudioData(anchoring ? s.held : s.input, s.frameBytes);
  if (r > 0 && anchoring) return ReadAnchorFrames(now_us);
  const AudioTimeline::Decision d = s.timeline.OnRead(now_us, r > 0);
  const double elapse_time = static_cast<double>(now_us) / 1e6;
  const double elapse_audio = elapse_time - d.delta_s;
  const int64_t now = platform::now_ms();

  // A drift correction restarts its counting window when the window has
  // passed, and is logged with the frames it moved.
  auto report_drift = [&](const char* what) {
    if (now - s.driftWindowStart > kDriftWindowMs) {
      s.driftWindowStart = now;
      s.driftCount = 0;
    }
    s.log->Log(3,
               "====audio data is not sync! %s frame! delta:%lf frames:%d:%d elapse_audio:%lf "
               "elapse_time:%lf seq:%d====",
               what, d.delta_s, d.k, static_cast<int>(s.driftCount), elapse_audio, elapse_time,
               s.m_framesRead);
  };

  if (r > 0) {
    s.m_lastDataTime = now;
    if (s.noData) {
      s.log->Log(3, "get audio data");
      s.noData = false;
    }
    // A break in the source's audio before this frame: silence up to it.
    for (int32_t i = 0; i < d.silent_frames; ++i) {
      EncodeSilentFrame(d.silent_slot + int64_t{i} * s.params.frame_size);
      ++s.m_framesRead;
    }
    if (d.action == AudioTimeline::Action::kEncodeRead) {
      ++s.m_framesRead;
      s.inputSlot = d.input_slot;
      return s.frameBytes;
    }
    // Audio ahead of the clock: the frame just read is dropped.
    --s.driftCount;
    report_drift("drop");
    return 0;
  }

  if (d.behind) {
    // Audio behind the clock: silence for the frames that did not come.
    for (int32_t i = 0; i < d.silent_frames; ++i) {
      EncodeSilentFrame(d.silent_slot + int64_t{i} * s.params.frame_size);
      ++s.m_framesRead;
      ++s.driftCount;
    }
    report_drift("skip");
    return 0;
  }

  if (d.action != AudioTimeline::Action::kEncodeFill) return 0;
  // No data for more than 2 s (or none yet): silence up to the whole seconds
  // elapsed on the stream clock.
  std::memset(s.input, 0, static_cast<size_t>(s.frameBytes));
  ++s.m_framesRead;
  s.inputSlot = d.input_slot;
  if (!s.noData) {
    s.noData = true;
    s.log->Log(3, "no audio data");
  }
  return s.frameBytes;
}

int32_t AudioEncoder::ReadAnchorFrames(int64_t first_us) {
  AudioEncoderState& s = *m_state;
  const size_t frame_bytes = static_cast<size_t>(s.frameBytes);
  // The first frame is in held[0]: take whatever else the source holds.
  int32_t frames = 1;
  int64_t last_us = first_us;
  while (frames < kMaxHeldFrames) {
    const int64_t read_us = platform::now_ns() / 1000 - s.lastOriginMs * 1000;
    if (getAudioData(s.held + frames * frame_bytes, s.frameBytes) <= 0) break;
    last_us = read_us;
    ++frames;
  }
  const AudioTimeline::Decision d = s.timeline.OnAnchorRead(first_us, last_us, frames);
  const int64_t now = platform::now_ms();
  s.m_lastDataTime = now;
  if (s.noData) {
    s.log->Log(3, "get audio data");
    s.noData = false;
  }
  for (int32_t i = 0; i < d.silent_frames; ++i) {
    EncodeSilentFrame(d.silent_slot + int64_t{i} * s.params.frame_size);
    ++s.m_framesRead;
  }
  for (int32_t i = 0; i < d.dropped; ++i) {
    // The newest frames would lie too far ahead of the clock.
    --s.driftCount;
    if (now - s.driftWindowStart > kDriftWindowMs) {
      s.driftWindowStart = now;
      s.driftCount = 0;
    }
    const double elapse_time = static_cast<double>(last_us) / 1e6;
    const double elapse_audio =
        static_cast<double>(d.input_slot + int64_t{d.frames + i} * s.params.frame_size) / s.params.sample_rate;
    const double delta = elapse_time - elapse_audio;
    s.log->Log(3,
               "====audio data is not sync! drop frame! delta:%lf frames:%d:%d elapse_audio:%lf "
               "elapse_time:%lf seq:%d====",
               delta, static_cast<int>(s.params.sample_rate * delta / s.params.frame_size),
               static_cast<int>(s.driftCount), elapse_audio, elapse_time, s.m_framesRead);
  }
  if (d.frames < 1) return 0;
  // All but the last placed frame are encoded here; the last goes the usual way.
  for (int32_t i = 0; i + 1 < d.frames; ++i) {
    std::shared_ptr<FramePacket> packet = EncodeInput(
        s.held + i * frame_bytes, d.input_slot + int64_t{i} * s.params.frame_size, "EncodeOnce");
    ++s.m_framesRead;
    if (packet) EmitPacket(std::move(packet), /*silent=*/false);
  }
  std::memcpy(s.input, s.held + (d.frames - 1) * frame_bytes, frame_bytes);
  s.inputSlot = d.input_slot + int64_t{d.frames - 1} * s.params.frame_size;
  ++s.m_framesRead;
  return s.frameBytes;
}

std::shared_ptr<FramePacket> AudioEncoder::EncodeInput(const uint8_t* pcm, int64_t slot,
                                                       const char* operation) {
  AudioEncoderState& s = *m_state;
  s.pendingSlots.push_back(slot);
  int size = 0;
  s.encodeFrame(s.encoder, pcm, s.output, &size);
  if (size < 1) {
    // The library keeps the frame: before its first packet that is its
    // start-up delay, which all its packets lie behind their input.
    if (!s.producedOutput) ++s.primingFrames;
    if (s.pendingSlots.size() > kMaxPendingFrames) s.pendingSlots.pop_front();
    s.log->Log(3, " audio size empty");
    return nullptr;
  }
  s.producedOutput = true;
  // The first packets (as many as the delay) decode to the library's
  // pre-roll and lie right before the first frame; every later one decodes
  // to the oldest frame given and not yet placed, and lies at its slot.
  int64_t stamp = s.pendingSlots.front();
  if (s.preRollPackets < s.primingFrames) {
    stamp -= int64_t{s.primingFrames - s.preRollPackets} * s.params.frame_size;
    ++s.preRollPackets;
  } else {
    s.pendingSlots.pop_front();
  }
  if (size > s.bufferFrameBytes) {
    // The library broke its contract; the bytes cannot be trusted.
    s.log->Log(4, "EncodeCommon::AudioEncoder::%s output too large: %d bytes, dropped", operation,
               size);
    return nullptr;
  }
  std::shared_ptr<FramePacket> packet = MakeFramePacket(size);
  if (!packet) {
    s.log->Log(4, "EncodeCommon::AudioEncoder::%s no memory for a packet, frame dropped",
               operation);
    return nullptr;
  }
  std::memcpy(packet->data, s.output, static_cast<size_t>(size));
  packet->size = size;
  packet->pts_samples = stamp;
  packet->pts = RoundDiv(stamp * 1000, s.params.sample_rate);
  packet->dts = packet->pts;
  return packet;
}

void AudioEncoder::EncodeSilentFrame(int64_t slot) {
  AudioEncoderState& s = *m_state;
  std::shared_ptr<FramePacket> packet = EncodeInput(s.silence, slot, "EncodeSilentFrame");
  if (packet) EmitPacket(std::move(packet), /*silent=*/true);
}

}  // namespace EncodeCommon
