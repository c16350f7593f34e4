#include "mp4/Mp4Finish.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/FileLayer.h"

extern "C" {
#include <libavutil/error.h>
#include <libavformat/avio.h>
}

namespace castvault {

using mp4box::AppendBe16;
using mp4box::AppendBe32;
using mp4box::AppendBe64;
using mp4box::AppendType;
using mp4box::Be32;
using mp4box::Be64;
using mp4box::Box;
using mp4box::Bytes;
using mp4box::PutBe32;
using mp4box::PutBe64;
using mp4box::TopBox;

namespace {

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Calls `fn(type, payload, payload_size, payload_offset)` for each box in
// [data, data + size), offsets relative to `data`.
template <typename Fn>
bool ForEachBox(const uint8_t* data, size_t size, Fn fn) {
  size_t pos = 0;
  while (pos + 8 <= size) {
    uint64_t box_size = Be32(data + pos);
    size_t header = 8;
    if (box_size == 1) {
      if (pos + 16 > size) return false;
      box_size = Be64(data + pos + 8);
      header = 16;
    }
    if (box_size < header || box_size > size - pos) return false;
    fn(std::string(reinterpret_cast<const char*>(data + pos + 4), 4), data + pos + header,
       static_cast<size_t>(box_size) - header, pos + header);
    pos += static_cast<size_t>(box_size);
  }
  return pos == size;
}

// The duration field of a full box (mvhd, tkhd, mdhd) in its payload.
size_t DurationOffset(const std::string& type, const uint8_t* payload, int* width) {
  Box box;
  box.type = type;
  box.payload.assign(payload, payload + 1);
  return mp4box::DurationFieldOffset(box, width);
}

// The room's state byte and whole size as the writer made it.
struct Room {
  uint8_t state = 0;
  uint64_t size = 0;
};

bool IsOurRoom(platform::File& file, const TopBox& box, Room* room) {
  // An 8-byte header; a 16-byte one (64-bit size) while a finish switches.
  if (box.type != "free" || box.size < kRoomHeadBytes) return false;
  Bytes bytes;
  if (!mp4box::ReadAt(file, box.offset + 16, kRoomHeadBytes - 16, &bytes)) return false;
  if (std::memcmp(bytes.data(), kRoomMagic, kRoomMagicSize) != 0) return false;
  if (room) {
    room->state = bytes[kRoomMagicSize];
    room->size = Be64(&bytes[24]);
  }
  return true;
}

void CrashSeam(int step) {
  static const char* const value = std::getenv("CASTVAULT_FINISH_CRASH_AFTER_STEP");
  if (value && std::atoi(value) == step && value[0] != '\0') ::raise(SIGKILL);
}

// The file as the finish sees it.
struct Fragmented {
  std::vector<TopBox> top;
  size_t room = 0;   // index in top
  size_t moov = 0;   // index in top
  Box moov_box;
  FragmentIndex read;  // gathered from the file (no known index)
  const FragmentIndex* index = nullptr;  // `read`, or the writer's
  uint64_t data_end = 0;  // end of the last complete fragment
  bool refused = false;   // read, but it disagrees with itself (error says where)
};

// A type a fragment's header can show on the disk while it is written and
// revealed: `moof`, or `free` (written, not yet revealed), or a mix of the two
// (a retype torn at a sector boundary), or any of these with bytes lost.
bool IsFragmentHeaderType(const char* type, bool allow_zero) {
  for (int i = 0; i < 4; ++i) {
    const char c = type[i];
    if (c != "moof"[i] && c != "free"[i] && !(allow_zero && c == '\0')) return false;
  }
  return true;
}

// A header as an unfinished fragment, or an index a finish appended, may
// show it behind the last complete fragment: `free`, `moof`, `moov`, their
// torn mixes, bytes lost.
bool IsTailHeaderType(const char* type) {
  for (int i = 0; i < 4; ++i) {
    const char c = type[i];
    if (c != "moof"[i] && c != "free"[i] && c != "moov"[i] && c != '\0') return false;
  }
  return true;
}

std::string At(uint64_t offset) { return "byte " + std::to_string(offset) + ": "; }

}  // namespace

bool IncompleteTail(platform::File& file, uint64_t tail, uint64_t file_size, std::string* problem) {
  if (tail >= file_size) return true;
  // 1. No fragment header the writer revealed may follow: it would be a
  // complete fragment behind a damaged one. Its moof shows its mfhd 8 bytes
  // after its type.
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kOverlap = 15;
  bool all_zero = true;
  Bytes chunk;
  for (uint64_t pos = tail; pos < file_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk + kOverlap, file_size - pos));
    if (!mp4box::ReadAt(file, pos, n, &chunk)) {
      *problem = At(pos) + "cannot read the file";
      return false;
    }
    for (size_t i = 0; i + 16 <= n; ++i) {
      if (chunk[i + 4] == 'm' && std::memcmp(&chunk[i + 4], "moof", 4) == 0 &&
          std::memcmp(&chunk[i + 12], "mfhd", 4) == 0) {
        *problem = At(pos + i) + "a fragment header behind the damaged or incomplete box at byte " +
                   std::to_string(tail) + "; removing it would lose data";
        return false;
      }
    }
    all_zero = all_zero && std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0; });
    if (pos + n >= file_size) break;
    pos += kChunk;
  }
  if (all_zero || file_size - tail < 8) return true;
  // 2. One box: an unfinished fragment's header (or an appended index),
  // cut or whole; when whole, at most the fragment's mdat behind it, cut or
  // whole up to the end of the file.
  Bytes header;
  if (!mp4box::ReadAt(file, tail, static_cast<size_t>(std::min<uint64_t>(16, file_size - tail)), &header)) {
    *problem = At(tail) + "cannot read the file";
    return false;
  }
  const char* type = reinterpret_cast<const char*>(&header[4]);
  if (!IsTailHeaderType(type)) {
    *problem = At(tail) + "a '" + std::string(type, 4) + "' box where a fragment should begin (" +
               "damaged, or not written by castvault)";
    return false;
  }
  uint64_t size = Be32(header.data());
  if (size == 1) {
    if (header.size() < 16) return true;  // cut in its header
    size = Be64(&header[8]);
  }
  if (size == 0 || size > file_size - tail) return true;  // cut: reaches to or past the end
  if (size < 8) {
    *problem = At(tail) + "a box of " + std::to_string(size) + " bytes (smaller than its header)";
    return false;
  }
  const uint64_t next = tail + size;
  if (next == file_size) return true;
  if (std::memcmp(type, "free", 4) != 0 && !IsFragmentHeaderType(type, /*allow_zero=*/true)) {
    *problem = At(next) + "data behind the index a cut finish appended at byte " + std::to_string(tail);
    return false;
  }
  if (file_size - next < 8) return true;
  if (!mp4box::ReadAt(file, next, 8, &header)) {
    *problem = At(next) + "cannot read the file";
    return false;
  }
  bool mdat_like = true;
  for (int i = 0; i < 4; ++i) mdat_like = mdat_like && (header[4 + i] == "mdat"[i] || header[4 + i] == 0);
  const uint64_t data_size = Be32(header.data());
  if (mdat_like && (data_size == 0 || data_size == 1 || data_size >= file_size - next)) return true;
  *problem = At(next) + "a '" + std::string(reinterpret_cast<const char*>(&header[4]), 4) +
             "' box behind the unfinished fragment at byte " + std::to_string(tail) + "; removing it would lose data";
  return false;
}

