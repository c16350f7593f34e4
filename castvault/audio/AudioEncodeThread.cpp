#include "audio/AudioEncodeThread.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "EncodeCommon/AudioEncoder.h"
#include "media/LogLine.h"
#include "castvault/RecordManager.h"

namespace castvault {

struct AudioEncodeThread::Impl {
  Impl(AudioEncodeThread* self, RecordManager* owner_in, std::function<void(bool)> started_in)
      : owner(owner_in), started(std::move(started_in)), encoder(self) {}

  // Audio parameters, set by Init() on the control thread.
  EncodeCommon::AudioEncoderParams params;

  // Not owned. Every use from the encoder thread holds ownerLock shared;
  // DetachOwner clears it exclusively.
  std::shared_mutex ownerLock;
  RecordManager* owner;
  bool detached = false;  // guarded by ownerLock

  // The host may replace its callbacks while the encode thread calls them.
  // A read takes the current one under the lock and calls it outside, so a
  // host callback may itself replace the callbacks without deadlocking; the
  // shared pointer keeps a replaced callback alive until its last call ends.
  std::mutex callbacksLock;
  std::shared_ptr<const std::function<int(void*, int)>> getAudioData;  // guarded by callbacksLock
  std::shared_ptr<const std::function<int()>> clearAudioData;          // guarded by callbacksLock

  std::function<void(bool)> started;

  // Last, so that its thread has ended before the members it reaches go.
  EncodeCommon::AudioEncoder encoder;

  std::shared_ptr<const std::function<int(void*, int)>> CurrentGetAudioData() {
    std::lock_guard<std::mutex> lock(callbacksLock);
    return getAudioData;
  }
  std::shared_ptr<const std::function<int()>> CurrentClearAudioData() {
    std::lock_guard<std::mutex> lock(callbacksLock);
    return clearAudioData;
  }
};

AudioEncodeThread::AudioEncodeThread(RecordManager* owner, std::function<void(bool)> started)
    : impl_(std::make_unique<Impl>(this, owner, std::move(started))) {}

// The owner deletes this object only after Stop() reported success; the
// encoder's own stop here is then immediate.
AudioEncodeThread::~AudioEncodeThread() { impl_->encoder.Stop(); }

std::string AudioEncodeThread::Log(int level, const char* format, ...) {
  EncodeCommon::LogFunction sink = m_logSink;
  if (!sink || !format) return std::string();
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLineV(format, args);
  va_end(args);
  {
    std::shared_lock<std::shared_mutex> lock(impl_->ownerLock);
    if (!impl_->detached) sink(level, line.c_str(), impl_->owner);
  }
  return line;
}

void AudioEncodeThread::Init(int sample_rate, int channels, int bitrate, bool use_aac_lc,
                             bool capture_audio) {
  Impl& d = *impl_;
  d.params.sample_rate = sample_rate;
  d.params.channels = channels;
  d.params.bitrate_bps = use_aac_lc ? EncodeCommon::kAacLcBitrate : bitrate;
  d.params.use_aac_lc = use_aac_lc;
  d.params.capture_audio = capture_audio;

  EncodeCommon::AudioEncoder& encoder = d.encoder;
  Impl* impl = impl_.get();
  encoder.getAudioData = [impl](uint8_t* buffer, int32_t bytes) -> int32_t {
    auto callback = impl->CurrentGetAudioData();
    return callback && *callback ? (*callback)(buffer, bytes) : 0;
  };
  encoder.clearAudioData = [impl] {
    auto callback = impl->CurrentClearAudioData();
    if (callback && *callback) (*callback)();
  };
  encoder.onThreadStart = [impl] {
    std::shared_lock<std::shared_mutex> lock(impl->ownerLock);
    if (impl->owner) impl->owner->TrySyncStreamStart();
  };
  encoder.isReady = [impl] {
    std::shared_lock<std::shared_mutex> lock(impl->ownerLock);
    return impl->owner && impl->owner->IsSyncStreamStart();
  };
  encoder.getSyncTime = [impl]() -> uint64_t {
    std::shared_lock<std::shared_mutex> lock(impl->ownerLock);
    return impl->owner ? impl->owner->GetSyncTimeStart() : 0;
  };
  encoder.onPacket = [impl](std::shared_ptr<FramePacket> packet) {
    std::shared_lock<std::shared_mutex> lock(impl->ownerLock);
    if (impl->owner) impl->owner->AudioRecord(std::move(packet));
  };

  encoder.SetParams(d.params);
}

bool AudioEncodeThread::Start() {
  Impl& d = *impl_;
  if (!d.encoder.InitAudioEncoder()) return false;
  if (!d.encoder.Start()) return false;
  if (d.started) d.started(true);
  return true;
}

bool AudioEncodeThread::Stop() { return impl_->encoder.Stop(); }

void AudioEncodeThread::DetachOwner() {
  std::unique_lock<std::shared_mutex> lock(impl_->ownerLock);
  impl_->owner = nullptr;
  impl_->detached = true;
}

void AudioEncodeThread::SetGetAudioDataCallback(std::function<int(void*, int)> callback) {
  auto shared = std::make_shared<const std::function<int(void*, int)>>(std::move(callback));
  std::lock_guard<std::mutex> lock(impl_->callbacksLock);
  impl_->getAudioData = std::move(shared);
}

void AudioEncodeThread::SetClearAudioDataCallback(std::function<int()> callback) {
  auto shared = std::make_shared<const std::function<int()>>(std::move(callback));
  std::lock_guard<std::mutex> lock(impl_->callbacksLock);
  impl_->clearAudioData = std::move(shared);
}

}  // namespace castvault
