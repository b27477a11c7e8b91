/*
 * Starts sessions on real files in a temporary directory and checks what start-up leaves on disk
 * and in the context. The fixture supplies ready options, a recording sink and a recording
 * console; a test adjusts the options and starts the session through open(), or calls init_session
 * directly where a failure is to be examined. Several tests prepare the directory first, either by
 * writing files before any start or by opening a session, letting its context go and editing what
 * it left. The session lock dictates that order: the context must be gone before the same id can
 * be opened again. Logged events go through a writer, so flush() comes before reading them.
 */
#include "core/runtime/session_init.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/llm/capabilities_file.h"
#include "core/llm/provider.h"
#include "core/runtime/session.h"
#include "core/session/fork.h"
#include "core/session/pairing.h"
#include "core/session/plan_recovery.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::RecordingConsole;
using test_support::RecordingSink;
using test_support::write_file;
using session::bind_plan_transaction;
using session::fork_session_dir;
using session::journal_plan_transaction;
using session::kSyntheticToolResultText;
using session::new_plan_journal_store;
using session::PlanOperation;
using session::PlanTransaction;
using session::SessionLayout;
using session::SessionPaths;
using session::Stats;
using session::TodoSnapshot;
using session::ToolResult;
using session::UsageKind;

using test_support::read_jsonl;

// Names of the entries under `dir`, relative, directories with a trailing "/".
std::set<std::string> tree(const fs::path& dir) {
  // A set, because directory iteration has no fixed order and the tests compare the whole tree at
  // once.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Paths stay relative to `dir` at every depth, so a nested file shows up as
    // "artifacts/index.jsonl" beside its directory "artifacts/".
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

// Gives each test its own home directory, sink and console. Contexts local to a test body are
// destroyed before the fixture's members, so the directory object still exists while a context's
// destructor drains its event log.
class InitSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory serves as home and the project lies inside it, so with the Home
    // layout the session files land under home_/.vesk and not in cwd_.
    home_ = tmp_.path();
    cwd_ = home_ / "project";
    fs::create_directories(cwd_);
  }

  // Options for a primary session with no provider, no blocking pool and no shared stores: file
  // work runs on the calling thread and start-up builds everything itself. The id is also used as
  // the origin id, so a sub-agent test that cares about the origin must overwrite it.
  SessionInitOptions options(std::string id = "20260101-000000-00000001") {
    SessionInitOptions o;
    o.config.model = "deepseek-v4-flash";
    o.home = home_;
    o.cwd = cwd_;
    o.session_id = id;
    o.origin_session_id = id;
    o.endpoint = "http://127.0.0.1:1/chat/completions";
    o.ui = sink_;
    o.session_layout = SessionLayout::Home;
    // The console is set twice because start-up and the event-log writer each take their own;
    // leaving one out would send its output to the default console.
    o.console = console_;
    o.event_log_options.console = console_;
    return o;
  }

  // Starts the session, failing the test on an error.
  SessionInitResult open(SessionInitOptions o) {
    auto r = init_session(std::move(o));
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the caller receives an empty result, which is why tests check r.context
    // before using it. The error text is only evaluated when the check fails.
    EXPECT_TRUE(r) << r.error().full();
    if (!r) return {};
    return std::move(*r);
  }

  // Waits until the writer has written everything logged so far.
  static void flush(const SessionInitResult& r) {
    // A failed ASSERT here leaves only this helper; the calling test carries on with the failure
    // recorded.
    auto ok = flush_event_log(r.context->events);
    ASSERT_TRUE(ok) << ok.error().full();
  }

  test_support::TempDir tmp_{"vesk-init"};
  fs::path home_, cwd_;
  // One sink serves every session a test opens, so notices add up across starts until the test
  // clears them.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>();
};

