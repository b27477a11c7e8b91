#include "core/tools/python.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/bash.h"
#include "core/tools/builtin.h"
#include "core/tools/process.h"

namespace vesk::tools {
namespace {

struct PythonScriptArgs {
  std::optional<std::string> script;
  std::optional<std::string> script_file;
  std::optional<uint64_t> timeout;
};

Result<std::optional<std::string>> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = json::as_string(v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Result<PythonScriptArgs> read_python_args(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() != 3) {
      return fail(json::invalid_length(v.size(), "struct PythonScriptArgs with 3 elements"));
    }
    auto script = optional_text(v[0]);
    if (!script) return fail(std::move(script.error()));
    auto file = optional_text(v[1]);
    if (!file) return fail(std::move(file.error()));
    auto timeout = read_timeout_argument(v[2]);
    if (!timeout) return fail(std::move(timeout.error()));
    return PythonScriptArgs{std::move(*script), std::move(*file), *timeout};
  }
  const json::FieldReader r(v, "PythonScriptArgs");
  if (auto ok = r.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = r.deny_unknown({"script", "script_file", "timeout"}); !ok)
    return fail(std::move(ok.error()));
  auto script = r.opt_string("script");
  if (!script) return fail(std::move(script.error()));
  auto file = r.opt_string("script_file");
  if (!file) return fail(std::move(file.error()));
  auto timeout = r.opt_u64("timeout");
  if (!timeout) return fail(std::move(timeout.error()));
  return PythonScriptArgs{std::move(*script), std::move(*file), *timeout};
}

std::string system_error_text(const Error& e) {
  return e.os_error() != 0 ? std::string(std::strerror(e.os_error())) : e.message();
}

// Adds `piece` on a line of its own (after "\n" once there is text).
void add_piece(std::string& text, std::string_view piece) {
  if (!text.empty()) text += '\n';
  text += piece;
}

}  // namespace

ToolSpec python_tool_spec() { return *find_builtin_spec("Python"); }

Result<ToolOutput> python_tool_run(const nlohmann::json& args, const ToolContext& ctx) {
  auto parsed = read_python_args(args);
  if (!parsed) return fail(std::move(parsed.error()));
  if (parsed->script && parsed->script_file) {
    return fail("Error: provide either 'script' or 'script_file', not both");
  }
  if (!parsed->script && !parsed->script_file) {
    return fail("Error: provide either 'script' or 'script_file'");
  }

  std::string script;
  std::optional<std::string> script_path;  // a script file runs by its path
  if (parsed->script) {
    script = std::move(*parsed->script);
  } else {
    std::filesystem::path path(*parsed->script_file);
    if (!path.is_absolute()) path = ctx.cwd / path;
    std::shared_ptr<base::FileOps> ops = ctx.file_ops ? ctx.file_ops : base::real_file_ops();
    auto content = ops->read_file(path.string());
    if (!content) {
      return failf("Failed to read script file {}: {}", path.string(),
                   system_error_text(content.error()));
    }
    if (!text::is_valid_utf8(*content)) {
      return failf("Failed to read script file {}: stream did not contain valid UTF-8",
                   path.string());
    }
    script = std::move(*content);
    script_path = path.string();
  }
  if (text::trim(script).empty()) return fail("Error: no Python script provided");

  auto timeout = resolve_tool_timeout(parsed->timeout, ctx.settings.tool_timeout,
                                      ctx.settings.tool_timeout_max);
  if (!timeout) return fail(std::move(timeout.error()));

  // An inline script too long for one argument runs from a private file instead.
  std::optional<TempScript> temp;
  std::vector<std::string> argv = {"python3", "-B", "-W", "ignore"};
  if (script_path) {
    argv.push_back(*script_path);
  } else if (exceeds_argument_limit(script)) {
    auto file = TempScript::create(script, ".py");
    if (!file) return failf("Error: {}", file.error().message());
    argv.push_back(file->path());
    temp.emplace(std::move(*file));
  } else {
    argv.insert(argv.end(), {"-c", script});
  }
  auto child = start_child(argv, ctx.cwd);
  if (!child) return failf("Failed to start python3: {}", child.error().message());
  auto run = run_child_to_end(*child, std::chrono::seconds(*timeout),
                              cancel_check(ctx.cancel, ctx.interrupt),
                              "failed to wait for python3");
  if (!run) return fail(std::move(run.error()));

  // Unlike Bash, the notes come before the standard error text.
  const WaitOutcome& outcome = run->outcome;
  std::string text = std::move(run->stdout_text);
  if (outcome.timed_out) {
    add_piece(text,
              fmt::format("[... truncated, Python script timed out after {} seconds ...]", *timeout));
  } else if (outcome.cancelled) {
    add_piece(text, "[... Python script interrupted ...]");
  }
  if (outcome.termination == GroupTermination::Unconfirmed) {
    add_piece(text, "[... process group cleanup unconfirmed; descendants may still be running ...]");
  }
  if (!run->stderr_text.empty()) add_piece(text, run->stderr_text);
  if (outcome.exit_code && *outcome.exit_code != 0) {
    text += fmt::format("\n\nPython script exited with code {}.", *outcome.exit_code);
  }

  ToolOutput out;
  out.text = std::move(text);
  out.exit_code = outcome.exit_code;
  out.process = process_status_of(outcome);
  out.success = outcome.exit_code == 0;
  return out;
}

}  // namespace vesk::tools
