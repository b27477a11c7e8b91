/*
 * Checks that a session's request prefix is built once, reused while its inputs hold, rebuilt when
 * they change, and not cached when its snapshot cannot be written. The fixture opens a session in
 * a temporary directory, over file operations that can be made to fail. Tests call `build()`, then
 * count and compare the events read back from the log, which outlives a reopened session, so
 * counts cover the whole test. The others pin exact digests, the dependency text and the patched
 * `Read` description.
 */
#include "core/agent/prefix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/llm/image_capability.h"
#include "core/runtime/session.h"
#include "core/runtime/session_init.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_session.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// `session_` is declared last, so it is destroyed before the file operations, console and
// directory it was opened with.
class RequestPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { session_.reset(); }

  // Every call uses the same directory, so a second one acts as a restart: the cached prefix goes
  // with the old session, while the event log keeps its earlier lines.
  void open() {
    session_.reset();  // releases the session lock before reopening
    config::AgentConfig config;
    config.model = "test-model";
    auto o = test_support::home_session_options(config, tmp_.path(), console_);
    // The fixture keeps its own handle to the file operations, so a test can make writes fail
    // after the session is open.
    o.event_log_options.file_ops = event_ops_;
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
  }

  // The logged events of one type, in file order.
  std::vector<json> events(std::string_view type) {
    // The file is read directly, so pending events have to be flushed to it first.
    EXPECT_TRUE(session::flush_event_log(session_->events));
    std::vector<json> out;
    for (json& e : test_support::read_jsonl(session_->paths.events_path)) {
      if (e.value("type", "") == type) out.push_back(std::move(e));
    }
    return out;
  }

  std::expected<RequestPrefix, RequestError> build() { return build_request_prefix(*session_); }

  test_support::TempDir tmp_{"vesk-prefix"};
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<test_support::FailingFileOps> event_ops_ =
      std::make_shared<test_support::FailingFileOps>();
  runtime::SessionContextRef session_;
};

TEST_F(RequestPrefixTest, ReusedWhileFingerprintsHold) {
  auto first = build();
  ASSERT_TRUE(first) << first.error().error.full();
  EXPECT_TRUE(first->system_prompt.starts_with("<system-conventions>\n"));
  ASSERT_EQ(first->tools.size(), session_->surface->tools.size());
  auto second = build();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->system_prompt, first->system_prompt);
  EXPECT_EQ(second->tools, first->tools);

  const auto snapshots = events("prefix_snapshot");
  // Equal text does not prove reuse, since a rebuild from the same inputs would give it too; the
  // single snapshot after two builds does.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(events("prompt_workflow_resolution").size(), 1u);
  const json& snap = snapshots[0];
  EXPECT_EQ(snap["version"], 1);
  EXPECT_EQ(snap["system_prompt"], first->system_prompt);
  EXPECT_EQ(snap["tools_json"], json(first->tools.items()));
  const std::string dependency = snap["dependency_fingerprint"];
  // Recomputing the text after both builds gives the logged value, so building a prefix does not
  // disturb its own dependencies.
  EXPECT_EQ(dependency, *resolve_workflows_for_prefix(*session_));
  EXPECT_EQ(snap["fingerprint"], prefix_digest(first->system_prompt, first->tools, dependency));

  std::lock_guard guard(session_->prefix_cache.mu);
  ASSERT_TRUE(session_->prefix_cache.record);
  EXPECT_TRUE(prefix_unchanged(*session_->prefix_cache.record));
}

TEST_F(RequestPrefixTest, RebuiltWhenAnInputFingerprintChanges) {
  ASSERT_TRUE(build());
  // A different prompt context (as after an edited skill or instruction file).
  auto inputs = std::make_shared<prompt::PromptContext>(*session_->prompt_inputs);
  // Only the fingerprint differs; the prompt content is the same. The rebuild therefore comes from
  // the dependency text alone.
  inputs->fingerprint = std::string(64, 'a');
  session_->prompt_inputs = inputs;
  ASSERT_TRUE(build());
  // The second build with the new fingerprint finds a matching record and adds no snapshot.
  ASSERT_TRUE(build());
  // A cached record that no longer matches its own digest.
  {
    std::lock_guard guard(session_->prefix_cache.mu);
    // The prompt is altered in a copy while digest and dependency text stay, so only the check of
    // the record against its own digest can notice.
    auto tampered = std::make_shared<PrefixRecord>(*session_->prefix_cache.record);
    tampered->system_prompt += "x";
    session_->prefix_cache.record = tampered;
  }
  auto rebuilt = build();
  ASSERT_TRUE(rebuilt);
  EXPECT_FALSE(rebuilt->system_prompt.ends_with("x"));

  const auto snapshots = events("prefix_snapshot");
  // One snapshot each for the first build, the changed fingerprint and the tampered record. The
  // last two share a digest because they were built from the same inputs.
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_NE(snapshots[0]["fingerprint"], snapshots[1]["fingerprint"]);
  EXPECT_EQ(snapshots[1]["fingerprint"], snapshots[2]["fingerprint"]);
}

