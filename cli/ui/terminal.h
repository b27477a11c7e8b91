// The terminal's UiSink: answer text, reasoning, tool lines and previews on standard
// output; errors, notices, retries, the status title and sub-agent status on standard
// error. Control sequences arriving inside model or tool text are removed (a sequence
// split across deltas too), and the last character written is tracked so that lines
// are closed exactly once. With JSON output nothing is written to standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/session/event_log.h"
#include "core/ui/sink.h"

namespace vesk::cli {

// The status title: an operating-system command that sets the window title. The title
// (a model name from the settings) is written as one line without control characters.
std::string render_status_title(std::string_view title, const ui::StatsView& v);
// 999, 1.5k, 1000.0k, 1.0m.
std::string format_token_count(uint64_t n);
// Display widths (East Asian width; control characters 0).
std::string pad_to_width(std::string_view text, size_t width);
std::string truncate_to_width(std::string_view text, size_t width);

// `text` without the escape sequences the terminal output adds (colours, the window
// title, line clears: CSI and OSC sequences and two-byte escapes); every other byte is
// kept. The model's and the tools' text holds no escape byte by then.
std::string without_escape_sequences(std::string_view text);

// `console` for streams that may not be terminals: what goes to a stream that is not
// one (a file, a pipe) loses its escape sequences, so colours and the title reach only
// a terminal; the other stream is written as it is.
std::shared_ptr<session::Console> escapes_only_to_terminals(std::shared_ptr<session::Console> console,
                                                           bool stdout_is_terminal,
                                                           bool stderr_is_terminal);

class TerminalUi final : public ui::UiSink {
 public:
  // `console` carries both streams (tests substitute their own). With
  // `carriage_returns` every line feed on standard output goes out after a carriage
  // return, as a terminal without output processing needs it; a file or a pipe must
  // not get them.
  TerminalUi(bool carriage_returns, bool json_output,
             std::shared_ptr<session::Console> console = session::process_console());

  void on_thinking(std::string_view delta) override;
  void on_text(std::string_view delta) override;
  void on_tool_call(std::string_view id, std::string_view name, std::string_view summary,
                    const nlohmann::json& input) override;
  void on_tool_result(const ui::ToolResultView& result) override;
  void on_turn_stop(std::string_view reason) override;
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

 private:
  enum class StreamKind : uint8_t { None, Thinking, Text };

  void write_out(std::string_view text);
  void write_err(std::string_view text);
  std::string sanitize_delta(std::string_view text,
                             text::LineBreaks breaks = text::LineBreaks::Keep);
  void remember_last_char(std::string_view text);
  bool last_is_newline();
  void end_open_line();
  void close_thinking_line();
  void reset_stream();
  void set_stream_kind(StreamKind kind);

  const bool carriage_returns_;
  const bool json_output_;
  std::shared_ptr<session::Console> console_;
  std::mutex line_mu_;  // guards last_char_, thinking_open_, stream_kind_
  char last_char_ = '\0';  // only compared with '\n'
  bool thinking_open_ = false;
  StreamKind stream_kind_ = StreamKind::None;
  std::mutex text_strip_mu_;  // guards text_strip_
  text::StripState text_strip_;
  std::mutex error_strip_mu_;  // guards error_strip_
  text::StripState error_strip_;
};

}  // namespace vesk::cli