// Fixes the complete result of a first start: the directory's contents, the first events, and the
// links between the members of the context.
TEST_F(InitSessionTest, NewSessionCreatesExactlyItsFiles) {
  auto r = open(options());
  ASSERT_TRUE(r.context);
  flush(r);
  const fs::path dir = home_ / ".vesk" / "sessions" / "20260101-000000-00000001";
  EXPECT_EQ(r.paths.dir, dir);
  EXPECT_TRUE(r.is_new);
  // The comparison is for equality, so a leftover temporary fails it as much as a missing file
  // does. usage.jsonl is not in the list even though the context already knows its path: start-up
  // alone does not create it.
  EXPECT_EQ(tree(dir),
            (std::set<std::string>{"artifacts/", "artifacts/index.jsonl", "conversation.jsonl",
                                   "events.jsonl", "model-capabilities.json", "session.lock",
                                   "stats.json", "summary.txt"}));
  EXPECT_EQ(read_file(dir / "artifacts" / "index.jsonl"), "");
  EXPECT_EQ(read_file(dir / "conversation.jsonl"), "");
  // The directory half creates this file empty, so the newline shows that a later step of start-up
  // has written to it.
  EXPECT_EQ(read_file(dir / "summary.txt"), "\n");
  const std::string stats = read_file(dir / "stats.json");
  // The keys are compared as text, so their order matters too. last_updated is empty, which keeps
  // the initial text the same on every run.
  EXPECT_EQ(stats,
            "{\"current_turn_count\":0,\"agent_request_count\":0,\"compact_request_count\":0,"
            "\"sub_agent_request_count\":0,\"total_input_tokens\":0,\"total_output_tokens\":0,"
            "\"total_cache_read_tokens\":0,\"total_cache_creation_tokens\":0,"
            "\"current_context_tokens\":0,\"last_updated\":\"\"}\n");
  EXPECT_EQ(stats.size(), 255u);
  // Session directories are private.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // The first two events are the surface and the capability resolution.
  auto events = read_jsonl(dir / "events.jsonl");
  // Exactly two, so any further event logged during start-up has to be reflected here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "tool_surface");
  EXPECT_EQ(events[0]["role"], "Primary");
  EXPECT_EQ(events[0]["filesystem_backend"], "Local");
  EXPECT_EQ(events[0]["active"][0], "Read");
  EXPECT_EQ(events[0]["surface_fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(events[1]["type"], "tool_capability_resolution");
  EXPECT_TRUE(events[1]["bindings"].is_array());

  // The context is filled and consistent.
  const auto& ctx = *r.context;
  EXPECT_EQ(ctx.config.session, "20260101-000000-00000001");
  EXPECT_EQ(ctx.role, tools::AgentRole::Primary);
  // An empty artifact index makes numbering begin at 1.
  EXPECT_EQ(ctx.artifacts->next_id.load(), 1u);
  EXPECT_EQ(ctx.todos->snapshot, TodoSnapshot{});
  // These compare handles and not states: the to-do, plan and compaction stores must hold the very
  // latch of the context, or a fault raised through one would go unseen by the others.
  EXPECT_EQ(ctx.todos->fault, ctx.persistence_fault);
  EXPECT_EQ(ctx.plans->fault, ctx.persistence_fault);
  EXPECT_EQ(ctx.compaction->persistence_fault(), ctx.persistence_fault);
  // The counter must be the compaction record's own object; a separate one with an equal value
  // would stop following the record.
  EXPECT_EQ(ctx.compaction_counter, ctx.compaction->shared_generation());
  EXPECT_EQ(ctx.usage->path(), dir / "usage.jsonl");
  EXPECT_EQ(ctx.images->objects_dir(), (home_ / ".vesk/cache/images/v1/objects").string());
  // The options add no handlers, so these four are the built-in ones.
  EXPECT_EQ(ctx.resources->handlers.size(), 4u);
  EXPECT_EQ(ctx.request_baseline->baseline_input_tokens, -1);
  EXPECT_EQ(ctx.usage_kind(), UsageKind::Agent);

  // A model without declared image input gets the notice once.
  EXPECT_EQ(sink_->notices, std::vector<std::string>{std::string(kImageInputNotice)});
}

// Damages a conversation in two ways at once, with a torn last line and a tool call without a
// result, and checks that one start repairs both.
TEST_F(InitSessionTest, ReopenRepairsTornConversationAndUnansweredCalls) {
  const std::string id = "20260101-000000-00000002";
  fs::path dir;
  {
    // The inner scope ends the first context and so releases the lock. This start also creates
    // events.jsonl, which is why the next one reports is_new as false.
    auto r = open(options(id));
    dir = r.paths.dir;
  }
  const std::string assistant =
      R"({"content":[{"id":"call_1","input":{},"name":"Bash","type":"tool_use"},)"
      R"({"id":"call_2","input":{},"name":"Read","type":"tool_use"}],"role":"assistant"})";
  const std::string answered =
      R"({"content":[{"content":"ok","tool_use_id":"call_2","type":"tool_result"}],"role":"user"})";
  // call_2 has its result and call_1 has none. The third line breaks off inside a string and lacks
  // its newline, as an interrupted append would leave it.
  write_file(dir / "conversation.jsonl", assistant + "\n" + answered + "\n" + R"({"role":"us)");

  auto r = open(options(id));
  ASSERT_TRUE(r.context);
  EXPECT_FALSE(r.is_new);
  const std::string text = read_file(dir / "conversation.jsonl");
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find(R"({"role":"us)"
                      "\n"),
            std::string::npos)
      << text;
  auto loaded = r.context->conversation.load_conversation(0);
  ASSERT_TRUE(loaded) << loaded.error().full();
  // Two intact messages plus one repair: the torn line is gone, and call_1 alone gets a synthetic
  // result because call_2 is already answered.
  ASSERT_EQ(loaded->size(), 3u);
  const json& repair = (*loaded)[2];
  EXPECT_EQ(repair["role"], "user");
  ASSERT_EQ(repair["content"].size(), 1u);
  EXPECT_EQ(repair["content"][0]["tool_use_id"], "call_1");
  EXPECT_EQ(repair["content"][0]["content"], std::string(kSyntheticToolResultText));

  // A third start finds nothing left to repair.
  r = {};
  // The previous context was dropped just before, otherwise its lock would refuse this start.
  // Equal bytes show that the repair counts as an answer; a second synthetic result would lengthen
  // the file.
  auto again = open(options(id));
  EXPECT_EQ(read_file(dir / "conversation.jsonl"), text);
}

