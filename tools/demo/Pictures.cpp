/*
 * Produces the video side of the run: PictureThread paces picture slots on its own thread, asks a
 * VideoSource for each picture, converts it in Prepare to the form chosen by --picture, and pushes
 * it to the RecordManager while tallying statistics. For texture pictures, TextureTarget owns a
 * Direct3D 11 device (made itself or shared from the host) with a shared BGRA render texture and a
 * CPU-accessible staging texture. Upload carries pixels through the staging texture into the
 * shared one, and ReadBack copies them back for the optional read-back path. Prepare reuses the
 * picture's buffers from one picture to the next.
 */
#include "Pictures.h"

#include <algorithm>
#include <cstring>

#include "ColorConvert.h"
#include "Text.h"

namespace demo {

namespace {

constexpr UINT kD3D11SdkVersion = 7;
// Filled only when a plane buffer is allocated; rows are later copied at their content width, so
// the padding keeps this value.
constexpr uint8_t kPaddingByte = 0xEE;  // loud, so that a stride mistake shows in the picture

using Clock = std::chrono::steady_clock;

// Elapsed time in whole microseconds, used to time each PushFrameToEncoder call.
int64_t MicrosSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

}  // namespace

std::unique_ptr<TextureTarget> TextureTarget::Create(int width, int height,
                                                     std::string* adapter_name,
                                                     std::string* error) {
  std::unique_ptr<TextureTarget> target(new TextureTarget);
  target->width_ = width;
  target->height_ = height;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL level{};
  // The hardware driver type is asked for feature level 11_0 only, on the default adapter.
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1,
                                 kD3D11SdkVersion, target->device_.Put(), &level,
                                 target->context_.Put());
  // The fallback applies only when no simulated adapters were configured; a configured list that
  // still fails goes straight to the error below.
  if (FAILED(hr) && d3d11sw::GetSimulatedAdapters().empty()) {
    // No adapter configured (CASTVAULT_SIM_ADAPTERS): use a basic render
    // adapter, which has no hardware encoder.
    d3d11sw::SimulatedAdapter basic;
    basic.description = L"Microsoft Basic Render Driver";
    basic.vendor_id = 0x1414;
    basic.device_id = 0x008C;
    // The adapter list is set before the retry, so the retry creates the device on this adapter.
    d3d11sw::SetSimulatedAdapters({basic});
    hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1,
                           kD3D11SdkVersion, target->device_.Put(), &level,
                           target->context_.Put());
  }
  // A reported success with a null device or context is treated as a failure too.
  if (FAILED(hr) || !target->device_ || !target->context_) {
    *error = Format("cannot create a Direct3D 11 device (0x%08X)", static_cast<unsigned>(hr));
    return nullptr;
  }

  ComPtr<IDXGIDevice> dxgi_device;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  // Any step of the DXGI chain that fails only degrades the name to "unknown adapter"; it does not
  // fail Create.
  if (SUCCEEDED(target->device_->QueryInterface(IID_IDXGIDevice, dxgi_device.PutVoid())) &&
      SUCCEEDED(dxgi_device->GetAdapter(adapter.Put())) && SUCCEEDED(adapter->GetDesc(&desc))) {
    std::wstring name(desc.Description);
    *adapter_name = Format("%s (vendor 0x%04X)", WideToUtf8(name).c_str(), desc.VendorId);
  } else {
    *adapter_name = "unknown adapter";
  }

  if (!target->MakeTextures(error)) return nullptr;
  return target;
}

std::unique_ptr<TextureTarget> TextureTarget::CreateOn(ID3D11Device* device,
                                                       ID3D11DeviceContext* context, int width,
                                                       int height, std::string* error) {
  std::unique_ptr<TextureTarget> target(new TextureTarget);
  target->width_ = width;
  target->height_ = height;
  // Shares the host's device and context, so the target and the host use the same device.
  target->device_ = ComPtr<ID3D11Device>::Share(device);
  target->context_ = ComPtr<ID3D11DeviceContext>::Share(context);
  if (!device || !context) {
    *error = "no Direct3D 11 device to draw on";
    return nullptr;
  }
  if (!target->MakeTextures(error)) return nullptr;
  return target;
}

