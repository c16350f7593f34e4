/*
 * Records every mutating file operation as an ordered event log, then replays that log up to a cut
 * point to produce the disk contents a power cut there could leave behind. Open wraps each
 * writable real file in a RecordingFile, which forwards each call to the real file and appends an
 * event through Record under m_mutex; renames, removals and folder syncs append their own events,
 * and FileOf gives each file a number that outlives its names. CutPoints picks cut indices around
 * syncs, DoneBefore returns the snapshots marked done before a cut, and StatesAt turns one cut
 * into several candidate disks. In the replay, a file's writes become durable only at that file's
 * sync, and name changes become durable only at a sync of their folder.
 */
#include "durability/PowerCut.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

namespace powercut {

namespace {

// A torn write keeps or loses each 512-byte sector it touches independently of the others.
constexpr uint64_t kSectorBytes = 512;

// A path that cannot be opened yields an empty result.
Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writing past the end first fills the gap with zeros: 10 bytes of content, offset 20 and size 4
// resize it to 24 bytes, with bytes 10 to 19 zero.
void ApplyWrite(Bytes* content, uint64_t offset, const uint8_t* data, size_t size) {
  if (content->size() < offset + size) content->resize(offset + size, 0);
  std::copy(data, data + size, content->begin() + static_cast<std::ptrdiff_t>(offset));
}

// Shrinks or extends, filling with zeros, like a file truncation.
void ApplyTruncate(Bytes* content, uint64_t size) { content->resize(size, 0); }

// Compared against the path of a folder-sync event to decide which name changes that sync makes
// durable.
std::string Folder(const std::string& path) { return platform::ParentDirectory(path); }

}  // namespace

// A real file whose writes, truncations and syncs are recorded.
class PowerCutFileSystem::RecordingFile : public platform::File {
 public:
  // `file` is the number FileOf gave the path; events carry it so later renames do not change
  // which file they belong to.
  RecordingFile(PowerCutFileSystem* owner, std::unique_ptr<platform::File> real, int file)
      : m_owner(owner), m_real(std::move(real)), m_file(file) {}

  // The event is recorded only after the real write succeeds, so a failed write leaves no trace in
  // the log, and the data is copied into the event.
  bool WriteAt(const void* data, size_t size, uint64_t offset) override {
    if (!m_real->WriteAt(data, size, offset)) return false;
    Event event;
    event.kind = Event::kWrite;
    event.file = m_file;
    event.offset = offset;
    event.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    m_owner->Record(std::move(event));
    return true;
  }
  bool WriteAt(const struct iovec* pieces, int count, uint64_t offset) override {
    if (!m_real->WriteAt(pieces, count, offset)) return false;
    // One gathered write is one write of its bytes one after the other.
    Event event;
    event.kind = Event::kWrite;
    event.file = m_file;
    event.offset = offset;
    for (int i = 0; i < count; ++i) {
      const auto* base = static_cast<const uint8_t*>(pieces[i].iov_base);
      event.bytes.insert(event.bytes.end(), base, base + pieces[i].iov_len);
    }
    m_owner->Record(std::move(event));
    return true;
  }
  bool ReadAt(void* data, size_t size, uint64_t offset) override { return m_real->ReadAt(data, size, offset); }
  int64_t Size() override { return m_real->Size(); }
  // Unlike the other operations, nothing is forwarded here, so success is returned
  // unconditionally.
  bool Sync() override {
    // The record, not the disk, says what is durable: the real sync would
    // only make the tests wait for the disk.
    Event event;
    event.kind = Event::kSync;
    event.file = m_file;
    m_owner->Record(std::move(event));
    return true;
  }
  // The event's offset field carries the new size.
  bool Truncate(uint64_t size) override {
    if (!m_real->Truncate(size)) return false;
    Event event;
    event.kind = Event::kTruncate;
    event.file = m_file;
    event.offset = size;
    m_owner->Record(std::move(event));
    return true;
  }
  LockResult TryLock() override { return m_real->TryLock(); }
  const std::string& path() const override { return m_real->path(); }

