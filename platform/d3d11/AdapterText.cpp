// The text form of the simulated adapter list (CASTVAULT_SIM_ADAPTERS).
#include <algorithm>
#include <string_view>

#include "platform/Platform.h"
#include "platform/d3d11/SimulatedAdapters.h"

namespace d3d11sw {
namespace {

// Upper bound on gpudelay= in milliseconds; keeping the value this small also makes the later cast
// to int lossless.
constexpr uint64_t kMaxGpuDelayMs = 1000;
// Longest name accepted, counted as description.size() of the decoded text.
constexpr size_t kMaxDescriptionChars = 127;

// Returns a view into the same buffer, so it lives only as long as the input text. All-blank or
// empty input gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Always yields at least one part, and every part is a view into `text`. Empty text gives one
// empty part, and adjacent or trailing separators give empty parts: "a;;b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Accepts only digits valid in `base`, with no sign, blanks or prefix, and rejects empty text. The
// bound is checked before each multiply: result * base + digit > max exactly when result > (max -
// digit) / base. With max 0xFFFF, "10000" reaches 0x1000 = 4096 against (65535 - 0) / 16 = 4095
// and is rejected. On failure *value is left untouched.
bool ParseDigits(std::string_view text, unsigned base, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    if (result > (max - digit) / base) return false;  // beyond max
    result = result * base + digit;
  }
  *value = result;
  return true;
}

// Needs both characters, so a lone "0" is not a prefix and still parses as a digit.
bool HasHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Hexadecimal, with or without 0x.
bool ParseHex(std::string_view text, uint32_t max, uint32_t* value) {
  // A bare "0x" leaves empty text, which ParseDigits rejects.
  if (HasHexPrefix(text)) text.remove_prefix(2);
  uint64_t parsed = 0;
  if (!ParseDigits(text, 16, max, &parsed)) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Decimal, or hexadecimal with 0x.
bool ParseBytes(std::string_view text, uint64_t* value) {
  // No unit suffixes: "0x10" gives 16, "10" gives 10. gpudelay= goes through here too, so it
  // accepts 0x as well.
  if (HasHexPrefix(text)) return ParseDigits(text.substr(2), 16, UINT64_MAX, value);
  return ParseDigits(text, 10, UINT64_MAX, value);
}

// Exact, case-sensitive match; SplitFields has already trimmed the value.
bool ParseSwitch(std::string_view text, std::string_view on, std::string_view off, bool* value) {
  if (text == on) {
    *value = true;
  } else if (text == off) {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// Both views point into the entry text passed to SplitFields.
struct Field {
  std::string_view key;
  std::string_view value;
};

// One entry's fields; false (with *error) on a field without '=' or a key
// given twice.
bool SplitFields(std::string_view entry, std::vector<Field>* fields, std::string* error) {
  // Only the first '=' splits, so a value may contain '='. Key and value are trimmed and either
  // may be empty ("name=" gives an empty value). An empty part, as in "a=1,,b=2" or a trailing
  // comma, fails as a field without '='.
  for (std::string_view part : Split(entry, ',')) {
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      *error = "field without '=': \"" + std::string(Trim(part)) + "\"";
      return false;
    }
    Field field{Trim(part.substr(0, equals)), Trim(part.substr(equals + 1))};
    if (std::any_of(fields->begin(), fields->end(),
                    [&](const Field& f) { return f.key == field.key; })) {
      *error = "key given twice: " + std::string(field.key);
      return false;
    }
    fields->push_back(field);
  }
  return true;
}

// Each list entry overwrites offers_factory6, so for "factory6=1;factory6=0" the last entry wins
// and the result is false.
bool ParseListEntry(const std::vector<Field>& fields, SimulatedAdapterList* list,
                    std::string* error) {
  for (const Field& field : fields) {
    if (field.key != "factory6") {
      *error = "a list entry takes only factory6, not " + std::string(field.key);
      return false;
    }
    if (!ParseSwitch(field.value, "1", "0", &list->offers_factory6)) {
      *error = "factory6 is 0 or 1";
      return false;
    }
  }
  return true;
}

// Fields apply in any order onto a default-constructed adapter. The first unknown key or bad value
// stops parsing with *error set.
bool ParseAdapterEntry(const std::vector<Field>& fields, SimulatedAdapter* adapter,
                       std::string* error) {
  bool has_vendor = false;
  bool has_name = false;
  for (const Field& field : fields) {
    const std::string key(field.key);
    bool ok = false;
    if (key == "vendor") {
      ok = has_vendor = ParseHex(field.value, 0xFFFF, &adapter->vendor_id);
    } else if (key == "device") {
      ok = ParseHex(field.value, 0xFFFF, &adapter->device_id);
    } else if (key == "name") {
      // The name must be non-empty, valid UTF-8 under the strict decoder, and no longer than
      // kMaxDescriptionChars.
      ok = has_name = !field.value.empty() && platform::DecodeUtf8Strict(field.value, &adapter->description) &&
                      adapter->description.size() <= kMaxDescriptionChars;
    } else if (key == "luid") {
      // Only LowPart comes from the text; HighPart keeps its default.
      ok = ParseHex(field.value, 0xFFFFFFFFu, &adapter->luid.LowPart);
    } else if (key == "budget") {
      ok = ParseBytes(field.value, &adapter->non_local_memory_budget);
    } else if (key == "vram") {
      ok = ParseBytes(field.value, &adapter->dedicated_video_memory);
    } else if (key == "adapter3") {
      ok = ParseSwitch(field.value, "1", "0", &adapter->offers_adapter3);
    } else if (key == "video") {
      ok = ParseSwitch(field.value, "1", "0", &adapter->has_video_device);
    } else if (key == "create") {
      // The sense is inverted: create=fail sets device_creation_fails to true, and create=ok sets
      // it to false.
      ok = ParseSwitch(field.value, "fail", "ok", &adapter->device_creation_fails);
    } else if (key == "gpudelay") {
      uint64_t delay = 0;
      ok = ParseBytes(field.value, &delay) && delay <= kMaxGpuDelayMs;
      if (ok) adapter->gpu_delay_ms = static_cast<int>(delay);
    } else {
      *error = "unknown key: " + key;
      return false;
    }
    if (!ok) {
      *error = "bad value for " + key + ": \"" + std::string(field.value) + "\"";
      return false;
    }
  }
  if (!has_vendor) {
    *error = "an adapter needs vendor=";
    return false;
  }
  // A name may be left out only for kMicrosoftVendorId, and then kMicrosoftBasicRenderDriver is
  // filled in.
  if (!has_name) {
    if (adapter->vendor_id != kMicrosoftVendorId) {
      *error = "an adapter needs name=";
      return false;
    }
    adapter->description = kMicrosoftBasicRenderDriver;
  }
  return true;
}

}  // namespace

// A null `error` is redirected to a local string. *list is emptied first and the result is built
// in `parsed`, so every failure leaves an empty list. Blank entries are skipped, so empty text
// gives an empty list and true.
bool ParseSimulatedAdapters(const std::string& text, SimulatedAdapterList* list,
                            std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  error->clear();
  if (!list) return false;
  *list = SimulatedAdapterList{};
  SimulatedAdapterList parsed;
  for (std::string_view entry : Split(text, ';')) {
    if (Trim(entry).empty()) continue;
    std::vector<Field> fields;
    if (!SplitFields(entry, &fields, error)) return false;
    // A non-blank entry that got this far always has at least one field. An entry that mixes
    // factory6 with other keys goes to ParseAdapterEntry, which rejects factory6 as an unknown
    // key.
    const bool list_entry = std::all_of(fields.begin(), fields.end(),
                                        [](const Field& f) { return f.key == "factory6"; });
    if (list_entry) {
      if (!ParseListEntry(fields, &parsed, error)) return false;
      continue;
    }
    SimulatedAdapter adapter;
    if (!ParseAdapterEntry(fields, &adapter, error)) return false;
    // Only nonzero LUIDs must be unique; luid 0, whether given or defaulted, may repeat.
    // "vendor=10de,name=A,luid=5;vendor=1002,name=B,luid=0x5" fails here.
    const bool duplicate =
        adapter.luid.LowPart != 0 &&
        std::any_of(parsed.adapters.begin(), parsed.adapters.end(),
                    [&](const SimulatedAdapter& other) {
                      return other.luid.LowPart == adapter.luid.LowPart;
                    });
    if (duplicate) {
      *error = "two adapters with the same luid";
      return false;
    }
    parsed.adapters.push_back(std::move(adapter));
  }
  *list = std::move(parsed);
  return true;
}

}  // namespace d3d11sw