// Starts a sub-agent session the way a parent would, handing over some of the parent's members,
// and separates what is shared from what the sub-agent must have for itself.
TEST_F(InitSessionTest, SubAgentSessionHasItsOwnLayoutAndRole) {
  auto parent = open(options("20260101-000000-00000003"));
  ASSERT_TRUE(parent.context);
  const fs::path sub_home = parent.paths.dir / "subagents" / "sub_20260101-000001-0000000a";

  SessionInitOptions o = options("sub_20260101-000001-0000000a");
  o.home = sub_home;
  o.session_layout = SessionLayout::Isolated;
  o.is_sub_agent = true;
  // Replaces the sub-agent's own id, which options() had put here.
  o.origin_session_id = parent.context->origin_session_id;
  o.usage = parent.context->usage;
  o.resources = parent.context->resources;
  o.prompt_inputs = parent.context->prompt_inputs;
  o.cancel = parent.context->cancel.child();
  o.interrupt = parent.context->interrupt;
  // The parent's start has already shown the image notice; clearing it makes the later emptiness
  // check speak for the sub-agent alone.
  sink_->notices.clear();
  auto sub = open(std::move(o));
  ASSERT_TRUE(sub.context);
  flush(sub);

  // With the Isolated layout the home is itself the session directory, with no .vesk/sessions
  // level in between.
  EXPECT_EQ(sub.paths.dir, sub_home);
  EXPECT_TRUE(fs::exists(sub_home / "session.lock"));
  EXPECT_TRUE(fs::exists(sub_home / "stats.json"));
  EXPECT_EQ(sub.context->role, tools::AgentRole::SubAgent);
  EXPECT_EQ(sub.context->usage_kind(), UsageKind::SubAgent);
  EXPECT_EQ(sub.context->usage, parent.context->usage);  // recorded in the parent's journal
  EXPECT_EQ(sub.context->resources, parent.context->resources);
  EXPECT_EQ(sub.context->prompt_inputs, parent.context->prompt_inputs);
  // The latch belongs to one session, so a persistence fault in the sub-agent does not mark its
  // parent.
  EXPECT_NE(sub.context->persistence_fault, parent.context->persistence_fault);
  EXPECT_EQ(sub.context->images->objects_dir(),
            (sub_home / ".vesk/cache/images/v1/objects").string());
  // The model is the same as the parent's and takes no images, yet a sub-agent shows no notice.
  EXPECT_TRUE(sink_->notices.empty());

  auto events = read_jsonl(sub_home / "events.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "tool_surface");
  EXPECT_EQ(events[0]["role"], "SubAgent");
  EXPECT_EQ(events[0]["hidden"],
            json::parse(R"([{"name":"PythonSandbox","reason":"FeatureUnavailable"},)"
                        R"({"name":"SubAgent","reason":"UnavailableForRole"}])"));
  EXPECT_EQ(events[1]["type"], "tool_capability_resolution");
}

TEST_F(InitSessionTest, SecondOpenerIsRefusedWhileTheFirstHoldsTheSession) {
  const std::string id = "20260101-000000-00000004";
  auto first = open(options(id));
  ASSERT_TRUE(first.context);
  // The missing file is a probe. Start-up recreates summary.txt only after taking the lock, so its
  // absence after the refusal proves that the lock came first.
  fs::remove(first.paths.dir / "summary.txt");

  // Both openers live in one process, so this also shows that the lock works between contexts and
  // not just between processes.
  auto second = init_session(options(id));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("session {} is in use by another vesk ({} is locked); end that vesk "
                        "first, or leave out --continue and --session to start a new session",
                        id, (first.paths.dir / "session.lock").string()));
  // The refused opener changed nothing in the directory.
  EXPECT_FALSE(fs::exists(first.paths.dir / "summary.txt"));

  first = {};  // the lock goes with the last handle on the context
  auto third = open(options(id));
  EXPECT_TRUE(third.context);
  EXPECT_TRUE(fs::exists(third.paths.dir / "summary.txt"));
}

