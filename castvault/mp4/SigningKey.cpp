/*
 * Loads, creates and uses Ed25519 signing keys with libsodium. A key file is read through a
 * size-capped read into a WipedBuffer and parsed by ParseKeyText. FromSeed expands the resulting
 * 32-byte seed into a key pair whose secret half lives in sodium_malloc memory, wiped and freed by
 * the destructor. WriteNewKeyPair runs the other way: a random seed, FromSeed for the public half,
 * then KeyText and WriteWhole into two newly created files.
 */
#include "mp4/SigningKey.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace castvault {

namespace {

// The private header is 30 bytes, so a valid private file is 94 or 95 bytes long.
constexpr char kPrivateHeader[] = "castvault-ed25519-private-key\n";
constexpr char kPublicHeader[] = "castvault-ed25519-public-key\n";
constexpr size_t kHexKeyBytes = 64;
constexpr size_t kMaxKeyFileBytes = 4096;

// sodium_init returns 1 when already initialized, so repeated calls pass.
bool InitSodium() { return sodium_init() >= 0; }

// A buffer wiped when it goes, for the bytes of a private key file.
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t size) : m_bytes(size, 0) {}
  ~WipedBuffer() { sodium_memzero(m_bytes.data(), m_bytes.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  unsigned char* data() { return m_bytes.data(); }
  size_t size() const { return m_bytes.size(); }

 private:
  std::vector<unsigned char> m_bytes;
};

// Closes the descriptor on every return path of the functions that open files.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most kMaxKeyFileBytes of an open file into `buffer`; the count, or
// -1 with errno.
ssize_t ReadAll(int fd, WipedBuffer* buffer) {
  size_t used = 0;
  while (used < buffer->size()) {
    const ssize_t got = ::read(fd, buffer->data() + used, buffer->size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // End of file. A file longer than the buffer is cut at 4096 bytes and then fails the
    // exact-length check in ParseKeyText.
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(used);
}

// Parses header + 64 hex digits + optional "\n" into 32 bytes.
bool ParseKeyText(const unsigned char* text, size_t size, const char* header, unsigned char* out32) {
  const size_t header_size = std::strlen(header);
  if (size < header_size + kHexKeyBytes || std::memcmp(text, header, header_size) != 0) return false;
  size_t rest = size - header_size - kHexKeyBytes;
  // At most one byte may follow the hex, and it must be a newline: for the private header that
  // means size 94 or 95.
  if (rest > 1 || (rest == 1 && text[size - 1] != '\n')) return false;
  size_t bin_size = 0;
  // With no ignore characters, any non-hex digit fails the conversion; bin_size confirms that all
  // 32 bytes were filled.
  return sodium_hex2bin(out32, 32, reinterpret_cast<const char*>(text + header_size), kHexKeyBytes,
                        nullptr, &bin_size, nullptr) == 0 &&
         bin_size == 32;
}

std::string KeyText(const char* header, const unsigned char* key32) {
  char hex[kHexKeyBytes + 1];
  sodium_bin2hex(hex, sizeof(hex), key32, 32);
  std::string text = std::string(header) + hex + "\n";
  // Only the stack copy is wiped here; the returned string still holds the digits, and
  // WriteNewKeyPair wipes it after writing.
  sodium_memzero(hex, sizeof(hex));
  return text;
}

bool WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  // fsync makes success mean the key is on disk.
  return ::fsync(fd) == 0;
}

}  // namespace

// m_secret is null when FromSeed failed to allocate.
SigningKey::~SigningKey() {
  if (m_secret) {
    sodium_memzero(m_secret, crypto_sign_SECRETKEYBYTES);
    sodium_free(m_secret);
  }
}

std::shared_ptr<const SigningKey> SigningKey::FromSeed(const uint8_t* seed32) {
  if (!InitSodium()) return nullptr;
  // The constructor is private, so new is used rather than make_shared.
  std::shared_ptr<SigningKey> key(new SigningKey());
  key->m_secret = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (!key->m_secret) return nullptr;
  if (crypto_sign_seed_keypair(key->m_public.data(), key->m_secret, seed32) != 0) return nullptr;
  return key;
}

std::shared_ptr<const SigningKey> SigningKey::Load(const std::string& path, std::string* reason) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<const SigningKey> {
    *reason = "signing key file " + path + ": " + why;
    return nullptr;
  };
  if (!InitSodium()) return fail("the cryptography library did not start");
  FdCloser file;
  // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps the open of a FIFO from waiting for a
  // writer before the regular-file check rejects it.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (file.fd < 0) return fail(std::string("cannot be opened: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(std::string("cannot be examined: ") + std::strerror(errno));
  // These checks use fstat on the open descriptor, so they concern exactly the file that is then
  // read.
  if (!S_ISREG(info.st_mode)) return fail("is not a regular file");
  if (info.st_uid != ::geteuid()) return fail("belongs to another user");
  // Any group or other bit fails: mode 0640 is refused and reported as "0640".
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return fail(std::string("other users may access it (mode ") + mode + "; it must be 0600 or 0400)");
  }
  WipedBuffer text(kMaxKeyFileBytes);
  const ssize_t size = ReadAll(file.fd, &text);
  if (size < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  WipedBuffer seed(32);
  if (!ParseKeyText(text.data(), static_cast<size_t>(size), kPrivateHeader, seed.data())) {
    return fail("is not a castvault Ed25519 private key (\"castvault-ed25519-private-key\" and 64 hex digits)");
  }
  std::shared_ptr<const SigningKey> key = FromSeed(seed.data());
  if (!key) return fail("no locked memory for the key");
  return key;
}