namespace {

bool HasWriterName(const Bytes& moov) {
  static const char kName[] = "castvault ";
  return std::search(moov.begin(), moov.end(), kName, kName + sizeof(kName) - 1) != moov.end();
}

// Reads the fragmented file: its room, index and complete fragments. A
// fragment is complete when its moof parses and its mdat holds every sample.
bool ReadFragmented(platform::File& file, uint64_t size, Fragmented* f, std::string* error,
                    const std::atomic<bool>* abandon, const FragmentIndex* known) {
  // With the writer's index of a file it has just closed, only the head.
  const bool use_known = known && known->valid() && known->fragments() > 0 && known->data_end() == size;
  f->top = mp4box::ScanTopLevel(file, size, 0, use_known ? 3 : SIZE_MAX);
  Room room;
  if (f->top.size() < 3 || f->top[0].type != "ftyp" || !IsOurRoom(file, f->top[1], &room)) {
    *error = "not a crash-safe recording of castvault (no index room after its ftyp)";
    return false;
  }
  if (room.size != f->top[1].size || f->top[1].header != 8 ||
      (room.state != kRoomRecording && room.state != kRoomClosed)) {
    *error = At(f->top[1].offset) + "the index room's head (" + std::to_string(room.size) + " bytes, state " +
             std::to_string(room.state) + ") disagrees with its box (" + std::to_string(f->top[1].size) + " bytes)";
    f->refused = true;
    return false;
  }
  f->room = 1;
  f->moov = 2;
  const TopBox& moov = f->top[2];
  if (moov.type != "moov" || !moov.complete || moov.size > (64u << 20)) {
    *error = "not a crash-safe recording of castvault (no fragmented index after the room)";
    return false;
  }
  Bytes bytes;
  std::vector<Box> boxes;
  if (!mp4box::ReadAt(file, moov.offset, static_cast<size_t>(moov.size), &bytes) ||
      !mp4box::ParseBoxes(bytes.data(), bytes.size(), &boxes) || boxes.size() != 1 || !boxes[0].Child("mvex")) {
    *error = "not a crash-safe recording of castvault (its index is not a fragmented one)";
    return false;
  }
  f->moov_box = std::move(boxes[0]);
  if (use_known) {
    f->index = known;
    f->data_end = known->data_end();
    return true;
  }
  const auto defaults = mp4box::ReadTrackDefaults(f->moov_box);
  f->index = &f->read;
  f->data_end = moov.offset + moov.size;
  // A fragment is complete when its header (`moof`, or a torn retype of one
  // whose data was synced before) parses, follows the one before (sequence
  // number, decode times) and its mdat holds every sample.
  uint32_t sequence = 0;
  std::map<uint32_t, uint64_t> track_starts;  // the decode time of each track's last fragment
  for (size_t i = 3; i + 1 < f->top.size(); i += 2) {
    if (abandon && *abandon) return true;
    const TopBox& moof = f->top[i];
    const TopBox& mdat = f->top[i + 1];
    const bool header = moof.type == "moof" || (moof.type != "free" && IsFragmentHeaderType(moof.type.c_str(), false));
    if (!header || mdat.type != "mdat" || !moof.complete || !mdat.complete || moof.size > (16u << 20) ||
        moof.size < moof.header + 16) {
      break;
    }
    Bytes payload;
    std::vector<mp4box::TrackFragment> fragment;
    if (!mp4box::ReadAt(file, moof.offset + moof.header, static_cast<size_t>(moof.size - moof.header), &payload) ||
        std::memcmp(&payload[4], "mfhd", 4) != 0 || Be32(&payload[12]) <= sequence ||
        !mp4box::ParseMovieFragment(payload.data(), payload.size(), moof.offset, defaults, &fragment)) {
      break;
    }
    // Only what the writer puts there: its mfhd and one traf per track; an
    // mdat with a size of its own (not "to the end of the file").
    bool known_children = true;
    const bool parsed = ForEachBox(payload.data(), payload.size(),
                                   [&](const std::string& type, const uint8_t*, size_t, size_t) {
                                     known_children = known_children && (type == "mfhd" || type == "traf");
                                   });
    bool inside = !fragment.empty() && parsed && known_children;
    Bytes mdat_head;
    inside = inside && mp4box::ReadAt(file, mdat.offset, 4, &mdat_head) && Be32(mdat_head.data()) != 0;
    for (const auto& track : fragment) {
      if (track.has_decode_time) {
        const auto previous = track_starts.find(track.track_id);
        inside = inside && (previous == track_starts.end() || track.decode_time >= previous->second);
        track_starts[track.track_id] = track.decode_time;
      }
      for (const auto& run : track.runs) {
        for (const auto& s : run) {
          inside = inside && s.offset >= mdat.offset + mdat.header && s.offset + s.size <= mdat.offset + mdat.size;
        }
      }
    }
    if (!inside) break;
    sequence = Be32(&payload[12]);
    f->read.Add(moof.offset, mdat.offset + mdat.size, fragment);
    f->data_end = mdat.offset + mdat.size;
  }
  return true;
}

struct EditEntry {
  uint64_t duration = 0;
  int64_t media_time = 0;
  uint32_t rate = 0x10000;
};

std::vector<EditEntry> ReadEdits(const Box& elst) {
  std::vector<EditEntry> entries;
  const Bytes& p = elst.payload;
  if (p.size() < 8) return entries;
  const bool v1 = p[0] == 1;
  const uint32_t count = Be32(&p[4]);
  size_t at = 8;
  const size_t entry_size = v1 ? 20 : 12;
  for (uint32_t i = 0; i < count && at + entry_size <= p.size(); ++i, at += entry_size) {
    EditEntry e;
    if (v1) {
      e.duration = Be64(&p[at]);
      e.media_time = static_cast<int64_t>(Be64(&p[at + 8]));
      e.rate = Be32(&p[at + 16]);
    } else {
      e.duration = Be32(&p[at]);
      e.media_time = static_cast<int32_t>(Be32(&p[at + 4]));
      e.rate = Be32(&p[at + 8]);
    }
    entries.push_back(e);
  }
  return entries;
}

Bytes WriteEdits(const std::vector<EditEntry>& entries) {
  bool v1 = false;
  for (const EditEntry& e : entries) {
    v1 = v1 || e.duration > UINT32_MAX || e.media_time > INT32_MAX || e.media_time < INT32_MIN;
  }
  Bytes p;
  AppendBe32(&p, v1 ? 0x01000000u : 0u);
  AppendBe32(&p, static_cast<uint32_t>(entries.size()));
  for (const EditEntry& e : entries) {
    if (v1) {
      AppendBe64(&p, e.duration);
      AppendBe64(&p, static_cast<uint64_t>(e.media_time));
    } else {
      AppendBe32(&p, static_cast<uint32_t>(e.duration));
      AppendBe32(&p, static_cast<uint32_t>(static_cast<int32_t>(e.media_time)));
    }
    AppendBe32(&p, e.rate);
  }
  return p;
}

uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from) {
  if (from == 0) return 0;
  // value * to / from without overflow: whole part and remainder apart.
  const uint64_t whole = value / from;
  const uint64_t rest = value % from;
  return whole * to + (rest * to + from / 2) / from;
}

// One track's sample tables from its fragments. The two large ones (times
// and sizes) point at the entries the index gathered rather than copying them.
struct TrackTables {
  uint64_t first_decode_time = 0;
  uint64_t duration = 0;  // media timescale
  // The end of the last picture shown: the greatest decode time plus
  // composition offset plus duration of a sample (the decode span when no
  // sample is shown later than decoded).
  uint64_t presentation_end = 0;
  int samples = 0;
  Bytes stts, stts_trailer, ctts, stss, stsc, stsz, stco;
  const Bytes* stts_shared = nullptr;
  const Bytes* stsz_shared = nullptr;
  bool has_ctts = false, has_stss = false;
  bool wide_offsets = false;  // co64 instead of stco
};

