// Crash-safe recordings: the layout of the file while it grows, and the
// finish that turns it, in place, into an ordinary (non-fragmented) MP4.
//
// While it grows (written by Mp4Mux through FragmentedFileSink):
//   ftyp   our own: major brand `isom`, compatible isom iso2 avc1 iso6 mp41
//   free   the index room, kIndexRoomBytes in all: an 8-byte header, 8 bytes
//          kept for a 64-bit size, kRoomMagic, a state byte ('R' recording,
//          'C' closed: every fragment written) and the room's size
//   moov   libavformat's fragmented index, with an mehd added to its mvex;
//          the durations of mvhd, mehd and each track's tkhd and mdhd are
//          brought up to date after every fragment
//   moof + mdat, one pair per video key frame
// The file is written as "<path>.partial" and renamed to its path once its
// first fragment is synced: a file at the path always plays.
//
// A fragment reaches the disk in two synced steps, so that a power cut
// (writes not yet synced lost, torn at a sector or reordered) never leaves a
// torn fragment header that a reader would parse:
//   1 the fragment is written with its moof typed `free`. sync
//   2 its type is written `moof` (with the index's durations). sync
// Until step 2 is synced, whatever is left of the fragment is a `free` box
// (or zeros, or a torn mix of `free` and `moof`, which no reader knows) that
// readers skip: the file plays up to the fragment before. The tail behind
// the last complete fragment is therefore at most one unfinished fragment;
// FinishInPlace removes it and refuses anything else (IncompleteTail).
//
// The finish (FinishInPlace) writes the full index (stco/co64 pointing at the
// samples where they lie in the mdats) and then switches the file over with
// a few small synced writes, so that at every moment the file plays (as the
// fragmented file up to its last complete fragment, or as the finished one):
//
// Index in the room (it fits, with 16 bytes to spare):
//   1 write the index behind the room's head, and behind it a free box
//     reaching to the end of the file; both are inside the room. sync
//   2 shrink the room to its head: a reader now finds the new moov, and the
//     rest of the file (old moov, fragments) inside one free box. sync
//   3 retype the old moov to `free` and turn the fragments into sample data:
//     an `mdat` header over the first moof, its size reaching to the last
//     fragment's end (one more for every 4 GiB), inside that box. sync
//   4 shrink that free box to the rest of the room: final layout
//     ftyp free(head) moov free free(old moov) mdat... sync
// Index after the data (a long recording whose index outgrows the room):
//   1 append the index as a `free` box. sync
//   2 retype it to `moov` (a reader still meets the fragmented moov first and
//     skips the second). sync
//   3 grow the room over everything up to the new moov (its header turns to
//     the 64-bit size written beside it in step 1: one 4-byte write). sync
//   4 retype the old moov to `free`, the fragments into `mdat`s (as front
//     step 3). sync
//   5 shrink the room back: final layout
//     ftyp free(room) free(old moov) mdat... moov   sync
// A file cut by a kill first loses its incomplete tail (step 0, truncation).
// A file cut after a switch (front step 2 or 3, end step 3 or 4) plays as a
// finished file; FinishInPlace carries out the steps left.
//
// A writer holds an exclusive lock (flock) on the file while it records;
// FinishInPlace takes it too, so a recording in progress is never finished
// under its writer.
//
// Test seam: CASTVAULT_FINISH_CRASH_AFTER_STEP=n kills the process (SIGKILL)
// right after step n has been synced.
//
// Threads: FinishInPlace runs on the caller's thread (the muxing thread, or
// castvault-verify); its abandon flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mp4/Mp4Boxes.h"
#include "platform/FileLayer.h"

