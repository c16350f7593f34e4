/*
 * Parses MP4 boxes into an in-memory tree and writes it back, reads and widens header durations,
 * scans a file's top-level boxes without loading them, and decodes movie fragments into per-sample
 * offsets and flags. ParseBoxes descends only into the listed container types. BodySize,
 * AppendHeader and GatherInto compute every size from the tree, so edits to payloads or children
 * need no size updated by hand. Gather yields pieces pointing into the tree and its headers, which
 * Serialize concatenates; ReadTrackDefaults supplies the trex values ParseTraf falls back on.
 */
#include "mp4/Mp4Boxes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/FileLayer.h"

namespace castvault {
namespace mp4box {

uint32_t Be32(const uint8_t* d) {
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}
uint64_t Be64(const uint8_t* d) { return (uint64_t{Be32(d)} << 32) | Be32(d + 4); }
void PutBe32(uint8_t* d, uint32_t v) {
  d[0] = static_cast<uint8_t>(v >> 24);
  d[1] = static_cast<uint8_t>(v >> 16);
  d[2] = static_cast<uint8_t>(v >> 8);
  d[3] = static_cast<uint8_t>(v);
}
void PutBe64(uint8_t* d, uint64_t v) {
  PutBe32(d, static_cast<uint32_t>(v >> 32));
  PutBe32(d + 4, static_cast<uint32_t>(v));
}
void AppendBe16(Bytes* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void AppendBe32(Bytes* out, uint32_t v) {
  uint8_t b[4];
  PutBe32(b, v);
  out->insert(out->end(), b, b + 4);
}
void AppendBe64(Bytes* out, uint64_t v) {
  uint8_t b[8];
  PutBe64(b, v);
  out->insert(out->end(), b, b + 8);
}
void AppendType(Bytes* out, const char* type) { out->insert(out->end(), type, type + 4); }

Box* Box::Child(const std::string& child_type) {
  for (Box& child : children) {
    if (child.type == child_type) return &child;
  }
  return nullptr;
}

const Box* Box::Child(const std::string& child_type) const {
  for (const Box& child : children) {
    if (child.type == child_type) return &child;
  }
  return nullptr;
}

std::vector<Box*> Box::Children(const std::string& child_type) {
  std::vector<Box*> found;
  for (Box& child : children) {
    if (child.type == child_type) found.push_back(&child);
  }
  return found;
}

void Box::Remove(const std::string& child_type) {
  children.erase(std::remove_if(children.begin(), children.end(),
                                [&](const Box& child) { return child.type == child_type; }),
                 children.end());
}

// Only these types are parsed into children; any other box, including ones that hold boxes, stays
// a byte payload.
bool IsContainer(const std::string& type) {
  static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl",
                                            "edts", "mvex", "moof", "traf"};
  for (const char* container : kContainers) {
    if (type == container) return true;
  }
  return false;
}

bool ParseBoxes(const uint8_t* data, size_t size, std::vector<Box>* boxes) {
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 8) return false;
    uint64_t box_size = Be32(data + pos);
    size_t header = 8;
    // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of the
    // range being parsed.
    if (box_size == 1) {
      if (size - pos < 16) return false;
      box_size = Be64(data + pos + 8);
      header = 16;
    } else if (box_size == 0) {
      box_size = size - pos;
    }
    // Rejects sizes smaller than their own header or past the range; on false, boxes parsed before
    // the failure remain in `boxes`.
    if (box_size < header || box_size > size - pos) return false;
    Box box;
    box.type.assign(reinterpret_cast<const char*>(data + pos + 4), 4);
    box.container = IsContainer(box.type);
    const uint8_t* payload = data + pos + header;
    const size_t payload_size = static_cast<size_t>(box_size) - header;
    if (box.container) {
      if (!ParseBoxes(payload, payload_size, &box.children)) return false;
    } else {
      box.payload.assign(payload, payload + payload_size);
    }
    boxes->push_back(std::move(box));
    pos += static_cast<size_t>(box_size);
  }
  return true;
}

