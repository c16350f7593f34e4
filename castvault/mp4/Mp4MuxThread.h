// castvault::Mp4MuxThread: the worker that owns one Mp4Mux and writes the
// packets queued to it, one file after another.
//
// Producers (encode workers, clip writers, the control thread) call Start,
// Stop and PushPacket from their own threads; the run loop on the worker
// thread is the only user of the Mp4Mux. Commands run strictly in order and
// every packet queued before a stop is written before that file closes.
// m_onError(path, code) and m_onDone(path) run on the worker thread.
// The owner calls Exit() before releasing the object.
//
// Callbacks: the owner assigns m_onError and m_onDone before the first Start;
// each Start takes a copy of them for the run loop. Every file gets exactly
// one report. m_onDone(path) comes only for a file that was finished and
// plays (a crash-safe file once finished in place, or left fragmented when
// its finish failed or was abandoned, with a level-4 line); a file that could not
// be opened gives m_onError(path, -10) and its packets are dropped without
// further reports (the loop goes on); a file that fails while it is written
// (disk full) gives the writer's -1 and stops the loop; a file left with
// nothing that plays when it is closed gives m_onError(path, -10). When the
// loop stops, a start still queued behind is reported with -10.
//
// Lifetime: the run loop holds its own state (queues, writer, flags) by
// shared pointer, never the Mp4MuxThread. If the loop outlives Exit's wait
// and the object is destroyed, the loop finishes alone: the destructor stops
// it and detaches the callbacks and the log, so that nothing reaches the
// owner once the destructor has returned (it waits for a callback or log line
// being delivered at that moment). A Start after a loop that has not ended
// gives the new loop a state and a writer of its own: two loops never share
// one Mp4Mux.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "castvault/FramePacket.h"

namespace castvault {

struct Mp4RecordParams;

// How one file is written.
struct Mp4FileOptions {
  // false: the file is written in one pass and its index moved to the front
  // when it is closed; until then it has no index and does not play.
  // true (crash-safe): while the file grows it is a fragmented MP4, a fragment
  // starting at each video key frame, each fragment handed to the OS and
  // synced to the disk once complete, so that the file plays up to its last
  // complete fragment whenever the process dies. Closing it finishes it in
  // place into an ordinary MP4 (Mp4Finish.h).
  bool crash_safe = false;
  // true: a file that got no video packet when it is closed (a recording
  // stopped or replaced before its first picture) is removed and reported as
  // not written (-10) instead of being finished with its audio alone.
  bool require_video = false;
  // crash-safe: the room reserved for the finished index after the ftyp
  // (kIndexRoomBytes); an index that does not fit goes after the data.
  int64_t index_room_bytes = int64_t{1} << 20;
  // Plain files: the samples (video and audio) the file is expected to hold,
  // as a clip knows from its span. Above 0, room for the index is kept after
  // the ftyp and the close writes the index there, instead of moving every
  // sample behind it; a file that outgrows its room is moved as without.
  int64_t expected_samples = 0;
  // Plain files: true writes the file under its unfinished name beside the
  // path (UnfinishedFilePath: "name.unfinished.mp4") and, once it is
  // complete and synced, renames it to the path and syncs the folder before
  // the file is reported done; a file that fails is removed. A power cut
  // then leaves either a finished file at the path or a name the user may
  // delete.
  bool unfinished_name = false;
  // Plain files: true when the owner names the finished file (a clip's own
  // reports rename it and sync the folder): the writer syncs the file only.
  // False: the writer makes the file's name durable itself (a folder sync).
  bool owner_names_file = false;
};

// A packet with the stamps of the recorder that queued it. The stamps travel
// beside the shared packet, so one packet can be written by two files with
// each one's values.
struct StampedPacket {
  std::shared_ptr<FramePacket> packet;
  int64_t first_frame_pts = 0;
  int32_t index = 0;
  int32_t media_type = -1;  // 0 video, 1 audio; anything else is dropped
};

class Mp4MuxThread {
 public:
  Mp4MuxThread();
  ~Mp4MuxThread();

  std::function<void(const std::wstring& path, int code)> m_onError;
  std::function<void(const std::wstring& path)> m_onDone;

  // Queues the start of a file at `path`; launches the run loop if needed.
  void Start(const std::wstring& path, std::shared_ptr<Mp4RecordParams> params,
             Mp4FileOptions options = {});
  // Queues the end of the file at `path` (nothing after a write error).
  void Stop(const std::wstring& path);
  // Ends the run loop and waits for it at most 10000 ms (not at all when
  // called from a callback, on the loop's own thread). Nothing is accepted
  // from then on. Every file whose stop is already queued is written and
  // finished with every packet queued before that stop, and reported;
  // commands behind the last stop are dropped, and a start dropped so is
  // reported as m_onError(path, -10). When the wait runs out while a stop's
  // backlog is still being written, it waits on. When it runs out while the
  // loop is finishing a file, the finish is asked to stop before it switches
  // the file (Mp4Mux::AbandonFinish): the file stays fragmented, plays, and
  // is reported done; Exit waits for that at most 2000 ms more. If the wait
  // runs out otherwise, the loop goes on alone; the destructor then makes it
  // finish the file with what it has written, without a report.
  void Exit();
  // The bound of Exit's wait (10000 ms unless set; tests shorten it). Call
  // before Exit, from the owner's thread.
  void SetExitWaitMs(int64_t ms);
  // Run loops started after this run below the normal priority, for files
  // that may wait (a clip's own muxing thread) while the picture thread may
  // not. Call before Start, from the owner's thread.
  void SetBelowNormalPriority();
  // 0 queued, -1 refused (the run loop is not running, or is ending).
  int PushPacket(StampedPacket packet);

 private:
  struct State;
  struct Callbacks;
  std::shared_ptr<State> CurrentState();

  int64_t m_exitWaitMs = 10000;   // owner's thread only
  bool m_belowNormal = false;     // owner's thread only
  std::mutex state_mutex_;        // guards state_ (the pointer, not the state)
  std::shared_ptr<State> state_;  // the current run loop's state
  // Shared by every run loop this object started; detached by the destructor.
  const std::shared_ptr<Callbacks> callbacks_;
};

}  // namespace castvault
