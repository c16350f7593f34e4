// castvault::AudioEncodeThread: the audio half of the encode cache. Owns the
// AAC encoder worker and connects it to the host's audio callbacks and to the
// RecordManager (stream start, pause state, packet out).
//
// Created and destroyed by RecordManager on the control thread. The host may
// replace the audio callbacks from any thread while the encoder runs; the AAC
// thread uses the new one at its next read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "castvault/ILog.h"

class RecordManager;

namespace castvault {

class AudioEncodeThread : public EncodeCommon::ILog {
 public:
  AudioEncodeThread(RecordManager* owner, std::function<void(bool)> started);
  ~AudioEncodeThread() override;

  // Formats into a buffer of the call's own and hands it to m_logSink with
  // the owner as user pointer; empty text when no sink is set.
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

  void Init(int sample_rate, int channels, int bitrate, bool use_aac_lc, bool capture_audio);
  // Loads the AAC library and creates the encoder; when that works, starts the
  // encoder thread and calls the start notification with true. Returns
  // whether the thread runs.
  bool Start();
  // Stops the encoder thread. False when it did not end within 10000 ms; the
  // owner must then abandon (not delete) this object.
  bool Stop();

  // Cuts the link to the owner: later calls of the encoder thread into it
  // (packets, stream start, clock, log lines) become no-ops. Waits for a call
  // in progress. For an object abandoned after Stop() failed, so that its
  // thread never reaches a deleted owner.
  void DetachOwner();

  void SetGetAudioDataCallback(std::function<int(void*, int)> callback);
  void SetClearAudioDataCallback(std::function<int()> callback);

  EncodeCommon::LogFunction m_logSink = nullptr;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace castvault
