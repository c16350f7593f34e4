#include "mp4/Mp4MuxThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "Mp4RecordParams.h"
#include "media/LogLine.h"
#include "mp4/Mp4Mux.h"
#include "platform/Platform.h"

namespace castvault {
namespace mux_detail {

constexpr int32_t kStartFile = 1;
constexpr int32_t kStopFile = 2;
constexpr int64_t kWaitStopMs = 10000;
// How long Exit waits for a finish it has asked to stop (the finish checks
// between its steps, each a small synced write).
constexpr int64_t kAbandonWaitMs = 2000;
// Exit: how long a stopped file's backlog is waited for past the bound while
// the loop still writes, and how long a loop that writes nothing is given.
constexpr int64_t kBacklogWaitMs = 20000;
constexpr int64_t kProgressWindowMs = 2000;
constexpr int64_t kExitStepMs = 100;  // Exit looks at the loop this often past its bound

struct MuxCommand {
  std::shared_ptr<Mp4RecordParams> params;  // empty for a stop
  std::wstring path;
  int32_t type = 0;  // kStartFile, kStopFile
  Mp4FileOptions options;  // for a start
  // For a stop: the packets pushed before it (sequence numbers below this)
  // belong to the file it ends; later ones to the next file.
  uint64_t end_seq = 0;
};

struct QueuedPacket {
  uint64_t seq = 0;  // order of PushPacket calls
  StampedPacket packet;
};

// The thread of one run loop. Launch starts it detached; WaitStop waits for
// its end. `running` changes only under the mutex when the thread ends, so
// WaitStop cannot miss it. A WaitStop that times out leaves `running` set:
// the loop is still alive and is never launched a second time.
class WorkerThread {
 public:
  // Runs `body` on a new detached thread unless one is running. `body` holds
  // what keeps this worker alive; it is released after the end is signalled.
  // Throws std::system_error when no thread can be created.
  void Launch(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return;
    m_running = true;
    try {
      std::thread thread([this, body = std::move(body)]() {
        body();
        std::lock_guard<std::mutex> end_lock(m_mutex);
        m_running = false;
        m_ended.notify_all();
      });
      m_id = thread.get_id();
      thread.detach();
    } catch (...) {
      m_running = false;
      throw;
    }
  }

  // True when no thread runs any more (at once when none was launched);
  // false when it still runs after `timeout_ms`.
  bool WaitStop(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_ended.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return !m_running; });
  }

  bool IsRunning() const { return m_running; }

  // True on the thread of the loop (for instance inside one of its callbacks).
  bool IsCurrentThread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running && m_id == std::this_thread::get_id();
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_ended;
  std::atomic<bool> m_running{false};
  std::thread::id m_id;  // guarded by m_mutex
};

// The owner's callbacks and log as every run loop of one Mp4MuxThread reaches
// them. `delivery` is held while a callback or a log line is delivered, so
// that the destructor of Mp4MuxThread, which detaches them, returns only once
// nothing is being delivered; it is recursive because a callback may call
// back into the object (or drop it). The callbacks themselves are guarded by
// their own mutex, so that Start can update them while a callback runs.
struct CallbackGate {
  std::recursive_mutex delivery;
  std::atomic<bool> attached{true};  // cleared by the destructor before it waits

  std::mutex functions_mutex;
  std::function<void(const std::wstring&, int)> onError;  // guarded by functions_mutex
  std::function<void(const std::wstring&)> onDone;        // guarded by functions_mutex

  void Set(std::function<void(const std::wstring&, int)> on_error,
           std::function<void(const std::wstring&)> on_done) {
    std::lock_guard<std::mutex> lock(functions_mutex);
    onError = std::move(on_error);
    onDone = std::move(on_done);
  }

  // Stops every delivery: returns once none is under way, except one of the
  // calling thread itself.
  void Detach() {
    attached = false;
    std::lock_guard<std::recursive_mutex> wait(delivery);
    Set(nullptr, nullptr);
  }