// Covers the two misleading cases: a directory with messages but no event log counts as new, and
// one with an empty event log does not. Only the existence of events.jsonl decides, not its size
// or the other files.
TEST_F(InitSessionTest, NewSessionFlagFollowsTheEventLog) {
  const SessionPaths paths =
      build_session_paths(home_, cwd_, "20260101-000000-00000005", SessionLayout::Home);
  write_file(paths.conversation_path, R"({"content":"hi","role":"user"})"
                                      "\n");
  auto with_messages = open(options("20260101-000000-00000005"));
  EXPECT_TRUE(with_messages.is_new);

  const SessionPaths other =
      build_session_paths(home_, cwd_, "20260101-000000-00000006", SessionLayout::Home);
  write_file(other.events_path, "");
  auto with_empty_log = open(options("20260101-000000-00000006"));
  EXPECT_FALSE(with_empty_log.is_new);
}

// A pid that no process has: a child that has exited and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  // _exit ends the child without running the exit handlers and static destructors it inherited
  // from the test process.
  if (child == 0) ::_exit(0);
  // Waiting is what frees the pid; an exited child that has not been reaped still occupies it and
  // would look alive.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(InitSessionTest, StartUpRemovesTemporariesOfPublishersThatAreGone) {
  const std::string id = "20260101-000000-00000008";
  const SessionPaths paths = build_session_paths(home_, cwd_, id, SessionLayout::Home);
  // The name carries the publisher's pid after "tmp-" and then a counter. Three cases follow: a
  // pid without a process, the pid of this running test, and a name that does not fit the pattern.
  // Only the first may be removed.
  const fs::path dead = paths.dir / fmt::format(".session.json.tmp-{}-3", dead_pid());
  const fs::path alive = paths.dir / fmt::format(".todos.json.tmp-{}-9", ::getpid());
  const fs::path other = paths.dir / ".notes.tmp-x-1";  // not the publisher's
  write_file(dead, "half a record");
  write_file(alive, "being published");
  write_file(other, "");
  auto r = open(options(id));
  ASSERT_TRUE(r.context);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(InitSessionTest, ExistingFilesKeepTheirBytes) {
  const std::string id = "20260101-000000-00000007";
  const SessionPaths paths = build_session_paths(home_, cwd_, id, SessionLayout::Home);
  const std::string conversation = R"({"content":"hi","role":"user"})"
                                   "\n";
  const std::string events = R"({"session_id":"x","type":"session_start"})"
                             "\n";
  write_file(paths.conversation_path, conversation);
  write_file(paths.events_path, events);
  // The artifact index lists numbers 7 and 12 under different tools, for the numbering check
  // below.
  write_file(
      paths.artifacts_dir / "index.jsonl",
      R"({"id":"grep-0007","tool":"Grep","path":"grep-0007.txt","bytes":1,"created_at":"","description":"full tool output"})"
      "\n"
      R"({"id":"bash-0012","tool":"Bash","path":"bash-0012.txt","bytes":1,"created_at":"","description":"full tool output"})"
      "\n");
  SessionInitOptions o = options(id);
  // With logging on, start-up would append its two events and the byte comparison of events.jsonl
  // could not hold.
  o.config.log_events = false;
  auto r = open(std::move(o));
  ASSERT_TRUE(r.context);
  EXPECT_EQ(read_file(paths.conversation_path), conversation);
  EXPECT_EQ(read_file(paths.events_path), events);  // no writer: the two events are not written
  EXPECT_FALSE(r.context->events.event_log.has_value());
  // Numbering continues after bash-0012 whatever the tool prefix: 12 + 1 = 13. Counting the two
  // entries would give 3 and lead back into used numbers.
  EXPECT_EQ(r.context->artifacts->next_id.load(), 13u);
}

