/*
 * Checks how a tool call is admitted or refused. The fixture resolves a tool surface and lends one
 * executor to admit_tool_call, which hands back either the call or a finished error result. The
 * refusals covered are invalid input, a tool outside the surface, and the same call repeated too
 * often. That last count lives in the executor's ring, so calls within one test affect each other
 * until reset_ring.
 */
#include "core/agent/admission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/tools/surface.h"
#include "tests/support/results.h"

namespace vesk::agent {
namespace {

using nlohmann::json;
using tools::ToolBlockReason;
using tools::ToolStatus;

// String values go into args without quotes and others as JSON text, so the number 0 becomes "0".
// A `{}` passed as input is a null value, over which the loop runs zero times.
llm::ToolCall call(std::string name, json input, std::string id = "c") {
  llm::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  for (auto& [k, v] : input.items()) c.args[k] = v.is_string() ? v.get<std::string>() : v.dump();
  // Moved last, since the loop above still reads input.
  c.input = std::make_shared<const json>(std::move(input));
  return c;
}

class AdmissionTest : public ::testing::Test {
 protected:
  // Write is both enabled and denied, so its refusal comes from the approval setting, while Bash
  // is left off the list to be refused for that reason.
  explicit AdmissionTest(config::ToolSettings settings = {}) : executor(tools::ToolContext{}) {
    settings.enabled_tools = std::vector<std::string>{"Read", "Write", "Glob", "TodoRead", "TodoWrite", "Edit"};
    settings.approval["Write"] = config::ApprovalDecision::Deny;
    auto r = tools::resolve_tool_surface(settings, false, false, {});
    EXPECT_TRUE(r);
    executor.ctx.surface = test_support::value_of(r).surface;
  }

  // "ok" for an admitted call, else the refusal's text.
  std::string admit(llm::ToolCall c) {
    auto a = admit_tool_call(executor, std::move(c));
    if (std::holds_alternative<llm::ToolCall>(a)) return "ok";
    return std::get<tools::ToolResult>(a).content;
  }

  // GoogleTest builds a new fixture for each test, so no ring entries carry over between them.
  ToolExecutor executor;
};

TEST_F(AdmissionTest, RefusalsInOrder) {
  auto noted = call("Nope", json::object());
  // The name is unknown as well, so getting the JSON message shows that the note is checked before
  // the surface.
  noted.note = "expected value at line 1 column 2";
  auto a = admit_tool_call(executor, noted);
  ASSERT_TRUE(std::holds_alternative<tools::ToolResult>(a));
  const auto& r = std::get<tools::ToolResult>(a);
  EXPECT_EQ(r.content, "Error: tool input JSON invalid: expected value at line 1 column 2");
  EXPECT_EQ(r.status.state, ToolStatus::State::Failed);
  EXPECT_EQ(r.result_kind, tools::ResultKind::Text);

  EXPECT_EQ(admit(call("Nope", {})),
            "Error: Tool 'Nope' is unavailable in the resolved model tool surface.");
  EXPECT_EQ(admit(call("Write", {})),
            "Error: Tool 'Write' is unavailable in the resolved model tool surface "
            "(DeniedByApproval).");
  EXPECT_EQ(admit(call("Bash", {})),
            "Error: Tool 'Bash' is unavailable in the resolved model tool surface "
            "(NotWhitelisted).");
  // Called directly because admit keeps only the text; a surface refusal counts as blocked, where
  // invalid JSON counts as failed.
  auto blocked = std::get<tools::ToolResult>(admit_tool_call(executor, call("Bash", {})));
  EXPECT_EQ(blocked.status, ToolStatus::blocked(ToolBlockReason::ToolSurface));

  // A tool the surface hid without recording why gets the plain message.
  auto surface = std::make_shared<tools::ResolvedToolSurface>(*executor.ctx.surface);
  surface->hidden.erase("Write");
  executor.ctx.surface = surface;
  EXPECT_EQ(admit(call("Write", {})),
            "Error: Tool 'Write' is unavailable in the resolved model tool surface.");
}

TEST_F(AdmissionTest, StormBreaker) {
  const json read = {{"path", "a"}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(call("Read", read)), "ok");
  EXPECT_EQ(admit(call("Read", read)),
            "Error: Tool call suppressed: Read repeated 4 times in window of 6. Rephrase or try "
            "different approach.");
  // The refused fourth call was entered in the ring too, so this one is the fifth.
  EXPECT_NE(admit(call("Read", read)).find("repeated 5 times"), std::string::npos);

  // A mutating call clears the non-mutating entries.
  executor.reset_ring();
  EXPECT_EQ(admit(call("Read", read)), "ok");
  // Without the clearing, the Read before this and the three after it would make four, and the
  // last would be refused.
  EXPECT_EQ(admit(call("Edit", {{"input", "x"}})), "ok");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(call("Read", read)), "ok");