  void ReportError(const std::wstring& path, int code) {
    std::lock_guard<std::recursive_mutex> lock(delivery);
    if (!attached) return;
    std::function<void(const std::wstring&, int)> callback;
    {
      std::lock_guard<std::mutex> functions_lock(functions_mutex);
      callback = onError;
    }
    if (callback) callback(path, code);
  }

  void ReportDone(const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> lock(delivery);
    if (!attached) return;
    std::function<void(const std::wstring&)> callback;
    {
      std::lock_guard<std::mutex> functions_lock(functions_mutex);
      callback = onDone;
    }
    if (callback) callback(path);
  }
};

// The writer's log: the current file's parameters' log, reached through the
// gate. Used on the loop's thread only.
class LoopLog final : public EncodeCommon::ILog {
 public:
  explicit LoopLog(std::shared_ptr<CallbackGate> gate) : m_gate(std::move(gate)) {}
  void SetTarget(EncodeCommon::ILog* target) { m_target = target; }

  std::string Log(int level, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    std::string text = FormatLogLineV(format, args);
    va_end(args);
    std::lock_guard<std::recursive_mutex> lock(m_gate->delivery);
    if (m_gate->attached && m_target) m_target->Log(level, "%s", text.c_str());
    return text;
  }

 private:
  const std::shared_ptr<CallbackGate> m_gate;
  EncodeCommon::ILog* m_target = nullptr;
};

// Everything one run loop uses. The loop holds it by shared pointer, so it
// lives as long as the loop even when the Mp4MuxThread is gone.
struct LoopState {
  explicit LoopState(std::shared_ptr<CallbackGate> gate)
      : callbacks(gate), log(gate), m_mux(std::make_shared<Mp4Mux>()) {}

  const std::shared_ptr<CallbackGate> callbacks;
  LoopLog log;  // run loop only; declared before m_mux, so it outlives the writer

  // Ends the loop: nothing is accepted any more, and the loop ends once the
  // stop command at the front of the queue (if any) has been carried out,
  // with every packet queued before it written. Set under m_commandMutex
  // (read without it), so that a command is either queued before the loop
  // ends, and seen by it, or refused.
  std::atomic<bool> m_stop{false};
  // Ends the loop at once, without writing the backlog (a failed file, or
  // the owner gone). Set together with m_stop.
  std::atomic<bool> m_abort{false};
  // The loop is closing a file and reporting it (a crash-safe file's finish
  // reads every fragment header and writes the index). Set and cleared by
  // the loop; Exit asks such a finish to stop once its bound has run out.
  std::atomic<bool> m_finishing{false};
  // Packets written and commands carried out: Exit tells a loop that goes on
  // from one stuck in a write that does not return.
  std::atomic<uint64_t> m_progress{0};
  // The file in hand, for the one answer it gets (from the loop, or from an
  // Exit that gave the loop up). Guarded by m_fileMutex.
  std::mutex m_fileMutex;
  std::wstring m_filePath;
  bool m_fileCrashSafe = false;
  bool m_fileOpen = false;
  bool m_fileAnswered = true;
  std::mutex m_packetMutex;
  std::deque<QueuedPacket> m_packets;  // guarded by m_packetMutex
  uint64_t m_pushed = 0;                // packets ever queued; guarded by m_packetMutex
  std::mutex m_commandMutex;
  std::list<MuxCommand> m_commands;     // guarded by m_commandMutex
  const std::shared_ptr<Mp4Mux> m_mux;  // run loop only
  WorkerThread m_worker;

  void SetStop(bool abort) {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    m_stop = true;
    if (abort) m_abort = true;
  }

  // The oldest packet, if it was pushed before `end_seq`.
  bool PopPacket(StampedPacket* packet, uint64_t end_seq = UINT64_MAX) {
    std::lock_guard<std::mutex> lock(m_packetMutex);
    if (m_packets.empty() || m_packets.front().seq >= end_seq) return false;
    *packet = std::move(m_packets.front().packet);
    m_packets.pop_front();
    return true;
  }

  uint64_t PushedCount() {
    std::lock_guard<std::mutex> lock(m_packetMutex);
    return m_pushed;
  }

