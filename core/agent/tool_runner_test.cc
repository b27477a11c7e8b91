/*
 * Runs run_tool_call, run_tool_calls and check_batch against fake tools, scripted image readers
 * and a live check channel, and mostly compares the text the model would read. The group tests
 * share a fixture whose surface comes from `offer` and whose tool objects come from each test, so
 * a name can be offered with no object behind it. Results are matched by position and by call id,
 * since threads may finish in another order. The image tests pass a reader through RunnerImages
 * and then look at the usage counters. The batch tests leave the runner out: they build results by
 * hand, pass them to check_batch and count the walks a launcher thread was asked for.
 */
#include "core/agent/tool_runner.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/agent/admission.h"
#include "core/llm/image_projection.h"
#include "core/llm/tool_calls.h"
#include "core/sandbox/sandbox_check.h"
#include "core/tools/artifacts.h"
#include "core/tools/custom_exec.h"
#include "core/tools/surface.h"
#include "core/tools/builtin.h"
#include "core/tools/read.h"
#include "core/tools/snapshot_text.h"
#include "tests/support/fake_tools.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::agent {
namespace {

using test_support::FakeTool;
using test_support::read_file;
using tools::CustomToolDefinition;
using tools::ImageRead;
using tools::ImageReader;
using tools::ImageTarget;
using tools::ToolContext;
using tools::CustomToolOutput;
using tools::ResultKind;
using tools::ToolBlockReason;
using tools::ToolFailureKind;
using tools::ToolOutput;
using tools::ToolResult;
using tools::ToolStatus;

// ---- Groups ---------------------------------------------------------------------------

using test_support::Rendezvous;
using test_support::text_output;

// Gives the call an id of the test's choosing, so that `tool_use_id` tells which call a result
// answers even when two calls of a group name the same tool.
llm::ToolCall group_call(std::string name, nlohmann::json input, std::string id) {
  llm::ToolCall call = test_support::make_tool_call(std::move(name), std::move(input));
  call.id = std::move(id);
  return call;
}

// An executor on a surface that offers the tools named, running the test's tools.
class GroupTest : public ::testing::Test {
 protected:
  // Offers names only, with no tool objects. A test that calls `offer` again replaces this surface
  // as a whole instead of adding to it.
  void SetUp() override { offer({"Read", "Glob", "Grep", "TodoRead", "Bash", "Write"}); }

  // Puts the resolved surface and the custom tools on the context together, as a custom tool is
  // needed in both. The ASSERT leaves only this function: after a failure the caller goes on with
  // the context it had, in a test already marked as failed.
  void offer(std::vector<std::string> names,
             std::vector<CustomToolDefinition> custom = {}) {
    config::ToolSettings settings;
    settings.enabled_tools = std::move(names);
    auto resolved = resolve_tool_surface(settings, false, false, custom);
    ASSERT_TRUE(resolved) << resolved.error().full();
    executor_.ctx.surface = resolved->surface;
    // The definitions are moved only now, because resolve_tool_surface above still reads `custom`.
    executor_.ctx.custom_tools =
        std::make_shared<const std::vector<CustomToolDefinition>>(std::move(custom));
  }

  // Keeps result order, so one comparison covers both the texts and the places they came back in.
  std::vector<std::string> contents(const std::vector<ToolResult>& results) {
    std::vector<std::string> out;
    for (const ToolResult& r : results) out.push_back(r.content);
    return out;
  }

