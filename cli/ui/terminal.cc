/*
 * Turns agent events into bytes for a terminal. Streamed text passes through a strip state that
 * survives from one delta to the next, then through one output routine that evens out line ends
 * and writes under the console's stdout lock. The last character shown and the open-reasoning flag
 * decide whether a line must be closed before the next item, so handlers reset the stream state
 * first, close lines second and write third. The free functions measure and cut text by display
 * columns, build the window title, and wrap a console so that a stream which is no terminal
 * receives plain text.
 */
#include "cli/ui/terminal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utf8proc.h>

#include <fmt/format.h>

#include "core/base/text.h"

namespace vesk::cli {
namespace {

// Covers C0 (up to 0x1F), DEL (0x7F) and C1 (0x80 to 0x9F).
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The order of the tests matters: control characters leave first, then printable ASCII counts as 1
// without a table lookup, so utf8proc is asked only from 0xA0 up. A negative answer becomes 0,
// because the cast to size_t would turn it into a huge width.
size_t char_width(char32_t c) {
  if (is_control(c)) return 0;
  if (c <= 0x7E) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : static_cast<size_t>(w);
}

// Sums code point by code point, without grouping: a combining mark adds 0, while each wide part
// of a joined emoji adds its own columns. The index stays below the size at each decode, and the
// decoded length moves it to the next character.
size_t display_width(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = *text::decode_char(s, i);
    width += char_width(c.code_point);
    i += c.length;
  }
  return width;
}

// "{n / unit:.1}{suffix}" rounded to nearest, ties to even on the double's exact value.
std::string scaled(uint64_t n, double unit, char suffix) {
  const double v = static_cast<double>(n) / unit;
  return fmt::format("{:.1f}{}", v, suffix);
}

// The dash stands for "no meaningful share": a zero whole would divide by zero, and a part above
// max / 100 would overflow when multiplied. Integer division rounds down, so 2 of 3 gives 66%.
std::string share(uint64_t part, uint64_t whole) {
  if (whole == 0 || part > std::numeric_limits<uint64_t>::max() / 100) return "\u2014";
  return fmt::format("{}%", part * 100 / whole);
}

// Compares against max - b, which cannot wrap, instead of testing the sum after it has overflowed.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// The unit is picked before rounding, so 999999 is still in thousands and prints as 1000.0k, not
// 1.0m.
std::string format_token_count(uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return scaled(n, 1000.0, 'k');
  return scaled(n, 1000000.0, 'm');
}

std::string render_status_title(std::string_view title, const ui::StatsView& v) {
  const std::string belief = v.belief > 0 ? fmt::format(" B:{:.2f}", v.belief) : "";
  const uint64_t input = sat_add(v.total_input_tokens, v.total_cache_read_tokens);
  const uint64_t cache_whole = sat_add(input, v.total_cache_creation_tokens);
  return fmt::format("\x1b]0;{}{} T:{} R:{} I:{}({}) O:{} C:{}({})\x07",
                     text::strip_control_sequences(title, text::LineBreaks::Flatten), belief,
                     text::format_thousands(v.current_turn_count),
                     text::format_thousands(v.agent_request_count), format_token_count(input),
                     share(v.total_cache_read_tokens, cache_whole),
                     format_token_count(v.total_output_tokens),
                     format_token_count(v.current_context_tokens),
                     share(v.current_context_tokens, v.max_context));
}

// Appends spaces by display columns, not bytes. Text already at or over the width comes back
// unchanged.
std::string pad_to_width(std::string_view text, size_t width) {
  const size_t w = display_width(text);
  std::string out(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

// For "hello world" and width 8, the text needs 11 columns, so 5 remain beside the dots and the
// result is "hello...". Text that fits is returned whole, without dots.
std::string truncate_to_width(std::string_view text, size_t width) {
  if (width == 0) return "";
  if (display_width(text) <= width) return std::string(text);
  // The guard keeps the unsigned subtraction from wrapping. Widths 1 and 2 leave no room for text
  // and yield just the three dots.
  const size_t limit = width < 3 ? 0 : width - 3;
  size_t used = 0;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = *text::decode_char(text, i);
    const size_t w = char_width(c.code_point);
    // Stops before the character that would pass the limit. A zero-width character still fits when
    // the limit is exactly reached, so a combining mark stays with its base.
    if (used + w > limit) break;
    used += w;
    i += c.length;
    end = i;
  }
  return std::string(text.substr(0, end)) + "...";
}

// Keeps no state between calls, so each text must hold its sequences whole; a sequence cut off by
// the end of the text is dropped.
std::string without_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      // Copies everything up to the next escape in one piece; min turns "not found" into the end
      // of the text.
      const size_t next = std::min(text.find('\x1b', i), text.size());
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    // Consumes the byte after the escape. If it opens neither form below, the two-byte escape is
    // already skipped.
    const char kind = text[i++];
    if (kind == '[') {
      // Parameters and intermediates, then one final byte.
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      if (i < text.size()) ++i;
    } else if (kind == ']') {
      // Ends at BEL or at ESC "\".
      while (i < text.size() && text[i] != '\x07' && text[i] != '\x1b') ++i;
      // BEL is one byte, the other terminator two; min keeps the index inside the text when it
      // ends right after the escape.
      if (i < text.size()) i += text[i] == '\x07' ? 1 : std::min<size_t>(2, text.size() - i);
    }
  }
  return out;
}

