/*
 * Drives hardware H.264 encoding through CUDA and the hardware encoder wrapper. Init builds the
 * encoder settings, then InitCommon creates a CUDA context, loads a PTX kernel, creates the
 * encoder and allocates a ring of encode buffers. The caller fills pinned host Y, U and V planes
 * (GetInputPlanes). Encode uploads them, interleaves U and V into an NV12 surface on the device
 * and submits the picture. Output is collected from the oldest pending buffer only when the ring
 * is full, or later by Drain. SPS and PPS are removed from each output and kept for GetHeaders.
 */
#include "NvEncoder/CNvEncoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "media/MakeFramePacket.h"
#include "media/LogLine.h"
#include "platform/Platform.h"

namespace castvault {
namespace {

// The PTX file is read from the host executable's directory, and the kernel is looked up by this
// name in the loaded module.
constexpr char kKernelFile[] = "preproc32_lowlat.ptx";
constexpr char kKernelName[] = "InterleaveUV";
// Sequence parameters larger than this buffer are ignored; GetHeaders checks the written size
// against it.
constexpr int kSequenceParamsBytes = 2048;
constexpr int kJitLogBytes = 1024;
// Values for the JIT options: the size of the info-log buffer and a cap on registers per thread.
constexpr int kJitMaxRegisters = 32;
// How long a picture's completion event is waited for (asynchronous mode).
// A picture not done by then means a device that stopped answering: the
// encoder counts as lost and no later event is waited for.
constexpr int kPictureWaitMs = 1000;
// Thread-block size of the interleave kernel. The grid is rounded up to cover the chroma plane:
// 960x540 chroma gives 30 x 34 blocks.
constexpr uint32_t kBlockX = 32;
constexpr uint32_t kBlockY = 16;

// Runs a CUDA call of the upload or the buffers; a failure logs the call and
// its code (level 1, through m_logFunction and m_logUser of the scope) and
// makes the expression false.
#define CUDA_CALL_OK(call)                                                                 \
  ([&]() {                                                                                 \
    const CUresult cuda_result = (call);                                                   \
    if (cuda_result != CUDA_SUCCESS) {                                                     \
      LogLine(m_logFunction, m_logUser, 1, "%s has returned CUDA error %d", #call,          \
              static_cast<int>(cuda_result));                                              \
      return false;                                                                        \
    }                                                                                      \
    return true;                                                                           \
  }())

// The context current on this thread for a scope.
class ContextScope {
 public:
  ContextScope(const EncodeCommon::CudaDriver& cuda, CUcontext context,
               EncodeCommon::LogFunction log, void* log_user)
      : cuda_(cuda), m_logFunction(log), m_logUser(log_user) {
    // A null context pushes nothing. A failed push is logged and leaves ok() false, so the
    // destructor pops nothing.
    pushed_ = context && CUDA_CALL_OK(cuda_.cuCtxPushCurrent(context));
  }
  // Pops only what this scope pushed, so the context that was current on the thread before becomes
  // current again.
  ~ContextScope() {
    if (pushed_) CUDA_CALL_OK(cuda_.cuCtxPopCurrent(nullptr));
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  bool ok() const { return pushed_; }

 private:
  const EncodeCommon::CudaDriver& cuda_;
  EncodeCommon::LogFunction m_logFunction;
  void* m_logUser;
  bool pushed_ = false;
};

// The next Annex-B start code at or after `from`: its position and length
// (3 or 4); `size` when there is none.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from, size_t* length) {
  // Looks for 00 00 01. A zero just before it, at or after `from`, makes a 4-byte code: for 00 00
  // 00 01 65 searched from 0, the result is position 0 with length 4.
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0) {
      if (data[i + 2] == 1) {
        *length = (i > from && data[i - 1] == 0) ? 4 : 3;
        return (*length == 4) ? i - 1 : i;
      }
    }
  }
  *length = 0;
  // When no start code is found, the result is `size` with length 0.
  return size;
}

}  // namespace

// The log function and its user value are passed both to the hardware wrapper and to the CUDA
// driver loader.
CNvEncoder::CNvEncoder(EncodeCommon::LogFunction log, void* log_user)
    : m_logFunction(log), m_logUser(log_user), m_pNvHWEncoder(new CNvHWEncoder()) {
  m_pNvHWEncoder->SetLog(log, log_user);
  m_cuda.SetLog(log, log_user);
}

