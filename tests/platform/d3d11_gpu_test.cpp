// The software layer's GPU: recorded work runs later on the device's
// timeline, shared textures show only what the writer's GPU ran after a
// flush, keyed mutexes, adapter-bound handles, one thread per context, and
// the reports of each rule broken on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/D3D11Support.h"
#include "platform/d3d11/D3D11.h"

namespace d3d11test {
namespace {

// A lag long enough that the CPU is always ahead of the GPU in these tests.
constexpr int kLagMs = 150;

// Two NVIDIA devices' adapter with a lagging GPU, and an Intel adapter.
class D3D11Gpu : public testing::Test {
 protected:
  // Exercises the simulated GPU timing of the software layer on a first adapter whose GPU runs 150
  // ms behind the CPU and a second with no lag. Readers see results through staging textures read
  // with MapBytes. The lag keeps every queued copy pending when the CPU next looks, so tests can
  // tell work that was only recorded from work that was flushed or waited for. Filled, Staging and
  // MapBytes all assume 8x4 BGRA textures of 32 bytes per row. Tests that break a rule on purpose
  // expect one report from TakeReports, and tests that keep them expect GetReportCount to stay
  // zero.
  void SetUp() override {
    SimulatedAdapter lagging = MakeAdapter(0x10DE, 0x2484, L"NVIDIA GeForce RTX 3070", 0x5A5A);
    lagging.gpu_delay_ms = kLagMs;
    SimulatedAdapter intel = MakeAdapter(0x8086, 0x9A49, L"Intel(R) Iris(R) Xe Graphics");
    intel.gpu_delay_ms = 0;
    d3d11sw::SetSimulatedAdapters({lagging, intel});
  }
  void TearDown() override { d3d11sw::SetSimulatedAdapters({}); }
};

// An 8x4 BGRA texture holding Pattern(128, seed) at a 32-byte pitch; `misc` can make it shared or
// keyed-mutex shared.
ComPtr<ID3D11Texture2D> Filled(ID3D11Device* device, uint8_t seed, UINT misc = 0) {
  const std::vector<uint8_t> pixels = Pattern(8 * 4 * 4, seed);
  return MakeTexture(device,
                     TextureDesc(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, misc),
                     pixels.data(), 8 * 4);
}

// A CPU-readable copy target matching Filled's size and format.
ComPtr<ID3D11Texture2D> Staging(ID3D11Device* device) {
  return MakeTexture(device, StagingDesc(TextureDesc(8, 4)));
}

// Returns the 4 rows of 32 bytes without padding; a Map without flags waits for all queued work on
// the texture.
std::vector<uint8_t> MapBytes(ID3D11DeviceContext* context, ID3D11Texture2D* staging) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  if (!mapped.pData) return {};
  std::vector<uint8_t> bytes;
  for (UINT row = 0; row < 4; ++row) {
    const auto* line = static_cast<const uint8_t*>(mapped.pData) + row * mapped.RowPitch;
    bytes.insert(bytes.end(), line, line + 8 * 4);
  }
  context->Unmap(staging, 0);
  return bytes;
}

// Only textures made with the keyed-mutex flag expose IDXGIKeyedMutex; for any other texture the
// expectation fails and the result is empty.
ComPtr<IDXGIKeyedMutex> KeyedMutexOf(ID3D11Texture2D* texture) {
  ComPtr<IDXGIKeyedMutex> keyed;
  EXPECT_EQ(texture->QueryInterface(IID_IDXGIKeyedMutex, keyed.PutVoid()), S_OK);
  return keyed;
}

TEST_F(D3D11Gpu, WorkRunsLaterInOrderAndMapWaitsForIt) {
  DeviceAndContext d3d = MakeDevice(0);
  ComPtr<ID3D11Texture2D> a = Filled(d3d.device.Get(), 1);
  ComPtr<ID3D11Texture2D> b = Filled(d3d.device.Get(), 2);
  ComPtr<ID3D11Texture2D> staging = Staging(d3d.device.Get());
  std::vector<uint8_t> update = Pattern(8 * 4 * 4, 3);

  // b <- a, then b's first rows <- update, then staging <- b: in order.
  d3d.context->CopyResource(b.Get(), a.Get());
  // Left 0, top 0, front 0, right 8, bottom 2, back 1: the first two rows at full width.
  const D3D11_BOX top{0, 0, 0, 8, 2, 1};
  d3d.context->UpdateSubresource(b.Get(), 0, &top, update.data(), 8 * 4, 0);
  std::fill(update.begin(), update.end(), 0xEE);  // taken in the call
  d3d.context->CopyResource(staging.Get(), b.Get());

  D3D11_MAPPED_SUBRESOURCE mapped{};
  // With DO_NOT_WAIT the map is refused while the lagging GPU has not yet run the three copies,
  // and pData stays null.
  EXPECT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped),
            DXGI_ERROR_WAS_STILL_DRAWING);
  EXPECT_EQ(mapped.pData, nullptr);
  // a's seed-1 bytes with the first 64 (two rows of 32) replaced by the update's seed-3 bytes,
  // showing the commands ran in order and used the update as it was at call time.
  std::vector<uint8_t> expected = Pattern(8 * 4 * 4, 1);
  const std::vector<uint8_t> updated = Pattern(8 * 4 * 4, 3);
  std::copy(updated.begin(), updated.begin() + 2 * 8 * 4, expected.begin());
  EXPECT_EQ(MapBytes(d3d.context.Get(), staging.Get()), expected);  // waits
  // The waiting map finished the work, so a non-waiting map now succeeds.
  EXPECT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped),
            S_OK);
  d3d.context->Unmap(staging.Get(), 0);
}