  void Push(StampedPacket packet) {
    std::lock_guard<std::mutex> lock(m_packetMutex);
    m_packets.push_back(QueuedPacket{m_pushed++, std::move(packet)});
  }

  bool FrontCommand(MuxCommand* command) {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    if (m_commands.empty()) return false;
    *command = m_commands.front();
    return true;
  }

  bool HasStopCommand() {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    for (const MuxCommand& command : m_commands) {
      if (command.type == kStopFile) return true;
    }
    return false;
  }

  void PopCommand() {
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      if (!m_commands.empty()) m_commands.pop_front();
    }
    ++m_progress;
  }

  // The file in hand is `path` (opened or not).
  void BeginFile(const std::wstring& path, bool crash_safe, bool open) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    m_filePath = path;
    m_fileCrashSafe = crash_safe;
    m_fileOpen = open;
    m_fileAnswered = false;
  }
  // True for the one caller that answers the file in hand.
  bool ClaimAnswer() {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (m_fileAnswered) return false;
    m_fileAnswered = true;
    return true;
  }
  size_t QueuedPackets() {
    std::lock_guard<std::mutex> lock(m_packetMutex);
    return m_packets.size();
  }

  // Writes a packet into the open file. Without one (its open failed and was
  // reported, or it was finished) the packet is dropped without a report: a
  // file is reported at most once.
  void WritePacket(const StampedPacket& packet, const std::wstring& path, bool* file_open) {
    if (!*file_open) return;
    int result = 0;
    if (packet.media_type == 0) {
      result = m_mux->WriteVideo(packet);
    } else if (packet.media_type == 1) {
      result = m_mux->WriteAudio(packet);
    } else {
      return;  // neither video nor audio: dropped without a report
    }
    ++m_progress;
    if (result < 0) {
      // The file has failed (full disk, I/O error): reported once, and the
      // backlog is not written.
      *file_open = false;
      SetStop(/*abort=*/true);
      if (ClaimAnswer()) callbacks->ReportError(path, result);
    }
  }

  // Closes the current file and reports it: done when it was finished, -10
  // when finishing it failed, nothing when no file was open (its failure has
  // been reported already).
  void FinishFile(const std::wstring& path) {
    m_finishing = true;
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{m_finishing};
    switch (m_mux->Close()) {
      case Mp4Mux::CloseResult::kFinished:
      case Mp4Mux::CloseResult::kFragmented:  // plays; the writer logged why it stays so
        if (ClaimAnswer()) callbacks->ReportDone(path);
        break;
      case Mp4Mux::CloseResult::kFailed:
        if (ClaimAnswer()) callbacks->ReportError(path, -10);
        break;
      case Mp4Mux::CloseResult::kNothingOpen:
        break;
    }
  }

  void Run() {
    std::wstring current_path;
    bool file_open = false;  // the current file was opened and has not failed
    while (!m_abort) {
      MuxCommand command;
      StampedPacket packet;
      const bool has_command = FrontCommand(&command);
      // Ending (Exit): the files whose stop is already queued are still
      // written, with the backlog in front of each stop; what follows the
      // last stop is dropped.
      if (m_stop && !HasStopCommand()) break;
      if (has_command && command.type == kStartFile) {
        current_path = command.path;
        log.SetTarget(command.params ? command.params->log : nullptr);
        // The path travels with the command: the shared parameters are not
        // written.
        file_open = m_mux->Init(command.params, platform::WideToUtf8(command.path), &log,
                                command.options) >= 0;
        BeginFile(current_path, command.options.crash_safe, file_open);
        if (!file_open && ClaimAnswer()) callbacks->ReportError(current_path, -10);
        PopCommand();
        platform::SleepMs(1);
      } else if (command.type == kStopFile) {
        // Every packet queued before the stop goes into the file first;
        // packets queued after it wait for the next file.
        if (PopPacket(&packet, command.end_seq)) {
          WritePacket(packet, current_path, &file_open);
        } else {
          FinishFile(command.path);
          file_open = false;
          PopCommand();
        }
      } else if (PopPacket(&packet)) {
        WritePacket(packet, current_path, &file_open);
      } else {
        platform::SleepMs(1);
      }
    }

    // Ending: the current file's stop, when it is already queued, is
    // honoured; every other command is dropped, and a file whose start is
    // dropped is reported as not written (-10), so that no accepted start
    // goes without an answer.
    std::list<MuxCommand> commands;
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      commands.swap(m_commands);
    }
    if (!commands.empty() && commands.front().type == kStopFile) FinishFile(commands.front().path);
    for (const MuxCommand& command : commands) {
      if (command.type == kStartFile) callbacks->ReportError(command.path, -10);
    }
    std::deque<QueuedPacket> dropped;
    {
      std::lock_guard<std::mutex> lock(m_packetMutex);
      dropped.swap(m_packets);
    }
  }
};

}  // namespace mux_detail

