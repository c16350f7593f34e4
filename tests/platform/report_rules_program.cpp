// A test program that breaks the layer's rules where CASTVAULT_REPORT_PROGRAM
// says, run by report_rules_test.cpp to see that no report is lost:
//   during   a report while a test runs (that test fails)
//   taken    a report the test takes as expected (nothing fails)
//   between  a report from a thread that outlives its test, made before the
//            next test starts (the program fails at its exit)
//   unload   a report while the program's statics are destroyed (the
//            program fails at its exit)
// Unset: no report.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/Reports.h"

namespace {

std::string Mode() {
  const char* mode = std::getenv("CASTVAULT_REPORT_PROGRAM");
  return mode ? mode : "";
}

// Reports while the program ends.
struct AtUnload {
  ~AtUnload() {
    if (Mode() == "unload") d3d11sw::Report("report-program: made while the program ended");
  }
} g_at_unload;

// A thread that outlives its test and reports once that test's suite has
// ended, before the next suite starts.
class Outliving {
 public:
  void Start() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      go_.wait(lock, [this] { return released_; });
      d3d11sw::Report("report-program: made by a thread that outlived its test");
    });
  }
  void ReleaseAndJoin() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    go_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable go_;
  bool released_ = false;
  std::thread thread_;
};
Outliving g_outliving;

class BetweenSuites : public testing::EmptyTestEventListener {
  void OnTestSuiteEnd(const testing::TestSuite& /*suite*/) override { g_outliving.ReleaseAndJoin(); }
};
const bool g_between = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new BetweenSuites);
  return true;
}();

TEST(ReportProgram, First) {
  if (Mode() == "during") d3d11sw::Report("report-program: made during the test");
  if (Mode() == "taken") {
    d3d11sw::Report("report-program: made and taken");
    EXPECT_EQ(d3d11sw::TakeReports(), 1u);
  }
  if (Mode() == "between") g_outliving.Start();
}

TEST(ReportProgramLater, Second) {}

}  // namespace