 private:
  PowerCutFileSystem* m_owner;
  std::unique_ptr<platform::File> m_real;
  int m_file;
};

PowerCutFileSystem::PowerCutFileSystem() = default;
PowerCutFileSystem::~PowerCutFileSystem() = default;

// Used by the file methods, SyncDirectory and MarkDone, which hold no lock of their own.
void PowerCutFileSystem::Record(Event event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(std::move(event));
}

// A known path returns its existing number and records nothing. An unknown path gets the next
// number plus a create event; offset 1 marks it as adopted, with its current bytes durable from
// the start.
int PowerCutFileSystem::FileOf(const std::string& path, bool create, bool* created) {
  // Called with m_mutex held.
  *created = false;
  auto it = m_names.find(path);
  if (it != m_names.end()) return it->second;
  const int file = m_nextFile++;
  m_names[path] = file;
  Event event;
  event.file = file;
  event.path = path;
  if (create) {
    event.kind = Event::kCreate;
    *created = true;
  } else {
    // A file that was there before: durable as it is, with its name.
    event.kind = Event::kCreate;
    event.bytes = ReadWhole(path);
    event.offset = 1;  // adopted: durable at once
  }
  m_events.push_back(std::move(event));
  return file;
}

std::unique_ptr<platform::File> PowerCutFileSystem::Open(const std::string& path, platform::OpenMode mode) {
  // Probed before the real open, because a kCreate open may bring the file into existence.
  const bool existed = [&] {
    std::ifstream probe(path);
    return probe.good();
  }();
  std::unique_ptr<platform::File> real = m_os.Open(path, mode);
  if (!real) return nullptr;
  // Read-only files are returned unwrapped, so they get no number and produce no events.
  if (mode == platform::OpenMode::kReadOnly) return real;  // reads change nothing
  int file;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool created = false;
    // Erasing the old mapping first guarantees a new file number even if the name was seen before.
    if (mode == platform::OpenMode::kCreate && !existed) {
      m_names.erase(path);
      file = FileOf(path, /*create=*/true, &created);
    } else {
      file = FileOf(path, /*create=*/false, &created);
      // Creating over an existing file is recorded as adopting it and then truncating it to zero,
      // and that truncation stays pending until the file's next sync.
      if (mode == platform::OpenMode::kCreate) {
        Event event;
        event.kind = Event::kTruncate;
        event.file = file;
        event.offset = 0;
        m_events.push_back(std::move(event));
      }
    }
  }
  return std::make_unique<RecordingFile>(this, std::move(real), file);
}

bool PowerCutFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  bool created = false;
  // Adopts the source if it is unknown, so the file has an identity before the name moves. The
  // lock spans the real rename, so the mapping and the event order agree; if the rename fails, the
  // adoption event remains.
  const int file = FileOf(from, /*create=*/false, &created);
  if (!m_os.Rename(from, to)) return false;
  m_names.erase(from);
  m_names[to] = file;
  Event event;
  event.kind = Event::kRename;
  event.path = from;
  event.to = to;
  m_events.push_back(std::move(event));
  return true;
}

// Only the name is dropped; the file number and its past events stay in the log.
bool PowerCutFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_os.Remove(path)) return false;
  m_names.erase(path);
  Event event;
  event.kind = Event::kRemove;
  event.path = path;
  m_events.push_back(std::move(event));
  return true;
}

// Records the sync without syncing the real directory.
bool PowerCutFileSystem::SyncDirectory(const std::string& directory) {
  Event event;
  event.kind = Event::kSyncFolder;
  event.path = directory;
  Record(std::move(event));
  return true;
}

// Snapshots the file's bytes as they are now.
void PowerCutFileSystem::MarkDone(const std::string& path) {
  Event event;
  event.kind = Event::kDone;
  event.path = path;
  event.bytes = ReadWhole(path);
  Record(std::move(event));
}

size_t PowerCutFileSystem::EventCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events.size();
}

int PowerCutFileSystem::Count(Event::Kind kind) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(std::count_if(m_events.begin(), m_events.end(), [&](const Event& e) { return e.kind == kind; }));
}

