#include "core/agent/input_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/agent/compactor.h"
#include "core/agent/prefix.h"
#include "core/base/fileops.h"
#include "core/base/token_estimate.h"
#include "core/config/agent_config.h"
#include "core/config/validate.h"
#include "core/llm/estimate.h"
#include "core/llm/projection.h"
#include "core/llm/provider.h"
#include "core/llm/client.h"
#include "core/llm/send.h"
#include "core/prompt/inputs.h"
#include "core/runtime/session.h"
#include "core/session/compaction_cut.h"
#include "core/session/messages.h"
#include "core/session/server_window.h"
#include "core/tools/artifacts.h"

namespace vesk::agent {

using namespace std::string_view_literals;

namespace {

base::FileOps& file_ops(const runtime::SessionContext& session) {
  return session.file_ops ? *session.file_ops : *base::real_file_ops();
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

// Why a text of `tool` ("prompt" for a user's prompt) of `bytes` that a request cannot
// hold whole stays whole: its artifact could not be stored, and a cut would show the
// model less than any file keeps.
Error result_not_kept(std::string_view tool, size_t bytes, const Error& failure) {
  const std::string what = tool == "prompt" ? std::string("prompt")
                           : tool.empty()   ? std::string("tool result")
                                            : fmt::format("{} result", tool);
  return Error(failure.kind(),
               fmt::format("the {} of {} bytes that a request cannot hold whole was not stored "
                           "as an artifact: {}; continue the session once that is fixed",
                           what, bytes, failure.full()));
}

// About what the note that stands for a result kept in a batch's listing takes: a
// result no larger is not moved there, which would save nothing.
constexpr uint64_t kListedNoteBytes = 48;

// The bytes of `text` written as a JSON string, less its quotes.
uint64_t escaped_size(std::string_view text) {
  uint64_t bytes = text.size();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      bytes += 1;
    } else if (u < 0x20) {
      bytes += 5;
    }
  }
  return bytes;
}

// A result of one batch as its listing sees it.
struct BatchEntry {
  std::string_view call_id;
  std::string_view tool;
  std::string_view text;
};

// The listing of the results `listed` (indices into `entries`, in call order) and, for
// each, the lines of it that hold the result (its heading line first).
struct Listing {
  std::string text;
  std::vector<std::pair<uint64_t, uint64_t>> lines;
};

// The lines that a result of `text` takes in a listing, its heading line first.
uint64_t listing_lines(std::string_view text) {
  const auto breaks = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return 1 + breaks + (text.empty() || text.ends_with('\n') ? 0 : 1);
}

// The line of a listing that its first result's heading is on.
constexpr uint64_t kListingFirstLine = 2;

Listing make_listing(std::span<const BatchEntry> entries, std::span<const size_t> listed) {
  Listing out;
  out.text = fmt::format(
      "The results of {} calls of one batch, kept here because together with the batch's "
      "other results they were too large for a request. Each follows its line "
      "\"=== N/{} TOOL CALL-ID ===\".\n",
      listed.size(), listed.size());
  uint64_t line = kListingFirstLine;
  for (size_t n = 0; n < listed.size(); ++n) {
    const BatchEntry& e = entries[listed[n]];
    std::string part = fmt::format("=== {}/{} {} {} ===\n", n + 1, listed.size(), e.tool, e.call_id);
    part += e.text;
    if (!part.ends_with('\n')) part += '\n';
    const uint64_t count = listing_lines(e.text);
    out.lines.emplace_back(line, line + count - 1);
    line += count;
    out.text += part;
  }
  return out;
}

// Why the listing of `count` results could not be stored: the storage error, which
// names the file and the cause. Without the listing no request can hold the batch, so
// the turn ends with it rather than with a window that seems too small.
Error listing_not_stored(size_t count, const Error& cause) {
  return Error(cause.kind(),
               fmt::format("the listing of {} tool results that a request cannot hold together "
                           "was not stored: {}; continue the session once that is fixed",
                           count, cause.full()));
}

using ListedNotes = std::vector<std::optional<std::string>>;

// How the notes that list_results makes begin: the first one's, and each later one's.
constexpr std::string_view kFirstListedNoteStart =
    "[This batch's results were too large for a request together: ";
constexpr std::string_view kListedNoteStart = "[Read artifact://";

// Whether `text` is a note that list_results made to stand for a listed result: one line,
// far shorter than a share that shows a useful part of a result (a tool's output that
// only looks like one stays within that, however it begins).
bool is_listed_note(std::string_view text) {
  return text.size() < kSmallestUsefulShare &&
         (text.starts_with(kFirstListedNoteStart) || text.starts_with(kListedNoteStart)) &&
         text.ends_with(']') && text.find('\n') == std::string_view::npos;
}

// The note that stands for a result kept in the listing `id` of `count` results, at
// lines `first` to `last`; the first of them also says what the listing is.
std::string listed_note(bool first_of_them, size_t count, std::string_view id, uint64_t first,
                        uint64_t last) {
  if (!first_of_them) return fmt::format("{}{}:{}-{}]", kListedNoteStart, id, first, last);
  return fmt::format("{}{} of them, this one first, are kept in artifact://{}, each after its "
                     "line \"=== N/{} TOOL CALL-ID ===\". Read it part by part; this result: "
                     "Read artifact://{}:{}-{}]",
                     kFirstListedNoteStart, count, id, count, id, first, last);
}

// The tool that the artifact of the listing of `listed` is named for: theirs when they
// are of one tool.
std::string_view listing_tool(std::span<const BatchEntry> entries, std::span<const size_t> listed) {
  const bool one_tool = std::all_of(listed.begin(), listed.end(), [&](size_t i) {
    return entries[i].tool == entries[listed.front()].tool;
  });
  return one_tool ? entries[listed.front()].tool : "results";
}

// The notes that stand for the results of a batch that `ways` lists (share_batch): the
// listing of them kept as one artifact that each note names with its lines, so that the
// model reads it part by part. None when nothing is listed. With `record` (the session's
// window_cuts), the listing of the same results is stored once, however often it is
// asked for (the fitter's requests). The first note says what the listing is; in
// `artifact`, the artifact made, when one was. Fails when the listing cannot be stored
// (listing_not_stored): the results then stay as they are.
Result<ListedNotes> list_results(runtime::SessionContext& session,
                                 std::span<const BatchEntry> entries,
                                 std::span<const ResultShare> ways, session::WindowCuts* record,
                                 std::optional<tools::ArtifactRef>& artifact) {
  ListedNotes notes(entries.size());
  std::vector<size_t> listed;
  for (size_t i = 0; i < ways.size(); ++i) {
    if (ways[i].way == ResultShare::Way::listed) listed.push_back(i);
  }
  if (listed.empty() || !session.artifacts) return notes;
  const Listing listing = make_listing(entries, listed);
  const std::string_view tool = listing_tool(entries, listed);
  const std::string key = session::WindowCuts::key("listing", listing.text);
  std::optional<std::string> id = record ? record->find(key) : std::nullopt;
  if (!id) {
    tools::SpilledText kept =
        tools::spill_to_artifact(tool, listing.text, 0, *session.artifacts, file_ops(session));
    if (kept.storage_failure) return fail(listing_not_stored(listed.size(), *kept.storage_failure));
    if (kept.artifacts.empty()) return notes;
    id = kept.artifacts.front().id;
    artifact = std::move(kept.artifacts.front());
    if (record) record->keep(key, *id);
  }
  for (size_t n = 0; n < listed.size(); ++n) {
    const auto [first, last] = listing.lines[n];
    notes[listed[n]] = listed_note(n == 0, listed.size(), *id, first, last);
  }
  return notes;
}

}  // namespace