  // Declared before executor_, whose initializer takes the directory's path; being destroyed in
  // reverse order, the directory also outlives the executor.
  test_support::TempDir tmp_{"vesk-group"};
  agent::ToolExecutor executor_{test_support::make_tool_context(tmp_.path())};
  ImageUsage usage_;
};

// Shows two things at once: the calls overlap, and their results are in call order although they
// tend to finish in reverse.
TEST_F(GroupTest, SlowReadOnlyCallsRunTogetherAndComeBackInCallOrder) {
  // A false from `arrive` is taken as proof that the four calls were not inside their tools at the
  // same time, and turns into a failure instead of the `ran` text.
  Rendezvous all_four(4);
  std::atomic<int> finished{0};
  // Each call waits for the other three, then the later calls finish first.
  auto slow = [&](std::string_view name) {
    return std::make_shared<FakeTool>(name, [&](const nlohmann::json& args) -> Result<ToolOutput> {
      if (!all_four.arrive()) return fail("Error: the calls did not run together");
      const int rank = args.value("rank", 0);
      // Rank 0 sleeps 160 ms and rank 3 only 40 ms, so results gathered as they finish would tend
      // to come out as c3, c2, c1, c0 and fail the id check below.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 * (4 - rank)));
      ++finished;
      return text_output("ran " + std::to_string(rank));
    });
  };
  // Glob serves both c0 and c3, so one tool object is entered by two threads at once. What the
  // lambda shares between them is the rendezvous and an atomic counter.
  executor_.tools = {slow("Glob"), slow("Grep"), slow("TodoRead")};
  std::vector<llm::ToolCall> calls = {
      group_call("Glob", {{"rank", 0}, {"pattern", "a"}}, "c0"),
      group_call("Grep", {{"rank", 1}, {"pattern", "b"}}, "c1"),
      group_call("TodoRead", {{"rank", 2}}, "c2"),
      group_call("Glob", {{"rank", 3}, {"pattern", "c"}}, "c3"),
  };
  auto results = run_tool_calls(executor_, std::move(calls), usage_);
  ASSERT_TRUE(results);
  EXPECT_EQ(finished.load(), 4);
  ASSERT_EQ(results->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*results)[i].tool_use_id, "c" + std::to_string(i));
    EXPECT_NE((*results)[i].content.find("ran " + std::to_string(i)), std::string::npos)
        << (*results)[i].content;
    EXPECT_TRUE((*results)[i].status.is_succeeded());
  }
}

TEST_F(GroupTest, ALargeGroupRunsOnABoundedSetOfThreadsAndLosesNoResult) {
  // `running` is the number of calls inside the tool now, `most` the highest value it has reached.
  std::atomic<int> running{0}, most{0};
  executor_.tools = {std::make_shared<FakeTool>(
      "Glob", [&](const nlohmann::json& args) -> Result<ToolOutput> {
        const int now = ++running;
        int seen = most.load();
        // Raises the peak without a lock. A failed exchange reloads `seen` with the current peak,
        // so the loop ends once the peak is at least `now`. With a plain store, a thread holding 5
        // could overwrite a 7 that another thread had just written.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps calls in the tool long enough to overlap; if they returned at once, the peak could
        // stay at 1 and the last expectation would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        return text_output("ran " + args.value("pattern", std::string()));
      })};
  std::vector<llm::ToolCall> calls;
  // With a limit of 8 threads, 200 calls mean about 25 for each thread, so a result lost or
  // misplaced when a thread takes its next call would show.
  for (int i = 0; i < 200; ++i) {
    calls.push_back(group_call("Glob", {{"pattern", std::to_string(i)}}, "c" + std::to_string(i)));
  }
  auto results = run_tool_calls(executor_, std::move(calls), usage_);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ((*results)[i].tool_use_id, "c" + std::to_string(i));
    EXPECT_NE((*results)[i].content.find("ran " + std::to_string(i)), std::string::npos);
  }
  // The upper bound is the promise of the group, the lower one guards against a group that keeps
  // the limit by running its calls one by one.
  EXPECT_LE(most.load(), static_cast<int>(group_thread_limit()));
  EXPECT_GT(most.load(), 1);
}

