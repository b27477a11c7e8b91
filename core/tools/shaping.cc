#include "core/tools/shaping.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fileops.h"
#include "core/base/json_parser.h"
#include "core/base/panic.h"
#include "core/base/redact.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/session/jsonl.h"
#include "core/tools/artifacts.h"
#include "core/tools/builtin.h"
#include "core/tools/hashline.h"
#include "core/tools/path_target.h"
#include "core/tools/text_lines.h"

namespace vesk::tools {
namespace {

// Files up to this size are read for the Read and Write header (lines and bytes);
// larger ones are described by their metadata alone.
constexpr uint64_t kHeaderReadLimit = 1048576;

// The path of a "[PATH#TAG]" section header line of an Edit input.
std::optional<std::string> hashline_header_path(std::string_view line) {
  auto header = parse_hashline_header_line(line);
  if (!header) return std::nullopt;
  return std::move(header->path);
}

std::optional<std::string_view> arg(const llm::ToolCall& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  if (it == call.args.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Whether `joined` (the call's path argument below the working directory) names the
// file at `read` (a path Read resolved): the same text once "." components and repeated
// slashes are dropped. A ".." or a trailing "/" is left to the file system.
bool names_file_read(const std::filesystem::path& joined, std::string_view path_arg,
                     const std::string& read) {
  if (path_arg.ends_with('/')) return false;
  for (const std::filesystem::path& part : std::filesystem::path(path_arg)) {
    if (part == "..") return false;
  }
  return joined.lexically_normal().native() == read;
}

// "Read(path) [3 lines, 12 bytes]" and its shorter forms. Lines are counted as Read
// numbers them. A Read that read the file whole tells what it found, and the file is
// not read again. A failed call's path that is too long for the system is left to its
// error, which names it: a path of kilobytes is not shown twice.
std::string file_header(const llm::ToolCall& call, const std::filesystem::path& cwd,
                        const std::optional<ReadObservation>& observation, bool succeeded) {
  const auto path_arg = arg(call, "path");
  if (!path_arg || path_arg->empty()) return call.name;
  const std::filesystem::path path = cwd / std::filesystem::path(*path_arg);
  if (!succeeded && !refuse_overlong_path(path.native())) return call.name;
  const std::string bare = fmt::format("{}({})", call.name, *path_arg);
  if (observation && observation->file && observation->file->lines &&
      names_file_read(path, *path_arg, observation->path)) {
    const ObservedFile& file = *observation->file;
    if (file.size > kHeaderReadLimit) return fmt::format("{} [{} bytes]", bare, file.size);
    return fmt::format("{} [{} lines, {} bytes]", bare, *file.lines, file.size);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return bare;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kHeaderReadLimit) return fmt::format("{} [{} bytes]", bare, size);
  // Only a regular file is read: a pipe or device named by the call would block or
  // never end.
  if (!S_ISREG(st.st_mode)) return bare;
  auto content = base::read_regular_file(*base::real_file_ops(), path.native(), kHeaderReadLimit,
                                         base::read_only(true));
  if (!content) return bare;
  return fmt::format("{} [{} lines, {} bytes]", bare, count_lines(*content), content->size());
}

// The line of a parse error as the JSON reader reports it ("... at line L column C").
size_t error_line(const Error& error) {
  const std::string& msg = error.message();
  const size_t at = msg.rfind(" at line ");
  if (at == std::string::npos) return 0;
  size_t line = 0;
  for (size_t i = at + 9; i < msg.size() && msg[i] >= '0' && msg[i] <= '9'; ++i) {
    line = line * 10 + static_cast<size_t>(msg[i] - '0');
  }
  return line;
}

// Accepts every value: used only to learn whether, and where, a text stops being JSON.
// The SAX parser behind it keeps its nesting on the heap, so a document of any depth is
// checked without deep recursion.
class JsonSyntaxCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_at = position;
    return false;
  }
  std::optional<size_t> error_at;
};

// Nothing when `text` is one JSON document, else the line of its first error. The
// project's reader checks documents up to its nesting limit and says where an error
// is; a document nested deeper is checked again without that limit, so that only real
// errors are reported.
std::optional<size_t> json_error_line(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::nullopt;
  if (!parsed.error().message().starts_with("recursion limit exceeded")) {
    return error_line(parsed.error());
  }
  JsonSyntaxCheck check;
  if (nlohmann::json::sax_parse(text, &check)) return std::nullopt;
  const size_t at = std::min(check.error_at.value_or(0), text.size());
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
}

// The validity note of one JSON or JSON-lines file, or nothing when it cannot be read.
std::optional<std::string> json_note(const std::string& path_text,
                                     const std::filesystem::path& cwd) {
  auto content = base::read_regular_file(*base::real_file_ops(),
                                         (cwd / std::filesystem::path(path_text)).native(),
                                         SIZE_MAX, base::read_only(true));
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  if (path_text.ends_with(".jsonl")) {
    std::optional<size_t> bad;
    size_t number = 0;
    std::string_view rest = *content;
    while (!bad) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      ++number;
      const std::string_view trimmed = text::trim(line);
      if (!trimmed.empty() && json_error_line(trimmed)) bad = number;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (bad) return fmt::format("JSON parse failed at line {} ({})", *bad, path_text);
    return fmt::format("JSON parse: ok ({})", path_text);
  }
  if (const std::optional<size_t> line = json_error_line(*content)) {
    return fmt::format("JSON parse failed at line {} ({})", *line, path_text);
  }
  return fmt::format("JSON parse: ok ({})", path_text);
}

// The JSON validity text appended after a successful Edit or Write, or "".
std::string json_notes(const llm::ToolCall& call, const ToolContext& ctx) {
  std::vector<std::string> notes;
  for (const std::string& path : json_note_candidates(call.args, hashline_header_path)) {
    if (!path.ends_with(".json") && !path.ends_with(".jsonl")) continue;
    if (auto note = json_note(path, ctx.cwd)) notes.push_back(std::move(*note));
  }
  if (notes.empty()) return {};
  std::string joined;
  size_t ok = 0;
  for (const std::string& note : notes) {
    if (!joined.empty()) joined += '\n';
    joined += note;
    if (note.starts_with("JSON parse: ok")) ++ok;
  }
  if (ctx.settings.tool_result_max_bytes / 4 >= joined.size()) return "\n" + joined;
  return fmt::format("\nJSON parse: {} ok, {} failed", ok, notes.size() - ok);
}

const RE2& ansi_pattern() {
  static const RE2* const kPattern = [] {
    RE2::Options options;
    // Byte-wise: output is not always valid UTF-8, and every byte of an escape
    // sequence's body must be matched as it is.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    auto* re = new RE2(
        R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_])", options);
    if (!re->ok()) panic("valid ANSI regex");
    return re;
  }();
  return *kPattern;
}

}  // namespace

