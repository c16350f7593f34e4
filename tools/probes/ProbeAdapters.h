// What the two capability probes share: the adapters named on the command
// line, looked up in the simulated adapters of the Direct3D 11 layer, and the
// fault switch read from the environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probes {

struct ProbedAdapter {
  uint64_t luid = 0;
  bool found = false;  // an adapter with this LUID exists
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  bool discrete = false;  // a non-local video memory budget is reported
};

// One entry per LUID argument (lower-case or upper-case hexadecimal, no
// prefix), in the order given. An argument that is no number is skipped.
std::vector<ProbedAdapter> AdaptersFromArguments(int argc, char** argv);

enum class Fault {
  kNone,
  kCrash,    // prints nothing and exits with status 3
  kGarbage,  // prints text of no known form
  kHang,     // prints one line, then never ends (output kept open)
  kFalse,    // answers that nothing can encode
};

// Reads the variable `name`: "crash", "garbage", "hang" or "false"; anything
// else (or unset) is kNone.
Fault FaultFromEnvironment(const char* name);

// Carries out kCrash, kGarbage and kHang (never returns for them).
void ActOnFault(Fault fault);

}  // namespace probes