TEST_F(GroupTest, CallsNotStartedWhenTheSessionIsInterruptedAreNotRun) {
  executor_.ctx.interrupt = make_interrupt_flag();
  std::atomic<int> ran{0};
  executor_.tools = {std::make_shared<FakeTool>(
      "Glob", [&](const nlohmann::json&) -> Result<ToolOutput> {
        ++ran;
        // Set before the tool returns, so a thread coming back for another call finds the session
        // interrupted. Each thread can therefore run one call at most, which is why `ran` cannot
        // pass the thread limit below.
        executor_.ctx.interrupt->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return text_output("ran");
      })};
  // Twelve calls more than there are threads: with a limit of 8 that makes 20 calls, of which at
  // least 12 must come back as interrupted.
  const size_t calls_count = group_thread_limit() + 12;
  std::vector<llm::ToolCall> calls;
  for (size_t i = 0; i < calls_count; ++i) {
    calls.push_back(group_call("Glob", {{"pattern", std::to_string(i)}}, "c" + std::to_string(i)));
  }
  auto results = run_tool_calls(executor_, std::move(calls), usage_);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), calls_count);
  size_t interrupted = 0;
  for (const ToolResult& r : *results) {
    if (r.status != ToolStatus::interrupted()) continue;
    EXPECT_EQ(r.content, "Error: not executed: interrupted");
    ++interrupted;
  }
  EXPECT_GE(ran.load(), 1);
  EXPECT_LE(ran.load(), static_cast<int>(group_thread_limit()));
  // No call may be lost or counted twice: 8 that ran leave 12 interrupted, and if only 3 had
  // started there would be 17.
  EXPECT_EQ(interrupted + static_cast<size_t>(ran.load()), calls_count);
}

TEST_F(GroupTest, RefusalsUnknownToolsAndExceptionsTakeTheirCallsPlaces) {
  executor_.tools = {
      std::make_shared<FakeTool>("Grep", [](const nlohmann::json&) -> Result<ToolOutput> {
        return text_output("found");
      }),
      std::make_shared<FakeTool>("TodoRead", [](const nlohmann::json&) -> Result<ToolOutput> {
        // The exception leaves the tool on a thread of the group. Its what() text has to end up in
        // the result of c4, with the other four results intact.
        throw std::runtime_error("boom");
      }),
  };
  // Grep has a working tool object and c0 succeeds with it, so the note alone accounts for the
  // refusal of c1.
  llm::ToolCall noted = group_call("Grep", nlohmann::json::object(), "c1");
  noted.note = "bad json";
  std::vector<llm::ToolCall> calls = {
      group_call("Grep", {{"pattern", "x"}}, "c0"),
      noted,
      group_call("Glob", {{"pattern", "*"}}, "c2"),  // offered, but no tool object
      group_call("Nope", nlohmann::json::object(), "c3"),
      group_call("TodoRead", nlohmann::json::object(), "c4"),
  };
  auto results = run_tool_calls(executor_, std::move(calls), usage_);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 5u);
  // Compared by position: a refused call keeps its place, so c4's text is fifth although only c0
  // and c4 reach a tool object.
  const std::vector<std::string> expected = {
      "found",
      "Error: tool input JSON invalid: bad json",
      "Error: tool execution failed: unknown tool: Glob",
      "Error: Tool 'Nope' is unavailable in the resolved model tool surface.",
      "Error: tool task panicked: boom",
  };
  EXPECT_EQ(contents(*results), expected);
  // Glob is on the surface and fails for want of a tool object, while Nope is blocked by the
  // surface. Both lack a tool, and the status has to keep the two cases apart.
  EXPECT_EQ((*results)[2].status, ToolStatus::failed(ToolFailureKind::Unknown));
  EXPECT_EQ((*results)[3].status, ToolStatus::blocked(ToolBlockReason::ToolSurface));
}

using test_support::FixedHandler;
using test_support::custom_tool;

