// NimbusCapture-amf-test: the AMF capability probe of a host installation,
// answering from the simulated adapters.
//
// Arguments: the LUIDs of the adapters to look at, in hexadecimal. Prints
// "supports_avc=true" when one of them is an AMD adapter, "supports_avc=false"
// otherwise, after a line naming what it looked at. Fault switch:
// CASTVAULT_AMF_PROBE_FAULT.
#include <cstdio>

#include "tools/probes/ProbeAdapters.h"

int main(int argc, char** argv) {
  const probes::Fault fault = probes::FaultFromEnvironment("CASTVAULT_AMF_PROBE_FAULT");
  probes::ActOnFault(fault);
  const std::vector<probes::ProbedAdapter> adapters = probes::AdaptersFromArguments(argc, argv);
  bool amd = false;
  for (const probes::ProbedAdapter& adapter : adapters) {
    if (adapter.found && adapter.vendor_id == 0x1002) amd = true;
  }
  std::printf("adapters=%zu\n", adapters.size());
  std::printf("supports_avc=%s\n", amd && fault != probes::Fault::kFalse ? "true" : "false");
  return 0;
}