// Skills are read once per session: an edit shows only after a restart.
TEST_F(RequestPrefixTest, SkillEditTakesEffectAfterRestart) {
  test_support::write_file(tmp_.path() / ".claude/skills/lint/SKILL.md",
                           "---\ndescription: v1\n---\n");
  // SetUp opened its session before the skill file existed, so a reopen is needed to pick it up.
  open();
  auto before = build();
  ASSERT_TRUE(before);
  EXPECT_NE(before->system_prompt.find("- lint: v1"), std::string::npos);

  test_support::write_file(tmp_.path() / ".claude/skills/lint/SKILL.md",
                           "---\ndescription: v2\n---\n");
  // The file now says v2, but the prompt inputs were read when the session opened, so the
  // dependency text still holds.
  auto same_session = build();
  ASSERT_TRUE(same_session);
  EXPECT_EQ(same_session->system_prompt, before->system_prompt);
  ASSERT_EQ(events("prefix_snapshot").size(), 1u);

  open();
  auto after = build();
  ASSERT_TRUE(after);
  EXPECT_NE(after->system_prompt.find("- lint: v2"), std::string::npos);
  const auto snapshots = events("prefix_snapshot");
  // One snapshot per session: the reopened one starts without a cached record and appends to the
  // same log.
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_NE(snapshots[0]["fingerprint"], snapshots[1]["fingerprint"]);
  EXPECT_NE(snapshots[0]["dependency_fingerprint"], snapshots[1]["dependency_fingerprint"]);
}

// The first build succeeds so that a record exists beforehand; the test can then show that the
// failed rebuild leaves neither the old nor the new one behind.
TEST_F(RequestPrefixTest, FailedSnapshotWhileInterruptedLeavesNoCache) {
  ASSERT_TRUE(build());
  auto inputs = std::make_shared<prompt::PromptContext>(*session_->prompt_inputs);
  inputs->fingerprint = std::string(64, 'b');
  session_->prompt_inputs = inputs;
  // The failure stays in force for both builds below; only the interrupt flag differs, and it
  // alone decides between Interrupted and Other.
  event_ops_->fail_always(test_support::FileOp::kWriteAll, EIO);
  session_->interrupt->store(true);
  auto failed = build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RequestErrorKind::Interrupted);
  EXPECT_EQ(failed.error().error.message(), "turn interrupted during request establishment");
  EXPECT_EQ(failed.error().error.kind(), ErrorKind::Cancelled);
  {
    std::lock_guard guard(session_->prefix_cache.mu);
    EXPECT_FALSE(session_->prefix_cache.record);
  }
  session_->interrupt->store(false);
  auto plain = build();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, RequestErrorKind::Other);
}

TEST(PrefixDigestTest, CoversPromptToolsAndDependencies) {
  const std::vector<Json> tools = {json{{"name", "Read"}, {"a", 1}}};
  const std::string digest = prefix_digest("sys", tools);
  // The `s` suffix keeps the zero byte between prompt and tools, which a plain literal would end
  // at. Keys are serialised in sorted order, so `a` precedes `name` although it was given second.
  EXPECT_EQ(digest, hash::sha256_hex("sys\0[{\"a\":1,\"name\":\"Read\"}]"s));
  EXPECT_EQ(prefix_digest("sys", tools, "dep"),
            hash::sha256_hex("sys\0[{\"a\":1,\"name\":\"Read\"}]\0dep"s));
  // An empty dependency text still counts as a part, so it is not the same as passing none.
  EXPECT_NE(prefix_digest("sys", tools, ""), digest);
  EXPECT_EQ(prefix_digest("", std::vector<Json>{}), hash::sha256_hex("\0[]"s));
  // Shared definitions give the same digest.
  EXPECT_EQ(prefix_digest("sys", llm::ToolDefinitions(tools), "dep"),
            prefix_digest("sys", tools, "dep"));

  const std::vector<Json> messages = {json{{"role", "user"}}};
  const auto digests = digest_messages(messages);
  ASSERT_EQ(digests.size(), 1u);
  // A message digest is 32 raw bytes, turned into hex here to compare with the SHA-256 of the
  // message's compact JSON.
  EXPECT_EQ(hash::hex_lower(std::string_view(reinterpret_cast<const char*>(digests[0].data()), 32)),
            hash::sha256_hex("{\"role\":\"user\"}"));
}

TEST_F(RequestPrefixTest, DependencyTextHasFiveParts) {
  const std::string text = dependency_fingerprint_text(*session_, "wf");
  // Order matters as much as content: prompt inputs, surface, capabilities, workflow, model. The
  // literals holding zero bytes need the `s` suffix to keep them.
  const std::string expected =
      "vesk-prefix-dependencies-v2\0"s + session_->prompt_inputs->fingerprint + '\0' +
      session_->surface->fingerprint + '\0' + session_->capability_bindings->fingerprint +
      "\0wf\0"s + session_->model_capabilities->capability_fingerprint;
  EXPECT_EQ(text, expected);
}

TEST(ReadDescriptionPatchTest, AppendsImageLimitsToRead) {
  const std::vector<Json> tools = {json{{"name", "Read"}, {"description", "Reads."}},
                                   json{{"name", "Grep"}, {"description", "Greps."}},
                                   json{{"name", "Read"}, {"description", 5}}};
  llm::SessionModelCapabilities caps;
  // Default capabilities have no image input and so act like a null pointer: nothing is patched.
  EXPECT_EQ(patch_read_tool_description(tools, &caps), tools);
  EXPECT_EQ(patch_read_tool_description(tools, nullptr), tools);

  config::OpenAiChatImageUrlLimits limits;
  limits.allowed_mime = {config::ImageMime::Png, config::ImageMime::Jpeg};
  limits.max_images_per_request = 8;
  limits.max_image_bytes_per_request = 20000000;
  caps.image_input = llm::ImageInputCapability::open_ai_chat_image_url(limits);
  const auto patched = patch_read_tool_description(tools, &caps);
  EXPECT_EQ(patched[0]["description"],
            "Reads.\n\nRead can capture supported raster images (PNG/JPEG) and attach them to the "
            "next model request. Image capture limits: 8 images and 20000000 bytes per request.");
  EXPECT_EQ(patched[1], tools[1]);
  // This one is named `Read` too, but its description is a number, so there is no text to append
  // to.
  EXPECT_EQ(patched[2], tools[2]);
}

}  // namespace
}  // namespace vesk::agent
