// The stand-in NVENC runtime, called directly through its function table:
// wrong calls get the status a real runtime gives, right ones give H.264
// that a real decoder reads, in submission order, with the colour the
// session asked for.
#include <dlfcn.h>

#include <cstring>

#include "EncodeCommon/nvidia/NvEncodeApi10.h"
#include "nvenc/NvencTestSupport.h"

namespace {

using d3d11sw::ComPtr;
using nvenctest::NvidiaMachine;
using nvenctest::ScopedEnv;

// Every registration and picture below uses this size, so a picture of a different size stands out
// as a wrong call.
constexpr int kWidth = 128;
constexpr int kHeight = 96;

// The entry point is looked up among the images already loaded into the process. The table is
// zeroed, so a refused request leaves every entry null, and status is written only when the
// function was found. EXPECT is used rather than ASSERT because gtest's ASSERT needs a function
// that returns void.
NV_ENCODE_API_FUNCTION_LIST LoadTable(uint32_t version = NV_ENCODE_API_FUNCTION_LIST_VER,
                                      NVENCSTATUS* status = nullptr) {
  using CreateInstance = NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST*);
  auto create = reinterpret_cast<CreateInstance>(dlsym(RTLD_DEFAULT, "NvEncodeAPICreateInstance"));
  NV_ENCODE_API_FUNCTION_LIST table{};
  table.version = version;
  EXPECT_NE(create, nullptr);
  if (create) {
    const NVENCSTATUS s = create(&table);
    if (status) *status = s;
  }
  return table;
}

// SetUp loads the function table fresh for every test, and encoder_ holds the single session a
// test opens.
class StandIn : public NvidiaMachine {
 protected:
  void SetUp() override {
    NvidiaMachine::SetUp();
    api_ = LoadTable();
    ASSERT_NE(api_.nvEncOpenEncodeSessionEx, nullptr);
  }
  void TearDown() override {
    // A session left open by a test that stopped early is destroyed here, before the base
    // fixture's TearDown runs.
    if (encoder_) api_.nvEncDestroyEncoder(encoder_);
    NvidiaMachine::TearDown();
  }

  // On refusal encoder_ is expected to stay null, and OpenRefusesWhatARealRuntimeRefuses checks
  // that after every attempt.
  NVENCSTATUS Open(ID3D11Device* device, uint32_t api_version = NVENCAPI_VERSION) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    open.device = device;
    open.apiVersion = api_version;
    return api_.nvEncOpenEncodeSessionEx(&open, &encoder_);
  }

  // Gets the P1 preset with high-quality tuning, copies it into config_, and sets the GOP and IDR
  // period to gop, the bitrate and a full VUI colour description with all three codes set to 1.
  // params_ points at config_, and both are members that outlive the call. Either the preset
  // query's status or the initialisation's status is returned, so a caller sees whichever failed.
  NVENCSTATUS Initialize(uint32_t gop = 30) {
    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    NVENCSTATUS status = api_.nvEncGetEncodePresetConfigEx(
        encoder_, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_HIGH_QUALITY, &preset);
    if (status != NV_ENC_SUCCESS) return status;
    config_ = preset.presetCfg;
    config_.gopLength = gop;
    config_.encodeCodecConfig.h264Config.idrPeriod = gop;
    config_.rcParams.averageBitRate = 500000;
    auto& vui = config_.encodeCodecConfig.h264Config.h264VUIParameters;
    vui.videoSignalTypePresentFlag = 1;
    vui.colourDescriptionPresentFlag = 1;
    vui.colourPrimaries = vui.transferCharacteristics = vui.colourMatrix = 1;
    params_ = NV_ENC_INITIALIZE_PARAMS{};
    params_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    params_.encodeGUID = NV_ENC_CODEC_H264_GUID;
    params_.presetGUID = NV_ENC_PRESET_P1_GUID;
    params_.encodeWidth = params_.maxEncodeWidth = kWidth;
    params_.encodeHeight = params_.maxEncodeHeight = kHeight;
    params_.frameRateNum = 30;
    params_.frameRateDen = 1;
    params_.enablePTD = 1;
    params_.tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    params_.encodeConfig = &config_;
    return api_.nvEncInitializeEncoder(encoder_, &params_);
  }

  // Always registers a kWidth by kHeight input image; the status goes to the caller, and the
  // handle is returned whatever it is.
  NV_ENC_REGISTERED_PTR Register(ID3D11Texture2D* texture, NV_ENC_BUFFER_FORMAT format,
                                 NVENCSTATUS* status) {
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = kWidth;
    reg.height = kHeight;
    reg.resourceToRegister = texture;
    reg.bufferFormat = format;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    *status = api_.nvEncRegisterResource(encoder_, &reg);
    return reg.registeredResource;
  }

  // The mapped handle is what a picture must carry; WrongCallsGetRealStatusCodes passes the
  // registration handle instead to show it is refused.
  NV_ENC_INPUT_PTR Map(NV_ENC_REGISTERED_PTR registered, NVENCSTATUS* status) {
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered;
    *status = api_.nvEncMapInputResource(encoder_, &map);
    return map.mappedResource;
  }

  // EXPECT and not ASSERT, since the helper returns a value.
  NV_ENC_OUTPUT_PTR Bitstream() {
    NV_ENC_CREATE_BITSTREAM_BUFFER create{};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    EXPECT_EQ(api_.nvEncCreateBitstreamBuffer(encoder_, &create), NV_ENC_SUCCESS);
    return create.bitstreamBuffer;
  }

  // A complete full-frame picture in format_; the error cases start from this and change a single
  // field.
  NV_ENC_PIC_PARAMS Picture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR output, uint64_t timestamp) {
    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = kWidth;
    pic.inputHeight = kHeight;
    pic.inputBuffer = input;
    pic.outputBitstream = output;
    pic.bufferFmt = format_;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    pic.inputTimeStamp = timestamp;
    return pic;
  }

  NV_ENCODE_API_FUNCTION_LIST api_{};
  NV_ENC_BUFFER_FORMAT format_ = NV_ENC_BUFFER_FORMAT_ABGR;  // of the pictures submitted
  // Null until Open succeeds; TearDown destroys it only if set.
  void* encoder_ = nullptr;
  NV_ENC_CONFIG config_{};
  NV_ENC_INITIALIZE_PARAMS params_{};
};

