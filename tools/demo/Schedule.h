// The run's schedule: the recording, its pause, the highlight and its
// extension, and the playback clip, at their seconds from the start as the
// options ask. The steps run on the control thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "Options.h"
#include "castvault/RecordManager.h"

namespace demo {

// What the steps change and the progress line shows. Control thread only.
struct RunState {
  bool recording = false;
  bool paused = false;
};

struct ScheduledStep {
  double at_s;
  std::string what;
  std::function<void()> run;
};

// The steps, sorted by time; the files go to `out_dir`. `o`, `manager`,
// `host` and `state` outlive the steps.
std::vector<ScheduledStep> MakeSchedule(const Options& o, const std::string& out_dir,
                                        RecordManager* manager, Host* host, RunState* state);

}  // namespace demo