CNvEncoder::~CNvEncoder() { Destory(); }

void CNvEncoder::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(m_logFunction, m_logUser, 1, format, args);
  va_end(args);
}

int CNvEncoder::Init(int width, int height, int fps, int gop, int qmin, int qmax, int bitrate,
                     int profile, int reserved) {
  // A second Init is refused while the encoder is open or a context still exists; Destory clears
  // both.
  if (m_bInitialized || m_cuContext) return -1;  // open already
  // NV12 chroma is half the size in each direction, so odd dimensions are refused: a width of 1921
  // gives -1.
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return -1;
  EncodeConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate = bitrate;
  config.vbvMaxBitrate = bitrate;
  config.vbvSize = 0;
  // Constant bitrate, with the VBV maximum equal to the target bitrate.
  config.rcMode = NV_ENC_PARAMS_RC_CBR;
  config.qp = 28;
  config.minQP = qmin;
  config.maxQP = qmax;
  config.i_quant_factor = -0.8f;
  config.b_quant_factor = 1.25f;
  config.i_quant_offset = 0.f;
  config.b_quant_offset = 1.25f;
  // The name "hp" is turned into a preset GUID in InitCommon.
  config.presetName = "hp";
  config.codec = 0;
  config.gopLength = gop;
  config.numB = 0;
  config.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  config.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  config.deviceID = 0;
  config.inputFormat = NV_ENC_BUFFER_FORMAT_NV12;
  config.endFrameIdx = 2147483647;
  m_stEncoderConfig = config;
  m_width = width;
  m_height = height;
  // The low byte of `reserved` selects low-latency mode with 3 buffers. For example, 0x100 has a
  // low byte of 0, so the buffer count is taken from the picture size.
  return InitCommon((reserved & 0xFF) != 0, 3);
}

int CNvEncoder::InitCommon(bool low_latency, int buffer_hint) {
  EncodeConfig& config = m_stEncoderConfig;
  // If InitCuda fails, there is nothing to undo here, because InitCuda destroys its own context on
  // its later failures.
  if (config.deviceType == NV_ENC_DEVICE_TYPE_CUDA && !InitCuda(config.deviceID)) {
    Log("Failed to initialize CUDA");
    return -1;
  }
  // From here on, a failed step undoes everything before it.
  auto fail = [this]() {
    ReleaseIOBuffers();
    m_pNvHWEncoder->DestroyEncoder();
    DestroyCuda();
    return -1;
  };
  if (m_pNvHWEncoder->Initialize(m_cuContext, NV_ENC_DEVICE_TYPE_CUDA) != NV_ENC_SUCCESS) {
    Log("Failed to initialize m_pNvHWEncoder");
    return fail();
  }
  config.presetGUID = m_pNvHWEncoder->GetPresetGUID(config.presetName);
  if (m_pNvHWEncoder->CreateEncoder(&config) != NV_ENC_SUCCESS) {
    Log("Failed to create encoder");
    return fail();
  }
  // A maximum size of 0 left after CreateEncoder falls back to the picture size.
  if (config.maxWidth == 0) config.maxWidth = config.width;
  if (config.maxHeight == 0) config.maxHeight = config.height;

  if (low_latency) {
    m_uEncodeBufferCount = buffer_hint;
  } else if (config.numB > 0) {
    m_uEncodeBufferCount = config.numB + 4;
  } else {
    // The buffer count comes from the macroblock count. 1280x720 has 3600 macroblocks and gets 32
    // buffers; 1920x1080 has 8160 and gets 16; 3840x2160 has 32400 and gets 8.
    const int macroblocks = ((config.width + 15) / 16) * ((config.height + 15) / 16);
    m_uEncodeBufferCount = macroblocks >= 32768   ? 4
                           : macroblocks >= 16384 ? 8
                           : macroblocks >= 8160  ? 16
                                                  : 32;
  }
  if (!AllocateIOBuffers(config.width, config.height)) {
    Log("Failed to AllocateIOBuffers");
    return fail();
  }
  // The counters are reset, so the first picture without an explicit number gets index 0.
  m_frameCounter = 0;
  m_frameIndex = 0;
  m_bInitialized = true;
  return 0;
}