TEST_F(StandIn, ReportsItsMaxVersionAndTheSwitchChangesIt) {
  using GetMax = NVENCSTATUS (*)(uint32_t*);
  auto get_max = reinterpret_cast<GetMax>(dlsym(RTLD_DEFAULT, "NvEncodeAPIGetMaxSupportedVersion"));
  ASSERT_NE(get_max, nullptr);
  uint32_t version = 0;
  EXPECT_EQ(get_max(&version), NV_ENC_SUCCESS);
  // With no variable set the reported maximum is 0xB1, and setting the variable to 0x9F changes
  // the answer on the next call.
  EXPECT_EQ(version, 0xB1u);
  ScopedEnv old_driver("CASTVAULT_NVENC_MAX_VERSION", "0x9F");
  EXPECT_EQ(get_max(&version), NV_ENC_SUCCESS);
  EXPECT_EQ(version, 0x9Fu);
  EXPECT_EQ(get_max(nullptr), NV_ENC_ERR_INVALID_PTR);
  // A client newer than the driver gets no table.
  NVENCSTATUS status = NV_ENC_SUCCESS;
  // Under 0x9F, a table request at the header's own version is refused and every entry stays null.
  NV_ENCODE_API_FUNCTION_LIST table = LoadTable(NV_ENCODE_API_FUNCTION_LIST_VER, &status);
  EXPECT_EQ(status, NV_ENC_ERR_INVALID_VERSION);
  EXPECT_EQ(table.nvEncOpenEncodeSessionEx, nullptr);
}

