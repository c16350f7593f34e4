// VideoEncoder: the H.264 encoder that castvault::VideoEncodeThread drives.
//
// Implementations: X264Encoder (software) and, later, the hardware adapters.
// Non-pure operations have base defaults (-1, nothing, or false). All calls
// come from the owning VideoEncodeThread under RecordManager's main lock,
// except where an implementation says otherwise. The owner calls Destory()
// before deleting an encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "castvault/D3D11Types.h"
#include "castvault/FramePacket.h"

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Opens the encoder for memory input. bitrate in bits/s; profile 1 = High,
  // otherwise Main. 0 on success, negative on failure.
  virtual int Init(int width, int height, int fps, int gop, int qmin, int qmax, int bitrate,
                   int profile, int reserved) {
    return -1;
  }
  // Opens the encoder for textures of `device`. -2: the texture path failed
  // but memory input may still work.
  virtual int InitD3D11(ID3D11Device* device, ID3D11DeviceContext* context, int width,
                        int height, int fps, int gop, int qmin, int qmax, int bitrate,
                        bool shared_copy) {
    return -1;
  }
  virtual int GenerateHeaders() = 0;
  // Encodes the picture placed in the input planes. Result: payload bytes (> 0
  // a frame came out), 0 none yet, negative error. A hardware encoder fills
  // *packet; the software encoder leaves it and reports the payload through
  // GetEncodedFrame.
  virtual int Encode(bool force_idr, std::shared_ptr<FramePacket>* packet) { return -1; }
  virtual int EncodeTexture(ID3D11Texture2D* texture, uint32_t shared_handle, bool force_idr,
                            std::shared_ptr<FramePacket>* packet) {
    return -1;
  }
  // SPS and PPS, each behind a 4-byte prefix (length or start code).
  virtual void GetHeaders(uint8_t** sps, int* sps_size, uint8_t** pps, int* pps_size) = 0;
  virtual void GetInputPlanes(uint8_t** y, int* y_stride, uint8_t** u, int* u_stride,
                              uint8_t** v, int* v_stride) {}
  // The last frame: payload (null when it came in the packet of Encode), the
  // encoder's own dts/pts counters, key flag, and payload size (may be null).
  virtual void GetEncodedFrame(uint8_t** payload, int64_t* dts, int64_t* pts, int* keyframe,
                               int* size) = 0;
  virtual void Destory() = 0;
  virtual void Reconfigure(int fps, int gop, int qmin, int qmax, int bitrate) {}
  // 0 written, -1 did not fit.
  virtual int GetQualityStats(char* buffer, int size) { return -1; }
  virtual bool IsDriverOutdated() { return false; }
  // True once the encoder's device or session was lost mid-stream (a GPU
  // device that failed, a bitstream that can no longer be locked, an input
  // queue that never moves): no later picture will come out of it. The
  // encode thread asks after every encode call; the state lasts until
  // Destory. Only a restart of the encode cache, which runs the fallback
  // chain again, brings video back.
  virtual bool IsLost() const { return false; }
  // The vendor named in the host's encoder-status callback ("Nvidia",
  // "Intel", "AMD"); null for an encoder that reports nothing.
  virtual const char* StatusVendor() const { return nullptr; }
  // Frames by which the open encoder's output order may run ahead of the
  // order its pictures went in (B-frames); 0 for an encoder that gives frames
  // back in input order. An encoder that reorders reports, in
  // GetEncodedFrame, pts = the number of the picture the frame shows (0 for
  // the first picture it took after opening, counting only pictures it took)
  // and dts = the frame's position in its output order.
  virtual int ReorderDepth() const { return 0; }

  // Picture numbers carried through the runtime. The encode thread numbers
  // every picture it hands over (counting up from 0, refused pictures
  // included) and calls SetPictureNumber right before Encode or
  // EncodeTexture. An encoder whose EchoesPictureNumbers() is true hands the
  // number to its runtime with the picture (a timestamp the runtime gives
  // back with the packet: NVENC's outputTimeStamp, the Media SDK's
  // TimeStamp, AMF's "PTS", the CUDA encoder's frame index) and reports, in
  // GetEncodedFrame, pts = the number of the picture the packet holds (dts
  // as without numbers). The thread then pairs every packet with its own
  // picture's time, whatever pictures were refused or lost before it.
  virtual void SetPictureNumber(int64_t /*number*/) {}
  virtual bool EchoesPictureNumbers() const { return false; }

  // Drains the encoder when no picture is coming (the host stopped pushing):
  // each call hands out one frame of the pictures it still holds (its output
  // delay, frame threads, lookahead, a ring of buffers, B-frames), exactly as
  // Encode hands out a frame (the result in bytes, *packet filled by a
  // hardware encoder, then GetEncodedFrame describes it). 0 once it holds
  // nothing more: the encoder then takes pictures again, and the caller asks
  // for an IDR frame with the next one. -1 when it cannot drain (the
  // default: an encoder that does not implement it) or its device failed;
  // frames it still holds then come out, if ever, with later pictures.
  virtual int Drain(std::shared_ptr<FramePacket>* /*packet*/) { return -1; }
};
