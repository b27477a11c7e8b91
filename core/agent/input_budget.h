// The input budget of the requests a session sends, and what keeps one message or one
// batch of tool results from filling it alone.
//
// The budget comes from the settings (`max_context` less what is held back for the
// answer) and from the model server: a server whose window is smaller than
// `max_context` shows it by refusing a request as too long, and the session keeps the
// smallest window it was shown (core/session/compaction) for its requests, kept tails
// and summary requests from then on.
//
// A single message that fills the budget cannot be cut by a compaction, so it is kept
// within a share of the budget when it is stored: the results of one tool batch share a
// quarter of it, and a user prompt larger than the whole budget gets a quarter of it;
// what does not fit is kept whole as an artifact that the stored text names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/tools/result.h"

namespace vesk::config {
struct AgentConfig;
}
namespace vesk::prompt {
struct PromptContext;
}
namespace vesk::runtime {
struct SessionContext;
}

namespace vesk::agent {

// The input budget of a request: none with `max_context` 0, else `max_context` minus
// the smaller of max(context_reserve_tokens, 1) and max(max_tokens, 1), floored at 0.
std::optional<uint64_t> request_input_budget(const config::AgentConfig& config);

// The input budget within a model server's context window of `window` tokens: the
// window less what the settings hold back for the answer, of which at most a quarter of
// the window, since a server with a small window rarely answers at length.
uint64_t server_window_input_budget(const config::AgentConfig& config, uint64_t window);

// The input budget of a request of `session` under `config`: request_input_budget
// lowered to the server window the session learned, if any. None with `max_context`
// 0, which turns the budget checks off.
std::optional<uint64_t> session_input_budget(const runtime::SessionContext& session,
                                             const config::AgentConfig& config);

// The budget a compaction works within: the session input budget, or with
// `max_context` 0 the learned server window's alone; none when there is neither.
std::optional<uint64_t> compaction_input_budget(const runtime::SessionContext& session,
                                                const config::AgentConfig& config);

// The smallest window a refusal is taken to show. The system prompt and the tool
// definitions alone take some 8,000 tokens, so no smaller server serves this program;
// a refusal stating less (a hostile server stating 1 token) would only make every later
// request fail and cut every prompt and result to a few bytes. At this floor a server
// that truly is smaller gets the error that names max_context.
inline constexpr uint64_t kSmallestServerWindow = 16384;

// The window, in tokens, that a refused request shows: the one its refusal `text` states,
// else `refused_estimate`, the estimate of the request that did not fit (0 when unknown);
// never above that estimate when it is known, and never below kSmallestServerWindow.
// 0 when neither is known.
uint64_t refused_window(std::string_view text, uint64_t refused_estimate);

// Keeps refused_window(text, refused_estimate) for the session when it is smaller than
// any window it was shown before.
void note_server_window(runtime::SessionContext& session, std::string_view text,
                        uint64_t refused_estimate);

// A request the model server refused as too long where compacting cannot make it fit:
// "the server's context window is smaller than max_context (N); lower max_context", with
// the server's refusal as its cause. With `max_context` 0 the refusal itself.
Error server_window_error(const config::AgentConfig& config, Error refusal);

// A quarter of a budget of `tokens`, in bytes: what one message, one batch's results or
// one old summary keeps of itself; at least 1.
uint64_t quarter_budget_bytes(uint64_t tokens);

// How `total` bytes are shared among texts of `sizes` bytes: a text within an equal
// share keeps its size, and the others share what the smaller ones leave equally. The
// shares add up to at most `total` (all of `sizes` when they fit).
std::vector<uint64_t> share_bytes(std::span<const uint64_t> sizes, uint64_t total);

// `prompt` as it is stored: whole while it fits the session's input budget, else (it
// could never be sent) its head and tail within a quarter of the budget, with the whole
// text kept as an artifact. Fails when the whole text cannot be kept (no artifact store,
// or storing it failed): the prompt is then not to be stored at all.
Result<std::string> fit_user_prompt(runtime::SessionContext& session,
                                    const config::AgentConfig& config, std::string_view prompt);

// Keeps the results of one tool batch together within a quarter of the session's input
// budget (share_bytes): each result over its share is cut to its head and tail, with the
// whole text kept as an artifact (a result already cut to one keeps naming it).
void share_result_budget(runtime::SessionContext& session, const config::AgentConfig& config,
                         std::span<tools::ToolResult> results);

// The error of a request whose system prompt and tool definitions alone (estimated
// `estimate` tokens) exceed the input budget `budget`, which no compaction can help:
// it names the largest instruction file of `inputs`, which is the likely cause. With
// `server_window` the budget is that of a model server's window, which no setting
// raises: the error asks only to shorten the file.
// Whether an instruction file of `inputs` alone exceeds an input budget of `budget` tokens.
bool instruction_file_over(const prompt::PromptContext* inputs, uint64_t budget);

Error prefix_over_budget_error(const prompt::PromptContext* inputs, uint64_t estimate,
                               uint64_t budget, bool server_window = false);

}  // namespace vesk::agent
