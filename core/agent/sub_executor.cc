/*
 * Runs one sub-agent from start to end on the calling thread: it makes a home directory under the
 * parent's session, starts an isolated session there, drives its turn loop and turns the ending
 * into a SubAgentResult. Both users follow the same two steps, preparing the home and then handing
 * it over to the timed run: the executor for batch jobs, and the replanner, which adds the answer
 * to the parent's conversation as evidence. Streamed deltas gather in the sub-agent's own UI sink
 * and serve as the answer when the turn does not complete. A watchdog thread enforces the time
 * limit by cancelling the sub-agent's token.
 */
#include "core/agent/sub_executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "core/agent/context.h"
#include "core/agent/engine_sink.h"
#include "core/agent/turn_services.h"
#include "core/base/redact.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/llm/models.h"
#include "core/prompt/inputs.h"
#include "core/runtime/session_init.h"
#include "core/session/conversation_store.h"
#include "core/session/fork.h"
#include "core/session/metadata.h"
#include "core/session/pairing.h"
#include "core/session/paths.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0777;  // before the umask

// The files a forked home must not take over from its parent: the sub-agent keeps its
// own event log, statistics, usage journal and metadata.
constexpr std::string_view kForkDroppedFiles[] = {"events.jsonl", "stats.json", "usage.jsonl",
                                                  "session.json"};

// The id becomes one directory name below "subagents". An id such as ".." or "a/b" would lead to
// another directory, and an empty one would name "subagents" itself.
bool is_plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

Status make_dir(const fs::path& dir, bool accept_existing) {
  if (::mkdir(dir.c_str(), kDirMode) == 0) return {};
  // Saved at once, because formatting the message may change errno.
  const int err = errno;
  // mkdir also reports EEXIST for a file or a symbolic link of that name, so a caller that accepts
  // an existing entry still has to check what it is.
  if (err == EEXIST && accept_existing) return {};
  return fail(Error::from_errno(fmt::format("failed to create directory {}", dir.string()), err));
}

// Copies the parent's session into `home` without the files the sub-agent keeps its own,
// and closes the tool calls the copy still has open (those of the batch that spawned
// the sub-agent) with kForkedCallNote, so that the sub-agent's start-up does not take
// them for calls an interruption cut off.
Status fork_into(runtime::SessionContext& parent, const fs::path& source, const fs::path& home) {
  std::shared_ptr<base::FileOps> ops = parent.file_ops ? parent.file_ops : base::real_file_ops();
  Status copied;
  if (parent.blocking_pool) {
    auto done = session::fork_session_dir_task(*parent.blocking_pool, ops, source, home).recv();
    // No value at all means the task gave no answer; a copy that failed arrives as an error inside
    // the value and is returned below.
    if (!done) return fail("background task failed");
    copied = std::move(*done);
  } else {
    copied = session::fork_session_dir(*ops, source, home);
  }
  if (!copied) return copied;
  // Used once the copy exists: a half-prepared home left behind would make a later attempt with
  // the same id fail as already existing. Errors of the removal are ignored so that the first
  // error is the one reported.
  auto remove_home = [&] {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  };
  for (std::string_view name : kForkDroppedFiles) {
    const fs::path file = home / name;
    // A missing file is fine, as the parent may not have written it. Any other error stops the
    // fork, since the sub-agent would otherwise continue the parent's file as its own.
    if (auto removed = ops->unlink(file.string()); !removed && !removed.error().is_not_found()) {
      remove_home();
      return removed;
    }
  }
  // Opened on the conversation file inside the copy, so the repair leaves the parent's own open
  // calls alone; their results are still to come.
  session::ConversationStore copy(
      session::session_file_set("", home, home).conversation_path.string(),
      parent.config.secrets, ops);
  if (auto closed = session::repair_tool_pairing(copy, kForkedCallNote); !closed) {
    remove_home();
    return closed;
  }
  return {};
}

