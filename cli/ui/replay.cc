#include "cli/ui/replay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ui/terminal.h"
#include "core/agent/summary.h"
#include "core/base/json_parser.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

constexpr size_t kReplayedInputs = 10;
constexpr size_t kUserLineWidth = 77;
constexpr size_t kPreviewWidth = 200;
constexpr auto kOneLine = text::LineBreaks::Flatten;

enum class ReplayKind {
  User,
  Thinking,
  Text,
  ToolCall,
  ToolResult,
  Error,
  AssistantMessage,
  Other
};

ReplayKind classify_event_kind(const nlohmann::json& event) {
  if (!event.is_object()) return ReplayKind::Other;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return ReplayKind::Other;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "user_input" || t == "user_message") return ReplayKind::User;
  if (t == "thinking") return ReplayKind::Thinking;
  if (t == "text") return ReplayKind::Text;
  if (t == "tool_call") return ReplayKind::ToolCall;
  if (t == "tool_result") return ReplayKind::ToolResult;
  if (t == "error") return ReplayKind::Error;
  if (t == "assistant_message") return ReplayKind::AssistantMessage;
  return ReplayKind::Other;  // "session_start", "usage", "stop" and the rest
}

// A member as text: the empty text when it is missing or not a string.
std::string_view member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The text up to the first newline, without a carriage return before it.
std::string_view first_line(std::string_view text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

class Replayer {
 public:
  explicit Replayer(session::Console& console) : console_(console) {}

  void replay(const nlohmann::json& event) {
    const ReplayKind kind = classify_event_kind(event);
    // Streamed reasoning and text were logged delta by delta: a control sequence split
    // across two deltas of the same kind is removed whole, as the live output did
    // (events the terminal never showed do not break the stream).
    if (kind != ReplayKind::Other && kind != stream_kind_) {
      stream_ = text::StripState{};
      stream_kind_ = kind;
    }
    switch (kind) {
      case ReplayKind::User: {
        // A user line starts a line of its own, whatever came before it: an answer
        // that did not end with a newline would otherwise run into it.
        end_line();
        const std::string_view content = member(event, "content");
        if (!content.empty()) {
          const std::string line = text::strip_control_sequences(first_line(content), kOneLine);
          console_.write_stderr("\x1b[32m> " + truncate_to_width(line, kUserLineWidth) +
                                "\x1b[0m\n");
        }
        close_line();
        break;
      }
      case ReplayKind::Thinking: {
        const std::string content = text::strip_control_sequences(member(event, "content"), stream_);
        out("\x1b[90m" + content + "\x1b[0m");
        remember(content);
        thinking_open_ = true;
        break;
      }
      case ReplayKind::Text: {
        ensure_newline();
        const std::string content = text::strip_control_sequences(member(event, "content"), stream_);
        out(content);
        remember(content);
        thinking_open_ = false;
        break;
      }
      case ReplayKind::ToolCall:
        tool_line(member(event, "name"), event);
        close_line();
        break;
      case ReplayKind::ToolResult: {
        ensure_newline();
        const std::string_view name = member(event, "name");
        const std::string content = text::strip_control_sequences(member(event, "content"));
        const std::string preview = name == "Write" || name == "Edit" || name == "Read"
                                        ? std::string(first_line(content))
                                        : truncate_to_width(content, kPreviewWidth);
        if (!preview.empty()) {
          out(preview + "\n");
          last_ = '\n';
        }
        thinking_open_ = false;
        break;
      }
      case ReplayKind::Error:
        ensure_newline();
        console_.write_stderr(
            "\x1b[31mError: " + text::strip_control_sequences(member(event, "message")) + "\x1b[0m\n");
        close_line();
        break;
      case ReplayKind::AssistantMessage: {
        ensure_newline();
        const std::string answer = text::strip_control_sequences(member(event, "text"));
        if (!answer.empty()) out(answer);
        remember(answer);
        const auto calls = event.find("tool_calls");
        if (calls != event.end() && calls->is_array()) {
          for (const nlohmann::json& call : *calls) {
            tool_line(call.is_object() ? member(call, "name") : std::string_view(), call);
          }
        }
        close_line();
        break;
      }
      case ReplayKind::Other:
        break;
    }
  }

  // The history ends on a line of its own, followed by one empty line.
  void finish() {
    ensure_newline();
    out("\n");
  }

 private:
  void out(std::string_view text) {
    (void)console_.write_stdout(text);
    (void)console_.flush_stdout();
  }
  // A tool line starts a line of its own, as the live output's does, after unfinished
  // answer text too.
  void tool_line(std::string_view name, const nlohmann::json& call) {
    end_line();
    // The summary is one line already cleared of control characters. The event log is
    // written masked, and the console masks what it writes.
    out("\x1b[33m[tool] " + agent::summarize_tool_call(name, call, base::SecretMask()) +
        "\x1b[0m\n");
    last_ = '\n';
  }
  void remember(std::string_view text) {
    if (!text.empty()) last_ = text.back();
  }
  void close_line() {
    last_ = '\n';
    thinking_open_ = false;
  }
  // Ends a partial line of output.
  void end_line() {
    if (last_ != '\n') {
      out("\n");
      last_ = '\n';
    }
  }
  // Reasoning left open on a partial line gets its line closed before anything else.
  void ensure_newline() {
    if (thinking_open_ && last_ != '\n') {
      out("\n");
      last_ = '\n';
    }
  }

  session::Console& console_;
  text::StripState stream_;
  ReplayKind stream_kind_ = ReplayKind::Other;
  char last_ = '\n';
  bool thinking_open_ = false;
};

// The most of a log the replay reads, from its end. It shows the last inputs, and the log
// of a long session (or a sparse file put in its place) can be far larger than what
// may be held to show them.
constexpr size_t kReplayedLogBytes = size_t{64} << 20;

// The log's text, or its last kReplayedLogBytes from the first line that starts inside
// them; nullopt when it is not a regular file (a link is not followed) or cannot be read.
std::optional<std::string> read_log_end(base::FileOps& files, const std::filesystem::path& path) {
  auto opened = base::open_regular_file(files, path.native(), {});
  if (!opened) return std::nullopt;
  base::ScopedFd fd(files, opened->fd);
  const auto size = static_cast<uint64_t>(opened->st.st_size);
  // One byte more than the window: a line feed there means the window starts a line.
  const uint64_t start = size > kReplayedLogBytes ? size - kReplayedLogBytes - 1 : 0;
  std::string text(static_cast<size_t>(size - start), '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto n = files.pread(fd.get(), std::span<char>(text.data() + have, text.size() - have),
                         static_cast<off_t>(start + have));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  text.resize(have);
  if (start > 0) text.erase(0, std::min(text.find('\n'), text.size() - 1) + 1);
  return text;
}

}  // namespace

