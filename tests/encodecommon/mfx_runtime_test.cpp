// The stand-in Media SDK runtime, reached through Debian's dispatcher as the
// library reaches it: session routes, parameter checks, buffering, B-frames,
// timestamps, and its fault switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <mfxvideo.h>

#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/SimulatedAdapters.h"
#include "tests/encodecommon/MfxStandin.h"

namespace {

using d3d11sw::ComPtr;

// Every test starts with the runtime loaded and exactly one Intel adapter. session_ and params_
// are shared with the helpers below, and TearDown undoes every adapter change and fault switch so
// that none of them leaks into the next test.
class MfxRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the runtime cannot be loaded, the ASSERT ends the test before any session call is made.
    ASSERT_TRUE(testing_mfx::LoadMfxStandin());
    d3d11sw::SimulatedAdapter intel;
    intel.vendor_id = 0x8086;
    intel.description = L"Intel UHD";
    // Tests that need other adapters replace this list before they open a session.
    d3d11sw::SetSimulatedAdapters({intel});
  }
  void TearDown() override {
    // Tests that close their own session reset session_ to null, so only a session that is still
    // open is closed here.
    if (session_) MFXClose(session_);
    d3d11sw::SetSimulatedAdapters({});
    // The fault switches are process environment variables, so each one is unset here whether or
    // not the test set it.
    for (const char* name : {"CASTVAULT_MFX_BUSY_EVERY", "CASTVAULT_MFX_FAIL_AT_FRAME",
                             "CASTVAULT_MFX_REFUSE_PARAMS", "CASTVAULT_MFX_VERSION",
                             "CASTVAULT_MFX_NO_D3D11", "CASTVAULT_MFX_TASK_MS"}) {
      unsetenv(name);
    }
  }

  // Only the implementation and major version 1 are requested. On success the new session is
  // written into session_, and the status is returned so tests can expect a refusal. A second Open
  // overwrites session_, so tests close the old session first.
  mfxStatus Open(mfxIMPL impl) {
    mfxInitParam init{};
    init.Implementation = impl;
    init.Version.Major = 1;
    return MFXInitEx(init, &session_);
  }

  // Height 192 is the visible 180 rounded up to a multiple of 16 (12 × 16), and CropH keeps 180
  // visible. GopRefDist 1 gives no B-frames and 2 allows them. GopPicSize 30 at 30/1 fps puts an
  // IDR frame once a second.
  static mfxVideoParam Params(mfxU16 ref_dist) {
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.mfx.CodecProfile = MFX_PROFILE_AVC_HIGH;
    par.mfx.TargetUsage = 7;
    par.mfx.GopPicSize = 30;
    par.mfx.GopRefDist = ref_dist;
    par.mfx.GopOptFlag = MFX_GOP_CLOSED;
    par.mfx.NumSlice = 1;
    par.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
    par.mfx.TargetKbps = 1000;
    par.mfx.MaxKbps = 1000;
    par.mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
    par.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    par.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    par.mfx.FrameInfo.FrameRateExtN = 30;
    par.mfx.FrameInfo.FrameRateExtD = 1;
    par.mfx.FrameInfo.Width = 320;
    par.mfx.FrameInfo.Height = 192;
    par.mfx.FrameInfo.CropW = 320;
    par.mfx.FrameInfo.CropH = 180;
    par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    par.AsyncDepth = 4;
    return par;
  }

  // Holds one bitstream's timestamps, frame type and a copy of its bytes.
  struct Output {
    mfxU64 pts;
    mfxI64 dts;
    mfxU16 type;
    std::vector<mfxU8> data;
  };

  // Encodes `frames` grey pictures (one surface per frame, in turn) and
  // collects every bitstream, draining at the end.
  std::vector<Output> EncodeFrames(int frames, std::vector<mfxStatus>* statuses = nullptr) {
    // Sizes come from params_, so a test must set params_ before Init and before calling this.
    const mfxFrameInfo& info = params_.mfx.FrameInfo;
    // Each NV12 buffer holds 320 × 192 × 3 / 2 = 92160 bytes, filled with grey 128. There are
    // eight buffers, so up to eight surfaces can be held at once.
    std::vector<std::vector<mfxU8>> buffers(8, std::vector<mfxU8>(info.Width * info.Height * 3 / 2, 128));
    std::vector<mfxFrameSurface1> surfaces(8);
    for (size_t i = 0; i < surfaces.size(); ++i) {
      surfaces[i].Info = info;
      surfaces[i].Data.Y = buffers[i].data();
      // The UV plane starts right after the Y plane, at offset 320 × 192 = 61440. PitchLow equal
      // to Width means rows are tightly packed.
      surfaces[i].Data.UV = buffers[i].data() + info.Width * info.Height;
      surfaces[i].Data.PitchLow = info.Width;
    }
    std::vector<mfxU8> bs_buffer(1 << 20);
    std::vector<Output> outputs;
    // The loop runs one more time than there are frames; that last pass leaves surface null and so
    // drains the encoder.
    for (int i = 0; i <= frames; ++i) {
      mfxFrameSurface1* surface = nullptr;
      if (i < frames) {
        // The runtime raises Data.Locked on surfaces it still holds, so the first surface whose
        // count is zero is free to refill.
        for (auto& s : surfaces) {
          if (s.Data.Locked == 0) {
            surface = &s;
            break;
          }
        }
        if (!surface) {
          ADD_FAILURE() << "no free surface at frame " << i;
          return outputs;
        }
        // Timestamps are in 90 kHz ticks: 3000 ticks per frame at 30 fps, starting at 90000. For
        // example, frame 2 is stamped 96000.
        surface->Data.TimeStamp = static_cast<mfxU64>(i) * 3000 + 90000;
        // A moving pattern, so that frames differ.
        for (size_t p = 0; p < info.Width * info.Height; ++p) surface->Data.Y[p] = static_cast<mfxU8>(p + i * 7);
      }
      // On a busy answer the same call is retried. With a surface, the first answer that is not
      // busy ends the loop; while draining, it loops until the answer is no longer MFX_ERR_NONE.
      for (;;) {
        mfxBitstream bs{};
        bs.Data = bs_buffer.data();
        bs.MaxLength = static_cast<mfxU32>(bs_buffer.size());
        mfxSyncPoint sync = nullptr;
        mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, surface, &bs, &sync);
        if (statuses) statuses->push_back(st);
        if (st == MFX_WRN_DEVICE_BUSY) continue;
        if (st == MFX_ERR_NONE) {
          // The bitstream must stay empty until SyncOperation completes the task.
          EXPECT_EQ(bs.DataLength, 0u) << "bitstream before SyncOperation";
          EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 60000), MFX_ERR_NONE);
          // The bytes are copied now because the next call reuses bs_buffer.
          outputs.push_back({bs.TimeStamp, bs.DecodeTimeStamp, bs.FrameType,
                             std::vector<mfxU8>(bs.Data, bs.Data + bs.DataLength)});
        }
        if (surface || st != MFX_ERR_NONE) break;  // draining: until MORE_DATA
      }
    }
    return outputs;
  }

  mfxSession session_ = nullptr;
  // By default B-frames are on; tests that want none replace params_ before Init.
  mfxVideoParam params_ = Params(2);
};

