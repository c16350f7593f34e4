// castvault-verify's check of the signatures made with a key (records of
// castvault/mp4/GroupSignature.h): every byte of every video sample and audio
// frame signed, in order, nothing missing or added, by which key.
//
// Verdicts (the last line printed for a file) and their exit statuses:
//   authentic                                   0
//   authentic up to group k; unsigned tail: ...  10 (a file cut short: the
//                                                 part after its last signature)
//   altered at group k: video sample n | audio frame m | ...   11
//   group k missing                              12
//   signed by another key                        13
//   not signed with a key                        14
//   unreadable: reason                           2
// Groups are numbered as the records number them: the record in the key
// frame of the file's group g + 1 signs group g, group 0 is what comes before
// the first key frame (normally nothing); samples and frames are counted from
// 1 in their track.
//
// One thread; no state between calls.
#pragma once

#include <string>

#include "mp4/GroupSignature.h"

namespace castvault_verify {

enum AuthStatus {
  kAuthentic = 0,
  kAuthUnreadable = 2,
  kUnsignedTail = 10,
  kAltered = 11,
  kGroupMissing = 12,
  kAnotherKey = 13,
  kNotSignedWithKey = 14,
};

// Checks `path` and prints what it found and the verdict. `key`: the
// trusted public key; null checks the chain with the key in the file (which
// proves integrity, not origin). With `only_if_signed`, a file without any
// record prints nothing and gives kNotSignedWithKey.
AuthStatus CheckAuthenticity(const char* path, const castvault::PublicKey* key, bool only_if_signed);

// --new-key DIR: writes a key pair and prints its paths and fingerprint. 0
// or 2.
int NewKey(const char* dir);

}  // namespace castvault_verify