namespace {

uint64_t BodySize(const Box& box) {
  // A leaf's body is its payload, then the shared bytes, then the trailer, in the order GatherInto
  // emits them.
  if (!box.container) return box.payload.size() + (box.shared ? box.shared->size() : 0) + box.trailer.size();
  uint64_t size = 0;
  for (const Box& child : box.children) size += BoxSize(child);
  return size;
}

void AppendHeader(const Box& box, Bytes* out) {
  const uint64_t body = BodySize(box);
  // Bodies whose 8-byte-header size would not fit 32 bits take the 16-byte form (size 1, type,
  // 64-bit size), matching BoxSize.
  if (body + 8 > UINT32_MAX) {
    AppendBe32(out, 1);
    AppendType(out, box.type.c_str());
    AppendBe64(out, body + 16);
  } else {
    AppendBe32(out, static_cast<uint32_t>(body + 8));
    AppendType(out, box.type.c_str());
  }
}

// Each header goes into `headers`; a piece may point at it at once, as
// moving a Bytes (when `headers` grows) keeps its buffer where it is.
void GatherInto(const Box& box, std::vector<Piece>* pieces, std::vector<Bytes>* headers) {
  Bytes header;
  AppendHeader(box, &header);
  headers->push_back(std::move(header));
  // Pieces point into the box's payload, shared and trailer bytes as well, so the box must stay
  // unchanged while pieces are in use.
  pieces->push_back(Piece{headers->back().data(), headers->back().size()});
  auto add = [&](const uint8_t* data, size_t size) {
    if (size > 0) pieces->push_back(Piece{data, size});
  };
  if (box.container) {
    for (const Box& child : box.children) GatherInto(child, pieces, headers);
  } else {
    add(box.payload.data(), box.payload.size());
    if (box.shared) add(box.shared->data(), box.shared->size());
    add(box.trailer.data(), box.trailer.size());
  }
}

}  // namespace

uint64_t BoxSize(const Box& box) {
  const uint64_t body = BodySize(box);
  // For example a 100-byte body gives 108; a body of UINT32_MAX - 7 or more gets the 16-byte
  // header.
  return body + (body + 8 > UINT32_MAX ? 16 : 8);
}

void Gather(const Box& box, std::vector<Piece>* pieces, std::vector<Bytes>* headers) {
  pieces->clear();
  headers->clear();
  GatherInto(box, pieces, headers);
}

Bytes Serialize(const Box& box) {
  std::vector<Piece> pieces;
  std::vector<Bytes> headers;
  Gather(box, &pieces, &headers);
  Bytes out;
  out.reserve(static_cast<size_t>(BoxSize(box)));
  for (const Piece& piece : pieces) out.insert(out.end(), piece.data, piece.data + piece.size);
  return out;
}

Box MakeLeaf(const std::string& type, Bytes payload) {
  Box box;
  box.type = type;
  box.payload = std::move(payload);
  return box;
}

// mvhd, tkhd and mdhd share one shape: version and flags, creation and
// modification times, a 32-bit field (timescale, or tkhd's track id followed
// by a reserved word), then the duration; 32-bit times in version 0, 64-bit
// in version 1.
size_t DurationFieldOffset(const Box& box, int* width) {
  const bool v1 = !box.payload.empty() && box.payload[0] == 1;
  *width = v1 ? 8 : 4;
  // Version and flags, the two times, then the 32-bit field: duration at 16 in version 0 and 24 in
  // version 1, four bytes later in tkhd (20 and 28).
  size_t offset = 4 + (v1 ? 16 : 8) + 4;
  if (box.type == "tkhd") offset += 4;
  return offset;
}

uint64_t FullBoxDuration(const Box& box) {
  int width = 0;
  const size_t offset = DurationFieldOffset(box, &width);
  if (box.payload.size() < offset + static_cast<size_t>(width)) return 0;
  return width == 8 ? Be64(&box.payload[offset]) : Be32(&box.payload[offset]);
}

uint32_t FullBoxTimescale(const Box& box) {
  const bool v1 = !box.payload.empty() && box.payload[0] == 1;
  const size_t offset = 4 + (v1 ? 16 : 8);
  // tkhd holds its track id at this offset, not a timescale, so it gives 0.
  if (box.type == "tkhd" || box.payload.size() < offset + 4) return 0;
  return Be32(&box.payload[offset]);
}

void SetFullBoxDuration(Box* box, uint64_t duration) {
  if (box->payload.empty()) return;
  // Only a version 0 box that cannot hold the duration is rewritten; a version 1 box or a fitting
  // duration is written in place.
  if (box->payload[0] == 0 && duration > UINT32_MAX) {
    // Version 0 to 1: the two times and the duration widen to 64 bits.
    const Bytes& old = box->payload;
    const bool tkhd = box->type == "tkhd";
    const size_t middle = tkhd ? 8 : 4;
    if (old.size() < 4 + 8 + middle + 4) return;
    Bytes widened;
    widened.push_back(1);
    widened.insert(widened.end(), old.begin() + 1, old.begin() + 4);
    AppendBe64(&widened, Be32(&old[4]));
    AppendBe64(&widened, Be32(&old[8]));
    // The middle is the timescale (4 bytes) or tkhd's track id and reserved word (8); the old
    // duration after it is replaced and the rest copied unchanged, so the payload grows by 12
    // bytes.
    widened.insert(widened.end(), old.begin() + 12, old.begin() + 12 + static_cast<long>(middle));
    AppendBe64(&widened, duration);
    widened.insert(widened.end(), old.begin() + 12 + static_cast<long>(middle) + 4, old.end());
    box->payload = std::move(widened);
    return;
  }
  int width = 0;
  const size_t offset = DurationFieldOffset(*box, &width);
  if (box->payload.size() < offset + static_cast<size_t>(width)) return;
  if (width == 8) {
    PutBe64(&box->payload[offset], duration);
  } else {
    PutBe32(&box->payload[offset], static_cast<uint32_t>(std::min<uint64_t>(duration, UINT32_MAX)));
  }
}

