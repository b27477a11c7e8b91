// The interactive loop: plain lines from standard input become prompts for the agent or
// local commands, run one at a time through the runtime, while Ctrl+C interrupts the
// running work or, pressed twice within two seconds, leaves the loop.
//
// Four pieces joined by channels: the reader (blocks on standard input and on each
// prompt's completion), the Ctrl+C listener, the input loop (routes what both send),
// and the executor (runs prompts, model switches and compactions strictly one after
// another). Each runs on a thread of its own; the pieces are public so that their
// routing can be tested one by one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async/channel.h"
#include "core/async/oneshot.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/runtime/handle.h"
#include "core/session/event_log.h"
#include "core/ui/sink.h"

namespace vesk::cli {

// ---- Work items ------------------------------------------------------------------------------

namespace work {
// A prompt for the agent; the executor answers `completion` with the turn's outcome.
struct Prompt {
  std::string text;
  async::OneshotSender<runtime::TurnOutput> completion;
};
// A compaction; the executor answers `done`, when given, with whether it was carried out
// (compacted, or skipped for a reason it shows).
struct Compact {
  std::optional<async::OneshotSender<bool>> done{};
};
struct SwitchModel {
  std::string name;  // a model name or alias
};
struct Interrupt {};
struct Exit {};
}  // namespace work

using WorkItem =
    std::variant<work::Prompt, work::Compact, work::SwitchModel, work::Interrupt, work::Exit>;

// What the listener posts to end the reader at its next check.
struct StopSignal {};

// ---- What the loop reads from ----------------------------------------------------------------

// Lines of input.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line including its "\n" (the last line of the input may lack it), or
  // nullopt at the end of the input or on a read error.
  virtual std::optional<std::string> read_line() = 0;
  // Takes in what the input holds now, without waiting (kept for read_line), and tells
  // whether the input has ended (also by a read error) with no line left for read_line:
  // lines that came before the end are still input. A file has ended from the start
  // (all it will hold is there).
  virtual bool input_ended() = 0;
  // Makes a read_line that waits for input now or later return nullopt at once, so that
  // the reader can be ended while it waits (safe from any thread). The default does
  // nothing, for sources that never wait.
  virtual void wake() {}
};

// Standard input, read with read(2) once poll(2) finds it readable; wake() ends a wait.
std::unique_ptr<LineSource> stdin_line_source();

// Where a SIGINT came from: a press of Ctrl+C on the terminal, or a process's send
// (base::sent_by_terminal tells them apart).
enum class SigintFrom { Terminal, Process };

// SIGINTs: Ctrl+C presses, and those processes send.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // Blocks until the next SIGINT: where it came from; nothing once the source is stopped
  // (or broken).
  virtual std::optional<SigintFrom> wait() = 0;
  // Makes every current and later wait() return false.
  virtual void stop() = 0;
};

// SIGINT as presses: while the returned source lives, a signal handler writes one byte
// per signal, which says where it came from, into a pipe that wait() reads, so the
// signal never ends the process; the previous disposition is restored
// when the source is destroyed. An ignored SIGINT stays ignored (the source then gives
// no press). Errors: the pipe or the handler could not be set up.
Result<std::unique_ptr<InterruptSource>> listen_for_sigint();

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// ---- The pieces ------------------------------------------------------------------------------

// The reader's view of the terminal: the console for "/help", "/skills" and its own
// notice, and the skills listing.
struct ReaderOutput {
  std::shared_ptr<session::Console> console;
  std::function<std::string()> skills_listing;
};

// Sends `first_prompt`, when given, as it is; then reads lines until the end of input
// (also a read error or a wake), "exit" or "quit", a stop signal found after a line or
// while a prompt runs, or a send on `control` that fails. A line that is not UTF-8 is
// skipped with a notice on standard error. A trimmed line starting with "/" is a
// command unless white space came before it (then it is a prompt, trimmed like every
// line); a "/" line that runs nothing (an unknown word, an argument too many or too
// few) is answered on standard error, naming its word. Commands are sent without
// waiting for them, but for `/compact`, which is waited for as a prompt is (a second
// Ctrl+C stops the wait, never the end of input); a prompt is sent with a completion
// and waited for. Fails when the reader ends after a `/compact` that was not carried
// out (it failed, or the wait for it was stopped) with no prompt after it. An end of input
// that comes while a prompt runs with no line typed ahead (Ctrl+D, a closed terminal or
// pipe) sends `Interrupt` and ends the reader at once; an input that had already ended
// when the prompt was sent (a file), or that still holds lines, lets it run to its end.
Status repl_stdin_reader(LineSource& input, const async::Receiver<StopSignal>& stop,
                       async::Sender<WorkItem> control, const ReaderOutput& output,
                       std::optional<std::string> first_prompt = std::nullopt);

// Sends `Interrupt` per SIGINT; a press of the terminal's Ctrl+C less than two seconds
// after the last press that sent `Interrupt` sends `Exit`, posts a stop signal and ends.
// A SIGINT a process sends never counts as a press, however many copies of it come and
// whatever comes between. Ends when the source stops. (The whole loop then wakes the reader, which may be waiting for a line.)
void ctrl_c_listener(InterruptSource& source, const MonotonicClock& clock,
                     async::Sender<WorkItem> control, async::Sender<StopSignal> stop);

// Routes items until `control` is closed or `Exit` arrives: `Interrupt` raises the
// interrupt flag when the slot holds a piece of work; the rest goes to `work`.
void cli_input_loop(const async::Receiver<WorkItem>& control, async::Sender<WorkItem> work,
                    const std::shared_ptr<runtime::ActiveTurnSlot>& slot);

// Runs the items of `work` one at a time until it is closed or `stop` is cancelled
// (items not started then are dropped). Runtime errors are shown with `on_error`.
void work_item_executor(const async::Receiver<WorkItem>& work, runtime::RuntimeHandle& handle,
                        ui::UiSink& ui, const CancelToken& stop);

// ---- The whole loop --------------------------------------------------------------------------

struct InteractiveIo {
  std::unique_ptr<LineSource> input;
  // Run as the first input, before any line is read (the task given with -i).
  std::optional<std::string> first_prompt;
  // Null: Ctrl+C is not listened for. Stopped when the loop ends.
  std::shared_ptr<InterruptSource> interrupts;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  ReaderOutput output;
};

// Starts the executor and the input loop, shows the banner, replays the history of a
// session this run did not create, starts the listener and the reader, and returns
// when the reader has ended. Work that is still running then is not waited for (it
// keeps the handle and the sink alive); work not yet started is dropped. Errors:
// "runtime task failed: {}" when the reader failed.
Status start_interactive_loop(std::shared_ptr<runtime::RuntimeHandle> handle,
                              std::shared_ptr<ui::UiSink> ui, InteractiveIo io);

}  // namespace vesk::cli