// With no version switch set, the session reports version 1.35 and echoes back the implementation
// it was asked for.
TEST_F(MfxRuntime, SessionNeedsAnIntelAdapterForItsNumber) {
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);
  mfxIMPL impl = 0;
  EXPECT_EQ(MFXQueryIMPL(session_, &impl), MFX_ERR_NONE);
  EXPECT_EQ(impl, static_cast<mfxIMPL>(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11));
  mfxVersion version{};
  EXPECT_EQ(MFXQueryVersion(session_, &version), MFX_ERR_NONE);
  EXPECT_EQ(version.Major, 1);
  EXPECT_EQ(version.Minor, 35);
  MFXClose(session_);
  session_ = nullptr;
  EXPECT_NE(Open(MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);  // one Intel adapter
  // This switch refuses D3D11 sessions only, so the D3D9 session below still opens and is left for
  // TearDown to close.
  setenv("CASTVAULT_MFX_NO_D3D11", "1", 1);
  EXPECT_NE(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);
  EXPECT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
}

// HARDWARE2 is the second Intel adapter, not the second adapter of the list:
// SetHandle takes a device of that adapter only.
TEST_F(MfxRuntime, SetHandleTakesOnlyADeviceOfTheSessionsIntelAdapter) {
  // Builds one adapter with a chosen vendor, description and LUID, so the three adapters differ in
  // LUID.
  auto adapter = [](UINT vendor, const wchar_t* name, UINT luid) {
    d3d11sw::SimulatedAdapter a;
    a.vendor_id = vendor;
    a.description = name;
    a.luid = LUID{luid, 0};
    return a;
  };
  // The order is Intel, NVIDIA, Intel. MFX_IMPL_HARDWARE maps to list index 0 and
  // MFX_IMPL_HARDWARE2 to index 2, skipping the NVIDIA adapter.
  d3d11sw::SetSimulatedAdapters({adapter(0x8086, L"Intel UHD", 0x2001),
                                 adapter(0x10DE, L"NVIDIA RTX", 0x2002),
                                 adapter(0x8086, L"Intel Arc", 0x2003)});
  ComPtr<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
  // One device per listed adapter, so devices[i] belongs to adapter i.
  std::vector<ComPtr<ID3D11Device>> devices(3);
  for (UINT i = 0; i < 3; ++i) {
    ComPtr<IDXGIAdapter> listed;
    ASSERT_EQ(factory->EnumAdapters(i, listed.Put()), S_OK);
    ASSERT_EQ(D3D11CreateDevice(listed.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, devices[i].Put(), nullptr, nullptr),
              S_OK);
  }
  struct Case {
    mfxIMPL impl;
    size_t device;
    mfxStatus expected;
  };
  // Each case pairs a session implementation with the device index passed to SetHandle. Only the
  // device of that implementation's own Intel adapter is accepted.
  const Case cases[] = {
      {MFX_IMPL_HARDWARE, 0, MFX_ERR_NONE},
      {MFX_IMPL_HARDWARE, 2, MFX_ERR_INVALID_HANDLE},
      {MFX_IMPL_HARDWARE2, 1, MFX_ERR_INVALID_HANDLE},  // the second adapter, not Intel's
      {MFX_IMPL_HARDWARE2, 2, MFX_ERR_NONE},
      {MFX_IMPL_HARDWARE2, 0, MFX_ERR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Each case opens and closes its own session, so no handle set in one case carries over to the
    // next.
    ASSERT_EQ(Open(c.impl | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, devices[c.device].Get()),
              c.expected)
        << "implementation " << c.impl << ", device " << c.device;
    MFXClose(session_);
    session_ = nullptr;
  }
}

// A task takes time: SyncOperation waits as long as it is asked and answers
// MFX_WRN_IN_EXECUTION until the task is done; the bitstream comes only then.
TEST_F(MfxRuntime, SyncOperationAnswersInExecutionUntilTheTaskIsDone) {
  // Makes each encode task last 300 ms, so short waits cannot see it finish.
  setenv("CASTVAULT_MFX_TASK_MS", "300", 1);
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
  // Without B-frames the first frame is not held back, so EncodeFrameAsync answers MFX_ERR_NONE
  // with a sync point at once rather than MFX_ERR_MORE_DATA.
  params_ = Params(1);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &params_), MFX_ERR_NONE);
  const mfxFrameInfo& info = params_.mfx.FrameInfo;
  std::vector<mfxU8> pixels(info.Width * info.Height * 3 / 2, 100);
  mfxFrameSurface1 surface{};
  surface.Info = info;
  surface.Data.Y = pixels.data();
  surface.Data.UV = pixels.data() + info.Width * info.Height;
  surface.Data.PitchLow = info.Width;
  std::vector<mfxU8> buffer(1 << 20);
  mfxBitstream bs{};
  bs.Data = buffer.data();
  bs.MaxLength = static_cast<mfxU32>(buffer.size());
  mfxSyncPoint sync = nullptr;
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &surface, &bs, &sync),
            MFX_ERR_NONE);
  // Both a zero wait and a 10 ms wait fall short of the 300 ms task.
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_WRN_IN_EXECUTION);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 10), MFX_WRN_IN_EXECUTION);
  EXPECT_EQ(bs.DataLength, 0u);
  // The long wait lets the task finish, and only then is the bitstream filled.
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 60000), MFX_ERR_NONE);
  EXPECT_GT(bs.DataLength, 0u);
}