  // ... but keeps the mutating ones: the same edit repeated is suppressed.
  executor.reset_ring();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(call("Edit", {{"input", "y"}})), "ok");
  EXPECT_NE(admit(call("Edit", {{"input", "y"}})).find("Edit repeated 4 times"), std::string::npos);
  EXPECT_EQ(executor.ring.entries().size(), 4u);

  // Exempt tools never enter the ring.
  executor.reset_ring();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admit(call("TodoWrite", {{"base_revision", 0}})), "ok");
  EXPECT_TRUE(executor.ring.entries().empty());

  // An entry that left the window no longer counts.
  executor.reset_ring();
  EXPECT_EQ(admit(call("Glob", {{"pattern", "0"}})), "ok");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(admit(call("Glob", {{"pattern", std::to_string(i)}})), "ok");
  EXPECT_EQ(admit(call("Glob", {{"pattern", "0"}})), "ok");

  // Equal JSON values are the same call whatever the key order the model wrote.
  executor.reset_ring();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(admit(call("Glob", json::parse(i % 2 ? R"({"path":"p","pattern":"*"})"
                                                   : R"({"pattern":"*","path":"p"})"))),
              "ok");
  }
  // The pattern-first text occurs only three times, at i = 0, i = 2 and here, so a comparison of
  // raw text would admit this call; json sorts object keys, which makes it the fourth.
  EXPECT_NE(admit(call("Glob", json::parse(R"({"pattern":"*","path":"p"})"))).find("suppressed"),
            std::string::npos);
}

TEST(RefusalResults, CarryTheCallAndTheClassifiedKind) {
  const std::map<std::string, std::string> args = {{"path", "x"}};
  auto r = tool_error_result("id1", "Read", args, "the anchor is stale");
  EXPECT_EQ(r.tool_use_id, "id1");
  EXPECT_EQ(r.input, args);
  EXPECT_EQ(r.content, "Error: the anchor is stale");
  // The kind is not passed in: it is derived from the message's wording.
  EXPECT_EQ(r.status, ToolStatus::failed(tools::ToolFailureKind::StaleTag));
  EXPECT_EQ(r.plan_operation, tools::PlanOperation::None);

  // Every refusal carries exactly one prefix, whether or not its message brought one.
  for (const char* message :
       {"the anchor is stale", "Error: the anchor is stale", "Error: Error: the anchor is stale"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(tool_error_result("id1", "Read", args, message).content, "Error: the anchor is stale");
    const auto blocked =
        blocked_tool_result("id1", "Read", args, message, tools::ToolBlockReason::StormBreaker);
    EXPECT_EQ(blocked.content, "Error: the anchor is stale");
    EXPECT_EQ(blocked.status, ToolStatus::blocked(tools::ToolBlockReason::StormBreaker));
  }

  std::vector<tools::CustomToolDefinition> defs(2);
  defs[0].name = "a";
  defs[1].name = "b";
  // The result points into defs itself, so it lasts only as long as the vector's elements stay in
  // place; names match by exact case.
  EXPECT_EQ(lookup_tool_entry(defs, "b"), &defs[1]);
  EXPECT_EQ(lookup_tool_entry(defs, "B"), nullptr);
}

}  // namespace
}  // namespace vesk::agent
