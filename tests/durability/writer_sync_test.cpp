// The crash-safe writer keeps its lock on the recording from its first byte
// through the finish: a castvault-verify --finish started at any moment in
// between finds the file in use and keeps off.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Probe.h"
#include "mp4/MediaSource.h"
#include "mp4/Mp4Finish.h"
#include "mp4/Mp4Mux.h"
#include "platform/FileLayer.h"

namespace {

using castvault::StampedPacket;

// The operating system's files, with a probe at every open and sync of the
// watched path: can someone else take the file's lock now?
class LockProbe : public platform::FileSystem {
 public:
  explicit LockProbe(std::string watched) : m_watched(std::move(watched)) {}

  std::unique_ptr<platform::File> Open(const std::string& path, platform::OpenMode mode) override {
    if (path == m_watched) Probe("an open");
    std::unique_ptr<platform::File> real = m_os.Open(path, mode);
    if (!real || (path != m_watched && path != castvault::PartialPath(m_watched))) return real;
    return std::make_unique<ProbedFile>(this, std::move(real));
  }
  bool Rename(const std::string& from, const std::string& to) override {
    const bool renamed = m_os.Rename(from, to);
    if (to == m_watched) Probe("the rename");
    return renamed;
  }
  bool Remove(const std::string& path) override { return m_os.Remove(path); }
  bool SyncDirectory(const std::string& directory) override {
    Probe("a folder sync");
    return m_os.SyncDirectory(directory);
  }

  int probes = 0;
  std::vector<std::string> free_at;  // the moments the lock could be taken

 private:
  class ProbedFile : public platform::File {
   public:
    ProbedFile(LockProbe* owner, std::unique_ptr<platform::File> real) : m_owner(owner), m_real(std::move(real)) {}
    bool WriteAt(const void* data, size_t size, uint64_t offset) override { return m_real->WriteAt(data, size, offset); }
    bool WriteAt(const struct iovec* pieces, int count, uint64_t offset) override {
      return m_real->WriteAt(pieces, count, offset);
    }
    bool ReadAt(void* data, size_t size, uint64_t offset) override { return m_real->ReadAt(data, size, offset); }
    int64_t Size() override { return m_real->Size(); }
    bool Sync() override {
      const bool synced = m_real->Sync();
      m_owner->Probe("a sync");
      return synced;
    }
    bool Truncate(uint64_t size) override { return m_real->Truncate(size); }
    LockResult TryLock() override { return m_real->TryLock(); }
    const std::string& path() const override { return m_real->path(); }

   private:
    LockProbe* m_owner;
    std::unique_ptr<platform::File> m_real;
  };

  void Probe(const std::string& moment) {
    if (!m_armed) return;
    ++probes;
    std::unique_ptr<platform::File> other = m_os.Open(m_watched, platform::OpenMode::kReadOnly);
    if (other && other->TryLock() == platform::File::LockResult::kLocked) free_at.push_back(moment);
  }

 public:
  // Probes only while the file is at its path and the writer has it.
  void Arm(bool armed) { m_armed = armed; }

 private:
  platform::OsFileSystem m_os;
  std::string m_watched;
  bool m_armed = false;
};

TEST(WriterLock, IsHeldFromTheLastFragmentThroughTheFinish) {
  mp4test::H264Options options;
  options.gop = 15;
  options.qp = 30;
  const auto video = mp4test::EncodeH264(options, 45);
  ASSERT_FALSE(video.frames.empty());
  testutil::TempDir dir;
  const std::string path = dir.File("locked.mp4");
  LockProbe probe(path);
  platform::FileSystem* previous = platform::InstallFileSystem(&probe);
  {
    castvault::Mp4Mux mux;
    ASSERT_EQ(mux.Init(mp4test::MakeParams(video, 192, 108, 44100, 2, nullptr), path, nullptr,
                       castvault::Mp4FileOptions{/*crash_safe=*/true}),
              1);
    for (size_t v = 0; v < video.frames.size(); ++v) {
      const int64_t pts = 1000 + static_cast<int64_t>(v) * 1000 / 30;
      ASSERT_EQ(mux.WriteVideo(mp4test::Stamp(
                    mp4test::MakePacket(video.frames[v].bytes, pts, pts, video.frames[v].key), 0, 1000,
                    static_cast<int>(v))),
                1);
      if (v == 20) probe.Arm(true);  // the file is at its path from here on
    }
    ASSERT_EQ(mux.Close(), castvault::Mp4Mux::CloseResult::kFinished);
    probe.Arm(false);
  }
  platform::InstallFileSystem(previous);
  EXPECT_GT(probe.probes, 4) << "the finish's steps were probed";
  EXPECT_TRUE(probe.free_at.empty()) << "the lock could be taken at " << probe.free_at.size()
                                     << " moments, the first at " << probe.free_at.front();
  // And the file is finished.
  EXPECT_EQ(castvault::InspectRecording(path).kind, castvault::RecordingKind::kFinished);
}

}  // namespace