TrackTables BuildTables(const FragmentIndex::Track* track) {
  TrackTables t;
  static const FragmentIndex::Track kEmpty;
  const FragmentIndex::Track& k = track ? *track : kEmpty;
  t.first_decode_time = k.first_decode_time;
  // The runs of sample durations: those closed while gathering, then the
  // open one and the last sample's.
  std::vector<std::pair<uint32_t, uint32_t>> tail;
  if (k.open_count > 0) tail.emplace_back(k.open_count, k.open_duration);
  if (k.has_last) {
    if (!tail.empty() && tail.back().second == k.last_duration) {
      ++tail.back().first;
    } else {
      tail.emplace_back(1, k.last_duration);
    }
  }
  const size_t closed = k.duration_runs.size() / 8;
  auto for_each_run = [&](const auto& visit) {
    for (size_t i = 0; i < closed; ++i) visit(Be32(&k.duration_runs[8 * i]), Be32(&k.duration_runs[8 * i + 4]));
    for (const auto& r : tail) visit(r.first, r.second);
  };
  const auto& chunks = k.chunks;
  const auto& sync = k.sync;
  const bool all_sync = k.all_sync;
  const bool any_cto = k.any_offset;
  const bool negative_cto = k.negative_offset;
  t.samples = static_cast<int>(k.samples());
  for_each_run([&](uint32_t count, uint32_t duration) { t.duration += uint64_t{count} * duration; });
  t.presentation_end = t.duration;
  if (any_cto) {
    // Both run lists, sample by sample.
    const auto& offsets = k.offsets;
    size_t c_run = 0;
    uint32_t c_left = offsets.empty() ? 0 : offsets[0].first;
    int64_t dts = 0;
    int64_t end = 0;
    for_each_run([&](uint32_t count, uint32_t duration) {
      for (uint32_t i = 0; i < count; ++i) {
        while (c_run < offsets.size() && c_left == 0) {
          if (++c_run < offsets.size()) c_left = offsets[c_run].first;
        }
        const int64_t cto = c_run < offsets.size() ? offsets[c_run].second : 0;
        end = std::max(end, dts + cto + static_cast<int64_t>(duration));
        dts += duration;
        if (c_left > 0) --c_left;
      }
    });
    if (end > 0) t.presentation_end = static_cast<uint64_t>(end);
  }
  AppendBe32(&t.stts, 0);
  AppendBe32(&t.stts, static_cast<uint32_t>(closed + tail.size()));
  t.stts_shared = &k.duration_runs;
  for (const auto& r : tail) {
    AppendBe32(&t.stts_trailer, r.first);
    AppendBe32(&t.stts_trailer, r.second);
  }
  if (any_cto) {
    t.has_ctts = true;
    const auto& cruns = k.offsets;
    t.ctts.reserve(8 + 8 * cruns.size());
    AppendBe32(&t.ctts, negative_cto ? 0x01000000u : 0u);
    AppendBe32(&t.ctts, static_cast<uint32_t>(cruns.size()));
    for (const auto& r : cruns) {
      AppendBe32(&t.ctts, r.first);
      AppendBe32(&t.ctts, static_cast<uint32_t>(r.second));
    }
  }
  if (!all_sync) {
    t.has_stss = true;
    t.stss.reserve(8 + 4 * sync.size());
    AppendBe32(&t.stss, 0);
    AppendBe32(&t.stss, static_cast<uint32_t>(sync.size()));
    for (uint32_t s : sync) AppendBe32(&t.stss, s);
  }
  // stsc: a new entry where the samples per chunk change.
  Bytes entries;
  uint32_t count = 0;
  uint32_t last = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i == 0 || chunks[i].second != last) {
      AppendBe32(&entries, static_cast<uint32_t>(i + 1));
      AppendBe32(&entries, chunks[i].second);
      AppendBe32(&entries, 1);
      ++count;
      last = chunks[i].second;
    }
  }
  AppendBe32(&t.stsc, 0);
  AppendBe32(&t.stsc, count);
  t.stsc.insert(t.stsc.end(), entries.begin(), entries.end());
  // stsz: one size for all, or the gathered sizes
  const bool constant = t.samples > 0 && k.same_size;
  AppendBe32(&t.stsz, 0);
  AppendBe32(&t.stsz, constant ? k.first_size : 0);
  AppendBe32(&t.stsz, static_cast<uint32_t>(t.samples));
  if (!constant) t.stsz_shared = &k.size_entries;
  // stco, or co64 once an offset needs it
  const bool wide = !chunks.empty() && chunks.back().first > UINT32_MAX;
  t.stco.reserve(8 + (wide ? 8 : 4) * chunks.size());
  AppendBe32(&t.stco, 0);
  AppendBe32(&t.stco, static_cast<uint32_t>(chunks.size()));
  for (const auto& c : chunks) {
    if (wide) {
      AppendBe64(&t.stco, c.first);
    } else {
      AppendBe32(&t.stco, static_cast<uint32_t>(c.first));
    }
  }
  t.wide_offsets = wide;
  return t;
}