namespace castvault {

using mp4box::Bytes;

// The whole room box, header included.
constexpr int64_t kIndexRoomBytes = int64_t{1} << 20;
// The room's own head, which stays when the index moves in: its 8-byte
// header, 8 bytes for a 64-bit size, kRoomMagic, the state byte, 7 bytes of
// padding and the room's whole size (64-bit): 48 bytes. Every box of a
// finished file has a 32-bit size (AtomicParsley refuses a 64-bit `free`);
// 64-bit sizes appear only between a finish's switch and its last step.
constexpr char kRoomMagic[] = "castvault-room/1";  // 16 bytes, then the state byte
constexpr size_t kRoomMagicSize = 16;
constexpr uint64_t kRoomHeadBytes = 48;
constexpr uint8_t kRoomRecording = 'R';
constexpr uint8_t kRoomClosed = 'C';

// Where a crash-safe recording is written until its first fragment is synced.
std::string PartialPath(const std::string& path);

// The `mdat` boxes (offset, size) that turn the boxes beginning at `starts`
// (ascending, each ending where the next begins, the last at `end`) into
// sample data: as few as 32-bit sizes allow, each beginning at one of
// `starts`. Empty when a box does not fit in 32 bits or is under 8 bytes.
std::vector<std::pair<uint64_t, uint32_t>> DataCover(const std::vector<uint64_t>& starts, uint64_t end);

// ftyp and the room, as a crash-safe recording begins (`room_bytes` >= 32).
mp4box::Bytes RecordingPrefix(int64_t room_bytes);

// What a file is, as far as finishing goes.
enum class RecordingKind {
  kUnreadable,  // cannot be opened or read
  kForeign,     // not a crash-safe recording of this library (left alone)
  kGrowing,     // fragmented, cut short (no closing mark) or still growing
  kClosed,      // fragmented, every fragment written, not finished
  kUnsettled,   // a finish was cut after its switch: it plays as a finished file,
                // FinishInPlace settles the layout
  kFinished,    // finished: one moov, no fragments
};

struct RecordingInfo {
  RecordingKind kind = RecordingKind::kUnreadable;
  std::string reason;       // for kForeign and kUnreadable
  bool index_at_front = false;  // kFinished, kUnsettled: the moov comes before the first mdat
  int64_t index_offset = -1;    // kFinished, kUnsettled: where the moov is
  int fragments = 0;            // complete fragments (kGrowing, kClosed)
};

RecordingInfo InspectRecording(const std::string& path);

struct FinishStats {
  int64_t index_bytes = 0;     // the new moov
  bool index_at_front = false;  // false: after the data
  int samples = 0;             // samples in the new index
  int fragments = 0;           // fragments read
  int64_t cut_bytes = 0;       // incomplete tail removed
  int steps = 0;               // steps carried out
  double read_s = 0;           // reading the fragment headers
  double build_s = 0;          // building the index
  double step_s[6] = {};       // each step, its sync included
};

enum class FinishResult {
  kFinished,         // the file is finished
  kAlreadyFinished,  // nothing to do
  kForeign,          // not ours: untouched
  kAbandoned,        // stopped before the switch (abandon flag): still fragmented, plays
  kInUse,            // a writer still has it open (its lock): untouched
  kRefused,          // its boxes disagree with each other or hold more than an
                     // incomplete tail behind the last fragment: untouched
                     // (error names the byte offset and what is wrong)
  kFailed,           // a read or write failed; the file plays as it was left (see error)
};

// The sample tables of the finished index, gathered fragment by fragment:
// the writer keeps one while it records, so that its finish reads nothing
// back; a finish of a file from disk gathers one from the fragment headers.
class FragmentIndex {
 public:
  struct Track {
    bool started = false;
    uint64_t first_decode_time = 0;
    uint64_t running = 0;  // decode time after the last sample
    // The large tables are kept as the finished index holds them (big-endian
    // entries), so that the finish writes them from here as they are.
    Bytes duration_runs;  // closed runs: count, duration
    uint32_t open_count = 0, open_duration = 0;  // the run the next sample may extend
    bool has_last = false;
    uint32_t last_duration = 0;  // the last sample's, open to the next fragment's time
    Bytes size_entries;  // one 32-bit size per sample
    uint32_t first_size = 0;
    bool same_size = true;
    uint32_t samples() const { return static_cast<uint32_t>(size_entries.size() / 4); }
    std::vector<std::pair<uint32_t, int32_t>> offsets;  // runs: count, composition offset
    bool any_offset = false, negative_offset = false;
    std::vector<uint32_t> sync;  // 1-based
    bool all_sync = true;
    std::vector<std::pair<uint64_t, uint32_t>> chunks;  // file offset, samples
  };

  // One complete fragment: its moof at `moof_offset`, its mdat ending at
  // `data_end`.
  void Add(uint64_t moof_offset, uint64_t data_end, const std::vector<mp4box::TrackFragment>& fragment);
  int fragments() const { return static_cast<int>(m_moofs.size()); }
  // False once a fragment could not be taken in: not to be used.
  bool valid() const { return m_valid; }
  void Invalidate() { m_valid = false; }
  const std::vector<uint64_t>& moofs() const { return m_moofs; }
  uint64_t data_end() const { return m_dataEnd; }
  const Track* track(uint32_t track_id) const;

