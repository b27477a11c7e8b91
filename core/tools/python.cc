#include "core/tools/python.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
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

// How much of a script file is read to tell a blank one from a script; python3 reads
// the script itself.
constexpr size_t kScriptPrefixBytes = 64 * 1024;

// A long inline script runs from a private file through this, so that it runs as an
// inline one does: named "<string>", with the working directory first on sys.path and
// sys.argv ["-c"].
constexpr std::string_view kRunScriptFile =
    "exec(compile(open(__import__('sys').argv.pop(1),'rb').read(),'<string>','exec'))";

// Whether the script file is blank (nothing but white space), from a bounded prefix:
// a file longer than the prefix is not blank. Fails with "Failed to read script file
// {path}: {reason}".
Result<bool> script_file_is_blank(base::FileOps& ops, const std::string& path) {
  const auto failure = [&path](std::string_view reason) {
    return failf("Failed to read script file {}: {}", path, reason);
  };
  // Non-blocking, so that a FIFO in its place cannot hold the call.
  auto fd = ops.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (!fd) return failure(system_error_text(fd.error()));
  base::ScopedFd guard(ops, *fd);
  auto st = ops.fstat(*fd);
  if (!st) return failure(system_error_text(st.error()));
  if (S_ISDIR(st->st_mode)) return failure(std::strerror(EISDIR));
  if (!S_ISREG(st->st_mode)) return failure("not a regular file");
  std::string prefix(kScriptPrefixBytes, '\0');
  size_t filled = 0;
  bool at_end = false;
  while (filled < prefix.size()) {
    auto n = ops.read(*fd, std::span<char>(prefix.data() + filled, prefix.size() - filled));
    if (!n) return failure(system_error_text(n.error()));
    if (*n == 0) {
      at_end = true;
      break;
    }
    filled += *n;
  }
  if (!at_end) {
    char probe = 0;
    auto n = ops.read(*fd, std::span<char>(&probe, 1));
    if (!n) return failure(system_error_text(n.error()));
    at_end = *n == 0;
  }
  prefix.resize(filled);
  std::string_view checked = prefix;
  if (!at_end) {
    // The prefix may end inside a character: leave its bytes out of the check.
    size_t cut = checked.size();
    while (cut > 0 && checked.size() - cut < 4 &&
           (static_cast<unsigned char>(checked[cut - 1]) & 0xC0) == 0x80) {
      --cut;
    }
    if (cut > 0 && static_cast<unsigned char>(checked[cut - 1]) >= 0xC0) --cut;
    checked = checked.substr(0, cut);
  }
  if (!text::is_valid_utf8(checked)) return failure("stream did not contain valid UTF-8");
  return at_end && text::trim(checked).empty();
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

  const std::vector<std::string> python = {"python3", "-B", "-W", "ignore"};
  std::optional<ScriptCommand> command;
  if (parsed->script) {
    const std::string& script = *parsed->script;
    // What runs must be the whole script: a NUL would end the argument there.
    if (auto st = text::refuse_nul_byte(script, "script"); !st) {
      return failf("Error: invalid argument: {}", st.error().message());
    }
    if (text::trim(script).empty()) return fail("Error: no Python script provided");
    std::vector<std::string> inline_args = python;
    inline_args.emplace_back("-c");
    std::vector<std::string> file_args = inline_args;
    file_args.emplace_back(kRunScriptFile);
    auto built = script_command(std::move(inline_args), std::move(file_args), script, "script.py");
    if (!built) return fail(std::move(built.error()));
    command.emplace(std::move(*built));
  } else {
    std::filesystem::path path(*parsed->script_file);
    if (!path.is_absolute()) path = ctx.cwd / path;
    std::shared_ptr<base::FileOps> ops = ctx.file_ops ? ctx.file_ops : base::real_file_ops();
    auto blank = script_file_is_blank(*ops, path.string());
    if (!blank) return fail(std::move(blank.error()));
    if (*blank) return fail("Error: no Python script provided");
    // A script file runs by its path.
    command.emplace(ScriptCommand{python, std::nullopt});
    command->argv.push_back(path.string());
  }

  auto timeout = resolve_tool_timeout(parsed->timeout, ctx.settings.tool_timeout,
                                      ctx.settings.tool_timeout_max);
  if (!timeout) return fail(std::move(timeout.error()));
  auto run = run_command(command->argv, ctx.cwd, std::chrono::seconds(*timeout),
                         cancel_check(ctx.cancel, ctx.interrupt), "failed to wait for python3",
                         "Failed to start python3: ");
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
