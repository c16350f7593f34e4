// The graphics machine the demo host pretends to run on (--gpu NAME), and
// what the host learns about the library's video encoder from its log lines.
//
// A machine is a list of simulated adapters (set in this process before the
// library starts, and in CASTVAULT_SIM_ADAPTERS for child processes such as
// the capability probes) and the adapter the host renders on. Like a host on
// that machine, the demo creates its Direct3D 11 device on that adapter and
// hands it to StartEncodeCache whatever the picture kind; texture pictures
// are drawn on that device.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/d3d11/D3D11.h"

namespace demo {

struct GpuMachine {
  const char* name;
  const char* what;          // one line for --help
  const char* adapters;      // CASTVAULT_SIM_ADAPTERS text; empty for none
  const wchar_t* host_adapter;  // description of the adapter the host renders on; null: none
  const char* note;          // shown in the plan; may be empty
};

// The machine called `name`, or null.
const GpuMachine* FindGpuMachine(const std::string& name);
// "none, nvidia, ..." for error messages.
std::string GpuMachineNames();
// The --help section listing the machines.
std::string GpuMachinesHelp();

// The host's own device on its machine. Made on the control thread before the
// library starts; lives until the library is gone.
class GpuHost {
 public:
  // Sets the machine's adapters and, when it has a host adapter, creates the
  // device on it. False with *error when the device cannot be made.
  bool Prepare(const GpuMachine& machine, std::string* error);

  ID3D11Device* device() const { return device_.Get(); }
  ID3D11DeviceContext* context() const { return context_.Get(); }
  // "NVIDIA GeForce RTX 3070 (vendor 0x10DE)"; empty without a device.
  const std::string& adapter_name() const { return adapter_name_; }

 private:
  d3d11sw::ComPtr<ID3D11Device> device_;
  d3d11sw::ComPtr<ID3D11DeviceContext> context_;
  std::string adapter_name_;
};

// Follows the library's encoder selection through its log lines (the lines
// of the fallback chain) and tells which encoder was opened last.
//
// Thread-safe: log lines arrive on the library's threads.
class EncoderChain {
 public:
  void OnLog(const std::string& text);
  // The encoders tried, in order ("NVIDIA NVENC on Direct3D 11", "x264").
  std::vector<std::string> Steps() const;
  // The last one: the encoder that wrote the files; empty when no chain line
  // was seen.
  std::string Final() const;
  // How the last one takes its pictures ("shared-copy mode", "system-memory
  // session"), from the encoder's own lines; empty when it said nothing.
  std::string FinalMode() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;  // guarded by mutex_
  std::string mode_;                // of the last step; guarded by mutex_
};

}  // namespace demo
