// The capability probes of the Quick Sync and AMF encoders.
//
// Before a Quick Sync or AMF encoder opens, the probe executable of its kind,
// which lies in the host executable's directory, is run as a child process
// with the LUIDs of the machine's adapters on its command line; only the text
// it prints decides. The Quick Sync probe prints a section per adapter number
// ("[n]" then key=value lines), the AMF probe "supports_avc=true" when H.264
// encoding works.
//
// Threads: every function here runs on the thread that starts the encoder
// (the host's control thread) and blocks it while the probe runs, at most
// ProbeOptions::timeout_ms for reading and waiting together; a probe that has
// not ended by then is killed and counts as failed. The Quick Sync adapter
// table is one per process and is read and written under a lock of its own,
// so encoders may start on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "castvault/ILog.h"
#include "platform/Process.h"

namespace EncodeCommon {

constexpr char kQsvProbeName[] = "NimbusCapture-qsv-test";
constexpr char kAmfProbeName[] = "NimbusCapture-amf-test";
constexpr char kAmfRuntimeName[] = "amfrt32.dll";
constexpr int64_t kProbeTimeoutMs = 10000;
constexpr size_t kProbeReadChunkBytes = 2048;

// A started probe: owned by the caller until its output has been read.
struct ProbeProcess {
  bool running = false;
  platform::ChildProcess process;  // the child, with its output's read end
};

// The probe's command line: the path of `probe_name` in the host
// executable's directory, then each adapter's LUID as one lower-case
// hexadecimal number without prefix or leading zeros, in the DXGI factory's
// order. As an argument vector, so that a path with blanks stays one
// argument; Text() joins it with single blanks (for log lines).
struct ProbeCommandLine {
  std::vector<std::string> argv;
  std::string Text() const;
};
ProbeCommandLine BuildProbeCommandLine(const std::string& probe_name);

// Starts the probe: standard output on a pipe, standard input and standard
// error on /dev/null. Null on any failure (nothing left behind).
std::unique_ptr<ProbeProcess> SpawnProbeProcess(const ProbeCommandLine& command_line);

enum class ProbeReadResult { kRead, kTimedOut, kFailed };

// Reads everything the probe prints (chunks of at most 2048 bytes) until it
// closes its output, then waits for it to end; both within `timeout_ms`
// (negative: no bound). On kTimedOut the child has been killed and reaped.
// The exit code is not used: only the text decides. The record is spent.
ProbeReadResult ReadProbeOutput(ProbeProcess* probe, std::string* output, int64_t timeout_ms);

// One entry of the Quick Sync probe table.
struct QsvAdapterRecord {
  bool is_intel = false;
  bool is_dgpu = false;
  bool supports_av1 = false;  // recorded only
  bool supports_hevc = false;  // recorded only
  uint32_t index = 0;          // the adapter number of the output's section header
};
constexpr int kQsvAdapterRecords = 10;
using QsvAdapterTable = std::array<QsvAdapterRecord, kQsvAdapterRecords>;

// The adapter a Quick Sync probe output chooses.
struct QsvProbeChoice {
  bool found_intel = false;  // some line named at most adapter 9 with is_intel true
  uint32_t index = 0;        // the chosen adapter's number (valid with found_intel)
  bool is_dgpu = false;      // the chosen adapter is discrete: frames go by shared copy
};

// Parses a Quick Sync probe output into `table` (only the records it names
// change) and chooses from the sorted copy: Intel first, discrete before
// integrated, then the smaller number.
QsvProbeChoice ParseQsvProbeOutput(const std::string& output, QsvAdapterTable* table);

// The process-wide table: zero-filled at load, never cleared. The parse of a
// probe run and the choice happen under the table's lock.
QsvProbeChoice ApplyQsvProbeOutput(const std::string& output);
QsvAdapterTable CurrentQsvAdapterTable();

struct ProbeOptions {
  std::string probe_name;  // empty: the probe of the kind
  int64_t timeout_ms = kProbeTimeoutMs;
  std::string amf_runtime = kAmfRuntimeName;
};

// The Quick Sync probe (ProbeIntelGpu of the Intel encoder): true when an
// Intel adapter can encode; *choice then names it and " is_dgpu:%d Index:%d"
// has been logged. Messages go to `log` (may be null) at level 3.
bool RunQsvProbe(ILog* log, QsvProbeChoice* choice, const ProbeOptions& options = {});

// True when an AMF probe output says H.264 encoding works: the text
// "supports_avc=true" anywhere in it.
bool AmfProbeSaysAvc(const std::string& output);

// The probe half of the AMF runtime's start: the runtime library is there and
// the AMF probe says "supports_avc=true". Messages go to `log` at level 3.
bool RunAmfProbe(ILog* log, const ProbeOptions& options = {});

}  // namespace EncodeCommon
