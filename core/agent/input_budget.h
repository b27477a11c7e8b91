// The input budget of the requests a session sends, and what keeps one message or one
// batch of tool results from filling it alone.
//
// The budget comes from the settings (`max_context` less what is held back for the
// answer) and from the model server: a server whose window is smaller than
// `max_context` shows it by refusing a request as too long, and the session keeps the
// smallest window it was shown (session::LearnedWindow, shared with its run and kept
// for its next runs) for its requests, their output limits, kept tails and summary
// requests from then on.
//
// A single message that fills the budget cannot be cut by a compaction, so it is kept
// within a share of the budget when it is stored: the results of one tool batch share a
// quarter of it, and a user prompt larger than the whole budget gets a quarter of it;
// what does not fit is kept whole as an artifact that the stored text names. Results
// whose share is too small for a cut to show a useful part of them (hundreds of short
// reads in one answer) are sent whole in order, each that still fits, and the others go
// into one listing kept as an artifact, each answered with a note naming its lines there. Messages stored before a window was learned are kept within it the
// same way when they are sent. An answer of so many calls that they and their results
// (notes or not) outgrow the budget once the conversation before them is compacted is
// sent with its first calls only, the others kept as one artifact that the request names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/session/stored_message.h"
#include "core/tools/artifacts.h"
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

using Json = nlohmann::json;

// The smallest window a refusal is taken to show. The system prompt and the tool
// definitions alone take some 8,000 tokens, so no smaller server serves this program;
// a refusal stating less (a hostile server stating 1 token) would only make every later
// request fail and cut every prompt and result to a few bytes. At this floor a server
// that truly is smaller gets the error that names max_context.
inline constexpr uint64_t kSmallestServerWindow = 16384;

// The smallest window a refusal's own count of the refused request teaches: a server
// whose tokenizer counts more tokens than the estimate holds less in the estimate's
// measure than the window it states, below kSmallestServerWindow too, but never less
// than half of it (a count of more than twice the estimate is no tokenizer's).
inline constexpr uint64_t kSmallestScaledWindow = kSmallestServerWindow / 2;

// What a request keeps clear of a context window of `window` tokens at or below
// kSmallestServerWindow: a 32nd of it. There the system prompt and the tool definitions
// fill half of the window, every request is built up to its budget, and a tokenizer
// counting a few tokens more than the estimate would refuse each one. None above.
uint64_t window_margin(uint64_t window);

// What a request's body holds besides its messages and tool definitions (the model, the
// stream flag, the output limit, the options and the extra members the settings add), in
// tokens as the estimate counts bytes: a budget is of the whole body, and the estimate
// (llm::estimate_request_tokens) counts the messages and the tools alone.
uint64_t request_envelope_tokens(const config::AgentConfig& config);

// The input budget of a request: none with `max_context` 0, else `max_context` minus
// what the settings hold back for the answer (llm::held_for_answer), its window_margin
// and the request's envelope (request_envelope_tokens), floored at 0.
std::optional<uint64_t> request_input_budget(const config::AgentConfig& config);

// The input budget within a model server's context window of `window` tokens: the
// window less the answer's share of it (llm::answer_share) and its window_margin. A
// server counts the tokens of the messages and the tools in its window, not the rest of
// the body.
uint64_t server_window_input_budget(const config::AgentConfig& config, uint64_t window);

// The server window the session learned (its own, its run's or an earlier run's; see
// session::LearnedWindow), never below kSmallestScaledWindow; 0 while none was.
uint64_t learned_server_window(const runtime::SessionContext& session);

// The input budget of a request of `session` under `config`: request_input_budget
// lowered to the server window the session learned, if any. None with `max_context`
// 0, which turns the budget checks off.
std::optional<uint64_t> session_input_budget(const runtime::SessionContext& session,
                                             const config::AgentConfig& config);

// The budget a compaction works within: the session input budget, or with
// `max_context` 0 the learned server window's alone; none when there is neither.
std::optional<uint64_t> compaction_input_budget(const runtime::SessionContext& session,
                                                const config::AgentConfig& config);

