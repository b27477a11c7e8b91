#include "core/resources/session_view.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/session/stats.h"
#include "core/session/todo.h"
#include "core/tools/tool.h"

namespace vesk::resources {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kSessionPrefix = "session://";
constexpr size_t kRecentMessages = 40;

// The longest session file shown. The conversation of a long session may be large; a
// file beyond this is damaged or planted (a sparse file of any size costs nothing on
// disk) and is refused rather than held whole.
constexpr size_t kMaxSessionFileBytes = size_t{256} << 20;

// A file of the session directory as UTF-8 text; a missing file is the empty text.
// Opened without waiting and read only when it is a regular file of at most
// kMaxSessionFileBytes.
Result<std::string> read_session_file(const fs::path& path) {
  auto text = base::real_file_ops()->read_file(path.native(), kMaxSessionFileBytes);
  if (!text) {
    // Files that do not exist yet are normal for a young session, so the views see them as empty;
    // other read errors are passed on.
    if (text.error().is_not_found()) return std::string();
    return fail(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// The lines of a text: split at "\n", a final "\n" starting no new line, a "\r" before
// a "\n" dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the argument, so the text must outlive the result. `a\r\nb\n` gives `a`
  // and `b`, `a\n\nb` gives three lines, and the empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A `\r` at the very end of the text, with no `\n` after it, stays part of the line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

size_t line_count(std::string_view text) { return text_lines(text).size(); }

size_t non_blank_lines(std::string_view text) {
  size_t n = 0;
  // Lines of white space alone do not count, in step with read_conversation and artifacts_view,
  // which skip them.
  for (auto line : text_lines(text)) n += text::trim(line).empty() ? 0 : 1;
  return n;
}

// White space collapsed, cut to 160 characters with "..." when longer.
std::string short_text(std::string_view s) {
  std::string joined = text::join_words(s);
  // The limit is in characters, not bytes, so a multi-byte character is not cut in half. A
  // shortened text has 163 characters with its dots.
  if (text::char_count(joined) <= 160) return joined;
  return std::string(text::prefix_chars(joined, 160)) + "...";
}

// White space collapsed; longer than 120 characters: the first 119 and "...".
std::string short_argument(std::string_view s) {
  std::string joined = text::join_words(s);
  if (text::char_count(joined) <= 120) return joined;
  // With the dots a shortened argument is 122 characters long.
  return std::string(text::prefix_chars(joined, 119)) + "...";
}

// Null when the value is no object, the key is missing or its value is not a string, so callers
// need no type checks of their own. The pointer refers into `value` and is good only while that
// lives unchanged.
const std::string* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string string_or(const Json& value, const char* key, std::string_view fallback) {
  const std::string* s = string_member(value, key);
  return s ? *s : std::string(fallback);
}

// A negative number, a fraction or a string gives 0, just like a missing key.
uint64_t unsigned_or_zero(const Json& value, const char* key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A parsed message with its line number in conversation.jsonl, counted from 1.
struct NumberedMessage {
  size_t line = 0;
  Json message;
};

// conversation.jsonl in file order; blank lines are skipped but counted, and a torn last
// line (no final line feed) that does not parse is skipped.
Result<std::vector<NumberedMessage>> read_conversation(const fs::path& dir) {
  auto text = read_session_file(dir / "conversation.jsonl");
  if (!text) return fail(std::move(text.error()));
  // The lines are views into `text`, which stays alive until the function returns.
  const auto lines = text_lines(*text);
  // An append that was cut short leaves a last line without its line feed. Such a line is still
  // kept when it parses.
  const bool torn_tail_possible = !text->empty() && !text->ends_with('\n');
  std::vector<NumberedMessage> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]).empty()) continue;
    auto message = json::parse(lines[i]);
    if (!message) {
      if (torn_tail_possible && i + 1 == lines.size()) break;
      // A bad line elsewhere, or a bad last line that does end in a line feed, fails the whole
      // read instead of silently losing a message.
      return failf("Error: invalid conversation JSONL at line {}: {}", i + 1,
                   message.error().message());
    }
    out.push_back({i + 1, std::move(*message)});
  }
  return out;
}

// ---- Overview and statistics ------------------------------------------------------------

Result<std::string> stats_block(const fs::path& dir) {
  auto text = read_session_file(dir / "stats.json");
  if (!text) return fail(std::move(text.error()));
  auto stats = session::read_stats_json(*text);
  // Content that cannot be read as statistics only costs the overview this block, while a file
  // that cannot be read at all fails it.
  if (!stats) return std::string("stats: unavailable");
  return fmt::format(
      "turns: {}\nrequests: agent={} compact={} sub_agent={}\ntokens: input={} output={} "
      "cache_read={} cache_create={} context={}",
      stats->current_turn_count, stats->agent_request_count, stats->compact_request_count,
      stats->sub_agent_request_count, stats->total_input_tokens, stats->total_output_tokens,
      stats->total_cache_read_tokens, stats->total_cache_creation_tokens,
      stats->current_context_tokens);
}

// Path names are raw bytes and need not be UTF-8, but the answer is text.
std::string display(const fs::path& path) { return text::lossy_utf8(path.native()); }

Result<std::string> overview(const fs::path& dir, const tools::ToolContext& ctx) {
  fs::path name = dir;
  // A trailing slash leaves the path without a file name: `/a/b/` becomes `/a/b`, whose last part
  // is the session id. The root directory has no such part and ends up as `<unknown>`.
  if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();
  std::string session_id = name.has_relative_path() ? display(name.filename()) : "";
  if (session_id.empty()) session_id = "<unknown>";

  std::string alias, title;
  // Alias and title are extras: if session.json is missing, unreadable or not a JSON object, they
  // stay blank and the overview goes on.
  if (auto meta = read_session_file(dir / "session.json")) {
    if (auto value = json::parse(*meta); value && value->is_object()) {
      alias = string_or(*value, "alias", "");
      title = string_or(*value, "title", "");
    }
  }
  // Counts lines without parsing them, so a damaged conversation still gets an overview. A file
  // that cannot be read counts as 0, and a torn last line is included although read_conversation
  // would skip it.
  auto count = [&](const fs::path& path) -> size_t {
    auto text = read_session_file(path);
    return text ? non_blank_lines(*text) : 0;
  };
  const size_t messages = count(dir / "conversation.jsonl");
  const size_t artifacts = count(dir / "artifacts" / "index.jsonl");
  auto stats = stats_block(dir);
  if (!stats) return fail(std::move(stats.error()));
  return fmt::format(
      "# session://current\nsession_id: {}\nalias: {}\ntitle: {}\ncwd: {}\nhome: {}\n"
      "session_dir: {}\nconversation_messages: {}\nartifacts: {}\n{}\n\nResources:\n"
      "- session://current/stats\n- session://current/messages\n"
      "- session://current/messages/all\n- session://current/history\n"
      "- session://current/artifacts\n- session://current/todo\n- session://current/plan\n",
      session_id, alias, title, display(ctx.cwd), display(ctx.home), display(dir), messages,
      artifacts, *stats);
}

Result<std::string> stats_view(const fs::path& dir) {
  auto text = read_session_file(dir / "stats.json");
  if (!text) return fail(std::move(text.error()));
  // A missing or blank file is answered as an empty object, since blank text is not valid JSON and
  // would fail the parse below.
  if (text::trim(*text).empty()) return std::string("{}");
  auto value = json::parse(*text);
  if (!value) return fail(std::move(value.error()));
  // The parsed file is printed as it is, not through read_stats_json, so fields that the overview
  // does not show appear here too.
  return json::dump_pretty(*value);
}

// ---- Messages ---------------------------------------------------------------------------

std::optional<std::string> render_block(const Json& block) {
  // No value means that the block is left out of the line, which also happens to a block that is
  // no object or has no string type.
  const std::string* type = string_member(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    const std::string* text = string_member(block, "text");
    if (!text || text::trim(*text).empty()) return std::nullopt;
    return "text " + short_text(*text);
  }
  if (*type == "thinking") {
    const std::string* thinking = string_member(block, "thinking");
    if (!thinking || thinking->empty()) return std::nullopt;
    // Only the size is given, not the thinking itself.
    return fmt::format("thinking {} bytes", thinking->size());
  }
  if (*type == "tool_use") return "tool_use " + string_or(block, "name", "tool");
  if (*type == "tool_result") {
    const std::string* content = string_member(block, "content");
    return fmt::format("tool_result {} {} bytes", string_or(block, "tool_use_id", "<id>"),
                       content ? content->size() : 0);
  }
  if (*type == "tool_attachment") {
    return fmt::format("image {} ({}x{})", string_or(block, "url", "?"),
                       unsigned_or_zero(block, "width"), unsigned_or_zero(block, "height"));
  }
  // A block of another type is shown by its type name alone, so it does not vanish from the view.
  return *type;
}

std::string render_content(const Json& message) {
  const Json* content = nullptr;
  if (message.is_object()) {
    auto it = message.find("content");
    if (it != message.end()) content = &*it;
  }
  // Covers a message that is no object, one without content and one whose content is null.
  // `<empty>` below means an array in which no block had anything to show.
  if (!content || content->is_null()) return "<null>";
  if (content->is_string()) return short_text(content->get_ref<const std::string&>());
  if (content->is_array()) {
    std::vector<std::string> blocks;
    for (const auto& block : *content) {
      if (auto rendered = render_block(block)) blocks.push_back(std::move(*rendered));
    }
    return blocks.empty() ? std::string("<empty>") : fmt::format("{}", fmt::join(blocks, "; "));
  }
  // Content of another kind, such as an object or a number, is shown as its JSON, shortened like
  // text.
  return short_text(json::dump(*content));
}

Result<std::string> messages_view(const fs::path& dir, std::optional<size_t> limit) {
  auto messages = read_conversation(dir);
  if (!messages) return fail(std::move(messages.error()));
  std::string out = "# session://current/messages\n";
  size_t from = 0;
  // The comparison comes before the subtraction because the sizes are unsigned and would wrap.
  // With 45 messages and a limit of 40, `from` is 5: five are reported as omitted and output
  // starts at the sixth. No limit shows the whole conversation.
  if (limit && messages->size() > *limit) {
    from = messages->size() - *limit;
    out += fmt::format("... omitted {} older messages\n", from);
  }
  for (size_t i = from; i < messages->size(); ++i) {
    const auto& [line, message] = (*messages)[i];
    // The number printed is the line in the file, not the position in the list, so blank lines
    // leave gaps in the numbering.
    out += fmt::format("{} {}: {}\n", line, string_or(message, "role", "<unknown>"),
                       render_content(message));
  }
  return out;
}

// ---- History ----------------------------------------------------------------------------

std::string argument_summary(const Json& block) {
  auto it = block.find("input");
  if (it == block.end() || !it->is_object()) return "";
  // The order of the keys decides: the first one holding a non-empty string stands for the whole
  // input. For `{"description": "List", "command": "ls"}` the summary is `ls`.
  for (const char* key :
       {"path", "command", "pattern", "url", "query", "prompt", "description", "name", "id"}) {
    const std::string* value = string_member(*it, key);
    if (value && !value->empty()) return short_argument(*value);
  }
  // None of the keys fitted, so the input object itself is shown as JSON, cut to the same length.
  return short_argument(json::dump(*it));
}

// Null unless the content is an array. Like string_member, it returns a pointer into the message.
const Json* content_array(const Json& message) {
  auto it = message.find("content");
  return it != message.end() && it->is_array() ? &*it : nullptr;
}

Result<std::string> history_view(const fs::path& dir) {
  auto messages = read_conversation(dir);
  if (!messages) return fail(std::move(messages.error()));

  // A result is stored in a later message than its call, so a first pass collects the results by
  // call id before anything is printed.
  std::map<std::string, std::string, std::less<>> results;
  for (const auto& [line, message] : *messages) {
    const Json* blocks = message.is_object() ? content_array(message) : nullptr;
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      if (!block.is_object() || string_or(block, "type", "") != "tool_result") continue;
      const std::string* id = string_member(block, "tool_use_id");
      if (!id) continue;
      const std::string* content = string_member(block, "content");
      // If an id occurs twice the last result wins. A result whose content is not a string is kept
      // as empty text, so its call shows `0 lines` and not `pending`.
      results[*id] = content ? *content : std::string();
    }
  }

