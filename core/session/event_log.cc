#include "core/session/event_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "core/async/oneshot.h"
#include "core/base/json_writer.h"
#include "core/session/jsonl.h"
#include "core/session/session_file.h"

namespace vesk::session {

using Clock = std::chrono::steady_clock;

namespace {

// ---- Standard streams -------------------------------------------------------------------

class ProcessConsole final : public Console {
 public:
  void lock_stdout() override { flockfile(stdout); }
  void unlock_stdout() override { funlockfile(stdout); }
  Status write_stdout(std::string_view text) override {
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
      return fail(Error::from_errno("failed to write standard output", errno ? errno : EIO));
    }
    return {};
  }
  Status flush_stdout() override {
    errno = 0;
    if (fflush(stdout) != 0) {
      return fail(Error::from_errno("failed to flush standard output", errno ? errno : EIO));
    }
    return {};
  }
  void write_stderr(std::string_view text) override {
    // One call, so the line is written under the stream's own lock in one piece.
    (void)fwrite(text.data(), 1, text.size(), stderr);
  }
};

// The system's description of an error: strerror of its errno, else its root cause.
std::string system_error_text(const Error& e) {
  if (e.os_error() != 0) return std::strerror(e.os_error());
  return e.chain().back();
}

std::string warning_line(std::string_view text) {
  return fmt::format("[vesk] Warning: {}\n", text);
}

// "5s", "30s", "250ms": how the deadlines appear in messages.
std::string format_deadline(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}s", duration_cast<std::chrono::seconds>(d).count());
  }
  if (d % std::chrono::milliseconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}ms", duration_cast<std::chrono::milliseconds>(d).count());
  }
  return fmt::format("{}ns", d.count());
}

bool raised(const InterruptFlag& flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

bool aborted(const EventLogContext& ctx) {
  return ctx.cancel.is_cancelled() || raised(ctx.interrupt);
}

Clock::time_point now_of(const EventLogContext& ctx) { return ctx.now ? ctx.now() : Clock::now(); }

// ---- Writer commands ----------------------------------------------------------------------

struct AppendCommand {
  std::string line;
};
struct CriticalCommand {
  std::string line;
  async::OneshotSender<Status> ack;
};
struct FlushCommand {
  async::OneshotSender<FlushReport> reply;
};
using WriterCommand = std::variant<AppendCommand, CriticalCommand, FlushCommand>;

}  // namespace

// Shared between every handle and the writer thread.
struct WriterShared {
  std::shared_ptr<Console> console;
  std::atomic<bool> warned{false};  // the writer side's one-time warning
  std::atomic<uint64_t> lost{0};    // dropped by producers; only grows
  mutable std::mutex failure_mu;
  std::optional<std::string> failure;  // guarded by failure_mu: the thread-start failure

  void warn_once(std::string_view text) {
    if (!warned.exchange(true)) console->write_stderr(warning_line(text));
  }
};

struct EventLogWriter::State {
  State(async::Sender<WriterCommand> tx, std::shared_ptr<WriterShared> sh)
      : sender(std::move(tx)), shared(std::move(sh)) {}

  async::Sender<WriterCommand> sender;
  std::shared_ptr<WriterShared> shared;
  // Serialises flushes; guards reported_lost, the loss total the last reporting flush announced.
  std::mutex flush_lock;
  uint64_t reported_lost = 0;
};

uint64_t EventLogWriter::lost() const { return state_->shared->lost.load(); }

std::optional<std::string> EventLogWriter::start_failure() const {
  std::lock_guard lock(state_->shared->failure_mu);
  return state_->shared->failure;
}

std::shared_ptr<Console> process_console() {
  static const std::shared_ptr<Console> console = std::make_shared<ProcessConsole>();
  return console;
}

// ---- The writer thread ------------------------------------------------------------------

namespace {

class WriterLoop {
 public:
  WriterLoop(std::string path, async::Receiver<WriterCommand> rx,
             std::shared_ptr<WriterShared> shared, std::shared_ptr<base::FileOps> ops,
             base::SecretMask secrets, std::shared_ptr<StorageFailure> storage)
      : path_(std::move(path)),
        rx_(std::move(rx)),
        shared_(std::move(shared)),
        ops_(std::move(ops)),
        secrets_(std::move(secrets)),
        storage_(std::move(storage)) {}