TEST_F(D3D11Gpu, AnotherDeviceSeesWhatTheWriterFlushedAndNothingElse) {
  DeviceAndContext writer = MakeDevice(0);
  DeviceAndContext reader = MakeDevice(0);
  ComPtr<ID3D11Texture2D> shared = Filled(writer.device.Get(), 1, D3D11_RESOURCE_MISC_SHARED);
  ComPtr<ID3D11Texture2D> next = Filled(writer.device.Get(), 9);
  ComPtr<ID3D11Texture2D> opened = OpenShared(reader.device.Get(), SharedHandleOf(shared.Get()));
  ASSERT_TRUE(opened);
  ComPtr<ID3D11Texture2D> staging = Staging(reader.device.Get());

  writer.context->CopyResource(shared.Get(), next.Get());  // recorded, not flushed
  reader.context->CopyResource(staging.Get(), opened.Get());
  // Seed 1 still: work the writer only recorded is invisible to another device.
  EXPECT_EQ(MapBytes(reader.context.Get(), staging.Get()), Pattern(8 * 4 * 4, 1));

  // Flushed: the reader's later work runs after it, though the writer's GPU
  // has not got there yet.
  writer.context->Flush();
  reader.context->CopyResource(staging.Get(), opened.Get());
  // The reader's copy is ordered after the writer's flushed copy, so it sees seed 9.
  EXPECT_EQ(MapBytes(reader.context.Get(), staging.Get()), Pattern(8 * 4 * 4, 9));

  // A flushed read runs before a write the writer submits after it.
  ComPtr<ID3D11Texture2D> third = Filled(writer.device.Get(), 5);
  reader.context->CopyResource(staging.Get(), opened.Get());
  reader.context->Flush();
  // Submitted after the reader's flushed read, this write is ordered after it, so staging keeps
  // seed 9 until the next copy.
  writer.context->CopyResource(shared.Get(), third.Get());
  writer.context->Flush();
  EXPECT_EQ(MapBytes(reader.context.Get(), staging.Get()), Pattern(8 * 4 * 4, 9));
  reader.context->CopyResource(staging.Get(), opened.Get());
  EXPECT_EQ(MapBytes(reader.context.Get(), staging.Get()), Pattern(8 * 4 * 4, 5));
}