TEST_F(GroupTest, AnUnresolvableCustomTimeoutFailsTheGroupWithTheEarlierResults) {
  // Replaces the fixture's surface, so that Lookup is offered as a custom tool beside Grep.
  offer({"Grep", "Lookup"}, {custom_tool("Lookup", std::make_shared<FixedHandler>(CustomToolOutput{"x"}))});
  // One second below the minimum of 5, so the time-out of Lookup cannot be resolved and its run
  // reports an error, not a failed result. Grep is a built-in and still succeeds.
  executor_.ctx.settings.tool_timeout_max = 4;
  executor_.tools = {std::make_shared<FakeTool>(
      "Grep", [](const nlohmann::json&) -> Result<ToolOutput> { return text_output("found"); })};
  std::vector<llm::ToolCall> calls = {
      group_call("Grep", {{"pattern", "x"}}, "c0"),
      group_call("Lookup", nlohmann::json::object(), "c1"),
      group_call("Grep", {{"pattern", "y"}}, "c2"),
  };
  auto results = run_tool_calls(executor_, std::move(calls), usage_);
  // The streamed text is evaluated only when the assertion fails, which is when `results` holds a
  // value, so the dereference is valid there.
  ASSERT_FALSE(results) << contents(*results)[1];
  EXPECT_EQ(results.error().error.message(),
            "Error: tool timeout limit must be at least 5 seconds; got 4");
  // The results stop before the failed call. Whether c2 ran depends on timing, but it comes after
  // c1 in call order and is not reported either way.
  ASSERT_EQ(results.error().results.size(), 1u);
  EXPECT_EQ(results.error().results[0].tool_use_id, "c0");
}

TEST_F(GroupTest, CutOffArgumentsNeverRunAToolThatWritesOrExecutes) {
  // Shared by the three tools: it must still be 0 after the two refused calls and become 1 with
  // the Grep call.
  std::atomic<int> runs{0};
  auto counting = [&](std::string_view name) {
    return std::make_shared<FakeTool>(name, [&](const nlohmann::json&) -> Result<ToolOutput> {
      ++runs;
      return text_output("ran");
    });
  };
  executor_.tools = {counting("Bash"), counting("Write"), counting("Grep")};
  // Written out in full and not built from kCutOffArgumentsMessage, so a change to the wording the
  // model reads fails here.
  const std::string refused =
      "Error: the tool call's arguments were cut off at the output limit and it was not run; "
      "send it again in smaller parts";
  for (const char* name : {"Bash", "Write"}) {
    // One input serves both tools, `command` for Bash and `path` for Write. The command is never
    // executed: the fake tool only counts its runs.
    llm::ToolCall call = group_call(name, {{"command", "rm -rf /tmp/x"}, {"path", "a"}}, "c");
    call.repaired = true;
    // Goes straight to run_tool_call, without the group's admission, which shows that the refusal
    // is made there. `call` is passed as a copy.
    auto r = run_tool_call(executor_, call, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, refused) << name;
    EXPECT_FALSE(r->status.is_succeeded());
  }
  EXPECT_EQ(runs.load(), 0);

  // Grep neither writes nor executes, so its repaired arguments are accepted and it runs, this
  // time through a whole group.
  llm::ToolCall search = group_call("Grep", {{"pattern", "unterminated"}}, "c");
  search.repaired = true;
  auto r = run_tool_calls(executor_, {search}, usage_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].content, "ran");
  EXPECT_EQ(runs.load(), 1);
}

// Every Read path ending in ".png" is a stored image of 100 bytes.
class FakeImages final : public ImageReader {
 public:
  Result<std::optional<ImageTarget>> sniff_image_target(std::string_view path,
                                                        const ToolContext&) override {
    // An empty optional is a successful answer meaning that the path is no image; an error would
    // be a different outcome.
    if (!path.ends_with(".png")) return std::optional<ImageTarget>();
    // With `stored_id` set, the image has to come from read_cached_image. The other read fails, so
    // a wrong choice of path would show.
    return std::optional<ImageTarget>(ImageTarget{.stored_id = "sha256:" + std::string(path)});
  }
  Result<std::optional<ImageRead>> read_image_file(const ImageTarget&, const ToolContext&) override {
    return fail("not used");
  }
  // Relies on a target made by sniff_image_target above: `stored_id` is dereferenced without a
  // check.
  Result<ImageRead> read_cached_image(const ImageTarget& target, const ToolContext&) override {
    ImageRead read;
    read.object_id = target.stored_id;
    read.width = 4;
    read.height = 2;
    read.size = 100;
    read.source = *target.stored_id;
    return read;
  }
};