  std::string out = "# session://current/history\n\n";
  // Ids of results already reported on the line of their call; the user branch skips these so that
  // they are not listed twice.
  std::set<std::string, std::less<>> shown;
  for (const auto& [line, message] : *messages) {
    const std::string* role = string_member(message, "role");
    // Messages without a string role are passed over, and roles other than assistant and user
    // print nothing. From here on the message is known to be an object.
    if (!role) continue;
    const std::string* text_content = string_member(message, "content");
    const Json* blocks = content_array(message);
    if (*role == "assistant") {
      std::vector<std::string> lines;
      if (text_content && !text::trim(*text_content).empty()) lines.push_back(*text_content);
      // The conditional makes a temporary array, a copy of the blocks or an empty one, which the
      // loop keeps alive until it ends. Pointers taken from a block must not be used after it.
      for (const Json& block : blocks ? *blocks : Json::array()) {
        const std::string type = string_or(block, "type", "");
        if (type == "text") {
          const std::string* text = string_member(block, "text");
          if (text && !text::trim(*text).empty()) lines.push_back(*text);
        } else if (type == "tool_use") {
          std::string entry =
              fmt::format("-> {}({})", string_or(block, "name", "tool"), argument_summary(block));
          const std::string* id = string_member(block, "id");
          // A call without an id cannot be matched and is shown as pending, like one whose result
          // is not in the file.
          auto result = id ? results.find(*id) : results.end();
          if (result != results.end()) {
            entry += fmt::format(" => {} lines", line_count(result->second));
            shown.insert(*id);
          } else {
            entry += " => pending";
          }
          lines.push_back(std::move(entry));
        }
      }
      // The heading is written only when there is something below it, so a message holding nothing
      // but thinking leaves no trace.
      if (!lines.empty()) out += fmt::format("## assistant\n\n{}\n\n", fmt::join(lines, "\n"));
    } else if (*role == "user") {
      if (text_content && !text::trim(*text_content).empty()) {
        out += fmt::format("## user\n\n{}\n\n", *text_content);
      }
      for (const Json& block : blocks ? *blocks : Json::array()) {
        const std::string type = string_or(block, "type", "");
        if (type == "tool_attachment") {
          out += fmt::format("## image\n\n{}\n\n", string_or(block, "url", "image://?"));
        } else if (type == "tool_result") {
          const std::string id = string_or(block, "tool_use_id", "<unknown>");
          // What remains are results that no call printed so far has claimed, for instance when
          // the call is not in the conversation. They get an entry of their own, under `<unknown>`
          // if the id is missing too.
          if (shown.contains(id)) continue;
          const std::string* content = string_member(block, "content");
          out += fmt::format("## tool result\n\n-> {} => {} lines\n\n", id,
                             content ? line_count(*content) : 0);
        }
      }
    }
  }
  return out;
}

