// The AMF runtime interface as castvault speaks it: the counted interfaces,
// the typed property values, the result codes and the two entry points of
// the runtime module ("amfrt32.dll", loaded by name at run time). Declared
// from what the AMD encoder calls and nothing more; the runtime and the
// library are built against these same declarations.
//
// Ownership: every interface derived from AMFInterface is counted. Whatever
// an operation hands out through an out-parameter (AMFContext**,
// AMFSurface**, AMFData**, ...) carries one reference that the receiver
// owns; hold it in an AMFInterfacePtr_T and it is released on leaving scope.
// The factory and the trace object are the runtime's own and live as long as
// the runtime module is loaded (their counts do not end them).
//
// AMFSurfaceObserver is not counted: the runtime keeps a plain pointer to it
// for as long as the surface's data is in use, so an observer must outlive
// every surface it was given to (see AmdEncoder's input pool).
//
// Threads: a component is driven by one thread at a time; the runtime may
// release surfaces (and call their observers) on threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// The interfaces cross the module boundary between the library and the
// runtime: their type information is one per process (default visibility),
// so that checks of dynamic types agree on both sides.
#define AMF_INTERFACE_API __attribute__((visibility("default")))

namespace amf {

enum AMF_RESULT : int32_t {
  AMF_OK = 0,
  AMF_FAIL = 1,
  AMF_UNEXPECTED = 2,
  AMF_ACCESS_DENIED = 3,
  AMF_INVALID_ARG = 4,
  AMF_OUT_OF_RANGE = 5,
  AMF_OUT_OF_MEMORY = 6,
  AMF_INVALID_POINTER = 7,
  AMF_NO_INTERFACE = 8,
  AMF_NOT_IMPLEMENTED = 9,
  AMF_NOT_SUPPORTED = 10,
  AMF_NOT_FOUND = 11,
  AMF_ALREADY_INITIALIZED = 12,
  AMF_NOT_INITIALIZED = 13,
  AMF_INVALID_FORMAT = 14,
  AMF_WRONG_STATE = 15,
  AMF_EOF = 23,
  AMF_REPEAT = 24,             // no output ready yet: ask again later
  AMF_INPUT_FULL = 25,         // the input queue is full: take outputs, then submit again
  AMF_INVALID_DATA_TYPE = 30,  // a property value of the wrong kind
  AMF_NEED_MORE_INPUT = 44,    // taken; the component needs more input before output
};

enum AMF_SURFACE_FORMAT : int32_t {
  AMF_SURFACE_UNKNOWN = 0,
  AMF_SURFACE_NV12 = 1,
  AMF_SURFACE_BGRA = 3,
  AMF_SURFACE_YUV420P = 7,
};

enum AMF_DX_VERSION : int32_t {
  AMF_DX11_0 = 110,
  AMF_DX11_1 = 111,
};

// Versions as one 64-bit value: major, minor, release and build in 16 bits
// each, major highest.
constexpr uint64_t AMFMakeFullVersion(uint64_t major, uint64_t minor, uint64_t release,
                                      uint64_t build) {
  return (major << 48) | (minor << 32) | (release << 16) | build;
}
constexpr uint64_t AMF_FULL_VERSION = AMFMakeFullVersion(1, 4, 29, 0);

// The interfaces QueryInterface can be asked for.
enum class AMFInterfaceId : int32_t {
  kInterface = 0,
  kPropertyStorage,
  kData,
  kBuffer,
  kSurface,
  kCaps,
  kComponent,
  kContext,
};

class AMF_INTERFACE_API AMFInterface {
 public:
  virtual long Acquire() = 0;
  virtual long Release() = 0;
  // On AMF_OK *object holds a new reference of the asked interface.
  virtual AMF_RESULT QueryInterface(AMFInterfaceId id, void** object) = 0;