  void run() {
    // Handles commands in queue order until every sender is gone and the queue is drained.
    while (std::optional<WriterCommand> cmd = rx_.recv()) {
      std::visit([this](auto& c) { handle(c); }, *cmd);
    }
    close_file();
  }

 private:
  void handle(AppendCommand& c) {
    if (auto r = append_event_line(std::move(c.line)); !r) {
      ++failed_appends_;
      last_append_error_ = std::move(r.error());
    }
  }
  void handle(CriticalCommand& c) {
    auto r = append_event_line(std::move(c.line));
    // A caller that gave up is gone; its reply is simply discarded.
    if (r) {
      (void)c.ack.send(Status{});
    } else {
      (void)c.ack.send(fail(std::move(r.error())));
    }
  }
  void handle(FlushCommand& c) {
    FlushReport report;
    report.last_append_error = last_append_error_;
    report.current_failure = current_failure_;
    if (fd_ < 0 && current_failure_) report.failure_error = Error(*current_failure_);
    report.failed_appends = failed_appends_;
    (void)c.reply.send(std::move(report));
  }

  // Appends one line and its line feed; on failure returns the failure text.
  std::expected<void, std::string> append_event_line(std::string line) {
    bool glue_guard = false;
    if (fd_ < 0) {
      Result<int> fd = open_file(glue_guard);
      if (!fd) {
        return record_failure(
            fmt::format("failed to open event log {}: {}", path_, system_error_text(fd.error())),
            is_disk_full(fd.error()));
      }
      fd_ = *fd;
      current_failure_.reset();
    }
    // Every producer's line passes here, whichever operation logged it.
    if (const base::MaskedText masked(secrets_, line); masked.changed()) {
      line = std::string(masked.view());
    }
    line.push_back('\n');
    // A torn tail that could not be repaired: a new line must not glue onto it, or both
    // become unreadable.
    if (glue_guard && !ends_with_newline(fd_)) line.insert(line.begin(), '\n');
    if (auto w = append_or_cut_back(*ops_, fd_, line, end_); !w) {
      std::string text = fmt::format("failed to write event log {}: {}", path_,
                                     system_error_text(w.error().error));
      // A line that could not be cut back leaves a torn tail, which the next open repairs.
      torn_possible_ = !w.error().cut_back;
      close_file();
      return record_failure(std::move(text), is_disk_full(w.error().error));
    }
    if (end_) *end_ += static_cast<off_t>(line.size());
    return {};
  }

  // Opens for appending, creating the file with mode 0666, and learns where it ends. While
  // its tail may be torn (the last process that wrote it may have died mid-line) the file
  // is opened readable as well when possible, and a torn last line is cut off (a whole
  // record that only lost its line feed gets it). `glue_guard` is set when the tail could
  // be neither repaired nor left as it is known to be: the first line then starts on a
  // line of its own. Only a regular file is written (open_session_file): never a link's
  // target, and never a FIFO, which would stall the writer and every flush behind it.
  Result<int> open_file(bool& glue_guard) {
    constexpr int kFlags = O_APPEND | O_CREAT;
    glue_guard = false;
    Result<int> fd = fail("not opened");
    if (torn_possible_) {
      fd = open_session_file(*ops_, path_, O_RDWR | kFlags, 0666);
      if (fd) {
        glue_guard = !repair_open_jsonl_tail(*ops_, path_, *fd);
      } else if (fd.error().kind() == ErrorKind::Corruption) {
        return fd;
      }
    }
    if (!fd) fd = open_session_file(*ops_, path_, O_WRONLY | kFlags, 0666);
    if (!fd) return fd;
    torn_possible_ = false;
    Result<struct stat> st = ops_->fstat(*fd);
    end_ = st ? std::optional<off_t>(st->st_size) : std::nullopt;
    return fd;
  }

  // A disk that refused the line is the run's storage report's to say (the line counted
  // as lost there); any other failure is the writer's one-time warning.
  std::unexpected<std::string> record_failure(std::string text, bool disk_full) {
    if (disk_full && storage_) {
      storage_->note(text);
      storage_->count_lost_event();
    } else {
      shared_->warn_once(text);
    }
    current_failure_ = text;
    return std::unexpected(std::move(text));
  }

