// The layer's reports, counted for the whole process (see Reports in
// D3D11.h): every report stays counted until something takes it.
//
// For test programs and hosts that judge a run by its reports (the demo, the
// install test's host). Threads: every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/d3d11/D3D11.h"

namespace d3d11sw {

// GetReportCount() answers the reports not taken yet; TakeReports() takes
// them (a test that broke a rule on purpose takes what it expected) and
// answers their count. The same, with the text of the first
// kKeptReportTexts of them:
constexpr size_t kKeptReportTexts = 16;
struct TakenReports {
  uint64_t count = 0;
  std::vector<std::string> texts;
};
D3D11SW_API TakenReports TakeReportsWithTexts();

// Marks the reports not taken yet as made outside any test (between two
// tests): they are no longer answered by GetReportCount or TakeReports, and
// stay counted for the check at the process's end. Answers how many.
D3D11SW_API uint64_t SetReportsAside();

// Every report of the process so far, taken or not.
D3D11SW_API uint64_t GetTotalReportCount();

// Arms the check at the process's end: when this layer is unloaded (after
// every module that uses it, so that a runtime's reports at its own unload
// count too), reports set aside or never taken are written once more under
// kReportsFailedMarker and the process ends with exit status 1. Idempotent.
constexpr char kReportsFailedMarker[] = "castvault_d3d11 REPORTS FAILED: ";
D3D11SW_API void FailProcessOnReports();

}  // namespace d3d11sw
