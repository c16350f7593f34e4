// castvault::SigningKey: the Ed25519 private key the library signs files
// with, and the key files of castvault-verify --new-key.
//
// Key files (text):
//   private: "castvault-ed25519-private-key\n" + 64 hex digits (the 32-byte
//            seed) + "\n"; the file must be a regular file of the process's
//            user, readable and writable by its owner only (mode 0600 or
//            0400), as ssh asks of its keys.
//   public:  "castvault-ed25519-public-key\n" + 64 hex digits (the 32-byte
//            public key) + "\n".
// The fingerprint of a key is the SHA-256 of its 32-byte public key, printed
// as "SHA256:" and 64 hex digits.
//
// The secret lives in memory of libsodium's guarded allocator (locked, never
// swapped) and is wiped with sodium_memzero when the object goes; nothing
// here logs or returns it. Every reason text names the path, never the key.
//
// Threads: Load and the file functions from any thread; a loaded key is
// immutable and may be shared (std::shared_ptr<const SigningKey>) by every
// muxing thread and signer at once.
#pragma once

#include <memory>
#include <string>

#include "mp4/GroupSignature.h"

namespace castvault {

class SigningKey {
 public:
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Reads the private key file at `path`; null with `reason` (the path and
  // why) when the file cannot be read, is malformed, is no regular file of
  // this user, or may be read or written by other users.
  static std::shared_ptr<const SigningKey> Load(const std::string& path, std::string* reason);
  // A key from a 32-byte seed (tests and known-answer vectors).
  static std::shared_ptr<const SigningKey> FromSeed(const uint8_t* seed32);

  const PublicKey& public_key() const { return m_public; }
  Digest fingerprint() const { return KeyFingerprint(m_public); }
  // Ed25519 signature of `size` bytes.
  Signature Sign(const uint8_t* data, size_t size) const;

 private:
  SigningKey() = default;
  unsigned char* m_secret = nullptr;  // crypto_sign_SECRETKEYBYTES, sodium_malloc'd
  PublicKey m_public{};
};

// "SHA256:" and the fingerprint's 64 hex digits.
std::string FingerprintText(const PublicKey& key);

// Writes a fresh key pair into the directory `dir`: "castvault-signing.key"
// (mode 0600, created, never overwritten) and "castvault-signing.pub". False
// with `reason` when either exists or cannot be written; on success
// `public_key` holds the new public key.
bool WriteNewKeyPair(const std::string& dir, PublicKey* public_key, std::string* reason);

// Reads a public key file; false with `reason` when it is unreadable or
// malformed.
bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* reason);

}  // namespace castvault
