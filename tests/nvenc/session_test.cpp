// NvEncoderD3D11 over the stand-in runtime: loading (and the outdated-driver
// answer), the buffer ring and its output delay, draining, and a refused
// CreateEncoder that leaves the session as it was.
#include <memory>

#include "EncodeCommon/nvidia/NvEncoder90.h"
#include "nvenc/NvencTestSupport.h"

namespace {

using EncodeCommon::NvEncoderD3D11;
using nvenctest::NvidiaMachine;
using nvenctest::ScopedEnv;

// The encoder is built at this size and SetUp makes picture_ at the same size, which CopyResource
// in Encode relies on.
constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 96;

// Each test gets fresh params_, config_ and picture_, and uses the gpu_ device and context that
// NvidiaMachine sets up.
class Session : public NvidiaMachine {
 protected:
  // Only constructs the encoder; nothing is loaded or opened until LoadNvEncApi, which tests call
  // directly or through Prepare.
  std::unique_ptr<NvEncoderD3D11> Make() {
    return std::make_unique<NvEncoderD3D11>(gpu_.device.Get(), kWidth, kHeight,
                                            NV_ENC_BUFFER_FORMAT_ABGR);
  }
  // Loads, fills the defaults of P1 and sets no B-frames and no look-ahead.
  bool Prepare(EncodeCommon::NvEncoder90* session) {
    // The outdated flag is dropped here; DriverVersionBelowTenIsOutdated checks it on its own.
    bool outdated = false;
    if (!session->LoadNvEncApi(&outdated)) return false;
    // The version fields are set before the defaults are asked for, and encodeConfig points at
    // config_, so the defaults land in config_; both are fixture members and stay valid for
    // CreateEncoder.
    params_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    config_.version = NV_ENC_CONFIG_VER;
    params_.encodeConfig = &config_;
    session->CreateDefaultEncoderParams(&params_, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID);
    config_.frameIntervalP = 1;
    config_.rcParams.lookaheadDepth = 0;
    // GOP and IDR period are both 60, so in the six-frame tests only frame 0 and a forced IDR are
    // IDR pictures.
    config_.gopLength = config_.encodeCodecConfig.h264Config.idrPeriod = 60;
    return true;
  }
  void Encode(EncodeCommon::NvEncoder90* session, bool force_idr, int64_t timestamp,
              std::vector<std::vector<uint8_t>>* packets) {
    // ASSERT_NE returns from this helper only; GetNextInputFrame gives null before CreateEncoder
    // and after DestroyEncoder, as the tests below check.
    const EncodeCommon::NvEncInputFrame* slot = session->GetNextInputFrame();
    ASSERT_NE(slot, nullptr);
    // The slot's inputPtr is the texture NvEncoderD3D11 owns, and the test picture is copied into
    // it before the slot is submitted.
    gpu_.context->CopyResource(static_cast<ID3D11Texture2D*>(slot->inputPtr), picture_.Get());
    NV_ENC_PIC_PARAMS pic{};
    // Only the timestamp is set; last_output_timestamp later reports it for the packet that came
    // out, which is how the tests follow the output delay.
    pic.inputTimeStamp = static_cast<uint64_t>(timestamp);
    session->EncodeFrame(packets, force_idr, &pic);
  }
  void SetUp() override {
    // The base SetUp runs first because the picture is made on its gpu_ device.
    NvidiaMachine::SetUp();
    picture_ = nvenctest::MakeBgraTexture(gpu_.device.Get(), kWidth, kHeight,
                                          videotest::MakeBgraCells(kWidth, kHeight));
  }

