// castvault::VideoEncodeThread: the video half of the encode cache.
//
// Despite its name it runs no thread: RecordManager::PushFrameToEncoder calls
// WriteVideoFrame on the host's picture thread under RecordManager's main
// lock, and createEncodeThread / Destroy run on the control thread under the
// same lock. Only m_bForceIdrFrame is also written from the control thread
// (RecordManager::StartRecord, under the recording lock).
#pragma once

#include <atomic>
#include <cstdint>

#include "castvault/Config.h"
#include "castvault/FramePacket.h"
#include "castvault/ILog.h"

class RecordManager;

namespace castvault {

class VideoEncodeThread {
 public:
  VideoEncodeThread(RecordManager* owner, EncodeCommon::LogFunction log);
  ~VideoEncodeThread();  // runs Destroy
  VideoEncodeThread(const VideoEncodeThread&) = delete;
  VideoEncodeThread& operator=(const VideoEncodeThread&) = delete;

  // Chooses and opens the encoder (the fallback chain), creates the owner's
  // Mp4RecordParams and hands SPS/PPS to RecordManager::WriteMp4Header.
  void InitEncoder(ID3D11Device* device, ID3D11DeviceContext* context, int channels,
                   int audio_bitrate, bool use_aaclc_codec, double sample_rate);
  // Marks the thread enabled and reports the video stream's start. Returns 1.
  int Start();
  void Destroy();
  // Encodes one picture: packet bytes, 0 for none, negative on error.
  int WriteVideoFrame(const RawBuffer& picture, int width, int height);

  bool IsEnabled() const { return settings.enabled; }
  bool IsD3D11Active() const { return d3d11_active; }

  VideoSettings settings;                     // filled by createEncodeThread
  std::atomic<bool> m_bForceIdrFrame{false};  // the next picture must be an IDR frame
  int32_t m_iEncMode = 0;                     // working encoder mode

 private:
  RecordManager* owner;
  EncodeCommon::LogFunction log_func;
  bool d3d11_active = false;
  // The remaining members belong to the encode loop.
};

}  // namespace castvault