// Lost means either a picture event timed out (CollectOldest) or the hardware wrapper reports the
// encoder lost.
bool CNvEncoder::IsLost() const {
  return m_bEventsStalled || (m_pNvHWEncoder && m_pNvHWEncoder->lost());
}

bool CNvEncoder::InitCuda(int device_index) {
  CUresult result = m_cuda.Load();
  if (result != CUDA_SUCCESS) {
    Log("cuInit error:0x%x\n", static_cast<unsigned>(result));
    return false;
  }
  int count = 0;
  result = m_cuda.cuDeviceGetCount(&count);
  if (result != CUDA_SUCCESS) {
    Log("cuDeviceGetCount error:0x%x\n", static_cast<unsigned>(result));
    return false;
  }
  // A negative index means device 0. With no devices, count - 1 is -1, so even device 0 is
  // refused.
  if (device_index < 0) device_index = 0;
  if (device_index > count - 1) {
    Log("Invalid Device Id = %d\n", device_index);
    return false;
  }
  CUdevice device = 0;
  result = m_cuda.cuDeviceGet(&device, device_index);
  if (result != CUDA_SUCCESS) {
    Log("cuDeviceGet error:0x%x\n", static_cast<unsigned>(result));
    return false;
  }
  int major = 0, minor = 0;
  result = m_cuda.cuDeviceComputeCapability(&major, &minor, device);
  if (result != CUDA_SUCCESS) {
    Log("cuDeviceComputeCapability error:0x%x\n", static_cast<unsigned>(result));
    return false;
  }
  // The compute capability is packed as major * 16 + minor, with 3.0 (0x30) as the minimum: a 2.1
  // device gives 0x21 and is refused.
  if (((major << 4) + minor) < 0x30) {
    Log("GPU %d does not have NVENC capabilities exiting\n", device_index);
    return false;
  }
  CUcontext context = nullptr;
  result = m_cuda.cuCtxCreate(&context, 0, device);
  if (result != CUDA_SUCCESS) {
    Log("cuCtxCreate error:0x%x\n", static_cast<unsigned>(result));
    return false;
  }
  // cuCtxCreate makes the new context current, which the module load below needs. The pop at the
  // end leaves the thread without it; later work pushes it through ContextScope.
  m_cuContext = context;  // current on this thread until the pop below

  const std::string path = platform::HostExecutableDir() + "/" + kKernelFile;
  std::string ptx;
  if (!platform::ReadWholeFile(path, &ptx)) {
    Log("Unable to read ptx file %s\n", path.c_str());
    DestroyCuda();
    return false;
  }
  char jit_log[kJitLogBytes] = {};
  CUjit_option options[3] = {CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES, CU_JIT_INFO_LOG_BUFFER,
                             CU_JIT_MAX_REGISTERS};
  // The CUDA driver takes the JIT option values as pointer-sized integers in the void* array,
  // except the log buffer itself, which is passed as a pointer.
  void* values[3] = {reinterpret_cast<void*>(static_cast<uintptr_t>(kJitLogBytes)), jit_log,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(kJitMaxRegisters))};
  result = m_cuda.cuModuleLoadDataEx(&m_cuModule, ptx.c_str(), 3, options, values);
  if (result != CUDA_SUCCESS) {
    m_cuModule = nullptr;
    Log("cuModuleLoadDataEx error:0x%x\n", static_cast<unsigned>(result));
    DestroyCuda();
    return false;
  }
  result = m_cuda.cuModuleGetFunction(&m_cuInterleaveUVFunction, m_cuModule, kKernelName);
  if (result != CUDA_SUCCESS) {
    m_cuInterleaveUVFunction = nullptr;
    Log("cuModuleGetFunction error:0x%x\n", static_cast<unsigned>(result));
    DestroyCuda();
    return false;
  }
  // If the pop fails, the whole context is destroyed, so a false result never leaves a context
  // behind.
  result = m_cuda.cuCtxPopCurrent(nullptr);
  if (result != CUDA_SUCCESS) {
    Log("cuCtxPopCurrent error:0x%x\n", static_cast<unsigned>(result));
    DestroyCuda();
    return false;
  }
  return true;
}

// Destroying the context frees the module and every allocation made in it. The handles are
// cleared, so a second call does nothing.
void CNvEncoder::DestroyCuda() {
  if (!m_cuContext) return;
  // The module and every allocation go with the context.
  const CUresult result = m_cuda.cuCtxDestroy(m_cuContext);
  if (result != CUDA_SUCCESS) Log("cuCtxDestroy error:0x%x\n", static_cast<unsigned>(result));
  m_cuContext = nullptr;
  m_cuModule = nullptr;
  m_cuInterleaveUVFunction = nullptr;
}