uint64_t window_margin(uint64_t window) {
  return window <= kSmallestServerWindow ? window / 32 : 0;
}

uint64_t request_envelope_tokens(const config::AgentConfig& config) {
  const llm::OpenAiCompatibleSettings provider = llm::provider_settings_from_config(config);
  // The body with no message and no tool, its output limit of the most digits one has.
  const Result<std::string> body = llm::build_chat_request_body(
      config.model, std::span<const Json>(), std::span<const Json>(), "",
      std::numeric_limits<int32_t>::max(), provider.request_options, nullptr, provider.extra_body);
  if (!body) return 0;
  // Less the messages' "[]", which the estimate counts; with the tools' member, and the
  // choice of tool that comes with them.
  uint64_t bytes = body->size() - std::min<size_t>(body->size(), 2) + R"(,"tools":)"sv.size();
  if (provider.tool_choice) bytes += R"(,"tool_choice":)"sv.size() + provider.tool_choice->dump().size();
  return base::tokens_for_bytes(bytes);
}

std::optional<uint64_t> request_input_budget(const config::AgentConfig& config) {
  if (config.max_context == 0) return std::nullopt;
  const uint64_t held = llm::held_for_answer(config) + window_margin(config.max_context) +
                        request_envelope_tokens(config);
  return config.max_context > held ? config.max_context - held : 0;
}

uint64_t server_window_input_budget(const config::AgentConfig& config, uint64_t window) {
  const uint64_t held = llm::answer_share(config, window) + window_margin(window);
  return window - std::min(held, window);
}

uint64_t learned_server_window(const runtime::SessionContext& session) {
  const uint64_t window = session.server_window ? session.server_window->tokens() : 0;
  return window == 0 ? 0 : std::max(window, kSmallestScaledWindow);
}

std::optional<uint64_t> session_input_budget(const runtime::SessionContext& session,
                                             const config::AgentConfig& config) {
  const std::optional<uint64_t> configured = request_input_budget(config);
  const uint64_t window = learned_server_window(session);
  if (!configured || window == 0) return configured;
  return std::min(*configured, server_window_input_budget(config, window));
}

std::optional<uint64_t> compaction_input_budget(const runtime::SessionContext& session,
                                                const config::AgentConfig& config) {
  const uint64_t window = learned_server_window(session);
  if (config.max_context == 0 && window != 0) return server_window_input_budget(config, window);
  return session_input_budget(session, config);
}

uint64_t refused_window(std::string_view text, const RefusedRequest& refused,
                        uint64_t accepted) {
  const std::optional<uint64_t> stated = llm::stated_context_window(text);
  if (!stated) {
    // Nothing stated (or a number cut off): the refused request did not fit, but one the
    // server accepted did.
    const uint64_t window = std::max(refused.estimate, accepted);
    return window == 0 ? 0 : std::max(window, kSmallestServerWindow);
  }
  const std::optional<llm::StatedRequestCount> count = llm::stated_request_count(text);
  const uint64_t output = refused.output != 0 ? refused.output : count ? count->completion : 0;
  const uint64_t window = std::max(*stated, kSmallestServerWindow);
  // The server's count of the messages: its own where the refusal gives it, the whole
  // count it says was requested less the output limit asked for (or alone when it is no
  // larger than that limit: then it counted the messages alone).
  std::optional<uint64_t> counted;
  if (count) {
    counted = count->messages;
  } else if (const std::optional<uint64_t> total = llm::stated_requested_tokens(text)) {
    counted = *total > refused.output ? *total - refused.output : *total;
  }
  const uint64_t sent = refused.estimate + output;
  if (refused.estimate != 0 && sent <= *stated) {
    if (!counted) {
      // The window alone, for a request built within it: the server counted the
      // request's messages as at least the window less the output limit asked for.
      counted = *stated - output;
    } else if (*counted <= refused.estimate) {
      // A count within the window it states, refused all the same (a server counting
      // otherwise, or stating nonsense): the refused request stands for the window.
      return std::max(refused.estimate, kSmallestServerWindow);
    }
  }
  if (!counted || *counted <= refused.estimate || refused.estimate == 0) return window;
  // Counting more than the estimate: the window in the estimate's measure is smaller by
  // as much, down to the floor of a tokenizer counting twice the estimate.
  const long double scaled = static_cast<long double>(window) *
                             static_cast<long double>(refused.estimate) /
                             static_cast<long double>(*counted);
  return std::max(static_cast<uint64_t>(scaled), kSmallestScaledWindow);
}

namespace {

// The smallest window whose input budget under `config` holds the largest request the
// server accepted in this run; 0 while none was.
uint64_t window_holding_accepted(const session::LearnedWindow& learned,
                                 const config::AgentConfig& config) {
  uint64_t holding = learned.accepted();
  if (holding != 0) {
    while (server_window_input_budget(config, holding) < learned.accepted()) {
      holding += std::max<uint64_t>(holding / 64, 1);
    }
  }
  return holding;
}

}  // namespace

uint64_t window_counting_more(uint64_t window, const RefusedRequest& refused) {
  const uint64_t sent = refused.estimate + refused.output;
  if (refused.estimate == 0 || sent > window) return window;
  // The server counted the input as more than the window less the output limit asked
  // for: the window in the estimate's measure is smaller by that much, and smaller than
  // the whole refused request (which that measure leaves equal to a window it filled).
  const long double scaled = static_cast<long double>(window) *
                             static_cast<long double>(refused.estimate) /
                             static_cast<long double>(window - refused.output);
  const uint64_t shown = std::min(static_cast<uint64_t>(scaled), sent - 1);
  return std::max(shown, kSmallestScaledWindow);
}

bool note_window_counting_more(runtime::SessionContext& session, const config::AgentConfig& config,
                               uint64_t window, bool learned, bool kept,
                               const RefusedRequest& refused) {
  if (!session.server_window || window == 0) return false;
  if (!learned &&
      refused_window("", refused, window_holding_accepted(*session.server_window, config)) <
          window) {
    return false;
  }
  const uint64_t shown = window_counting_more(window, refused);
  if (shown >= window) return false;
  if (kept) {
    session.server_window->lower_unconfirmed(shown);
  } else {
    session.server_window->guess(shown);
  }
  return true;
}

