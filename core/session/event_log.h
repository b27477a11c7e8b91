// The session event log: one writer thread per session appends `events.jsonl`, fed by a
// bounded queue, and the logging operations that producers call.
//
// - `log_event` never waits: a full or closed queue drops the event and counts it; the next
//   `flush_event_log` reports the loss once.
// - `log_critical_event` waits (bounded, and ended early by cancel or interrupt) until the
//   writer has handed the line to the operating system, or has failed to.
// - `flush_event_log` is a barrier: every command queued before it has been handled.
// - With the JSON event output on, every event logged through `log_event`,
//   `log_event_value` or `log_critical_event` is copied to standard output as well.
// - The file holds whole lines only: a write that fails part-way is cut back at once, and a
//   torn last line a killed process left is repaired when the writer first opens the file.
// Nothing here syncs the file. Warnings are one-time lines "[vesk] Warning: {}" on standard
// error: one for the writer side (per writer) and one for the producer side (per session).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/session/events.h"
#include "core/session/storage_failure.h"

namespace vesk::session {

// Capacity of the writer's queue, in commands.
inline constexpr std::size_t kEventLogQueueCapacity = 1024;
// Name of the writer thread.
inline constexpr char kEventLogThreadName[] = "vesk-event-log";
// Text events flush standard output at most this often; progress events flush at once.
inline constexpr std::chrono::milliseconds kStreamTextFlushInterval{80};

// Standard output and standard error as the event log uses them; tests substitute their own.
// All methods are thread-safe.
class Console {
 public:
  virtual ~Console() = default;
  // Take and release the process-wide standard-output lock. A writer holds it from the write of
  // a line to its flush so that lines of concurrent writers never interleave. Recursive.
  virtual void lock_stdout() = 0;
  virtual void unlock_stdout() = 0;
  // Writes `text` to standard output (buffered); the error carries errno.
  virtual Status write_stdout(std::string_view text) = 0;
  // Flushes standard output; the error carries errno.
  virtual Status flush_stdout() = 0;
  // Writes `text` (one whole line) to standard error; failures are ignored.
  virtual void write_stderr(std::string_view text) = 0;
};

// The process's own stdout/stderr (stdio streams, flockfile as the stdout lock).
std::shared_ptr<Console> process_console();

// The writer's answer to a flush command.
struct FlushReport {
  // Failure text of the most recent ordinary append whose write failed.
  std::optional<std::string> last_append_error{};
  // The failure that left the file closed (cleared by the next successful open).
  std::optional<std::string> current_failure{};
  // `current_failure` as an error; present only while the file is closed.
  std::optional<Error> failure_error{};
  // Ordinary appends whose write failed since the writer started.
  uint64_t failed_appends = 0;
};

// How the writer reaches the outside world.
struct EventLogWriterOptions {
  std::shared_ptr<base::FileOps> file_ops = base::real_file_ops();
  std::shared_ptr<Console> console = process_console();
  // Runs `body` on a new detached thread. Empty: a std::thread named "vesk-event-log". An error
  // (carrying errno) means no thread was started; `body` must then be dropped unrun.
  std::function<Status(std::function<void()> body)> start_thread{};
  // Where a write the disk refuses is noted and counted instead of warned about; none: warned.
  std::shared_ptr<StorageFailure> storage{};
};

// Shared handle on a session's writer thread. Copies share the queue; the thread closes the file
// and ends once every copy is gone and the commands queued before are handled.
class EventLogWriter {
 public:
  struct State;  // defined by the implementation
  explicit EventLogWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Events dropped on the producers' side (queue full or closed) since the start.
  uint64_t lost() const;
  // Why the thread could not be started ("failed to start event log writer thread: ...") or
  // why it ended early ("event log writer failed: ..."), if so.
  std::optional<std::string> start_failure() const;

  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// Starts the writer thread on `events_path`. Never fails: when the thread cannot be started the
// handle's queue is closed, the reason is kept for the flush's error, and a one-time writer
// warning is printed. The file is opened (created with mode 0666) at the first line.
// `secrets` are masked in every line before it is written.
EventLogWriter start_event_log_writer(std::string events_path, base::SecretMask secrets,
                                      EventLogWriterOptions options = {});

// Waits until the writer has handled every line queued before this call, at most `timeout`.
// Returns false when it could not tell (closed or stalled writer, time-out). Reports nothing:
// this is the end-of-session barrier, after which the session's lock may be released.
bool drain_event_log_writer(const EventLogWriter& writer, std::chrono::nanoseconds timeout);

// Bounds of the waiting operations. The defaults are the log's contract; tests shorten them.
struct EventLogTimings {
  std::chrono::nanoseconds critical_deadline = std::chrono::seconds(5);
  std::chrono::nanoseconds critical_full_retry = std::chrono::milliseconds(2);
  std::chrono::nanoseconds critical_grace = std::chrono::milliseconds(500);
  std::chrono::nanoseconds flush_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds flush_full_retry = std::chrono::milliseconds(1);
};

// What the logging operations use of a session: set up once by session start-up and then only
// read, apart from the two producer-side members at the end, which guard themselves.
// Not copyable (it holds an atomic and a mutex); keep it in place or behind a shared handle.
struct EventLogContext {
  bool log_events = false;                    // the settings' `log_events`
  bool stream_json = false;                   // the settings' `output_format` is stream-json
  std::optional<EventLogWriter> event_log{};  // absent when `log_events` is off
  CancelToken cancel{};
  InterruptFlag interrupt{};  // null counts as never raised
  std::shared_ptr<Console> console = process_console();
  // Masked in every line copied to standard output (the writer thread masks the file's
  // copy with its own).
  base::SecretMask secrets{};
  // The run's report of a disk that refused its data (the writer's too).
  std::shared_ptr<StorageFailure> storage = std::make_shared<StorageFailure>();
  // Monotonic clock for the stream flush rule; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
  EventLogTimings timings{};

