// Reference counting and interface hand-out shared by the objects of the
// software layer. Internal to libcastvault_d3d11.so.
#pragma once

#include <atomic>

#include "platform/d3d11/D3D11.h"

namespace d3d11sw {

// Gives `object` to an out-parameter with a new reference.
template <typename Interface>
HRESULT Hand(Interface* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

inline HRESULT NoInterface(void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}

// Atomic reference counting for an object implementing `Interfaces`; the
// object deletes itself when the count reaches zero.
template <typename... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  UINT AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  UINT Release() override {
    const UINT left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<UINT> refs_{1};
};

}  // namespace d3d11sw