// With only a non-Intel adapter listed, no hardware session opens.
TEST_F(MfxRuntime, NoIntelAdapterNoSession) {
  d3d11sw::SimulatedAdapter nvidia;
  nvidia.vendor_id = 0x10DE;
  nvidia.description = L"NVIDIA";
  d3d11sw::SetSimulatedAdapters({nvidia});
  EXPECT_NE(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);
}

TEST_F(MfxRuntime, QueryChecksTheParameters) {
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
  struct Case {
    const char* what;
    void (*change)(mfxVideoParam*);
    mfxStatus expected;
  };
  // Each case changes one field of a valid Params(2), so every expected refusal comes from that
  // one check. For example, Height 180 fails because it is not a multiple of 16, while 192 passes.
  const Case cases[] = {
      {"valid", [](mfxVideoParam*) {}, MFX_ERR_NONE},
      {"height not a multiple of 16", [](mfxVideoParam* p) { p->mfx.FrameInfo.Height = 180; }, MFX_ERR_UNSUPPORTED},
      {"crop beyond the frame", [](mfxVideoParam* p) { p->mfx.FrameInfo.CropH = 200; }, MFX_ERR_UNSUPPORTED},
      {"I420 input", [](mfxVideoParam* p) { p->mfx.FrameInfo.FourCC = MFX_FOURCC_YV12; }, MFX_ERR_UNSUPPORTED},
      {"no frame rate", [](mfxVideoParam* p) { p->mfx.FrameInfo.FrameRateExtN = 0; }, MFX_ERR_UNSUPPORTED},
      {"HEVC", [](mfxVideoParam* p) { p->mfx.CodecId = MFX_CODEC_HEVC; }, MFX_ERR_UNSUPPORTED},
      {"video memory without D3D11", [](mfxVideoParam* p) { p->IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY; }, MFX_ERR_UNSUPPORTED},
      {"VBR without a target", [](mfxVideoParam* p) { p->mfx.TargetKbps = 0; }, MFX_ERR_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    mfxVideoParam par = Params(2);
    c.change(&par);
    // The same struct is passed as both input and output.
    EXPECT_EQ(MFXVideoENCODE_Query(session_, &par, &par), c.expected) << c.what;
  }
  // Query also checks the extension buffer headers: a BufferSz of 20 is refused, and the same
  // buffer with BufferSz equal to its struct size is accepted.
  mfxExtCodingOption2 bad{};
  bad.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
  bad.Header.BufferSz = 20;  // wrong size
  mfxExtBuffer* ext[] = {&bad.Header};
  mfxVideoParam par = Params(2);
  par.ExtParam = ext;
  par.NumExtParam = 1;
  EXPECT_EQ(MFXVideoENCODE_Query(session_, &par, &par), MFX_ERR_UNSUPPORTED);
  bad.Header.BufferSz = sizeof(bad);
  EXPECT_EQ(MFXVideoENCODE_Query(session_, &par, &par), MFX_ERR_NONE);

  // The session is closed and reopened after this switch is set, so the new session starts with it
  // on; even the valid parameters are then refused. session_ is not reset because Open overwrites
  // it.
  setenv("CASTVAULT_MFX_REFUSE_PARAMS", "1", 1);
  MFXClose(session_);
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
  par = Params(2);
  EXPECT_EQ(MFXVideoENCODE_Query(session_, &par, &par), MFX_ERR_UNSUPPORTED);
}

TEST_F(MfxRuntime, BuffersThenEncodesBFramesWithTimestamps) {
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
  // Uses the default params_, which have B-frames.
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &params_), MFX_ERR_NONE);

  // The 1024-byte buffers pass their capacity in SPSBufSize and PPSBufSize. The test then needs
  // more than five SPS bytes written, so that bytes 4 and 5 exist.
  mfxU8 sps[1024], pps[1024];
  mfxExtCodingOptionSPSPPS spspps{};
  spspps.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
  spspps.Header.BufferSz = sizeof(spspps);
  spspps.SPSBuffer = sps;
  spspps.SPSBufSize = sizeof(sps);
  spspps.PPSBuffer = pps;
  spspps.PPSBufSize = sizeof(pps);
  mfxExtBuffer* ext[] = {&spspps.Header};
  mfxVideoParam got{};
  got.ExtParam = ext;
  got.NumExtParam = 1;
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(session_, &got), MFX_ERR_NONE);
  ASSERT_GT(spspps.SPSBufSize, 5);
  // Byte 4 is read as the H.264 NAL header after a four-byte start code. Its low five bits must
  // give type 7 (SPS) here and type 8 (PPS) for the PPS buffer.
  EXPECT_EQ(sps[4] & 0x1F, 7);
  EXPECT_EQ(sps[5], 100);  // High profile
  EXPECT_EQ(pps[4] & 0x1F, 8);
  // The reported parameters keep the visible crop height of 180, not the padded height of 192.
  EXPECT_EQ(got.mfx.FrameInfo.CropH, 180);

  std::vector<mfxStatus> statuses;
  // Forty frames cross the GOP boundary at frame 30, so a second IDR frame must appear.
  const std::vector<Output> out = EncodeFrames(40, &statuses);
  ASSERT_EQ(out.size(), 40u);
  // With B-frames the first frame is buffered, so the first call returns no sync point.
  EXPECT_EQ(statuses[0], MFX_ERR_MORE_DATA);
  EXPECT_EQ(out[0].type & MFX_FRAMETYPE_IDR, MFX_FRAMETYPE_IDR);
  EXPECT_EQ(out[0].type & MFX_FRAMETYPE_I, MFX_FRAMETYPE_I);
  int b_frames = 0;
  int idr = 0;
  std::vector<mfxU64> pts;
  for (size_t i = 0; i < out.size(); ++i) {
    const Output& o = out[i];
    if (o.type & MFX_FRAMETYPE_B) ++b_frames;
    if (o.type & MFX_FRAMETYPE_IDR) ++idr;
    // Decode timestamps must never exceed presentation timestamps and must rise strictly in output
    // order, as reordered B-frames require.
    EXPECT_LE(o.dts, static_cast<mfxI64>(o.pts)) << i;
    if (i > 0) {
      EXPECT_GT(o.dts, out[i - 1].dts) << i;
    }
    ASSERT_GE(o.data.size(), 4u);
    // Every bitstream must begin with two zero bytes of a start code.
    EXPECT_EQ(o.data[0], 0);
    EXPECT_EQ(o.data[1], 0);
    pts.push_back(o.pts);
  }
  EXPECT_GT(b_frames, 5);
  EXPECT_EQ(idr, 2);  // frames 0 and 30
  // Once sorted, the presentation timestamps must be exactly 90000, 93000, … 207000, so every
  // input frame comes out once and none is lost or repeated.
  std::sort(pts.begin(), pts.end());
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], 90000 + i * 3000);
}

