#include "castvault/RecordManager.h"

#include <cstdarg>
#include <cstdio>

#include "castvault/Mp4RecordParams.h"
#include "castvault/audio/AudioEncodeThread.h"
#include "castvault/cache/RecorderCacheList.h"
#include "castvault/mp4/Mp4MuxThread.h"
#include "castvault/mp4/VideoRecorder.h"
#include "castvault/video/VideoEncodeThread.h"

RecordManager::RecordManager() : m_cache(std::make_unique<castvault::RecorderCacheList>(this)) {}

RecordManager::~RecordManager() { Destroy(); }

std::string RecordManager::Log(int level, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  std::string text(buffer);
  if (m_logCallback) m_logCallback(level, text);
  return text;
}

void RecordManager::MaskLog(int level, const char* text, void* user) {
  if (!user || !text) return;
  static_cast<EncodeCommon::ILog*>(static_cast<RecordManager*>(user))->Log(level, "%s", text);
}

void RecordManager::Destroy() {}
int RecordManager::WriteMp4Header(bool, bool, unsigned char*, unsigned int, unsigned char*, unsigned int) { return 0; }
void RecordManager::SetMp4EncroptInfo(const std::string&, const std::string&) {}
int RecordManager::StartRecord(const std::wstring&) { return 0; }
int RecordManager::StopRecord() { return 0; }
void RecordManager::PauseRecord() {}
void RecordManager::ResumeRecord() {}
void RecordManager::StartEncodeCache(ID3D11Device*, ID3D11DeviceContext*, const std::string&, std::function<void(bool)>) {}
void RecordManager::StartHighlight(const std::wstring&, int, int, int) {}
void RecordManager::StartPlayback(const std::wstring&, int, int) {}
bool RecordManager::StopHighlight() { return true; }
bool RecordManager::StopPlayback() { return true; }
void RecordManager::StopEncodeCache() {}
bool RecordManager::IsSupportD3D11HWEncode() const { return false; }
void RecordManager::SetVideoCache(unsigned int) {}
void RecordManager::SetDiskWarningSpace(unsigned int) {}
int RecordManager::PushFrameToEncoder(const RawBuffer&, int, int) { return 0; }
void RecordManager::VideoRecord(int, std::shared_ptr<FramePacket>, unsigned char*, int, int) {}
void RecordManager::SetTrace(NIMBUSLIVE::Trace* trace) { if (trace) m_trace = trace; }
bool RecordManager::isRecording() { return false; }
bool RecordManager::isCaching() { return false; }
AudioCacheData* RecordManager::getAudioCacheData() { return &m_audioCache; }
void RecordManager::setGetAudioDataCallback(const std::function<int(void*, int)>&) {}
void RecordManager::setClearAudioDataCallback(const std::function<int()>&) {}
void RecordManager::AudioRecord(std::shared_ptr<FramePacket>) {}
bool RecordManager::CheckDiskSpaceEnough(const std::wstring&) { return false; }
bool RecordManager::GetDiskSpace(const std::wstring&, long long&, long long&) { return false; }
void RecordManager::SetError(int code) { std::lock_guard<std::recursive_mutex> lock(m_errorLock); m_error = code; }
int RecordManager::TrySyncStreamStart() { return 0; }
bool RecordManager::IsSyncStreamStart() { return false; }
uint64_t RecordManager::GetSyncTimeStart() { return 0; }
void RecordManager::createEncodeThread(ID3D11Device*, ID3D11DeviceContext*, const std::string&, std::function<void(bool)>) {}
int RecordManager::getEncmode(ID3D11Device*) { return 0; }
void RecordManager::OnFileDone(const std::wstring&) {}
void RecordManager::OnWriteFileError(const std::wstring&, int) {}
