#include "core/agent/input_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "core/base/fileops.h"
#include "core/base/token_estimate.h"
#include "core/config/agent_config.h"
#include "core/llm/send.h"
#include "core/prompt/inputs.h"
#include "core/runtime/session.h"
#include "core/session/compaction.h"
#include "core/tools/artifacts.h"

namespace vesk::agent {
namespace {

// What the settings hold back from the window for the answer.
uint64_t held_for_answer(const config::AgentConfig& config) {
  const uint64_t reserve = std::max<uint64_t>(config.context_reserve_tokens, 1);
  const uint64_t out = static_cast<uint64_t>(std::max<int32_t>(config.max_tokens, 1));
  return std::min(reserve, out);
}

uint64_t learned_window(const runtime::SessionContext& session) {
  return session.compaction ? session.compaction->server_window() : 0;
}

base::FileOps& file_ops(const runtime::SessionContext& session) {
  return session.file_ops ? *session.file_ops : *base::real_file_ops();
}

// `text` cut to `budget` bytes with the whole text kept as an artifact of `tool`; cut
// without one when the session has no artifact store.
tools::SpilledText spill(runtime::SessionContext& session, std::string_view tool,
                         std::string_view text, uint64_t budget) {
  if (!session.artifacts) return {tools::truncate_head_tail(text, budget), {}};
  return tools::spill_to_artifact(tool, text, budget, *session.artifacts, file_ops(session));
}

// Why a prompt over the budget is refused: only its head and tail could be sent, and the
// rest would be lost. Nothing of it is stored, so the user can send it again.
Error prompt_not_kept(size_t bytes, uint64_t budget, std::string_view why) {
  return Error(fmt::format(
      "prompt not sent: at {} bytes it is over the input budget of {} tokens, and keeping it "
      "whole as an artifact failed: {}; nothing of it was stored, send it again once that is "
      "fixed",
      bytes, budget, why));
}

}  // namespace

std::optional<uint64_t> request_input_budget(const config::AgentConfig& config) {
  if (config.max_context == 0) return std::nullopt;
  const uint64_t held = held_for_answer(config);
  return config.max_context > held ? config.max_context - held : 0;
}

uint64_t server_window_input_budget(const config::AgentConfig& config, uint64_t window) {
  return window - std::min(held_for_answer(config), window / 4);
}

std::optional<uint64_t> session_input_budget(const runtime::SessionContext& session,
                                             const config::AgentConfig& config) {
  const std::optional<uint64_t> configured = request_input_budget(config);
  const uint64_t window = learned_window(session);
  if (!configured || window == 0) return configured;
  return std::min(*configured, server_window_input_budget(config, window));
}

std::optional<uint64_t> compaction_input_budget(const runtime::SessionContext& session,
                                                const config::AgentConfig& config) {
  const uint64_t window = learned_window(session);
  if (config.max_context == 0 && window != 0) return server_window_input_budget(config, window);
  return session_input_budget(session, config);
}

uint64_t refused_window(std::string_view text, uint64_t refused_estimate) {
  const std::optional<uint64_t> stated = llm::stated_context_window(text);
  // The refused request did not fit, whatever the refusal states: a window stated above
  // it (a server counting otherwise, or one stating nonsense) is taken as that request.
  uint64_t window = stated ? *stated : refused_estimate;
  if (stated && refused_estimate != 0) window = std::min(window, refused_estimate);
  if (window == 0) return 0;
  return std::max(window, kSmallestServerWindow);
}

void note_server_window(runtime::SessionContext& session, std::string_view text,
                        uint64_t refused_estimate) {
  if (!session.compaction) return;
  session.compaction->note_server_window(refused_window(text, refused_estimate));
}

Error server_window_error(const config::AgentConfig& config, Error refusal) {
  if (config.max_context == 0) return refusal;
  return std::move(refusal).context(fmt::format(
      "the server's context window is smaller than max_context ({}); lower max_context",
      config.max_context));
}

uint64_t quarter_budget_bytes(uint64_t tokens) {
  return std::max<uint64_t>(base::bytes_for_tokens(tokens) / 4, 1);
}

std::vector<uint64_t> share_bytes(std::span<const uint64_t> sizes, uint64_t total) {
  std::vector<uint64_t> shares(sizes.begin(), sizes.end());
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
  // Smallest first: each keeps its size while it is within an equal share of what is
  // left; from the first that is not, all the rest get that share.
  uint64_t left = total;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t equal = left / (order.size() - i);
    if (sizes[order[i]] > equal) {
      for (size_t j = i; j < order.size(); ++j) shares[order[j]] = equal;
      break;
    }
    left -= sizes[order[i]];
  }
  return shares;
}

