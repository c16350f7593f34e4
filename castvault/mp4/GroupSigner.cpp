#include "mp4/GroupSigner.h"

#include <sodium.h>

#include <chrono>

#include "mp4/SigningKey.h"

namespace castvault {

namespace {
// The writer hands its samples over this many at a time (and at each seal);
// the signer thread looks for them this often.
constexpr size_t kBatch = 16;
// At a seal, this many samples still queued mean the writer runs ahead of the
// signer (live, at most a batch and one poll's worth wait).
constexpr size_t kRunningAhead = 48;
constexpr auto kPollMs = std::chrono::milliseconds(50);
}  // namespace

GroupSigner::GroupSigner(std::shared_ptr<const SigningKey> key, const StreamId* stream_id)
    : m_key(std::move(key)) {
  if (stream_id) {
    m_streamId = *stream_id;
  } else {
    randombytes_buf(m_streamId.data(), m_streamId.size());
  }
  m_batch.reserve(kBatch);
  m_thread = std::thread([this] { Run(); });
}

GroupSigner::~GroupSigner() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void GroupSigner::Add(SampleBytes sample, bool video) {
  m_batch.push_back(Job{std::move(sample), video, false, false});
  if (m_batch.size() < kBatch) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  HandOver(lock);
}

void GroupSigner::HandOver(std::unique_lock<std::mutex>& lock) {
  for (Job& job : m_batch) m_jobs.push_back(std::move(job));
  m_batch.clear();
}

std::vector<uint8_t> GroupSigner::Seal(bool closing) {
  std::unique_lock<std::mutex> lock(m_mutex);
  HandOver(lock);
  if (m_jobs.size() >= kRunningAhead) {
    // The rest of the group is hashed here: the signer thread finishes the
    // sample it holds and takes no more until the record is made.
    m_sealing = true;
    ++m_generation;
    std::deque<Job> jobs;
    jobs.swap(m_jobs);
    if (m_hasInFlight) jobs.push_front(std::move(m_inFlight));
    m_hasInFlight = false;
    lock.unlock();
    for (const Job& job : jobs) Hash(job);
    jobs.clear();
    std::vector<uint8_t> record = MakeRecord(closing);
    lock.lock();
    m_sealing = false;
    return record;
  }
  m_haveRecord = false;
  m_jobs.push_back(Job{SampleBytes{}, false, true, closing});
  m_wake.notify_one();
  m_sealed.wait(lock, [this] { return m_haveRecord; });
  return std::move(m_record);
}

void GroupSigner::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait_for(lock, kPollMs, [this] {
      if (m_stop) return true;
      for (const Job& job : m_jobs) {
        if (job.seal) return true;
      }
      return false;
    });
    if (m_stop) return;
    while (!m_jobs.empty() && !m_sealing) {
      Job job = std::move(m_jobs.front());
      m_jobs.pop_front();
      const uint64_t generation = m_generation;
      if (!job.seal) {
        m_inFlight = job;
        m_hasInFlight = true;
      }
      lock.unlock();
      if (job.seal) {
        std::vector<uint8_t> record = MakeRecord(job.closing);
        lock.lock();
        m_record = std::move(record);
        m_haveRecord = true;
        m_sealed.notify_one();
        continue;
      }
      const Digest digest = Sha256(job.sample.data, job.sample.size);
      job.sample.owner.reset();  // the bytes go before the lock is taken again
      lock.lock();
      if (generation == m_generation) {
        (job.video ? m_video : m_audio).push_back(digest);
        m_inFlight = Job{};
        m_hasInFlight = false;
      }
      if (m_stop) return;
    }
  }
}

void GroupSigner::Hash(const Job& job) {
  (job.video ? m_video : m_audio).push_back(Sha256(job.sample.data, job.sample.size));
}

std::vector<uint8_t> GroupSigner::MakeRecord(bool closing) {
  GroupRecord record;
  record.flags = closing ? kSignatureClosing : 0;
  record.stream_id = m_streamId;
  record.group = m_group;
  record.video_count = static_cast<uint32_t>(m_video.size());
  record.audio_count = static_cast<uint32_t>(m_audio.size());
  record.group_digest = GroupDigest(m_video, m_audio);
  record.previous = m_previous;
  record.public_key = m_key->public_key();
  record.fingerprint = KeyFingerprint(record.public_key);
  record.tags.reserve(m_video.size() + m_audio.size());
  for (const Digest& d : m_video) record.tags.push_back(TagOf(d));
  for (const Digest& d : m_audio) record.tags.push_back(TagOf(d));
  const std::vector<uint8_t> bytes = SignedBytes(record);
  record.signature = m_key->Sign(bytes.data(), bytes.size());
  m_previous = record.signature;
  ++m_group;
  m_video.clear();
  m_audio.clear();
  return SerializeRecord(record);
}

}  // namespace castvault
