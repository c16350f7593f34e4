// castvault::GroupSigner: hashes the samples of one file on a thread of its
// own and signs each group of pictures (GroupSignature.h).
//
// The writer hands over every sample it has written, in the order of its
// track (AddVideo, AddAudio: a reference to the bytes, no copy, no hashing on
// the caller's thread), and seals a group when the next key frame is about to
// be written (Seal): that call waits until the signer thread has hashed the
// group's samples and signed the record, and returns the record's bytes.
// The writer hands its samples over in batches, without waking the signer
// thread, which looks for them every 50 ms and is woken only by Seal: the
// writer's own cost per sample is a vector append. When the writer runs
// ahead of the signer (a clip, written as fast as the disk takes it), Seal
// hashes the samples still queued and signs on the writer's thread instead
// of waiting for the signer thread to be scheduled.
// Seal(closing) after the file's last sample gives the closing record.
//
// Threads: one writer thread (the muxing thread that owns the Mp4Mux) calls
// AddVideo, AddAudio and Seal; the signer thread is started by the
// constructor and joined by the destructor, which drops what is still queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mp4/GroupSignature.h"

namespace castvault {

class SigningKey;

// Bytes of one written sample and what keeps them alive.
struct SampleBytes {
  std::shared_ptr<const void> owner;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class GroupSigner {
 public:
  // `stream_id`: the file's random id (a fresh one when null).
  explicit GroupSigner(std::shared_ptr<const SigningKey> key, const StreamId* stream_id = nullptr);
  ~GroupSigner();
  GroupSigner(const GroupSigner&) = delete;
  GroupSigner& operator=(const GroupSigner&) = delete;

  void AddVideo(SampleBytes sample) { Add(std::move(sample), /*video=*/true); }
  void AddAudio(SampleBytes sample) { Add(std::move(sample), /*video=*/false); }
  // Ends the open group and returns its record (serialised); the next
  // samples form the next group.
  std::vector<uint8_t> Seal(bool closing);

  const StreamId& stream_id() const { return m_streamId; }

 private:
  struct Job {
    SampleBytes sample;
    bool video = true;
    bool seal = false;
    bool closing = false;
  };
  void Add(SampleBytes sample, bool video);
  // Moves the writer's batch to the signer's queue (under the lock).
  void HandOver(std::unique_lock<std::mutex>& lock);
  void Run();
  void Hash(const Job& job);
  // The record of the group hashed so far (see m_group).
  std::vector<uint8_t> MakeRecord(bool closing);

  const std::shared_ptr<const SigningKey> m_key;
  StreamId m_streamId{};

  std::mutex m_mutex;
  std::condition_variable m_wake;      // the signer thread waits on it
  std::condition_variable m_sealed;    // Seal waits on it
  std::deque<Job> m_jobs;              // guarded by m_mutex
  bool m_stop = false;                 // guarded by m_mutex
  bool m_sealing = false;              // guarded by m_mutex: Seal hashes on the writer's thread
  // The sample the signer thread hashes now, and the generation it belongs
  // to: a seal on the writer's thread takes it over (hashing it again)
  // rather than wait for a signer thread the system may have put aside, and
  // moves the generation on, so that the signer drops its digest.
  Job m_inFlight;                      // guarded by m_mutex
  bool m_hasInFlight = false;          // guarded by m_mutex
  uint64_t m_generation = 0;           // guarded by m_mutex
  std::vector<Job> m_batch;            // writer thread only: samples not yet handed over
  bool m_haveRecord = false;           // guarded by m_mutex
  std::vector<uint8_t> m_record;       // guarded by m_mutex: the last sealed record

  // The signer thread's, or the writer's while m_sealing (handed over under
  // m_mutex, never used by both at once).
  uint32_t m_group = 0;
  Signature m_previous{};
  std::vector<Digest> m_video;
  std::vector<Digest> m_audio;

  std::thread m_thread;  // last: started when everything above exists
};

}  // namespace castvault