 protected:
  virtual ~AMFInterface() = default;
};

// The counted holder of an AMF interface.
template <typename T>
class AMFInterfacePtr_T {
 public:
  AMFInterfacePtr_T() = default;
  AMFInterfacePtr_T(std::nullptr_t) {}  // NOLINT: implicit, as for any smart pointer
  ~AMFInterfacePtr_T() { Release(); }
  AMFInterfacePtr_T(const AMFInterfacePtr_T& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->Acquire();
  }
  AMFInterfacePtr_T(AMFInterfacePtr_T&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  AMFInterfacePtr_T& operator=(AMFInterfacePtr_T other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  // A new reference to `object` (Acquire), or empty for null.
  static AMFInterfacePtr_T Share(T* object) {
    AMFInterfacePtr_T result;
    if (object) object->Acquire();
    result.ptr_ = object;
    return result;
  }
  // The interface `id` of `object` (QueryInterface), or empty.
  template <typename U>
  static AMFInterfacePtr_T Query(U* object, AMFInterfaceId id) {
    AMFInterfacePtr_T result;
    if (object) object->QueryInterface(id, reinterpret_cast<void**>(result.Put()));
    return result;
  }
  void Release() {
    if (ptr_) {
      T* p = ptr_;
      ptr_ = nullptr;
      p->Release();
    }
  }
  T* Detach() { return std::exchange(ptr_, nullptr); }
  T* GetPtr() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Address for an out-parameter; releases what was held.
  T** Put() {
    Release();
    return &ptr_;
  }

 private:
  T* ptr_ = nullptr;
};

struct AMFSize {
  int32_t width;
  int32_t height;
};

struct AMFRate {
  uint32_t num;
  uint32_t den;
};

enum AMF_VARIANT_TYPE : int32_t {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_SIZE = 3,
  AMF_VARIANT_RATE = 4,
  AMF_VARIANT_INTERFACE = 5,
};

// A typed property value as it crosses the interface. An interface value
// holds one reference (see AMFVariant).
struct AMFVariantStruct {
  AMF_VARIANT_TYPE type;
  union {
    bool boolValue;
    int64_t int64Value;
    AMFSize sizeValue;
    AMFRate rateValue;
    AMFInterface* pInterface;
  };
};

// AMFVariantStruct with its reference managed: copies acquire, destruction
// releases. GetProperty fills one through its address (Put()).
class AMFVariant : public AMFVariantStruct {
 public:
  AMFVariant() { Empty(); }
  explicit AMFVariant(bool value) : AMFVariantStruct() {
    type = AMF_VARIANT_BOOL;
    boolValue = value;
  }
  explicit AMFVariant(int64_t value) : AMFVariantStruct() {
    type = AMF_VARIANT_INT64;
    int64Value = value;
  }
  explicit AMFVariant(int32_t value) : AMFVariant(static_cast<int64_t>(value)) {}
  explicit AMFVariant(AMFSize value) : AMFVariantStruct() {
    type = AMF_VARIANT_SIZE;
    sizeValue = value;
  }
  explicit AMFVariant(AMFRate value) : AMFVariantStruct() {
    type = AMF_VARIANT_RATE;
    rateValue = value;
  }
  explicit AMFVariant(AMFInterface* value) : AMFVariantStruct() {
    type = AMF_VARIANT_INTERFACE;
    pInterface = value;
    if (pInterface) pInterface->Acquire();
  }
  AMFVariant(const AMFVariant& other) : AMFVariantStruct(other) {
    if (type == AMF_VARIANT_INTERFACE && pInterface) pInterface->Acquire();
  }
  AMFVariant& operator=(const AMFVariant& other) {
    if (this != &other) {
      AMFVariant copy(other);
      Clear();
      static_cast<AMFVariantStruct&>(*this) = copy;
      copy.Empty();
    }
    return *this;
  }
  ~AMFVariant() { Clear(); }

  void Clear() {
    if (type == AMF_VARIANT_INTERFACE && pInterface) pInterface->Release();
    Empty();
  }
  // For GetProperty: clears, then hands out the address.
  AMFVariantStruct* Put() {
    Clear();
    return this;
  }

 private:
  void Empty() {
    type = AMF_VARIANT_EMPTY;
    int64Value = 0;
  }
};

class AMF_INTERFACE_API AMFPropertyStorage : public AMFInterface {
 public:
  // AMF_NOT_FOUND for a name the object does not know; AMF_INVALID_DATA_TYPE
  // for a value of another kind than the property's.
  virtual AMF_RESULT SetProperty(const wchar_t* name, const AMFVariantStruct& value) = 0;
  // On AMF_OK *value holds the value (an interface with a new reference);
  // AMF_NOT_FOUND when the property was never set and has no default.
  virtual AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const = 0;
};

class AMF_INTERFACE_API AMFData : public AMFPropertyStorage {
 public:
  // Presentation time in 100 ns units.
  virtual void SetPts(int64_t pts) = 0;
  virtual int64_t GetPts() const = 0;
};

class AMF_INTERFACE_API AMFBuffer : public AMFData {
 public:
  virtual size_t GetSize() const = 0;
  virtual void* GetNative() = 0;
};

class AMFSurface;

// Told when the data of a surface it was given to is no longer used by the
// runtime, on whatever thread the runtime releases it.
class AMF_INTERFACE_API AMFSurfaceObserver {
 public:
  virtual void OnSurfaceDataRelease(AMFSurface* surface) = 0;

 protected:
  ~AMFSurfaceObserver() = default;
};

class AMF_INTERFACE_API AMFSurface : public AMFData {
 public:
  virtual AMF_SURFACE_FORMAT GetFormat() const = 0;
  virtual void AddObserver(AMFSurfaceObserver* observer) = 0;
  virtual void RemoveObserver(AMFSurfaceObserver* observer) = 0;
};

// What a component can do, as read-only properties ("BFrames", ...).
class AMF_INTERFACE_API AMFCaps : public AMFPropertyStorage {};

class AMF_INTERFACE_API AMFComponent : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) = 0;
  virtual AMF_RESULT Terminate() = 0;
  // End of stream: the inputs taken so far are finished and given out, then
  // QueryOutput answers AMF_EOF.
  virtual AMF_RESULT Drain() = 0;
  // Drops every input and output not yet given out.
  virtual AMF_RESULT Flush() = 0;
  // AMF_OK or AMF_NEED_MORE_INPUT: taken; AMF_INPUT_FULL: not taken.
  virtual AMF_RESULT SubmitInput(AMFData* data) = 0;
  // AMF_OK with *data set (or null), AMF_REPEAT with *data null while
  // nothing is ready, AMF_EOF after a drain.
  virtual AMF_RESULT QueryOutput(AMFData** data) = 0;
  virtual AMF_RESULT GetCaps(AMFCaps** caps) = 0;
};

class AMF_INTERFACE_API AMFContext : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Terminate() = 0;
  // `device`: an ID3D11Device*, or null for a device of the runtime's own.
  virtual AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) = 0;
  // `texture`: an ID3D11Texture2D* of the context's device (NV12 or BGRA).
  virtual AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface,
                                                 AMFSurfaceObserver* observer) = 0;
  // A surface over host memory the caller keeps valid until the observer is
  // told: `data` holds the planes one after another, each row `h_pitch`
  // bytes of the first plane (half of it for the chroma planes of
  // YUV420P); `v_pitch` rows of the first plane (0: `height`).
  virtual AMF_RESULT CreateSurfaceFromHostNative(AMF_SURFACE_FORMAT format, int32_t width,
                                                 int32_t height, int32_t h_pitch,
                                                 int32_t v_pitch, void* data,
                                                 AMFSurface** surface,
                                                 AMFSurfaceObserver* observer) = 0;
};

