// castvault::GroupSignature: the signed record that every key frame of a file
// carries when the library signs with a key ("signing_key_file"), and the
// closing box that signs a finished file's last group.
//
// A group is a key frame and the pictures after it up to the next key frame
// that carries a record, with the audio frames the writer gave it (those whose
// start lies in the group's time span). The record in the key frame of group
// g + 1 signs group g; the record in the file's first key frame has the number
// 0 and signs what came before it (normally nothing); the file's last group
// is signed by a record in a top-level box after everything else (kind
// "uuid", the same UUID), written when the file is closed.
//
// Record, version 1 (integers big-endian), inside a user-data-unregistered
// SEI message (payload type 5) of its own NAL unit, after the 16-byte UUID
// kSignatureUuid:
//   0    1   version (1)
//   1    1   flags: bit 0 set in the closing record (the file ends with this group)
//   2   16   stream id (random, one per file)
//   18   4   group number g
//   22   4   nv: video samples of group g
//   26   4   na: audio frames of group g
//   30  32   group digest: SHA-256 of the concatenation of the SHA-256 of each
//            video sample of the group (its bytes as stored: 4-byte
//            length-prefixed NAL units, SEI units included) in track order,
//            then of each of its audio frames (raw AAC) in track order
//   62  64   signature of record g - 1 (64 zero bytes in record 0)
//   126 32   key fingerprint: SHA-256 of the public key
//   158 32   public key (Ed25519)
//   190 4*(nv+na)  the first 4 bytes of each sample's SHA-256, in the order above
//   end-64 64  Ed25519 signature over every byte before it
//
// A group's audio frames are the next na frames of the audio track: a reader
// needs no timestamps. Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace castvault {

constexpr uint8_t kSignatureVersion = 1;
constexpr uint8_t kSignatureClosing = 0x01;  // flags: the closing record
constexpr size_t kDigestBytes = 32;
constexpr size_t kSignatureBytes = 64;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kStreamIdBytes = 16;
constexpr size_t kTagBytes = 4;
constexpr size_t kRecordFixedBytes = 190 + kSignatureBytes;  // a record without tags
extern const uint8_t kSignatureUuid[16];

using Digest = std::array<uint8_t, kDigestBytes>;
using Signature = std::array<uint8_t, kSignatureBytes>;
using PublicKey = std::array<uint8_t, kPublicKeyBytes>;
using StreamId = std::array<uint8_t, kStreamIdBytes>;

// SHA-256 (libsodium).
Digest Sha256(const uint8_t* data, size_t size);
// The group digest of the per-sample digests, video first.
Digest GroupDigest(const std::vector<Digest>& video, const std::vector<Digest>& audio);
// SHA-256 of the public key.
Digest KeyFingerprint(const PublicKey& key);
std::string HexOf(const uint8_t* data, size_t size);

struct GroupRecord {
  uint8_t version = kSignatureVersion;
  uint8_t flags = 0;
  StreamId stream_id{};
  uint32_t group = 0;
  uint32_t video_count = 0;
  uint32_t audio_count = 0;
  Digest group_digest{};
  Signature previous{};
  Digest fingerprint{};
  PublicKey public_key{};
  std::vector<uint32_t> tags;  // video_count + audio_count of them
  Signature signature{};
};

// The first 4 bytes of a sample digest, big-endian.
uint32_t TagOf(const Digest& digest);

// The record's bytes up to the signature (what the signature covers).
std::vector<uint8_t> SignedBytes(const GroupRecord& record);
// The whole record (SignedBytes, then the signature).
std::vector<uint8_t> SerializeRecord(const GroupRecord& record);
// Parses a record; false (with a reason) when the bytes are no record of a
// version this reader knows or their lengths do not agree.
bool ParseRecord(const uint8_t* data, size_t size, GroupRecord* record, std::string* reason);
// True when the signature holds for the record's own public key.
bool SignatureHolds(const GroupRecord& record);

// The SEI NAL unit (header byte 0x06, escaped, trailing bits) that carries
// `record` as a user-data-unregistered message with kSignatureUuid.
std::vector<uint8_t> MakeSignatureSeiUnit(const std::vector<uint8_t>& record);
// The record inside an SEI NAL unit (header byte first, as stored); false
// when the unit carries none.
bool FindSignatureRecord(const uint8_t* unit, size_t size, std::vector<uint8_t>* record);
// The top-level box that carries the closing record: size, "uuid",
// kSignatureUuid, the record.
std::vector<uint8_t> MakeClosingBox(const std::vector<uint8_t>& record);

// The key frame `data` (4-byte length-prefixed units) with `unit` inserted
// right before its first slice (at the end when it has none). False when the
// bytes are no such sequence of units.
bool InsertBeforeFirstSlice(const uint8_t* data, size_t size, const std::vector<uint8_t>& unit,
                            std::vector<uint8_t>* out);

}  // namespace castvault