bool CNvEncoder::AllocateIOBuffers(int width, int height) {
  ContextScope scope(m_cuda, m_cuContext, m_logFunction, m_logUser);
  if (!scope.ok()) return false;
  // The Y plane is width * height bytes and U and V are a quarter of that each: 1920x1080 gives
  // 2073600 and 518400 bytes.
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = luma / 4;
  void* host[3] = {nullptr, nullptr, nullptr};
  // Two device staging planes receive U and V before they are interleaved. The three host planes
  // are page-locked memory that the caller fills.
  bool ok = CUDA_CALL_OK(m_cuda.cuMemAlloc(&m_ChromaDevPtr[0], chroma)) &&
            CUDA_CALL_OK(m_cuda.cuMemAlloc(&m_ChromaDevPtr[1], chroma));
  ok = ok && CUDA_CALL_OK(m_cuda.cuMemAllocHost(&host[0], luma));
  m_yuv[0] = static_cast<uint8_t*>(host[0]);
  ok = ok && CUDA_CALL_OK(m_cuda.cuMemAllocHost(&host[1], chroma));
  m_yuv[1] = static_cast<uint8_t*>(host[1]);
  ok = ok && CUDA_CALL_OK(m_cuda.cuMemAllocHost(&host[2], chroma));
  m_yuv[2] = static_cast<uint8_t*>(host[2]);
  // Partial allocations are left in place; the fail path in InitCommon releases them.
  if (!ok) return false;

  m_stEncodeBuffer.assign(static_cast<size_t>(m_uEncodeBufferCount), EncodeBuffer{});
  // Each NV12 surface has the luma rows plus half as many interleaved UV rows: 1080 becomes 1620.
  const size_t rows = static_cast<size_t>(height) * 3 / 2;
  for (EncodeBuffer& buffer : m_stEncodeBuffer) {
    if (!CUDA_CALL_OK(m_cuda.cuMemAllocPitch(&buffer.nv12, &buffer.nv12_pitch,
                                             static_cast<size_t>(width), rows, 16)) ||
        !CUDA_CALL_OK(m_cuda.cuMemAllocPitch(&buffer.nv12_spare, &buffer.nv12_spare_pitch,
                                             static_cast<size_t>(width), rows, 16))) {
      return false;
    }
    if (m_pNvHWEncoder->RegisterCudaSurface(buffer.nv12, static_cast<uint32_t>(width),
                                            static_cast<uint32_t>(height),
                                            static_cast<uint32_t>(buffer.nv12_pitch),
                                            &buffer.registered) != NV_ENC_SUCCESS) {
      buffer.registered = nullptr;
      return false;
    }
    if (m_pNvHWEncoder->CreateBitstreamBuffer(&buffer.bitstream) != NV_ENC_SUCCESS) {
      buffer.bitstream = nullptr;
      return false;
    }
    // In asynchronous mode each slot gets an auto-reset event registered with the encoder, which
    // CollectOldest waits on for that slot's picture.
    if (m_pNvHWEncoder->async()) {
      buffer.event = new platform::Event(/*manual_reset=*/false, /*initially_set=*/false);
      if (m_pNvHWEncoder->RegisterAsyncEvent(buffer.event) != NV_ENC_SUCCESS) return false;
    }
  }
  if (m_pNvHWEncoder->async()) {
    // A separate event for the end-of-stream request of Drain and FlushEncoder.
    m_eosEvent = new platform::Event(/*manual_reset=*/false, /*initially_set=*/false);
    if (m_pNvHWEncoder->RegisterAsyncEvent(m_eosEvent) != NV_ENC_SUCCESS) return false;
  }
  // The ring starts empty: nothing pending, and the next picture goes into slot 0.
  m_nPendingCount = 0;
  m_nNextPending = 0;
  m_nNextFree = 0;
  return true;
}