// Divides the session state: id, home, UI sink and cancel token are the sub-agent's own, while
// endpoint, provider, interrupt flag and the like are taken from the parent.
runtime::SessionInitOptions sub_agent_init_options(config::AgentConfig config,
                                                   const std::string& id, const fs::path& home,
                                                   const runtime::SessionContext& parent,
                                                   std::shared_ptr<SubAgentUiSink> sink,
                                                   CancelToken cancel) {
  runtime::SessionInitOptions o;
  o.config = std::move(config);
  o.home = home;
  o.cwd = parent.cwd;
  o.session_id = id;
  o.origin_session_id = parent.origin_session_id;
  o.endpoint = parent.endpoint;
  o.custom_tools = parent.custom_tools;
  o.ui = std::move(sink);
  o.cancel = std::move(cancel);
  // The same flag as the parent's, so an interrupt of the parent reaches a running sub-agent
  // directly, besides the cancellation of its token.
  o.interrupt = parent.interrupt;
  o.provider = parent.provider;
  o.usage = parent.usage;
  // A server window learned anywhere in the run holds for all of it: the sub-agent keeps
  // within the one its parent knows, and what it learns holds for the parent too.
  o.server_window = parent.server_window;
  o.vfs = parent.vfs;
  o.launcher_check = parent.launcher_check;
  // Prompt inputs and resources are discovered afresh under the default policy: a host's
  // restricted choice (runtime-only skills, its own handlers) is the parent's alone.
  o.skill_discovery_policy = prompt::SkillDiscoveryPolicy::Defaults;
  o.host_prefix_object = parent.host_prefix_object;
  o.is_sub_agent = true;
  o.session_layout = session::SessionLayout::Isolated;
  o.blocking_pool = parent.blocking_pool;
  // Left alone when the parent has none, which keeps the default of the options instead of
  // overwriting it with null.
  if (parent.file_ops) o.file_ops = parent.file_ops;
  return o;
}

// A sub-agent's turn services: the session's own, without decisions (a sub-agent keeps
// no belief, so it never injects, rolls back, re-plans or hands over).
class SubAgentTurnServices final : public SessionTurnServices {
 public:
  Result<std::optional<TurnOutcome>> decide_after_batch(AgentContext&,
                                                        ReliabilityBelief*) override {
    return std::optional<TurnOutcome>();
  }
  double belief_value(const ReliabilityBelief*) const override { return 0; }
};

// Prefers what the sub-agent had already streamed to a general message. A run that timed out after
// streaming "Found two" gives that text, and the status alone tells that it was cut short.
std::string or_message(std::string sink_text, std::string message) {
  return sink_text.empty() ? std::move(message) : std::move(sink_text);
}

// Both fields are const and each run works on its own copy of the configuration, which lets
// several job threads share one executor.
class ConfigExecutor final : public SubAgentExecutor {
 public:
  ConfigExecutor(config::AgentConfig config, std::shared_ptr<tools::ImageReader> images)
      : config_(std::move(config)), images_(std::move(images)) {}

  SubAgentResult execute_ref(runtime::SessionContextRef parent, std::string id, std::string prompt,
                             bool fork, CancelToken cancel, CancelToken given_up) override {
    // Taken before the home is prepared, so the time spent copying a forked session counts against
    // the sub-agent's limit.
    const auto started = std::chrono::steady_clock::now();
    auto home = prepare_sub_agent_home(config_, std::move(id), parent, std::move(cancel), fork);
    // Lets go of this reference before the long run, so that a job that was given up does not keep
    // the parent session alive through it.
    parent.reset();
    if (!home) {
      SubAgentResult failed;
      failed.text = fmt::format("Failed to create sub-agent: {}", home.error().message());
      failed.status = SubAgentStatus::Failed;
      return failed;
    }
    // The home is built without this token, and the run reads it at its end to decide whether to
    // report to the parent.
    home->given_up = std::move(given_up);
    return run_sub_agent_with_timeout(std::move(*home), prompt, images_, started);
  }

 private:
  const config::AgentConfig config_;
  const std::shared_ptr<tools::ImageReader> images_;
};

}  // namespace

// Accepts a message of any shape: a missing or mistyped part leaves its field empty instead of
// throwing. Blocks of thinking "a", text "", text "b" and text "c" give thinking "a" and text "b".
SubAgentAnswer sub_agent_answer(const Json& message) {
  SubAgentAnswer answer;
  if (!message.is_object()) return answer;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return answer;
  // Empty texts count as not found: a later block of the kind is taken instead.
  auto take = [](const Json& block, const char* key, std::string& out) {
    const auto it = block.find(key);
    if (out.empty() && it != block.end() && it->is_string()) out = it->get<std::string>();
  };
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    if (*type == "thinking") {
      take(block, "thinking", answer.thinking);
    } else if (*type == "text") {
      take(block, "text", answer.text);
    }
  }
  return answer;
}

void SubAgentUiSink::on_thinking(std::string_view delta) {
  {
    std::lock_guard lock(thinking_mu_);
    thinking_.append(delta);
  }
  // Called after the lock is released, so a slow callback does not hold up a thread that takes the
  // text. The pointer may be null or point to an empty function. The number tells the kinds apart:
  // 0 for thinking, 1 for text.
  if (progress_ && *progress_) (*progress_)(label_, 0, delta);
}