TEST_F(GroupTest, ImagesAttachUntilTheBatchLimitAndAreMarkedForThisTurn) {
  // Either limit refuses the second image: the bytes (100 + 100 > 150) or the count
  // (one image already used of one).
  const struct {
    // The image count comes first, the bytes second, the order RunnerImages uses.
    std::pair<uint64_t, uint64_t> limits;
    std::string refusal;
  } cases[] = {
      {{10, 150}, "usage 1/10 images and 100/150 bytes"},
      {{1, 1000}, "usage 1/1 images and 100/1000 bytes"},
  };
  for (const auto& c : cases) {
    // New counters for each case. Carried over, the usage of 1 image would already fill the second
    // case's limit of 1, and a.png would be refused as well.
    ImageUsage usage;
    RunnerImages images{.reader = std::make_shared<FakeImages>(),
                        .limits = c.limits,
                        .this_turn = std::make_shared<llm::ThisTurnImages>()};
    // The test installs no tool objects, so the success of the first Read comes from the image
    // path alone.
    std::vector<llm::ToolCall> calls = {
        group_call("Read", {{"path", "a.png"}}, "c0"),
        group_call("Read", {{"path", "b.png"}}, "c1"),
    };
    auto results = run_tool_calls(executor_, std::move(calls), usage, images);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 2u);
    const ToolResult& first = (*results)[0];
    EXPECT_TRUE(first.status.is_succeeded());
    EXPECT_EQ(first.result_kind, ResultKind::FileRead);
    ASSERT_TRUE(first.image);
    EXPECT_EQ(first.image->object_id, "sha256:a.png");
    // rfind with position 0 matches only at the start of the text, so this tests a prefix and
    // leaves the rest of the content open.
    EXPECT_EQ(first.content.rfind("Image: 4x2 image/png (100 bytes)", 0), 0u) << first.content;
    EXPECT_EQ((*results)[1].content, "Error: image attachment batch limit exceeded: " +
                                         c.refusal + "; use fewer Read calls in this batch");
    // The refused image adds nothing: the usage stays at the 1 image and 100 bytes of a.png, and
    // its id is the only one noted for the turn.
    EXPECT_EQ(usage.images, 1u);
    EXPECT_EQ(usage.bytes, 100u);
    EXPECT_EQ(images.this_turn->snapshot(), std::set<std::string>{"sha256:a.png"});
  }
}

// Arguments refused before any tool runs are refused for an image target as well: a
// repeated key (whose last value would name the image) and a NUL byte in another text.
TEST_F(GroupTest, RefusedArgumentsAttachNoImage) {
  executor_.tools = {std::make_shared<tools::ReadTool>()};
  // No limits are set, so a missing image cannot be put down to the batch limit.
  RunnerImages images{.reader = std::make_shared<FakeImages>(),
                      .this_turn = std::make_shared<llm::ThisTurnImages>()};
  // Built from raw text because a parsed JSON object holds each key once and could not carry the
  // repeated `path`. In the second input the escape stays as text in the source and becomes a NUL
  // byte only when the JSON is parsed.
  auto repeated = llm::build_tool_call("Read", "c0", R"({"path": "a.txt", "path": "b.png"})");
  auto nul = llm::build_tool_call("Read", "c1", R"({"path": "b.png", "note": "x\u0000y"})");
  ASSERT_TRUE(repeated && nul);
  std::vector<llm::ToolCall> calls = {*repeated, *nul};
  auto results = run_tool_calls(executor_, std::move(calls), usage_, images);
  ASSERT_TRUE(results);
  // Both headers name b.png, which the reader would accept as an image, so it is the state of the
  // arguments and not the path that keeps the image out.
  EXPECT_EQ(contents(*results),
            (std::vector<std::string>{
                "Read(b.png)\nError: tool execution failed: duplicate field `path`",
                "Read(b.png)\nError: tool execution failed: argument `note` contains a NUL byte",
            }));
  EXPECT_FALSE((*results)[0].image || (*results)[1].image);
  EXPECT_EQ(usage_.images, 0u);
}