Signature SigningKey::Sign(const uint8_t* data, size_t size) const {
  Signature signature{};
  // Writes only the signature, not the signed message, so no length output is needed.
  crypto_sign_detached(signature.data(), nullptr, data, size, m_secret);
  return signature;
}

std::string FingerprintText(const PublicKey& key) {
  const Digest digest = KeyFingerprint(key);
  return "SHA256:" + HexOf(digest.data(), digest.size());
}

bool WriteNewKeyPair(const std::string& dir, PublicKey* public_key, std::string* reason) {
  if (!InitSodium()) {
    *reason = "the cryptography library did not start";
    return false;
  }
  const std::string private_path = dir + "/castvault-signing.key";
  const std::string public_path = dir + "/castvault-signing.pub";
  WipedBuffer seed(32);
  randombytes_buf(seed.data(), seed.size());
  std::shared_ptr<const SigningKey> key = SigningKey::FromSeed(seed.data());
  if (!key) {
    *reason = "no locked memory for the key";
    return false;
  }
  FdCloser priv;
  // O_EXCL makes an existing file an error rather than something to overwrite.
  priv.fd = ::open(private_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (priv.fd < 0) {
    *reason = private_path + ": " + std::strerror(errno);
    return false;
  }
  std::string secret_text = KeyText(kPrivateHeader, seed.data());
  // open's mode is masked by the umask; fchmod sets 0600 on the file regardless.
  const bool written = ::fchmod(priv.fd, 0600) == 0 && WriteWhole(priv.fd, secret_text);
  sodium_memzero(&secret_text[0], secret_text.size());
  // The half-written private file is removed, so a later run can create it again.
  if (!written) {
    *reason = private_path + ": cannot be written: " + std::strerror(errno);
    ::unlink(private_path.c_str());
    return false;
  }
  FdCloser pub;
  pub.fd = ::open(public_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  // On failure the private file is removed, so no unmatched pair remains. The public file is
  // unlinked only when this call created it, so a .pub that already existed stays.
  if (pub.fd < 0 || !WriteWhole(pub.fd, KeyText(kPublicHeader, key->public_key().data()))) {
    *reason = public_path + ": " + std::strerror(errno);
    ::unlink(private_path.c_str());
    if (pub.fd >= 0) ::unlink(public_path.c_str());
    return false;
  }
  *public_key = key->public_key();
  return true;
}

bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* reason) {
  FdCloser file;
  // Public keys get no owner, mode or link checks, only the same parser.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }
  WipedBuffer text(kMaxKeyFileBytes);
  const ssize_t size = ReadAll(file.fd, &text);
  if (size < 0 || !ParseKeyText(text.data(), static_cast<size_t>(size), kPublicHeader, key->data())) {
    *reason = path + ": not a castvault Ed25519 public key (\"castvault-ed25519-public-key\" and 64 hex digits)";
    return false;
  }
  return true;
}

}  // namespace castvault
