/*
 * Runs the vendors' probe executables as child processes and interprets the text they print.
 * RunProbe chains BuildProbeCommandLine, SpawnProbeProcess and ReadProbeOutput, with a time limit
 * on reading and waiting together. RunQsvProbe parses the Quick Sync output into the process-wide
 * adapter table under g_tableMutex and picks an adapter from a sorted copy. RunAmfProbe first
 * checks that the runtime library loads, then looks for "supports_avc=true". For both probes,
 * empty output counts as a crash and the probe fails.
 */
#include "EncodeCommon/CapabilityProbe.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/Platform.h"
#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/D3D11.h"

using d3d11sw::ComPtr;

namespace EncodeCommon {
namespace {

// Logs at level 3 only when a log is given; the plain-text overload passes the text through "%s",
// so a '%' in it is never read as a format.
template <typename... Args>
void LogTo(ILog* log, const char* format, Args... args) {
  if (log) log->Log(3, format, args...);
}
void LogTo(ILog* log, const char* text) {
  if (log) log->Log(3, "%s", text);
}

// A line of blanks only gives the empty string; "\r" is among the blanks, so CRLF output parses
// like LF output.
std::string Trim(const std::string& line) {
  static const char kBlanks[] = " \t\n\v\f\r";
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  const size_t last = line.find_last_not_of(kBlanks);
  return line.substr(first, last - first + 1);
}

// The number between a header's brackets: hexadecimal behind "0x", decimal
// otherwise, 0 for empty text; digits are read as far as they go. Values
// beyond 32 bits saturate (they are above 9 either way).
uint32_t HeaderNumber(const std::string& text) {
  // Examples: "0x1A" gives 26, "3" gives 3, "12x" gives 12, "abc" gives 0 because strtoull reads
  // no digits.
  const bool hex = text.size() >= 2 && text[0] == '0' && text[1] == 'x';
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) return 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  // strtoull accepts a sign; a negative number is huge here, as unsigned.
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Splits as successive reads up to the next '=' do: an empty piece after a
// final '=' gives no field.
std::vector<std::string> SplitFields(const std::string& line) {
  // "is_intel=true" gives two fields; "key=" gives only "key" and "a=b=c" gives three, and the
  // parser ignores both because it needs exactly two.
  std::vector<std::string> fields;
  std::istringstream stream(line);
  std::string piece;
  while (std::getline(stream, piece, '=')) fields.push_back(piece);
  return fields;
}

// Orders Intel before other adapters, discrete before integrated among Intel ones, then by the
// smaller number. With integrated Intel at 0 and discrete Intel at 1, adapter 1 comes first.
bool RecordComesFirst(const QsvAdapterRecord& a, const QsvAdapterRecord& b) {
  if (a.is_intel != b.is_intel) return a.is_intel;
  if (a.is_intel && a.is_dgpu != b.is_dgpu) return a.is_dgpu;
  return a.index < b.index;
}

// Shared by every encoder in the process; records keep values from earlier probe runs unless a
// later output names them again.
std::mutex g_tableMutex;
QsvAdapterTable g_table{};  // guarded by g_tableMutex

// Starts the probe and reads its output; false (with the launch message
// logged, or the time-out message) when no output could be had.
bool RunProbe(ILog* log, const std::string& probe_name, int64_t timeout_ms,
              const char* launch_failed, std::string* output) {
  // Nothing is read when the spawn fails; only the launch message is logged.
  const ProbeCommandLine command_line = BuildProbeCommandLine(probe_name);
  std::unique_ptr<ProbeProcess> probe = SpawnProbeProcess(command_line);
  if (!probe) {
    LogTo(log, launch_failed);
    return false;
  }
  const ProbeReadResult read = ReadProbeOutput(probe.get(), output, timeout_ms);
  if (read == ProbeReadResult::kTimedOut) {
    LogTo(log, "Probe %s did not finish within %" PRId64 " ms; stopped it, counted as failed",
          command_line.argv[0].c_str(), timeout_ms);
    return false;
  }
  return true;
}

}  // namespace

std::string ProbeCommandLine::Text() const {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

ProbeCommandLine BuildProbeCommandLine(const std::string& probe_name) {
  ProbeCommandLine command_line;
  // Trailing separators are dropped so the joined path has exactly one '/' before the probe name;
  // a directory of just "/" gives "/" plus the name.
  std::string dir = platform::HostExecutableDir();
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  command_line.argv.push_back((dir == "/" ? std::string() : dir) + "/" + probe_name);

  ComPtr<IDXGIFactory1> factory;
  // Without a DXGI factory the command line is the probe path alone, with no LUIDs.
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid())) || !factory) {
    return command_line;
  }
  // Enumeration runs until EnumAdapters1 fails, which ends the list; an adapter whose description
  // cannot be read is skipped, not counted.
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(index, adapter.Put())) || !adapter) break;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc))) continue;
    // HighPart is a signed 32-bit value: it goes through uint32_t first so a negative value is not
    // sign-extended. HighPart 0x1 and LowPart 0x2345 give "100002345".
    const uint64_t luid =
        (static_cast<uint64_t>(static_cast<uint32_t>(desc.AdapterLuid.HighPart)) << 32) |
        desc.AdapterLuid.LowPart;
    // 16 hexadecimal digits plus the terminator fit in 24 bytes.
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIx64, luid);
    command_line.argv.push_back(text);
  }
  return command_line;
}

