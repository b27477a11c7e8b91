#include "core/agent/tool_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/agent/admission.h"
#include "core/async/oneshot.h"
#include "core/async/thread_group.h"
#include "core/base/saturate.h"
#include "core/base/text.h"
#include "core/llm/image_projection.h"
#include "core/session/image_cache.h"
#include "core/tools/builtin.h"
#include "core/tools/custom_exec.h"
#include "core/tools/custom_tools.h"
#include "core/tools/hashline.h"
#include "core/tools/process.h"
#include "core/tools/runner.h"
#include "core/sandbox/refusal_lines.h"
#include "core/sandbox/sandbox_check.h"
#include "core/tools/surface.h"

namespace vesk::agent {
namespace {

using tools::CustomToolDefinition;
using tools::ImageRead;
using tools::ImageTarget;
using tools::ResultKind;
using tools::Tool;
using tools::ToolContext;
using tools::ToolEffect;
using tools::ToolImage;
using tools::ToolResult;
using tools::ToolSpec;
using tools::ToolStatus;

using TaskResult = Result<ToolResult>;

// Tool calls mostly wait on files and processes, so the cap does not follow the number
// of processors: a small machine still overlaps eight reads.
constexpr std::size_t kGroupThreads = 8;

ToolResult error_result(const llm::ToolCall& call, std::string_view message) {
  return tool_error_result(call.id, call.name, call.args, message);
}

// The descriptor a call runs under: the custom definition's, else the surface's (built-in
// tools first), else none.
std::optional<ToolSpec> call_spec(const ToolContext& ctx, const llm::ToolCall& call,
                                  const CustomToolDefinition* custom) {
  if (custom) return tools::custom_tool_spec(*custom);
  if (ctx.surface) return tools::surface_lookup(*ctx.surface, call.name);
  if (const ToolSpec* spec = tools::find_builtin_spec(call.name)) return *spec;
  return std::nullopt;
}

// A call that must not run on arguments the repair closed after they were cut off.
bool refused_as_cut_off(const ToolContext& ctx, const llm::ToolCall& call,
                        const CustomToolDefinition* custom) {
  if (!call.repaired) return false;
  const std::optional<ToolSpec> spec = call_spec(ctx, call, custom);
  return spec && (spec->mutating || spec->effect != ToolEffect::ReadOnly);
}

// Runs one call, turning an exception escaping the tool into the call's failed result
// instead of ending the process.
TaskResult guarded_call(const ToolContext& ctx, const llm::ToolCall& call,
                        const CustomToolDefinition* custom, const Tool* tool) {
  try {
    if (custom) return tools::run_custom_tool(call, ctx, *custom);
    return tools::execute_builtin_tool(call, ctx, tool);
  } catch (const std::exception& e) {
    return error_result(call, fmt::format("tool task panicked: {}", e.what()));
  } catch (...) {
    return error_result(call, "tool task panicked: unknown exception");
  }
}

// guarded_call, and inside the sandbox, a call that may have written a file or run a
// program (all but the read-only ones and the todo and plan tools) marked for the
// launcher's check after its batch (check_batch).
TaskResult guarded_run(const ToolContext& ctx, const llm::ToolCall& call,
                       const CustomToolDefinition* custom, const Tool* tool) {
  TaskResult result = guarded_call(ctx, call, custom, tool);
  if (!ctx.launcher_check || !result) return result;
  // The todo list and the plan live in the session's own files, where no git runs.
  const std::optional<ToolSpec> spec = call_spec(ctx, call, custom);
  if (spec && ((!spec->mutating && spec->effect == ToolEffect::ReadOnly) ||
               spec->result_kind == ResultKind::Control)) {
    return result;
  }
  result->launcher_check_due = true;
  return result;
}

// Whether the text of a Bash call holds the word "git".
bool names_git(std::string_view text) {
  for (size_t at = text.find("git"); at != std::string_view::npos; at = text.find("git", at + 1)) {
    const auto word_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    };
    const bool starts = at == 0 || !word_char(text[at - 1]) || text[at - 1] == '/';
    const bool ends = at + 3 == text.size() || !word_char(text[at + 3]);
    if (starts && ends) return true;
  }
  return false;
}

// What a Bash call printed: its result without the lines the runner puts in front
// ("Exit code: 1", "Wall time: 0.1s").
std::string_view command_output(std::string_view content) {
  for (const std::string_view head : {"Exit code: ", "Wall time: "}) {
    if (!content.starts_with(head)) continue;
    const size_t end = content.find('\n');
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
  return content;
}

// A line a call's result gets for what the sandbox refused it.
struct RefusalNote {
  std::string text;
  bool first = false;  // before the output, where the terminal's preview shows it
};

// The lines a call's result gets for what the sandbox refused it: a write refused at a
// walled path (found in what the model reads, not in the display text, which a tool
// may word otherwise), each once, a half-done move first; a Write or Edit of a walled
// file, whose own error (a rename onto a bound file is "Device or resource busy") says
// nothing of the sandbox; a failed command whose git failed a write it needed in a
// repository whose git directory is read-only: a refusal of git's that names no place,
// or git's silence (git stash exits 1 and prints nothing); else, a write refused in a
// read-only working directory (the home). Never for a failure that says where it was
// refused elsewhere (the read-only home's configuration, from a project), nor for one
// that says something else (a network failure, another program's error).
std::vector<RefusalNote> refusal_notes(const ToolContext& ctx, ToolResult& result) {
  const sandbox::Walled& walled = ctx.launcher_check->walled();
  const std::string cwd = ctx.cwd.string();
  std::vector<RefusalNote> notes;
  const bool failed = result.status.state == ToolStatus::State::Failed;
  if (failed && (result.name == "Write" || result.name == "Edit")) {
    for (const std::string& path : tools::edited_paths_of_tool_call(
             result.name, tools::ToolCallTextArgs(result.input.begin(), result.input.end()))) {
      if (auto at = sandbox::walled_at(path, cwd, walled)) {
        result.content = tools::tool_error_text(
            fmt::format("{} was not written: {}", path, sandbox::refused_write_line(*at, cwd)));
        result.display_text = result.content;
        return notes;
      }
    }
  }
  const auto command = result.input.find("command");
  const std::string_view command_text =
      result.name == "Bash" && command != result.input.end() ? std::string_view(command->second)
                                                             : std::string_view();
  for (const sandbox::RefusedAt& at :
       sandbox::refused_walled_paths(result.content, command_text, cwd, walled)) {
    // A half-done move comes first: what to do before anything else.
    notes.push_back({sandbox::refused_write_line(at, cwd), at.half_moved});
  }
  if (!notes.empty()) return notes;
  const std::string_view output = command_output(result.content);
  if (failed && result.name == "Bash" && result.exit_code.value_or(0) != 0 &&
      (sandbox::git_refused_unnamed(output) ||
       (text::trim(output).empty() && names_git(command_text)))) {
    if (auto line = sandbox::read_only_repository_line(cwd)) notes.push_back({std::move(*line)});
  }
  if (notes.empty()) {
    if (auto line = sandbox::read_only_cwd_refusal_line(output, cwd, walled)) {
      notes.push_back({std::move(*line)});
    }
  }
  return notes;
}

// The first of the executor's tools whose descriptor has the call's name.
std::shared_ptr<const Tool> builtin_tool(const ToolExecutor& executor, std::string_view name) {
  for (const auto& candidate : executor.tools) {
    if (candidate && candidate->spec().name == name) return candidate;
  }
  return nullptr;
}

ToolResult cut_off_result(const llm::ToolCall& call) {
  ToolResult r = error_result(call, kCutOffArgumentsMessage);
  r.status = ToolStatus::failed(tools::ToolFailureKind::ArgumentInvalid);
  return r;
}

TaskResult join_call(async::OneshotReceiver<TaskResult>& task) {
  std::optional<TaskResult> r = task.recv();
  if (!r) return fail("tool task join failed: the task ended without a result");
  return std::move(*r);
}

bool session_interrupted(const ToolContext& ctx) {
  return tools::cancel_check(ctx.cancel, ctx.interrupt)();
}

const CustomToolDefinition* custom_definition(const ToolContext& ctx, std::string_view name) {
  if (!ctx.custom_tools) return nullptr;
  return lookup_tool_entry(*ctx.custom_tools, name);
}

// One call of a group while it is prepared and run.
struct Slot {
  enum class Kind { Finished, Run, Image, ImageError } kind = Kind::Run;
  std::optional<llm::ToolCall> call{};
  std::optional<ToolResult> result{};  // Finished; Run once joined
  std::optional<async::OneshotReceiver<TaskResult>> task{};  // a call queued on the group
  ImageTarget target{};
  std::string error{};
};

// The `path` of a Read call: the input's `path` when it is a string, else empty.
std::string read_path(const llm::ToolCall& call) {
  const nlohmann::json& input = call.input_object();
  if (!input.is_object()) return {};
  auto it = input.find("path");
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Runs a blocking image operation, turning an escaping exception into an error.
template <class F>
auto guarded_image_step(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(fmt::format("image prepare task failed: {}", e.what()));
  } catch (...) {
    return fail(std::string("image prepare task failed: unknown exception"));
  }
}

// Reads, limits, stores and attaches the image of one Read call.
ToolResult attach_image(const ToolExecutor& executor, const llm::ToolCall& call,
                        const ImageTarget& target, ImageUsage& usage, const RunnerImages& images) {
  const ToolContext& ctx = executor.ctx;
  ImageRead read;
  if (target.stored_id) {
    auto r = guarded_image_step([&] { return images.reader->read_cached_image(target, ctx); });
    if (!r) return error_result(call, r.error().full());
    read = std::move(*r);
  } else {
    auto r = guarded_image_step([&] { return images.reader->read_image_file(target, ctx); });
    if (!r) return error_result(call, r.error().full());
    if (!*r) {
      // Declined: read as an ordinary Read call.
      auto text = run_tool_call(executor, call, nullptr);
      if (!text)
        return error_result(call, fmt::format("text fallback task failed: {}", text.error()));
      return std::move(*text);
    }
    read = std::move(**r);
  }

  if (images.limits) {
    const auto [max_images, max_bytes] = *images.limits;
    if (usage.images >= max_images || base::sat_add(usage.bytes, read.size) > max_bytes) {
      return error_result(
          call, fmt::format("image attachment batch limit exceeded: usage {}/{} images and "
                            "{}/{} bytes; use fewer Read calls in this batch",
                            usage.images, max_images, usage.bytes, max_bytes));
    }
  }

  std::string id;
  if (read.object_id) {
    id = *read.object_id;
  } else {
    Result<std::string> stored = fail(std::string("the session has no image store"));
    if (ctx.images) {
      stored =
          guarded_image_step([&] { return session::store_image_object(*ctx.images, read.bytes); });
    }
    if (!stored)
      return error_result(call,
                          fmt::format("failed to persist image: {:#}", stored.error()));
    id = std::move(*stored);
  }

  usage.images = base::sat_add<uint64_t>(usage.images, 1);
  usage.bytes = base::sat_add(usage.bytes, read.size);
  if (images.this_turn) images.this_turn->add(id);

  ToolResult result;
  result.tool_use_id = call.id;
  result.name = call.name;
  result.input = call.args;
  result.content =
      llm::describe_image_attachment(read.width, read.height, read.mime, read.size, read.source);
  result.display_text = result.content;
  result.image = ToolImage{.object_id = id,
                           .source = read.source,
                           .bytes = read.size,
                           .width = read.width,
                           .height = read.height,
                           .format = static_cast<uint8_t>(read.mime)};
  result.status = ToolStatus::succeeded();
  result.result_kind = ResultKind::FileRead;
  return result;
}

}  // namespace

bool is_cut_off_result(const ToolResult& result) {
  return result.status == ToolStatus::failed(tools::ToolFailureKind::ArgumentInvalid) &&
         result.content == tools::tool_error_text(kCutOffArgumentsMessage);
}

std::size_t group_thread_limit() { return kGroupThreads; }

Result<ToolResult> run_tool_call(const ToolExecutor& executor, llm::ToolCall call,
                                 const CustomToolDefinition* custom) {
  if (refused_as_cut_off(executor.ctx, call, custom)) return cut_off_result(call);
  const std::shared_ptr<const Tool> tool = custom ? nullptr : builtin_tool(executor, call.name);
  return guarded_run(executor.ctx, call, custom, tool.get());
}

std::expected<std::vector<ToolResult>, GroupFailure> run_tool_calls(
    ToolExecutor& executor, std::vector<llm::ToolCall> calls, ImageUsage& usage,
    const RunnerImages& images) {
  const ToolContext& ctx = executor.ctx;
  std::vector<Slot> slots;
  slots.reserve(calls.size());

  // Admission and the image check, one call at a time, so admission sees call order.
  for (llm::ToolCall& incoming : calls) {
    Slot slot;
    Admission admitted = admit_tool_call(executor, std::move(incoming));
    if (auto* refusal = std::get_if<ToolResult>(&admitted)) {
      slot.kind = Slot::Kind::Finished;
      slot.result = std::move(*refusal);
      slots.push_back(std::move(slot));
      continue;
    }
    slot.call = std::move(std::get<llm::ToolCall>(admitted));
    // Arguments the tools refuse (a repeated key, a NUL byte) are refused for an image
    // as well: such a call runs as a plain Read, which says why.
    if (slot.call->name == "Read" && images.reader &&
        tools::check_tool_arguments(*slot.call, ctx, nullptr)) {
      const std::string path = read_path(*slot.call);
      auto target =
          guarded_image_step([&] { return images.reader->sniff_image_target(path, ctx); });
      if (!target) {
        slot.kind = Slot::Kind::ImageError;
        slot.error = target.error().full();
      } else if (*target) {
        slot.kind = Slot::Kind::Image;
        slot.target = std::move(**target);
      }
    }
    slots.push_back(std::move(slot));
  }

  // Queue every run slot before waiting for any. The calls share one copy of the tool
  // context; each holds what it uses, so nothing it touches lives on this stack.
  const size_t runs = static_cast<size_t>(
      std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.kind == Slot::Kind::Run; }));
  async::ThreadGroup group(std::min(std::max<size_t>(runs, 1), group_thread_limit()));
  auto shared_ctx = std::make_shared<const ToolContext>(ctx);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (Slot& slot : slots) {
    if (slot.kind != Slot::Kind::Run) continue;
    const CustomToolDefinition* custom = custom_definition(ctx, slot.call->name);
    if (refused_as_cut_off(ctx, *slot.call, custom)) {
      slot.result = cut_off_result(*slot.call);
      continue;
    }
    auto [tx, rx] = async::make_oneshot<TaskResult>();
    std::optional<CustomToolDefinition> definition;
    if (custom) definition = *custom;
    std::shared_ptr<const Tool> tool = custom ? nullptr : builtin_tool(executor, slot.call->name);
    auto body = [ctx = shared_ctx, stop, call = *slot.call, definition = std::move(definition),
                 tool = std::move(tool), tx = std::move(tx)]() mutable {
      if (stop->load(std::memory_order_acquire)) return;
      if (session_interrupted(*ctx)) {
        tx.send(interrupted_tool_result(call));
        return;
      }
      tx.send(guarded_run(*ctx, call, definition ? &*definition : nullptr, tool.get()));
    };
    // A lone call runs on this thread: the group would only be waited for at once, and a
    // thread started and joined for it costs more than most calls. A refused body drops
    // its sender: the join sees the call ended without a result.
    if (runs == 1) {
      body();
    } else {
      group.add(std::move(body));
    }
    slot.task = std::move(rx);
  }

  // Join in call order; the first call that reports an error fails the group, and the
  // calls that have not started are dropped.
  std::optional<Error> failure;
  size_t failed_at = slots.size();
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    if (!slot.task) continue;
    TaskResult r = join_call(*slot.task);
    slot.task.reset();
    if (!r) {
      failure = std::move(r.error());
      failed_at = i;
      stop->store(true, std::memory_order_release);
      group.close();
      break;
    }
    slot.result = std::move(*r);
  }
  group.wait();

  // Assembly in call order; images are read and attached one at a time.
  std::vector<ToolResult> results;
  results.reserve(slots.size());
  for (size_t i = 0; i < failed_at; ++i) {
    Slot& slot = slots[i];
    switch (slot.kind) {
      case Slot::Kind::Finished:
      case Slot::Kind::Run:
        results.push_back(std::move(*slot.result));
        break;
      case Slot::Kind::ImageError:
        results.push_back(error_result(*slot.call, slot.error));
        break;
      case Slot::Kind::Image:
        if (failure) {
          failed_at = i;  // results stop at the first call without one
          break;
        }
        if (session_interrupted(ctx)) {
          results.push_back(interrupted_tool_result(*slot.call));
          break;
        }
        results.push_back(attach_image(executor, *slot.call, slot.target, usage, images));
        break;
    }
  }
  if (failure) return std::unexpected(GroupFailure{std::move(results), std::move(*failure)});
  return results;
}