bool note_server_window(runtime::SessionContext& session, const config::AgentConfig& config,
                        std::string_view text, const RefusedRequest& refused, bool summary) {
  if (!session.server_window) return false;
  // The smallest window whose input budget holds the largest request accepted.
  const uint64_t holding = window_holding_accepted(*session.server_window, config);
  const uint64_t window = refused_window(text, refused, holding);
  // A window the refusal does not state is a guess for this run's requests: stored, it
  // would hold for the session's later runs and be named in the advice as the server's.
  const std::optional<uint64_t> stated = llm::stated_context_window(text);
  if (!stated) return session.server_window->guess(window);
  if (!summary) return session.server_window->lower(window);
  // A summary request's refusal is kept as the window it states and no smaller: what its
  // count shows of a server counting more holds for the summary's retry, this run's.
  const uint64_t before = session.server_window->tokens();
  session.server_window->lower(std::max(*stated, kSmallestServerWindow));
  session.server_window->guess(window);
  return session.server_window->tokens() != before;
}

namespace {

// What shrinks the fixed part of every request when no instruction file is the cause.
constexpr std::string_view kFewerTools =
    "offer fewer tools (--enabled-tools with their names, comma-separated, or none; or "
    "enabled_tools in [tools])";

// The system prompt and tool definitions of the session's requests, as estimated: both
// together and the tool definitions' part; none before the session built them.
struct FixedPart {
  uint64_t tokens = 0;
  uint64_t tool_tokens = 0;
};

std::shared_ptr<const PrefixRecord> prefix_record(runtime::SessionContext& session) {
  std::lock_guard lock(session.prefix_cache.mu);
  return session.prefix_cache.record;
}

std::optional<FixedPart> fixed_part(runtime::SessionContext& session) {
  const std::shared_ptr<const PrefixRecord> prefix = prefix_record(session);
  if (!prefix) return std::nullopt;
  const std::span<const session::MessageRef> none;
  auto whole = llm::estimate_request_tokens(none, prefix->system_prompt, prefix->tools);
  auto prompt = llm::estimate_request_tokens(none, prefix->system_prompt, llm::ToolDefinitions());
  if (!whole || !prompt) return std::nullopt;
  return FixedPart{*whole, *whole > *prompt ? *whole - *prompt : 0};
}

}  // namespace

std::optional<uint64_t> fixed_request_tokens(runtime::SessionContext& session) {
  const std::shared_ptr<const PrefixRecord> prefix = prefix_record(session);
  if (!prefix) return std::nullopt;
  auto estimate = llm::estimate_request_tokens(std::span<const session::MessageRef>(),
                                               prefix->system_prompt, prefix->tools);
  if (!estimate) return std::nullopt;
  return *estimate;
}

Error server_window_error(runtime::SessionContext& session, const config::AgentConfig& config,
                          Error refusal, const RefusedRequest& refused) {
  if (config.max_context == 0) return refusal;
  // The window to name: the one the server stated where it is below the smallest window
  // a session keeps (a request built within that floor is refused again), else the one
  // the session learned, which is the stated one in the estimate's measure.
  // A window guessed from a refusal that states none is not one the server showed, and
  // one stated below a request the server accepted is a number cut or wrong.
  const uint64_t shown = session.server_window ? session.server_window->shown() : 0;
  const uint64_t accepted = session.server_window ? session.server_window->accepted() : 0;
  uint64_t window = shown == 0 ? 0 : std::max(shown, kSmallestScaledWindow);
  if (const std::optional<uint64_t> stated = llm::stated_context_window(refusal.message());
      stated && *stated != 0 && *stated >= accepted && (window == 0 || *stated < window)) {
    window = *stated;
  }
  // A window whose budget holds the refused request as it was built: named, the next run
  // would build and send it again. Where the server showed no smaller window than
  // `max_context` for a request built within it, it counts more than the estimate by an
  // amount it did not show: only a `max_context` below the refused request is sure to
  // change it.
  const uint64_t sent = refused.estimate + refused.output;
  const bool holds_refused =
      window != 0 && refused.estimate != 0 &&
      server_window_input_budget(config, window) >= refused.estimate;
  const bool below_refused = refused.estimate != 0 && sent <= config.max_context &&
                             (window == 0 || window >= config.max_context || holds_refused);
  if (below_refused) {
    window = sent > 1 ? sent - 1 : 1;
  } else if (window == 0) {
    return std::move(refusal).context(fmt::format(
        "the server's context window is smaller than max_context ({}); lower max_context",
        config.max_context));
  }
  // The settings within that window, as the settings check settles them for a
  // `max_context` alone: each budget within its share of it, the kept tail within what
  // the system prompt and the tool definitions leave (as the compaction keeps it).
  config::AgentConfig lowered = config;
  lowered.max_context = std::min(window, config.max_context);
  const config::ContextBudgets now{config.context_reserve_tokens,
                                   config.context_compact_tail_tokens,
                                   config.context_compact_max_output_tokens};
  const auto lowering = [&](const config::ContextBudgets& within) {
    std::vector<std::string> changes;
    if (window < config.max_context) changes.push_back(fmt::format("max_context to {}", window));
    for (const config::BudgetChange& change : config::budget_changes(now, within)) {
      changes.push_back(fmt::format("{} to {}", change.name, change.to));
    }
    return config::sentence_list(changes);
  };
  const config::ContextBudgets shares =
      config::budgets_within(lowered.max_context, config.max_tokens, now);
  lowered.context_reserve_tokens = shares.context_reserve_tokens;
  lowered.context_compact_max_output_tokens = shares.context_compact_max_output_tokens;

  // First of all: a system prompt and tool definitions that alone fill what a request may
  // hold within the window named leave no setting that helps, only fewer tools or a
  // larger window (the tail with fewer tools is the one without them: what they take then
  // is not known here). Any other advice, written in, would end the next run at once.
  const uint64_t budget = *request_input_budget(lowered);
  const std::optional<FixedPart> fixed = fixed_part(session);
  if (fixed && fixed->tokens > budget) {
    const std::string lower = lowering(shares);
    const std::string within =
        below_refused
            ? fmt::format("a max_context below the {} tokens of the request the server refused",
                          sent)
            : fmt::format("the server's context window of {} tokens", window);
    return std::move(refusal).context(fmt::format(
        "the system prompt and tool definitions alone take an estimated {} tokens ({} of them "
        "the tool definitions), more than the {} a request may hold within {}: {} or use a "
        "server with a larger window{}",
        fixed->tokens, fixed->tool_tokens, budget, within, kFewerTools,
        lower.empty() ? std::string() : fmt::format("; with fewer tools, lower {}", lower)));
  }
  if (below_refused) {
    return std::move(refusal).context(fmt::format(
        "the model server refused a request of an estimated {} tokens, with {} more asked for "
        "the answer, within max_context ({}), and showed no smaller window: it counts more "
        "tokens than this program estimates; lower max_context below {}",
        refused.estimate, refused.output, config.max_context, sent));
  }
  const std::string lower = lowering(config::budgets_within(
      lowered.max_context, config.max_tokens, now, {},
      fixed ? std::optional<uint64_t>(fixed->tokens) : std::nullopt));
  if (lower.empty()) {
    return std::move(refusal).context(fmt::format(
        "the server's context window is smaller than max_context ({}); lower max_context",
        config.max_context));
  }
  return std::move(refusal).context(fmt::format(
      "the server's context window is smaller than max_context ({}); lower {}", config.max_context,
      lower));
}