TEST_F(StandIn, OpenRefusesWhatARealRuntimeRefuses) {
  // A null device is refused before any session is made.
  EXPECT_EQ(Open(nullptr), NV_ENC_ERR_INVALID_PTR);
  EXPECT_EQ(encoder_, nullptr);
  EXPECT_EQ(Open(gpu_.device.Get(), 0x0C), NV_ENC_ERR_INVALID_VERSION);  // API 12 on an 11.1 driver
  EXPECT_EQ(encoder_, nullptr);
  {
    ScopedEnv fail("CASTVAULT_NVENC_OPEN", "fail");
    // The forced open failure reports that there is no encode device.
    EXPECT_EQ(Open(gpu_.device.Get()), NV_ENC_ERR_NO_ENCODE_DEVICE);
    EXPECT_EQ(encoder_, nullptr);
  }
  // A device on another vendor's adapter.
  d3d11sw::SetSimulatedAdapters({d3d11test::MakeAdapter(0x8086, 0x9A49, L"Intel(R) Iris(R) Xe Graphics")});
  d3d11test::DeviceAndContext intel = d3d11test::MakeDevice(0);
  EXPECT_EQ(Open(intel.device.Get()), NV_ENC_ERR_UNSUPPORTED_DEVICE);
  EXPECT_EQ(encoder_, nullptr);
}

// The session reads its input on its own thread after nvEncEncodePicture
// returned: on a lagging GPU the read is still to come when the client
// writes into the mapped input or unmaps it, and both are reported.
TEST_F(StandIn, InputsAreReadLateAndMustStayMappedAndUntouched) {
  // The lag is set before MakeDevice, so the device is made while it is in effect.
  ScopedEnv lag("CASTVAULT_SIM_GPU_DELAY_MS", "200");
  d3d11test::DeviceAndContext lagging = d3d11test::MakeDevice(0);
  ASSERT_TRUE(lagging.device);
  ASSERT_EQ(Open(lagging.device.Get()), NV_ENC_SUCCESS);
  ASSERT_EQ(Initialize(), NV_ENC_SUCCESS);
  const D3D11_TEXTURE2D_DESC desc = d3d11test::TextureDesc(kWidth, kHeight, DXGI_FORMAT_NV12);
  ComPtr<ID3D11Texture2D> input = d3d11test::MakeTexture(lagging.device.Get(), desc);
  ComPtr<ID3D11Texture2D> next = d3d11test::MakeTexture(lagging.device.Get(), desc);
  // Changed to NV12 so the pictures from Picture match the NV12 registration.
  format_ = NV_ENC_BUFFER_FORMAT_NV12;
  NVENCSTATUS status = NV_ENC_SUCCESS;
  NV_ENC_REGISTERED_PTR registered = Register(input.Get(), NV_ENC_BUFFER_FORMAT_NV12, &status);
  ASSERT_EQ(status, NV_ENC_SUCCESS);
  NV_ENC_INPUT_PTR mapped = Map(registered, &status);
  ASSERT_EQ(status, NV_ENC_SUCCESS);
  NV_ENC_OUTPUT_PTR output = Bitstream();
  NV_ENC_PIC_PARAMS pic = Picture(mapped, output, 0);
  ASSERT_EQ(api_.nvEncEncodePicture(encoder_, &pic), NV_ENC_SUCCESS);

  // The copy into the still-mapped input after submission is reported once.
  lagging.context->CopyResource(input.Get(), next.Get());  // the next picture, too early
  EXPECT_EQ(d3d11sw::TakeReports(), 1u) << "input written while mapped";
  // Unmapping before the delayed read succeeds but is reported too, and each TakeReports call
  // counts one.
  EXPECT_EQ(api_.nvEncUnmapInputResource(encoder_, mapped), NV_ENC_SUCCESS);
  EXPECT_EQ(d3d11sw::TakeReports(), 1u) << "input unmapped before it was read";

  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = output;
  // The lock still succeeds with data, so the early write and unmap did not stop the picture from
  // being encoded.
  ASSERT_EQ(api_.nvEncLockBitstream(encoder_, &lock), NV_ENC_SUCCESS);
  EXPECT_GT(lock.bitstreamSizeInBytes, 0u);
  EXPECT_EQ(api_.nvEncUnlockBitstream(encoder_, output), NV_ENC_SUCCESS);
  // Mapped again for a picture and unmapped after its packet: nothing to report.
  mapped = Map(registered, &status);
  ASSERT_EQ(status, NV_ENC_SUCCESS);
  pic = Picture(mapped, output, 1);
  ASSERT_EQ(api_.nvEncEncodePicture(encoder_, &pic), NV_ENC_SUCCESS);
  ASSERT_EQ(api_.nvEncLockBitstream(encoder_, &lock), NV_ENC_SUCCESS);
  EXPECT_EQ(api_.nvEncUnlockBitstream(encoder_, output), NV_ENC_SUCCESS);
  EXPECT_EQ(api_.nvEncUnmapInputResource(encoder_, mapped), NV_ENC_SUCCESS);
  EXPECT_EQ(d3d11sw::GetReportCount(), 0u);
}