// The finished index: the fragmented one with full sample tables, true
// durations and no mvex. Its largest tables point into `f`'s index.
bool BuildIndex(const Fragmented& f, Box* out, int* samples, std::string* error) {
  Box moov = f.moov_box;
  moov.Remove("mvex");
  Box* mvhd = moov.Child("mvhd");
  if (!mvhd) {
    *error = "the index has no mvhd";
    return false;
  }
  const uint32_t movie_ts = mp4box::FullBoxTimescale(*mvhd);
  uint64_t movie_duration = 0;
  *samples = 0;
  for (Box* trak : moov.Children("trak")) {
    const uint32_t id = mp4box::TrackId(*trak);
    Box* mdia = trak->Child("mdia");
    Box* mdhd = mdia ? mdia->Child("mdhd") : nullptr;
    Box* minf = mdia ? mdia->Child("minf") : nullptr;
    Box* stbl = minf ? minf->Child("stbl") : nullptr;
    Box* tkhd = trak->Child("tkhd");
    if (!mdhd || !stbl || !tkhd) {
      *error = "a track of the index is incomplete";
      return false;
    }
    const uint32_t ts = mp4box::FullBoxTimescale(*mdhd);
    TrackTables t = BuildTables(f.index->track(id));
    *samples += t.samples;
    const Box* stsd = stbl->Child("stsd");
    if (!stsd) {
      *error = "a track of the index has no sample description";
      return false;
    }
    Box new_stbl;
    new_stbl.type = "stbl";
    new_stbl.container = true;
    new_stbl.children.push_back(*stsd);
    Box stts = mp4box::MakeLeaf("stts", std::move(t.stts));
    stts.shared = t.stts_shared;
    stts.trailer = std::move(t.stts_trailer);
    new_stbl.children.push_back(std::move(stts));
    if (t.has_ctts) new_stbl.children.push_back(mp4box::MakeLeaf("ctts", std::move(t.ctts)));
    if (t.has_stss) new_stbl.children.push_back(mp4box::MakeLeaf("stss", std::move(t.stss)));
    new_stbl.children.push_back(mp4box::MakeLeaf("stsc", std::move(t.stsc)));
    Box stsz = mp4box::MakeLeaf("stsz", std::move(t.stsz));
    stsz.shared = t.stsz_shared;
    new_stbl.children.push_back(std::move(stsz));
    new_stbl.children.push_back(mp4box::MakeLeaf(t.wide_offsets ? "co64" : "stco", std::move(t.stco)));
    *stbl = std::move(new_stbl);
    mp4box::SetFullBoxDuration(mdhd, t.duration);

    // Edits: an entry "to the end" (duration 0, as a fragmented index has it)
    // gets the track's true length; media times move with the first decode
    // time, which the finished tables start at 0.
    uint64_t track_duration = Rescale(t.duration, movie_ts, ts);
    Box* edts = trak->Child("edts");
    Box* elst = edts ? edts->Child("elst") : nullptr;
    const int64_t t0 = static_cast<int64_t>(t.first_decode_time);
    if (elst || t0 != 0) {
      std::vector<EditEntry> entries = elst ? ReadEdits(*elst) : std::vector<EditEntry>{EditEntry{0, t0, 0x10000}};
      std::vector<EditEntry> fixed;
      for (EditEntry e : entries) {
        if (e.media_time >= 0) {
          if (e.media_time < t0) {
            fixed.push_back(EditEntry{Rescale(static_cast<uint64_t>(t0 - e.media_time), movie_ts, ts), -1, 0x10000});
            e.media_time = 0;
          } else {
            e.media_time -= t0;
          }
          if (e.duration == 0) {
            const uint64_t media_left = t.presentation_end > static_cast<uint64_t>(e.media_time)
                                            ? t.presentation_end - static_cast<uint64_t>(e.media_time)
                                            : 0;
            e.duration = Rescale(media_left, movie_ts, ts);
          }
        }
        fixed.push_back(e);
      }
      track_duration = 0;
      for (const EditEntry& e : fixed) track_duration += e.duration;
      if (!edts) {
        Box new_edts;
        new_edts.type = "edts";
        new_edts.container = true;
        new_edts.children.push_back(mp4box::MakeLeaf("elst", WriteEdits(fixed)));
        auto at = std::find_if(trak->children.begin(), trak->children.end(),
                               [](const Box& b) { return b.type == "mdia"; });
        trak->children.insert(at, std::move(new_edts));
      } else {
        elst->payload = WriteEdits(fixed);
      }
    }
    // The pointer may have moved (an inserted edts): look the tkhd up again.
    mp4box::SetFullBoxDuration(trak->Child("tkhd"), track_duration);
    movie_duration = std::max(movie_duration, track_duration);
  }
  mp4box::SetFullBoxDuration(moov.Child("mvhd"), movie_duration);
  *out = std::move(moov);
  return true;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Stepper {
 public:
  // With a plan, nothing is written: every write is added to it instead.
  Stepper(platform::File& file, FinishStats* stats, std::vector<PlannedWrite>* plan = nullptr)
      : m_file(file), m_stats(stats), m_start(Now()), m_plan(plan) {}
  void Describe(std::string what) { m_what = std::move(what); }
  bool Plan(uint64_t offset, uint64_t size, const uint8_t* data = nullptr) {
    if (!m_plan) return false;
    m_plan->push_back(PlannedWrite{m_step, offset, size, m_what, {}});
    if (data) m_plan->back().data.assign(data, data + size);
    return true;
  }
  // Cuts the file at `size` (step 0).
  bool Truncate(uint64_t size) {
    m_what = "cut the incomplete tail: the file ends here";
    m_step = 0;
    if (Plan(size, 0)) return true;
    if (!m_file.Truncate(size)) {
      m_error = SystemError("cannot cut the incomplete tail");
      return false;
    }
    return true;
  }
  bool Write(const void* data, size_t size, uint64_t offset) {
    if (Plan(offset, size, static_cast<const uint8_t*>(data))) return true;
    if (!m_file.WriteAt(data, size, offset)) {
      m_error = SystemError("cannot write the file");
      return false;
    }
    return true;
  }
  // Writes the pieces one after the other from `offset` on.
  bool WritePieces(const std::vector<mp4box::Piece>& pieces, uint64_t offset) {
    if (m_plan) {
      Bytes all;
      for (const auto& piece : pieces) all.insert(all.end(), piece.data, piece.data + piece.size);
      return Plan(offset, all.size(), all.data());
    }
    std::vector<iovec> batch;
    batch.reserve(pieces.size());
    for (const auto& piece : pieces) batch.push_back(iovec{const_cast<uint8_t*>(piece.data), piece.size});
    if (!m_file.WriteAt(batch.data(), static_cast<int>(batch.size()), offset)) {
      m_error = SystemError("cannot write the file");
      return false;
    }
    return true;
  }
  bool Retype(uint64_t box_offset, const char* type) {
    m_what = std::string("type of the box at ") + std::to_string(box_offset) + ": '" + type + "'";
    return Write(type, 4, box_offset + 4);
  }
  // A box's 32-bit size field (1: the 64-bit size that follows the type).
  bool Size32(uint64_t box_offset, uint32_t size) {
    m_what = "size of the box at " + std::to_string(box_offset) + ": " +
             (size == 1 ? std::string("its 64-bit size") : std::to_string(size));
    uint8_t b[4];
    PutBe32(b, size);
    return Write(b, 4, box_offset);
  }
  bool Size64Field(uint64_t box_offset, uint64_t size) {
    m_what = "64-bit size of the box at " + std::to_string(box_offset) + ": " + std::to_string(size);
    uint8_t b[8];
    PutBe64(b, size);
    return Write(b, 8, box_offset + 8);
  }
  // Writes the `mdat` headers of DataCover(starts, end).
  bool CoverWithData(const std::vector<uint64_t>& starts, uint64_t end) {
    const auto cover = DataCover(starts, end);
    if (cover.empty() && !starts.empty()) {
      m_error = "a fragment does not fit a 32-bit box";
      return false;
    }
    for (const auto& [offset, size] : cover) {
      m_what = "mdat header over the fragments from " + std::to_string(offset) + ": " + std::to_string(size) + " bytes";
      uint8_t header[8];
      PutBe32(header, size);
      std::memcpy(header + 4, "mdat", 4);
      if (!Write(header, sizeof(header), offset)) return false;
    }
    return true;
  }
  // Ends a step: everything written so far reaches the disk first.
  void SetStep(int step) { m_step = step; }
  bool Sync(int step) {
    m_step = step + 1;
    if (m_plan) return true;
    if (!m_file.Sync()) {
      m_error = SystemError("cannot sync the file");
      return false;
    }
    m_stats->steps = step;
    const double now = Now();
    if (step >= 0 && step < 6) m_stats->step_s[step] = now - m_start;
    m_start = now;
    CrashSeam(step);
    return true;
  }
  void Restart() { m_start = Now(); }
  const std::string& error() const { return m_error; }

 private:
  platform::File& m_file;
  FinishStats* m_stats;
  double m_start;
  std::vector<PlannedWrite>* m_plan;
  int m_step = 1;
  std::string m_what;
  std::string m_error;
};

// A finish cut after its switch: the room covers more than it was made with
// (index after the data), or the free box behind the index in the room
// reaches past the room's end (index at the front).
// Told by the boxes alone (64-bit sizes appear only between a switch and the
// last step); Settle then checks the room's head against them.
bool IsUnsettled(const std::vector<TopBox>& top, const Room& room) {
  if (top.size() < 3 || top[2].type != "moov") return false;
  const TopBox& r = top[1];
  if (r.header == 16) return true;
  return r.size == kRoomHeadBytes && room.size != kRoomHeadBytes && top.size() > 3 && top[3].type == "free" &&
         top[3].header == 16;
}

// Carries out what a cut finish left after its switch: retypes the old
// index, covers the fragments (from the room's end on) with sample data and
// settles the box that hides them. Every place it writes is checked first
// against the boxes: the room's head must name where the old index begins,
// and the boxes from there on must reach exactly to the end of the box that
// hides them.
FinishResult Settle(platform::File& file, uint64_t file_size, FinishStats* out, std::string* error,
                    std::vector<PlannedWrite>* plan) {
  const auto top = mp4box::ScanTopLevel(file, file_size);
  Room room;
  if (top.size() < 3 || !IsOurRoom(file, top[1], &room) || !IsUnsettled(top, room)) {
    *error = "the file's layout is not one a finish leaves";
    return FinishResult::kRefused;
  }
  const TopBox& r = top[1];
  const bool front = r.header == 8;
  auto refuse = [&](uint64_t at, const std::string& what) {
    *error = At(at) + what;
    return FinishResult::kRefused;
  };
  if (room.size > UINT32_MAX || room.size < kRoomHeadBytes) {
    return refuse(r.offset, "the index room's head gives an impossible size (" + std::to_string(room.size) + ")");
  }
  const uint64_t old_start = r.offset + room.size;
  uint64_t old_end = 0;
  if (front) {
    // ftyp, the room's head, the new index, one box hiding the rest.
    if (top.size() != 4 || !top[2].complete || !top[3].complete || top[3].offset + top[3].size != file_size) {
      return refuse(top.back().offset, "the box behind the new index does not reach exactly to the end of the file");
    }
    if (old_start < top[3].offset + 16 || old_start >= file_size) {
      return refuse(r.offset, "the index room's head puts the old index at byte " + std::to_string(old_start) +
                                  ", outside the box at byte " + std::to_string(top[3].offset) + " that hides it");
    }
    old_end = file_size;
  } else {
    // ftyp, the room grown over everything, the new index at the end.
    if (top.size() != 3 || !top[2].complete || top[2].offset + top[2].size != file_size ||
        r.offset + r.size != top[2].offset) {
      return refuse(top.back().offset, "the new index does not end the file right behind the room");
    }
    if (old_start <= r.offset + kRoomHeadBytes || old_start >= top[2].offset) {
      return refuse(r.offset, "the index room's head puts the old index at byte " + std::to_string(old_start) +
                                  ", outside the room that hides it");
    }
    old_end = top[2].offset;
  }
  // The old index (first, maybe retyped already) and the fragments (some
  // maybe covered already), complete, up to exactly old_end.
  const auto boxes = mp4box::ScanTopLevel(file, old_end, old_start);
  Bytes head;
  if (boxes.empty() || (boxes[0].type != "moov" && boxes[0].type != "free") || boxes[0].header != 8 ||
      !mp4box::ReadAt(file, old_start, 16, &head) || std::memcmp(&head[12], "mvhd", 4) != 0) {
    return refuse(old_start, "the old index is not where the index room's head puts it");
  }
  if (!boxes.back().complete || boxes.back().offset + boxes.back().size != old_end) {
    return refuse(boxes.back().offset, "the box reaches past byte " + std::to_string(old_end) +
                                           ", where the box that hides the old fragments ends");
  }
  std::vector<uint64_t> starts;
  for (size_t i = 1; i < boxes.size(); ++i) {
    if (boxes[i].type != "moof" && boxes[i].type != "mdat") {
      return refuse(boxes[i].offset, "a '" + boxes[i].type + "' box among the fragments");
    }
    starts.push_back(boxes[i].offset);
  }
  if (front && old_start - top[3].offset > UINT32_MAX) {
    return refuse(top[3].offset, "the box that hides the old index does not fit a 32-bit size");
  }
  Stepper step(file, out, plan);
  step.SetStep(front ? 3 : 4);
  if ((boxes[0].type == "moov" && !step.Retype(boxes[0].offset, "free")) || !step.CoverWithData(starts, old_end)) {
    *error = step.error();
    return FinishResult::kFailed;
  }
  const bool done =
      front ? step.Sync(3) && step.Size32(top[3].offset, static_cast<uint32_t>(old_start - top[3].offset)) && step.Sync(4)
            : step.Sync(4) && step.Size32(r.offset, static_cast<uint32_t>(room.size)) && step.Sync(5);
  if (!done) {
    *error = step.error() + " (the file plays as a finished one)";
    return FinishResult::kFailed;
  }
  out->index_at_front = front;
  return FinishResult::kFinished;
}

}  // namespace