// Handles of the encoder are released even when the context cannot be pushed; CUDA memory is freed
// only when it can.
void CNvEncoder::ReleaseIOBuffers() {
  ContextScope scope(m_cuda, m_cuContext, m_logFunction, m_logUser);
  for (EncodeBuffer& buffer : m_stEncodeBuffer) {
    if (buffer.mapped) m_pNvHWEncoder->UnmapInput(buffer.mapped);
    if (buffer.registered) m_pNvHWEncoder->UnregisterResource(buffer.registered);
    if (buffer.bitstream) m_pNvHWEncoder->DestroyBitstreamBuffer(buffer.bitstream);
    if (buffer.event) {
      m_pNvHWEncoder->UnregisterAsyncEvent(buffer.event);
      delete static_cast<platform::Event*>(buffer.event);
    }
    if (scope.ok()) {
      if (buffer.nv12) CUDA_CALL_OK(m_cuda.cuMemFree(buffer.nv12));
      if (buffer.nv12_spare) CUDA_CALL_OK(m_cuda.cuMemFree(buffer.nv12_spare));
    }
  }
  m_stEncodeBuffer.clear();
  if (m_eosEvent) {
    m_pNvHWEncoder->UnregisterAsyncEvent(m_eosEvent);
    delete static_cast<platform::Event*>(m_eosEvent);
    m_eosEvent = nullptr;
  }
  if (scope.ok()) {
    for (CUdeviceptr& chroma : m_ChromaDevPtr) {
      if (chroma) CUDA_CALL_OK(m_cuda.cuMemFree(chroma));
    }
    for (uint8_t*& plane : m_yuv) {
      if (plane) CUDA_CALL_OK(m_cuda.cuMemFreeHost(plane));
    }
  }
  // Whatever could not be freed here goes with the context.
  m_ChromaDevPtr[0] = m_ChromaDevPtr[1] = 0;
  m_yuv[0] = m_yuv[1] = m_yuv[2] = nullptr;
  m_uEncodeBufferCount = 0;
  m_nPendingCount = m_nNextPending = m_nNextFree = 0;
}

// The Y plane is copied from the tightly packed host plane (stride m_width) into the pitched
// device surface. U and V go to the staging planes, and the kernel interleaves them into the UV
// part of the same surface.
bool CNvEncoder::ConvertYUVToNV12(EncodeBuffer* buffer) {
  ContextScope scope(m_cuda, m_cuContext, m_logFunction, m_logUser);
  if (!scope.ok()) return false;
  const size_t chroma = static_cast<size_t>(m_width) * m_height / 4;
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = CU_MEMORYTYPE_HOST;
  copy.srcHost = m_yuv[0];
  copy.srcPitch = static_cast<size_t>(m_width);
  copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.dstDevice = buffer->nv12;
  copy.dstPitch = buffer->nv12_pitch;
  copy.WidthInBytes = static_cast<size_t>(m_width);
  copy.Height = static_cast<size_t>(m_height);
  if (!CUDA_CALL_OK(m_cuda.cuMemcpy2D(&copy)) ||
      !CUDA_CALL_OK(m_cuda.cuMemcpyHtoD(m_ChromaDevPtr[0], m_yuv[1], chroma)) ||
      !CUDA_CALL_OK(m_cuda.cuMemcpyHtoD(m_ChromaDevPtr[1], m_yuv[2], chroma))) {
    return false;
  }
  CUdeviceptr u = m_ChromaDevPtr[0];
  CUdeviceptr v = m_ChromaDevPtr[1];
  // The UV plane starts after `height` rows of the surface pitch.
  CUdeviceptr uv = buffer->nv12 + buffer->nv12_pitch * static_cast<size_t>(m_height);
  int chroma_width = m_width / 2;
  int chroma_height = m_height / 2;
  // The row stride of the host and staging U and V planes: half the width, with no padding.
  int chroma_pitch = m_width / 2;
  int uv_pitch = static_cast<int>(buffer->nv12_pitch);
  // The order of these arguments has to match the kernel's parameter list.
  void* args[] = {&u, &v, &uv, &chroma_width, &chroma_height, &chroma_pitch, &uv_pitch};
  const unsigned grid_x = (static_cast<unsigned>(chroma_width) + kBlockX - 1) / kBlockX;
  const unsigned grid_y = (static_cast<unsigned>(chroma_height) + kBlockY - 1) / kBlockY;
  if (!CUDA_CALL_OK(m_cuda.cuLaunchKernel(m_cuInterleaveUVFunction, grid_x, grid_y, 1, kBlockX,
                                          kBlockY, 1, 0, nullptr, args, nullptr))) {
    return false;
  }
  // A fault of the kernel shows on the stream; NOT_READY is only "still
  // running".
  const CUresult stream = m_cuda.cuStreamQuery(nullptr);
  if (stream != CUDA_SUCCESS && stream != CUDA_ERROR_NOT_READY) {
    Log("cuStreamQuery has returned CUDA error %d", static_cast<int>(stream));
    return false;
  }
  return true;
}