namespace {

// Wraps another console: locking and flushing go straight through, and each stream's flag says
// whether its text passes unchanged or filtered.
class EscapeFilteringConsole final : public session::Console {
 public:
  EscapeFilteringConsole(std::shared_ptr<session::Console> inner, bool keep_out, bool keep_err)
      : inner_(std::move(inner)), keep_out_(keep_out), keep_err_(keep_err) {}
  void lock_stdout() override { inner_->lock_stdout(); }
  void unlock_stdout() override { inner_->unlock_stdout(); }
  Status write_stdout(std::string_view text) override {
    return keep_out_ ? inner_->write_stdout(text)
                     : inner_->write_stdout(without_escape_sequences(text));
  }
  Status flush_stdout() override { return inner_->flush_stdout(); }
  void write_stderr(std::string_view text) override {
    if (keep_err_) return inner_->write_stderr(text);
    const std::string plain = without_escape_sequences(text);
    // A text made only of sequences, such as the window title, is now empty and causes no write at
    // all.
    if (!plain.empty()) inner_->write_stderr(plain);
  }

 private:
  const std::shared_ptr<session::Console> inner_;
  const bool keep_out_, keep_err_;
};

}  // namespace

std::shared_ptr<session::Console> escapes_only_to_terminals(std::shared_ptr<session::Console> console,
                                                           bool stdout_is_terminal,
                                                           bool stderr_is_terminal) {
  if (stdout_is_terminal && stderr_is_terminal) return console;
  return std::make_shared<EscapeFilteringConsole>(std::move(console), stdout_is_terminal,
                                                  stderr_is_terminal);
}

TerminalUi::TerminalUi(bool carriage_returns, bool json_output,
                       std::shared_ptr<session::Console> console)
    : carriage_returns_(carriage_returns), json_output_(json_output), console_(std::move(console)) {}

// CRLF, a lone CR and LF each become one line feed, which carriage_returns_ then turns into CR LF.
// "a\r\nb\rc" thus goes out as two line breaks either way.
void TerminalUi::write_out(std::string_view text) {
  if (json_output_) return;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && carriage_returns_) out.push_back('\r');
    out.push_back(c);
  }
  // The lock spans write and flush, so another holder of it cannot print in between. The results
  // are discarded: a failed write does not interrupt event handling.
  console_->lock_stdout();
  (void)console_->write_stdout(out);
  (void)console_->flush_stdout();
  console_->unlock_stdout();
}

// Neither JSON mode nor line-end conversion applies here, so a bare carriage return reaches the
// stream as it is.
void TerminalUi::write_err(std::string_view text) { console_->write_stderr(text); }

std::string TerminalUi::sanitize_delta(std::string_view text, text::LineBreaks breaks) {
  if (json_output_) return "";
  std::lock_guard lock(text_strip_mu_);
  return text::strip_control_sequences(text, text_strip_, breaks);
}

// Text that stripping has emptied showed nothing, so the earlier character stays valid.
void TerminalUi::remember_last_char(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(line_mu_);
  last_char_ = text.back();
}

bool TerminalUi::last_is_newline() {
  std::lock_guard lock(line_mu_);
  return last_char_ == '\n';
}

// A new object has shown no newline yet, so its first call writes one even on an empty screen.
// Recording it makes a second call do nothing.
void TerminalUi::end_open_line() {
  if (last_is_newline()) return;
  write_out("\n");
  std::lock_guard lock(line_mu_);
  last_char_ = '\n';
}

// Decides under line_mu_ but writes after releasing it, so the console is not entered with that
// mutex held. Clearing thinking_open_ is left to the callers.
void TerminalUi::close_thinking_line() {
  bool need = false;
  {
    std::lock_guard lock(line_mu_);
    need = thinking_open_ && last_char_ != '\n';
  }
  if (need) {
    write_out("\n");
    std::lock_guard lock(line_mu_);
    last_char_ = '\n';
  }
}

// Forgets a half-read sequence, so it cannot swallow the start of the next item. Kind None makes
// the next delta count as a change, which resets the stripper again. The two mutexes are taken in
// turn, not nested.
void TerminalUi::reset_stream() {
  {
    std::lock_guard lock(text_strip_mu_);
    text_strip_ = text::StripState{};
  }
  std::lock_guard lock(line_mu_);
  stream_kind_ = StreamKind::None;
}