std::string PartialPath(const std::string& path) { return path + ".partial"; }

bool FieldStraddlesSector(uint64_t offset, uint64_t size) {
  return size > 0 && offset / kSectorBytes != (offset + size - 1) / kSectorBytes;
}

std::vector<std::pair<uint64_t, uint32_t>> DataCover(const std::vector<uint64_t>& starts, uint64_t end) {
  std::vector<std::pair<uint64_t, uint32_t>> cover;
  const size_t n = starts.size();
  auto end_of = [&](size_t k) { return k < n ? starts[k] : end; };
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && end_of(j + 1) - starts[i] <= UINT32_MAX) ++j;
    const uint64_t size = end_of(j) - starts[i];
    if (size > UINT32_MAX || size < 8) return {};
    cover.emplace_back(starts[i], static_cast<uint32_t>(size));
    i = j;
  }
  return cover;
}

Bytes RecordingPrefix(int64_t room_bytes) {
  Bytes prefix;
  AppendBe32(&prefix, 36);
  AppendType(&prefix, "ftyp");
  AppendType(&prefix, "isom");
  AppendBe32(&prefix, 0x200);
  for (const char* brand : {"isom", "iso2", "avc1", "iso6", "mp41"}) AppendType(&prefix, brand);
  const uint64_t room = std::min<uint64_t>(
      std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(room_bytes, 0)), kRoomHeadBytes), UINT32_MAX);
  // A 32-bit size (some inspectors refuse a 64-bit one), then 8 bytes a
  // finish fills with a 64-bit size before it switches the header over.
  AppendBe32(&prefix, static_cast<uint32_t>(room));
  AppendType(&prefix, "free");
  AppendBe64(&prefix, 0);
  const size_t payload_at = prefix.size();
  prefix.resize(payload_at + static_cast<size_t>(room) - 16, 0);
  std::memcpy(&prefix[payload_at], kRoomMagic, kRoomMagicSize);
  prefix[payload_at + kRoomMagicSize] = kRoomRecording;
  PutBe64(&prefix[payload_at + 24], room);
  return prefix;
}

RecordingInfo InspectRecording(const std::string& path) {
  RecordingInfo info;
  const std::unique_ptr<platform::File> file = platform::Files().Open(path, platform::OpenMode::kReadOnly);
  const int64_t file_size = file ? file->Size() : -1;
  if (file_size < 0) {
    info.reason = SystemError("cannot open the file");
    return info;
  }
  const auto top = mp4box::ScanTopLevel(*file, static_cast<uint64_t>(file_size));
  if (top.empty() || top[0].type != "ftyp") {
    info.kind = RecordingKind::kForeign;
    info.reason = "not an MP4 file (it does not begin with an ftyp box)";
    return info;
  }
  int moofs = 0;
  int64_t moov_at = -1, mdat_at = -1;
  for (const TopBox& box : top) {
    if (box.type == "moof" && box.complete) ++moofs;
    if (box.type == "moov" && moov_at < 0) moov_at = static_cast<int64_t>(box.offset);
    if (box.type == "mdat" && mdat_at < 0) mdat_at = static_cast<int64_t>(box.offset);
  }
  Room room;
  const bool ours = top.size() > 1 && IsOurRoom(*file, top[1], &room);
  if (moofs > 0 || (ours && top[1].size == room.size && moov_at == static_cast<int64_t>(top[1].offset + top[1].size))) {
    if (!ours) {
      info.kind = RecordingKind::kForeign;
      info.reason = "a fragmented MP4, but not a crash-safe recording of castvault (no index room after its ftyp)";
      return info;
    }
    info.kind = room.state == kRoomClosed ? RecordingKind::kClosed : RecordingKind::kGrowing;
    info.fragments = moofs;
    return info;
  }
  if (moov_at < 0) {
    info.kind = RecordingKind::kForeign;
    info.reason = "an MP4 file without an index (moov)";
    return info;
  }
  Bytes moov;
  for (const TopBox& box : top) {
    if (static_cast<int64_t>(box.offset) == moov_at) {
      if (box.size > (256u << 20) || !mp4box::ReadAt(*file, box.offset, static_cast<size_t>(box.size), &moov)) {
        info.reason = "cannot read the index";
        return info;
      }
    }
  }
  if (!HasWriterName(moov)) {
    info.kind = RecordingKind::kForeign;
    info.reason = "an MP4 file that castvault did not write";
    return info;
  }
  info.kind = ours && IsUnsettled(top, room) ? RecordingKind::kUnsettled : RecordingKind::kFinished;
  info.index_offset = moov_at;
  info.index_at_front = mdat_at < 0 || moov_at < mdat_at;
  if (info.kind == RecordingKind::kUnsettled) info.index_at_front = top[1].header == 8;
  return info;
}