// ---- Artifacts, todo, plan --------------------------------------------------------------

Result<std::string> artifacts_view(const fs::path& dir) {
  auto text = read_session_file(dir / "artifacts" / "index.jsonl");
  if (!text) return fail(std::move(text.error()));
  std::string out = "# session://current/artifacts\n";
  const auto lines = text_lines(*text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]).empty()) continue;
    auto record = json::parse(lines[i]);
    if (!record) {
      // There is no allowance for a torn last line here: whichever line fails to parse, the view
      // fails with its number, counted from 1.
      return failf("Error: invalid artifact index at line {}: {}", i + 1, record.error().message());
    }
    // A line that is valid JSON but lacks these members is still listed, with placeholders and 0
    // bytes.
    out += fmt::format("- artifact://{} {} {} bytes {}\n", string_or(*record, "id", "<unknown>"),
                       string_or(*record, "tool", "<tool>"), unsigned_or_zero(*record, "bytes"),
                       string_or(*record, "description", ""));
  }
  return out;
}

std::string todo_view(const tools::ToolContext& ctx) {
  const session::TodoSnapshot snapshot =
      ctx.todos ? session::snapshot_todo_state(*ctx.todos) : session::TodoSnapshot{};
  return "# session://current/todo\n" + session::render_todo_snapshot(snapshot, true);
}

