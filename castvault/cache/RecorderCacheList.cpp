// Placeholder until the replay cache lands.
#include "castvault/cache/RecorderCacheList.h"

namespace castvault {
struct RecorderCacheList::Shared { bool enabled = false; };
RecorderCacheList::RecorderCacheList(EncodeCommon::ILog*) : shared_(std::make_shared<Shared>()) {}
RecorderCacheList::~RecorderCacheList() = default;
void RecorderCacheList::SetEnabled(bool enabled) { shared_->enabled = enabled; }
bool RecorderCacheList::IsEnabled() const { return shared_->enabled; }
void RecorderCacheList::SetCapacityMs(int64_t) {}
void RecorderCacheList::cacheVideoFrame(int, std::shared_ptr<FramePacket>) {}
void RecorderCacheList::cacheAudioFrame(std::shared_ptr<FramePacket>) {}
void RecorderCacheList::StartHighlight(const std::wstring&, int64_t, int64_t, int64_t, std::shared_ptr<Mp4MuxThread>, std::shared_ptr<Mp4RecordParams>) {}
void RecorderCacheList::StartWriteThread(const std::wstring&, int64_t, int64_t, bool, int64_t, std::shared_ptr<Mp4MuxThread>, std::shared_ptr<Mp4RecordParams>) {}
bool RecorderCacheList::StopWirteThread(bool) { return true; }
}  // namespace castvault