TEST_F(D3D11Gpu, KeyedMutexHandsTheTextureOnWithTheWritersWork) {
  DeviceAndContext writer = MakeDevice(0);
  DeviceAndContext reader = MakeDevice(0);
  ComPtr<ID3D11Texture2D> shared =
      Filled(writer.device.Get(), 1, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  ASSERT_TRUE(shared);
  ComPtr<ID3D11Texture2D> plain = Filled(writer.device.Get(), 2);
  ComPtr<IDXGIKeyedMutex> none;
  EXPECT_EQ(plain->QueryInterface(IID_IDXGIKeyedMutex, none.PutVoid()), E_NOINTERFACE);
  ComPtr<ID3D11Texture2D> next = Filled(writer.device.Get(), 9);
  ComPtr<ID3D11Texture2D> opened = OpenShared(reader.device.Get(), SharedHandleOf(shared.Get()));
  ASSERT_TRUE(opened);
  ComPtr<IDXGIKeyedMutex> write_lock = KeyedMutexOf(shared.Get());
  ComPtr<IDXGIKeyedMutex> read_lock = KeyedMutexOf(opened.Get());
  ASSERT_TRUE(write_lock && read_lock);
  ComPtr<ID3D11Texture2D> staging = Staging(reader.device.Get());

  // Key 0 is free at the start, so the writer's acquire under 0 succeeds at once.
  EXPECT_EQ(write_lock->ReleaseSync(0), E_FAIL);  // not held
  ASSERT_EQ(write_lock->AcquireSync(0, INFINITE), S_OK);
  EXPECT_EQ(write_lock->AcquireSync(0, 0), E_FAIL);  // held already
  // The reader gives up after 10 ms while the writer holds the mutex.
  EXPECT_EQ(read_lock->AcquireSync(0, 10), WAIT_TIMEOUT);
  writer.context->CopyResource(shared.Get(), next.Get());
  ASSERT_EQ(write_lock->ReleaseSync(1), S_OK);  // flushes; the GPU still lags
  EXPECT_EQ(read_lock->AcquireSync(0, 10), WAIT_TIMEOUT);  // released under 1
  // Acquiring under the key the writer released with hands over the writer's flushed copy, so the
  // reader sees seed 9 despite the lag.
  ASSERT_EQ(read_lock->AcquireSync(1, INFINITE), S_OK);
  reader.context->CopyResource(staging.Get(), opened.Get());
  EXPECT_EQ(MapBytes(reader.context.Get(), staging.Get()), Pattern(8 * 4 * 4, 9));
  // Released under 0 so the writer could take it again; the zero count shows the sequence broke no
  // rule.
  EXPECT_EQ(read_lock->ReleaseSync(0), S_OK);
  EXPECT_EQ(d3d11sw::GetReportCount(), 0u);
}

TEST_F(D3D11Gpu, HandlesOpenOnlyOnTheirAdapter) {
  DeviceAndContext nvidia = MakeDevice(0);
  DeviceAndContext intel = MakeDevice(1);
  ComPtr<ID3D11Texture2D> shared = Filled(nvidia.device.Get(), 1, D3D11_RESOURCE_MISC_SHARED);
  const HANDLE handle = SharedHandleOf(shared.Get());
  ComPtr<ID3D11Texture2D> opened;
  // A handle from a device on the first adapter is refused on the second adapter's device, while a
  // fresh device on the first adapter opens it.
  EXPECT_EQ(intel.device->OpenSharedResource(handle, IID_ID3D11Texture2D, opened.PutVoid()),
            E_INVALIDARG);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(OpenShared(MakeDevice(0).device.Get(), handle));
}

// Thread A waits in Map for the lagging GPU; thread B enters the same
// context meanwhile. Whether B came after A entered is told by B_after_A
// (a busy machine may start A late: the scenario is then run again).
struct TwoThreads {
  // Reports taken after the scenario; one is expected when the context is unprotected.
  uint64_t reports = 0;
  bool b_after_a = false;  // protected: B waited until A's Map returned
};

// Thread A starts a waiting Map on a copy the lagging GPU has not run. The main thread, acting as
// B, sleeps a third of the lag (50 ms) and then records another copy into the same context.
// Unprotected, B's call lands while A is inside Map; protected, B must block until A's Map
// returns.
TwoThreads TwoThreadsInOneContext(bool multithread_protected) {
  DeviceAndContext d3d = MakeDevice(0);
  ComPtr<ID3D10Multithread> multithread;
  EXPECT_EQ(d3d.context->QueryInterface(IID_ID3D10Multithread, multithread.PutVoid()), S_OK);
  multithread->SetMultithreadProtected(multithread_protected ? 1 : 0);
  ComPtr<ID3D11Texture2D> source = Filled(d3d.device.Get(), 1);
  ComPtr<ID3D11Texture2D> other = Filled(d3d.device.Get(), 2);
  ComPtr<ID3D11Texture2D> staging = Staging(d3d.device.Get());
  d3d.context->CopyResource(staging.Get(), source.Get());
  std::atomic<bool> mapping{false};
  std::atomic<bool> mapped_first{false};
  std::thread a([&] {
    mapping = true;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    mapped_first = true;
    d3d.context->Unmap(staging.Get(), 0);
  });
  while (!mapping) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(kLagMs / 3));
  d3d.context->CopyResource(other.Get(), source.Get());
  TwoThreads result;
  // Read as soon as B's call returns, so it is true only if A's Map finished first.
  result.b_after_a = mapped_first;
  a.join();
  // Submits B's copy before the reports are counted.
  d3d.context->Flush();
  result.reports = d3d11sw::TakeReports();
  return result;
}