TEST_F(MfxRuntime, WithoutBFramesDecodeOrderIsPresentationOrder) {
  params_ = Params(1);
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &params_), MFX_ERR_NONE);
  const std::vector<Output> out = EncodeFrames(10);
  ASSERT_EQ(out.size(), 10u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].type & MFX_FRAMETYPE_B, 0) << i;
    // With no reordering, each output's decode time equals its presentation time.
    EXPECT_EQ(static_cast<mfxI64>(out[i].pts), out[i].dts) << i;
  }
}

TEST_F(MfxRuntime, BusyAnswersAndDeviceFailure) {
  // One switch injects periodic busy answers; the other makes the device fail at a given frame.
  setenv("CASTVAULT_MFX_BUSY_EVERY", "3", 1);
  setenv("CASTVAULT_MFX_FAIL_AT_FRAME", "9", 1);
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &params_), MFX_ERR_NONE);
  std::vector<mfxStatus> statuses;
  // Eight frames plus their drain must see at least one busy answer. The EncodeFrames loop retries
  // each busy call.
  EncodeFrames(8, &statuses);
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), MFX_WRN_DEVICE_BUSY), 0);
  std::vector<mfxStatus> later;
  // One more frame brings the session to its ninth frame, and a device failure must appear among
  // the statuses of this call.
  EncodeFrames(1, &later);
  EXPECT_NE(std::find(later.begin(), later.end(), MFX_ERR_DEVICE_FAILED), later.end());
}

