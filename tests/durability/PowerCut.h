// A file system for the tests that simulates a power cut.
//
// PowerCutFileSystem is installed in place of the operating system's files
// (platform::InstallFileSystem). Every call goes on to the real files, so the
// code under test, libavformat and the tools see exactly what they would;
// beside that it records, in order, every write, truncation and sync of each
// file and every creation, rename, removal and folder sync.
//
// At a cut point (a position in that record) it produces the states a power
// cut there can leave on the disk:
//   - of each file, what its last sync made durable, plus any subset of the
//     writes and truncations made since, applied in any order, each write
//     whole or torn: any of its 512-byte sectors (aligned in the file) lost;
//   - of the names, what the last folder sync made durable, plus the
//     creations, renames and removals made since up to some point (a
//     journalling file system commits its metadata in order: a later name
//     change never survives without the earlier ones). A file created and
//     never named durably is gone.
// State 0 at every cut is "nothing unsynced survives", state 1 "everything
// survives in order"; the others are drawn from a seeded generator.
//
// The test marks a file reported done (MarkDone) when the host is told so:
// from that point on, every state must hold that name with the bytes the file
// had then.
//
// Threads: every call may come from any thread (writers run on muxing
// threads); the record is kept under one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/FileLayer.h"

namespace powercut {

using Bytes = std::vector<uint8_t>;

struct Event {
  enum Kind { kWrite, kTruncate, kSync, kCreate, kRename, kRemove, kSyncFolder, kDone };
  Kind kind = kWrite;
  int file = -1;          // the file's identity (an inode): kWrite, kTruncate, kSync, kCreate
  std::string path;       // kCreate, kRename (from), kRemove, kSyncFolder, kDone
  std::string to;         // kRename
  uint64_t offset = 0;    // kWrite; kTruncate: the new size
  Bytes bytes;            // kWrite; kDone: the file's bytes when it was reported done
};

// What a power cut left: every name with its bytes.
struct DiskState {
  std::map<std::string, Bytes> files;
  std::string how;  // which choices made it (for a failure's message)
};

class PowerCutFileSystem : public platform::FileSystem {
 public:
  PowerCutFileSystem();
  ~PowerCutFileSystem() override;

  std::unique_ptr<platform::File> Open(const std::string& path, platform::OpenMode mode) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool Remove(const std::string& path) override;
  bool SyncDirectory(const std::string& directory) override;

  // Records that `path` was reported done, with its bytes as they are now.
  void MarkDone(const std::string& path);

  // The number of events so far: a cut point after all of them.
  size_t EventCount() const;
  // Cut points worth trying within [from, to): right before and right after
  // every sync (of a file or a folder), and halfway between two syncs.
  std::vector<size_t> CutPoints(size_t from, size_t to) const;
  // `count` states a cut after the first `cut` events can leave (states 0 and
  // 1 as above, the rest drawn with `seed`).
  std::vector<DiskState> StatesAt(size_t cut, int count, uint32_t seed) const;
  // The names reported done before `cut`, with their bytes then.
  std::map<std::string, Bytes> DoneBefore(size_t cut) const;
  // Counts of what was recorded (syncs of files, folder syncs, writes).
  int Count(Event::Kind kind) const;

 private:
  class RecordingFile;
  friend class RecordingFile;
  int FileOf(const std::string& path, bool create, bool* created);
  void Record(Event event);

  platform::OsFileSystem m_os;
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;              // guarded by m_mutex
  std::map<std::string, int> m_names;       // the names as they are now; guarded by m_mutex
  int m_nextFile = 0;                       // guarded by m_mutex
};

// Installs a PowerCutFileSystem for a scope.
class ScopedPowerCut {
 public:
  ScopedPowerCut() : m_previous(platform::InstallFileSystem(&files)) {}
  ~ScopedPowerCut() { platform::InstallFileSystem(m_previous); }
  ScopedPowerCut(const ScopedPowerCut&) = delete;
  ScopedPowerCut& operator=(const ScopedPowerCut&) = delete;
  PowerCutFileSystem files;

 private:
  platform::FileSystem* m_previous;
};

}  // namespace powercut
