// castvault::VideoEncodeThread: the video half of the encode cache.
//
// Despite its name it runs no thread: RecordManager::PushFrameToEncoder calls
// WriteVideoFrame on the host's picture thread under RecordManager's main
// lock, and createEncodeThread / Destroy run on the control thread under the
// same lock. Only m_bForceIdrFrame is also written from the control thread
// (RecordManager::StartRecord, under the recording lock); WriteVideoFrame
// clears it after an IDR request only if nobody changed it meanwhile.
//
// Order: fill `settings`, InitEncoder, Start, WriteVideoFrame per picture,
// Destroy (the destructor runs it as well).
//
// Device waits: once a hardware encoder opened, every call into it (a
// picture's encode, its close at Destroy) runs on its DeviceCallWorker and
// is waited for at most kDeviceCallBoundMs (see DeviceCallWorker.h for the
// design): a call past the bound is abandoned, the encoder counts as lost as
// when it reports itself lost, and it is closed on the worker once its call
// returns. The software encoder runs on the caller's thread. Every line is logged through the
// C log function with the owner's log user pointer (RecordManager::MaskLog
// with the RecordManager). All it asks of its owner goes through
// VideoEncodeOwner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Config.h"
#include "castvault/FramePacket.h"
#include "castvault/ILog.h"
#include "video/DeviceCallWorker.h"
#include "video/EncoderFactory.h"
#include "video/MemoryPictureUpload.h"
#include "video/VideoEncodeOwner.h"
#include "video/VideoTimestamps.h"

class RecordManager;

namespace castvault {

struct EncodeCall;  // one call into the encoder (VideoEncodeThread.cpp)

class VideoEncodeThread {
 public:
  // `owner` may be null (nothing is reported); lines go to `log` with
  // `log_user`.
  VideoEncodeThread(std::unique_ptr<VideoEncodeOwner> owner, EncodeCommon::LogFunction log,
                    void* log_user);
  // Owned by `manager`, logging through `log` with the manager as user.
  VideoEncodeThread(RecordManager* manager, EncodeCommon::LogFunction log);
  ~VideoEncodeThread();  // runs Destroy
  VideoEncodeThread(const VideoEncodeThread&) = delete;
  VideoEncodeThread& operator=(const VideoEncodeThread&) = delete;

  // Chooses and opens the encoder (the fallback chain), sets the owner's
  // stream parameters and hands SPS/PPS to its WriteMp4Header.
  void InitEncoder(ID3D11Device* device, ID3D11DeviceContext* context, int channels,
                   int audio_bitrate, bool use_aaclc_codec, double sample_rate);
  // Marks the thread enabled and reports the video stream's start. Returns 1.
  int Start();
  void Destroy();
  // Encodes one picture: packet bytes, 0 for none (also when the packet
  // could not be allocated and the frame was dropped), negative on error. A
  // picture that cannot be read (no encoder, size not positive, missing
  // planes, an I420 picture larger than the encoder) is refused with a
  // negative result and a log line before it touches the encoder or the
  // stream clock. Memory pictures of another size than the encoder's are
  // scaled (BGRA) or copied into its top-left corner (I420, smaller only).
  // A texture is refused (negative, logged) unless the encoder was opened
  // for textures. A memory picture for an encoder opened for textures is
  // uploaded into a texture of the library's own on the host's adapter
  // (MemoryPictureUpload) and encoded as one. A picture the encoder refuses
  // leaves no queued time.
  // Once the hardware encoder reports itself lost (VideoEncoder::IsLost),
  // or a call into it did not return within kDeviceCallBoundMs, the owner is
  // told once (ReportEncoderLost), IsD3D11Active turns false
  // and every later picture is refused with -1 and a line (the first, then
  // every 300th) until Destroy: only a new start falls back to another
  // encoder.
  int WriteVideoFrame(const RawBuffer& picture, int width, int height);
  // Drains the open encoder while no picture comes (called under the same
  // main lock as WriteVideoFrame, on the thread that watches a stopped
  // recording): every frame it still holds is timed and handed to the owner
  // as WriteVideoFrame hands frames (without a picture), and the next
  // picture is asked to be an IDR frame. The frames handed over, or -1
  // when there is no open encoder, it was lost or it cannot drain; the
  // frames of a failed drain that came out before the failure are handed
  // over too.
  int DrainEncoder();

  bool IsEnabled() const { return settings.enabled; }
  bool IsD3D11Active() const { return d3d11_active; }
  bool IsEncoderLost() const { return encoder_lost; }

  VideoSettings settings;                     // filled by createEncodeThread
  std::atomic<bool> m_bForceIdrFrame{false};  // the next picture must be an IDR frame
  int32_t m_iEncMode = 0;                     // working encoder mode

 private:
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The owner's stream clock offset: a moment minus this is stream time.
  int64_t StreamClockOffset() const;
  VideoEncoderPtr CreateEncoder(EncoderKind kind);
  // The three steps of InitEncoder.
  void PublishStreamParams(int channels, int audio_bitrate, double sample_rate);
  // Opens an encoder of the working mode, falling back along the chain; false
  // when none opens.
  bool OpenEncoderChain(ID3D11Device* device, ID3D11DeviceContext* context);
  // Reads SPS/PPS from the open encoder and hands them to the owner; false
  // (encoder closed) when they are unusable.
  bool HandOverHeaders(bool use_aaclc_codec);
  // Times the frame an encode or drain call gave and hands it to the owner
  // with the picture it came from, if any. False when it was dropped (no
  // memory, no payload).
  bool DeliverFrame(const EncodeCall& call, const uint8_t* picture, int width, int height);
  // Fills the encoder's I420 planes from a memory picture; false (logged)
  // when the conversion cannot be done.
  bool FillInputPlanes(const RawBuffer& picture, int32_t type, int width, int height,
                       uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v,
                       int v_stride);

  std::unique_ptr<VideoEncodeOwner> owner;
  EncodeCommon::LogFunction log_func;
  void* log_user;
  bool d3d11_active = false;
  bool driver_outdated = false;  // last NVIDIA driver report
  VideoEncoderPtr m_pEncoder;
  std::atomic<int64_t> frame_index{0};  // pictures handed to the encoder
  bool first_output = true;
  bool sync_pending = true;  // the first real picture reports the stream start
  VideoTimestamps m_timestamps;
  std::unique_ptr<uint8_t[]> scale_buffer;  // BGRA at encoder size, for scaled input
  int32_t scale_buffer_size = 0;
  int64_t refused_textures = 0;  // texture pictures refused by a memory-input encoder
  int64_t refused_memory = 0;    // memory pictures refused by a texture-input encoder
  bool encoder_lost = false;     // the open encoder was lost mid-stream
  int64_t refused_lost = 0;      // pictures refused since
  // Hardware encoders log through this gate, closed when one is left to a
  // stuck call.
  std::shared_ptr<LogGate> log_gate;
  std::unique_ptr<DeviceCallWorker> worker;  // runs the open hardware encoder's calls
  std::string encoder_vendor;                // StatusVendor of the open encoder
  // The host's device, kept for the upload of memory pictures to an encoder
  // opened for textures; the upload is made on the first such picture.
  d3d11sw::ComPtr<ID3D11Device> host_device;
  std::unique_ptr<MemoryPictureUpload> upload;
  bool upload_failed = false;  // logged once; memory pictures are refused
  int64_t refused_upload = 0;
};

}  // namespace castvault