Result<std::string> plan_view(const fs::path& dir) {
  auto confirmed = read_session_file(dir / "plan.md");
  if (!confirmed) return fail(std::move(confirmed.error()));
  // Both files are read before either is used, so a draft that cannot be read fails the view even
  // when a confirmed plan exists.
  auto draft = read_session_file(dir / "plan.draft");
  if (!draft) return fail(std::move(draft.error()));
  std::string out = "# session://current/plan\n";
  // A confirmed plan hides the draft. A missing or blank file falls through to the next case, down
  // to `none`.
  if (!text::trim(*confirmed).empty()) return out + "Status: confirmed\n\n" + *confirmed;
  if (!text::trim(*draft).empty()) return out + "Status: draft\n\n" + *draft;
  return out + "Status: none";
}

}  // namespace

Result<tools::ResourceContent> read_session_resource(const tools::ResourceRequest& request,
                                                     const tools::ToolContext& ctx) {
  const std::string& uri = request.uri;
  if (!uri.starts_with(kSessionPrefix)) return failf("Error: invalid session resource: {}", uri);
  std::string_view view = std::string_view(uri).substr(kSessionPrefix.size());
  while (view.ends_with('/')) view.remove_suffix(1);

  static constexpr std::string_view kViews[] = {
      "current",         "current/stats",     "current/messages", "current/messages/all",
      "current/history", "current/artifacts", "current/todo",     "current/plan"};
  // Names outside the list stop here, which lets the last return below stand for the plan without
  // a test. A new view needs an entry in the list and a branch of its own, or it would be answered
  // with the plan.
  if (std::find(std::begin(kViews), std::end(kViews), view) == std::end(kViews)) {
    return failf("Error: unsupported session resource: {}", uri);
  }
  auto answer = [&](Result<std::string> text) -> Result<tools::ResourceContent> {
    if (!text) return fail(std::move(text.error()));
    // The answer carries the URI as it was requested, trailing slashes included.
    return tools::ResourceContent{uri, std::move(*text)};
  };
  if (view == "current/todo") return answer(todo_view(ctx));

  // The session directory holds conversation.jsonl and every file the views read.
  const fs::path& dir = ctx.session_dir;
  if (dir.empty()) return fail("Error: session path has no parent");
  if (view == "current") return answer(overview(dir, ctx));
  if (view == "current/stats") return answer(stats_view(dir));
  if (view == "current/messages") return answer(messages_view(dir, kRecentMessages));
  if (view == "current/messages/all") return answer(messages_view(dir, std::nullopt));
  if (view == "current/history") return answer(history_view(dir));
  if (view == "current/artifacts") return answer(artifacts_view(dir));
  return answer(plan_view(dir));
}

}  // namespace vesk::resources