// Records the path of every image check; a ".png" file is an image target that the
// file read then declines.
class DecliningImages final : public ImageReader {
 public:
  Result<std::optional<ImageTarget>> sniff_image_target(std::string_view path,
                                                        const ToolContext& ctx) override {
    // Recorded before the suffix is looked at, so paths that are no image are listed too. A plain
    // vector is enough: the checks belong to admission, which takes one call after another, and
    // the test reads the list after the group has returned.
    paths.emplace_back(path);
    if (!path.ends_with(".png")) return std::optional<ImageTarget>();
    // Carries a file and no `stored_id`, which sends the runner to read_image_file instead of the
    // cached read.
    return std::optional<ImageTarget>(ImageTarget{.file = ctx.cwd / path, .display_path = std::string(path)});
  }
  Result<std::optional<ImageRead>> read_image_file(const ImageTarget&, const ToolContext&) override {
    // Success with an empty optional means declined, and the call goes on to Read; an error here
    // would not test that.
    return std::optional<ImageRead>();
  }
  Result<ImageRead> read_cached_image(const ImageTarget&, const ToolContext&) override {
    return fail("not used");
  }
  std::vector<std::string> paths;
};

// Every Read call goes through the image check, with its path as the call gives it
// (empty when the input has no text `path`); a file the image read declines is read as
// text, and the result is Read's own.
TEST_F(GroupTest, EveryReadIsCheckedAndADeclinedImageIsReadAsText) {
  executor_.tools = {std::make_shared<tools::ReadTool>()};
  test_support::write_file(tmp_.path() / "pic.png", "not really a picture\n");
  auto reader = std::make_shared<DecliningImages>();
  RunnerImages images{.reader = reader, .this_turn = std::make_shared<llm::ThisTurnImages>()};
  std::vector<llm::ToolCall> calls = {
      group_call("Read", nlohmann::json::object(), "c0"),
      group_call("Read", {{"path", 5}}, "c1"),
      group_call("Read", {{"path", "pic.png"}}, "c2"),
  };
  auto results = run_tool_calls(executor_, std::move(calls), usage_, images);
  ASSERT_TRUE(results);
  // Three calls give three checks in call order. The missing path and the number 5 look the same
  // to the reader, as an empty string; only Read's own errors below tell them apart.
  EXPECT_EQ(reader->paths, (std::vector<std::string>{"", "", "pic.png"}));
  // The 21 bytes are the 20 characters of the line and its line feed. The tag is computed from the
  // same text that was written to the file, so no tag value is fixed in the test.
  EXPECT_EQ(contents(*results),
            (std::vector<std::string>{
                "Read\nError: tool execution failed: missing field `path`",
                "Read(5)\nError: tool execution failed: invalid type: integer `5`, expected a string",
                "Read(pic.png) [1 lines, 21 bytes]\n[pic.png#" +
                    tools::snapshot_tag("not really a picture\n") + "]\n1:not really a picture",
            }));
  EXPECT_FALSE((*results)[2].image);
  EXPECT_EQ(usage_.images, 0u);
}

}  // namespace
}  // namespace vesk::agent

