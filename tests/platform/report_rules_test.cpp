// What every test program does (tests/common/LayerReports.cpp): no report
// of the layer or a stand-in runtime is lost (the program of
// report_rules_program.cpp is run once per way of breaking a rule, and its
// exit status and output say which report failed what), and its devices'
// GPUs lag unless a test says otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/Probe.h"
#include "platform/D3D11Support.h"

namespace {

struct Case {
  const char* mode;
  int status;                // the program's exit status
  const char* must_say;      // in its output; empty: nothing
  const char* must_not_say;  // not in its output
};

TEST(ReportRules, EveryReportFailsATestOrTheProgram) {
  const Case cases[] = {
      {"", 0, "", "REPORTS FAILED"},
      {"taken", 0, "", "REPORTS FAILED"},
      {"during", 1,
       "castvault_d3d11 REPORTS FAILED: 1 report(s) of the Direct3D 11 layer or a stand-in "
       "runtime during the test:\n  castvault_d3d11 REPORT: report-program: made during the test",
       "made outside any test"},
      {"between", 1,
       "  (between tests) report-program: made by a thread that outlived its test", "[  FAILED  ]"},
      {"unload", 1, "  (at the end) report-program: made while the program ended", "[  FAILED  ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    int status = -1;
    const std::string output = testutil::RunCommand(
        "CASTVAULT_REPORT_PROGRAM=" + std::string(c.mode) + " " +
        testutil::Quote(CASTVAULT_REPORT_PROGRAM) + " 2>&1", &status);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.must_say), std::string::npos) << output;
    EXPECT_EQ(output.find(c.must_not_say), std::string::npos) << output;
    // Both tests ran: a report never cuts the program short.
    EXPECT_NE(output.find("[       OK ] ReportProgramLater.Second"), std::string::npos) << output;
  }
}

// A device made in a test program with nothing set runs its GPU work no
// earlier than the program's lag after the flush: a Map that needs the work
// waits at least that long.
TEST(TestPrograms, DevicesLagByDefault) {
  const char* lag = std::getenv("CASTVAULT_SIM_GPU_DELAY_MS");
  ASSERT_NE(lag, nullptr);
  const int lag_ms = std::atoi(lag);
  ASSERT_GT(lag_ms, 0) << "test programs run on lagging GPUs";
  d3d11sw::SetSimulatedAdapters(d3d11test::TwoAdapters());
  {
    d3d11test::DeviceAndContext d3d = d3d11test::MakeDevice(0);
    const D3D11_TEXTURE2D_DESC desc = d3d11test::TextureDesc(16, 16);
    const std::vector<uint8_t> pixels = d3d11test::Pattern(16 * 16 * 4, 3);
    d3d11sw::ComPtr<ID3D11Texture2D> source = d3d11test::MakeTexture(d3d.device.Get(), desc, pixels.data(), 16 * 4);
    d3d11sw::ComPtr<ID3D11Texture2D> staging =
        d3d11test::MakeTexture(d3d.device.Get(), d3d11test::StagingDesc(desc));
    ASSERT_TRUE(source && staging);
    d3d.context->CopyResource(staging.Get(), source.Get());
    const auto flushed = std::chrono::steady_clock::now();
    d3d.context->Flush();
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    const auto waited = std::chrono::steady_clock::now() - flushed;
    d3d.context->Unmap(staging.Get(), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(lag_ms));
  }
  d3d11sw::SetSimulatedAdapters({});
}

}  // namespace