bool ReadAt(platform::File& file, uint64_t offset, size_t size, Bytes* out) {
  out->resize(size);
  return file.ReadAt(out->data(), size, offset);
}

std::vector<TopBox> ScanTopLevel(platform::File& file, uint64_t file_size, uint64_t start, size_t max_boxes) {
  std::vector<TopBox> boxes;
  uint64_t pos = start;
  Bytes header;
  while (pos + 8 <= file_size && boxes.size() < max_boxes) {
    // Up to 16 bytes are read, enough for a 64-bit size; fewer near the file's end.
    if (!ReadAt(file, pos, static_cast<size_t>(std::min<uint64_t>(16, file_size - pos)), &header)) break;
    TopBox box;
    box.offset = pos;
    box.type.assign(reinterpret_cast<const char*>(&header[4]), 4);
    box.size = Be32(header.data());
    if (box.size == 1) {
      // A 64-bit size cut off by the end of the file, or a size smaller than its header, is
      // recorded as incomplete and ends the scan.
      if (header.size() < 16) {
        box.complete = false;
        boxes.push_back(box);
        break;
      }
      box.size = Be64(&header[8]);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = file_size - pos;
    }
    if (box.size < box.header) {
      box.complete = false;
      boxes.push_back(box);
      break;
    }
    // A box reaching past file_size is returned incomplete and stops the scan, e.g. a 200-byte box
    // at 900 in a 1000-byte file.
    box.complete = pos + box.size <= file_size;
    boxes.push_back(box);
    if (!box.complete) break;
    pos += box.size;
  }
  return boxes;
}

uint32_t TrackId(const Box& trak) {
  const Box* tkhd = trak.Child("tkhd");
  if (!tkhd || tkhd->payload.empty()) return 0;
  // track_ID follows version, flags and the two times: offset 12 in version 0, 20 in version 1.
  const size_t offset = 4 + (tkhd->payload[0] == 1 ? 16 : 8);
  return tkhd->payload.size() >= offset + 4 ? Be32(&tkhd->payload[offset]) : 0;
}

std::map<uint32_t, TrackDefaults> ReadTrackDefaults(const Box& moov) {
  std::map<uint32_t, TrackDefaults> defaults;
  const Box* mvex = moov.Child("mvex");
  if (!mvex) return defaults;
  for (const Box& child : mvex->children) {
    // trex holds version and flags, track id, then the four defaults at 8, 12, 16 and 20; a
    // repeated track id keeps the last trex.
    if (child.type != "trex" || child.payload.size() < 24) continue;
    const uint8_t* p = child.payload.data();
    TrackDefaults d;
    d.description_index = Be32(p + 8);
    d.duration = Be32(p + 12);
    d.size = Be32(p + 16);
    d.flags = Be32(p + 20);
    defaults[Be32(p + 4)] = d;
  }
  return defaults;
}