bool CNvEncoder::CollectOldest() {
  if (m_nPendingCount == 0) return false;
  EncodeBuffer& buffer = m_stEncodeBuffer[static_cast<size_t>(m_nNextPending)];
  // Asynchronous mode: the runtime signals the picture's event when it is
  // done. An event that does not come (a device that stopped answering) is
  // waited for a bounded time; the picture's output is then not asked for.
  const bool done = !buffer.event || static_cast<platform::Event*>(buffer.event)
                                         ->Wait(m_bEventsStalled ? 0 : kPictureWaitMs);
  // After the first timeout every later wait uses 0 ms. With 16 pictures pending on a hung device,
  // the first costs 1000 ms and the rest none.
  if (!done && !m_bEventsStalled) {
    Log("the encoder did not finish a picture within %d ms", kPictureWaitMs);
    m_bEventsStalled = true;
  }
  // True only when the output was read, and only then may MakePacket use the wrapper's output.
  const bool ok = done && m_pNvHWEncoder->ProcessOutput(buffer.bitstream) == NV_ENC_SUCCESS;
  // The slot is free again whatever its output was.
  if (buffer.mapped) {
    m_pNvHWEncoder->UnmapInput(buffer.mapped);
    buffer.mapped = nullptr;
  }
  // The pending head moves on whether or not the output was read.
  m_nNextPending = (m_nNextPending + 1) % m_uEncodeBufferCount;
  --m_nPendingCount;
  return ok;
}

// Walks the leading NAL units of the output. Type 7 (SPS) and type 8 (PPS), taken from the low 5
// bits of the header byte, are kept with a 4-byte start code. payload_start ends at the first
// other unit: for SPS, PPS, IDR it is the IDR's start code.
void CNvEncoder::KeepParameterSets(const uint8_t* data, size_t size, size_t* payload_start) {
  size_t length = 0;
  size_t position = NextStartCode(data, size, 0, &length);
  *payload_start = position;
  while (position < size) {
    const size_t nal = position + length;
    // A start code with no header byte after it ends the walk.
    if (nal >= size) break;
    const int type = data[nal] & 0x1F;
    if (type != 7 && type != 8) break;
    size_t next_length = 0;
    const size_t next = NextStartCode(data, size, nal, &next_length);
    std::vector<uint8_t>& keep = type == 7 ? m_sps : m_pps;
    // Only the first SPS and the first PPS are kept; later ones are still cut from the payload but
    // replace nothing.
    if (keep.empty()) {
      keep = {0, 0, 0, 1};
      keep.insert(keep.end(), data + nal, data + next);
    }
    position = next;
    length = next_length;
    *payload_start = next;
  }
}

// Returns the payload size, or 0 when the output held only parameter sets or a packet could not be
// allocated. m_pOutput points into the wrapper's output and is not a copy.
int CNvEncoder::MakePacket(std::shared_ptr<FramePacket>* packet) {
  const uint8_t* data = m_pNvHWEncoder->output();
  const size_t size = m_pNvHWEncoder->output_size();
  size_t start = 0;
  KeepParameterSets(data, size, &start);
  if (start >= size) return 0;
  const int payload = static_cast<int>(size - start);
  m_pOutput = data + start;
  m_nOutputSize = payload;
  m_nOutputTimestamp = m_pNvHWEncoder->output_timestamp();
  m_ePictureType = m_pNvHWEncoder->output_picture_type();
  if (packet) {
    // The packet gets its own copy of the payload.
    std::shared_ptr<FramePacket> made = ::MakeFramePacket(payload);
    if (!made) return 0;
    std::memcpy(made->data, m_pOutput, static_cast<size_t>(payload));
    made->size = payload;
    *packet = std::move(made);
  }
  return payload;
}

