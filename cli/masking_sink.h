// The front end's guard on what the terminal shows: every text that reaches the user's
// sink passes through the run's key mask first. The session files, the requests and the
// JSON event lines are masked where they are written; the terminal gets the model's own
// deltas and tool calls as they stream, so they are masked here.
//
// Streamed answer and reasoning text is masked across deltas (a key split between two
// deltas is masked all the same): at most the longest key less one byte is held back,
// and given out when the stream goes on or when anything that closes the streamed line
// comes (a tool call or result, the turn's end, an error, a notice, a retry, the input
// prompt). Status updates on standard error (sub-agent states, clearing the status line)
// pass without closing it; the statistics, which a terminal shows in the middle of the
// same stream, wait while text is held back and follow it, the latest only.
//
// The mask is applied to the text as the terminal shows it: control characters and
// escape sequences, which the terminal drops, are dropped first (as it drops them, the
// state of a sequence kept across deltas), so none of them parts a key the terminal
// would then show whole.
//
// Where a person watches the stream (the interactive loop), a stream that stalls must not
// hide its end: with `release_after` set, what is held back is given out once no delta
// has come for that long, as base::StreamMask::finish gives it out (a long enough start
// of a key as the mark, and the rest of a key it begins masked when it comes), so a key
// the model sends in two pieces with such a pause between them is not shown whole.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/redact.h"
#include "core/base/text.h"
#include "core/session/event_log.h"
#include "core/ui/sink.h"

namespace vesk::cli {

// `console` with `secrets` masked in every text written to either stream (in a JSON text's
// strings however they escape it, too): the one place where whatever the run prints
// passes the mask, so a writer that forgets its own cannot print a key. A key split
// between two writes is not seen here; the streamed answer, the one text written in
// pieces, is masked across its pieces by MaskingUiSink before it gets here.
std::shared_ptr<session::Console> masking_console(std::shared_ptr<session::Console> console,
                                                  base::SecretMask secrets);

// How long the interactive terminal holds back an end of the streamed text that may
// begin a key while the stream pauses: long enough for the next delta of a flowing
// stream, short enough that a stalled turn shows its last words at once to a reader.
inline constexpr std::chrono::milliseconds kInteractiveMaskRelease{300};

class MaskingUiSink final : public ui::UiSink {
 public:
  MaskingUiSink(std::shared_ptr<ui::UiSink> inner, base::SecretMask secrets,
                std::optional<std::chrono::milliseconds> release_after = std::nullopt);
  // The terminal's sink of a run: `interactive` gives out held-back text after
  // kInteractiveMaskRelease; otherwise nothing is given out before the stream goes on.
  static std::shared_ptr<MaskingUiSink> for_terminal(std::shared_ptr<ui::UiSink> inner,
                                                     base::SecretMask secrets, bool interactive);
  ~MaskingUiSink() override;
  MaskingUiSink(const MaskingUiSink&) = delete;
  MaskingUiSink& operator=(const MaskingUiSink&) = delete;

  void on_thinking(std::string_view delta) override;
  void on_text(std::string_view delta) override;
  void on_tool_call(std::string_view id, std::string_view name, std::string_view summary,
                    const nlohmann::json& input) override;
  void on_tool_result(const ui::ToolResultView& result) override;
  void on_turn_stop(std::string_view reason) override;
  void on_tool_signal(std::string_view kind, std::string_view message, double severity) override;
  void on_error(std::string_view message) override;
  void on_retry() override;
  void on_notice(std::string_view message) override;
  void on_stats(std::string_view title, const ui::StatsView& stats) override;
  void on_sub_agent_status(std::string_view id, std::string_view status, uint64_t input_tokens,
                           uint64_t output_tokens) override;
  void on_sub_agent_result(std::string_view id, std::string_view status, std::string_view thinking,
                           std::string_view text, uint64_t input_tokens,
                           uint64_t output_tokens) override;
  void on_prompt() override;
  void on_clear_line() override;

  // The pause after which held-back text is given out; nullopt: never.
  std::optional<std::chrono::milliseconds> release_after() const { return release_after_; }

 private:
  // Gives out what the stream masks hold, then the statistics that waited for it; the
  // caller holds mu_.
  void settle();
  // Gives out `pieces` (of the answer mask); the caller holds mu_.
  void show(const std::vector<base::AnswerStreamMask::Piece>& pieces);
  // A delta of the answer; `part` says which.
  void on_delta(base::AnswerStreamMask::Part part, std::string_view delta);
  // Starts the terminal's removal of control sequences afresh, where the terminal does:
  // at whatever closes the streamed line. The caller holds mu_.
  void restart_strip() { strip_ = {}; }
  // The thread that gives out held-back text after a pause in the stream.
  void release_when_paused(std::chrono::milliseconds pause);

  const std::shared_ptr<ui::UiSink> inner_;
  const base::SecretMask secrets_;
  const std::optional<std::chrono::milliseconds> release_after_;
  // Held while a call reaches the inner sink, so the masks' output keeps the calls' order.
  std::mutex mu_;
  base::AnswerStreamMask answer_;
  // Where the removal of control sequences stands in the streamed part `strip_part_`.
  text::StripState strip_;
  std::optional<base::AnswerStreamMask::Part> strip_part_;
  std::optional<std::pair<std::string, ui::StatsView>> waiting_stats_;
  // With a release delay: woken by every delta and by the end.
  std::condition_variable pushed_;
  std::chrono::steady_clock::time_point last_push_;
  bool stopping_ = false;
  std::thread releaser_;
};

}  // namespace vesk::cli