namespace {

constexpr uint32_t kNonSyncSample = 0x10000;  // sample_is_non_sync_sample

bool ParseTraf(const Box& traf, uint64_t moof_offset, const std::map<uint32_t, TrackDefaults>& defaults,
               TrackFragment* out) {
  const Box* tfhd = traf.Child("tfhd");
  if (!tfhd || tfhd->payload.size() < 8) return false;
  const uint8_t* p = tfhd->payload.data();
  const uint32_t flags = Be32(p) & 0xFFFFFF;
  out->track_id = Be32(p + 4);
  const auto found = defaults.find(out->track_id);
  // A copy, so this fragment's tfhd overrides do not change the trex defaults for other fragments.
  TrackDefaults d = found != defaults.end() ? found->second : TrackDefaults{};
  size_t pos = 8;
  auto need = [&](size_t n) { return tfhd->payload.size() >= pos + n; };
  uint64_t base = moof_offset;  // default-base-is-moof, or no base given: the moof
  // Optional tfhd fields are packed in flag order, so each present one moves pos on for the next:
  // base offset 0x1, description index 0x2, duration 0x8, size 0x10, flags 0x20.
  if (flags & 0x1) {
    if (!need(8)) return false;
    base = Be64(p + pos);
    pos += 8;
  }
  if (flags & 0x2) {
    if (!need(4)) return false;
    d.description_index = Be32(p + pos);
    pos += 4;
  }
  if (flags & 0x8) {
    if (!need(4)) return false;
    d.duration = Be32(p + pos);
    pos += 4;
  }
  if (flags & 0x10) {
    if (!need(4)) return false;
    d.size = Be32(p + pos);
    pos += 4;
  }
  if (flags & 0x20) {
    if (!need(4)) return false;
    d.flags = Be32(p + pos);
    pos += 4;
  }
  if (const Box* tfdt = traf.Child("tfdt")) {
    if (tfdt->payload.size() < 8) return false;
    out->has_decode_time = true;
    // Version 1 stores a 64-bit decode time, version 0 a 32-bit one, both after version and flags.
    out->decode_time = tfdt->payload[0] == 1 ? (tfdt->payload.size() >= 12 ? Be64(&tfdt->payload[4]) : 0)
                                             : Be32(&tfdt->payload[4]);
  }
  uint64_t next_offset = base;  // a run without a data offset follows the previous one
  for (const Box& trun : traf.children) {
    if (trun.type != "trun") continue;
    const Bytes& t = trun.payload;
    if (t.size() < 8) return false;
    const uint8_t version = t[0];
    const uint32_t tflags = Be32(t.data()) & 0xFFFFFF;
    const uint32_t count = Be32(&t[4]);
    size_t at = 8;
    uint64_t offset = next_offset;
    if (tflags & 0x1) {
      if (t.size() < at + 4) return false;
      // The run's data offset is signed and relative to base; a negative value moves back from it.
      offset = base + static_cast<int64_t>(static_cast<int32_t>(Be32(&t[at])));
      at += 4;
    }
    uint32_t first_flags = d.flags;
    const bool has_first = (tflags & 0x4) != 0;
    if (has_first) {
      if (t.size() < at + 4) return false;
      first_flags = Be32(&t[at]);
      at += 4;
    }
    const size_t per_sample = ((tflags & 0x100) ? 4 : 0) + ((tflags & 0x200) ? 4 : 0) +
                              ((tflags & 0x400) ? 4 : 0) + ((tflags & 0x800) ? 4 : 0);
    // Checks that the payload holds count samples of per_sample bytes: count 10 with duration and
    // size present needs 80 bytes after the header; with no per-sample fields nothing is read.
    if (count > 0 && (t.size() - at) / (per_sample ? per_sample : 1) < (per_sample ? count : 0)) return false;
    std::vector<FragmentSample> run;
    run.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      FragmentSample s;
      s.duration = d.duration;
      s.size = d.size;
      // Per-sample flags override first-sample flags, which override the defaults.
      uint32_t sample_flags = (i == 0 && has_first) ? first_flags : d.flags;
      if (tflags & 0x100) {
        s.duration = Be32(&t[at]);
        at += 4;
      }
      if (tflags & 0x200) {
        s.size = Be32(&t[at]);
        at += 4;
      }
      if (tflags & 0x400) {
        sample_flags = Be32(&t[at]);
        at += 4;
      }
      if (tflags & 0x800) {
        const uint32_t raw = Be32(&t[at]);
        // Version 0 offsets are unsigned and are clamped to INT32_MAX; version 1 reads them as
        // signed.
        s.composition_offset = version == 0 ? static_cast<int32_t>(std::min<uint32_t>(raw, INT32_MAX))
                                            : static_cast<int32_t>(raw);
        at += 4;
      }
      s.sync = (sample_flags & kNonSyncSample) == 0;
      s.offset = offset;
      // Samples of a run are contiguous: base 1000, data offset 200 and sizes 50 and 70 put them
      // at 1200 and 1250, and the next run without its own offset starts at 1320.
      offset += s.size;
      run.push_back(s);
    }
    next_offset = offset;
    out->runs.push_back(std::move(run));
  }
  return true;
}

}  // namespace

bool ParseMovieFragment(const uint8_t* payload, size_t size, uint64_t moof_offset,
                        const std::map<uint32_t, TrackDefaults>& defaults, std::vector<TrackFragment>* out) {
  std::vector<Box> children;
  // `payload` is the moof's body and moof_offset its position in the file, the base when tfhd
  // gives none; each traf's tfhd, tfdt and trun are parsed with it.
  if (!ParseBoxes(payload, size, &children)) return false;
  for (const Box& child : children) {
    if (child.type != "traf") continue;
    TrackFragment fragment;
    // A malformed traf fails the whole fragment; fragments parsed before it stay in `out`.
    if (!ParseTraf(child, moof_offset, defaults, &fragment)) return false;
    out->push_back(std::move(fragment));
  }
  return true;
}

}  // namespace mp4box
}  // namespace castvault