  // True when the file is empty or its last byte is a line feed (or it cannot be told).
  bool ends_with_newline(int fd) {
    Result<struct stat> st = ops_->fstat(fd);
    if (!st || st->st_size <= 0) return true;
    char last = '\n';
    Result<size_t> n = ops_->pread(fd, std::span<char>(&last, 1), st->st_size - 1);
    if (!n || *n != 1) return true;
    return last == '\n';
  }

  void close_file() {
    if (fd_ >= 0) (void)ops_->close(fd_);
    fd_ = -1;
  }

  std::string path_;
  async::Receiver<WriterCommand> rx_;
  std::shared_ptr<WriterShared> shared_;
  std::shared_ptr<base::FileOps> ops_;
  base::SecretMask secrets_;
  std::shared_ptr<StorageFailure> storage_;
  int fd_ = -1;
  std::optional<std::string> current_failure_;
  std::optional<std::string> last_append_error_;
  uint64_t failed_appends_ = 0;
  // The file may end in a partial line: unknown until the first open (the last process that
  // wrote it may have died mid-line), and again after a failed write that could not be cut
  // back.
  bool torn_possible_ = true;
  // Where the file ends while it is open (this writer is its only one); unknown when it
  // could not be told.
  std::optional<off_t> end_;
};

Status start_named_thread(std::function<void()> body) {
  try {
    std::thread t([body = std::move(body)] {
      pthread_setname_np(pthread_self(), kEventLogThreadName);
      body();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno("failed to spawn thread", e.code().value()));
  }
  return {};
}

}  // namespace

EventLogWriter start_event_log_writer(std::string events_path, base::SecretMask secrets,
                                      EventLogWriterOptions options) {
  auto [tx, rx] = async::make_channel<WriterCommand>(kEventLogQueueCapacity);
  auto shared = std::make_shared<WriterShared>();
  shared->console = options.console ? options.console : process_console();
  auto state = std::make_shared<EventLogWriter::State>(std::move(tx), shared);

  // The loop owns the receiving side: if the thread never starts, dropping the body closes the
  // queue, and every later send sees it closed.
  auto loop =
      std::make_shared<WriterLoop>(std::move(events_path), std::move(rx), shared,
                                   options.file_ops ? options.file_ops : base::real_file_ops(),
                                   std::move(secrets), std::move(options.storage));
  std::function<void()> body = [loop = std::move(loop), shared] {
    // The thread's boundary: an escaped exception would terminate the agent. The writer
    // ends instead, like a writer that never started; dropping the loop closes the queue.
    std::string what;
    try {
      loop->run();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string text = fmt::format("event log writer failed: {}", what);
    shared->warn_once(text);
    std::lock_guard lock(shared->failure_mu);
    shared->failure = std::move(text);
  };
  std::function<Status(std::function<void()>)> start = options.start_thread;
  if (!start) start = start_named_thread;
  if (Status started = start(std::move(body)); !started) {
    std::string text = fmt::format("failed to start event log writer thread: {}",
                                   system_error_text(started.error()));
    shared->warn_once(text);
    std::lock_guard lock(shared->failure_mu);
    shared->failure = std::move(text);
  }
  return EventLogWriter(std::move(state));
}

// ---- Queueing -----------------------------------------------------------------------------

void enqueue_event_line(const EventLogWriter& writer, std::string line) {
  EventLogWriter::State& s = writer.state();
  WriterCommand cmd = AppendCommand{std::move(line)};
  switch (s.sender.try_send(std::move(cmd))) {
    case async::TrySend::ok:
      return;
    case async::TrySend::full: {
      const uint64_t lost = s.shared->lost.fetch_add(1) + 1;
      s.shared->warn_once(
          fmt::format("event log queue is full; dropping diagnostic event ({} lost so far)", lost));
      return;
    }
    case async::TrySend::closed:
      s.shared->lost.fetch_add(1);
      s.shared->warn_once("event log writer is closed");
      return;
  }
}

void send_event_line_blocking(const EventLogWriter& writer, std::string line) {
  EventLogWriter::State& s = writer.state();
  if (!s.sender.send(AppendCommand{std::move(line)})) {
    s.shared->lost.fetch_add(1);
    s.shared->warn_once("event log writer is closed");
  }
}

Error event_log_barrier_error(const EventLogWriter& writer, std::string_view reason) {
  const uint64_t lost = writer.lost();
  if (std::optional<std::string> failure = writer.start_failure()) {
    return Error(
        fmt::format("{} ({}; lost {} event(s) before this barrier)", *failure, reason, lost));
  }
  return Error(fmt::format("{} (lost {} event(s) before this barrier)", reason, lost));
}

// ---- Producer-side output ---------------------------------------------------------------

void print_warning(const EventLogContext& ctx, std::string_view text) {
  if (ctx.diagnostics_warned.exchange(true)) return;
  ctx.console->write_stderr(warning_line(text));
}

namespace {

enum class StreamFlush { now, throttled, never };

StreamFlush stream_flush_rule(const nlohmann::json& value) {
  if (!value.is_object()) return StreamFlush::never;
  const auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return StreamFlush::never;
  const std::string& type = it->get_ref<const std::string&>();
  static constexpr std::string_view kImmediate[] = {
      "stop", "final", "error", "retry", "llm_wait", "tool_call", "turn_error", "tool_result"};
  for (std::string_view t : kImmediate) {
    if (type == t) return StreamFlush::now;
  }
  return type == "text" ? StreamFlush::throttled : StreamFlush::never;
}

}  // namespace

void copy_event_to_stream_json(const EventLogContext& ctx, const nlohmann::json& value,
                               std::string_view line) {
  if (!ctx.stream_json) return;
  // The line is the one queued for the file, which the writer thread masks later: the
  // copy for standard output is masked here, before it leaves the process.
  const base::MaskedText masked(ctx.secrets, line);
  std::string text(masked.view());
  text.push_back('\n');
  Console& out = *ctx.console;
  out.lock_stdout();
  if (Status w = out.write_stdout(text); !w) {
    print_warning(
        ctx, fmt::format("failed to write stream-json event: {}", system_error_text(w.error())));
    out.unlock_stdout();
    return;
  }
  const StreamFlush rule = stream_flush_rule(value);
  bool flush = false;
  if (rule != StreamFlush::never) {
    const Clock::time_point now = now_of(ctx);
    std::lock_guard lock(ctx.stream_flush_mu);
    flush = rule == StreamFlush::now || !ctx.stream_flush_clock ||
            now - *ctx.stream_flush_clock >= kStreamTextFlushInterval;
    if (flush) ctx.stream_flush_clock = now;
  }
  if (flush) {
    if (Status f = out.flush_stdout(); !f) {
      print_warning(
          ctx, fmt::format("failed to write stream-json event: {}", system_error_text(f.error())));
    }
  }
  out.unlock_stdout();
}

// ---- Logging operations -----------------------------------------------------------------

namespace {

// The line for the queue: moved out when standard output will not need it after the queue.
std::string line_for_log(const EventLogContext& ctx, std::string& line) {
  return ctx.stream_json ? line : std::move(line);
}

}  // namespace

namespace {

// log_event and log_event_waiting: the line goes to the queue through `enqueue`.
void log_event_with(const EventLogContext& ctx, SessionEvent event,
                    void (*enqueue)(const EventLogWriter&, std::string)) {
  Result<nlohmann::json> value = session_event_to_value(event);
  if (!value) {
    print_warning(ctx, fmt::format("failed to serialize event: {}", value.error()));
    return;
  }
  std::string line = json::dump(*value);
  if (is_critical_session_event(event)) {
    print_warning(ctx,
                  "critical event logged through log_event; use log_critical_event for a "
                  "reliable commit");
    if (ctx.log_events && ctx.event_log) enqueue(*ctx.event_log, line_for_log(ctx, line));
  } else if (ctx.log_events) {
    if (!ctx.event_log) {
      print_warning(ctx, "event log writer is not configured; event discarded");
    } else {
      enqueue(*ctx.event_log, line_for_log(ctx, line));
    }
  }
  copy_event_to_stream_json(ctx, *value, line);
}

}  // namespace

void log_event(const EventLogContext& ctx, SessionEvent event) {
  log_event_with(ctx, std::move(event), enqueue_event_line);
}

void log_event_waiting(const EventLogContext& ctx, SessionEvent event) {
  log_event_with(ctx, std::move(event), send_event_line_blocking);
}

void log_event_value(const EventLogContext& ctx, const nlohmann::json& value) {
  std::string line = json::dump(value);  // lossy, never fails
  if (ctx.log_events) {
    if (!ctx.event_log) {
      print_warning(ctx, "event log writer is not configured; event discarded");
    } else {
      send_event_line_blocking(*ctx.event_log, line_for_log(ctx, line));
    }
  }
  copy_event_to_stream_json(ctx, value, line);
}

void emit_event_blocking(const std::optional<EventLogWriter>& writer, SessionEvent event) {
  if (!writer) return;
  Result<std::string> line = serialize_session_event(event);
  if (!line) return;
  send_event_line_blocking(*writer, std::move(*line));
}

namespace {

constexpr std::string_view kAbortedBeforeAccept =
    "critical event wait aborted (cancel/interrupt) before the writer accepted it";
constexpr std::string_view kAbortedAwaitingAck =
    "critical event wait aborted (cancel/interrupt) while awaiting the writer acknowledgement";
constexpr std::string_view kAckDropped = "event log writer dropped the critical acknowledgement";
constexpr std::string_view kNotAcknowledged =
    "event log writer did not acknowledge the critical event before the deadline";

std::chrono::nanoseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::nanoseconds::zero(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
}

// Steps of a critical event once its line is rendered: enqueue, then await the writer's answer.
Status commit_critical_line(const EventLogContext& ctx, std::string line) {
  if (!ctx.event_log) {
    constexpr std::string_view kNoWriter =
        "event log writer is not configured; critical event not persisted";
    print_warning(ctx, kNoWriter);
    return fail(std::string(kNoWriter));
  }
  EventLogWriter::State& s = ctx.event_log->state();
  const Clock::time_point deadline = Clock::now() + ctx.timings.critical_deadline;
  auto [ack_tx, ack_rx] = async::make_oneshot<Status>();
  WriterCommand cmd = CriticalCommand{std::move(line), std::move(ack_tx)};

  for (;;) {
    const async::TrySend sent = s.sender.try_send(std::move(cmd));
    if (sent == async::TrySend::ok) break;
    if (sent == async::TrySend::closed) {
      return fail(ErrorKind::Cancelled, "event log writer is closed; critical event not persisted");
    }
    if (aborted(ctx)) return fail(ErrorKind::Cancelled, std::string(kAbortedBeforeAccept));
    const std::chrono::nanoseconds left = time_left(deadline);
    if (left == std::chrono::nanoseconds::zero()) {
      return failf("event log queue full; critical event not enqueued within {}",
                   format_deadline(ctx.timings.critical_deadline));
    }
    // The pause is itself the watcher's round: a cancel ends it at once, the flag is read on
    // either side of it.
    if (ctx.cancel.wait_for(std::min(left, ctx.timings.critical_full_retry)) ||
        raised(ctx.interrupt)) {
      return fail(ErrorKind::Cancelled, std::string(kAbortedBeforeAccept));
    }
  }

  auto outcome = [](async::RecvResult<Status>& r) -> Status {
    if (!r) return fail(std::string(kAckDropped));  // only `closed` reaches here
    return std::move(*r);
  };

  if (time_left(deadline) == std::chrono::nanoseconds::zero()) {
    return fail("critical event enqueued but not acknowledged before the deadline");
  }
  if (auto r = ack_rx.try_recv(); r || r.error() == async::RecvError::closed) return outcome(r);
  if (aborted(ctx)) {
    // The command is queued; give the writer a short grace to answer before giving up.
    auto r = ack_rx.recv_for(std::min(time_left(deadline), ctx.timings.critical_grace));
    if (!r && r.error() == async::RecvError::timeout)
      return fail(ErrorKind::Cancelled, std::string(kAbortedAwaitingAck));
    return outcome(r);
  }
  // Wait for the first of: cancel or interrupt (the flag polled every few milliseconds), the
  // answer, the deadline.
  for (;;) {
    const std::chrono::nanoseconds left = time_left(deadline);
    if (left == std::chrono::nanoseconds::zero()) return fail(std::string(kNotAcknowledged));
    if (raised(ctx.interrupt)) return fail(ErrorKind::Cancelled, std::string(kAbortedAwaitingAck));
    auto r = ack_rx.recv_for(std::min<std::chrono::nanoseconds>(left, kCriticalEventInterruptPoll),
                             ctx.cancel);
    if (r) return outcome(r);
    switch (r.error()) {
      case async::RecvError::cancelled:
        return fail(ErrorKind::Cancelled, std::string(kAbortedAwaitingAck));
      case async::RecvError::closed:
        return outcome(r);
      case async::RecvError::timeout:
        break;
    }
  }
}

}  // namespace

Status log_critical_event(const EventLogContext& ctx, SessionEvent event) {
  Result<nlohmann::json> value = session_event_to_value(event);
  if (!value) return fail(std::move(value.error()));
  std::string line = json::dump(*value);
  Status outcome = ctx.log_events ? commit_critical_line(ctx, line_for_log(ctx, line)) : Status{};
  // The JSON event output shows the event once the writer has handled it, or failed to.
  copy_event_to_stream_json(ctx, *value, line);
  return outcome;
}

bool drain_event_log_writer(const EventLogWriter& writer, std::chrono::nanoseconds timeout) {
  EventLogWriter::State& s = writer.state();
  const Clock::time_point deadline = Clock::now() + timeout;
  auto [reply_tx, reply_rx] = async::make_oneshot<FlushReport>();
  WriterCommand cmd = FlushCommand{std::move(reply_tx)};
  for (;;) {
    const async::TrySend sent = s.sender.try_send(std::move(cmd));
    if (sent == async::TrySend::ok) break;
    if (sent == async::TrySend::closed || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return reply_rx.recv_for(time_left(deadline)).has_value();
}

Status flush_event_log(const EventLogContext& ctx) {
  if (!ctx.event_log) return {};
  EventLogWriter::State& s = ctx.event_log->state();
  std::lock_guard flush_guard(s.flush_lock);

  const Clock::time_point deadline = Clock::now() + ctx.timings.flush_deadline;
  const uint64_t lost_at_start = s.shared->lost.load();
  auto [reply_tx, reply_rx] = async::make_oneshot<FlushReport>();
  WriterCommand cmd = FlushCommand{std::move(reply_tx)};
  for (;;) {
    const async::TrySend sent = s.sender.try_send(std::move(cmd));
    if (sent == async::TrySend::ok) break;
    if (sent == async::TrySend::closed) {
      return fail(event_log_barrier_error(*ctx.event_log, "event log writer is closed"));
    }
    if (Clock::now() >= deadline) {
      return fail(event_log_barrier_error(
          *ctx.event_log, "event log queue is full and the writer is not draining"));
    }
    std::this_thread::sleep_for(ctx.timings.flush_full_retry);
  }

  async::RecvResult<FlushReport> reply = reply_rx.recv_for(time_left(deadline));
  if (!reply) {
    if (reply.error() == async::RecvError::timeout) {
      return failf("event log flush was not acknowledged within {}; writer stalled",
                   format_deadline(ctx.timings.flush_deadline));
    }
    // The writer drops its commands only when it ends on a failure, which it records
    // before the queue goes: the same report as for a flush that finds the queue closed.
    return fail(event_log_barrier_error(*ctx.event_log, "event log writer dropped flush ack"));
  }
  FlushReport& report = *reply;
  const uint64_t total =
      report.failed_appends > std::numeric_limits<uint64_t>::max() - lost_at_start
          ? std::numeric_limits<uint64_t>::max()
          : lost_at_start + report.failed_appends;
  if (total <= s.reported_lost) {
    if (report.failure_error) return fail(std::move(*report.failure_error));
    return {};
  }
  s.reported_lost = total;
  // Each kind of loss as it is: events the producers dropped were never written, and a
  // write that failed names its failure.
  std::vector<std::string> why;
  if (lost_at_start > 0) {
    why.push_back(
        fmt::format("{} dropped (the queue was full or the writer closed)", lost_at_start));
  }
  if (report.failed_appends > 0) {
    const std::string& error = report.last_append_error ? *report.last_append_error
                               : report.current_failure ? *report.current_failure
                                                        : std::string("unknown error");
    why.push_back(fmt::format("{} not written: {}", report.failed_appends, error));
  }
  return failf("event log lost {} event(s) that were never reported: {}", total,
               fmt::join(why, "; "));
}

std::string event_log_flush_warning(const Error& error) {
  return fmt::format("Warning: Event log flush failed: {}", error.message());
}

}  // namespace vesk::session