using mux_detail::kStartFile;
using mux_detail::kStopFile;
using mux_detail::kAbandonWaitMs;
using mux_detail::kBacklogWaitMs;
using mux_detail::kProgressWindowMs;
using mux_detail::kExitStepMs;
using mux_detail::kWaitStopMs;
using mux_detail::MuxCommand;

struct Mp4MuxThread::Callbacks : mux_detail::CallbackGate {};

struct Mp4MuxThread::State : mux_detail::LoopState {
  using LoopState::LoopState;
};

Mp4MuxThread::Mp4MuxThread()
    : state_(std::make_shared<State>(std::make_shared<Callbacks>())),
      callbacks_(std::static_pointer_cast<Callbacks>(state_->callbacks)) {}

Mp4MuxThread::~Mp4MuxThread() {
  // A loop still running (Exit gave up waiting, or was never called) ends by
  // itself and reaches the owner no more.
  CurrentState()->SetStop(/*abort=*/true);
  callbacks_->Detach();
}

std::shared_ptr<Mp4MuxThread::State> Mp4MuxThread::CurrentState() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

void Mp4MuxThread::Start(const std::wstring& path, std::shared_ptr<Mp4RecordParams> params,
                         Mp4FileOptions options) {
  callbacks_->Set(m_onError, m_onDone);
  std::shared_ptr<State> state;
  for (;;) {
    state = CurrentState();
    {
      std::lock_guard<std::mutex> lock(state->m_commandMutex);
      if (!state->m_stop) {
        state->m_commands.push_back(MuxCommand{params, path, kStartFile, options});
        break;
      }
    }
    // The loop is ending (write error or Exit): wait for it, unless this is
    // its own thread (a callback starting the next file).
    const bool ended = !state->m_worker.IsCurrentThread() && state->m_worker.WaitStop(kWaitStopMs);
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ != state || !state->m_stop) continue;  // another Start got here first
    if (ended && !state->m_worker.IsRunning()) {
      // The loop is gone: its state and writer serve the next loop.
      {
        std::lock_guard<std::mutex> packet_lock(state->m_packetMutex);
        state->m_packets.clear();
      }
      std::lock_guard<std::mutex> command_lock(state->m_commandMutex);
      state->m_commands.clear();
      state->m_stop = false;
      state->m_abort = false;
    } else {
      // The old loop still runs: it keeps its state and writer, the new loop
      // gets its own.
      state_ = std::make_shared<State>(callbacks_);
    }
  }
  std::shared_ptr<mux_detail::LoopState> loop = state;
  const bool below_normal = m_belowNormal;
  state->m_worker.Launch([loop, below_normal] {
    if (below_normal) platform::LowerCurrentThreadPriority();
    loop->Run();
  });
}

void Mp4MuxThread::Stop(const std::wstring& path) {
  std::shared_ptr<State> state = CurrentState();
  // Read before the command lock is taken: the two locks are never held
  // together. A packet pushed meanwhile counts as after the stop.
  const uint64_t end_seq = state->PushedCount();
  std::lock_guard<std::mutex> lock(state->m_commandMutex);
  if (!state->m_stop) state->m_commands.push_back(MuxCommand{nullptr, path, kStopFile, {}, end_seq});
}