std::unique_ptr<ProbeProcess> SpawnProbeProcess(const ProbeCommandLine& command_line) {
  // An empty argument list or an empty path yields no process.
  if (command_line.argv.empty() || command_line.argv[0].empty()) return nullptr;
  auto probe = std::make_unique<ProbeProcess>();
  if (!probe->process.Start(command_line.argv)) return nullptr;
  probe->running = true;
  return probe;
}

ProbeReadResult ReadProbeOutput(ProbeProcess* probe, std::string* output, int64_t timeout_ms) {
  // The flag is cleared before reading, so a second read of the same record returns kFailed rather
  // than reading twice.
  if (!probe || !probe->running) return ProbeReadResult::kFailed;
  probe->running = false;
  switch (probe->process.ReadAllAndWait(output, timeout_ms, kProbeReadChunkBytes)) {
    case platform::ChildProcess::Result::kExited:
      return ProbeReadResult::kRead;
    case platform::ChildProcess::Result::kTimedOut:
      return ProbeReadResult::kTimedOut;
    case platform::ChildProcess::Result::kFailed:
      break;
  }
  // A read that failed ends the reading as end of file does: what came so
  // far is the answer.
  return ProbeReadResult::kRead;
}

// Lines are separated by '\n'; the loop runs while start <= size, so a final line without newline
// is still parsed, and a trailing newline adds one empty line that has no fields.
QsvProbeChoice ParseQsvProbeOutput(const std::string& output, QsvAdapterTable* table) {
  QsvProbeChoice choice;
  uint32_t current = 0;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = Trim(output.substr(start, end - start));
    start = end + 1;

    // A header needs at least one character between its brackets; "[]" is treated as a key line
    // and ignored, because it has only one field.
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
      current = HeaderNumber(line.substr(1, line.size() - 2));
      continue;
    }
    // A header above 9 ends the parse: later sections are ignored even when their numbers are
    // small.
    if (current > 9) break;
    // Key lines before any header fill record 0.
    QsvAdapterRecord& record = (*table)[current];
    const std::vector<std::string> fields = SplitFields(line);
    // The record's index is set only when it gets a key=value line. Any value other than exactly
    // "true" counts as false, and unknown keys are ignored.
    if (fields.size() == 2) {
      record.index = current;
      const bool value = fields[1] == "true";
      if (fields[0] == "is_intel") {
        record.is_intel = value;
      } else if (fields[0] == "is_dgpu") {
        record.is_dgpu = value;
      } else if (fields[0] == "supports_av1") {
        record.supports_av1 = value;
      } else if (fields[0] == "supports_hevc") {
        record.supports_hevc = value;
      }
    }
    // Stays true once any parsed record is Intel, including records left true from an earlier run.
    choice.found_intel = choice.found_intel || record.is_intel;
  }

  // A copy is sorted so the table keeps one record per adapter number; stable_sort keeps table
  // order among equal records.
  QsvAdapterTable sorted = *table;
  std::stable_sort(sorted.begin(), sorted.end(), RecordComesFirst);
  if (choice.found_intel) {
    choice.index = sorted[0].index;
    choice.is_dgpu = sorted[0].is_dgpu;
  }
  return choice;
}

// Holding the lock for the whole parse keeps two probe runs from interleaving their writes to the
// table.
QsvProbeChoice ApplyQsvProbeOutput(const std::string& output) {
  std::lock_guard<std::mutex> guard(g_tableMutex);
  return ParseQsvProbeOutput(output, &g_table);
}

QsvAdapterTable CurrentQsvAdapterTable() {
  std::lock_guard<std::mutex> guard(g_tableMutex);
  return g_table;
}

bool RunQsvProbe(ILog* log, QsvProbeChoice* choice, const ProbeOptions& options) {
  // On an OS major version below 10 the probe is not run and no adapter is chosen.
  if (platform::OsMajorVersion() < 10) return false;
  std::string output;
  if (!RunProbe(log, options.probe_name.empty() ? kQsvProbeName : options.probe_name,
                options.timeout_ms, "Failed to launch the sqv test process I guess", &output)) {
    return false;
  }
  // A run that printed nothing is treated as a crashed probe.
  if (output.empty()) {
    LogTo(log, "Seems the sqv test subprocess crashed.");
    return false;
  }
  const QsvProbeChoice found = ApplyQsvProbeOutput(output);
  if (found.found_intel) {
    LogTo(log, " is_dgpu:%d Index:%d", found.is_dgpu ? 1 : 0, static_cast<int>(found.index));
  }
  if (choice) *choice = found;
  return found.found_intel;
}

bool AmfProbeSaysAvc(const std::string& output) {
  return output.find("supports_avc=true") != std::string::npos;
}

bool RunAmfProbe(ILog* log, const ProbeOptions& options) {
  // Is the runtime there? Loaded and let go at once, as a data file would be.
  void* runtime = platform::LoadModule(options.amf_runtime);
  if (!runtime) {
    LogTo(log, "No amf Library");
    return false;
  }
  platform::FreeModule(runtime);

  std::string output;
  if (!RunProbe(log, options.probe_name.empty() ? kAmfProbeName : options.probe_name,
                options.timeout_ms, "Failed to launch the AMF test process I guess", &output)) {
    return false;
  }
  if (output.empty()) {
    LogTo(log, "Seems the AMF test subprocess crashed.");
    return false;
  }
  // The whole probe output goes into the log line, so the reason can be read there.
  if (!AmfProbeSaysAvc(output)) {
    LogTo(log, "Seems the AMF not support H264. %s", output.c_str());
    return false;
  }
  return true;
}

}  // namespace EncodeCommon