// The strip state survives while the kind stays the same, which is what joins "\x1b[3" and "1m"
// from two deltas.
void TerminalUi::set_stream_kind(StreamKind kind) {
  bool changed = false;
  {
    std::lock_guard lock(line_mu_);
    changed = stream_kind_ != kind;
    stream_kind_ = kind;
  }
  if (changed) {
    std::lock_guard lock(text_strip_mu_);
    text_strip_ = text::StripState{};
  }
}

void TerminalUi::on_thinking(std::string_view delta) {
  set_stream_kind(StreamKind::Thinking);
  const std::string s = sanitize_delta(delta);
  write_out("\x1b[90m" + s + "\x1b[0m");
  // Remembers the stripped text, not the coloured string, which would end in the "m" of the colour
  // reset.
  remember_last_char(s);
  std::lock_guard lock(line_mu_);
  thinking_open_ = true;
}

void TerminalUi::on_text(std::string_view delta) {
  set_stream_kind(StreamKind::Text);
  close_thinking_line();
  const std::string s = sanitize_delta(delta);
  write_out(s);
  remember_last_char(s);
  std::lock_guard lock(line_mu_);
  thinking_open_ = false;
}

void TerminalUi::on_tool_call(std::string_view, std::string_view, std::string_view summary,
                              const nlohmann::json&) {
  reset_stream();
  end_open_line();
  const std::string s = sanitize_delta(summary, text::LineBreaks::Flatten);
  write_out("\x1b[33m[tool] " + s + "\x1b[0m\n");
  std::lock_guard lock(line_mu_);
  last_char_ = '\n';
  thinking_open_ = false;
}

void TerminalUi::on_tool_result(const ui::ToolResultView& result) {
  reset_stream();
  close_thinking_line();
  {
    std::lock_guard lock(line_mu_);
    thinking_open_ = false;
  }
  // An empty preview prints nothing, but the reasoning line has been closed by now.
  if (result.preview.empty()) return;
  const std::string s = sanitize_delta(result.preview);
  write_out(s);
  remember_last_char(s);
}

void TerminalUi::on_turn_stop(std::string_view) {
  reset_stream();
  end_open_line();
}

void TerminalUi::on_error(std::string_view message) {
  std::string s;
  {
    std::lock_guard lock(error_strip_mu_);
    error_strip_ = text::StripState{};
  }
  reset_stream();
  // Errors do not update last_char_, so with an open line each consecutive error starts with its
  // own newline.
  if (!last_is_newline()) write_err("\n");
  {
    std::lock_guard lock(error_strip_mu_);
    s = text::strip_control_sequences(message, error_strip_);
  }
  write_err("\x1b[31mError: " + s + "\x1b[0m\n");
}

void TerminalUi::on_retry() {
  reset_stream();
  write_err("RETRY\n");
}

void TerminalUi::on_notice(std::string_view message) {
  // Notices name models and settings, which a project's configuration can set.
  write_err("\x1b[36m" + text::strip_control_sequences(message) + "\x1b[0m\n");
}

void TerminalUi::on_stats(std::string_view title, const ui::StatsView& stats) {
  write_err(render_status_title(title, stats));
}

void TerminalUi::on_sub_agent_status(std::string_view id, std::string_view status,
                                     uint64_t input_tokens, uint64_t output_tokens) {
  // Any other status, "timed_out" for example, prints as failed without token counts.
  if (status == "launched" || status == "running" || status == "ok") {
    write_err(fmt::format("\x1b[35m[sub-agent {}] {} (in={}, out={})\x1b[0m\n", id, status,
                          input_tokens, output_tokens));
  } else {
    write_err(fmt::format("\x1b[31m[sub-agent {}] failed\x1b[0m\n", id));
  }
}

void TerminalUi::on_sub_agent_result(std::string_view id, std::string_view status,
                                     std::string_view thinking, std::string_view text,
                                     uint64_t input_tokens, uint64_t output_tokens) {
  reset_stream();
  write_out(fmt::format("[sub-agent {}] {} (in={}, out={})\n", id, status, input_tokens,
                        output_tokens));
  const auto section = [&](std::string_view heading, std::string_view body) {
    if (body.empty()) return;
    // Each section starts with a fresh strip state, so a sequence left open in the reasoning
    // cannot eat into the text.
    reset_stream();
    write_out(heading);
    const std::string s = sanitize_delta(body);
    write_out(s);
    if (s.empty() || s.back() != '\n') write_out("\n");
  };
  section("\u2500\u2500 Thinking \u2500\u2500\n", thinking);
  section("\u2500\u2500 Text \u2500\u2500\n", text);
  reset_stream();
}

void TerminalUi::on_prompt() {
  reset_stream();
  write_err("\x1b[32m> \x1b[0m");
}

// Returns to column 0 and erases the whole line; write_out would have made the carriage return a
// line feed.
void TerminalUi::on_clear_line() {
  reset_stream();
  write_err("\r\x1b[2K");
}

}  // namespace vesk::cli
