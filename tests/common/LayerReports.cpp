// Linked into every test program.
//
// The GPU lags: unless the environment already says otherwise, every device
// made in the program (and in the programs it starts) runs its GPU work
// kTestGpuLagMs after the CPU submitted it, so that a missing wait or a
// wrong order shows in every test. A test that needs a GPU without lag sets
// CASTVAULT_SIM_GPU_DELAY_MS=0 (or gpudelay=0 on its adapter) and says why.
//
// Reports of the software Direct3D 11 layer and the stand-in runtimes are
// counted for the whole process: one made while a test runs fails that test
// (a test that breaks a rule on purpose takes its reports with
// d3d11sw::TakeReports() before it ends); one made between two tests, or
// after the last one (a thread that outlived its test, a runtime unloaded
// with a session or surface alive) fails the program at its exit with the
// report's text, under d3d11sw::kReportsFailedMarker. A test also fails when
// it left more NVENC stand-in sessions undestroyed than there were when it
// began.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/Reports.h"

namespace {

constexpr char kTestGpuLagMs[] = "4";

// Sessions of the NVENC stand-in alive, when it is loaded.
int64_t LiveNvencSessions() {
  using Fn = int64_t (*)();
  auto live = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "CastvaultNvencStandInLiveSessions"));
  return live ? live() : 0;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += "\n  " + std::string(d3d11sw::kReportPrefix) + text;
  return joined;
}

class LayerReportCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override {
    // Made since the last test ended: nobody's test, the program's exit fails.
    const uint64_t aside = d3d11sw::SetReportsAside();
    if (aside != 0) {
      std::fprintf(stderr,
                   "%s%llu report(s) made between two tests (before %s.%s): the program will "
                   "fail at its exit\n",
                   d3d11sw::kReportsFailedMarker, static_cast<unsigned long long>(aside),
                   test.test_suite_name(), test.name());
    }
    sessions_ = LiveNvencSessions();
  }
  void OnTestEnd(const testing::TestInfo& /*test*/) override {
    const int64_t sessions = LiveNvencSessions();
    if (sessions > sessions_) {
      ADD_FAILURE() << sessions - sessions_ << " NVENC session(s) opened and never destroyed";
    }
    const d3d11sw::TakenReports reports = d3d11sw::TakeReportsWithTexts();
    if (reports.count != 0) {
      ADD_FAILURE() << d3d11sw::kReportsFailedMarker << reports.count
                    << " report(s) of the Direct3D 11 layer or a stand-in runtime during the test:"
                    << Joined(reports.texts);
    }
  }

 private:
  int64_t sessions_ = 0;
};

// Appended after the result printer: gtest tells listeners of a test's end
// in reverse order, so the check runs first and the printer shows its failure.
const bool g_installed = [] {
  setenv("CASTVAULT_SIM_GPU_DELAY_MS", kTestGpuLagMs, /*overwrite=*/0);
  d3d11sw::FailProcessOnReports();
  testing::UnitTest::GetInstance()->listeners().Append(new LayerReportCheck);
  return true;
}();

}  // namespace
