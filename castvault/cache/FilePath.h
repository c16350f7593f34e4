// File paths as the host hands them to the library: whether the OS can take
// one as given, the form two paths are compared in, and the name a clip is
// written under until it is finished.
//
// Plain functions without state; any thread.
#pragma once

#include <string>

namespace castvault {

// True when `path` can name a file exactly as given. False, with *reason
// saying why, for an empty path, a path holding a NUL character or a value
// that is not a Unicode scalar (a lone UTF-16 surrogate, or beyond U+10FFFF),
// a path of 4096 bytes or more in UTF-8, a name in it longer than 255 bytes,
// or a path ending in a separator (a folder).
bool CheckFilePath(const std::wstring& path, std::string* reason);

// The absolute, normalised form of a path that passed CheckFilePath: "." and
// ".." steps and repeated separators resolved, symbolic links of the part
// that exists followed. Two paths naming one file compare equal in it.
std::wstring NormalFilePath(const std::wstring& path);

// Where a clip for `path` is written until it is complete: the same folder,
// the name with ".unfinished" before its extension ("clip.mp4" ->
// "clip.unfinished.mp4"). A finished clip is renamed to `path`; one that
// fails is removed. A file left under this name comes from a process that
// ended while the clip was being written and does not play.
std::wstring UnfinishedFilePath(const std::wstring& path);

// The name a clip for `path` is written under, and in *final_path the file
// the finished clip is renamed to: `path` with its symbolic links followed,
// the written name its unfinished name beside it. A path that names
// something other than a regular file (a device) is written in place: both
// are that path, and nothing is renamed or removed.
std::wstring ClipWritePath(const std::wstring& path, std::wstring* final_path);

}  // namespace castvault
