#include "cli/ui/replay.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ui/terminal.h"
#include "core/agent/summary.h"
#include "core/base/json_parser.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

constexpr size_t kReplayedInputs = 10;
constexpr size_t kUserLineWidth = 77;
constexpr size_t kPreviewWidth = 200;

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
    switch (classify_event_kind(event)) {
      case ReplayKind::User: {
        ensure_newline();
        const std::string content = strip_control_sequences(member(event, "content"));
        if (!content.empty()) {
          console_.write_stderr(
              "\x1b[32m> " + truncate_to_width(first_line(content), kUserLineWidth) + "\x1b[0m\n");
        }
        close_line();
        break;
      }
      case ReplayKind::Thinking: {
        const std::string content = strip_control_sequences(member(event, "content"));
        out("\x1b[90m" + content + "\x1b[0m");
        remember(content);
        thinking_open_ = true;
        break;
      }
      case ReplayKind::Text: {
        ensure_newline();
        const std::string content = strip_control_sequences(member(event, "content"));
        out(content);
        remember(content);
        thinking_open_ = false;
        break;
      }
      case ReplayKind::ToolCall:
        ensure_newline();
        tool_line(member(event, "name"), event);
        close_line();
        break;
      case ReplayKind::ToolResult: {
        ensure_newline();
        const std::string_view name = member(event, "name");
        const std::string content = strip_control_sequences(member(event, "content"));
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
            "\x1b[31mError: " + strip_control_sequences(member(event, "message")) + "\x1b[0m\n");
        close_line();
        break;
      case ReplayKind::AssistantMessage: {
        ensure_newline();
        const std::string text = strip_control_sequences(member(event, "text"));
        if (!text.empty()) out(text);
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
  void tool_line(std::string_view name, const nlohmann::json& call) {
    out("\x1b[33m[tool] " + strip_control_sequences(agent::summarize_tool_call(name, call)) +
        "\x1b[0m\n");
  }
  void remember(std::string_view text) {
    if (!text.empty()) last_ = text.back();
  }
  void close_line() {
    last_ = '\n';
    thinking_open_ = false;
  }
  // Reasoning left open on a partial line gets its line closed before anything else.
  void ensure_newline() {
    if (thinking_open_ && last_ != '\n') {
      out("\n");
      last_ = '\n';
    }
  }

  session::Console& console_;
  char last_ = '\n';
  bool thinking_open_ = false;
};

}  // namespace

void replay_session_history(const std::filesystem::path& events_path, session::Console& console,
                            base::FileOps& files) {
  // A log that is missing or unreadable has nothing to show.
  const auto text = files.read_file(events_path.string());
  if (!text || !text::is_valid_utf8(*text)) return;

  // A long session logs every streamed delta: its parsed events would take about ten
  // times the file's size, so only the lines are kept and the replayed ones parsed again.
  std::vector<std::string_view> events;
  std::vector<size_t> user_positions;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    if (!parsed) continue;
    if (classify_event_kind(*parsed) == ReplayKind::User) user_positions.push_back(events.size());
    events.push_back(line);
  }
  if (user_positions.empty()) return;

  const size_t start =
      user_positions.size() > kReplayedInputs ? user_positions.size() - kReplayedInputs : 0;
  Replayer replayer(console);
  for (size_t i = user_positions[start]; i < events.size(); ++i) {
    if (auto event = json::parse(events[i])) replayer.replay(*event);
  }
  replayer.finish();
}

}  // namespace vesk::cli
