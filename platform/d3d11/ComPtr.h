// d3d11sw::ComPtr: the counted reference that holds every interface of the
// software Direct3D 11 layer (and of any COM-style interface with AddRef and
// Release). It lives in the layer's namespace so that vendor declarations of
// a ComPtr of their own cannot clash with it; users bring it in with
// `using d3d11sw::ComPtr;` inside their own namespace.
//
// A call through a null reference (operator-> on an empty ComPtr) throws
// std::runtime_error("null com ptr") instead of crashing: the library's code
// calls through a reference only after it checked the creation or query that
// filled it, so the exception marks a programming error that the caller can
// still report. Get() never throws.
//
// Not thread-safe itself, like any smart pointer: one ComPtr object is used
// by one thread at a time; the reference count it drives is atomic.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace d3d11sw {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT: implicit, as for any smart pointer
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // A new reference to `object` (AddRef), or empty for null.
  static ComPtr Share(T* object) {
    ComPtr result;
    if (object) object->AddRef();
    result.ptr_ = object;
    return result;
  }
  // Takes over a reference the caller owns (no AddRef).
  void Attach(T* object) {
    Reset();
    ptr_ = object;
  }
  // Gives up the held reference without releasing it.
  T* Detach() {
    T* object = ptr_;
    ptr_ = nullptr;
    return object;
  }

  void Reset() {
    if (ptr_) {
      T* p = ptr_;
      ptr_ = nullptr;
      p->Release();
    }
  }
  T* Get() const { return ptr_; }
  // Throws std::runtime_error("null com ptr") when empty.
  T* operator->() const {
    if (!ptr_) throw std::runtime_error("null com ptr");
    return ptr_;
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Address for an out-parameter; releases what was held.
  T** Put() {
    Reset();
    return &ptr_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

 private:
  T* ptr_ = nullptr;
};

}  // namespace d3d11sw