TEST_F(InitSessionTest, StatisticsFileStates) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool rewritten;
    const char* error;  // non-null: start-up fails with this prefix
  };
  // Missing and empty files get the initial text. The blank file has three bytes, so its size is
  // not zero: it loads as zeros and stays as it is. The corrupt file fails while loading, which
  // comes before the step that writes the initial text.
  const Case cases[] = {
      {"missing", std::nullopt, true, nullptr},
      {"empty", "", true, nullptr},
      {"blank", " \n\t", false, nullptr},
      {"corrupt", "{", false, "corrupt stats "},
  };
  // Starting at 10 keeps the number at two digits, so the ids run from ...00000010 to ...00000013
  // and each case has a fresh directory.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("20260101-000000-000000{}", n++);
    const SessionPaths paths = build_session_paths(home_, cwd_, id, SessionLayout::Home);
    if (c.content) write_file(paths.stats_path, *c.content);
    auto r = init_session(options(id));
    if (c.error) {
      ASSERT_FALSE(r);
      // Only the start of the message is compared; the parser's own wording after the path is left
      // open.
      EXPECT_TRUE(
          r.error().message().starts_with(std::string(c.error) + paths.stats_path.string() + ": "))
          << r.error().full();
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((*r).context->stats->stats_snapshot(), Stats{});
    // initial_stats_text() has no newline; publishing adds it.
    EXPECT_EQ(read_file(paths.stats_path), c.rewritten ? initial_stats_text() + "\n" : *c.content);
  }
}

