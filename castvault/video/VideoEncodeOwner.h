// castvault::VideoEncodeOwner: what the video encode loop may ask of the
// object that owns it, and nothing more: the stream clock, the stream
// parameters and their header, the encoder status report and the packet
// hand-over. RecordManager answers through MakeVideoEncodeOwner; a test may
// answer with its own.
//
// Every call comes from the thread that drives the VideoEncodeThread (the
// control thread for SetRecordParams, WriteMp4Header and the status report,
// the picture thread for the rest), under RecordManager's main lock.
#pragma once

#include <cstdint>
#include <memory>

#include "castvault/FramePacket.h"
#include "castvault/ILog.h"

class RecordManager;

namespace castvault {

struct Mp4RecordParams;

class VideoEncodeOwner {
 public:
  virtual ~VideoEncodeOwner() = default;

  // The stream clock: a moment in ms minus StreamClockOffset() is stream
  // time (the synchronised start plus the time spent paused).
  virtual int64_t StreamClockOffset() const = 0;
  virtual int64_t PausedTotalMs() const = 0;
  // Reports that the video stream has started (once per stream).
  virtual void TrySyncStreamStart() = 0;

  // The stream parameters of every file started from now on, and the log
  // their writers use.
  virtual void SetRecordParams(std::shared_ptr<Mp4RecordParams> params) = 0;
  virtual EncodeCommon::ILog* RecordLog() = 0;
  // Builds the AVC decoder configuration record from SPS and PPS.
  virtual void WriteMp4Header(bool use_aaclc_codec, uint8_t* sps, unsigned int sps_size,
                              uint8_t* pps, unsigned int pps_size) = 0;
  // The NVIDIA encoder's report to the host's status callback.
  virtual void ReportEncoderStatus(const char* vendor, bool ok, bool driver_outdated) = 0;
  // The open hardware encoder of `vendor` was lost mid-stream: it takes no
  // more textures, and the host is to be told (status callback with ok
  // false). Called on the picture thread under the main lock, once per lost
  // encoder: the owner delivers the report after that lock is let go.
  virtual void ReportEncoderLost(const char* vendor) = 0;

  // One encoded picture (with the picture it came from, when in memory).
  virtual void VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet,
                           unsigned char* picture, int width, int height) = 0;
};

// The owner view of a RecordManager; null for a null manager.
std::unique_ptr<VideoEncodeOwner> MakeVideoEncodeOwner(RecordManager* manager);

}  // namespace castvault