// The estimate of the system prompt and the tool definitions that every request of the
// session holds, the part no compaction shrinks; none before the session built them.
std::optional<uint64_t> fixed_request_tokens(runtime::SessionContext& session);

// A request a model server refused as too long, as this program built it.
struct RefusedRequest {
  uint64_t estimate = 0;  // its input estimate; 0 when unknown
  uint64_t output = 0;    // the output limit it asked for; 0 when unknown
};

// The window, in tokens, that the refusal `text` of `refused` shows; 0 when nothing is
// known. The window the refusal states, taken whole (a stated window below
// kSmallestServerWindow is taken as that floor), unless it shows the server counting more
// than the estimate: then the window in the estimate's measure, smaller by as much as the
// server counts more, down to kSmallestScaledWindow. The server's count of the messages
// is its own where the refusal gives it (llm::stated_request_count, or the whole count it
// says was requested less the output limit asked for, or alone when it is no larger than
// that limit); and a refused request built within the stated window (its estimate and
// the output limit it asked for no more than it) shows a count of at least the window
// less that output limit where the refusal says nothing of its count. One within the
// window whose own count is no more than the estimate (a server counting otherwise, or
// stating nonsense) shows the refused request's estimate, at least
// kSmallestServerWindow.
// A refusal that states no window shows the refused request's estimate, but never less
// than `accepted`, a window that holds the largest request the server accepted.
uint64_t refused_window(std::string_view text, const RefusedRequest& refused,
                        uint64_t accepted = 0);

// Keeps refused_window for the session (and its run) when it is smaller than any window
// shown before, never below one whose input budget under `config` holds the largest
// request the server accepted (session::LearnedWindow::accepted); whether it was. A
// window taken from a refusal that states none is the run's guess
// (session::LearnedWindow::guess): not stored for the session's later runs, and never
// named in the advice as the server's. The refusal of a `summary` request is stored as
// the window it states (at least kSmallestServerWindow), what its count shows below that
// a guess for this run.
bool note_server_window(runtime::SessionContext& session, const config::AgentConfig& config,
                        std::string_view text, const RefusedRequest& refused, bool summary = false);

// The window, in the estimate's measure, of a server that refused `refused` (its estimate
// and the output limit it asked for within `window`, the window it was built for): the
// server counted more than `window`, so its count of the input is more than the estimate
// by at least (window - output) / estimate, and the window that holds as much is smaller
// by as much, and smaller than the refused request in all; never below
// kSmallestScaledWindow. `window` itself when the request was not built within it.
uint64_t window_counting_more(uint64_t window, const RefusedRequest& refused);

// Keeps window_counting_more for the session's run after a refusal that states no window
// (or one cut off inside its number) of `refused`, a request built within `window`, the
// window in use: the one the session learned (`learned`) or, before any, the one
// `max_context` sets, where the refused request alone does not show a smaller one (a
// refusal within a window as large as the default's teaches the run a guess,
// note_server_window). With `kept` (the window in use was shown, or set, and the request
// was the agent's) it is stored for the session's later runs once a request built within
// it is accepted (session::LearnedWindow::lower_unconfirmed); otherwise it is this run's
// guess. Whether the window in use is smaller now: not at the kSmallestScaledWindow
// floor, which a refusal does not lower.
bool note_window_counting_more(runtime::SessionContext& session, const config::AgentConfig& config,
                               uint64_t window, bool learned, bool kept,
                               const RefusedRequest& refused);