TEST_F(InitSessionTest, HostResourceHandlerForBuiltinSchemeFailsAfterTheDirectoryHalf) {
  // Claims a scheme that a built-in handler already serves. Its read is never reached, because
  // registration fails.
  struct SessionHandler final : tools::ResourceHandler {
    std::string scheme() const override { return "session"; }
    Result<tools::ResourceContent> read(const tools::ResourceRequest&,
                                        const tools::ToolContext&) const override {
      return tools::ResourceContent{};
    }
  };
  SessionInitOptions o = options("20260101-000000-00000020");
  o.resource_handlers.push_back(std::make_shared<SessionHandler>());
  auto r = init_session(std::move(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Error: resource handler for scheme 'session' is already registered");
  const SessionPaths paths =
      build_session_paths(home_, cwd_, "20260101-000000-00000020", SessionLayout::Home);
  // stats.json is the last file the directory half writes, so its presence shows that the error
  // arose in the context half.
  EXPECT_TRUE(fs::exists(paths.stats_path));
  // The failed start-up released the session.
  auto retry = init_session(options("20260101-000000-00000020"));
  // The retry leaves out the extra handler and accepts the files the failed start left behind.
  EXPECT_TRUE(retry) << retry.error().full();
}

// Takes the pool branches of start-up, including the task that publishes the first statistics.
TEST_F(InitSessionTest, BlockingPoolRunsTheFileWork) {
  SessionInitOptions o = options("20260101-000000-00000021");
  // The handle moves into the options and from there to start-up, so the test keeps none of its
  // own and the context must keep the pool alive for the publish further down.
  o.blocking_pool = std::make_shared<async::BlockingPool>(2);
  // Image input is switched on by configuration, so the model counts as capable without a provider
  // and no notice appears.
  o.config.image_input = config::ImageInputOverride::on(config::default_image_url_limits());
  auto r = open(std::move(o));
  ASSERT_TRUE(r.context);
  EXPECT_EQ(read_file(r.paths.stats_path), initial_stats_text() + "\n");
  EXPECT_TRUE(r.context->model_capabilities->image_input.supported());
  EXPECT_TRUE(sink_->notices.empty());
  // The statistics store publishes through the pool the context keeps alive.
  r.context->stats->record_turn_start();
  ASSERT_TRUE(r.context->stats->publish_stats());
  // The recorded turn changes the counters, so the published text must differ from the initial
  // one.
  EXPECT_NE(read_file(r.paths.stats_path), initial_stats_text() + "\n");
}

// A provider that takes images for exactly one model id and sends nothing.
class VisionProvider final : public llm::ModelProvider {
 public:
  std::string_view provider_name() const override { return "test"; }
  llm::ChatStreamResult provider_stream(llm::ChatRequest) override {
    // Start-up needs no model request; one sent by mistake would get this error and no stream.
    return std::unexpected(llm::ChatStreamError{Error("not used"), std::nullopt});
  }
  bool provider_usage_calibrates() const override { return false; }
  std::optional<llm::RequestSnapshot> provider_request_snapshot(const llm::ChatRequest&,
                                                                size_t) const override {
    return std::nullopt;
  }
  std::optional<config::OpenAiChatImageUrlLimits> provider_image_capability(
      std::string_view model_id) const override {
    if (model_id != "vision-model") return std::nullopt;
    return config::default_image_url_limits();
  }
};

// Without an answer of the caller's own, the provider decides whether the model takes
// images; the caller's answer, when given, wins.
TEST_F(InitSessionTest, ProviderDecidesImageInputUnlessTheCallerAnswers) {
  struct Case {
    const char* model;
    bool caller_answers;  // the caller's answer: no model takes images
    bool supported;
  };
  // The first and third rows use the same model, so only the caller's answer can account for the
  // different outcome.
  const Case cases[] = {
      {"vision-model", false, true},
      {"deepseek-v4-flash", false, false},
      {"vision-model", true, false},
  };
  int n = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.model, c.caller_answers));
    SessionInitOptions o = options(fmt::format("20260101-000000-000000{}", n++));
    o.config.model = c.model;
    o.provider = std::make_shared<VisionProvider>();
    if (c.caller_answers) {
      // A function that returns an empty optional is an answer, namely that the model takes no
      // images. Leaving the function itself empty would pass the question to the provider.
      o.default_image_capability = [](std::string_view) {
        return std::optional<config::OpenAiChatImageUrlLimits>();
      };
    }
    sink_->notices.clear();
    auto r = open(std::move(o));
    ASSERT_TRUE(r.context);
    EXPECT_EQ(r.context->model_capabilities->image_input.supported(), c.supported);
    // The notice appears exactly when image input is unsupported.
    EXPECT_EQ(sink_->notices.empty(), c.supported);
  }
}