  NV_ENC_INITIALIZE_PARAMS params_{};
  NV_ENC_CONFIG config_{};
  d3d11sw::ComPtr<ID3D11Texture2D> picture_;
};

TEST_F(Session, DriverVersionBelowTenIsOutdated) {
  struct Case {
    const char* version;
    bool loads;
    bool outdated;
  };
  // The cases sit on either side of 0xA0: 0x9F refuses to load and reports outdated, and 0xA0 and
  // 0xB1 load and are not outdated.
  const Case cases[] = {{"0x9F", false, true}, {"0xA0", true, false}, {"0xB1", true, false}};
  for (const Case& c : cases) {
    // The variable is destroyed at the end of each iteration, so every case runs under its own
    // value alone.
    ScopedEnv driver("CASTVAULT_NVENC_MAX_VERSION", c.version);
    auto session = Make();
    bool outdated = false;
    EXPECT_EQ(session->LoadNvEncApi(&outdated), c.loads) << c.version;
    EXPECT_EQ(outdated, c.outdated) << c.version;
    EXPECT_EQ(session->IsOpen(), c.loads) << c.version;
  }
}

// A failed open is checked by its status, and a session it handed out
// anyway is destroyed, as the header asks: nothing is left open.
TEST_F(Session, FailedOpenLoadsButOpensNothingAndLeavesNoSession) {
  for (const char* how : {"fail", "fail-with-session"}) {
    SCOPED_TRACE(how);
    // Counting live sessions before each attempt lets the check hold even when other sessions are
    // already open.
    const int64_t live_before = nvenctest::LiveSessions();
    ASSERT_GE(live_before, 0);
    ScopedEnv fail("CASTVAULT_NVENC_OPEN", how);
    auto session = Make();
    bool outdated = false;
    EXPECT_FALSE(session->LoadNvEncApi(&outdated));
    // A refused open is not an outdated driver, so the flag stays false.
    EXPECT_FALSE(outdated);
    EXPECT_FALSE(session->IsOpen());
    EXPECT_EQ(nvenctest::LiveSessions(), live_before) << "a failed session was left behind";
  }
}

TEST_F(Session, DefaultsComeFromThePresetWithBt709Limited) {
  auto session = Make();
  ASSERT_TRUE(Prepare(session.get()));
  EXPECT_EQ(params_.encodeWidth, kWidth);
  EXPECT_EQ(params_.maxEncodeHeight, kHeight);
  // Prepare does not set the frame rate, so the 30 comes from CreateDefaultEncoderParams.
  EXPECT_EQ(params_.frameRateNum, 30u);
  EXPECT_EQ(params_.enablePTD, 1u);
  EXPECT_EQ(params_.tuningInfo, static_cast<uint32_t>(NV_ENC_TUNING_INFO_HIGH_QUALITY));
  EXPECT_EQ(params_.encodeConfig, &config_);
  EXPECT_EQ(config_.version, static_cast<uint32_t>(NV_ENC_CONFIG_VER));
  const auto& vui = config_.encodeCodecConfig.h264Config.h264VUIParameters;
  EXPECT_EQ(vui.videoSignalTypePresentFlag, 1u);
  // A zero full-range flag means limited range, and matrix 1 is what the test name calls BT.709.
  EXPECT_EQ(vui.videoFullRangeFlag, 0u);
  EXPECT_EQ(vui.colourMatrix, 1u);
  EXPECT_EQ(config_.rcParams.multiPass, NV_ENC_MULTI_PASS_DISABLED);
}

TEST_F(Session, CreateEncoderWithWidthZeroLeavesTheSessionUntouched) {
  auto session = Make();
  ASSERT_TRUE(Prepare(session.get()));
  // A copy of the sound parameters, so width is the only thing that differs.
  NV_ENC_INITIALIZE_PARAMS zero = params_;
  zero.encodeWidth = 0;
  EXPECT_FALSE(session->CreateEncoder(&zero));
  EXPECT_FALSE(session->CreateEncoder(nullptr));
  EXPECT_FALSE(session->IsInitialized());
  // After a refusal no buffers were allocated, so there is no input slot to hand out.
  EXPECT_EQ(session->GetEncoderBufferCount(), 0);
  EXPECT_EQ(session->GetNextInputFrame(), nullptr);
  // The same session still initialises with sound parameters.
  EXPECT_TRUE(session->CreateEncoder(&params_));
  EXPECT_TRUE(session->IsInitialized());
}

TEST_F(Session, FailedInitialisationIsReported) {
  // Only initialisation is made to fail; loading still succeeds, which the ASSERT on Prepare
  // confirms.
  ScopedEnv fail("CASTVAULT_NVENC_INIT", "fail");
  auto session = Make();
  ASSERT_TRUE(Prepare(session.get()));
  EXPECT_FALSE(session->CreateEncoder(&params_));
  EXPECT_FALSE(session->IsInitialized());
}

TEST_F(Session, FourthFrameGivesTheFirstAndEndEncodeTheRestInOrder) {
  auto session = Make();
  ASSERT_TRUE(Prepare(session.get()));
  ASSERT_TRUE(session->CreateEncoder(&params_));
  // There are four buffers and an output delay of three, so each submission returns the packet of
  // the picture sent three earlier: frames 100, 101 and 102 give nothing, then 103 gives 100's
  // packet, 104 gives 101's and 105 gives 102's.
  EXPECT_EQ(session->GetEncoderBufferCount(), 4);
  EXPECT_EQ(session->GetOutputDelay(), 3);

  std::vector<std::vector<uint8_t>> all;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; ++i) {
    Encode(session.get(), false, 100 + i, &packets);
    EXPECT_TRUE(packets.empty()) << "frame " << i;
  }
  Encode(session.get(), false, 103, &packets);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(session->last_output_timestamp(), 100) << "the first frame's packet";
  EXPECT_EQ(nvenctest::AnnexBNalTypes(packets[0]).back(), 5);
  all.push_back(packets[0]);
  Encode(session.get(), false, 104, &packets);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(session->last_output_timestamp(), 101);
  all.push_back(packets[0]);
  Encode(session.get(), /*force_idr=*/true, 105, &packets);  // frame 5 is an IDR
  ASSERT_EQ(packets.size(), 1u);
  all.push_back(packets[0]);