Error refusal_in_other_words(const config::AgentConfig& config, Error error,
                             const RefusedRequest& refused) {
  const std::string_view message = error.message();
  const bool refusal = message.starts_with("HTTP 400:") || message.starts_with("HTTP 422:");
  if (!refusal || refused.estimate <= kSmallestScaledWindow ||
      llm::is_context_overflow_error(message)) {
    return error;
  }
  const std::string now =
      config.max_context == 0 ? std::string("none set") : fmt::format("now {}", config.max_context);
  // The server's own text first, as it is shown without this line.
  std::string shown = fmt::format(
      "{}\nif the model server refused the request (an estimated {} tokens, with {} more asked "
      "for the answer) as more than its context window, set max_context ({}) to that window",
      message, refused.estimate, refused.output, now);
  return std::move(error).context(std::move(shown));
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

std::vector<ResultShare> share_batch(std::span<const uint64_t> sizes, uint64_t total) {
  const std::vector<uint64_t> shares = share_bytes(sizes, total);
  std::vector<ResultShare> ways(sizes.size());
  std::vector<bool> no_useful_cut(sizes.size(), false);
  // What the results that keep their place take: those within their share, and the cuts.
  uint64_t placed = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] <= shares[i]) {
      placed += sizes[i];
    } else if (shares[i] >= kSmallestUsefulShare) {
      ways[i] = {ResultShare::Way::cut, shares[i]};
      placed += shares[i];
    } else {
      no_useful_cut[i] = true;
    }
  }
  // The others are shown whole in order, each that fits what is left; one that does not
  // is listed (but for one no larger than its note), and takes no room from those after
  // it: a result larger than the whole batch may take hides none of the others.
  uint64_t left = total > placed ? total - placed : 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!no_useful_cut[i]) continue;
    if (sizes[i] <= left) {
      left -= sizes[i];
    } else if (sizes[i] > kListedNoteBytes) {
      ways[i].way = ResultShare::Way::listed;
    }
  }
  return ways;
}

tools::SpilledText cut_within(runtime::SessionContext& session, std::string_view tool,
                              std::string_view text, uint64_t bytes, bool cut_before) {
  if (text.size() <= bytes || text.size() <= tools::kSmallestCutBytes) {
    return {std::string(text), {}};
  }
  if (const std::optional<std::string> artifact =
          cut_before ? tools::noted_artifact(text) : std::nullopt) {
    // Already cut to an artifact that holds the whole text: cut further, and keep the
    // reference to it.
    const std::string note = tools::artifact_note(*artifact);
    const uint64_t room = bytes > note.size() ? bytes - note.size() : 0;
    std::string cut = tools::truncate_head_tail(text, room);
    if (cut.find(note) == std::string::npos) cut += note;
    return {std::move(cut), {}};
  }
  if (!session.artifacts) return {tools::truncate_head_tail(text, bytes), {}};
  return tools::spill_to_artifact(tool, text, bytes, *session.artifacts, file_ops(session));
}

bool prompt_fits_input_budget(const runtime::SessionContext& session,
                              const config::AgentConfig& config, std::string_view prompt) {
  const std::optional<uint64_t> budget = session_input_budget(session, config);
  return !budget || base::tokens_for_bytes(prompt.size()) <= *budget;
}

Result<std::string> fit_user_prompt(runtime::SessionContext& session,
                                    const config::AgentConfig& config, std::string_view prompt) {
  if (prompt_fits_input_budget(session, config, prompt)) return std::string(prompt);
  const std::optional<uint64_t> budget = session_input_budget(session, config);
  if (!session.artifacts) return fail(prompt_not_kept(prompt.size(), *budget, "no artifact store"));
  tools::SpilledText spilled =
      cut_within(session, "prompt", prompt, quarter_budget_bytes(*budget), false);
  if (spilled.storage_failure) {
    return fail(prompt_not_kept(prompt.size(), *budget, spilled.storage_failure->full()));
  }
  return std::move(spilled.text);
}

namespace {

// Makes results that `ways` lists whole where the request that carries them, after
// `conversation`, has room (defined with the measures of an answer's calls below).
void fill_room(runtime::SessionContext& session, uint64_t budget,
               const session::MessageList& conversation, std::span<const BatchEntry> entries,
               std::vector<ResultShare>& ways);

}  // namespace

Status share_result_budget(runtime::SessionContext& session, const config::AgentConfig& config,
                           std::span<tools::ToolResult> results) {
  // A result its tool could not keep whole as an artifact ends the turn as a cut here
  // that cannot be kept does.
  std::optional<Error> cut_failure;
  for (const tools::ToolResult& r : results) {
    if (!r.storage_failure) continue;
    cut_failure = result_not_kept(r.name, r.content.size(), *r.storage_failure);
    break;
  }
  const std::optional<uint64_t> budget = session_input_budget(session, config);
  if (!budget || results.empty()) {
    if (cut_failure) return fail(std::move(*cut_failure));
    return {};
  }
  std::vector<uint64_t> sizes;
  sizes.reserve(results.size());
  for (const tools::ToolResult& r : results) sizes.push_back(r.content.size());
  std::vector<ResultShare> ways = share_batch(sizes, quarter_budget_bytes(*budget));
  std::vector<BatchEntry> entries;
  entries.reserve(results.size());
  for (const tools::ToolResult& r : results) entries.push_back({r.tool_use_id, r.name, r.content});
  if (std::any_of(ways.begin(), ways.end(),
                  [](const ResultShare& w) { return w.way == ResultShare::Way::listed; })) {
    if (Result<session::MessageList> conversation = load_active_conversation(session)) {
      fill_room(session, *budget, *conversation, entries, ways);
    }
  }
  // The listing is made from the results as the tools gave them, before any is cut.
  // Where it cannot be stored, the results it would hold stay whole.
  std::optional<tools::ArtifactRef> listing;
  Result<ListedNotes> notes = list_results(session, entries, ways, nullptr, listing);
  bool named = false;
  for (size_t i = 0; i < results.size(); ++i) {
    tools::ToolResult& r = results[i];
    if (notes && (*notes)[i]) {
      r.content = std::move(*(*notes)[i]);
      if (listing && !named) r.artifacts.push_back(*listing);
      named = true;
      continue;
    }
    if (ways[i].way != ResultShare::Way::cut) continue;
    // A result its tool already cut names one of its own artifacts.
    const std::optional<std::string> noted = tools::noted_artifact(r.content);
    const bool cut_before =
        noted && std::any_of(r.artifacts.begin(), r.artifacts.end(),
                             [&](const tools::ArtifactRef& a) { return a.id == *noted; });
    tools::SpilledText cut = cut_within(session, r.name, r.content, ways[i].bytes, cut_before);
    if (cut.storage_failure) {
      // No artifact holds the whole result: it stays whole, and the first such failure
      // ends the turn once the batch is stored.
      if (!cut_failure) cut_failure = result_not_kept(r.name, r.content.size(), *cut.storage_failure);
      continue;
    }
    r.content = std::move(cut.text);
    for (tools::ArtifactRef& a : cut.artifacts) r.artifacts.push_back(std::move(a));
  }
  if (!notes) return fail(std::move(notes.error()));
  if (cut_failure) return fail(std::move(*cut_failure));
  return {};
}

