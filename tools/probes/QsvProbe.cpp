// NimbusCapture-qsv-test: the Quick Sync capability probe of a host
// installation, answering from the simulated adapters.
//
// Arguments: the LUIDs of the adapters to report, in hexadecimal. For each
// one it prints a section:
//
//   [n]
//   is_intel=true|false
//   is_dgpu=true|false
//   supports_av1=true|false
//   supports_hevc=true|false
//
// n numbers the Intel adapters 0, 1, ... in the order given (the number the
// Media SDK's hardware implementations go by: 0 the first Intel adapter);
// the other adapters follow them. Fault switch: CASTVAULT_QSV_PROBE_FAULT.
#include <cstdio>

#include "tools/probes/ProbeAdapters.h"

namespace {

constexpr uint32_t kIntelVendorId = 0x8086;

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

int main(int argc, char** argv) {
  const probes::Fault fault = probes::FaultFromEnvironment("CASTVAULT_QSV_PROBE_FAULT");
  probes::ActOnFault(fault);
  const std::vector<probes::ProbedAdapter> adapters = probes::AdaptersFromArguments(argc, argv);

  unsigned intel_count = 0;
  for (const probes::ProbedAdapter& adapter : adapters) {
    if (adapter.found && adapter.vendor_id == kIntelVendorId) ++intel_count;
  }
  unsigned next_intel = 0;
  unsigned next_other = intel_count;
  for (const probes::ProbedAdapter& adapter : adapters) {
    const bool intel = adapter.found && adapter.vendor_id == kIntelVendorId;
    const bool can_encode = intel && fault != probes::Fault::kFalse;
    std::printf("[%u]\n", intel ? next_intel++ : next_other++);
    std::printf("is_intel=%s\n", Bool(can_encode));
    std::printf("is_dgpu=%s\n", Bool(can_encode && adapter.discrete));
    // Discrete Arc adapters encode AV1; every Intel adapter encodes HEVC.
    std::printf("supports_av1=%s\n", Bool(can_encode && adapter.discrete));
    std::printf("supports_hevc=%s\n", Bool(can_encode));
  }
  return 0;
}
