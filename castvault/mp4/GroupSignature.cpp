/*
 * Builds, parses and verifies the version-1 group signature record and its two carriers: an
 * escaped SEI NAL unit placed before a key frame's first slice, and a top-level uuid box.
 * SignedBytes lays the fields out big-endian at the offsets ParseRecord reads back.
 * SerializeRecord appends the Ed25519 signature that SignatureHolds checks over those same bytes.
 * Sha256 prefers libcrypto and falls back to libsodium; GroupDigest and TagOf condense per-sample
 * digests for the record.
 */
#include "mp4/GroupSignature.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "mp4/NalUnits.h"

namespace castvault {

// The 16 bytes that mark a signature record, written by MakeSignatureSeiUnit and MakeClosingBox
// and matched by FindSignatureRecord.
const uint8_t kSignatureUuid[16] = {0x8a, 0xaa, 0x94, 0xa8, 0x0b, 0x71, 0x4a, 0x1d,
                                    0xa9, 0xa6, 0x94, 0x82, 0xd4, 0x50, 0xf4, 0xf0};

namespace {

void PutU32(uint32_t value, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(value >> 24));
  out->push_back(static_cast<uint8_t>(value >> 16));
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

uint32_t GetU32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

template <size_t N>
void PutBytes(const std::array<uint8_t, N>& bytes, std::vector<uint8_t>* out) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

template <size_t N>
void GetBytes(const uint8_t* at, std::array<uint8_t, N>* bytes) {
  std::memcpy(bytes->data(), at, N);
}

}  // namespace

namespace {

// SHA-256 of OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them (about 4x libsodium's portable code on the
// machines measured): the signer hashes every byte of the file.
const EVP_MD* Sha256Method() {
  // Fetched once; a null result makes every Sha256 call use libsodium.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

Digest Sha256(const uint8_t* data, size_t size) {
  Digest digest{};
  unsigned int length = 0;
  const EVP_MD* method = Sha256Method();
  // Any failure of the fast path, including a digest of unexpected length, falls back, so the
  // result does not depend on which library ran.
  if (!method || EVP_Digest(data, size, digest.data(), &length, method, nullptr) != 1 || length != digest.size()) {
    crypto_hash_sha256(digest.data(), data, size);  // the same digest, without the fast path
  }
  return digest;
}

Digest GroupDigest(const std::vector<Digest>& video, const std::vector<Digest>& audio) {
  std::vector<uint8_t> all;
  // Concatenates the 32-byte digests, video before audio, and hashes that: 3 video and 2 audio
  // samples hash 160 bytes.
  all.reserve((video.size() + audio.size()) * kDigestBytes);
  for (const Digest& d : video) all.insert(all.end(), d.begin(), d.end());
  for (const Digest& d : audio) all.insert(all.end(), d.begin(), d.end());
  return Sha256(all.data(), all.size());
}

Digest KeyFingerprint(const PublicKey& key) { return Sha256(key.data(), key.size()); }

std::string HexOf(const uint8_t* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
  std::string hex(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = kHex[data[i] >> 4];
    hex[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return hex;
}

uint32_t TagOf(const Digest& digest) { return GetU32(digest.data()); }

std::vector<uint8_t> SignedBytes(const GroupRecord& r) {
  std::vector<uint8_t> out;
  // Reserves room for the signature too, which SerializeRecord appends to this same buffer.
  out.reserve(kRecordFixedBytes + kTagBytes * r.tags.size());
  out.push_back(r.version);
  out.push_back(r.flags);
  PutBytes(r.stream_id, &out);
  PutU32(r.group, &out);
  PutU32(r.video_count, &out);
  PutU32(r.audio_count, &out);
  PutBytes(r.group_digest, &out);
  PutBytes(r.previous, &out);
  PutBytes(r.fingerprint, &out);
  PutBytes(r.public_key, &out);
  for (uint32_t tag : r.tags) PutU32(tag, &out);
  return out;
}

std::vector<uint8_t> SerializeRecord(const GroupRecord& record) {
  std::vector<uint8_t> out = SignedBytes(record);
  PutBytes(record.signature, &out);
  return out;
}

bool ParseRecord(const uint8_t* data, size_t size, GroupRecord* r, std::string* reason) {
  if (size < kRecordFixedBytes) {
    *reason = "signature record of " + std::to_string(size) + " bytes, shorter than its fixed part";
    return false;
  }
  if (data[0] != kSignatureVersion) {
    *reason = "signature record of version " + std::to_string(data[0]) + ", not 1";
    return false;
  }
  r->version = data[0];
  r->flags = data[1];
  GetBytes(data + 2, &r->stream_id);
  r->group = GetU32(data + 18);
  r->video_count = GetU32(data + 22);
  r->audio_count = GetU32(data + 26);
  // Summed in 64 bits so two counts near UINT32_MAX cannot wrap before the length check.
  const uint64_t tags = uint64_t{r->video_count} + r->audio_count;
  // The length must match the counts exactly: 2 video and 3 audio tags need 254 + 20 = 274 bytes.
  if (size != kRecordFixedBytes + kTagBytes * tags) {
    *reason = "signature record of " + std::to_string(size) + " bytes does not fit its " +
              std::to_string(tags) + " sample tags";
    return false;
  }
  GetBytes(data + 30, &r->group_digest);
  GetBytes(data + 62, &r->previous);
  GetBytes(data + 126, &r->fingerprint);
  GetBytes(data + 158, &r->public_key);
  r->tags.resize(tags);
  for (size_t i = 0; i < tags; ++i) r->tags[i] = GetU32(data + 190 + kTagBytes * i);
  GetBytes(data + size - kSignatureBytes, &r->signature);
  return true;
}

bool SignatureHolds(const GroupRecord& record) {
  // Verifies against bytes rebuilt from the parsed fields, which equal the received ones because
  // ParseRecord accepts only exact lengths.
  const std::vector<uint8_t> bytes = SignedBytes(record);
  return crypto_sign_verify_detached(record.signature.data(), bytes.data(), bytes.size(),
                                     record.public_key.data()) == 0;
}

std::vector<uint8_t> MakeSignatureSeiUnit(const std::vector<uint8_t>& record) {
  // The SEI message: payload type 5, its size in 0xFF steps, UUID, record;
  // then the RBSP trailing bits.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(record.size() + 32);
  rbsp.push_back(5);
  size_t payload = sizeof(kSignatureUuid) + record.size();
  // The size is coded as 0xFF bytes plus a final remainder: a 258-byte record gives 274, written
  // as 0xFF then 19.
  while (payload >= 0xFF) {
    rbsp.push_back(0xFF);
    payload -= 0xFF;
  }
  rbsp.push_back(static_cast<uint8_t>(payload));
  rbsp.insert(rbsp.end(), kSignatureUuid, kSignatureUuid + sizeof(kSignatureUuid));
  rbsp.insert(rbsp.end(), record.begin(), record.end());
  rbsp.push_back(0x80);
  // Emulation prevention: no 00 00 0x (x <= 3) inside the unit.
  std::vector<uint8_t> unit;
  unit.reserve(rbsp.size() + rbsp.size() / 64 + 2);
  unit.push_back(kNalSei);
  int zeros = 0;
  for (uint8_t byte : rbsp) {
    // A 03 goes in after any two zeros followed by 00 to 03: 00 00 01 becomes 00 00 03 01, and 00
    // 00 00 00 becomes 00 00 03 00 00 as the count restarts.
    if (zeros >= 2 && byte <= 3) {
      unit.push_back(3);
      zeros = 0;
    }
    unit.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return unit;
}

bool FindSignatureRecord(const uint8_t* unit, size_t size, std::vector<uint8_t>* record) {
  // The NAL type is the low five bits of the header byte, which is skipped when unescaping.
  if (size < 2 || (unit[0] & 0x1F) != kNalSei) return false;
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {
    // Drops each 03 that follows two zeros, undoing MakeSignatureSeiUnit's escaping.
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(unit[i]);
    zeros = unit[i] == 0 ? zeros + 1 : 0;
  }
  size_t pos = 0;
  // Walks SEI messages until the 0x80 trailing byte; type and size each sum 0xFF bytes plus a last
  // byte, and a truncated header or a payload running past the end ends the search with false.
  while (pos < rbsp.size() && rbsp[pos] != 0x80) {
    size_t type = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) type += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    type += rbsp[pos++];
    size_t payload = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) payload += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    payload += rbsp[pos++];
    if (payload > rbsp.size() - pos) return false;
    // Other messages, and type 5 with another UUID, are skipped by their size.
    if (type == 5 && payload >= sizeof(kSignatureUuid) &&
        std::memcmp(&rbsp[pos], kSignatureUuid, sizeof(kSignatureUuid)) == 0) {
      record->assign(rbsp.begin() + static_cast<std::ptrdiff_t>(pos + sizeof(kSignatureUuid)),
                     rbsp.begin() + static_cast<std::ptrdiff_t>(pos + payload));
      return true;
    }
    pos += payload;
  }
  return false;
}

std::vector<uint8_t> MakeClosingBox(const std::vector<uint8_t>& record) {
  std::vector<uint8_t> box;
  // The 32-bit size covers the 8-byte header, the UUID and the record.
  PutU32(static_cast<uint32_t>(8 + sizeof(kSignatureUuid) + record.size()), &box);
  box.insert(box.end(), {'u', 'u', 'i', 'd'});
  box.insert(box.end(), kSignatureUuid, kSignatureUuid + sizeof(kSignatureUuid));
  box.insert(box.end(), record.begin(), record.end());
  return box;
}

bool InsertBeforeFirstSlice(const uint8_t* data, size_t size, const std::vector<uint8_t>& unit,
                            std::vector<uint8_t>* out) {
  std::vector<NalUnit> units;
  if (!SplitLengthPrefixed(data, size, &units)) return false;
  out->clear();
  out->reserve(size + unit.size() + 4);
  bool inserted = false;
  const NalUnit added{unit.data(), unit.size()};
  for (const NalUnit& u : units) {
    // The unit goes before the first VCL unit only, so parameter sets and other leading units stay
    // ahead of it: SPS, PPS, IDR becomes SPS, PPS, SEI, IDR.
    if (!inserted && u.IsVcl()) {
      AppendLengthPrefixed(added, out);
      inserted = true;
    }
    AppendLengthPrefixed(u, out);
  }
  if (!inserted) AppendLengthPrefixed(added, out);
  return true;
}

}  // namespace castvault
