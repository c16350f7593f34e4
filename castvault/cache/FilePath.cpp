/*
 * Checks, normalises and renames the paths of clip files, with no state of its own. CheckFilePath
 * rejects a path the OS cannot take as given: one that is empty, holds a NUL or a non-scalar
 * value, is too long in UTF-8, ends in '/', or has a name that is too long. NormalFilePath and
 * ClipWritePath resolve paths through std::filesystem and fall back when a step fails.
 * ClipWritePath puts the unfinished tag from UnfinishedFilePath on the resolved target, unless the
 * path names an existing non-regular file.
 */
#include "cache/FilePath.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/Platform.h"

namespace castvault {

namespace {

// Linux limits: PATH_MAX counts the terminating NUL, NAME_MAX does not.
constexpr size_t kMaxPathBytes = 4095;
constexpr size_t kMaxNameBytes = 255;
constexpr wchar_t kUnfinishedTag[] = L".unfinished";

// Each wchar_t is judged alone, so any value in D800–DFFF is refused.
bool IsScalarValue(wchar_t c) {
  const auto value = static_cast<uint32_t>(c);
  return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

}  // namespace

bool CheckFilePath(const std::wstring& path, std::string* reason) {
  if (path.empty()) {
    *reason = "the path is empty";
    return false;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == L'\0') {
      char text[96];
      std::snprintf(text, sizeof(text), "the path holds a NUL character at position %zu", i);
      *reason = text;
      return false;
    }
    if (!IsScalarValue(path[i])) {
      char text[128];
      std::snprintf(text, sizeof(text),
                    "the path holds U+%04X at position %zu, which is not a Unicode character "
                    "(a lone surrogate or out of range)",
                    static_cast<unsigned>(path[i]), i);
      *reason = text;
      return false;
    }
  }
  const std::string utf8 = platform::WideToUtf8(path);
  if (utf8.size() > kMaxPathBytes) {
    *reason = "the path is " + std::to_string(utf8.size()) + " bytes long, more than the " +
              std::to_string(kMaxPathBytes) + " the system takes";
    return false;
  }
  if (utf8.back() == '/') {
    *reason = "the path names a folder, not a file";
    return false;
  }
  size_t name_start = 0;
  // The `<=` lets the name after the last '/' be checked too. For "/a/bc" the names are "", "a"
  // and "bc", then name_start reaches 6 and the loop ends.
  while (name_start <= utf8.size()) {
    size_t name_end = utf8.find('/', name_start);
    if (name_end == std::string::npos) name_end = utf8.size();
    if (name_end - name_start > kMaxNameBytes) {
      *reason = "a name in the path is " + std::to_string(name_end - name_start) +
                " bytes long, more than the " + std::to_string(kMaxNameBytes) +
                " the system takes";
      return false;
    }
    name_start = name_end + 1;
  }
  return true;
}

std::wstring NormalFilePath(const std::wstring& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path given(platform::WideToUtf8(path));
  fs::path absolute = fs::absolute(given, error);
  // If absolute fails, the given path is used as it is.
  if (error) absolute = given;
  fs::path normal = fs::weakly_canonical(absolute, error);
  // If canonicalising fails, "." and ".." are resolved in the text alone, without following links.
  if (error) normal = absolute.lexically_normal();
  return platform::Utf8ToWide(normal.string());
}

std::wstring UnfinishedFilePath(const std::wstring& path) {
  const size_t name_start = path.rfind(L'/') == std::wstring::npos ? 0 : path.rfind(L'/') + 1;
  // A dot inside a folder name lies before name_start and is ignored, so "v1.2/clip" becomes
  // "v1.2/clip.unfinished".
  size_t dot = path.rfind(L'.');
  // A name without an extension, or one that is all extension (".mp4"),
  // gets the tag at its end.
  if (dot == std::wstring::npos || dot <= name_start) dot = path.size();
  return path.substr(0, dot) + kUnfinishedTag + path.substr(dot);
}

std::wstring ClipWritePath(const std::wstring& path, std::wstring* final_path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path given(platform::WideToUtf8(path));
  const fs::file_status status = fs::status(given, error);
  // A path that is missing, or whose status cannot be read, goes on to the rename scheme.
  if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
    *final_path = path;
    return path;
  }
  fs::path target = given;
  // For a link, the finished clip replaces the link's target and the unfinished file sits beside
  // it; if the target cannot be resolved, the link path is kept.
  if (fs::is_symlink(fs::symlink_status(given, error))) {
    const fs::path resolved = fs::weakly_canonical(given, error);
    if (!error) target = resolved;
  }
  *final_path = platform::Utf8ToWide(target.string());
  return UnfinishedFilePath(*final_path);
}

}  // namespace castvault
