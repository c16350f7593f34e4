// Placeholder until the audio worker lands.
#include "castvault/audio/AudioEncodeThread.h"

#include "castvault/AudioCacheData.h"

namespace castvault {
struct AudioEncodeThread::Impl {};
AudioEncodeThread::AudioEncodeThread(RecordManager*, std::function<void(bool)>) {}
AudioEncodeThread::~AudioEncodeThread() = default;
std::string AudioEncodeThread::Log(int, const char*, ...) { return {}; }
void AudioEncodeThread::Init(int, int, int, bool, bool) {}
bool AudioEncodeThread::Start() { return false; }
bool AudioEncodeThread::Stop() { return true; }
void AudioEncodeThread::SetGetAudioDataCallback(std::function<int(void*, int)>) {}
void AudioEncodeThread::SetClearAudioDataCallback(std::function<int()>) {}
}  // namespace castvault

AudioCacheData::AudioCacheData() = default;
AudioCacheData::~AudioCacheData() { Clear(); }
void AudioCacheData::SetEnabled(bool enabled) { m_chunksEnabled = enabled; }
void AudioCacheData::Push(const void*, int32_t, int32_t) {}
void AudioCacheData::Clear() {}
void AudioCacheData::SetPaused(bool paused) { m_chunksPaused = paused; }