TEST_F(D3D11Gpu, TwoThreadsInOneContextAreReportedUnlessProtected) {
  TwoThreads unprotected;
  // Up to three attempts, stopping at the first report, because a late start of A can let B finish
  // before A enters Map.
  for (int attempt = 0; attempt < 3 && unprotected.reports == 0; ++attempt) {
    unprotected = TwoThreadsInOneContext(false);
  }
  EXPECT_EQ(unprotected.reports, 1u);
  EXPECT_FALSE(unprotected.b_after_a) << "an unprotected context serialised its callers";
  TwoThreads guarded;
  // Retried until B is seen waiting for A; no attempt may produce a report.
  for (int attempt = 0; attempt < 3 && !guarded.b_after_a; ++attempt) {
    guarded = TwoThreadsInOneContext(true);
    EXPECT_EQ(guarded.reports, 0u);
  }
  EXPECT_TRUE(guarded.b_after_a) << "a protected context let B in while A was inside";
}

TEST_F(D3D11Gpu, RuleBreaksAreReported) {
  struct Case {
    const char* what;
    // Each case breaks one rule on a fresh device of the second adapter, which has no lag.
    void (*Break)(DeviceAndContext& d3d);
  };
  const Case cases[] = {
      {"keyed-mutex texture used without holding its mutex",
       [](DeviceAndContext& d3d) {
         ComPtr<ID3D11Texture2D> keyed =
             Filled(d3d.device.Get(), 1, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
         ComPtr<ID3D11Texture2D> plain = Filled(d3d.device.Get(), 2);
         // Reads the keyed-mutex texture without any AcquireSync.
         d3d.context->CopyResource(plain.Get(), keyed.Get());
       }},
      {"texture used by the GPU while mapped",
       [](DeviceAndContext& d3d) {
         ComPtr<ID3D11Texture2D> staging = Staging(d3d.device.Get());
         ComPtr<ID3D11Texture2D> plain = Filled(d3d.device.Get(), 2);
         D3D11_MAPPED_SUBRESOURCE mapped{};
         ASSERT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
         // Writes into the staging texture while it is still mapped.
         d3d.context->CopyResource(staging.Get(), plain.Get());
         d3d.context->Unmap(staging.Get(), 0);
       }},
      {"encoder input written while a runtime has it mapped",
       [](DeviceAndContext& d3d) {
         ComPtr<ID3D11Texture2D> input = Filled(d3d.device.Get(), 1);
         ComPtr<ID3D11Texture2D> plain = Filled(d3d.device.Get(), 2);
         // Marks the texture as mapped by another runtime under the given name; passing nullptr
         // clears the mark.
         d3d11sw::SetDriverMapped(input.Get(), "an encoder");
         d3d.context->CopyResource(input.Get(), plain.Get());
         d3d11sw::SetDriverMapped(input.Get(), nullptr);
         d3d.context->CopyResource(input.Get(), plain.Get());  // unmapped again: fine
       }},
  };
  for (const Case& c : cases) {
    DeviceAndContext d3d = MakeDevice(1);
    c.Break(d3d);
    d3d.context->Flush();
    // Exactly one report per case; in the third case, the copy made after the mark is cleared adds
    // none.
    EXPECT_EQ(d3d11sw::TakeReports(), 1u) << c.what;
  }
}

TEST_F(D3D11Gpu, DriverContextRunsOnTheDevicesTimelineBesideTheImmediateContext) {
  DeviceAndContext d3d = MakeDevice(0);
  ComPtr<ID3D11DeviceContext> driver;
  // A second context on the same device, distinct from the immediate one and reporting the same
  // owner.
  ASSERT_EQ(d3d11sw::CreateDriverContext(d3d.device.Get(), driver.Put()), S_OK);
  ASSERT_NE(driver.Get(), d3d.context.Get());
  ComPtr<ID3D11Device> owner;
  driver->GetDevice(owner.Put());
  EXPECT_EQ(owner.Get(), d3d.device.Get());
  ComPtr<ID3D11Texture2D> source = Filled(d3d.device.Get(), 4);
  ComPtr<ID3D11Texture2D> staging = Staging(d3d.device.Get());
  ComPtr<ID3D11Texture2D> own_staging = Staging(d3d.device.Get());
  d3d.context->CopyResource(staging.Get(), source.Get());
  // The second context is driven from another thread while the main thread uses the immediate
  // context. Each copies the same source into its own staging texture, and both maps must finish
  // without a report.
  std::thread runtime([&] {
    driver->CopyResource(own_staging.Get(), source.Get());
    EXPECT_EQ(MapBytes(driver.Get(), own_staging.Get()), Pattern(8 * 4 * 4, 4));
  });
  EXPECT_EQ(MapBytes(d3d.context.Get(), staging.Get()), Pattern(8 * 4 * 4, 4));
  runtime.join();
  EXPECT_EQ(d3d11sw::GetReportCount(), 0u);
}

}  // namespace
}  // namespace d3d11test