void Mp4MuxThread::Exit(std::string* left_unwritten) {
  if (left_unwritten) left_unwritten->clear();
  std::shared_ptr<State> state = CurrentState();
  state->SetStop(/*abort=*/false);
  if (state->m_worker.IsCurrentThread()) return;
  if (state->m_worker.WaitStop(m_exitWaitMs)) return;
  // A stopped file's backlog still being written is waited for while the
  // loop goes on writing (a slow disk), up to kBacklogWaitMs more; a loop
  // that wrote nothing for kProgressWindowMs is stuck in a write that does
  // not return (a disk that stopped answering).
  // A finish begun meanwhile is past the bound too: it is asked to stop at
  // once (below).
  const int64_t backlog_until = platform::now_ms() + kBacklogWaitMs;
  int64_t window_start = platform::now_ms();
  uint64_t progress = state->m_progress;
  while (!state->m_finishing && state->HasStopCommand() && platform::now_ms() < backlog_until) {
    if (state->m_worker.WaitStop(std::min(m_exitWaitMs, kExitStepMs))) return;
    if (platform::now_ms() - window_start < kProgressWindowMs) continue;
    const uint64_t now_progress = state->m_progress;
    if (now_progress == progress) break;
    progress = now_progress;
    window_start = platform::now_ms();
  }
  if (state->m_finishing) {
    // A finish is asked to stop before it switches the file: it stays
    // fragmented, plays, and is reported done by the loop.
    state->m_mux->AbandonFinish();
    if (state->m_worker.WaitStop(kAbandonWaitMs)) return;
  } else if (!state->HasStopCommand()) {
    return;  // no file is waited for: the loop goes on alone (see the destructor)
  }
  GiveUp(state, left_unwritten);
}

void Mp4MuxThread::GiveUp(const std::shared_ptr<State>& state, std::string* left_unwritten) {
  // The loop's thread cannot be stopped inside its write. It is left to
  // itself: it holds everything it uses (its state, writer and file) by
  // shared pointer, ends as soon as the write returns, and reaches the owner
  // no more once the object is destroyed.
  state->SetStop(/*abort=*/true);
  std::list<MuxCommand> commands;
  {
    std::lock_guard<std::mutex> lock(state->m_commandMutex);
    commands.swap(state->m_commands);
  }
  const size_t unwritten = state->QueuedPackets();
  std::wstring path;
  bool crash_safe = false;
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(state->m_fileMutex);
    path = state->m_filePath;
    crash_safe = state->m_fileCrashSafe;
    open = state->m_fileOpen;
  }
  // The file in hand is answered as it stands on the disk: a crash-safe file
  // at its path plays up to its last synced fragment; a plain file has no
  // index yet, and a crash-safe one not yet at its path is not there.
  const bool plays = open && crash_safe && state->m_mux->published();
  const bool answer = open && state->ClaimAnswer();
  if (left_unwritten && answer) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "[mp4] Mp4MuxThread the disk did not answer within %lld ms of the teardown: %s left as "
                  "it stands (%s), %zu queued packets and its end unwritten",
                  static_cast<long long>(m_exitWaitMs + kProgressWindowMs),
                  platform::WideToUtf8(path).c_str(),
                  plays ? "fragmented, it plays up to its last synced fragment"
                        : crash_safe ? "not yet at its path" : "without its index, it does not play",
                  unwritten);
    *left_unwritten = line;
  }
  if (answer) {
    if (plays) {
      state->callbacks->ReportDone(path);
    } else {
      state->callbacks->ReportError(path, -10);
    }
  }
  for (const MuxCommand& command : commands) {
    if (command.type == kStartFile) state->callbacks->ReportError(command.path, -10);
  }
}

void Mp4MuxThread::SetExitWaitMs(int64_t ms) { m_exitWaitMs = ms; }

void Mp4MuxThread::SetBelowNormalPriority() { m_belowNormal = true; }

int Mp4MuxThread::PushPacket(StampedPacket packet) {
  std::shared_ptr<State> state = CurrentState();
  if (!state->m_worker.IsRunning() || state->m_stop) return -1;
  state->Push(std::move(packet));
  return 0;
}

}  // namespace castvault
