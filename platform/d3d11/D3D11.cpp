// Placeholder until the software layer lands.
#include "platform/d3d11/D3D11.h"

HRESULT CreateDXGIFactory1(REFIID, void** factory) {
  if (factory) *factory = nullptr;
  return E_FAIL;
}
HRESULT D3D11CreateDevice(IDXGIAdapter*, D3D_DRIVER_TYPE, void*, UINT, const D3D_FEATURE_LEVEL*,
                          UINT, UINT, ID3D11Device** device, D3D_FEATURE_LEVEL*,
                          ID3D11DeviceContext** context) {
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  return E_FAIL;
}
namespace d3d11sw {
void SetSimulatedAdapters(const std::vector<SimulatedAdapter>&) {}
std::vector<SimulatedAdapter> GetSimulatedAdapters() { return {}; }
bool ParseSimulatedAdapters(const std::string&, std::vector<SimulatedAdapter>*) { return false; }
}  // namespace d3d11sw