bool TextureTarget::MakeTextures(std::string* error) {
  const int width = width_;
  const int height = height_;
  HRESULT hr = S_OK;
  D3D11_TEXTURE2D_DESC texture_desc{};
  texture_desc.Width = static_cast<UINT>(width);
  texture_desc.Height = static_cast<UINT>(height);
  texture_desc.MipLevels = 1;
  texture_desc.ArraySize = 1;
  texture_desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  texture_desc.SampleDesc = {1, 0};
  texture_desc.Usage = D3D11_USAGE_DEFAULT;
  texture_desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  // The shared flag is what lets GetSharedHandle below succeed, giving a handle through which
  // another device can open the texture.
  texture_desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  hr = device_->CreateTexture2D(&texture_desc, nullptr, texture_.Put());
  if (FAILED(hr)) {
    *error = Format("cannot create a %dx%d BGRA texture (0x%08X)", width, height,
                    static_cast<unsigned>(hr));
    return false;
  }
  ComPtr<IDXGIResource> resource;
  if (FAILED(texture_->QueryInterface(IID_IDXGIResource, resource.PutVoid())) ||
      FAILED(resource->GetSharedHandle(&shared_handle_))) {
    *error = "cannot get the texture's shared handle";
    return false;
  }

  // A single staging copy serves both directions: Upload maps it for writing and ReadBack for
  // reading. That is why it has both CPU access flags and no bind flags.
  D3D11_TEXTURE2D_DESC staging_desc = texture_desc;
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.BindFlags = 0;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE | D3D11_CPU_ACCESS_READ;
  staging_desc.MiscFlags = 0;
  hr = device_->CreateTexture2D(&staging_desc, nullptr, staging_.Put());
  if (FAILED(hr)) {
    *error = Format("cannot create a staging texture (0x%08X)", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

bool TextureTarget::Upload(const uint8_t* bgra) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context_->Map(staging_.Get(), 0, D3D11_MAP_WRITE, 0, &mapped)) || !mapped.pData) {
    return false;
  }
  // Rows are copied one by one because the mapped RowPitch may exceed width * 4; a 1280-wide
  // picture has 5120 bytes of pixels per row, whatever the pitch.
  const size_t row_bytes = static_cast<size_t>(width_) * 4;
  for (int row = 0; row < height_; ++row) {
    std::memcpy(static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(row) * mapped.RowPitch,
                bgra + row * row_bytes, row_bytes);
  }
  context_->Unmap(staging_.Get(), 0);
  context_->CopyResource(texture_.Get(), staging_.Get());
  // The library reads the texture on its own device: what it is to see must
  // be submitted before the texture is pushed.
  context_->Flush();
  return true;
}

bool TextureTarget::ReadBack(std::vector<uint8_t>* bgra) {
  // The texture is copied into staging first, so this overwrites whatever Upload last wrote there;
  // the result reflects what the shared texture actually holds.
  context_->CopyResource(staging_.Get(), texture_.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped)) || !mapped.pData) {
    return false;
  }
  const size_t row_bytes = static_cast<size_t>(width_) * 4;
  bgra->resize(row_bytes * static_cast<size_t>(height_));
  for (int row = 0; row < height_; ++row) {
    std::memcpy(bgra->data() + row * row_bytes,
                static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(row) * mapped.RowPitch,
                row_bytes);
  }
  context_->Unmap(staging_.Get(), 0);
  return true;
}

PictureThread::PictureThread(RecordManager* manager, VideoSource* source, const Options& options,
                             int fps, TextureTarget* texture, bool read_back, Console* console,
                             Clock::time_point start)
    : manager_(manager), source_(source), type_(options.picture),
      pad_bytes_(options.i420_pad_bytes), fast_(options.fast), fps_(fps), texture_(texture),
      read_back_(read_back), console_(console), start_(start) {}

PictureThread::~PictureThread() { Stop(); }

void PictureThread::Start() { thread_ = std::thread([this] { Run(); }); }

void PictureThread::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string PictureThread::source_error() const {
  return stats_.source_failed ? source_error_ : std::string();
}

void PictureThread::Run() {
  // The interval is in integer nanoseconds: 30 fps gives 33333333 ns.
  const auto interval = std::chrono::nanoseconds(1000000000LL / fps_);
  int64_t slot = 0;
  while (!stop_) {
    if (!fast_) {
      // Each deadline is measured from the start rather than from the previous push, so sleep
      // overshoot does not add up over the run.
      const Clock::time_point due = start_ + slot * interval;
      Clock::time_point now = Clock::now();
      // Sleeping in slices of at most 50 ms lets Stop take effect within about 50 ms even at low
      // frame rates.
      while (!stop_ && now < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now,
                                                              std::chrono::milliseconds(50)));
        now = Clock::now();
      }
      if (stop_) break;
      // A picture that is late by more than a frame is not pushed: the host
      // composites at a fixed rate, and the clock drawn stays true.
      const int64_t current = (now - start_) / interval;
      if (current > slot) {
        stats_.late_skipped += current - slot;
        slot = current;
      }
    }
    Push(slot);
    ++slot;
  }
}

