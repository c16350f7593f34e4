// Linked into every test program: a test fails when the software Direct3D 11
// layer (or a stand-in runtime) reported a rule break while it ran, and when
// it left more NVENC stand-in sessions undestroyed than there were when it
// began. A test that breaks a rule on purpose takes its reports with
// d3d11sw::TakeReports() before it ends.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/d3d11/D3D11.h"

namespace {

// Sessions of the NVENC stand-in alive, when it is loaded.
int64_t LiveNvencSessions() {
  using Fn = int64_t (*)();
  auto live = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "CastvaultNvencStandInLiveSessions"));
  return live ? live() : 0;
}

class LayerReportCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& /*test*/) override {
    d3d11sw::TakeReports();
    sessions_ = LiveNvencSessions();
  }
  void OnTestEnd(const testing::TestInfo& /*test*/) override {
    const int64_t sessions = LiveNvencSessions();
    if (sessions > sessions_) {
      ADD_FAILURE() << sessions - sessions_ << " NVENC session(s) opened and never destroyed";
    }
    const uint64_t reports = d3d11sw::TakeReports();
    if (reports != 0) {
      ADD_FAILURE() << reports << " report(s) of the Direct3D 11 layer or a stand-in runtime "
                    << "(lines starting with \"" << d3d11sw::kReportPrefix
                    << "\" on standard error)";
    }
  }

 private:
  int64_t sessions_ = 0;
};

// Appended after the result printer: gtest tells listeners of a test's end
// in reverse order, so the check runs first and the printer shows its failure.
const bool g_installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new LayerReportCheck);
  return true;
}();

}  // namespace