int CNvEncoder::Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) {
  // A number set by SetPictureNumber is used once. It is cleared before any check, so even a
  // refused call uses it up.
  const bool have_number = m_bHaveNumber;
  const uint64_t number = m_pictureNumber;
  m_bHaveNumber = false;
  if (!m_bInitialized) return -1;
  // A reconfiguration requested earlier is applied before this picture is encoded.
  if (m_bReconfigPending) {
    m_pNvHWEncoder->Reconfigure(m_newFps, m_newGop, m_newQmin, m_newQmax, m_bBitrateChanged,
                                m_newBitrate, 0);
    m_bReconfigPending = false;
    m_bBitrateChanged = false;
  }
  ++m_frameCounter;

  // With every buffer waiting, the oldest one's output comes out and its
  // buffer takes this picture.
  int produced = 0;
  // Output appears only when the ring is full: with 16 buffers the first 16 calls return 0, and
  // the 17th returns the first picture's packet.
  if (m_nPendingCount == m_uEncodeBufferCount && CollectOldest()) produced = MakePacket(packet);
  // A packet that came out is returned even when this picture fails.
  const int failed = produced > 0 ? produced : -1;

  EncodeBuffer& buffer = m_stEncodeBuffer[static_cast<size_t>(m_nNextFree)];
  if (!ConvertYUVToNV12(&buffer)) {
    Log("Failed to ConvertYUV to NV12");
    return failed;
  }
  if (m_pNvHWEncoder->MapInput(buffer.registered, &buffer.mapped) != NV_ENC_SUCCESS) {
    buffer.mapped = nullptr;
    Log("Failed to Map input buffer %p\n", buffer.registered);
    return failed;
  }
  // The picture carries the number given by SetPictureNumber, or else the running index. The QP
  // delta map is passed only when ResetQpDeltaMap has sized it.
  const NVENCSTATUS status = m_pNvHWEncoder->EncodePicture(
      buffer.mapped, buffer.bitstream, buffer.event, have_number ? number : m_frameIndex,
      force_idr,
      m_qpDeltaMap.empty() ? nullptr : m_qpDeltaMap.data(),
      static_cast<uint32_t>(m_qpDeltaMap.size()));
  // NEED_MORE_INPUT counts as a submitted picture.
  if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) {
    Log("nvEncEncodePicture has returned %d", static_cast<int>(status));
    m_pNvHWEncoder->UnmapInput(buffer.mapped);
    buffer.mapped = nullptr;
    return failed;
  }
  // On success the slot joins the pending ring, and the caller's return is the packet collected
  // above, or 0.
  ++m_frameIndex;
  m_nNextFree = (m_nNextFree + 1) % m_uEncodeBufferCount;
  ++m_nPendingCount;
  return produced;
}

// Nothing is generated here; GetHeaders asks the encoder for the parameter sets.
int CNvEncoder::GenerateHeaders() { return 0; }

// When the encoder is open, the current sequence parameters are passed through KeepParameterSets.
// The returned pointers point into the kept vectors, or are null with size 0 when nothing has been
// kept.
void CNvEncoder::GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) {
  if (m_bInitialized) {
    uint8_t buffer[kSequenceParamsBytes];
    uint32_t written = 0;
    if (m_pNvHWEncoder->GetSequenceParams(buffer, sizeof(buffer), &written) == NV_ENC_SUCCESS &&
        written <= sizeof(buffer)) {
      size_t start = 0;
      KeepParameterSets(buffer, written, &start);
    }
  }
  if (sps) *sps = m_sps.empty() ? nullptr : m_sps.data();
  if (sps_size) *sps_size = static_cast<int>(m_sps.size());
  if (pps) *pps = m_pps.empty() ? nullptr : m_pps.data();
  if (pps_size) *pps_size = static_cast<int>(m_pps.size());
}

// These are the pinned host planes that Encode uploads. Chroma stride is half the width. When the
// encoder is closed, every pointer is null and every stride is 0.
void CNvEncoder::GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride,
                                uint8_t** v, int* v_stride) {
  const bool open = m_bInitialized;
  if (y) *y = open ? m_yuv[0] : nullptr;
  if (u) *u = open ? m_yuv[1] : nullptr;
  if (v) *v = open ? m_yuv[2] : nullptr;
  if (y_stride) *y_stride = open ? m_width : 0;
  if (u_stride) *u_stride = open ? m_width / 2 : 0;
  if (v_stride) *v_stride = open ? m_width / 2 : 0;
}