bool PictureThread::Prepare(const SourcePicture& source) {
  const int w = source.width;
  const int h = source.height;
  // Cleared on every picture so that fields set for one picture type never linger into the next.
  picture_ = RawBuffer{};
  picture_width_ = w;
  picture_height_ = h;

  // The BGRA form, for BGRA pictures and textures.
  const uint8_t* bgra = nullptr;
  if (type_ != PictureType::kI420) {
    if (source.i420) {
      // An I420 source is turned into BGRA in the reused bgra_ buffer, reading chroma rows of w /
      // 2 bytes.
      bgra_.resize(static_cast<size_t>(w) * h * 4);
      I420ToBgra(source.y.data(), w, source.u.data(), w / 2, source.v.data(), w / 2, w, h,
                 bgra_.data(), w * 4);
      bgra = bgra_.data();
    } else {
      bgra = source.bgra.data();
    }
  }

  switch (type_) {
    case PictureType::kBgra:
      picture_.type = RAW_BUFFER_BGRA;
      picture_.plane[0] = const_cast<uint8_t*>(bgra);
      picture_.stride[0] = w * 4;
      return true;
    case PictureType::kTexture:
      // Upload runs even on the read-back path, so the CPU copy pushed below has gone through the
      // texture.
      if (!texture_->Upload(bgra)) return false;
      if (read_back_) {
        if (!texture_->ReadBack(&read_back_bgra_)) return false;
        ++stats_.read_back;
        picture_.type = RAW_BUFFER_BGRA;
        picture_.plane[0] = read_back_bgra_.data();
        picture_.stride[0] = w * 4;
        return true;
      }
      picture_.type = RAW_BUFFER_TEXTURE;
      picture_.texture = texture_->texture();
      picture_.shared_handle = texture_->shared_handle();
      return true;
    case PictureType::kI420:
      break;
  }

  // Every plane gets the same number of extra bytes per row: width 1280 with --i420-pad 16 gives
  // strides 1296, 656 and 656.
  const int strides[3] = {w + pad_bytes_, w / 2 + pad_bytes_, w / 2 + pad_bytes_};
  const int rows[3] = {h, h / 2, h / 2};
  for (int i = 0; i < 3; ++i) {
    const size_t bytes = static_cast<size_t>(strides[i]) * rows[i];
    // A new allocation, which also refills the padding, happens only when the size changes;
    // otherwise the rows written below overwrite just the picture bytes.
    if (planes_[i].size() != bytes) planes_[i].assign(bytes, kPaddingByte);
    picture_.plane[i] = planes_[i].data();
    picture_.stride[i] = strides[i];
  }
  picture_.type = RAW_BUFFER_I420;
  if (source.i420) {
    const uint8_t* from[3] = {source.y.data(), source.u.data(), source.v.data()};
    const int widths[3] = {w, w / 2, w / 2};
    for (int i = 0; i < 3; ++i) {
      for (int row = 0; row < rows[i]; ++row) {
        std::memcpy(planes_[i].data() + static_cast<size_t>(row) * strides[i],
                    from[i] + static_cast<size_t>(row) * widths[i], widths[i]);
      }
    }
  } else {
    // The conversion writes at the padded strides, so the padding bytes are left untouched.
    BgraToI420(source.bgra.data(), w * 4, w, h, planes_[0].data(), strides[0], planes_[1].data(),
               strides[1], planes_[2].data(), strides[2]);
  }
  return true;
}

void PictureThread::Event(const std::string& text) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  console_->Event(Format("[%6.2f s] %s", seconds, text.c_str()));
}

void PictureThread::Push(int64_t frame_number) {
  // Milliseconds since the run's start, handed to the source for anything it draws from the clock.
  const int64_t clock_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  std::string error;
  // A source failure ends the picture stream: stop_ makes Run leave its loop, and source_error()
  // reports the reason from then on.
  if (!source_->Next(frame_number, clock_ms, &source_picture_, &error)) {
    source_error_ = error;
    stats_.source_failed = true;
    stop_ = true;
    Event(error + "; no more pictures");
    return;
  }
  if (!Prepare(source_picture_)) {
    source_error_ = "cannot fill the texture";
    stats_.source_failed = true;
    stop_ = true;
    Event("cannot fill the Direct3D 11 texture; no more pictures");
    return;
  }
  const Clock::time_point t0 = Clock::now();
  // The call's duration is timed, counted toward the total and the maximum for every picture,
  // whatever the result.
  const int result = manager_->PushFrameToEncoder(picture_, picture_width_, picture_height_);
  const int64_t us = MicrosSince(t0);
  stats_.push_us_total += us;
  if (us > stats_.push_us_max) stats_.push_us_max = us;
  ++stats_.pushed;
  // Only in --fast mode, where nothing else paces the loop.
  if (result == 0 && fast_) {
    // Nothing was taken (starting up or paused): do not spin on the encoder.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A positive result is added to packet_bytes, so it is counted as a size in bytes.
  if (result > 0) {
    ++stats_.packets;
    stats_.packet_bytes += result;
  } else if (result == 0) {
    ++stats_.empty;
  } else {
    stats_.last_error = result;
    // Only the first failure is printed; later ones are just counted, with the newest code kept in
    // last_error.
    if (stats_.failed++ == 0) {
      Event(Format("PushFrameToEncoder returned %d for picture %lld%s", result,
                   static_cast<long long>(frame_number),
                   type_ == PictureType::kTexture ? " (the encoder does not take textures)" : ""));
    }
  }
}

}  // namespace demo