void check_batch(const ToolContext& ctx, std::span<ToolResult> results) {
  if (!ctx.launcher_check || results.empty()) return;
  ToolResult* last = nullptr;
  size_t due = 0;
  for (ToolResult& r : results) {
    if (!r.launcher_check_due) continue;
    r.launcher_check_due = false;
    ++due;
    last = &r;
    for (const RefusalNote& note : refusal_notes(ctx, r)) {
      if (note.first) {
        const std::string text = fmt::format("[... {} ...]\n", note.text);
        for (std::string* s : {&r.content, &r.display_text}) {
          s->insert(s->size() - command_output(*s).size(), text);
        }
      } else {
        const std::string text = fmt::format("\n[... {} ...]", note.text);
        r.content += text;
        r.display_text += text;
      }
    }
  }
  if (!last) return;
  // One check for every call of the batch, when the last has ended: its lines go with
  // the last call's result.
  const auto checked = ctx.launcher_check->after_command();
  const std::string after = due == 1 ? std::string("this call")
                                     : fmt::format("the {} calls of this batch", due);
  if (!checked) {
    const std::string note = fmt::format(
        "\n[... what {} left for git on the host was not checked: {}; the turn stops here ...]",
        after, checked.error().message());
    last->content += note;
    last->display_text += note;
    last->status = ToolStatus::failed(tools::ToolFailureKind::SafetyBlocked);
    return;
  }
  // The terminal has the check's own lines already.
  for (const std::string& line : *checked) {
    last->content += fmt::format("\n[... the git check after {}: {} ...]", after, line);
  }
}

}  // namespace vesk::agent
