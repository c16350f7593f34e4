/*
 * Holds the selectable machines and the tables of log-line prefixes, and acts on both.
 * FindGpuMachine resolves a name. GpuHost::Prepare then installs that machine's adapters and, if
 * it has a host adapter, opens a Direct3D 11 device on it. EncoderChain::OnLog matches each
 * library log line against the constant tables. Chain lines record a new encoder step, mode lines
 * describe how the current step takes pictures, and an upload line adds to that description.
 */
#include "Gpu.h"
#include "StandIns.h"

#include <cstdlib>

#include "Text.h"

namespace demo {
namespace {

// Read by child processes; Prepare overwrites any value already in the environment.
constexpr char kSimAdaptersVariable[] = "CASTVAULT_SIM_ADAPTERS";

// Real DXGI lists the Microsoft Basic Render Driver after the hardware
// adapters; so do these machines.
const GpuMachine kMachines[] = {
    {"none", "no graphics adapter: the host passes no device (the default)", "", nullptr, ""},
    {"nvidia", "laptop: Intel Iris Xe, and an NVIDIA GeForce RTX 3070 the host renders on",
     "vendor=0x8086,device=0x9A49,name=Intel(R) Iris(R) Xe Graphics;"
     "vendor=0x10DE,device=0x2484,name=NVIDIA GeForce RTX 3070,vram=8589934592;"
     "vendor=0x1414,device=0x8C",
     L"NVIDIA GeForce RTX 3070", ""},
    {"nvidia-old-driver",
     "desktop: an NVIDIA GeForce GTX 1060 whose driver predates the encode API needed",
     "vendor=0x10DE,device=0x1C03,name=NVIDIA GeForce GTX 1060 6GB,vram=6442450944;"
     "vendor=0x1414,device=0x8C",
     L"NVIDIA GeForce GTX 1060 6GB",
     "its NVENC runtime reports version 0x9F, older than the 10.0 the Direct3D 11 encoder needs: "
     "memory pictures are encoded through CUDA"},
    {"intel", "laptop: Intel UHD Graphics 620 only",
     "vendor=0x8086,device=0x5917,name=Intel(R) UHD Graphics 620;vendor=0x1414,device=0x8C",
     L"Intel(R) UHD Graphics 620", ""},
    {"intel-dgpu",
     "desktop: Intel UHD Graphics 770 and a discrete Intel Arc A770 the host renders on",
     "vendor=0x8086,device=0x4680,name=Intel(R) UHD Graphics 770;"
     "vendor=0x8086,device=0x56A0,name=Intel(R) Arc(TM) A770 Graphics,vram=17179869184,"
     "budget=8589934592;"
     "vendor=0x1414,device=0x8C",
     L"Intel(R) Arc(TM) A770 Graphics", ""},
    {"amd", "desktop: an AMD Radeon RX 6800 XT",
     "vendor=0x1002,device=0x73BF,name=AMD Radeon RX 6800 XT,vram=17179869184;"
     "vendor=0x1414,device=0x8C",
     L"AMD Radeon RX 6800 XT", ""},
};

// Maps the start of a log line to the text reported for it; both tables below use it.
struct ChainLine {
  const char* prefix;   // the start of the library's log line
  const char* encoder;  // what the line starts (or falls back to)
};

// The log lines of the encoder selection and what each one means.
const ChainLine kChainLines[] = {
    {"Start Software Encoder", "x264 (software)"},
    {"Start D3D11 NVidia Hardware H264 Encoder", "NVIDIA NVENC on Direct3D 11"},
    {"D3D11 VER FAILED.Try to Start NVidia Hardware H264 Encoder",
     "NVIDIA NVENC through CUDA (memory pictures)"},
    {"Start Intel H264 Encoder", "Intel Quick Sync on Direct3D 11"},
    {"INTLE D3D11 ENCODE FAILED.Try to Start X264 Encoder", "x264 (software)"},
    {"Start AMD Hardware H264 Encoder", "AMD AMF on Direct3D 11"},
    {"AMD D3D11 ENCODE FAILED,Try use CPU YUV420P", "AMD AMF (memory pictures)"},
    {"AMD ENCODE FAILED.Try to Start X264 Encoder", "x264 (software)"},
    {"Init: Not Support hardware enc, switch to x264 software enc one", "x264 (software)"},
};

// The lines in which an opened encoder says how it takes the host's pictures.
const ChainLine kModeLines[] = {
    {"NvEncoderD3D11Wrapper::InitD3D11 Use SharedCopy Mode",
     "shared-copy mode: the host's texture copied by its shared handle"},
    {"AMDHWEncoder::InitD3D11 Use SharedCopy Mode",
     "shared-copy mode: the host's texture copied by its shared handle"},
    {"EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:0",
     "system-memory session: textures converted to NV12 and read back"},
    {"EncodeCommon::IntelEncoder::StartEncode UseSharedCopy:1",
     "video-memory session on a shared NV12 texture"},
};

}  // namespace

// Exact match against the table; callers get null for an unknown name.
const GpuMachine* FindGpuMachine(const std::string& name) {
  for (const GpuMachine& machine : kMachines) {
    if (name == machine.name) return &machine;
  }
  return nullptr;
}

std::string GpuMachineNames() {
  std::string names;
  // Table order; the separator goes only between names.
  for (const GpuMachine& machine : kMachines) {
    if (!names.empty()) names += ", ";
    names += machine.name;
  }
  return names;
}

std::string GpuMachinesHelp() {
  std::string text =
      "\nMachines for --gpu (simulated adapters, with the stand-in GPU runtimes of bin/standins\n"
      "over x264: NVENC and the CUDA driver for the NVIDIA machines, a Media SDK runtime for\n"
      "Intel, the AMF runtime for AMD):\n";
  for (const GpuMachine& machine : kMachines) {
    // Names are padded to 18 columns so the descriptions line up.
    text += Format("  %-18s %s\n", machine.name, machine.what);
  }
  return text;
}

// Parsing comes first, so a bad list changes nothing in the process. The list, the variable and
// the runtimes are all set before any device is made.
bool GpuHost::Prepare(const GpuMachine& machine, std::string* error) {
  d3d11sw::SimulatedAdapterList list;
  std::string parse_error;
  if (!d3d11sw::ParseSimulatedAdapters(machine.adapters, &list, &parse_error)) {
    *error = Format("--gpu %s: bad adapter list (%s)", machine.name, parse_error.c_str());
    return false;
  }
  // Set before the library starts: it and the probes it runs see the same
  // machine.
  d3d11sw::SetSimulatedAdapterList(list);
  setenv(kSimAdaptersVariable, machine.adapters, 1);
  LoadStandInRuntimes();
  // Machines without a host adapter succeed with no device and an empty adapter_name_.
  if (!machine.host_adapter) return true;

  d3d11sw::ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()))) {
    *error = "cannot create a DXGI factory";
    return false;
  }
  // Enumeration ends when EnumAdapters fails past the last index. Adapters whose description
  // cannot be read or differs are skipped.
  for (UINT index = 0;; ++index) {
    d3d11sw::ComPtr<IDXGIAdapter> adapter;
    if (FAILED(factory->EnumAdapters(index, adapter.Put()))) break;
    DXGI_ADAPTER_DESC desc{};
    // Exact wide-string comparison with the machine's host_adapter.
    if (FAILED(adapter->GetDesc(&desc)) || std::wstring(desc.Description) != machine.host_adapter) {
      continue;
    }
    // Exactly one feature level is requested. With an explicit adapter, Direct3D 11 requires the
    // UNKNOWN driver type.
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    const HRESULT hr =
        D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
                          D3D11_SDK_VERSION, device_.Put(), nullptr, context_.Put());
    if (FAILED(hr)) {
      *error = Format("cannot create a Direct3D 11 device on %s (0x%08X)",
                      WideToUtf8(desc.Description).c_str(), static_cast<unsigned>(hr));
      return false;
    }
    // Set only after the device exists, so its emptiness tells there is no device.
    adapter_name_ =
        Format("%s (vendor 0x%04X)", WideToUtf8(desc.Description).c_str(), desc.VendorId);
    return true;
  }
  *error = Format("--gpu %s: its host adapter is not in its list", machine.name);
  return false;
}

// rfind with position 0 tests only for a prefix. The lock is taken only on a match, since the
// tables are constant.
void EncoderChain::OnLog(const std::string& text) {
  for (const ChainLine& line : kChainLines) {
    if (text.rfind(line.prefix, 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(line.encoder);
      // A new step clears the mode, because the mode belonged to the encoder opened before. After
      // a fallback, Steps holds both encoders and Final returns the second.
      mode_.clear();
      return;
    }
  }
  for (const ChainLine& line : kModeLines) {
    if (text.rfind(line.prefix, 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Replaces any earlier mode of the same step.
      mode_ = line.encoder;
      return;
    }
  }
  // Memory pictures for an encoder that takes textures.
  if (text.rfind("castvault::VideoEncodeThread::WriteVideoFrame memory pictures are uploaded", 0) ==
      0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appended with "; " so it combines with a mode line of the same step.
    mode_ += std::string(mode_.empty() ? "" : "; ") +
             "memory pictures uploaded by the library into a texture of its own";
  }
}

std::string EncoderChain::FinalMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

std::vector<std::string> EncoderChain::Steps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return steps_;
}

std::string EncoderChain::Final() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return steps_.empty() ? std::string() : steps_.back();
}

}  // namespace demo