// A request the model server refused as too long where compacting cannot make it fit:
// "the server's context window is smaller than max_context (N); lower max_context to W",
// where W is the window the server stated when that is below kSmallestServerWindow (a
// request built within that floor is refused again), else the window the session
// learned, followed by the other budgets that must come down with it and their values
// (", context_reserve_tokens to R and context_compact_tail_tokens to T", each within its
// share of W as config::budgets_within computes it, the tail within what the session's
// system prompt and tool definitions leave; the settings check lowers those the user did
// not choose by itself). The window named is one the server showed
// (session::LearnedWindow::shown), never the run's guess.
// Where the server showed no window below `max_context` (it states that one, or none,
// and says nothing of how it counted) for a refused request `refused` that this program
// built within it, the server counts more than the estimate by an amount it did not
// show: the error says so with the refused request's estimate and output limit, and
// names only what is sure to change that request, `max_context` below its size; so it
// does where the window it would name holds the refused request as it was built, which
// followed would be built and refused again.
// Before either: where the session's system prompt and tool definitions alone are more
// than a request may hold within the window the advice would name, no setting helps,
// and that advice written in would end the next run at once: the error says so, with
// the estimates, and names fewer tools (`--enabled-tools`, `enabled_tools`) or a server
// with a larger window, then the settings to lower with fewer tools. The server's
// refusal is its cause. With `max_context` 0 the refusal itself.
Error server_window_error(runtime::SessionContext& session, const config::AgentConfig& config,
                          Error refusal, const RefusedRequest& refused = {});

// `error`, a model server's answer to a request `refused` (its estimate and the output
// limit it asked for), with a line naming `max_context` after the server's text where it
// is a refusal (HTTP 400 or 422) in words that no rule reads as too long, of a request
// whose input alone is larger than kSmallestScaledWindow: the server's window may be
// smaller than the request, and nothing else would say where to set it. Any other error
// as it is.
Error refusal_in_other_words(const config::AgentConfig& config, Error error,
                             const RefusedRequest& refused);

// A quarter of a budget of `tokens`, in bytes: what one message, one batch's results or
// one old summary keeps of itself; at least 1.
uint64_t quarter_budget_bytes(uint64_t tokens);

// How `total` bytes are shared among texts of `sizes` bytes: a text within an equal
// share keeps its size, and the others share what the smaller ones leave equally. The
// shares add up to at most `total` (all of `sizes` when they fit).
std::vector<uint64_t> share_bytes(std::span<const uint64_t> sizes, uint64_t total);

// The smallest share a result over it is cut to, with the whole text kept as an artifact
// of its own: a cut's marker and note take some 130 bytes, and a cut to a smaller share
// would show the model less than a useful part of the result (a line or two of a file).
inline constexpr uint64_t kSmallestUsefulShare = 4 * tools::kSmallestCutBytes;

// What becomes of one result of a batch (share_batch).
struct ResultShare {
  enum class Way : uint8_t {
    whole,   // sent as it is
    cut,     // cut to `bytes`, the whole kept as an artifact of its own
    listed,  // kept whole in the batch's one listing, sent as a note naming its lines
  };
  Way way = Way::whole;
  uint64_t bytes = 0;  // for a cut, its share
  bool operator==(const ResultShare&) const = default;
};

// How the results of one batch, of `sizes` bytes, keep within `total` bytes: each within
// its share (share_bytes) is sent whole; each over it is cut to it where the share is at
// least kSmallestUsefulShare. The others, each too large for its share yet with too
// small a share for a useful cut, are sent whole in order, each that fits what the rest
// leaves of `total`; each that does not is listed (but for one no larger than the note
// that would stand for it). The notes of the listed results come
// on top of `total`: each is about as long as the call it answers.
std::vector<ResultShare> share_batch(std::span<const uint64_t> sizes, uint64_t total);

// `text` (an output of `tool`, or a prompt) within `bytes`: whole when it fits or when it
// is no larger than tools::kSmallestCutBytes (a cut would save nothing); with `cut_before`
// (a text this program cut before) cut further with its note kept when it names the
// artifact that holds it whole; otherwise cut to its head and tail with the whole text
// kept as a new artifact (without one when the session has no artifact store). A note in
// any other text (a command printing one, a prompt quoting one) names nothing of it.
tools::SpilledText cut_within(runtime::SessionContext& session, std::string_view tool,
                              std::string_view text, uint64_t bytes, bool cut_before);

// Whether `prompt` fits the session's input budget, and so is stored as it is.
bool prompt_fits_input_budget(const runtime::SessionContext& session,
                              const config::AgentConfig& config, std::string_view prompt);

