// Placeholder until the encode loop lands.
#include "castvault/video/VideoEncodeThread.h"

namespace castvault {
VideoEncodeThread::VideoEncodeThread(RecordManager* o, EncodeCommon::LogFunction log)
    : owner(o), log_func(log) {}
VideoEncodeThread::~VideoEncodeThread() { Destroy(); }
void VideoEncodeThread::InitEncoder(ID3D11Device*, ID3D11DeviceContext*, int, int, bool, double) {}
int VideoEncodeThread::Start() { return 1; }
void VideoEncodeThread::Destroy() {}
int VideoEncodeThread::WriteVideoFrame(const RawBuffer&, int, int) { return 0; }
}  // namespace castvault