  // The drain returns the three pending packets (103, 104, 105), and a second EndEncode finds
  // nothing left.
  session->EndEncode(&packets);
  ASSERT_EQ(packets.size(), 3u) << "frames 3, 4 and 5";
  EXPECT_EQ(session->last_output_timestamp(), 105);
  EXPECT_EQ(nvenctest::AnnexBNalTypes(packets[0]).back(), 1);
  EXPECT_EQ(nvenctest::AnnexBNalTypes(packets[1]).back(), 1);
  EXPECT_EQ(nvenctest::AnnexBNalTypes(packets[2]).back(), 5) << "the forced IDR comes last";
  all.insert(all.end(), packets.begin(), packets.end());
  session->EndEncode(&packets);
  EXPECT_TRUE(packets.empty());

  std::vector<uint8_t> headers;
  ASSERT_TRUE(session->GetSequenceParams(&headers));
  EXPECT_EQ(nvenctest::AnnexBNalTypes(headers), (std::vector<int>{7, 8}));

  // The three packets taken during encoding and the three from the drain decode to all six
  // pictures.
  const auto pictures = nvenctest::DecodeAnnexB(all);
  ASSERT_EQ(pictures.size(), 6u);
  EXPECT_EQ(pictures[0].width, static_cast<int>(kWidth));
  session->DestroyEncoder();
  EXPECT_FALSE(session->IsOpen());
  EXPECT_EQ(session->GetNextInputFrame(), nullptr);
}

// The session over textures of its own, as NvEncoderD3D11 makes them, that
// can tell whether the slot the next picture is written into is mapped (the
// header forbids writing a mapped input).
class WatchedSession final : public EncodeCommon::NvEncoder90 {
 public:
  // The base class is constructed for DirectX with ABGR input, and device_ is kept to create the
  // input textures.
  WatchedSession(ID3D11Device* device, uint32_t width, uint32_t height)
      : NvEncoder90(NV_ENC_DEVICE_TYPE_DIRECTX, device, width, height, NV_ENC_BUFFER_FORMAT_ABGR),
        device_(device) {}
  // Called here and not left to the base destructor, because a virtual call made from the base
  // destructor would not reach this override and its texture releases.
  ~WatchedSession() override { ReleaseInputBuffers(); }