  // The producer side's one-time warning flag.
  mutable std::atomic<bool> diagnostics_warned{false};
  // Time of the last flush of standard output by the JSON event output; guarded by
  // stream_flush_mu.
  mutable std::mutex stream_flush_mu{};
  mutable std::optional<std::chrono::steady_clock::time_point> stream_flush_clock{};
};

// Logs an ordinary event: never waits and never fails. A full or closed queue drops the event
// and counts it. A critical kind is logged all the same, after a warning.
void log_event(const EventLogContext& ctx, SessionEvent event);

// Logs an ordinary event like log_event, but waits while the queue is full instead of
// dropping it (a closed queue still drops and counts it): for events that must not be
// lost however many come at once, such as the results of a large tool batch.
void log_event_waiting(const EventLogContext& ctx, SessionEvent event);

// Logs an event a host hands over as a JSON value (no kind is checked); waits while the queue
// is full.
void log_event_value(const EventLogContext& ctx, const nlohmann::json& value);

// Logs an event and waits until the writer has appended it. Errors: no writer, writer closed,
// queue full or acknowledgement missing at the deadline, aborted by cancel/interrupt, the
// writer's open or write failure, or a serialization error. The event goes to the JSON event
// output whatever the outcome, except after a serialization error.
Status log_critical_event(const EventLogContext& ctx, SessionEvent event);

// Waits until the writer has handled every command queued before this call. Fails when the
// writer is closed, stalled past the deadline, has its file closed by a failure, or when events
// were lost since the last reporting flush (each loss is reported once). Succeeds at once when
// the session has no writer. Flushes of one writer run one at a time.
Status flush_event_log(const EventLogContext& ctx);

// How a failed flush is said where the run goes on after it (the events are lost, the
// session's messages are not): "Warning: Event log flush failed: {error}".
std::string event_log_flush_warning(const Error& error);

// Writes `event` (type first, declared field order) to the events file only, waiting while the
// queue is full. Drops it silently when there is no writer or it cannot be serialized.
void emit_event_blocking(const std::optional<EventLogWriter>& writer, SessionEvent event);

// Copies an event (its value and its line text) to standard output when the JSON event output
// is on, the secrets of `ctx` masked, flushing at once for progress events and at most every
// 80 ms for text.
void copy_event_to_stream_json(const EventLogContext& ctx, const nlohmann::json& value,
                               std::string_view line);

// Prints "[vesk] Warning: {text}" on standard error if no producer-side warning was printed
// for this session yet.
void print_warning(const EventLogContext& ctx, std::string_view text);

// Queues a line without waiting; a full or closed queue drops and counts it.
void enqueue_event_line(const EventLogWriter& writer, std::string line);
// Queues a line, waiting while the queue is full; a closed queue drops and counts it.
void send_event_line_blocking(const EventLogWriter& writer, std::string line);

// "{failure} ({reason}; lost {n} event(s) before this barrier)" when the thread never started,
// else "{reason} (lost {n} event(s) before this barrier)".
Error event_log_barrier_error(const EventLogWriter& writer, std::string_view reason);

}  // namespace vesk::session