 private:
  std::vector<std::pair<uint32_t, Track>> m_tracks;
  std::vector<uint64_t> m_moofs;
  uint64_t m_dataEnd = 0;
  bool m_valid = true;
};

// A write a finish makes (or would make: FinishControl::plan).
struct PlannedWrite {
  int step = 0;         // the synced step it belongs to (0: the cut of the tail)
  uint64_t offset = 0;  // in the file
  uint64_t size = 0;    // bytes written (0 for the cut: the file ends at offset)
  std::string what;
  Bytes data;           // the bytes written
};

// The unit a power cut tears a write at.
constexpr uint64_t kSectorBytes = 512;
// Whether the `size` bytes at `offset` lie in two sectors.
bool FieldStraddlesSector(uint64_t offset, uint64_t size);

struct FinishControl {
  // With a plan, nothing is written (a dry run): every write the finish
  // would make is listed in it, in order.
  std::vector<PlannedWrite>* plan = nullptr;
  const std::atomic<bool>* abandon = nullptr;  // checked between steps, before the switch
  // The writer's own index of the file's fragments; used when it covers the
  // whole file, read from the file otherwise.
  const FragmentIndex* known = nullptr;
  // The writer's own file, open read-write and locked since it was made: the
  // finish works on it, so that the lock is held from the last fragment
  // through the finish (a castvault-verify --finish started meanwhile finds
  // the file in use). Null: the finish opens the file and takes the lock.
  platform::File* file = nullptr;
};

// Whether the bytes from `tail` (the end of the last complete fragment) to
// `file_size` are no more than a cut or a power cut leaves of the one
// fragment being written (or of an index a finish appended): zeros, or one
// box of the kinds a writer leaves there (`free`, `moof`, `moov`, their torn
// mixes) cut short, or such a fragment header whole with at most its cut
// mdat behind it. Any fragment header the writer revealed (a `moof` with its
// `mfhd`) behind `tail` means the tail is not incomplete but damaged:
// false, with the byte offset and what is wrong in `problem`.
bool IncompleteTail(platform::File& file, uint64_t tail, uint64_t file_size, std::string* problem);

FinishResult FinishInPlace(const std::string& path, std::string* error, FinishStats* stats = nullptr,
                           const FinishControl& control = {});

// Syncs the folder that holds `path`, so that a rename in it is durable.
using platform::SyncParentDirectory;

// The byte stream of a crash-safe recording for libavformat's fragmented mov
// muxer (custom I/O): writes the prefix, drops the muxer's own ftyp, adds an
// mehd to its moov and writes everything else shifted behind that. Knows
// where the duration fields of the index are, so that the writer can bring
// them up to date after each fragment. Used on the muxing thread only.
class FragmentedFileSink {
 public:
  struct TrackFields {
    uint32_t track_id = 0;
    uint32_t timescale = 0;
    uint64_t tkhd_offset = 0;  // duration field in the file
    int tkhd_width = 4;
    uint64_t mdhd_offset = 0;
    int mdhd_width = 4;
  };

  // Writes the prefix (ftyp and a room of `room_bytes`) to `file`, which
  // outlives the sink. The index names `writer_name` as the file's writer.
  bool Begin(platform::File* file, int64_t room_bytes, std::string writer_name);
  static int WritePacket(void* opaque, uint8_t* data, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  bool failed() const { return m_failed; }
  int error_code() const { return m_error; }
  bool header_written() const { return m_phase == Phase::kPassThrough; }
  // The file's size as written so far (the prefix until the header is in).
  int64_t file_size() const {
    return m_phase == Phase::kPassThrough ? m_size + m_shift - static_cast<int64_t>(m_held.size())
                                          : static_cast<int64_t>(m_prefixBytes);
  }
  // Marks the room "closed": every fragment is written.
  bool MarkClosed();
  // Step 2 of every fragment written since the last call: retypes its moof
  // (written as `free`) to `moof`. The caller has synced the fragments
  // before and syncs these writes after.
  bool Reveal();
  // Fragments written as `free` and not yet revealed.
  bool has_hidden() const { return !m_hidden.empty(); }
  // The fragments whose durations have been brought up to date.
  const FragmentIndex& index() const { return m_index; }
  uint64_t room_offset() const { return m_roomOffset; }
  // Brings the index's durations up to date with the fragments written
  // between `from` and `to` (file offsets of complete boxes).
  bool UpdateDurations(uint64_t from, uint64_t to);

 private:
  enum class Phase { kHeader, kPassThrough };
  int DoWrite(const uint8_t* data, int size);
  bool WriteHeader();
  // Writes the muxer's bytes from muxer offset `at` on (appended in order),
  // every moof typed `free`; a box header split across two writes is held
  // back until it is whole.
  bool Append(const uint8_t* data, size_t size, uint64_t at);
  bool Put(const uint8_t* data, size_t size, uint64_t file_offset);

  platform::File* m_file = nullptr;
  Phase m_phase = Phase::kHeader;
  bool m_failed = false;
  int m_error = 0;
  int64_t m_pos = 0;        // the muxer's position
  int64_t m_size = 0;       // the muxer's size
  int64_t m_shift = 0;      // file offset - muxer offset, past the header
  uint64_t m_nextBox = 0;   // muxer offset of the next top-level box (pass-through)
  mp4box::Bytes m_held;     // the start of a box header, held back until whole
  std::vector<uint64_t> m_hidden;  // file offsets of moofs written as `free`
  uint64_t m_prefixBytes = 0;
  uint64_t m_roomOffset = 0;
  std::string m_writerName;
  mp4box::Bytes m_head;     // the muxer's ftyp and moov, until complete
  uint64_t m_headEnd = 0;   // muxer offset where its moov ends (0: not known yet)
  uint32_t m_movieTimescale = 1000;
  uint64_t m_mvhdOffset = 0;
  int m_mvhdWidth = 4;
  uint64_t m_mehdOffset = 0;
  std::vector<TrackFields> m_tracks;
  std::map<uint32_t, mp4box::TrackDefaults> m_defaults;  // trex of the index
  FragmentIndex m_index;  // the fragments synced so far
  std::vector<std::pair<uint32_t, uint64_t>> m_trackEnds;  // track id, end in its timescale
};

}  // namespace castvault