// `prompt` as it is stored: whole while it fits the session's input budget, else (it
// could never be sent) cut_within a quarter of the budget, the whole text kept as an
// artifact. Fails when the whole text cannot be kept (no artifact store, or storing it
// failed): the prompt is then not to be stored at all.
Result<std::string> fit_user_prompt(runtime::SessionContext& session,
                                    const config::AgentConfig& config, std::string_view prompt);

// Keeps the results of one tool batch together within a quarter of the session's input
// budget as share_batch shares it, or within the room that the request carrying them has
// left where that is more: results share_batch lists are sent whole in order while that
// request (the session's active conversation, which ends with the batch's answer, with
// its system prompt and tools) stays within the budget with all of the answer's calls,
// or, where it cannot show them all, as far as it holds them with their calls
// (fit_last_batch shows the first calls that fit). Results cut are cut_within their
// share, and those still listed go into one listing kept as an artifact (each result after a line
// "=== N/M TOOL CALL-ID ==="), each answered with a note naming the lines that hold it
// ("[Read artifact://ID:FIRST-LAST]"; the first note also says what the listing is), so
// that the model reads them part by part. Where the listing, or a cut result's artifact,
// cannot be stored, those results stay whole, and the storage error (naming the file and
// the cause) is returned: no request may be able to hold the batch without it. So is the
// storage error of a result its tool could not keep whole (ToolResult::storage_failure).
Status share_result_budget(runtime::SessionContext& session, const config::AgentConfig& config,
                           std::span<tools::ToolResult> results);

// Keeps stored messages within a budget of `budget` tokens, as new prompts and results
// are kept when they are stored: a genuine user message's text within a quarter of the
// budget, the tool results of one message sharing that quarter as share_result_budget
// shares them (share_batch): cut_within their shares, or moved to one listing. A text this program cut when it was stored is cut further
// with its note kept; a note that any other text quotes (a pasted log) names nothing of
// it, and the text is kept whole as a new artifact. The cuts of a session are made once
// (each text, share and listing is kept in the session's window_cuts), so a message sent
// again and again costs one artifact.
class MessageFitter {
 public:
  MessageFitter(runtime::SessionContext& session, uint64_t budget);
  // `message` with what does not fit cut, or nullopt when it fits as it is. Messages are
  // given in order: an assistant message's calls name the artifacts of their results.
  // A text whose artifact, and results whose listing, cannot be stored stay as they are
  // (see storage_failure): a cut would show the model less than any file keeps. Its
  // texts are kept within `bytes` in place of a quarter of the budget when given.
  // With `conversation` (the messages before `message` in the request, which it ends),
  // results too many together to be sent whole share the room that request has left as
  // share_result_budget fills it; what is decided for a message holds for every later
  // request that sends it (the session's window_cuts).
  std::optional<Json> fit(const Json& message, std::optional<uint64_t> bytes = std::nullopt,
                          const session::MessageList* conversation = nullptr);
  // The bytes of the texts of `message` that fit() cuts (a genuine user message's text,
  // or the text results of a message of tool results; none for any other), as they are
  // and as JSON strings.
  struct TextBytes {
    uint64_t raw = 0;
    uint64_t escaped = 0;
  };
  static TextBytes text_bytes(const Json& message);
  // The storage error of the first artifact or listing that fit() could not store; none
  // while every one was stored.
  const std::optional<Error>& storage_failure() const { return storage_failure_; }

 private:
  std::string cut(std::string_view tool, std::string_view text, uint64_t bytes);

  // Whether `text` ends a cut this program made: the artifact its last note names is one
  // of the session's and begins as the text does.
  bool cut_to_own_artifact(std::string_view text) const;
  static constexpr size_t kOwnArtifactHeadBytes = 32;

  runtime::SessionContext& session_;
  uint64_t budget_;
  uint64_t quarter_bytes_;
  std::map<std::string, std::string, std::less<>> tool_names_;  // by call id
  std::optional<Error> storage_failure_;
};

