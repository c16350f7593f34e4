// The picture thread of the demo host: takes pictures from a source, hands
// them to the library in the chosen form (BGRA, I420 with optional row
// padding, or a Direct3D 11 texture) with PushFrameToEncoder, paced at the
// frame rate in real time or as fast as the encoder goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "Options.h"
#include "VideoSource.h"
#include "castvault/RecordManager.h"
#include "platform/d3d11/D3D11.h"

namespace demo {

using d3d11sw::ComPtr;

// The host's own Direct3D 11 device and the texture it pushes. Created on
// the control thread, then used by the picture thread only.
class TextureTarget {
 public:
  // Creates a device (on the first simulated adapter; when none is
  // configured, on a simulated basic render adapter), a shared BGRA texture
  // and a staging texture to fill it from memory. Null with *error on
  // failure.
  static std::unique_ptr<TextureTarget> Create(int width, int height, std::string* adapter_name,
                                               std::string* error);
  // The same on a device the host already has (--gpu): its textures are
  // drawn there.
  static std::unique_ptr<TextureTarget> CreateOn(ID3D11Device* device,
                                                 ID3D11DeviceContext* context, int width,
                                                 int height, std::string* error);

  ID3D11Device* device() const { return device_.Get(); }
  ID3D11DeviceContext* context() const { return context_.Get(); }
  ID3D11Texture2D* texture() const { return texture_.Get(); }
  HANDLE shared_handle() const { return shared_handle_; }
  // Copies a BGRA picture of the texture's size into the shared texture.
  bool Upload(const uint8_t* bgra);
  // Reads the shared texture back into `bgra` (width * 4 bytes a row), as a
  // host does for an encoder that takes pictures in memory only.
  bool ReadBack(std::vector<uint8_t>* bgra);

 private:
  TextureTarget() = default;
  // Makes the shared texture and the staging texture on device_.
  bool MakeTextures(std::string* error);

  int width_ = 0;
  int height_ = 0;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<ID3D11Texture2D> staging_;
  HANDLE shared_handle_ = 0;
};

struct PictureStats {
  std::atomic<int64_t> pushed{0};     // PushFrameToEncoder calls
  std::atomic<int64_t> packets{0};    // calls that produced a packet
  std::atomic<int64_t> empty{0};      // calls that returned 0
  std::atomic<int64_t> failed{0};     // calls that returned an error
  std::atomic<int> last_error{0};
  std::atomic<int64_t> packet_bytes{0};
  std::atomic<int64_t> late_skipped{0};  // frame slots skipped to keep real time
  std::atomic<int64_t> read_back{0};     // textures read back and pushed as BGRA
  std::atomic<int64_t> push_us_total{0};
  std::atomic<int64_t> push_us_max{0};
  std::atomic<bool> source_failed{false};
};

class PictureThread {
 public:
  // With `read_back`, texture pictures are drawn into the texture and then
  // read back and pushed as BGRA in memory: what a host does when the library
  // says its encoder takes no textures (IsSupportD3D11HWEncode() is false).
  PictureThread(RecordManager* manager, VideoSource* source, const Options& options, int fps,
                TextureTarget* texture, bool read_back, Console* console,
                std::chrono::steady_clock::time_point start);
  ~PictureThread();  // stops and joins
  PictureThread(const PictureThread&) = delete;
  PictureThread& operator=(const PictureThread&) = delete;

  void Start();
  void Stop();
  const PictureStats& stats() const { return stats_; }
  std::string source_error() const;  // set once source_failed is

 private:
  void Run();
  // Fills picture_ from the source picture in the form to push.
  bool Prepare(const SourcePicture& source);
  void Push(int64_t frame_number);
  // A line on the console, stamped with the run's time.
  void Event(const std::string& text);

  RecordManager* const manager_;
  VideoSource* const source_;
  const PictureType type_;
  const int pad_bytes_;
  const bool fast_;
  const int fps_;
  TextureTarget* const texture_;
  const bool read_back_;
  Console* const console_;
  const std::chrono::steady_clock::time_point start_;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  PictureStats stats_;

  // Owned by the picture thread.
  SourcePicture source_picture_;
  std::vector<uint8_t> bgra_;
  std::vector<uint8_t> read_back_bgra_;
  std::vector<uint8_t> planes_[3];
  RawBuffer picture_{};
  int picture_width_ = 0;
  int picture_height_ = 0;
  std::string source_error_;  // written before source_failed is raised
};

}  // namespace demo