  bool NextSlotMapped() const {
    // An empty ring or a buffer count of zero returns false before the modulo, so there is no
    // division by zero.
    if (m_vInputFrames.empty() || m_nEncoderBuffer <= 0) return false;
    // The next slot is m_iToSend modulo the ring size; for example, with 4 buffers and m_iToSend
    // at 5, the slot is 1.
    const size_t slot = static_cast<size_t>(m_iToSend % m_nEncoderBuffer);
    return slot < m_vMappedInputBuffers.size() && m_vMappedInputBuffers[slot] != nullptr;
  }

 protected:
  bool AllocateInputBuffers(int32_t count) override {
    for (int32_t i = 0; i < count; ++i) {
      // Every texture has the maximum encode size, and BindFlags is replaced with render target
      // only.
      D3D11_TEXTURE2D_DESC desc = d3d11test::TextureDesc(m_nMaxEncodeWidth, m_nMaxEncodeHeight);
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      ID3D11Texture2D* texture = nullptr;
      if (FAILED(device_->CreateTexture2D(&desc, nullptr, &texture))) return false;
      // On a refused registration the texture just made is released and allocation stops with
      // false.
      if (!RegisterInput(texture, m_eBufferFormat)) {
        texture->Release();
        return false;
      }
    }
    return true;
  }
  void ReleaseInputBuffers() override {
    // While an encoder handle exists, pending pictures are drained and their packets discarded,
    // then the inputs are unregistered, so no pending picture or registration still refers to the
    // textures released below.
    if (m_hEncoder) {
      std::vector<std::vector<uint8_t>> dropped;
      EndEncode(&dropped);
      UnregisterInputs();
    }
    for (EncodeCommon::NvEncInputFrame& frame : m_vInputFrames) {
      static_cast<ID3D11Texture2D*>(frame.inputPtr)->Release();
    }
    m_vInputFrames.clear();
  }

 private:
  // Used only to create textures; this class never releases it.
  ID3D11Device* const device_;
};

// A refused picture leaves its slot unmapped (a mapped input must not be
// written) and next: the next picture is copied into it and mapped again,
// and the session gets past the slot.
TEST_F(Session, ARefusedPictureDoesNotWedgeItsSlot) {
  auto session = std::make_unique<WatchedSession>(gpu_.device.Get(), kWidth, kHeight);
  ASSERT_TRUE(Prepare(session.get()));
  ASSERT_TRUE(session->CreateEncoder(&params_));
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<uint8_t>> all;
  // Frame 0, timestamp 100, goes in normally before the runtime starts refusing.
  Encode(session.get(), false, 100, &packets);
  {
    // While this is set, each of the three submissions is refused as busy, returns no packet and
    // must leave the next slot unmapped.
    ScopedEnv busy("CASTVAULT_NVENC_ENCODE", "busy");
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(session->NextSlotMapped()) << "a picture would be written into a mapped input";
      Encode(session.get(), false, 200, &packets);
      EXPECT_TRUE(packets.empty());
      EXPECT_EQ(session->last_encode_status(), NV_ENC_ERR_ENCODER_BUSY);
    }
  }
  // With a delay of three after frame 0, packets start at i = 3, and i = 3 to 7 bring out
  // timestamps 100 to 104; the refused pictures with timestamp 200 never appear.
  for (int i = 1; i < 8; ++i) {
    EXPECT_FALSE(session->NextSlotMapped()) << "a picture would be written into a mapped input";
    Encode(session.get(), false, 100 + i, &packets);
    all.insert(all.end(), packets.begin(), packets.end());
    EXPECT_EQ(packets.size(), i >= 3 ? 1u : 0u) << "frame " << i;
  }
  EXPECT_EQ(session->last_output_timestamp(), 104) << "frames 0 to 4 came out, none of the refused";
  // The drain brings out 105, 106 and 107, so frames 0 to 7 decode to eight pictures.
  session->EndEncode(&packets);
  all.insert(all.end(), packets.begin(), packets.end());
  EXPECT_EQ(session->last_output_timestamp(), 107);
  EXPECT_EQ(nvenctest::DecodeAnnexB(all).size(), 8u);
}

}  // namespace