namespace {

std::string member_text(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tool_result parts of `m` whose content is a text, in order.
template <class J>
std::vector<J*> text_result_parts(J& m) {
  std::vector<J*> out;
  if (!m.is_object()) return out;
  const auto content = m.find("content");
  if (content == m.end() || !content->is_array()) return out;
  for (J& part : *content) {
    if (!part.is_object() || member_text(part, "type") != "tool_result") continue;
    const auto text = part.find("content");
    if (text != part.end() && text->is_string()) out.push_back(&part);
  }
  return out;
}

}  // namespace

namespace {

// The results `ways` lists of `message`, whose texts share `limit` bytes, made whole where
// the request after `conversation` has room within `budget` (MessageFitter::fit).
void fill_listed(runtime::SessionContext& session, uint64_t budget, const Json& message,
                 uint64_t limit, std::span<const BatchEntry> entries,
                 const session::MessageList* conversation, std::vector<ResultShare>& ways) {
  // How many of the listed results are sent whole, decided once for the message (while
  // it ends the request, by the room that request has), so that every later request
  // sends it as the first one did and names the same listing.
  const std::string key = session::WindowCuts::key("room", message.dump(), limit);
  size_t whole = 0;
  if (const std::optional<std::string> kept = session.window_cuts.find(key)) {
    whole = static_cast<size_t>(std::stoull(*kept));
  } else {
    if (conversation == nullptr) return;
    const std::vector<ResultShare> shared = ways;
    fill_room(session, budget, *conversation, entries, ways);
    for (size_t i = 0; i < ways.size(); ++i) whole += ways[i] != shared[i];
    session.window_cuts.keep(key, std::to_string(whole));
    return;
  }
  for (size_t i = 0; i < ways.size() && whole != 0; ++i) {
    if (ways[i].way != ResultShare::Way::listed) continue;
    ways[i] = {ResultShare::Way::whole, 0};
    --whole;
  }
}

}  // namespace

MessageFitter::MessageFitter(runtime::SessionContext& session, uint64_t budget)
    : session_(session), budget_(budget), quarter_bytes_(quarter_budget_bytes(budget)) {}

bool MessageFitter::cut_to_own_artifact(std::string_view text) const {
  const std::optional<std::string> id = tools::noted_artifact(text);
  if (!id || !session_.artifacts) return false;
  Result<tools::ArtifactRecord> record =
      tools::find_artifact(*session_.artifacts, file_ops(session_), *id);
  if (!record) return false;
  Result<std::string> whole = tools::read_artifact(*session_.artifacts, *record);
  if (!whole) return false;
  // A cut keeps the start of the text it was cut from.
  const size_t head = std::min({text.size(), whole->size(), kOwnArtifactHeadBytes});
  return head != 0 && text.substr(0, head) == std::string_view(*whole).substr(0, head);
}

std::string MessageFitter::cut(std::string_view tool, std::string_view text, uint64_t bytes) {
  const std::string key = session::WindowCuts::key("cut", text, bytes);
  if (std::optional<std::string> kept = session_.window_cuts.find(key)) return std::move(*kept);
  // A stored text over its share that this program cut when it was stored names the
  // artifact that keeps it whole; any other (a quoted note names nothing of it) is kept
  // whole as a new one.
  tools::SpilledText spilled = cut_within(session_, tool, text, bytes, cut_to_own_artifact(text));
  if (spilled.storage_failure) {
    // No artifact holds the whole text: it stays whole, and the failure ends the turn (a
    // later request, once the disk has room, cuts it again).
    if (!storage_failure_) {
      storage_failure_ = result_not_kept(tool, text.size(), *spilled.storage_failure);
    }
    return std::string(text);
  }
  session_.window_cuts.keep(key, spilled.text);
  return std::move(spilled.text);
}

MessageFitter::TextBytes MessageFitter::text_bytes(const Json& message) {
  TextBytes bytes;
  const auto add = [&bytes](const std::string& text) {
    bytes.raw += text.size();
    bytes.escaped += escaped_size(text);
  };
  if (!message.is_object()) return bytes;
  if (session::is_genuine_user_message(message)) {
    const auto content = message.find("content");
    if (content != message.end() && content->is_string()) add(content->get_ref<const std::string&>());
    return bytes;
  }
  for (const Json* r : text_result_parts(message)) add((*r)["content"].get_ref<const std::string&>());
  return bytes;
}

std::optional<Json> MessageFitter::fit(const Json& message, std::optional<uint64_t> bytes,
                                       const session::MessageList* conversation) {
  const uint64_t limit = bytes.value_or(quarter_bytes_);
  if (!message.is_object()) return std::nullopt;
  const auto content = message.find("content");
  if (content == message.end()) return std::nullopt;
  if (member_text(message, "role") == "assistant") {
    if (!content->is_array()) return std::nullopt;
    for (const Json& part : *content) {
      if (member_text(part, "type") == "tool_use") {
        tool_names_[member_text(part, "id")] = member_text(part, "name");
      }
    }
    return std::nullopt;
  }
  if (session::is_genuine_user_message(message)) {
    const std::string& text = content->get_ref<const std::string&>();
    if (text.size() <= limit) return std::nullopt;
    Json out = message;
    out["content"] = cut("prompt", text, limit);
    return out;
  }
  const std::vector<const Json*> results = text_result_parts(message);
  if (results.empty()) return std::nullopt;
  std::vector<uint64_t> sizes;
  sizes.reserve(results.size());
  for (const Json* r : results) {
    // A note that stood for a result listed when the batch was stored came on top of the
    // batch's bytes then, and is never listed again: it takes none of them now either,
    // so that a batch fitted once is left as it is.
    const std::string& text = (*r)["content"].get_ref<const std::string&>();
    sizes.push_back(is_listed_note(text) ? 0 : text.size());
  }
  std::vector<ResultShare> ways = share_batch(sizes, limit);
  std::vector<std::string> ids(results.size());
  std::vector<std::string> tools(results.size());
  std::vector<BatchEntry> entries;
  entries.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    ids[i] = member_text(*results[i], "tool_use_id");
    const auto name = tool_names_.find(ids[i]);
    if (name != tool_names_.end()) tools[i] = name->second;
    entries.push_back({ids[i], tools[i], results[i]->at("content").get_ref<const std::string&>()});
  }
  if (std::any_of(ways.begin(), ways.end(),
                  [](const ResultShare& w) { return w.way == ResultShare::Way::listed; })) {
    fill_listed(session_, budget_, message, limit, entries, conversation, ways);
  }
  // Where the listing cannot be stored, the results it would hold stay whole.
  std::optional<tools::ArtifactRef> listing;
  Result<ListedNotes> notes =
      list_results(session_, entries, ways, &session_.window_cuts, listing);
  if (!notes && !storage_failure_) storage_failure_ = notes.error();
  std::optional<Json> out;
  std::vector<Json*> parts;
  const auto edit = [&](size_t i) -> Json& {
    if (!out) {
      out = message;
      parts = text_result_parts(*out);
    }
    return *parts[i];
  };
  for (size_t i = 0; i < results.size(); ++i) {
    if (notes && (*notes)[i]) {
      edit(i)["content"] = std::move(*(*notes)[i]);
    } else if (ways[i].way == ResultShare::Way::cut) {
      edit(i)["content"] = cut(tools[i], entries[i].text, ways[i].bytes);
    }
  }
  return out;
}