class AMF_INTERFACE_API AMFTrace : public AMFInterface {
 public:
  // A text for a result code; never null.
  virtual const wchar_t* GetResultText(AMF_RESULT result) = 0;
  // Switches a trace writer (AMF_TRACE_WRITER_*) on or off; returns the
  // earlier state.
  virtual bool EnableWriter(const wchar_t* writer, bool enable) = 0;
  virtual void TraceFlush() = 0;
};

constexpr wchar_t AMF_TRACE_WRITER_DEBUG_OUTPUT[] = L"DebugOutput";
constexpr wchar_t AMF_TRACE_WRITER_CONSOLE[] = L"Console";

class AMF_INTERFACE_API AMFFactory : public AMFInterface {
 public:
  virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
  virtual AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                                     AMFComponent** component) = 0;
  virtual AMF_RESULT GetTrace(AMFTrace** trace) = 0;
};

using AMFContextPtr = AMFInterfacePtr_T<AMFContext>;
using AMFComponentPtr = AMFInterfacePtr_T<AMFComponent>;
using AMFCapsPtr = AMFInterfacePtr_T<AMFCaps>;
using AMFDataPtr = AMFInterfacePtr_T<AMFData>;
using AMFBufferPtr = AMFInterfacePtr_T<AMFBuffer>;
using AMFSurfacePtr = AMFInterfacePtr_T<AMFSurface>;

}  // namespace amf

// The runtime module's entry points, looked up by these names.
constexpr char AMF_INIT_FUNCTION_NAME[] = "AMFInit";
constexpr char AMF_QUERY_VERSION_FUNCTION_NAME[] = "AMFQueryVersion";
extern "C" {
// The factory of a runtime that speaks `version` (or newer).
typedef amf::AMF_RESULT (*AMFInit_Fn)(uint64_t version, amf::AMFFactory** factory);
typedef amf::AMF_RESULT (*AMFQueryVersion_Fn)(uint64_t* version);
}