Result<std::string> fit_user_prompt(runtime::SessionContext& session,
                                    const config::AgentConfig& config, std::string_view prompt) {
  const std::optional<uint64_t> budget = session_input_budget(session, config);
  if (!budget || base::tokens_for_bytes(prompt.size()) <= *budget) return std::string(prompt);
  if (!session.artifacts) return fail(prompt_not_kept(prompt.size(), *budget, "no artifact store"));
  tools::SpilledText spilled = spill(session, "prompt", prompt, quarter_budget_bytes(*budget));
  if (spilled.storage_failure) {
    return fail(prompt_not_kept(prompt.size(), *budget, spilled.storage_failure->full()));
  }
  return std::move(spilled.text);
}

void share_result_budget(runtime::SessionContext& session, const config::AgentConfig& config,
                         std::span<tools::ToolResult> results) {
  const std::optional<uint64_t> budget = session_input_budget(session, config);
  if (!budget || results.empty()) return;
  std::vector<uint64_t> sizes;
  sizes.reserve(results.size());
  for (const tools::ToolResult& r : results) sizes.push_back(r.content.size());
  const std::vector<uint64_t> shares = share_bytes(sizes, quarter_budget_bytes(*budget));
  for (size_t i = 0; i < results.size(); ++i) {
    tools::ToolResult& r = results[i];
    if (r.content.size() <= shares[i]) continue;
    if (!r.artifacts.empty()) {
      // Already cut to an artifact that holds the whole output: cut further, and keep
      // the reference to it.
      const std::string note = fmt::format("\n\n[Full output: artifact://{}]", r.artifacts[0].id);
      const uint64_t room = shares[i] > note.size() ? shares[i] - note.size() : 0;
      std::string cut = tools::truncate_head_tail(r.content, room);
      if (cut.find(note) == std::string::npos) cut += note;
      r.content = std::move(cut);
      continue;
    }
    tools::SpilledText spilled = spill(session, r.name, r.content, shares[i]);
    r.content = std::move(spilled.text);
    for (tools::ArtifactRef& a : spilled.artifacts) r.artifacts.push_back(std::move(a));
  }
}

bool instruction_file_over(const prompt::PromptContext* inputs, uint64_t budget) {
  if (inputs == nullptr) return false;
  return std::any_of(inputs->instructions.files.begin(), inputs->instructions.files.end(),
                     [&](const prompt::InstructionFile& file) {
                       return base::tokens_for_bytes(file.content.size()) > budget;
                     });
}

Error prefix_over_budget_error(const prompt::PromptContext* inputs, uint64_t estimate,
                               uint64_t budget, bool server_window) {
  const std::string_view raise = server_window ? "" : " or raise max_context";
  const prompt::InstructionFile* largest = nullptr;
  if (inputs != nullptr) {
    for (const prompt::InstructionFile& file : inputs->instructions.files) {
      if (largest == nullptr || file.content.size() > largest->content.size()) largest = &file;
    }
  }
  if (largest == nullptr) {
    return Error(fmt::format(
        "the system prompt and tool definitions alone exceed the request input budget: "
        "estimated {} tokens, limit {}; {}",
        estimate, budget,
        server_window ? "the model server's window cannot hold them" : "raise max_context"));
  }
  const uint64_t file_tokens = base::tokens_for_bytes(largest->content.size());
  if (file_tokens > budget) {
    return Error(fmt::format(
        "instruction file {} alone exceeds the request input budget: estimated {} tokens, limit "
        "{}; shorten it{}",
        largest->path.string(), file_tokens, budget, raise));
  }
  return Error(fmt::format(
      "the system prompt and tool definitions alone exceed the request input budget: estimated "
      "{} tokens, limit {}; the largest instruction file, {}, takes {} of them: shorten it{}",
      estimate, budget, largest->path.string(), file_tokens, raise));
}

}  // namespace vesk::agent