namespace vesk::agent {
namespace {

// ---- Inside the sandbox: what a batch's results are told -------------------------------

// The launcher's end of the check's channel, serving on a thread of its own and counting
// its walks (each check is one walk of the tree), with the program's end for a context.
class BatchCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(sandbox::kGitCheckFdVar);  // set by open, for a sandboxed program alone
    // The root that the walled paths share: a Write of the relative path `.husky/pre-commit`
    // resolves to `/w/.husky/pre-commit`, which is in the read-only list.
    ctx_.cwd = "/w";
    ctx_.launcher_check = std::make_shared<sandbox::LauncherCheck>(
        ::dup(inherited_.at(0)), std::chrono::seconds(60), walled_);
    // Answers what has been asked, then sleeps until the channel has more; the loop ends when
    // `serve` returns false. Each walk reports the same line, so the tests can compare whole
    // texts.
    launcher_ = std::thread([this] {
      while (channel_.serve([this] {
        ++walks_;
        return std::vector<std::string>{"set aside /w/made/.git/hooks/pre-commit"};
      })) {
        // Waits without a time-out. poll reports a hang-up even when only POLLIN is asked for, so
        // closing the other end wakes the thread as well as a request does.
        pollfd asked{channel_.fd(), POLLIN, 0};
        (void)::poll(&asked, 1, -1);
      }
    });
  }
  // The reset must come before the join: the thread sits in a poll without a time-out, and joining
  // first would wait for it forever.
  void TearDown() override {
    ctx_.launcher_check.reset();  // the program's end closes: the launcher's loop ends
    launcher_.join();
  }

  // By default the result is due for a check. The display text is copied from r.content, since
  // `content` has been moved from by then; a test that needs the two to differ sets one
  // afterwards.
  static ToolResult result(std::string name, std::string content, bool due = true) {
    ToolResult r;
    r.name = std::move(name);
    r.content = std::move(content);
    r.display_text = r.content;
    r.launcher_check_due = due;
    return r;
  }

  const sandbox::Walled walled_{.repositories = 1,
                                .read_only = {"/w/.git", "/w/.husky/pre-commit"},
                                .in_place = {"/w/lib"}};
  // Must be declared before channel_, whose initializer passes this list to `open` to be filled;
  // SetUp then takes the first entry.
  std::vector<int> inherited_;
  sandbox::CheckChannel channel_ = *sandbox::CheckChannel::open(inherited_);
  // Atomic because the launcher's thread counts and the test's thread reads.
  std::atomic<int> walks_ = 0;
  ToolContext ctx_;
  // Has to be joined before the fixture is destroyed, as destroying a joinable std::thread
  // terminates the program.
  std::thread launcher_;
};

// A batch of eight calls is checked by one walk, whose lines go with the last call's
// result alone; a call that needs no check (a Read) adds nothing to the count.
TEST_F(BatchCheckTest, OneWalkForTheWholeBatch) {
  std::vector<ToolResult> results;
  results.push_back(result("Read", "text", false));
  for (int i = 0; i < 8; ++i) results.push_back(result("Bash", "ok " + std::to_string(i)));
  check_batch(ctx_, results);
  EXPECT_EQ(walks_, 1);
  EXPECT_EQ(results[0].content, "text");
  // The count is 8 although the batch has nine results: the Read is not due for a check.
  const std::string line =
      "[... the git check after the 8 calls of this batch: set aside "
      "/w/made/.git/hooks/pre-commit ...]";
  EXPECT_TRUE(results.back().content.ends_with("ok 7\n" + line)) << results.back().content;
  // The Read takes index 0, so index i holds the text `ok i-1`. The last index is left out because
  // that result carries the line. The due flag must be cleared on the others too, although nothing
  // was added to them.
  for (size_t i = 1; i + 1 < results.size(); ++i) {
    EXPECT_EQ(results[i].content, "ok " + std::to_string(i - 1));
    EXPECT_FALSE(results[i].launcher_check_due);
  }

  std::vector<ToolResult> next;
  next.push_back(result("Read", "text", false));
  check_batch(ctx_, next);
  EXPECT_EQ(walks_, 1) << "no call of the batch needs a check";

  // A single due call changes the wording to `after this call`. The counter runs on from the first
  // batch, so one more walk makes 2.
  next = {result("Bash", "one")};
  check_batch(ctx_, next);
  EXPECT_EQ(walks_, 2);
  EXPECT_EQ(next[0].content, "one\n[... the git check after this call: set aside "
                             "/w/made/.git/hooks/pre-commit ...]");
}