FinishResult FinishInPlace(const std::string& path, std::string* error, FinishStats* stats,
                           const FinishControl& control) {
  FinishStats local;
  FinishStats* out = stats ? stats : &local;
  *out = FinishStats{};
  error->clear();
  // The writer's own index of a file it has just closed says what the file
  // is; anything else is inspected box by box first.
  const FragmentIndex* known = control.known;
  struct stat known_st {};
  const bool writer_knows = known && known->valid() && known->fragments() > 0 &&
                            ::stat(path.c_str(), &known_st) == 0 &&
                            static_cast<uint64_t>(known_st.st_size) == known->data_end();
  RecordingInfo info;
  if (writer_knows) {
    info.kind = RecordingKind::kClosed;
  } else {
    info = InspectRecording(path);
  }
  switch (info.kind) {
    case RecordingKind::kFinished:
      return FinishResult::kAlreadyFinished;
    case RecordingKind::kForeign:
      *error = info.reason;
      return FinishResult::kForeign;
    case RecordingKind::kUnreadable:
      *error = info.reason;
      return FinishResult::kFailed;
    default:
      break;
  }
  std::unique_ptr<platform::File> opened;
  if (!control.file) {
    opened = platform::Files().Open(path, control.plan ? platform::OpenMode::kReadOnly : platform::OpenMode::kReadWrite);
  }
  if (!control.file && !opened) {
    *error = SystemError("cannot open the file");
    return FinishResult::kFailed;
  }
  switch (control.file ? platform::File::LockResult::kLocked : opened->TryLock()) {
    case platform::File::LockResult::kLocked:
      break;
    case platform::File::LockResult::kBusy:
      *error = "the file is being written by a recording in progress";
      return FinishResult::kInUse;
    case platform::File::LockResult::kFailed:
      *error = SystemError("cannot lock the file");
      return FinishResult::kFailed;
  }
  platform::File& file = control.file ? *control.file : *opened;
  const int64_t file_size = file.Size();
  if (file_size < 0) {
    *error = SystemError("cannot read the file's size");
    return FinishResult::kFailed;
  }
  if (info.kind == RecordingKind::kUnsettled) {
    return Settle(file, static_cast<uint64_t>(file_size), out, error, control.plan);
  }
  Fragmented f;
  double started = Now();
  if (!ReadFragmented(file, static_cast<uint64_t>(file_size), &f, error, control.abandon, control.known)) {
    return f.refused ? FinishResult::kRefused : FinishResult::kForeign;
  }
  out->read_s = Now() - started;
  if (control.abandon && *control.abandon) return FinishResult::kAbandoned;
  // Only an incomplete tail goes: anything else behind the last complete
  // fragment is data a finish must not lose.
  if (f.data_end < static_cast<uint64_t>(file_size) &&
      !IncompleteTail(file, f.data_end, static_cast<uint64_t>(file_size), error)) {
    return FinishResult::kRefused;
  }
  if (f.index->fragments() == 0) {
    *error = "the recording holds no complete fragment";
    return FinishResult::kFailed;
  }
  out->fragments = f.index->fragments();
  Stepper step(file, out, control.plan);
  const uint64_t file_end = f.data_end;
  if (file_end < static_cast<uint64_t>(file_size)) {
    // Step 0: the incomplete tail of a cut file goes (nothing reads it).
    out->cut_bytes = file_size - static_cast<int64_t>(file_end);
    if (!step.Truncate(file_end) || !step.Sync(0)) {
      *error = step.error();
      return FinishResult::kFailed;
    }
  }
  Box index_box;
  std::vector<mp4box::Piece> index;
  std::vector<Bytes> index_headers;
  started = Now();
  if (!BuildIndex(f, &index_box, &out->samples, error)) return FinishResult::kFailed;
  const TopBox& room = f.top[f.room];
  const bool fits = mp4box::BoxSize(index_box) + 8 + kRoomHeadBytes + 16 <= room.size;
  // The last step writes the 32-bit size of the box behind an index in the
  // room: it must not straddle a sector, or a torn write could leave a size
  // that is neither the old one nor the new one. An 8-byte `free` at the end
  // of the index moves it when it would.
  if (fits && FieldStraddlesSector(room.offset + kRoomHeadBytes + mp4box::BoxSize(index_box), 4)) {
    index_box.children.push_back(mp4box::MakeLeaf("free", {}));
  }
  mp4box::Gather(index_box, &index, &index_headers);
  const uint64_t index_size = mp4box::BoxSize(index_box);
  out->index_bytes = static_cast<int64_t>(index_size);
  out->build_s = Now() - started;
  step.Restart();

  const TopBox& old_moov = f.top[f.moov];
  // The old index becomes free space, the fragments' headers part of the
  // sample data: a few small writes whatever the length of the recording.
  auto retype_all = [&]() {
    return step.Retype(old_moov.offset, "free") && step.CoverWithData(f.index->moofs(), file_end);
  };
  auto fail = [&](bool switched) {
    *error = step.error() + (switched ? " (the file is switched to its index and plays)"
                                      : " (the file stays fragmented and plays)");
    return FinishResult::kFailed;
  };
  auto abandoned = [&]() { return control.abandon && control.abandon->load(); };

  if (fits) {
    out->index_at_front = true;
    const uint64_t at = room.offset + kRoomHeadBytes;
    const uint64_t rest = at + index_size;
    step.Describe("the new index (moov, " + std::to_string(index_size) + " bytes) and the free box behind it, in the room");
    Bytes free_header;
    AppendBe32(&free_header, 1);
    AppendType(&free_header, "free");
    AppendBe64(&free_header, file_end - rest);
    if (abandoned()) return FinishResult::kAbandoned;
    if (!step.WritePieces(index, at) || !step.Write(free_header.data(), free_header.size(), rest) ||
        !step.Sync(1)) {
      return fail(false);
    }
    if (abandoned()) return FinishResult::kAbandoned;
    if (!step.Size32(room.offset, static_cast<uint32_t>(kRoomHeadBytes)) || !step.Sync(2)) return fail(false);
    if (!retype_all() || !step.Sync(3)) return fail(true);
    // Back to a 32-bit size: the 64-bit one becomes payload.
    if (!step.Size32(rest, static_cast<uint32_t>(room.offset + room.size - rest)) || !step.Sync(4)) return fail(true);
  } else {
    const uint64_t at = file_end;
    // Written as a `free` box first: the first piece is the moov's header.
    std::memcpy(&index_headers.front()[4], "free", 4);
    step.Describe("the new index (" + std::to_string(index_size) + " bytes) appended as a free box");
    if (abandoned()) return FinishResult::kAbandoned;
    if (!step.WritePieces(index, at) || !step.Size64Field(room.offset, at - room.offset) ||
        !step.Sync(1)) {
      // Full disk: the appended bytes go again; the fragments are untouched.
      if (file.Truncate(file_end)) file.Sync();
      return fail(false);
    }
    if (abandoned()) {
      if (file.Truncate(file_end)) file.Sync();
      return FinishResult::kAbandoned;
    }
    if (!step.Retype(at, "moov") || !step.Sync(2)) return fail(false);
    // The room's header turns to its 64-bit size, written in step 1.
    if (!step.Size32(room.offset, 1) || !step.Sync(3)) return fail(true);
    if (!retype_all() || !step.Sync(4)) return fail(true);
    if (!step.Size32(room.offset, static_cast<uint32_t>(room.size)) || !step.Sync(5)) return fail(true);
  }
  return FinishResult::kFinished;
}