TEST_F(MfxRuntime, ReportsTheVersionItIsToldTo) {
  // The version is given as major.minor text; "2.0" must come back as major 2, minor 0.
  setenv("CASTVAULT_MFX_VERSION", "2.0", 1);
  ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);
  mfxVersion version{};
  ASSERT_EQ(MFXQueryVersion(session_, &version), MFX_ERR_NONE);
  EXPECT_EQ(version.Major, 2);
  EXPECT_EQ(version.Minor, 0);
}

// The runtime reads a surface on its own thread, after EncodeFrameAsync
// returned, and holds it locked while a pending task needs it: a write into
// a locked surface is reported, into video memory as the write is recorded,
// into system memory when the surface is unlocked no longer holding what was
// submitted. Written once unlocked, a surface is the caller's.
TEST_F(MfxRuntime, WritesIntoLockedSurfacesAreReported) {
  {
    SCOPED_TRACE("system memory");
    // A D3D9 session with system-memory input needs no D3D11 device.
    ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoENCODE_Init(session_, &params_), MFX_ERR_NONE);  // B-frames: one held
    const mfxFrameInfo& info = params_.mfx.FrameInfo;
    std::vector<std::vector<mfxU8>> pixels(4, std::vector<mfxU8>(info.Width * info.Height * 3 / 2, 90));
    std::vector<mfxFrameSurface1> surfaces(4);
    for (size_t i = 0; i < surfaces.size(); ++i) {
      surfaces[i].Info = info;
      surfaces[i].Data.Y = pixels[i].data();
      surfaces[i].Data.UV = pixels[i].data() + info.Width * info.Height;
      surfaces[i].Data.PitchLow = info.Width;
    }
    std::vector<mfxU8> buffer(1 << 20);
    // After a successful submit it waits for the task, so by the time it returns the runtime's
    // thread has read the surface.
    auto submit = [&](size_t i) {
      mfxBitstream bs{};
      bs.Data = buffer.data();
      bs.MaxLength = static_cast<mfxU32>(buffer.size());
      mfxSyncPoint sync = nullptr;
      const mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &surfaces[i], &bs, &sync);
      // Once synchronised, the session's thread has read every surface so far.
      if (st == MFX_ERR_NONE) {
        EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 60000), MFX_ERR_NONE);
      }
      return st;
    };
    // The first frame is held for B-frame ordering.
    EXPECT_EQ(submit(0), MFX_ERR_MORE_DATA);
    EXPECT_EQ(submit(1), MFX_ERR_NONE);
    // After the second frame's task, surface 0 is released, while surface 1 is still held with a
    // lock count of exactly 1.
    EXPECT_EQ(surfaces[0].Data.Locked, 0);
    ASSERT_EQ(surfaces[1].Data.Locked, 1);
    pixels[1][7] = 200;  // locked: read already, but the task may need it again
    pixels[0][7] = 200;  // unlocked: the caller's
    EXPECT_EQ(d3d11sw::GetReportCount(), 0u) << "nothing is told before the unlock";
    // Drained: every surface comes back.
    for (;;) {
      mfxBitstream bs{};
      bs.Data = buffer.data();
      bs.MaxLength = static_cast<mfxU32>(buffer.size());
      mfxSyncPoint sync = nullptr;
      // A null surface drains the encoder; the loop stops at the first answer other than
      // MFX_ERR_NONE.
      if (MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, nullptr, &bs, &sync) != MFX_ERR_NONE) break;
      ASSERT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 60000), MFX_ERR_NONE);
    }
    EXPECT_EQ(surfaces[1].Data.Locked, 0);
    // Exactly one report: the write into surface 1, made while it was locked. The write into
    // surface 0, already unlocked, is not reported.
    EXPECT_EQ(d3d11sw::TakeReports(), 1u) << "the write into the locked surface";
    MFXVideoENCODE_Close(session_);
    MFXClose(session_);
    session_ = nullptr;
  }
  {
    SCOPED_TRACE("video memory");
    // The first adapter listed is the single Intel adapter set up by SetUp.
    ComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid()), S_OK);
    ComPtr<IDXGIAdapter> intel;
    ASSERT_EQ(factory->EnumAdapters(0, intel.Put()), S_OK);
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ASSERT_EQ(D3D11CreateDevice(intel.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device.Put(), nullptr, context.Put()),
              S_OK);
    // The D3D11 session gets the device of its own adapter, which SetHandle accepts.
    ASSERT_EQ(Open(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, device.Get()), MFX_ERR_NONE);
    // Memory ids are the textures themselves; the runtime asks only GetHDL.
    mfxFrameAllocator allocator{};
    // Every callback except GetHDL fails, so this block depends on the runtime calling only
    // GetHDL.
    allocator.Alloc = [](mfxHDL, mfxFrameAllocRequest*, mfxFrameAllocResponse*) { return MFX_ERR_UNSUPPORTED; };
    allocator.Lock = [](mfxHDL, mfxMemId, mfxFrameData*) { return MFX_ERR_UNSUPPORTED; };
    allocator.Unlock = [](mfxHDL, mfxMemId, mfxFrameData*) { return MFX_ERR_UNSUPPORTED; };
    allocator.Free = [](mfxHDL, mfxFrameAllocResponse*) { return MFX_ERR_UNSUPPORTED; };
    // The handle out-parameter is filled as a pair: first is the memory id, which is the texture
    // itself, and second is null.
    allocator.GetHDL = [](mfxHDL, mfxMemId id, mfxHDL* handle) {
      auto* pair = reinterpret_cast<mfxHDLPair*>(handle);
      pair->first = id;
      pair->second = nullptr;
      return MFX_ERR_NONE;
    };
    ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(session_, &allocator), MFX_ERR_NONE);
    // Video-memory input is accepted here, unlike in the Query case, because this session has a
    // D3D11 device set.
    params_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
    ASSERT_EQ(MFXVideoENCODE_Init(session_, &params_), MFX_ERR_NONE);
    const mfxFrameInfo& info = params_.mfx.FrameInfo;
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = info.Width;
    desc.Height = info.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    // input is the surface's texture; drawn is only a source to copy from.
    ComPtr<ID3D11Texture2D> input, drawn;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, input.Put()), S_OK);
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, drawn.Put()), S_OK);
    mfxFrameSurface1 surface{};
    surface.Info = info;
    // The memory id is the texture pointer, which GetHDL hands back unchanged.
    surface.Data.MemId = input.Get();
    std::vector<mfxU8> buffer(1 << 20);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    mfxSyncPoint sync = nullptr;
    // The frame is buffered for B-frame ordering, so the surface stays locked with no sync point.
    ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &surface, &bs, &sync),
              MFX_ERR_MORE_DATA);
    ASSERT_EQ(surface.Data.Locked, 1);
    context->CopyResource(input.Get(), drawn.Get());  // locked: reported
    // Flush submits the copy. CopyResource writes into its first argument, so the locked input
    // texture is the one written, and the report is already counted without waiting for an unlock.
    context->Flush();
    EXPECT_EQ(d3d11sw::TakeReports(), 1u) << "the write into the locked surface's texture";
    // Drained: the surface comes back, and is the caller's to draw into.
    while (MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, nullptr, &bs, &sync) == MFX_ERR_NONE) {
      ASSERT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 60000), MFX_ERR_NONE);
    }
    EXPECT_EQ(surface.Data.Locked, 0);
    // The same copy after the drain targets an unlocked surface, so nothing is reported.
    context->CopyResource(input.Get(), drawn.Get());
    context->Flush();
    EXPECT_EQ(d3d11sw::TakeReports(), 0u) << "a write once unlocked";
    // Only the encoder is closed here; TearDown closes the session.
    MFXVideoENCODE_Close(session_);
  }
}

}  // namespace
