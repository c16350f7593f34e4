/*
 * Matches hexadecimal LUIDs given on the command line against the adapters a DXGI factory lists,
 * and reads an environment fault switch. A LUID that cannot be parsed is dropped, and a LUID that
 * matches no adapter is still returned with found unset. ActOnFault ends or blocks the process for
 * every fault except none and false, so a caller that runs it first never reaches the probing.
 */
#include "tools/probes/ProbeAdapters.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/D3D11.h"

using d3d11sw::ComPtr;

namespace probes {
namespace {

// Accepts only a string that converts completely: "1a2b" gives 0x1a2b, while "1a2bz", an empty
// string or a value too large for strtoull (ERANGE) is rejected.
bool ParseHex(const char* text, uint64_t* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 16);
  if (errno != 0 || !end || *end != '\0') return false;
  *value = v;
  return true;
}

// HighPart is cast through uint32_t first so that a negative high half does not sign-extend;
// HighPart 1 with LowPart 2 gives 0x100000002.
uint64_t LuidValue(const LUID& luid) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

}  // namespace

std::vector<ProbedAdapter> AdaptersFromArguments(int argc, char** argv) {
  std::vector<ProbedAdapter> result;
  ComPtr<IDXGIFactory1> factory;
  // If the factory cannot be made it stays empty, so the inner loop never runs.
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()))) factory.Reset();
  for (int i = 1; i < argc; ++i) {
    ProbedAdapter probed;
    if (!ParseHex(argv[i], &probed.luid)) continue;
    for (UINT index = 0; factory; ++index) {
      ComPtr<IDXGIAdapter1> adapter;
      // EnumAdapters1 fails past the last index, which ends the search.
      if (FAILED(factory->EnumAdapters1(index, adapter.Put())) || !adapter) break;
      DXGI_ADAPTER_DESC desc{};
      if (FAILED(adapter->GetDesc(&desc)) || LuidValue(desc.AdapterLuid) != probed.luid) continue;
      probed.found = true;
      probed.vendor_id = desc.VendorId;
      probed.device_id = desc.DeviceId;
      ComPtr<IDXGIAdapter3> adapter3;
      if (SUCCEEDED(adapter->QueryInterface(IID_IDXGIAdapter3, adapter3.PutVoid())) && adapter3) {
        DXGI_QUERY_VIDEO_MEMORY_INFO info{};
        // Set from whether the non-local segment reports a nonzero budget; without IDXGIAdapter3
        // it keeps its initial value.
        probed.discrete =
            SUCCEEDED(adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL,
                                                     &info)) &&
            info.Budget != 0;
      }
      break;
    }
    result.push_back(probed);
  }
  return result;
}

Fault FaultFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return Fault::kNone;
  if (std::strcmp(value, "crash") == 0) return Fault::kCrash;
  if (std::strcmp(value, "garbage") == 0) return Fault::kGarbage;
  if (std::strcmp(value, "hang") == 0) return Fault::kHang;
  if (std::strcmp(value, "false") == 0) return Fault::kFalse;
  return Fault::kNone;
}

// No case needs a break: _Exit, exit and the endless pause loop never return. The hang case
// flushes first because the process never exits normally to flush it.
void ActOnFault(Fault fault) {
  switch (fault) {
    case Fault::kCrash:
      std::_Exit(3);
    case Fault::kGarbage:
      std::fputs("\x01\x02 probe: ??? \xff\xfe\n=\n==x==\n[\n]\nsupports=\n", stdout);
      std::fflush(stdout);
      std::exit(0);
    case Fault::kHang:
      std::fputs("probing...\n", stdout);
      std::fflush(stdout);
      for (;;) pause();
    case Fault::kNone:
    case Fault::kFalse:
      break;
  }
}

}  // namespace probes