namespace {

// `messages` fitted within `budget` (MessageFitter), the user's prompts left as they are
// unless `prompts`; whether any was cut. With `room` (the budget is the whole request's)
// the results of the last message, when it is one of results, fill the room the request
// has left (MessageFitter::fit).
Result<bool> fit_messages(runtime::SessionContext& session, uint64_t budget,
                          session::MessageList& messages, bool prompts, bool room) {
  MessageFitter fitter(session, budget);
  bool cut = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    session::MessageRef& m = messages[i];
    if (!prompts && session::is_genuine_user_message(m->value())) continue;
    std::optional<session::MessageList> before;
    if (room && i + 1 == messages.size()) before.emplace(messages.begin(), messages.begin() + i);
    if (std::optional<Json> fitted =
            fitter.fit(m->value(), std::nullopt, before ? &*before : nullptr)) {
      m = session::make_message(std::move(*fitted));
      cut = true;
    }
  }
  if (const std::optional<Error>& failure = fitter.storage_failure()) return fail(*failure);
  return cut;
}

// What the JSON escapes of a cut's marker and note may add to a text cut to its share.
constexpr uint64_t kCutEscapeBytes = 16;

// `messages`, estimated at `estimate` tokens with the system prompt and the tools, within
// `budget` tokens with the first of them that a request of `accepted` tokens held kept
// as they are, the texts after them sharing what is left (see fit_learned_window);
// nullopt when those texts cannot give up enough.
Result<std::optional<bool>> fit_after_accepted(runtime::SessionContext& session,
                                               uint64_t budget, session::MessageList& messages,
                                               uint64_t estimate, uint64_t accepted) {
  std::vector<uint64_t> costs;
  costs.reserve(messages.size());
  uint64_t all = 0;
  for (const session::MessageRef& m : messages) all += costs.emplace_back(m->value().dump().size());
  const uint64_t request = base::bytes_for_tokens(estimate);
  uint64_t held = request > all ? request - all : 0;  // the system prompt and the tools
  const uint64_t accepted_bytes = base::bytes_for_tokens(accepted);
  size_t first = 0;  // the first message past what the accepted request held
  while (first < messages.size() && held + costs[first] <= accepted_bytes) held += costs[first++];
  std::vector<uint64_t> sizes;
  sizes.reserve(messages.size() - first);
  uint64_t texts = 0;
  uint64_t escaped = 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const MessageFitter::TextBytes bytes = MessageFitter::text_bytes(messages[i]->value());
    texts += sizes.emplace_back(bytes.raw);
    escaped += bytes.escaped;
  }
  if (texts == 0) return std::optional<bool>();
  // The request is over by bytes as they are sent, escaped; the texts give up bytes as
  // they are, each escaped as much as the texts are on the whole.
  const long double ratio = static_cast<long double>(texts) / static_cast<long double>(escaped);
  const uint64_t over =
      static_cast<uint64_t>(static_cast<long double>(base::bytes_for_tokens(estimate - budget)) *
                            ratio) +
      1 + kCutEscapeBytes * static_cast<uint64_t>(sizes.size());
  if (over >= texts) return std::optional<bool>();
  const std::vector<uint64_t> shares = share_bytes(sizes, texts - over);
  MessageFitter fitter(session, budget);
  bool cut = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i]->value();
    if (i < first) {
      // Kept as it is; an answer tells the fitter which tool made each of its calls.
      if (member_text(m, "role") == "assistant") fitter.fit(m);
      continue;
    }
    if (std::optional<Json> fitted = fitter.fit(m, shares[i - first])) {
      messages[i] = session::make_message(std::move(*fitted));
      cut = true;
    }
  }
  if (const std::optional<Error>& failure = fitter.storage_failure()) return fail(*failure);
  return std::optional<bool>(cut);
}

}  // namespace

Result<bool> fit_learned_window(runtime::SessionContext& session,
                                const config::AgentConfig& config,
                                session::MessageList& messages, uint64_t estimate,
                                bool keep_accepted) {
  if (learned_server_window(session) == 0) return false;
  const std::optional<uint64_t> budget = compaction_input_budget(session, config);
  if (!budget || estimate <= *budget) return false;
  const uint64_t accepted = session.server_window->accepted();
  if (keep_accepted && accepted != 0 && accepted <= *budget) {
    Result<std::optional<bool>> kept =
        fit_after_accepted(session, *budget, messages, estimate, accepted);
    if (!kept) return fail(std::move(kept.error()));
    if (*kept) return **kept;
  }
  return fit_messages(session, *budget, messages, true, true);
}

Result<bool> fit_message_room(runtime::SessionContext& session,
                              const config::AgentConfig& config,
                              session::MessageList& messages) {
  const std::optional<uint64_t> budget = compaction_input_budget(session, config);
  if (!budget) return false;
  const uint64_t fixed = fixed_request_tokens(session).value_or(0);
  return fit_messages(session, *budget > fixed ? *budget - fixed : 1, messages, false, false);
}

namespace {

// The artifacts of left-out calls are named after this whatever their tools, so that no
// id of one is longer than kLongestLeftOutId.
constexpr std::string_view kLeftOutTool = "calls";
// "calls-" and more digits than the largest artifact number has: the id that the note of
// a request being measured names, before the artifact is made.
constexpr std::string_view kLongestLeftOutId = "calls-00000000000000000000";

// The last answer of a conversation that made tool calls.
struct LastBatch {
  size_t at = 0;                   // its index in the messages
  std::vector<const Json*> calls;  // its "tool_use" parts, in order
  // The positions of the calls with each id, in order: a model may give calls one id, or
  // none.
  std::unordered_map<std::string, std::vector<size_t>> positions;
};

std::optional<LastBatch> last_batch(const session::MessageList& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    const Json& m = messages[i]->value();
    if (member_text(m, "role") != "assistant") continue;
    const auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    LastBatch batch;
    batch.at = i;
    for (const Json& part : *content) {
      if (member_text(part, "type") != "tool_use") continue;
      batch.positions[member_text(part, "id")].push_back(batch.calls.size());
      batch.calls.push_back(&part);
    }
    if (!batch.calls.empty()) return batch;
  }
  return std::nullopt;
}