TEST_F(StandIn, WrongCallsGetRealStatusCodes) {
  ASSERT_EQ(Open(gpu_.device.Get()), NV_ENC_SUCCESS);
  // Before initialisation.
  NV_ENC_CREATE_BITSTREAM_BUFFER create{};
  create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  // Creating a bitstream buffer before initialisation is refused.
  EXPECT_EQ(api_.nvEncCreateBitstreamBuffer(encoder_, &create), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  {
    ScopedEnv fail("CASTVAULT_NVENC_INIT", "fail");
    // The forced initialisation failure reports out of memory, and the call that follows shows the
    // same session still initialises.
    EXPECT_EQ(Initialize(), NV_ENC_ERR_OUT_OF_MEMORY);
  }
  ASSERT_EQ(Initialize(), NV_ENC_SUCCESS);
  // A second initialisation on an initialised session is an invalid call.
  EXPECT_EQ(api_.nvEncInitializeEncoder(encoder_, &params_), NV_ENC_ERR_INVALID_CALL);

  // Empty pixel data, since this test only needs a BGRA texture to register.
  ComPtr<ID3D11Texture2D> bgra = nvenctest::MakeBgraTexture(gpu_.device.Get(), kWidth, kHeight, {});
  ComPtr<ID3D11Texture2D> nv12 = d3d11test::MakeTexture(
      gpu_.device.Get(), d3d11test::TextureDesc(kWidth, kHeight, DXGI_FORMAT_NV12));
  NVENCSTATUS status = NV_ENC_SUCCESS;
  // The texture's NV12 format does not match the ABGR it is registered as, so the registration is
  // refused.
  Register(nv12.Get(), NV_ENC_BUFFER_FORMAT_ABGR, &status);
  EXPECT_EQ(status, NV_ENC_ERR_UNSUPPORTED_PARAM) << "NV12 texture registered as ABGR";
  NV_ENC_REGISTERED_PTR registered = Register(bgra.Get(), NV_ENC_BUFFER_FORMAT_ABGR, &status);
  ASSERT_EQ(status, NV_ENC_SUCCESS);
  NV_ENC_OUTPUT_PTR output = Bitstream();

  struct Case {
    const char* what;
    void (*edit)(NV_ENC_PIC_PARAMS*);
    NVENCSTATUS expected;
  };
  NV_ENC_INPUT_PTR unmapped_input = registered;  // a registration is not a mapped input
  NV_ENC_PIC_PARAMS unmapped = Picture(unmapped_input, output, 0);
  EXPECT_EQ(api_.nvEncEncodePicture(encoder_, &unmapped), NV_ENC_ERR_RESOURCE_NOT_MAPPED);

  NV_ENC_INPUT_PTR input = Map(registered, &status);
  ASSERT_EQ(status, NV_ENC_SUCCESS);
  // A resource that is already mapped cannot be mapped again.
  Map(registered, &status);
  EXPECT_EQ(status, NV_ENC_ERR_MAP_FAILED) << "mapped twice";
  const Case cases[] = {
      {"old structure version", [](NV_ENC_PIC_PARAMS* p) { p->version = NVENCAPI_STRUCT_VERSION(3); },
       NV_ENC_ERR_INVALID_VERSION},
      {"other size", [](NV_ENC_PIC_PARAMS* p) { p->inputWidth = kWidth / 2; }, NV_ENC_ERR_INVALID_PARAM},
      {"other format", [](NV_ENC_PIC_PARAMS* p) { p->bufferFmt = NV_ENC_BUFFER_FORMAT_NV12; },
       NV_ENC_ERR_INVALID_PARAM},
      {"unknown bitstream", [](NV_ENC_PIC_PARAMS* p) { p->outputBitstream = p; }, NV_ENC_ERR_INVALID_PTR},
      {"unregistered event", [](NV_ENC_PIC_PARAMS* p) { p->completionEvent = p; },
       NV_ENC_ERR_EVENT_NOT_REGISTERD},
      {"field picture", [](NV_ENC_PIC_PARAMS* p) { p->pictureStruct = NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM; },
       NV_ENC_ERR_UNSUPPORTED_PARAM},
  };
  // Each case builds a valid picture on the mapped input, changes one field, and expects that
  // field's own status.
  for (const Case& c : cases) {
    NV_ENC_PIC_PARAMS pic = Picture(input, output, 0);
    c.edit(&pic);
    EXPECT_EQ(api_.nvEncEncodePicture(encoder_, &pic), c.expected) << c.what;
  }
  // An encoder handle the runtime never gave out is checked first, so the null params are never
  // reached.
  EXPECT_EQ(api_.nvEncEncodePicture(reinterpret_cast<void*>(0x1234), nullptr),
            NV_ENC_ERR_INVALID_ENCODERDEVICE);

  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = output;
  // Every encode so far was refused, so the bitstream has nothing to lock.
  EXPECT_EQ(api_.nvEncLockBitstream(encoder_, &lock), NV_ENC_ERR_INVALID_CALL) << "nothing encoded";
  // A registration cannot be removed while it is mapped. Unmapping and unregistering each work
  // once, and the second attempt reports not mapped and not registered.
  EXPECT_EQ(api_.nvEncUnregisterResource(encoder_, registered), NV_ENC_ERR_INVALID_CALL) << "still mapped";
  EXPECT_EQ(api_.nvEncUnmapInputResource(encoder_, input), NV_ENC_SUCCESS);
  EXPECT_EQ(api_.nvEncUnmapInputResource(encoder_, input), NV_ENC_ERR_RESOURCE_NOT_MAPPED);
  EXPECT_EQ(api_.nvEncUnregisterResource(encoder_, registered), NV_ENC_SUCCESS);
  EXPECT_EQ(api_.nvEncUnregisterResource(encoder_, registered), NV_ENC_ERR_RESOURCE_NOT_REGISTERED);
}

// A red B8G8R8A8 texture: as ARGB (NVENC's word order A8R8G8B8, bytes B, G,
// R, A) it is red; as ABGR (bytes R, G, B, A) the same bytes are blue, as a
// real runtime reads them.
class StandInFormat : public StandIn,
                      public testing::WithParamInterface<NV_ENC_BUFFER_FORMAT> {};

TEST_P(StandInFormat, EncodesInOrderWithIdrHeadersAndBt709Colour) {
  // Runs once for ARGB and once for ABGR, over the same red BGRA bytes.
  format_ = GetParam();
  ASSERT_EQ(Open(gpu_.device.Get()), NV_ENC_SUCCESS);
  // An IDR period of 4 makes the automatic IDR visible among six pictures.
  ASSERT_EQ(Initialize(/*gop=*/4), NV_ENC_SUCCESS);
  const videotest::Rgb red{255, 0, 0};
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  // Bytes are written B, G, R, A per pixel, which is B8G8R8A8 memory order for red.
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = red.b;
    pixels[i + 1] = red.g;
    pixels[i + 2] = red.r;
    pixels[i + 3] = 255;
  }
  ComPtr<ID3D11Texture2D> texture = nvenctest::MakeBgraTexture(gpu_.device.Get(), kWidth, kHeight, pixels);
  NVENCSTATUS status = NV_ENC_SUCCESS;
  // Registered with the format under test, so the runtime reads the same bytes as red or as blue.
  NV_ENC_REGISTERED_PTR registered = Register(texture.Get(), format_, &status);
  ASSERT_EQ(status, NV_ENC_SUCCESS);
  NV_ENC_OUTPUT_PTR output = Bitstream();

  // Six pictures, a forced IDR on the third; the IDR period is 4.
  const NV_ENC_PIC_TYPE expected_types[] = {NV_ENC_PIC_TYPE_IDR, NV_ENC_PIC_TYPE_P, NV_ENC_PIC_TYPE_IDR,
                                            NV_ENC_PIC_TYPE_P,   NV_ENC_PIC_TYPE_P, NV_ENC_PIC_TYPE_P};
  std::vector<std::vector<uint8_t>> units;
  // One output buffer is reused: each picture is locked, unlocked and unmapped before the next is
  // mapped and submitted. Timestamps run 1000, 1033 and so on up to 1165, and each must come back
  // on its own lock, so output stays in submission order.
  for (int i = 0; i < 6; ++i) {
    NV_ENC_INPUT_PTR input = Map(registered, &status);
    ASSERT_EQ(status, NV_ENC_SUCCESS);
    NV_ENC_PIC_PARAMS pic = Picture(input, output, 1000 + 33 * i);
    if (i == 2) pic.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR;
    ASSERT_EQ(api_.nvEncEncodePicture(encoder_, &pic), NV_ENC_SUCCESS);
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = output;
    ASSERT_EQ(api_.nvEncLockBitstream(encoder_, &lock), NV_ENC_SUCCESS);
    EXPECT_EQ(lock.outputTimeStamp, static_cast<uint64_t>(1000 + 33 * i));
    EXPECT_EQ(lock.pictureType, expected_types[i]) << "picture " << i;
    const auto* data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    units.emplace_back(data, data + lock.bitstreamSizeInBytes);
    const std::vector<int> nals = nvenctest::AnnexBNalTypes(units.back());
    const bool idr = expected_types[i] == NV_ENC_PIC_TYPE_IDR;
    ASSERT_FALSE(nals.empty());
    // An IDR unit starts with SPS and PPS and ends with an IDR slice, while a P unit ends with a
    // non-IDR slice and carries no SPS.
    if (idr) {
      EXPECT_EQ(nals[0], 7) << "SPS first in IDR " << i;
      EXPECT_EQ(nals[1], 8) << "PPS second in IDR " << i;
      EXPECT_EQ(nals.back(), 5);
    } else {
      EXPECT_EQ(nals.back(), 1);
      EXPECT_EQ(std::count(nals.begin(), nals.end(), 7), 0);
    }
    EXPECT_EQ(api_.nvEncUnlockBitstream(encoder_, output), NV_ENC_SUCCESS);
    EXPECT_EQ(api_.nvEncUnmapInputResource(encoder_, input), NV_ENC_SUCCESS);
  }
  // The headers of the session are the ones in the stream.
  std::vector<uint8_t> headers(1024);
  uint32_t size = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  // An 8-byte buffer is too small for the headers, and the call reports it.
  payload.inBufferSize = 8;
  payload.spsppsBuffer = headers.data();
  payload.outSPSPPSPayloadSize = &size;
  EXPECT_EQ(api_.nvEncGetSequenceParams(encoder_, &payload), NV_ENC_ERR_NOT_ENOUGH_BUFFER);
  payload.inBufferSize = 1024;
  ASSERT_EQ(api_.nvEncGetSequenceParams(encoder_, &payload), NV_ENC_SUCCESS);
  ASSERT_GT(size, 8u);
  // The session's headers must equal the first bytes of the first IDR unit, where the SPS and PPS
  // sit.
  EXPECT_EQ(std::vector<uint8_t>(headers.begin(), headers.begin() + size),
            std::vector<uint8_t>(units[0].begin(), units[0].begin() + size));

  const std::vector<videotest::DecodedPicture> pictures = nvenctest::DecodeAnnexB(units);
  ASSERT_EQ(pictures.size(), 6u);
  const videotest::Rgb blue{0, 0, 255};
  // ARGB reads the bytes as red and ABGR as blue, as the class comment says, and the expected YUV
  // is the BT.709 limited-range value of that colour.
  const videotest::YuvColour expected =
      nvenctest::ExpectedYuv709(format_ == NV_ENC_BUFFER_FORMAT_ARGB ? red : blue);
  // The mean over a block of the last, P-coded picture must be within 3 of the expected value in
  // each of Y, U and V.
  const videotest::YuvColour got = pictures[5].Mean(16, 16, 32, 32);
  EXPECT_NEAR(got.y, expected.y, 3);
  EXPECT_NEAR(got.u, expected.u, 3);
  EXPECT_NEAR(got.v, expected.v, 3);
}

INSTANTIATE_TEST_SUITE_P(PackedFormats, StandInFormat,
                         testing::Values(NV_ENC_BUFFER_FORMAT_ARGB, NV_ENC_BUFFER_FORMAT_ABGR),
                         [](const testing::TestParamInfo<NV_ENC_BUFFER_FORMAT>& format) {
                           // Gives each instance a readable name instead of a numeric index.
                           return std::string(format.param == NV_ENC_BUFFER_FORMAT_ARGB ? "Argb"
                                                                                        : "Abgr");
                         });

}  // namespace
