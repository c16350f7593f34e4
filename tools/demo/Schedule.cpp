/*
 * Turns the options into timed steps, each a closure that calls the RecordManager, tells
 * host->files which output to expect, logs the event and, for recording and pause, updates
 * RunState. Options are captured by reference and the pointers and paths by value, so the steps
 * can run later on the control thread in the order the sorted list gives.
 */
#include "Schedule.h"

#include <algorithm>

#include "Text.h"

namespace demo {

std::vector<ScheduledStep> MakeSchedule(const Options& o, const std::string& out_dir,
                                        RecordManager* manager, Host* host, RunState* state) {
  const auto out_path = [&out_dir](const char* name) { return out_dir + "/" + name; };
  std::vector<ScheduledStep> steps;
  if (o.record) {
    const std::string path = out_path("recording.mp4");
    // StartRecord is always at second 0; the file is registered as expected before the call and
    // marked refused with the return code when StartRecord returns nonzero, and recording becomes
    // true only on 0.
    steps.push_back({0, "StartRecord", [state, manager, host, path] {
                       host->files.Expect("recording", path);
                       const int rc = manager->StartRecord(Utf8ToWide(path));
                       if (rc == 0) {
                         state->recording = true;
                         host->Event("StartRecord " + path);
                       } else {
                         host->files.Refused(path, rc);
                         host->Event(Format("StartRecord %s refused (%d)", path.c_str(), rc));
                       }
                     }});
  }
  if (o.pause) {
    // Pause and resume are scheduled as a pair at their own seconds; the sort puts them in time
    // order among the other steps.
    steps.push_back({o.pause_from_s, "PauseRecord", [state, manager, host] {
                       manager->PauseRecord();
                       state->paused = true;
                       host->Event("PauseRecord (the stream clock stands still)");
                     }});
    steps.push_back({o.pause_to_s, "ResumeRecord", [state, manager, host] {
                       manager->ResumeRecord();
                       state->paused = false;
                       host->Event("ResumeRecord");
                     }});
  }
  if (o.highlight) {
    const std::string path = out_path("highlight.mp4");
    // The options are held by reference, so the millisecond offsets are read from them when the
    // step runs.
    steps.push_back({o.highlight_at_s, "StartHighlight", [&o, manager, host, path] {
                       host->files.Expect("highlight", path);
                       host->Event(Format("StartHighlight %s (start %d, end %+d, exit %+d ms)",
                                          path.c_str(), o.highlight_start_ms,
                                          o.highlight_end_ms, o.highlight_exit_ms));
                       manager->StartHighlight(Utf8ToWide(path), o.highlight_start_ms,
                                               o.highlight_end_ms, o.highlight_exit_ms);
                     }});
  }
  if (o.extend) {
    // Uses the same path as the highlight step, so the extension can be told apart by whether that
    // file is already done.
    const std::string first = out_path("highlight.mp4");
    const std::string second = out_path("highlight-2.mp4");
    steps.push_back({o.extend_at_s, "extend", [&o, manager, host, first, second] {
                       // A request while the highlight is still being written extends
                       // it (under its own path, which keeps its one answer); once it
                       // is finished, a request starts a new clip under a new path.
                       std::string path = first;
                       // Only in the new-clip case is the second path registered as expected.
                       if (host->files.IsDone(first)) {
                         path = second;
                         host->files.Expect("highlight 2", second);
                         host->Event("StartHighlight " + second +
                                     " (the first highlight has already finished: a new clip)");
                       } else {
                         host->Event(Format("StartHighlight again: extend the highlight, its "
                                            "end moves to %+d ms from now",
                                            o.highlight_end_ms));
                       }
                       manager->StartHighlight(Utf8ToWide(path), o.highlight_start_ms,
                                               o.highlight_end_ms, o.highlight_exit_ms);
                     }});
  }
  if (o.playback) {
    const std::string path = out_path("playback.mp4");
    steps.push_back({o.playback_at_s, "StartPlayback", [&o, manager, host, path] {
                       host->files.Expect("playback", path);
                       host->Event(Format("StartPlayback %s (start %d, end %+d ms)",
                                          path.c_str(), o.playback_start_ms,
                                          o.playback_end_ms));
                       manager->StartPlayback(Utf8ToWide(path), o.playback_start_ms,
                                              o.playback_end_ms);
                     }});
  }
  // Stable, so steps at the same second keep the order they were added in: with pause_from_s 0,
  // StartRecord still runs before PauseRecord. Otherwise by time: a playback at 3 s runs before a
  // highlight at 5 s.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const ScheduledStep& a, const ScheduledStep& b) { return a.at_s < b.at_s; });
  return steps;
}

}  // namespace demo