// The calls of a batch that the parts after it answer, read in order: the n-th
// "tool_result" with an id answers the n-th call with that id (one past the last of them
// counts as the last), and a "tool_attachment" the call of the result before it with
// its id. Each call shown thus keeps one result, however the model named the calls.
class AnsweredCalls {
 public:
  explicit AnsweredCalls(const LastBatch& batch) : batch_(batch) {}

  // The position of the call that `part` answers, when it is a result or an attachment
  // of one of the batch's calls.
  std::optional<size_t> of(const Json& part) {
    const std::string type = member_text(part, "type");
    const bool result = type == "tool_result";
    if (!result && type != "tool_attachment") return std::nullopt;
    std::string id = member_text(part, "tool_use_id");
    const auto it = batch_.positions.find(id);
    if (it == batch_.positions.end()) return std::nullopt;
    const std::vector<size_t>& calls = it->second;
    size_t& results = results_[std::move(id)];
    if (result) ++results;
    return calls[std::min(results == 0 ? 0 : results - 1, calls.size() - 1)];
  }

 private:
  const LastBatch& batch_;
  std::unordered_map<std::string, size_t> results_;  // the results read, by id
};

// `message` with `content` in place of its own.
Json with_content(const Json& message, Json content) {
  Json out = Json::object();
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (it.key() != "content") out[it.key()] = it.value();
  }
  out["content"] = std::move(content);
  return out;
}

std::string left_out_note(size_t count, std::string_view artifact, size_t total) {
  return fmt::format(
      "[{} further calls of this answer and their results are left out of this request to fit "
      "the context window; all of them were answered: artifact://{} holds each call and its "
      "result as the conversation keeps it, after its line \"=== N/{} TOOL CALL-ID ===\" (a "
      "result kept elsewhere names where: the lines of a listing, or the artifact that holds "
      "it whole); read it part by part rather than making the calls again]",
      count, artifact, total);
}

// `messages` with the answer of `batch` cut to its first `kept` calls, the results of the
// others left out of the messages after it (with the parts that follow each, an image's
// label and attachment; a message left with no part goes), and `note` ending the last
// result shown (or following it, when that is no text). Nullopt when no result of a call
// shown is left.
std::optional<session::MessageList> keep_first_calls(const session::MessageList& messages,
                                                     const LastBatch& batch, size_t kept,
                                                     std::string_view note) {
  const Json& answer = messages[batch.at]->value();
  Json calls = Json::array();
  size_t seen = 0;
  for (const Json& part : answer.at("content")) {
    if (member_text(part, "type") == "tool_use" && seen++ >= kept) continue;
    calls.push_back(part);
  }
  std::vector<std::optional<Json>> edits(messages.size());
  std::vector<bool> gone(messages.size(), false);
  std::optional<std::pair<size_t, size_t>> last;  // the last result shown: message, part
  AnsweredCalls answered(batch);
  for (size_t i = batch.at + 1; i < messages.size(); ++i) {
    const Json& m = messages[i]->value();
    if (!m.is_object()) continue;
    const auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    Json parts = Json::array();
    bool dropping = false;
    bool dropped = false;
    for (const Json& part : *content) {
      const std::optional<size_t> call = answered.of(part);
      if (call) {
        dropping = *call >= kept;
      } else if (member_text(part, "type") != "text") {
        dropping = false;
      }
      if (dropping) {
        dropped = true;
        continue;
      }
      if (call && member_text(part, "type") == "tool_result") last.emplace(i, parts.size());
      parts.push_back(part);
    }
    if (!dropped) continue;
    gone[i] = parts.empty();
    edits[i] = with_content(m, std::move(parts));
  }
  if (!last) return std::nullopt;
  const auto [at, index] = *last;
  if (!edits[at]) edits[at] = messages[at]->value();
  Json& parts = (*edits[at])["content"];
  const auto text = parts[index].find("content");
  if (text != parts[index].end() && text->is_string()) {
    *text = fmt::format("{}\n\n{}", text->get_ref<const std::string&>(), note);
  } else {
    // A result that is no text (a session file may hold one) is followed by the note.
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                 session::text_block(note));
  }

  session::MessageList out;
  out.reserve(messages.size());
  out.insert(out.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(batch.at));
  out.push_back(session::make_message(with_content(answer, std::move(calls))));
  for (size_t i = batch.at + 1; i < messages.size(); ++i) {
    if (gone[i]) continue;
    out.push_back(edits[i] ? session::make_message(std::move(*edits[i])) : messages[i]);
  }
  return out;
}

// The calls of `batch` from position `kept` on, each after its line
// "=== N/M TOOL CALL-ID ===" with its arguments, then its result after "--- result ---".
std::string left_out_text(const session::MessageList& messages, const LastBatch& batch,
                          size_t kept) {
  const size_t total = batch.calls.size();
  std::vector<const Json*> results(total, nullptr);
  AnsweredCalls answered(batch);
  for (size_t i = batch.at + 1; i < messages.size(); ++i) {
    const Json& m = messages[i]->value();
    const auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (const Json& part : *content) {
      const std::optional<size_t> call = answered.of(part);
      if (!call || *call < kept || results[*call] != nullptr) continue;
      const auto text = part.find("content");
      if (member_text(part, "type") == "tool_result" && text != part.end() && text->is_string()) {
        results[*call] = &*text;
      }
    }
  }
  std::string out = fmt::format(
      "Calls {} to {} of one answer of {} tool calls, with their results, kept for the requests "
      "that show only the first of them to fit the context window. Each call follows its line "
      "\"=== N/{} TOOL CALL-ID ===\" with its arguments; its result follows the line "
      "\"--- result ---\", as the conversation keeps it: a result that was too large for a "
      "request, or one of too many together, is a note naming where it is kept whole (\"[Read "
      "artifact://ID:FIRST-LAST]\", lines FIRST to LAST of a listing of results, or \"[Full "
      "output: artifact://ID]\" after its cut text).\n",
      kept + 1, total, total, total);
  for (size_t n = kept; n < total; ++n) {
    const Json& call = *batch.calls[n];
    out += fmt::format("=== {}/{} {} {} ===\n", n + 1, total, member_text(call, "name"),
                       member_text(call, "id"));
    const auto input = call.find("input");
    out += input == call.end() ? "{}"
                               : input->dump(-1, ' ', false, Json::error_handler_t::replace);
    out += "\n--- result ---\n";
    out += results[n] == nullptr ? "(no result)" : results[n]->get_ref<const std::string&>();
    if (!out.ends_with('\n')) out += '\n';
  }
  return out;
}

// The number the session's next artifact gets, 0 when not known: read from the index
// when no artifact was made yet (the listing is written next anyway).
uint64_t next_artifact_number(runtime::SessionContext& session) {
  if (!session.artifacts) return 0;
  const uint64_t next = session.artifacts->next_id.load(std::memory_order_acquire);
  if (next != 0 || !tools::next_artifact_id(*session.artifacts, file_ops(session))) return next;
  return session.artifacts->next_id.load(std::memory_order_acquire);
}