// `messages` (the active conversation a request is made of, estimated at `estimate`
// tokens with the system prompt and the tools) within the session's compaction budget
// when the session learned a server window and the request is over that budget: what a
// server refused once is cut to what its window holds before it is sent again, for every
// request from then on. With `keep_accepted` (after a refusal that taught no window),
// what the server accepted stays: where the run's largest accepted request
// (session::LearnedWindow::accepted) is within the budget, the first messages
// that such a request held are kept as they are, and the texts after them share what
// the budget leaves them (share_bytes), each cut to its share, so that the request is
// just within the budget and no smaller than the one accepted. Where that cannot be
// done, every message is cut to a quarter of the budget (MessageFitter). Returns whether
// any message was cut; fails with the storage error of a listing that could not be
// stored (MessageFitter::storage_failure), which leaves the request over the window.
Result<bool> fit_learned_window(runtime::SessionContext& session,
                                const config::AgentConfig& config,
                                session::MessageList& messages, uint64_t estimate,
                                bool keep_accepted);

// The tool results of `messages` within what the session's compaction budget leaves
// after the system prompt and the tool definitions (fixed_request_tokens), as
// fit_learned_window keeps them within the whole budget: each message's results share a
// quarter of that room. The user's prompts stay whole. What a request holds when
// compacting could not bring it within the budget (a kept tail of large results in a
// small window), so that the turn goes on. Returns whether any message was cut; fails as
// fit_learned_window does.
Result<bool> fit_message_room(runtime::SessionContext& session,
                              const config::AgentConfig& config,
                              session::MessageList& messages);

// The estimate of a request made of the given messages, or the estimate's error.
using RequestMeasure = std::function<Result<uint64_t>(const session::MessageList&)>;

// A request's messages with the calls of one answer that do not fit left out.
struct FittedBatch {
  session::MessageList messages;
  size_t kept = 0;        // the answer's calls the request shows, with their results
  size_t left_out = 0;    // its calls after those, with their results
  std::string artifact;   // the id of the artifact that holds the left-out calls
};

// The messages of a request over `budget` tokens whose last answer that made tool calls
// (its last assistant message with "tool_use" parts) is what keeps it over: a request
// holds every call of an answer and its result, and hundreds or thousands of them can
// outgrow a window alone. The answer is cut to its first K calls, K the largest for
// which `measure` finds the request within `budget`, and the later messages keep the
// results of those calls only, so that every call shown has its result and no result is
// shown without its call. The left-out calls (each with its name, id and arguments, then
// its result) are kept as one artifact, made once per session for the same calls
// (window_cuts), and the result of the last call shown ends with a note that gives their
// number and the artifact (a result that is no text is followed by it). The artifact
// holds each result as the conversation keeps it, and says that a result kept elsewhere
// (a listing's lines, a cut's artifact) is the note that names where. The messages
// themselves are not changed. Nullopt when there is no such answer of two or more calls,
// when even its first call alone does not fit, or when there is no artifact store.
// Errors: those of `measure`, and the storage error (naming the file and the cause) when
// the artifact cannot be stored.
Result<std::optional<FittedBatch>> fit_last_batch(runtime::SessionContext& session,
                                                  const session::MessageList& messages,
                                                  uint64_t budget, const RequestMeasure& measure);

// Whether an instruction file of `inputs` alone exceeds an input budget of `budget` tokens.
bool instruction_file_over(const prompt::PromptContext* inputs, uint64_t budget);

// The error of a request whose system prompt and tool definitions alone (estimated
// `estimate` tokens) exceed the input budget `budget`, which no compaction can help:
// it names the largest instruction file of `inputs`, which is the likely cause, or without
// one asks for fewer tools (`--enabled-tools`, `enabled_tools`) or a server with a larger
// window, as the advice after a server's refusal does. With `server_window` the budget is
// that of a model server's window, which no setting raises: the error asks only to
// shorten the file; otherwise to shorten it or raise max_context.
Error prefix_over_budget_error(const prompt::PromptContext* inputs, uint64_t estimate,
                               uint64_t budget, bool server_window = false);

}  // namespace vesk::agent