// ---- FragmentIndex ----

void FragmentIndex::Add(uint64_t moof_offset, uint64_t data_end, const std::vector<mp4box::TrackFragment>& fragment) {
  for (const auto& traf : fragment) {
    auto it = std::find_if(m_tracks.begin(), m_tracks.end(), [&](const auto& t) { return t.first == traf.track_id; });
    if (it == m_tracks.end()) it = m_tracks.insert(m_tracks.end(), {traf.track_id, Track{}});
    Track& k = it->second;
    if (traf.has_decode_time) {
      if (!k.started) {
        k.first_decode_time = traf.decode_time;
        k.running = traf.decode_time;
      } else if (k.has_last && traf.decode_time != k.running) {
        // The previous fragment's last sample lasts up to this one.
        const int64_t last = int64_t{k.last_duration} + static_cast<int64_t>(traf.decode_time - k.running);
        if (last >= 0 && last <= UINT32_MAX) {
          k.last_duration = static_cast<uint32_t>(last);
          k.running = traf.decode_time;
        }
      }
    }
    k.started = true;
    for (const auto& run : traf.runs) {
      if (run.empty()) continue;
      k.chunks.emplace_back(run.front().offset, static_cast<uint32_t>(run.size()));
      for (const auto& sample : run) {
        if (k.has_last) {
          if (k.open_count > 0 && k.open_duration == k.last_duration) {
            ++k.open_count;
          } else {
            if (k.open_count > 0) {
              AppendBe32(&k.duration_runs, k.open_count);
              AppendBe32(&k.duration_runs, k.open_duration);
            }
            k.open_count = 1;
            k.open_duration = k.last_duration;
          }
        }
        k.has_last = true;
        k.last_duration = sample.duration;
        k.running += sample.duration;
        if (k.size_entries.empty()) k.first_size = sample.size;
        k.same_size = k.same_size && sample.size == k.first_size;
        AppendBe32(&k.size_entries, sample.size);
        if (!k.offsets.empty() && k.offsets.back().second == sample.composition_offset) {
          ++k.offsets.back().first;
        } else {
          k.offsets.emplace_back(1, sample.composition_offset);
        }
        k.any_offset = k.any_offset || sample.composition_offset != 0;
        k.negative_offset = k.negative_offset || sample.composition_offset < 0;
        k.all_sync = k.all_sync && sample.sync;
        if (sample.sync) k.sync.push_back(k.samples());
      }
    }
  }
  m_moofs.push_back(moof_offset);
  m_dataEnd = data_end;
}

const FragmentIndex::Track* FragmentIndex::track(uint32_t track_id) const {
  for (const auto& t : m_tracks) {
    if (t.first == track_id) return &t.second;
  }
  return nullptr;
}

// ---- FragmentedFileSink ----