std::vector<std::string> json_note_candidates(const std::map<std::string, std::string>& args,
                                              const HashlineHeaderParser& parse_header) {
  if (auto it = args.find("path"); it != args.end()) return {it->second};
  auto it = args.find("input");
  if (it == args.end()) return {};
  std::vector<std::string> paths;
  std::string_view rest = it->second;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (auto header = parse_header ? parse_header(line) : std::nullopt) {
      paths.push_back(std::move(*header));
    } else if (const std::string_view body = text::trim_start(line); body.starts_with("MV")) {
      const std::string_view after = body.substr(2);
      // "MV" must be followed by white space.
      if (!after.empty() && text::trim_start(after).size() < after.size()) {
        std::string_view target = text::trim(after);
        const auto quote = [](char c) { return c == '\'' || c == '"'; };
        if (target.size() >= 2 && quote(target.front()) && quote(target.back())) {
          target = target.substr(1, target.size() - 2);
        }
        if (!target.empty()) paths.emplace_back(target);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return paths;
}

std::string clean_shell_output(std::string_view text) {
  std::string stripped(text);
  RE2::GlobalReplace(&stripped, ansi_pattern(), "");

  std::string out;
  out.reserve(stripped.size());
  std::string_view rest = stripped;
  std::optional<std::string_view> previous;
  size_t repeats = 0;
  const auto flush_repeats = [&] {
    if (repeats > 0) out += fmt::format("\n  [previous line repeated {} times]", repeats);
    repeats = 0;
  };
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    if (previous && *previous == piece) {
      ++repeats;
    } else {
      flush_repeats();
      if (previous) out += '\n';
      out += piece;
      previous = piece;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  flush_repeats();
  return out;
}

ToolExecution execution_of_output(ToolOutput output, ToolStatus status,
                                  std::optional<uint64_t> wall_time_ms, const ToolSpec& spec) {
  return ToolExecution{.wall_time_ms = wall_time_ms,
                       .observation = std::move(output.observation),
                       .text = std::move(output.text),
                       .display_text = std::move(output.display_text),
                       .diagnostics = std::move(output.diagnostics),
                       .payload = std::move(output.payload),
                       .exit_code = output.exit_code,
                       .metadata = std::move(output.metadata),
                       .shell_output = output.shell_output,
                       .no_change = output.no_change,
                       .plan_operation = output.plan_operation,
                       .status = status,
                       .delegates = spec.delegates,
                       .result_kind = spec.result_kind};
}

SpilledText apply_output_budget(std::string_view tool, std::string_view stored,
                                std::string_view shown, const ToolContext& ctx) {
  const uint64_t budget = ctx.settings.tool_result_max_bytes;
  if (!ctx.artifacts) return SpilledText{truncate_head_tail(shown, budget), {}};
  return spill_to_artifact(tool, stored, shown, budget, *ctx.artifacts, file_ops_of(ctx));
}

ToolResult shape_tool_result(const llm::ToolCall& call, const ToolContext& ctx,
                             ToolExecution execution) {
  const bool succeeded = execution.status.is_succeeded();
  const uint64_t budget = ctx.settings.tool_result_max_bytes;
  std::string text = std::move(execution.text);

  // One "Error: " in front of a failure's text, however the message began.
  if (!succeeded && !execution.exit_code) text = tool_error_text(text);

  if (!execution.diagnostics.empty()) {
    text += "\nDiagnostics:";
    for (const std::string& d : execution.diagnostics) {
      text += '\n';
      text += d;
    }
  }

  // Everything that goes in front of the text is put together first and inserted once.
  std::string prefix;
  if ((call.name == "Read" || call.name == "Write") && !execution.shell_output) {
    prefix = file_header(call, ctx.cwd, execution.observation, succeeded);
    prefix += '\n';
  }
  if (execution.exit_code) {
    fmt::format_to(std::back_inserter(prefix), "Exit code: {}\n", *execution.exit_code);
    if (execution.wall_time_ms) {
      fmt::format_to(std::back_inserter(prefix), "Wall time: {:.1f}s\n",
                     static_cast<double>(*execution.wall_time_ms) / 1000.0);
    }
  }
  text.insert(0, prefix);

  if (succeeded && (call.name == "Edit" || call.name == "Write")) text += json_notes(call, ctx);
  // A command may print the provider key (a settings file, the environment): what the
  // model, the session files and the artifacts get has it masked.
  const base::SecretMask& secrets = ctx.settings.secrets;
  text = secrets.mask(text);

  if (execution.observation && text.size() <= budget) {
    record_read_observation(*execution.observation, ctx);
  }

  // The budget holds for the text the model gets, shell output cleaned; what is stored
  // as an artifact is the output as it was.
  std::vector<ArtifactRef> artifacts;
  std::optional<Error> storage_failure;
  bool budget_deferred = true;
  if (execution.plan_operation == PlanOperation::None && !execution.delegates) {
    budget_deferred = false;
    std::optional<std::string> cleaned =
        execution.shell_output ? std::optional(secrets.mask(clean_shell_output(text)))
                               : std::nullopt;
    SpilledText spilled = apply_output_budget(call.name, text, cleaned ? *cleaned : text, ctx);
    if (spilled.storage_failure) {
      // No artifact keeps the whole output: it stays whole, and the failure ends the turn
      // once the batch is stored (a cut would show the model less than any file keeps).
      storage_failure = std::move(spilled.storage_failure);
      if (cleaned) text = std::move(*cleaned);
    } else {
      text = std::move(spilled.text);
      artifacts = std::move(spilled.artifacts);
    }
  } else if (execution.shell_output) {
    text = secrets.mask(clean_shell_output(text));
  }

  std::string display_text = call.name == "Edit" ? text : std::move(execution.display_text);

  if (const ToolSpec* spec = find_builtin_spec(call.name);
      spec && spec->mutating && succeeded && !execution.no_change && ctx.file_change_counter) {
    ctx.file_change_counter->fetch_add(1, std::memory_order_acq_rel);
  }

  std::optional<std::string> sub_agent_prompt;
  bool sub_agent_fork = false;
  if (execution.delegates && succeeded) {
    if (auto prompt = arg(call, "prompt")) sub_agent_prompt = std::string(*prompt);
    const auto fork = arg(call, "fork");
    sub_agent_fork = fork && (*fork == "1" || *fork == "true");
  }

  return ToolResult{.tool_use_id = call.id,
                    .name = call.name,
                    .input = call.args,
                    .content = std::move(text),
                    .display_text = std::move(display_text),
                    .artifacts = std::move(artifacts),
                    .signals = {},
                    .sub_agent_prompt = std::move(sub_agent_prompt),
                    .image = std::nullopt,
                    .presentation = std::move(execution.payload),
                    .exit_code = execution.exit_code,
                    .metadata = std::move(execution.metadata),
                    .status = execution.status,
                    .delegates = execution.delegates,
                    .sub_agent_fork = sub_agent_fork,
                    .budget_deferred = budget_deferred,
                    .plan_operation = execution.plan_operation,
                    .result_kind = execution.result_kind,
                    .storage_failure = std::move(storage_failure)};
}

}  // namespace vesk::tools