// A cut n means events [0, n) happened. For example, with from 0, a sync at 4 and to 10: 4,
// (0+4)/2+1 = 3 and 5 are added, then (5+10)/2+1 = 8 and 10, giving {3, 4, 5, 8, 10}. The set
// sorts the cuts and drops duplicates.
std::vector<size_t> PowerCutFileSystem::CutPoints(size_t from, size_t to) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  to = std::min(to, m_events.size());
  std::set<size_t> cuts;
  size_t last = from;
  for (size_t i = from; i < to; ++i) {
    const Event::Kind kind = m_events[i].kind;
    if (kind == Event::kSync || kind == Event::kSyncFolder) {
      // Right before the sync (everything since the last one may or may not
      // have reached the disk), halfway there, and right after it.
      if (i > last) cuts.insert(i);
      if (i > last + 1) cuts.insert((last + i) / 2 + 1);
      cuts.insert(i + 1);
      last = i + 1;
    }
  }
  if (to > last + 1) cuts.insert((last + to) / 2 + 1);
  cuts.insert(to);
  return std::vector<size_t>(cuts.begin(), cuts.end());
}

// A later done event for the same path replaces an earlier one.
std::map<std::string, Bytes> PowerCutFileSystem::DoneBefore(size_t cut) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::map<std::string, Bytes> done;
  for (size_t i = 0; i < cut && i < m_events.size(); ++i) {
    if (m_events[i].kind == Event::kDone) done[m_events[i].path] = m_events[i].bytes;
  }
  return done;
}

