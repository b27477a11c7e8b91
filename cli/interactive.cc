#include "cli/interactive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "cli/run.h"
#include "cli/ui/replay.h"
#include "cli/ui/terminal.h"
#include "core/base/fileops.h"
#include "core/base/panic.h"
#include "core/base/signal_origin.h"
#include "core/base/text.h"
#include "core/runtime/task.h"

namespace vesk::cli {
namespace {

using namespace std::chrono_literals;

// Two presses closer together than this leave the loop.
constexpr auto kExitWindow = 2s;

// How often the reader looks whether the input ended while a prompt runs.
constexpr auto kEndOfInputCheck = 100ms;

// How far the input is read ahead of the reader while a prompt runs: an endless
// stream is not taken in whole.
constexpr size_t kLookAheadBytes = 1 << 20;

constexpr std::string_view kNotUtf8Notice =
    "[vesk] Warning: input line is not valid UTF-8; skipped\n";

// The answers to a "/" line that runs nothing; {} is its command word.
constexpr std::string_view kUnknownCommand =
    "unknown command {}; type /help, or start the line with a space to send it as a task\n";
constexpr std::string_view kTakesNoArgument =
    "command {} takes no argument; type /help, or start the line with a space to send it as a "
    "task\n";
constexpr std::string_view kModelNeedsName =
    "command {} needs a model name; type /help, or start the line with a space to send it as a "
    "task\n";

constexpr std::string_view kHelp =
    "Commands:\n"
    "  /flash          Switch to flash alias\n"
    "  /pro            Switch to pro alias\n"
    "  /model NAME     Switch to a model name or alias\n"
    "  /compact        Force context compaction\n"
    "  /skills         List available skills\n"
    "  /help           Show this help\n"
    "  \" /text\"        A leading space sends the line as a task (also \" exit\")\n"
    "  Ctrl+C          Interrupt current task\n"
    "  Ctrl+C again    Exit REPL\n"
    "  exit / quit     Exit REPL\n";

// ---- Standard input --------------------------------------------------------------------------

class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    struct stat st {};
    regular_file_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }
  ~FdLineSource() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  FdLineSource(const FdLineSource&) = delete;
  FdLineSource& operator=(const FdLineSource&) = delete;

  void wake() override {
    woken_.store(true);
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  std::optional<std::string> read_line() override {
    for (;;) {
      if (const size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(head_, nl + 1 - head_);
        head_ = scanned_ = nl + 1;
        return line;
      }
      scanned_ = buffer_.size();
      if (at_end_) {
        if (head_ == buffer_.size()) return std::nullopt;
        std::string rest = buffer_.substr(head_);
        head_ = scanned_ = buffer_.size();
        return rest;
      }
      if (!read_some()) return std::nullopt;
    }
  }

  bool input_ended() override {
    // A file holds all it will ever hold: its end is there from the start.
    if (regular_file_) return true;
    while (!at_end_ && buffer_.size() - head_ < kLookAheadBytes) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // nothing waiting (or poll failed: the next read tells)
      if (!read_some()) at_end_ = true;
    }
    // Lines that came before the end are still to be read: until they are, the input
    // has not ended for the reader (a pipe's writer finishing, text typed ahead).
    return at_end_ && head_ == buffer_.size();
  }

