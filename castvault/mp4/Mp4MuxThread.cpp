// Placeholder until the muxing thread lands.
#include "castvault/mp4/Mp4MuxThread.h"
#include "castvault/mp4/VideoRecorder.h"

namespace castvault {
struct Mp4MuxThread::State {};
Mp4MuxThread::Mp4MuxThread() = default;
Mp4MuxThread::~Mp4MuxThread() = default;
void Mp4MuxThread::Start(const std::wstring&, std::shared_ptr<Mp4RecordParams>) {}
void Mp4MuxThread::Stop(const std::wstring&) {}
void Mp4MuxThread::Exit() {}
int Mp4MuxThread::PushPacket(StampedPacket) { return -1; }
void VideoRecorder::Start(const wchar_t*, std::shared_ptr<Mp4RecordParams>, std::shared_ptr<Mp4MuxThread>) {}
int VideoRecorder::WriteVideo(int, std::shared_ptr<FramePacket>, std::shared_ptr<Mp4MuxThread>) { return -1; }
int VideoRecorder::WriteAudio(std::shared_ptr<FramePacket>, std::shared_ptr<Mp4MuxThread>) { return -1; }
}  // namespace castvault