namespace {

// The index names its writer (udta/meta/ilst/\xA9too); libavformat writes
// its own name there. Leaves the udta alone when it does not parse.
void SetWriterName(Box* udta, const std::string& name) {
  std::vector<Box> children;
  if (!mp4box::ParseBoxes(udta->payload.data(), udta->payload.size(), &children)) return;
  for (Box& meta : children) {
    if (meta.type != "meta" || meta.payload.size() < 4) continue;
    std::vector<Box> meta_children;  // a full box: version and flags first
    if (!mp4box::ParseBoxes(meta.payload.data() + 4, meta.payload.size() - 4, &meta_children)) return;
    for (Box& ilst : meta_children) {
      if (ilst.type != "ilst") continue;
      std::vector<Box> tags;
      if (!mp4box::ParseBoxes(ilst.payload.data(), ilst.payload.size(), &tags)) return;
      for (Box& tag : tags) {
        if (tag.type != "\xA9too") continue;
        Bytes data;
        AppendBe32(&data, 1);  // UTF-8
        AppendBe32(&data, 0);  // locale
        data.insert(data.end(), name.begin(), name.end());
        tag.payload = mp4box::Serialize(mp4box::MakeLeaf("data", data));
      }
      ilst.payload.clear();
      for (const Box& tag : tags) {
        const Bytes bytes = mp4box::Serialize(tag);
        ilst.payload.insert(ilst.payload.end(), bytes.begin(), bytes.end());
      }
    }
    Bytes payload(meta.payload.begin(), meta.payload.begin() + 4);
    for (const Box& child : meta_children) {
      const Bytes bytes = mp4box::Serialize(child);
      payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    meta.payload = std::move(payload);
  }
  udta->payload.clear();
  for (const Box& child : children) {
    const Bytes bytes = mp4box::Serialize(child);
    udta->payload.insert(udta->payload.end(), bytes.begin(), bytes.end());
  }
}

}  // namespace

bool FragmentedFileSink::Begin(platform::File* file, int64_t room_bytes, std::string writer_name) {
  m_file = file;
  m_writerName = std::move(writer_name);
  const Bytes prefix = RecordingPrefix(room_bytes);
  m_roomOffset = Be32(prefix.data());
  m_prefixBytes = prefix.size();
  if (!Put(prefix.data(), prefix.size(), 0)) return false;
  return true;
}

int FragmentedFileSink::WritePacket(void* opaque, uint8_t* data, int size) {
  return static_cast<FragmentedFileSink*>(opaque)->DoWrite(data, size);
}

int64_t FragmentedFileSink::Seek(void* opaque, int64_t offset, int whence) {
  auto* sink = static_cast<FragmentedFileSink*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return sink->m_size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += sink->m_pos;
      break;
    case SEEK_END:
      offset += sink->m_size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  sink->m_pos = offset;
  return offset;
}

bool FragmentedFileSink::Put(const uint8_t* data, size_t size, uint64_t file_offset) {
  if (!m_file->WriteAt(data, size, file_offset)) {
    m_failed = true;
    m_error = AVERROR(errno);
    return false;
  }
  return true;
}

int FragmentedFileSink::DoWrite(const uint8_t* data, int size) {
  if (m_failed) return m_error;
  if (size <= 0) return 0;
  if (m_phase == Phase::kHeader) {
    // The muxer writes its ftyp and moov in one go from its start.
    if (m_pos != static_cast<int64_t>(m_head.size())) {
      m_failed = true;
      m_error = AVERROR(EINVAL);
      return m_error;
    }
    m_head.insert(m_head.end(), data, data + size);
    m_pos += size;
    m_size = std::max(m_size, m_pos);
    if (m_headEnd == 0 && m_head.size() >= 8) {
      const uint32_t ftyp = Be32(m_head.data());
      if (std::memcmp(&m_head[4], "ftyp", 4) != 0 || ftyp < 8) {
        m_failed = true;
        m_error = AVERROR(EINVAL);
        return m_error;
      }
      if (m_head.size() >= ftyp + 8u) {
        if (std::memcmp(&m_head[ftyp + 4], "moov", 4) != 0 || Be32(&m_head[ftyp]) < 8) {
          m_failed = true;
          m_error = AVERROR(EINVAL);
          return m_error;
        }
        m_headEnd = ftyp + Be32(&m_head[ftyp]);
      }
    }
    if (m_headEnd > 0 && m_head.size() >= m_headEnd && !WriteHeader()) return m_error;
    return size;
  }
  if (m_pos != m_size) {
    // The muxer went back (into its header, or a fragment): not expected of
    // a fragmented mov muxer, and a fragment's header must never be
    // rewritten in place.
    m_failed = true;
    m_error = AVERROR(EINVAL);
    return m_error;
  }
  if (!Append(data, static_cast<size_t>(size), static_cast<uint64_t>(m_pos))) return m_error;
  m_pos += size;
  m_size = std::max(m_size, m_pos);
  return size;
}

bool FragmentedFileSink::WriteHeader() {
  const uint32_t ftyp = Be32(m_head.data());
  std::vector<Box> boxes;
  if (!mp4box::ParseBoxes(&m_head[ftyp], m_headEnd - ftyp, &boxes) || boxes.size() != 1) {
    m_failed = true;
    m_error = AVERROR(EINVAL);
    return false;
  }
  Box& moov = boxes[0];
  if (Box* mvex = moov.Child("mvex")) {
    Bytes mehd;
    AppendBe32(&mehd, 0x01000000u);  // version 1: 64-bit fragment duration
    AppendBe64(&mehd, 0);
    mvex->children.insert(mvex->children.begin(), mp4box::MakeLeaf("mehd", mehd));
  }
  if (Box* udta = moov.Child("udta"); udta && !m_writerName.empty()) SetWriterName(udta, m_writerName);
  m_defaults = mp4box::ReadTrackDefaults(moov);
  const Bytes bytes = mp4box::Serialize(moov);
  const uint64_t moov_at = m_prefixBytes;
  // Where the durations are, in the file.
  ForEachBox(bytes.data() + 8, bytes.size() - 8, [&](const std::string& type, const uint8_t* p, size_t n, size_t at) {
    const uint64_t base = moov_at + 8 + at;
    if (type == "mvhd" && n > 0) {
      int width = 4;
      m_mvhdOffset = base + DurationOffset(type, p, &width);
      m_mvhdWidth = width;
      const size_t ts_at = 4 + (p[0] == 1 ? 16 : 8);
      if (n >= ts_at + 4) m_movieTimescale = Be32(p + ts_at);
    } else if (type == "mvex") {
      ForEachBox(p, n, [&](const std::string& t, const uint8_t*, size_t, size_t a) {
        if (t == "mehd") m_mehdOffset = base + a + 4;
      });
    } else if (type == "trak") {
      TrackFields track;
      ForEachBox(p, n, [&](const std::string& t, const uint8_t* q, size_t m, size_t a) {
        if (t == "tkhd" && m > 0) {
          int width = 4;
          track.tkhd_offset = base + a + DurationOffset(t, q, &width);
          track.tkhd_width = width;
          const size_t id_at = 4 + (q[0] == 1 ? 16 : 8);
          if (m >= id_at + 4) track.track_id = Be32(q + id_at);
        } else if (t == "mdia") {
          ForEachBox(q, m, [&](const std::string& u, const uint8_t* r, size_t k, size_t b) {
            if (u == "mdhd" && k > 0) {
              int width = 4;
              track.mdhd_offset = base + a + b + DurationOffset(u, r, &width);
              track.mdhd_width = width;
              const size_t ts_at = 4 + (r[0] == 1 ? 16 : 8);
              if (k >= ts_at + 4) track.timescale = Be32(r + ts_at);
            }
          });
        }
      });
      m_tracks.push_back(track);
    }
  });
  if (!Put(bytes.data(), bytes.size(), moov_at)) return false;
  m_shift = static_cast<int64_t>(moov_at + bytes.size()) - static_cast<int64_t>(m_headEnd);
  m_nextBox = m_headEnd;
  if (m_head.size() > m_headEnd && !Append(&m_head[m_headEnd], m_head.size() - m_headEnd, m_headEnd)) {
    return false;
  }
  Bytes().swap(m_head);
  m_phase = Phase::kPassThrough;
  return true;
}

bool FragmentedFileSink::Append(const uint8_t* data, size_t size, uint64_t at) {
  Bytes copy;
  if (!m_held.empty()) {
    copy = std::move(m_held);
    m_held.clear();
    at -= copy.size();
    copy.insert(copy.end(), data, data + size);
  }
  auto bytes = [&]() { return copy.empty() ? data : copy.data(); };
  size_t n = copy.empty() ? size : copy.size();
  while (m_nextBox < at + n) {
    const size_t off = static_cast<size_t>(m_nextBox - at);
    const uint8_t* header = bytes() + off;
    const size_t have = n - off;
    uint64_t box_size = have >= 4 ? Be32(header) : 0;
    const size_t header_bytes = box_size == 1 ? 16 : 8;
    if (have < header_bytes) {
      m_held.assign(header, header + have);  // the rest comes with the next write
      n = off;
      break;
    }
    if (box_size == 1) box_size = Be64(header + 8);
    if (box_size < header_bytes) {
      // Not a box the fragmented muxer writes: everything else passes as it is.
      m_nextBox = UINT64_MAX;
      break;
    }
    if (std::memcmp(header + 4, "moof", 4) == 0) {
      if (copy.empty()) copy.assign(data, data + size);
      std::memcpy(&copy[off + 4], "free", 4);
      m_hidden.push_back(m_nextBox + static_cast<uint64_t>(m_shift));
    }
    m_nextBox += box_size;
  }
  return n == 0 || Put(bytes(), n, at + static_cast<uint64_t>(m_shift));
}

bool FragmentedFileSink::Reveal() {
  for (const uint64_t moof : m_hidden) {
    if (!Put(reinterpret_cast<const uint8_t*>("moof"), 4, moof + 4)) return false;
  }
  m_hidden.clear();
  return true;
}

bool FragmentedFileSink::MarkClosed() {
  // The state byte lies in the room's head, which no finish step moves.
  const uint8_t state = kRoomClosed;
  return Put(&state, 1, m_roomOffset + 16 + kRoomMagicSize);
}

bool FragmentedFileSink::UpdateDurations(uint64_t from, uint64_t to) {
  if (m_phase != Phase::kPassThrough || to <= from) return true;
  bool changed = false;
  const auto boxes = mp4box::ScanTopLevel(*m_file, to, from);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const TopBox& box = boxes[i];
    if (box.type != "moof" || !box.complete || box.size > (16u << 20)) continue;
    Bytes payload;
    std::vector<mp4box::TrackFragment> fragment;
    if (!mp4box::ReadAt(*m_file, box.offset + box.header, static_cast<size_t>(box.size - box.header), &payload) ||
        !mp4box::ParseMovieFragment(payload.data(), payload.size(), box.offset, m_defaults, &fragment)) {
      m_index.Invalidate();  // the finish reads the fragments back instead
      continue;
    }
    for (const auto& traf : fragment) {
      auto it = std::find_if(m_trackEnds.begin(), m_trackEnds.end(),
                             [&](const auto& e) { return e.first == traf.track_id; });
      if (it == m_trackEnds.end()) it = m_trackEnds.insert(m_trackEnds.end(), {traf.track_id, 0});
      uint64_t end = traf.has_decode_time ? traf.decode_time : it->second;
      for (const auto& run : traf.runs) {
        for (const auto& s : run) end += s.duration;
      }
      it->second = std::max(it->second, end);
      changed = true;
    }
    if (i + 1 < boxes.size() && boxes[i + 1].type == "mdat" && boxes[i + 1].complete) {
      m_index.Add(box.offset, boxes[i + 1].offset + boxes[i + 1].size, fragment);
    }
  }
  if (!changed) return true;
  auto put = [&](uint64_t offset, int width, uint64_t value) {
    if (offset == 0) return true;
    uint8_t b[8];
    if (width == 8) {
      PutBe64(b, value);
    } else {
      PutBe32(b, static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)));
    }
    return Put(b, static_cast<size_t>(width), offset);
  };
  uint64_t movie = 0;
  for (const TrackFields& track : m_tracks) {
    for (const auto& end : m_trackEnds) {
      if (end.first != track.track_id || track.timescale == 0) continue;
      const uint64_t in_movie = Rescale(end.second, m_movieTimescale, track.timescale);
      movie = std::max(movie, in_movie);
      if (!put(track.mdhd_offset, track.mdhd_width, end.second) ||
          !put(track.tkhd_offset, track.tkhd_width, in_movie)) {
        return false;
      }
    }
  }
  return put(m_mvhdOffset, m_mvhdWidth, movie) && put(m_mehdOffset, 8, movie);
}

}  // namespace castvault