// The same seed and cut always produce the same states; mixing the cut into the seed gives each
// cut its own draws.
std::vector<DiskState> PowerCutFileSystem::StatesAt(size_t cut, int count, uint32_t seed) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  cut = std::min(cut, m_events.size());
  // Replay up to the cut: what is durable, and what is not yet.
  std::map<int, Bytes> durable;                 // per file
  std::map<int, std::vector<size_t>> pending;   // per file: its writes and truncations since its sync
  std::map<std::string, int> names;             // durable names
  std::vector<size_t> pending_names;            // creations, renames, removals since the folder's sync
  auto apply_name = [&](std::map<std::string, int>* to_names, const Event& e) {
    if (e.kind == Event::kCreate) (*to_names)[e.path] = e.file;
    if (e.kind == Event::kRename) {
      auto it = to_names->find(e.path);
      if (it == to_names->end()) return;
      const int file = it->second;
      to_names->erase(it);
      (*to_names)[e.to] = file;
    }
    if (e.kind == Event::kRemove) to_names->erase(e.path);
  };
  // Renames carry no file identity in the event: it is looked up by the
  // name when replayed, so a rename of a name that is not (yet) there is
  // lost with it.
  for (size_t i = 0; i < cut; ++i) {
    const Event& e = m_events[i];
    switch (e.kind) {
      case Event::kWrite:
      case Event::kTruncate:
        // Event indices are kept in log order per file.
        pending[e.file].push_back(i);
        break;
      case Event::kSync: {
        // The pending changes are applied in order on top of the durable content, then cleared.
        Bytes& content = durable[e.file];
        for (size_t p : pending[e.file]) {
          const Event& w = m_events[p];
          if (w.kind == Event::kWrite) ApplyWrite(&content, w.offset, w.bytes.data(), w.bytes.size());
          if (w.kind == Event::kTruncate) ApplyTruncate(&content, w.offset);
        }
        pending[e.file].clear();
        break;
      }
      case Event::kCreate:
        if (e.offset == 1) {  // adopted: durable as it was
          durable[e.file] = e.bytes;
          names[e.path] = e.file;
        } else {
          durable[e.file] = Bytes();
          pending_names.push_back(i);
        }
        break;
      case Event::kRename:
      case Event::kRemove:
        pending_names.push_back(i);
        break;
      case Event::kSyncFolder: {
        std::vector<size_t> left;
        for (size_t p : pending_names) {
          const Event& n = m_events[p];
          // A rename counts as in this folder only when both its source and its target are here;
          // anything else stays pending in its original order.
          const bool here = Folder(n.path) == e.path && (n.kind != Event::kRename || Folder(n.to) == e.path);
          if (here) {
            apply_name(&names, n);
          } else {
            left.push_back(p);
          }
        }
        pending_names = left;
        break;
      }
      case Event::kDone:
        break;
    }
  }

  std::mt19937 random(seed ^ static_cast<uint32_t>(cut * 2654435761u));
  std::vector<DiskState> states;
  for (int s = 0; s < count; ++s) {
    DiskState state;
    std::map<std::string, int> state_names = names;
    size_t keep_names = 0;
    // State 1 keeps every pending name change; states 2 and up keep a random prefix, so the kept
    // changes are always the earliest ones, in order.
    if (s == 1) keep_names = pending_names.size();
    if (s >= 2) keep_names = std::uniform_int_distribution<size_t>(0, pending_names.size())(random);
    for (size_t k = 0; k < keep_names; ++k) apply_name(&state_names, m_events[pending_names[k]]);
    state.how = "names " + std::to_string(keep_names) + "/" + std::to_string(pending_names.size());
    for (const auto& [name, file] : state_names) {
      Bytes content = durable[file];
      std::vector<size_t> chosen;
      std::vector<std::pair<size_t, std::vector<bool>>> torn;  // event, sectors kept
      const std::vector<size_t>& since = pending[file];
      std::string how;
      for (size_t p : since) {
        // State 0 loses every change since the file's sync, state 1 keeps them all whole, and
        // later states choose each change at random.
        int choice = 1;  // 0 lost, 1 whole, 2 torn
        if (s == 0) choice = 0;
        if (s >= 2) choice = std::uniform_int_distribution<int>(0, 2)(random);
        const Event& w = m_events[p];
        // Only non-empty writes can tear; a truncation or empty write drawn as torn is applied
        // whole. For a write at offset 1000 of 100 bytes, first is 1 and last is 1099/512 = 2, so
        // two sectors are drawn.
        if (choice == 2 && w.kind == Event::kWrite && !w.bytes.empty()) {
          const uint64_t first = w.offset / kSectorBytes;
          const uint64_t last = (w.offset + w.bytes.size() - 1) / kSectorBytes;
          std::vector<bool> keep(static_cast<size_t>(last - first + 1));
          for (size_t k = 0; k < keep.size(); ++k) keep[k] = std::bernoulli_distribution(0.5)(random);
          torn.emplace_back(p, keep);
          chosen.push_back(p);
          how += 't';
        } else if (choice >= 1) {
          torn.emplace_back(p, std::vector<bool>());
          chosen.push_back(p);
          how += 'w';
        } else {
          how += '-';
        }
      }
      // In the order written, or in any order.
      if (s >= 2 && std::bernoulli_distribution(0.5)(random)) {
        std::shuffle(torn.begin(), torn.end(), random);
        how += " shuffled";
      }
      for (const auto& [p, keep] : torn) {
        const Event& w = m_events[p];
        if (w.kind == Event::kTruncate) {
          ApplyTruncate(&content, w.offset);
          continue;
        }
        // An empty keep list marks a whole write.
        if (keep.empty()) {
          ApplyWrite(&content, w.offset, w.bytes.data(), w.bytes.size());
          continue;
        }
        const uint64_t first = w.offset / kSectorBytes;
        for (size_t k = 0; k < keep.size(); ++k) {
          if (!keep[k]) continue;
          // Each kept sector is clipped to the write's own range: in the example above, sector 1
          // covers bytes 1000 to 1023 and sector 2 covers bytes 1024 to 1099.
          const uint64_t begin = std::max<uint64_t>(w.offset, (first + k) * kSectorBytes);
          const uint64_t end = std::min<uint64_t>(w.offset + w.bytes.size(), (first + k + 1) * kSectorBytes);
          ApplyWrite(&content, begin, w.bytes.data() + (begin - w.offset), static_cast<size_t>(end - begin));
        }
      }
      // The summary names each file by its last path component.
      state.how += "; " + name.substr(name.find_last_of('/') + 1) + ": " + how;
      state.files[name] = std::move(content);
    }
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace powercut