void replay_session_history(const std::filesystem::path& events_path, session::Console& console,
                            base::FileOps& files) {
  // A log that is missing or unreadable has nothing to show.
  const auto text = read_log_end(files, events_path);
  if (!text || !text::is_valid_utf8(*text)) return;

  // A long session logs every streamed delta. Only lines that can hold a user event
  // (the type written out in the line) are parsed to find where the replay starts;
  // the lines after it are parsed once, as they are replayed.
  const std::string_view all = *text;
  std::vector<size_t> user_starts;  // byte offsets of the lines holding a user event
  for (size_t pos = 0; pos < all.size();) {
    const size_t nl = all.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? all.size() : nl;
    const std::string_view line = all.substr(pos, end - pos);
    if (line.find("\"user_input\"") != std::string_view::npos ||
        line.find("\"user_message\"") != std::string_view::npos) {
      if (auto parsed = json::parse(text::trim(line));
          parsed && classify_event_kind(*parsed) == ReplayKind::User) {
        user_starts.push_back(pos);
      }
    }
    pos = end + 1;
  }
  if (user_starts.empty()) return;

  const size_t first =
      user_starts.size() > kReplayedInputs ? user_starts.size() - kReplayedInputs : 0;
  Replayer replayer(console);
  std::string_view rest = all.substr(user_starts[first]);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto event = json::parse(line)) replayer.replay(*event);
  }
  replayer.finish();
}

}  // namespace vesk::cli
