// A host linked against libcastvault.so through the installed headers only:
// it makes its device on the software Direct3D 11 layer, as a host on a GPU
// machine does, and hands it to the library. Any report of the Direct3D 11
// layer fails it: counted before it returns, and at its exit for those made
// later.
#include <castvault/RecordManager.h>
#include <platform/d3d11/D3D11.h>
#include <platform/d3d11/Reports.h>

#include <cstdio>
#include <string>

int main() {
  d3d11sw::FailProcessOnReports();
  d3d11sw::SimulatedAdapterList adapters;
  if (!d3d11sw::ParseSimulatedAdapters("vendor=0x10DE,device=0x2484,name=NVIDIA GeForce RTX 3070",
                                       &adapters)) {
    return 3;
  }
  d3d11sw::SetSimulatedAdapterList(adapters);
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 0,
                               &device, nullptr, &context))) {
    return 4;
  }

  RecordManager* manager = CreateRecordManager();
  if (!manager) return 1;
  int lines = 0;
  bool nvidia = false;
  manager->m_logCallback = [&](int level, std::string text) {
    ++lines;
    if (text.find("getEncmode-------Nvidia") != std::string::npos) nvidia = true;
    std::printf("[%d] %s\n", level, text.c_str());
  };
  manager->Log(3, "embedded host says %s", "hello");
  manager->StartEncodeCache(device, context, R"({"width":320,"height":240,"fps":30,"vbr":500000})", nullptr);
  manager->StopEncodeCache();
  delete manager;
  context->Release();
  device->Release();
  if (!nvidia) return 5;  // the library saw the host's adapter
  const uint64_t reports = d3d11sw::GetTotalReportCount();
  std::printf("layer reports: %llu\n", static_cast<unsigned long long>(reports));
  if (reports != 0) return 6;
  return lines >= 1 ? 0 : 2;
}