void SubAgentUiSink::on_text(std::string_view delta) {
  {
    std::lock_guard lock(text_mu_);
    text_.append(delta);
  }
  if (progress_ && *progress_) (*progress_)(label_, 1, delta);
}

std::string SubAgentUiSink::take_thinking() {
  std::lock_guard lock(thinking_mu_);
  // The exchange leaves a defined empty string behind, so a second call returns nothing instead of
  // repeating the text.
  return std::exchange(thinking_, std::string());
}

std::string SubAgentUiSink::take_text() {
  std::lock_guard lock(text_mu_);
  return std::exchange(text_, std::string());
}

// Checks the id and the paths before it touches the disk, then makes the directories, then starts
// the session in them. The session needs its home in place, and a fork needs the copied
// conversation there before start-up reads it.
Result<SubAgentHome> prepare_sub_agent_home(config::AgentConfig config, std::string id,
                                            const runtime::SessionContextRef& parent,
                                            CancelToken cancel, bool fork) {
  if (!is_plain_component(id)) return failf("invalid sub-agent session id: {}", id);
  auto sink = std::make_shared<SubAgentUiSink>(id, parent->sub_agent_progress);
  ui::UiSinkRef parent_ui = parent->ui ? parent->ui : ui::null_ui_sink();

  const fs::path parent_dir = fs::path(parent->conversation.path()).parent_path();
  // A conversation path that is a bare file name has no parent part; the home would then end up
  // relative to the working directory.
  if (parent_dir.empty()) return fail("parent conversation has no session directory");
  const fs::path home = parent_dir / "subagents" / id;
  // Refuses to reuse a home, which would mix two sub-agents' files. Without a fork, mkdir below
  // refuses an existing directory once more, which covers one that appears in between.
  if (struct stat st{}; ::stat(home.c_str(), &st) == 0) {
    return failf("sub-agent home already exists: {}", home.string());
  }
  const fs::path subagents = home.parent_path();
  if (subagents.empty()) return fail("sub-agent home has no parent");
  // Jobs of one batch may get here at the same moment; whichever loses the race finds the
  // directory made and goes on.
  if (auto made = make_dir(subagents, /*accept_existing=*/true); !made)
    return fail(std::move(made.error()));
  struct stat st {};
  // lstat does not follow links: a symbolic link to a directory passes the EEXIST case above and
  // would pass stat too, and the homes would then be created wherever it points.
  if (::lstat(subagents.c_str(), &st) != 0) {
    return fail(
        Error::from_errno(fmt::format("failed to read metadata of {}", subagents.string()), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return failf("sub-agent directory is not a real directory: {}", subagents.string());
  }

  // The copy creates the home itself; without a fork the sub-agent starts in an empty one.
  if (fork) {
    if (auto copied = fork_into(*parent, parent_dir, home); !copied)
      return fail(std::move(copied.error()));
  } else if (auto made = make_dir(home, /*accept_existing=*/false); !made) {
    return fail(std::move(made.error()));
  }

  auto started = runtime::init_session(
      sub_agent_init_options(std::move(config), id, home, *parent, sink, std::move(cancel)));
  if (!started) return fail(std::move(started.error()));
  runtime::SessionContextRef context = std::move(started->context);
  base::FileOps& ops = context->file_ops ? *context->file_ops : *base::real_file_ops();
  const std::string title = fmt::format("Sub-agent {}", id);
  // A copied session.json was removed by the fork, so the metadata describes the sub-agent and not
  // its parent in both cases.
  auto meta = session::prepare_session_metadata(ops, context->paths, id, parent->cwd, std::nullopt,
                                                title, std::nullopt, timeutil::now_rfc3339(),
                                                context->config.secrets);
  if (!meta) return fail(std::move(meta.error()));

  return SubAgentHome{std::move(id), std::move(context), std::move(sink), std::move(parent_ui)};
}

Result<SubAgentTurn> drive_sub_agent_turn(const SubAgentHome& home, std::string_view prompt,
                                          TurnServices& services) {
  const config::AgentConfig& config = home.context->config;
  const llm::ResolvedModel model =
      llm::resolve_model_alias(llm::build_model_aliases(config.model_aliases), config.model);
  std::unique_ptr<AgentContext> ctx = derive_child_context(home.context, model);
  auto turn = run_turn_loop(*ctx, prompt, nullptr, services);
  if (!turn) return fail(std::move(turn.error()));

  SubAgentTurn out{.thinking = {}, .outcome = std::move(turn->outcome), .text = {}};
  // For the other endings thinking and text stay empty, and the caller falls back on the streamed
  // text.
  if (out.outcome.kind != TurnOutcome::Kind::Completed) return out;
  // Read from the conversation because the sink has gathered the deltas of the whole loop, text
  // before tool calls included, while the last message holds the final answer alone.
  auto last = home.context->conversation.last_message_with_role("assistant");
  if (!last) return fail(std::move(last.error()));
  if (*last) {
    SubAgentAnswer answer = sub_agent_answer(**last);
    out.thinking = std::move(answer.thinking);
    out.text = std::move(answer.text);
  }
  return out;
}

SubAgentResult run_sub_agent_with_timeout(
    SubAgentHome home, std::string_view prompt, std::shared_ptr<tools::ImageReader> images,
    std::optional<std::chrono::steady_clock::time_point> started) {
  // At least one second: a setting of 0 or below gives 1.
  const int32_t limit = std::max<int32_t>(home.context->config.sub_agent_timeout, 1);
  // Counted from the given start. With a limit of 30 seconds and 2 spent on preparing the home,
  // the turn has 28 left.
  const auto deadline =
      started.value_or(std::chrono::steady_clock::now()) + std::chrono::seconds(limit);

  // The turn runs on this thread; a watchdog cancels the sub-agent's token at the
  // limit, which ends the turn promptly (the token reaches every request and tool). The
  // watchdog ends with the turn, also when an exception escapes it (the job reports that).
  std::atomic<bool> timed_out{false};
  // Declared after the variables it refers to, so an exception leaving the turn destroys the
  // thread first, which stops and joins it while they still exist.
  std::jthread watchdog([&, token = home.context->cancel](std::stop_token stop) {
    const CancelToken finished;
    // A stop request cannot interrupt a wait on a cancel token by itself. The callback turns it
    // into a cancellation of the local token, which ends the wait at once and leaves the
    // sub-agent's token untouched.
    const std::stop_callback end_wait(stop, [finished] { finished.cancel(); });
    // The remaining time is negative when the preparation used up the limit; it is raised to zero,
    // and the token is cancelled straight away.
    if (!finished.wait_for(std::max(std::chrono::steady_clock::duration::zero(),
                                    deadline - std::chrono::steady_clock::now()))) {
      timed_out.store(true, std::memory_order_release);
      token.cancel();
    }
  });
  SubAgentTurnServices services;
  services.images = std::move(images);
  Result<SubAgentTurn> driven = drive_sub_agent_turn(home, prompt, services);
  watchdog.request_stop();
  // Joined before the flag is read, so its value is final. A limit reached just as the turn ends
  // still counts as timed out.
  watchdog.join();

  // The streamed answer as it came, which may end in the start of a key (a stream cut off,
  // a sub-agent stopped): masked as every answer is before it goes into the result, the
  // parent's terminal and the parent's session.
  const base::SecretMask& secrets = home.context->config.secrets;
  const std::string sink_thinking = secrets.mask_ended(home.sink->take_thinking());
  const std::string sink_text = secrets.mask_ended(home.sink->take_text());
  const session::Stats stats =
      home.context->stats ? home.context->stats->stats_snapshot() : session::Stats{};

  SubAgentResult r;
  r.thinking = sink_thinking;
  // Tested first, because the watchdog's cancellation makes the turn end as interrupted or with an
  // error, and the run would otherwise be reported as that.
  if (timed_out.load(std::memory_order_acquire)) {
    r.status = SubAgentStatus::TimedOut;
    r.text = or_message(sink_text, fmt::format("Sub-agent timed out after {}s.", limit));
  } else if (!driven) {
    r.status = SubAgentStatus::Failed;
    r.text = or_message(sink_text, fmt::format("Sub-agent failed: {}", driven.error().message()));
  } else {
    switch (driven->outcome.kind) {
      case TurnOutcome::Kind::Completed:
        r.status = SubAgentStatus::Ok;
        // The stored thinking replaces the streamed one just when there is some; a final message
        // with text alone keeps what was streamed before it.
        if (!driven->thinking.empty()) r.thinking = std::move(driven->thinking);
        r.text = driven->text.empty() ? sink_text : std::move(driven->text);
        break;
      // Time-outs were sorted out above, so what arrives here was stopped by a cancellation or an
      // interrupt from outside.
      case TurnOutcome::Kind::Interrupted:
        r.status = SubAgentStatus::Cancelled;
        r.text = or_message(sink_text, "Sub-agent interrupted.");
        break;
      case TurnOutcome::Kind::MaxTurnsExceeded:
        r.status = SubAgentStatus::Failed;
        r.text = or_message(sink_text,
                            "Sub-agent failed: sub-agent max_turns exhausted before end_turn");
        break;
      case TurnOutcome::Kind::Stopped:
        r.status = SubAgentStatus::Failed;
        r.text =
            or_message(sink_text, fmt::format("Sub-agent failed: {}", driven->outcome.message));
        break;
    }
  }
  // Filled in for every ending, since a run that failed or was stopped has used tokens as well.
  r.request_count = stats.agent_request_count;
  r.input_tokens = stats.total_input_tokens;
  r.output_tokens = stats.total_output_tokens;
  r.cache_read_tokens = stats.total_cache_read_tokens;
  r.cache_creation_tokens = stats.total_cache_creation_tokens;

  if (!home.given_up.is_cancelled()) {
    // Passes the streamed text, not the result's. A run that timed out in silence reports an empty
    // text here, while its result says "Sub-agent timed out after 30s." under a limit of 30.
    home.parent_ui->on_sub_agent_result(home.id, sub_agent_status_word(r.status), sink_thinking,
                                        sink_text, stats.total_input_tokens,
                                        stats.total_output_tokens);
  }
  return r;
}

std::shared_ptr<SubAgentExecutor> share_agent_config(config::AgentConfig config,
                                                     std::shared_ptr<tools::ImageReader> images) {
  return std::make_shared<ConfigExecutor>(std::move(config), std::move(images));
}

// Tries one replan for the decision state in ctx_. An untouched outcome means that no attempt was
// made; attempted without a plan means the caller has to fall back on something else. Errors are
// returned just for failed logging or appending, not for a sub-agent that fails.
Result<ReplanOutcome> SessionReplanner::replan(std::string_view prompt, double) {
  runtime::SessionContext& session = *ctx_.session;
  if (ctx_.config.signal_policy < config::SignalPolicy::Restart) return ReplanOutcome{};
  if (ctx_.decision.replan_attempted) return ReplanOutcome{};
  if (!session.surface || !session.surface->index.contains("SubAgent")) return ReplanOutcome{};
  // Set before the first step that can fail, so a failed attempt is not repeated.
  ctx_.decision.replan_attempted = true;
  constexpr uint64_t kAttempts = 1;

  const std::string id = "replan_" + session::make_time_id();
  std::unique_ptr<EngineSink> sink = session_engine_sink(session);
  // A child token, because the watchdog cancels the token it finds in the home: at the time limit
  // that should end this sub-agent and not the parent session.
  auto home = prepare_sub_agent_home(config::replan_agent_config(ctx_.config), id, ctx_.session,
                                     session.cancel.child(), /*fork=*/false);
  if (!home) {
    if (auto logged = sink->log_critical_event(session::SignalReplanErrorEvent{
            .attempts = kAttempts, .session_id = id, .error = home.error().message()});
        !logged) {
      return fail(std::move(logged.error()));
    }
    sink->on_notice(fmt::format("Signal replan unavailable: {}; falling back to evidence/guard",
                                home.error().message()));
    return ReplanOutcome{.attempted = true, .plan = std::nullopt};
  }

  // No start time is given, so the limit runs from here and leaves out the preparation, unlike a
  // batch job's.
  SubAgentResult result = run_sub_agent_with_timeout(std::move(*home), prompt, images_);
  if (auto logged = sink->log_critical_event(
          session::SignalReplanEvent{.attempts = kAttempts,
                                     .session_id = id,
                                     .status = std::string(sub_agent_status_word(result.status)),
                                     .text_len = result.text.size()});
      !logged) {
    return fail(std::move(logged.error()));
  }
  // Text from a failed or stopped run is not taken as a plan, even if some was streamed, and
  // neither is an answer of white space alone.
  if (result.status != SubAgentStatus::Ok || text::trim(result.text).empty()) {
    return ReplanOutcome{.attempted = true, .plan = std::nullopt};
  }
  // The plan enters the parent's conversation as a user message before it is returned, so an
  // outcome that carries a plan means the message has been appended.
  if (auto appended =
          sink->append_user_message(fmt::format("{}\n{}", kReplanEvidencePrefix, result.text));
      !appended) {
    return fail(std::move(appended.error()));
  }
  sink->on_notice("Signal replan: fresh sub-agent produced a revised plan");
  // The text is moved out last, after the log entry took its length and the message its contents.
  return ReplanOutcome{.attempted = true, .plan = std::move(result.text)};
}

}  // namespace vesk::agent