// The refused-write line: looked for in what the model reads (a display text that
// alone shows a refusal gets none), for every walled kind, and only there; a Write of a
// walled file says the sandbox holds it in place of the tool's own error; a failed git
// command in a repository whose git directory is not read-only gets no line.
TEST_F(BatchCheckTest, ARefusedWriteIsToldWhereTheModelReadsIt) {
  // The refusal is put in the display text alone, while the content the model reads says only
  // `exit 1`.
  ToolResult shown_only = result("Bash", "exit 1");
  shown_only.display_text = "touch: cannot touch '.git/x': Read-only file system";
  ToolResult write = result("Write", "Error: rename failed: Device or resource busy");
  write.status = ToolStatus::failed(ToolFailureKind::Unknown);
  // Relative on purpose: the message expected below names both this path and the absolute one it
  // resolves to.
  write.input["path"] = ".husky/pre-commit";
  ToolResult git_failed = result("Bash", "");
  git_failed.status = ToolStatus::failed(ToolFailureKind::Unknown);
  git_failed.exit_code = 1;
  git_failed.input["command"] = "git stash";
  // In order: a write below a read-only directory, a move of a path held in place, a path outside
  // the walled ones, a call not due for a check, a refusal only in the display text, the Write and
  // the failed git command. The expectations below go by these indexes.
  std::vector<ToolResult> results = {
      result("Bash", "touch: cannot touch '.git/x': Read-only file system"),
      result("Bash", "mv: cannot move 'lib' to 'lib.old': Device or resource busy"),
      result("Bash", "touch: cannot touch '/home/u/.gitconfig': Read-only file system"),
      result("Read", "touch: cannot touch '.git/x': Read-only file system", false),
      std::move(shown_only), std::move(write), std::move(git_failed)};
  check_batch(ctx_, results);
  // Looks for words expected in a refused-write line, so the negative cases do not depend on the
  // rest of its text.
  const auto told = [](const ToolResult& r) {
    return r.content.find("this sandboxed run") != std::string::npos;
  };
  // Relative: as the output gave it (the command may have run anywhere).
  EXPECT_NE(results[0].content.find("[... the write to .git/x (a path from the directory the "
                                    "command was in) was refused"),
            std::string::npos)
      << results[0].content;
  // The line goes into the display text as well, so the user sees what the model was told.
  EXPECT_NE(results[0].display_text.find("the write to .git/x"), std::string::npos);
  EXPECT_NE(results[1].content.find("[... the write to lib (a path"), std::string::npos)
      << results[1].content;
  EXPECT_FALSE(told(results[2])) << results[2].content;
  EXPECT_FALSE(told(results[3])) << results[3].content;
  EXPECT_FALSE(told(results[4])) << results[4].content;
  EXPECT_EQ(results[5].content.find("Device or resource busy"), std::string::npos);
  EXPECT_NE(results[5].content.find(".husky/pre-commit was not written: "
                                    "/w/.husky/pre-commit is held read-only"),
            std::string::npos)
      << results[5].content;
  EXPECT_EQ(results[5].display_text, results[5].content);
  // As the last due result, this one also carries the line of the walk, so the test looks for a
  // word of the git line instead of expecting empty content.
  EXPECT_EQ(results[6].content.find("read-only"), std::string::npos) << "/w has no repository";
  // Six of the seven results are due, and still the tree is walked once.
  EXPECT_EQ(walks_, 1);
}

}  // namespace
}  // namespace vesk::agent