// An id no shorter than the one the next artifact of `tool` gets, where `next` is that
// artifact's number (0: not known): one digit more, for artifacts others make meanwhile.
std::string artifact_id_bound(uint64_t next, std::string_view tool) {
  const bool known = next != 0 && next <= tools::kMaxArtifactNumber / 10;
  return tools::make_artifact_id(tool, known ? next * 10 : tools::kMaxArtifactNumber);
}

void fill_room(runtime::SessionContext& session, uint64_t budget,
               const session::MessageList& conversation, std::span<const BatchEntry> results,
               std::vector<ResultShare>& ways) {
  std::vector<size_t> listed;
  for (size_t i = 0; i < ways.size(); ++i) {
    if (ways[i].way == ResultShare::Way::listed) listed.push_back(i);
  }
  const std::shared_ptr<const PrefixRecord> prefix = prefix_record(session);
  if (listed.empty() || !prefix) return;
  const std::span<const BatchEntry> entries = results;
  // The request with the batch's results, the first `whole` of those listed sent whole
  // and the others as the notes that will stand for them: the lines they will have in
  // the listing of them, in an artifact whose id is no shorter than the one it will get.
  const uint64_t next_artifact = next_artifact_number(session);
  const auto request = [&](size_t whole) {
    const std::span<const size_t> rest = std::span<const size_t>(listed).subspan(whole);
    const std::string id =
        rest.empty() ? std::string() : artifact_id_bound(next_artifact, listing_tool(entries, rest));
    std::vector<session::ToolResult> blocks(results.size());
    size_t made = 0;
    uint64_t line = kListingFirstLine;
    for (size_t i = 0; i < results.size(); ++i) {
      const BatchEntry& r = results[i];
      blocks[i].tool_use_id = std::string(r.call_id);
      if (ways[i].way == ResultShare::Way::cut) {
        blocks[i].content = std::string(r.text.substr(0, ways[i].bytes));
      } else if (ways[i].way == ResultShare::Way::listed && made++ >= whole) {
        const uint64_t last = line + listing_lines(r.text) - 1;
        blocks[i].content = listed_note(line == kListingFirstLine, rest.size(), id, line, last);
        line = last + 1;
      } else {
        blocks[i].content = std::string(r.text);
      }
    }
    session::MessageList messages = conversation;
    messages.push_back(session::make_message(session::build_tool_results_message(blocks)));
    return messages;
  };
  const auto within = [&](const session::MessageList& messages) {
    auto estimate = llm::estimate_request_tokens(messages, prefix->system_prompt, prefix->tools);
    return estimate && *estimate <= budget;
  };
  // The largest n in [from, count] for which `fits(n)` holds, `fits` holding up to some n
  // and not after it; none when it does not hold for `from`.
  const auto largest = [](size_t from, size_t count, const auto& fits) -> std::optional<size_t> {
    if (!fits(from)) return std::nullopt;
    size_t low = from;
    size_t high = count;
    while (low < high) {
      const size_t mid = low + (high - low + 1) / 2;
      if (fits(mid)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    return low;
  };
  size_t whole = 0;
  if (const std::optional<size_t> all_shown =
          largest(0, listed.size(), [&](size_t n) { return within(request(n)); })) {
    // Every call fits with its result: those listed are sent whole in order while the
    // request still fits.
    whole = *all_shown;
  } else {
    // The request shows the first calls that fit (fit_last_batch): those are made whole
    // in order as far as the room holds them with their calls.
    const session::MessageList all_whole = request(listed.size());
    const std::optional<LastBatch> batch = last_batch(all_whole);
    if (!batch || batch->calls.size() != results.size()) return;
    const std::string note = left_out_note(results.size(), kLongestLeftOutId, results.size());
    const std::optional<size_t> shown = largest(1, results.size(), [&](size_t kept) {
      const std::optional<session::MessageList> cut = keep_first_calls(all_whole, *batch, kept, note);
      return cut && within(*cut);
    });
    if (!shown) return;
    whole = static_cast<size_t>(
        std::lower_bound(listed.begin(), listed.end(), *shown) - listed.begin());
  }
  for (size_t n = 0; n < whole; ++n) ways[listed[n]] = {ResultShare::Way::whole, 0};
}

}  // namespace

Result<std::optional<FittedBatch>> fit_last_batch(runtime::SessionContext& session,
                                                  const session::MessageList& messages,
                                                  uint64_t budget, const RequestMeasure& measure) {
  const std::optional<LastBatch> batch = last_batch(messages);
  if (!batch || batch->calls.size() < 2 || !session.artifacts) return std::nullopt;
  const size_t total = batch->calls.size();
  const std::string longest = left_out_note(total, kLongestLeftOutId, total);
  // Whether the request that shows the first `kept` calls is within the budget: measured
  // with a note no shorter than the one it will carry.
  const auto fits = [&](size_t kept) -> Result<bool> {
    const std::optional<session::MessageList> cut =
        keep_first_calls(messages, *batch, kept, longest);
    if (!cut) return false;
    Result<uint64_t> estimate = measure(*cut);
    if (!estimate) return fail(std::move(estimate.error()));
    return *estimate <= budget;
  };
  // The request grows with every call shown: the largest that fits is searched for.
  Result<bool> first = fits(1);
  if (!first) return fail(std::move(first.error()));
  if (!*first) return std::nullopt;
  size_t low = 1;
  size_t high = total - 1;
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    Result<bool> fit = fits(mid);
    if (!fit) return fail(std::move(fit.error()));
    if (*fit) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // The artifact holds every call after the first, whatever this request shows: the
  // requests of a conversation that grows after the answer show fewer of its calls, and
  // name the same artifact.
  const std::string text = left_out_text(messages, *batch, 1);
  const std::string key = session::WindowCuts::key("left-out", text);
  std::optional<std::string> id = session.window_cuts.find(key);
  if (!id) {
    tools::SpilledText kept =
        tools::spill_to_artifact(kLeftOutTool, text, 0, *session.artifacts, file_ops(session));
    if (kept.storage_failure) {
      // Without the artifact no request can show the answer: the turn ends with why.
      const uint64_t left = total - 1;
      return fail(Error(kept.storage_failure->kind(),
                        fmt::format("{} of one answer that a request cannot hold {} not stored: "
                                    "{}; continue the session once that is fixed",
                                    left == 1 ? "the call" : fmt::format("the {} calls", left),
                                    left == 1 ? "was" : "were", kept.storage_failure->full())));
    }
    if (kept.artifacts.empty()) return std::nullopt;
    id = kept.artifacts.front().id;
    session.window_cuts.keep(key, *id);
  }
  std::optional<session::MessageList> out =
      keep_first_calls(messages, *batch, low, left_out_note(total - low, *id, total));
  if (!out) return std::nullopt;
  return FittedBatch{std::move(*out), low, total - low, std::move(*id)};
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
    // Whether the budget is a server's window or the settings' (the advice after a
    // server's refusal written in, with every tool still offered), the same two ways out:
    // a larger max_context alone would only be refused by the server.
    return Error(fmt::format(
        "the system prompt and tool definitions alone exceed the request input budget: "
        "estimated {} tokens, limit {}; {} or use a server with a larger window",
        estimate, budget, kFewerTools));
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