// DTS and PTS both come from the one output timestamp; Init asks for no B pictures.
void CNvEncoder::GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                                 int* size) {
  if (payload) *payload = const_cast<uint8_t*>(m_pOutput);
  if (dts) *dts = static_cast<int64_t>(m_nOutputTimestamp);
  if (pts) *pts = static_cast<int64_t>(m_nOutputTimestamp);
  if (keyframe) {
    // A key frame is an IDR picture; an I picture refreshes nothing the
    // pictures after it may reference past.
    *keyframe = m_ePictureType == NV_ENC_PIC_TYPE_IDR ? 1 : 0;
  }
  if (size) *size = m_nOutputSize;
}

// Only the next Encode call uses this number.
void CNvEncoder::SetPictureNumber(int64_t number) {
  m_bHaveNumber = true;
  m_pictureNumber = static_cast<uint64_t>(number);
}

// The values are stored and applied at the next Encode; a second call before then replaces the
// first. The bitrate is always marked as changed.
void CNvEncoder::Reconfigure(int fps, int gop, int qmin, int qmax, int bitrate) {
  m_newFps = fps;
  m_newGop = gop;
  m_newQmin = qmin;
  m_newQmax = qmax;
  m_newBitrate = bitrate;
  m_bBitrateChanged = true;
  m_bReconfigPending = true;
}

// One entry per 16x16 macroblock: 1920x1080 gives 120 * 68 = 8160 entries, all set to 0.
void CNvEncoder::ResetQpDeltaMap() {
  const size_t blocks = static_cast<size_t>((m_width + 15) / 16) * ((m_height + 15) / 16);
  if (m_qpDeltaMap.size() != blocks) {
    m_qpDeltaMap.assign(blocks, 0);
  } else {
    std::fill(m_qpDeltaMap.begin(), m_qpDeltaMap.end(), 0);
  }
}

// The first call sends end of stream. Each call returns at most one packet, so the caller repeats
// until the result is 0 (all collected) or -1 (closed or lost). An output that cannot be read is
// skipped.
int CNvEncoder::Drain(std::shared_ptr<FramePacket>* packet) {
  if (!m_bInitialized || IsLost()) return -1;
  if (!m_bDraining) {
    if (m_pNvHWEncoder->EncodeEndOfStream(m_eosEvent) != NV_ENC_SUCCESS) {
      Log("Failed to call EvEncFlushEncoderQueue");
      return -1;
    }
    m_bDraining = true;
  }
  while (m_nPendingCount > 0) {
    if (!CollectOldest()) continue;  // its output is lost; the line came
    const int produced = MakePacket(packet);
    if (produced > 0) return produced;
  }
  // Draining is cleared, so a later Drain sends end of stream again.
  m_bDraining = false;
  // A missed end-of-stream event is only logged; the result depends on IsLost.
  if (m_eosEvent && !static_cast<platform::Event*>(m_eosEvent)->Wait(500)) {
    Log("WaitForSingleObject error in FlushEncoder");
  }
  return IsLost() ? -1 : 0;
}

// Ends the stream and collects every pending picture without making packets, so their output is
// discarded. A failure is only logged.
void CNvEncoder::FlushEncoder() {
  bool ok = true;
  if (m_pNvHWEncoder->EncodeEndOfStream(m_eosEvent) != NV_ENC_SUCCESS) {
    Log("Failed to call EvEncFlushEncoderQueue");
    ok = false;
  }
  while (m_nPendingCount > 0) CollectOldest();
  // After a stall there is no waiting, so the shutdown is not slowed by a device that stopped
  // answering.
  if (m_eosEvent && !static_cast<platform::Event*>(m_eosEvent)->Wait(m_bEventsStalled ? 0 : 500)) {
    Log("WaitForSingleObject error in FlushEncoder");
    ok = false;
  }
  if (!ok) Log("error end");
}

// The flush and buffer release happen only for an open encoder. The context is destroyed in any
// case, and the stall flag is cleared, so a later Init starts fresh.
void CNvEncoder::Destory() {
  if (m_bInitialized) {
    FlushEncoder();
    ReleaseIOBuffers();
    m_pNvHWEncoder->DestroyEncoder();
    m_bInitialized = false;
    m_bDraining = false;
  }
  DestroyCuda();
  m_bEventsStalled = false;
  m_pOutput = nullptr;
  m_nOutputSize = 0;
}

}  // namespace castvault