 private:
  // One read(2) into the buffer, once the input is readable; the end of the input sets
  // at_end_. False on a read error or a wake, which end the input like its end.
  bool read_some() {
    // Lines handed out leave the buffer here, once per read rather than once per line.
    buffer_.erase(0, head_);
    scanned_ -= head_;
    head_ = 0;
    char chunk[4096];
    for (;;) {
      // The wait is in poll(2), which the wake ends; a read(2) waiting on a terminal
      // would not end before the next line is typed.
      if (woken_.load()) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (woken_.load()) return false;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return false;
      if (n == 0) {
        at_end_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      return true;
    }
  }

  const int fd_;
  const int wake_fd_;  // an eventfd; -1 when none could be made (then no wake ends a wait)
  std::atomic<bool> woken_{false};
  bool regular_file_ = false;
  std::string buffer_;  // read; from head_ on not yet handed out
  size_t head_ = 0;     // the start of the first line not yet handed out
  size_t scanned_ = 0;  // buffer_ up to here holds no "\n" after head_: a long line is scanned once
  bool at_end_ = false;
};

// ---- SIGINT ----------------------------------------------------------------------------------

// The write end of the pipe of the live SigintPipe; -1 when there is none.
std::atomic<int> g_sigint_fd{-1};

// The byte written for a SIGINT: where it came from.
constexpr char kFromTerminal = 1;
constexpr char kFromProcess = 2;

extern "C" void write_sigint_byte(int, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = g_sigint_fd.load();
  const char byte = base::sent_by_terminal(info->si_code) ? kFromTerminal : kFromProcess;
  // A full pipe already holds enough presses.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

class SigintPipe final : public InterruptSource {
 public:
  static Result<std::unique_ptr<InterruptSource>> install() {
    int signal_fds[2];
    int stop_fds[2];
    if (::pipe2(signal_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return fail(Error::from_errno("failed to create the interrupt pipe", errno));
    }
    if (::pipe2(stop_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(signal_fds[0]);
      ::close(signal_fds[1]);
      return fail(Error::from_errno("failed to create the interrupt pipe", err));
    }
    auto source = std::unique_ptr<SigintPipe>(new SigintPipe(signal_fds, stop_fds));
    // An ignored SIGINT is the user's choice (a job a shell without job control started
    // with `&`, which a Ctrl+C meant for another program reaches): it stays ignored, and
    // the source has no presses to give.
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      return std::unique_ptr<InterruptSource>(std::move(source));
    }
    int expected = -1;
    if (!g_sigint_fd.compare_exchange_strong(expected, signal_fds[1])) {
      return fail("the interrupt signal is already being listened for");
    }
    struct sigaction sa {};
    sa.sa_sigaction = write_sigint_byte;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, &source->previous_) != 0) {
      const int err = errno;
      g_sigint_fd.store(-1);
      return fail(Error::from_errno("failed to install the interrupt handler", err));
    }
    source->installed_ = true;
    return std::unique_ptr<InterruptSource>(std::move(source));
  }

  ~SigintPipe() override {
    if (installed_) {
      ::sigaction(SIGINT, &previous_, nullptr);
      g_sigint_fd.store(-1);
    }
    for (int fd : {signal_read_, signal_write_, stop_read_, stop_write_}) ::close(fd);
  }

  std::optional<SigintFrom> wait() override {
    for (;;) {
      pollfd fds[2] = {{signal_read_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0) return std::nullopt;
      char byte;
      const ssize_t n = ::read(signal_read_, &byte, 1);
      if (n == 1) return byte == kFromTerminal ? SigintFrom::Terminal : SigintFrom::Process;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return std::nullopt;
    }
  }

  void stop() override {
    const char byte = 1;
    (void)!::write(stop_write_, &byte, 1);
  }

 private:
  SigintPipe(const int signal_fds[2], const int stop_fds[2])
      : signal_read_(signal_fds[0]),
        signal_write_(signal_fds[1]),
        stop_read_(stop_fds[0]),
        stop_write_(stop_fds[1]) {}

  const int signal_read_, signal_write_, stop_read_, stop_write_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

// ---- Reader helpers --------------------------------------------------------------------------

void print_out(session::Console& console, std::string_view text) {
  console.lock_stdout();
  (void)console.write_stdout(text);
  (void)console.flush_stdout();
  console.unlock_stdout();
}

// The longest command word a refusal repeats, in columns: a pasted line may be one
// word of any length.
constexpr size_t kShownWordWidth = 60;

// The first word of a trimmed line: up to the first white space.
std::string_view first_word(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Trimming the rest at i removes something exactly when a white space starts there.
    if (text::trim_start(line.substr(i)).size() != line.size() - i) return line.substr(0, i);
  }
  return line;
}

// Tells why a "/" line ran nothing, naming its command word as the terminal may show it
// (the word is the user's own text, which a paste can fill with control sequences).
void refuse_command(std::string_view line, std::string_view why, const ReaderOutput& output) {
  const std::string word = truncate_to_width(
      text::strip_control_sequences(first_word(line), text::LineBreaks::Flatten), kShownWordWidth);
  output.console->write_stderr(fmt::format(fmt::runtime(why), word));
}

// Handles a "/" line; false when the control channel is gone. A line that runs nothing
// (a path, a typing mistake, a command with a word too many or too few) is answered, so
// that nobody waits for an answer to a task that was never sent.
bool run_command(std::string_view line, const async::Sender<WorkItem>& control,
                 const ReaderOutput& output) {
  if (line == "/pro" || line == "/flash") {
    return control.send(work::SwitchModel{std::string(line.substr(1))});
  }
  if (line == "/skills") {
    print_out(*output.console, output.skills_listing());
    return true;
  }
  if (line == "/help") {
    print_out(*output.console, kHelp);
    return true;
  }
  const std::string_view word = first_word(line);
  if (word == "/model") {
    const std::string_view name = text::trim(line.substr(word.size()));
    if (!name.empty()) return control.send(work::SwitchModel{std::string(name)});
    refuse_command(line, kModelNeedsName, output);
  } else if (word == "/pro" || word == "/flash" || word == "/compact" || word == "/skills" ||
             word == "/help") {
    refuse_command(line, kTakesNoArgument, output);
  } else {
    refuse_command(line, kUnknownCommand, output);
  }
  return true;
}

}  // namespace

std::unique_ptr<LineSource> stdin_line_source() {
  return std::make_unique<FdLineSource>(STDIN_FILENO);
}

Result<std::unique_ptr<InterruptSource>> listen_for_sigint() { return SigintPipe::install(); }

// ---- The pieces ------------------------------------------------------------------------------

Status repl_stdin_reader(LineSource& input, const async::Receiver<StopSignal>& stop,
                         async::Sender<WorkItem> control, const ReaderOutput& output,
                         std::optional<std::string> first_prompt) {
  output.console->write_stderr("Readline support is disabled; running in simple stdin mode.\n");
  const auto stopped = [&stop] { return stop.try_recv().has_value(); };
  // Set by a /compact that was not carried out, cleared by the next prompt: the session
  // must not end as if the context had been compacted.
  bool compaction_undone = false;
  const auto ended = [&]() -> Status {
    if (!compaction_undone) return {};
    return fail("/compact was not carried out before the session ended: the context is as it was");
  };
  // Sends a compaction and waits for it, whatever the input does meanwhile; false when
  // the reader is to end.
  const auto run_compact = [&]() {
    auto [done, outcome] = async::make_oneshot<bool>();
    compaction_undone = true;
    if (!control.send(work::Compact{std::move(done)})) return false;
    for (;;) {
      auto carried_out = outcome.recv_for(kEndOfInputCheck);
      if (carried_out) {
        compaction_undone = !*carried_out;
        break;
      }
      if (carried_out.error() != async::RecvError::timeout) break;  // dropped, not run
      if (stopped()) return false;
    }
    return !stopped();
  };
  // Sends a prompt and waits for its completion; false when the reader is to end.
  const auto run_prompt = [&](std::string text) {
    // Input that had already ended (a file, a pipe whose writer is done) holds the
    // prompts to run; an end that comes while one runs, with nothing typed ahead of
    // it, is the user leaving.
    const bool watch_end = !input.input_ended();
    compaction_undone = false;
    auto [completion, outcome] = async::make_oneshot<runtime::TurnOutput>();
    if (!control.send(work::Prompt{std::move(text), std::move(completion)})) return false;
    // The executor has shown the outcome once the completion is answered (or gone).
    for (;;) {
      auto done = outcome.recv_for(kEndOfInputCheck);
      if (done || done.error() != async::RecvError::timeout) break;
      // A second Ctrl+C leaves without waiting for a turn that does not end.
      if (stopped()) return false;
      if (watch_end && input.input_ended()) {
        // Left as with "exit", without waiting for the turn: it is interrupted.
        (void)control.send(work::Interrupt{});
        return false;
      }
    }
    return !stopped();
  };
  if (first_prompt && !run_prompt(std::move(*first_prompt))) return ended();
  for (;;) {
    const std::optional<std::string> raw = input.read_line();
    if (!raw) return ended();
    if (stopped()) return ended();  // the line typed after a second Ctrl+C is not sent
    if (!text::is_valid_utf8(*raw)) {
      output.console->write_stderr(kNotUtf8Notice);
      continue;
    }
    std::string_view line = *raw;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // White space at the start keeps the line off the commands: " /etc/hosts is wrong"
    // and " exit" are tasks. The task is the trimmed line, as every other: the space
    // only routes it.
    const bool indented = text::trim_start(line).size() != line.size();
    line = text::trim(line);
    if (line.empty()) continue;
    if (line == "/compact" && !indented) {
      if (!run_compact()) return ended();
      continue;
    }
    if (line.starts_with('/') && !indented) {
      if (!run_command(line, control, output)) return ended();
      continue;
    }
    if (!indented && (line == "exit" || line == "quit")) return ended();
    if (!run_prompt(std::string(line))) return ended();
  }
}

void ctrl_c_listener(InterruptSource& source, const MonotonicClock& clock,
                     async::Sender<WorkItem> control, async::Sender<StopSignal> stop) {
  std::optional<std::chrono::steady_clock::time_point> last;
  while (const std::optional<SigintFrom> from = source.wait()) {
    const auto now = clock();
    if (*from == SigintFrom::Process) {
      (void)control.send(work::Interrupt{});
      continue;
    }
    if (last && now - *last < kExitWindow) {
      (void)control.send(work::Exit{});
      (void)stop.try_send(StopSignal{});  // refused only when the reader has gone
      return;
    }
    last = now;
    (void)control.send(work::Interrupt{});
  }
}

void cli_input_loop(const async::Receiver<WorkItem>& control, async::Sender<WorkItem> work,
                    const std::shared_ptr<runtime::ActiveTurnSlot>& slot) {
  while (std::optional<WorkItem> item = control.recv()) {
    if (std::holds_alternative<work::Interrupt>(*item)) {
      // Under the slot's lock, so that only a holder that is still running is stopped.
      std::lock_guard lock(slot->mu);
      if (slot->turn && slot->interrupt) slot->interrupt->store(true);
      continue;
    }
    if (std::holds_alternative<work::Exit>(*item)) return;
    if (!work.send(std::move(*item))) return;
  }
}

void work_item_executor(const async::Receiver<WorkItem>& work, runtime::RuntimeHandle& handle,
                        ui::UiSink& ui, const CancelToken& stop) {
  const auto show_error = [&ui](const runtime::RuntimeError& e) {
    ui.on_error(runtime::display_runtime_error(e));
  };
  for (;;) {
    auto item = work.recv(stop);
    if (!item) return;
    if (auto* prompt = std::get_if<work::Prompt>(&*item)) {
      runtime::TurnOutput outcome = run_turn_and_drain(handle, std::move(prompt->text), ui);
      if (!outcome) show_error(outcome.error());
      prompt->completion.send(std::move(outcome));
    } else if (auto* sw = std::get_if<work::SwitchModel>(&*item)) {
      auto reply = handle.switch_model(std::move(sw->name));
      if (!reply) {
        show_error(reply.error());
        continue;
      }
      ui.on_notice(fmt::format("Switched to {} model.", reply->model.display));
      ui.on_stats(reply->model.display, reply->stats);
    } else if (auto* compact = std::get_if<work::Compact>(&*item)) {
      auto reply = handle.compact();
      if (!reply) {
        show_error(reply.error());
      } else {
        ui.on_notice(reply->kind == runtime::CompactReply::Kind::Compacted
                         ? fmt::format("Context compacted ({}).", reply->text)
                         : fmt::format("Compaction skipped: {}", reply->text));
      }
      if (compact->done) (void)compact->done->send(reply.has_value());
    } else if (std::holds_alternative<work::Interrupt>(*item)) {
      panic("interrupts bypass the work queue");
    } else {
      panic("exit bypasses the work queue");
    }
  }
}

// ---- The whole loop --------------------------------------------------------------------------

Status start_interactive_loop(std::shared_ptr<runtime::RuntimeHandle> handle,
                              std::shared_ptr<ui::UiSink> ui, InteractiveIo io) {
  using runtime::Task;
  auto [work_tx, work_rx] = async::make_channel<WorkItem>();
  auto [control_tx, control_rx] = async::make_channel<WorkItem>();
  // Each piece owns its channel ends, so that an end closes as soon as its piece is
  // done; and what it uses, so that work still running at the end cannot outlive it.
  auto executor =
      Task<bool>::spawn([rx = std::move(work_rx), handle, ui](const CancelToken& stop) mutable {
        const async::Receiver<WorkItem> work = std::move(rx);
        work_item_executor(work, *handle, *ui, stop);
        return true;
      });
  auto input_loop = Task<bool>::spawn([rx = std::move(control_rx), tx = std::move(work_tx),
                                       slot = handle->active_turn()](const CancelToken&) mutable {
    const async::Receiver<WorkItem> control = std::move(rx);
    cli_input_loop(control, std::move(tx), slot);
    return true;
  });

  ui->on_notice("vesk interactive mode (type 'exit' or Ctrl+D to quit)");
  const runtime::SessionLocator& locator = handle->session();
  if (!locator.is_new_session) {
    replay_session_history(locator.events_path, *io.output.console, *base::real_file_ops());
  }

  auto [stop_tx, stop_rx] = async::make_channel<StopSignal>(1);
  const std::shared_ptr<LineSource> input = std::move(io.input);
  std::optional<Task<bool>> listener;
  if (io.interrupts) {
    listener.emplace(Task<bool>::spawn([source = io.interrupts, clock = io.clock,
                                        control = control_tx, stop = std::move(stop_tx),
                                        input](const CancelToken&) mutable {
      ctrl_c_listener(*source, clock, std::move(control), std::move(stop));
      // The listener ends at a second press (or once the reader has ended): a reader
      // waiting for a line would not see the stop signal before the next line came.
      input->wake();
      return true;
    }));
  }
  auto read_end = std::make_shared<Status>();
  auto reader = Task<bool>::spawn([input, rx = std::move(stop_rx), read_end,
                                   control = std::move(control_tx), output = io.output,
                                   first = std::move(io.first_prompt)](const CancelToken&) mutable {
    const async::Receiver<StopSignal> stop = std::move(rx);
    *read_end = repl_stdin_reader(*input, stop, std::move(control), output, std::move(first));
    return true;
  });
  const runtime::TaskEnd<bool> end = reader.wait();

  // The listener's end closes the control channel, which ends the input loop; the
  // executor drops what it has not started. Work still running is not waited for.
  if (io.interrupts) io.interrupts->stop();
  executor.abort();
  if (listener) listener->wait_for(runtime::kTaskAbortGrace);
  input_loop.wait_for(runtime::kTaskAbortGrace);

  if (end.kind != runtime::TaskEnd<bool>::Kind::Finished) {
    return fail(runtime::display_runtime_error(runtime::RuntimeError::join(end.failure)));
  }
  return std::move(*read_end);
}

}  // namespace vesk::cli