// Two bad state files stop start-up at different steps, the plan journal in the directory half and
// the to-do file in the context half.
TEST_F(InitSessionTest, PendingPlanJournalAndBadTodoStateStopStartUp) {
  const std::string id = "20260101-000000-00000022";
  const SessionPaths paths = build_session_paths(home_, cwd_, id, SessionLayout::Home);
  write_file(paths.dir / "plan-transaction.json", R"({"version":2,"transactions":[]})");
  auto r = init_session(options(id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("unsupported plan transaction journal version 2 in {}",
                                             (paths.dir / "plan-transaction.json").string()));

  // A valid, empty journal lets the second start pass the replay and reach the to-do file, which
  // lacks its revision.
  write_file(paths.dir / "plan-transaction.json", R"({"version":1,"transactions":[]})");
  write_file(paths.todos_path, R"({"version":1})");
  r = init_session(options(id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("cannot parse {}: missing field `revision`", paths.todos_path.string()));
}

// A confirm bound before a crash is rolled forward before the pairing repair runs, so its
// call keeps its real result and only the other call gets a synthetic one.
TEST_F(InitSessionTest, StartUpFinishesTheBoundPlanTransitionBeforeThePairingRepair) {
  const std::string id = "20260101-000000-00000023";
  fs::path dir;
  {
    // Creates the standard files and then releases the lock, so that the test can build the crash
    // state by hand.
    auto r = open(options(id));
    dir = r.paths.dir;
  }
  const std::string assistant =
      R"({"content":[{"id":"call_1","input":{},"name":"PlanConfirm","type":"tool_use"},)"
      R"({"id":"call_2","input":{},"name":"Read","type":"tool_use"}],"role":"assistant"})";
  write_file(dir / "conversation.jsonl", assistant + "\n");
  auto store = new_plan_journal_store(dir / "plan.md", dir / "plan.draft", {});
  auto ops = base::real_file_ops();
  PlanTransaction tx;
  tx.id = "1-2-3";
  tx.prior_draft = "P";
  tx.plan_content = "P";
  // The journal entry must exist before a result can be bound to it. The binding ties call_1 to
  // transaction 1-2-3, which lets the replay supply the real result even though the conversation
  // does not contain it yet.
  ASSERT_TRUE(journal_plan_transaction(*store, *ops, tx));
  ToolResult result;
  result.tool_use_id = "call_1";
  result.content = "Plan confirmed and locked in.";
  ASSERT_TRUE(bind_plan_transaction(*store, *ops, PlanOperation::Confirm, result));
  write_file(dir / "plan.draft", "P");  // the rename never reached the disk

  auto r = open(options(id));
  ASSERT_TRUE(r.context);
  EXPECT_EQ(read_file(dir / "plan.md"), "P");
  EXPECT_FALSE(fs::exists(dir / "plan.draft"));
  // The finished transaction has left the journal, so the next start has nothing to replay.
  EXPECT_EQ(read_file(dir / "plan-transaction.json"),
            "{\n  \"version\": 1,\n  \"transactions\": []\n}\n");
  const auto lines = read_jsonl(dir / "conversation.jsonl");
  // The assistant message is followed by the real result of call_1, marked with the transaction id
  // on its content, then the synthetic result for call_2, and last a message carrying the id at
  // its top level. Had the pairing repair run first, call_1 would have received a synthetic result
  // too.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["content"][0]["_vesk"]["plan_transaction_id"], "1-2-3");
  EXPECT_EQ(lines[2]["content"][0]["tool_use_id"], "call_2");
  EXPECT_EQ(lines[2]["content"][0]["content"], std::string(kSyntheticToolResultText));
  EXPECT_EQ(lines[3]["_vesk"]["plan_transaction_id"], "1-2-3");
}

// Forks a parent whose last message is an unanswered call, and checks that the copy is repaired on
// its own while the parent's file stays as it was.
TEST_F(InitSessionTest, ForkedSubAgentDirectoryKeepsTheCopiedConversation) {
  auto parent = open(options("20260101-000000-00000023"));
  ASSERT_TRUE(parent.context);
  const std::string call =
      R"({"content":[{"id":"call_9","input":{},"name":"Bash","type":"tool_use"}],"role":"assistant"})"
      "\n";
  ASSERT_TRUE(parent.context->conversation.append_conversation_line(json::parse(call), false));
  ASSERT_TRUE(parent.context->stats->publish_stats());

  // The caller copies the parent's files and removes the ones the sub-agent makes anew.
  const fs::path sub_home = parent.paths.dir / "subagents" / "sub_fork";
  fs::create_directories(sub_home.parent_path());
  ASSERT_TRUE(fork_session_dir(*base::real_file_ops(), parent.paths.dir, sub_home));
  // Removing events.jsonl makes the fork count as new, and removing stats.json makes its counters
  // start from zero. fs::remove just returns false for a name that is not there, so files the
  // parent never made do no harm.
  for (const char* name : {"events.jsonl", "stats.json", "usage.jsonl", "session.json"}) {
    fs::remove(sub_home / name);
  }
  EXPECT_TRUE(fs::exists(sub_home / "session.lock"));  // copied, and not a lock by itself

  SessionInitOptions o = options("sub_fork");
  o.home = sub_home;
  o.session_layout = SessionLayout::Isolated;
  o.is_sub_agent = true;
  o.usage = parent.context->usage;
  auto sub = open(std::move(o));
  ASSERT_TRUE(sub.context);
  EXPECT_TRUE(sub.is_new);
  EXPECT_EQ(read_file(sub_home / "stats.json"), initial_stats_text() + "\n");
  auto copied = sub.context->conversation.load_conversation(0);
  ASSERT_TRUE(copied) << copied.error().full();
  // The copied call and the synthetic result that the sub-agent's start-up appended for it.
  ASSERT_EQ(copied->size(), 2u);
  EXPECT_EQ((*copied)[1]["content"][0]["tool_use_id"], "call_9");
  // The parent's own file is not touched by the sub-agent's repair.
  EXPECT_TRUE(read_file(parent.paths.conversation_path).ends_with(call));
  flush(sub);
  // Only the sub-agent's own two start-up events; none came over from the parent's log.
  EXPECT_EQ(read_jsonl(sub_home / "events.jsonl").size(), 2u);
}

}  // namespace
}  // namespace vesk::runtime
