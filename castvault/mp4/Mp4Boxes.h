// ISO BMFF boxes as the crash-safe writer, its finish and castvault-verify
// read and write them: big-endian fields, a small box tree for the index
// (moov), the top-level boxes of a file, and the samples a movie fragment
// (moof) describes.
//
// Pure functions over bytes and open files (platform::File); no state, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {
class File;
}

namespace castvault {
namespace mp4box {

using Bytes = std::vector<uint8_t>;

uint32_t Be32(const uint8_t* data);
uint64_t Be64(const uint8_t* data);
void PutBe32(uint8_t* data, uint32_t value);
void PutBe64(uint8_t* data, uint64_t value);
void AppendBe16(Bytes* out, uint16_t value);
void AppendBe32(Bytes* out, uint32_t value);
void AppendBe64(Bytes* out, uint64_t value);
void AppendType(Bytes* out, const char* type);

// A box of the index. Containers (moov, trak, mdia, minf, stbl, edts, mvex,
// moof, traf) hold children; every other box keeps its payload as it was.
struct Box {
  std::string type;
  Bytes payload;            // leaf boxes: everything after the header
  // Leaf boxes may go on with bytes kept elsewhere (a large sample table
  // that stays where it was gathered; it must outlive the box's writing) and
  // then a few of their own.
  const Bytes* shared = nullptr;
  Bytes trailer;
  std::vector<Box> children;  // containers
  bool container = false;

  Box* Child(const std::string& child_type);
  const Box* Child(const std::string& child_type) const;
  std::vector<Box*> Children(const std::string& child_type);
  void Remove(const std::string& child_type);
};

bool IsContainer(const std::string& type);
// Parses the boxes in `data` (a box's payload or a whole moov's bytes); false
// when a size does not fit.
bool ParseBoxes(const uint8_t* data, size_t size, std::vector<Box>* boxes);
// The box with its header (8 bytes; 16 with a 64-bit size when needed).
Bytes Serialize(const Box& box);
// The same bytes as pieces to write in order, without copying the payloads:
// each piece points into the box tree or into `headers` (which holds the
// box headers), so both must outlive the pieces.
struct Piece {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
void Gather(const Box& box, std::vector<Piece>* pieces, std::vector<Bytes>* headers);
uint64_t BoxSize(const Box& box);
Box MakeLeaf(const std::string& type, Bytes payload);

// A full box's 64- or 32-bit duration (mvhd, tkhd, mdhd: version 1 or 0),
// and its timescale (mvhd, mdhd). Setting a duration that needs 64 bits turns
// a version-0 box into version 1.
uint64_t FullBoxDuration(const Box& box);
uint32_t FullBoxTimescale(const Box& box);
void SetFullBoxDuration(Box* box, uint64_t duration);
// Byte offset of the duration field in the payload, and its width (4 or 8).
size_t DurationFieldOffset(const Box& box, int* width);

// A top-level box of a file.
struct TopBox {
  std::string type;
  uint64_t offset = 0;  // of the header
  uint64_t size = 0;    // whole box
  uint32_t header = 8;  // 8, or 16 with a 64-bit size
  bool complete = true;  // ends within the file
};
// The top-level boxes of `file` from `start` up to `file_size`; the
// last one may be incomplete. A size below the header ends the scan
// (complete = false).
std::vector<TopBox> ScanTopLevel(platform::File& file, uint64_t file_size, uint64_t start = 0, size_t max_boxes = SIZE_MAX);
// Exactly `size` bytes at `offset` into *out.
bool ReadAt(platform::File& file, uint64_t offset, size_t size, Bytes* out);

// Defaults of a track's fragments (trex).
struct TrackDefaults {
  uint32_t description_index = 1;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

struct FragmentSample {
  uint64_t offset = 0;  // in the file
  uint32_t size = 0;
  uint32_t duration = 0;
  int32_t composition_offset = 0;
  bool sync = true;
};

// The samples of one track in one fragment (a traf): one chunk per run.
struct TrackFragment {
  uint32_t track_id = 0;
  bool has_decode_time = false;
  uint64_t decode_time = 0;  // tfdt
  std::vector<std::vector<FragmentSample>> runs;
};

// Reads a moof's payload (`payload`, the moof's header at `moof_offset`);
// false when it does not parse.
bool ParseMovieFragment(const uint8_t* payload, size_t size, uint64_t moof_offset,
                        const std::map<uint32_t, TrackDefaults>& defaults, std::vector<TrackFragment>* out);

// The trex defaults of a moov's mvex, by track id.
std::map<uint32_t, TrackDefaults> ReadTrackDefaults(const Box& moov);
uint32_t TrackId(const Box& trak);

}  // namespace mp4box
}  // namespace castvault
