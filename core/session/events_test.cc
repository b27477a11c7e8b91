/*
 * Pins the exact text of session events by comparing both output forms with literals written out
 * in full. A table builder returns one entry per sample event. One test runs each entry through
 * the two text helpers, another checks that the two forms parse to equal JSON, and a third reuses
 * the table to collect the critical kinds. The remaining tests build their own events for single
 * rules: non-finite and finite floats, escaping, invalid UTF-8, versions, copying and splitting a
 * JSON array. No state is shared between tests, since the table is built anew on each call.
 */
#include "core/session/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/json_writer.h"

namespace vesk::session {
namespace {

using Json = nlohmann::json;

// One event and its two texts: the logged line (keys in byte order at every level) and
// the blocking emit's line (`type` first, fields in declared order).
struct Golden {
  // Label for SCOPED_TRACE, so that a mismatch names its entry. It is not the kind name: several
  // entries may share a kind, such as the five for tool_result.
  const char* name;
  // Built in the table from a bare kind struct through the implicit constructor of SessionEvent.
  SessionEvent event;
  std::string sorted;
  std::string direct;
};

// Builds the JSON value first and dumps it second, the route of ordinary logging. If building
// fails, the expectation records it and the empty string makes the caller's comparison fail too,
// without reading a result that holds no value.
std::string sorted_text(const SessionEvent& e) {
  auto v = session_event_to_value(e);
  EXPECT_TRUE(v.has_value());
  return v ? vesk::json::dump(*v) : "";
}

// Takes the blocking emit's route, which writes text without a line terminator, so the expected
// literals end at the closing brace. A failure is handled as in sorted_text.
std::string direct_text(const SessionEvent& e) {
  auto t = serialize_session_event(e);
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

// The four token figures differ from one another, so a value written under the wrong token key
// shows up in the golden text. Requests add up as 2 = 1 reported + 1 unreported, and attempts are
// counted apart from them, here 3.
UsageSummary sample_summary() {
  return UsageSummary{.request_count = 2,
                      .reported_request_count = 1,
                      .unreported_request_count = 1,
                      .attempt_count = 3,
                      .tokens = {.input_tokens = 100,
                                 .cache_read_tokens = 50,
                                 .cache_creation_tokens = 10,
                                 .output_tokens = 20}};
}

// Covers the three shapes a change can take: an item alone, an id with content, and an id alone.
// Revision, counts and lists are plain stored data that reach the output as given; t3, for
// example, occurs only in the changes and is not added to the items.
TodoPresentationData sample_todo() {
  return TodoPresentationData{
      .revision = 3,
      .counts = {.pending = 1, .in_progress = 1, .completed = 1},
      .items = {{"t1", "a", "completed"}, {"t2", "b", "in_progress"}},
      .changes = {{.change = "added", .item = EventTodoItem{"t3", "c", "pending"}},
                  {.change = "updated", .id = "t2", .content = "b"},
                  {.change = "completed", .id = "t1"}}};
}

// Each entry holds a label, an event, the sorted text and the direct text, in that order. A new
// kind needs at least one entry here, or the kind count check in GoldenTextsInBothForms fails. A
// changed field name, field order or default version means editing both literals of each entry it
// touches.
std::vector<Golden> goldens() {
  std::vector<Golden> g;
  g.push_back({"session_start", SessionStartEvent{"s1"},
               R"({"session_id":"s1","type":"session_start"})",
               R"({"type":"session_start","session_id":"s1"})"});
  // The expected texts are raw literals, so the backslash sequences in them are the characters of
  // the JSON itself: the quote and the newline of the content each become two characters. The
  // unset version leaves no key behind.
  g.push_back({"user_input", UserInputEvent{.content = "fix \"the\" bug\n"},
               R"({"content":"fix \"the\" bug\n","type":"user_input"})",
               R"({"type":"user_input","content":"fix \"the\" bug\n"})"});
  g.push_back({"runtime_turn_started", RuntimeTurnStartedEvent{"s1:1"},
               R"({"turn_id":"s1:1","type":"runtime_turn_started"})",
               R"({"type":"runtime_turn_started","turn_id":"s1:1"})"});
  // Both nullable fields are unset and still appear as null, in contrast to an unset version,
  // which disappears.
  g.push_back(
      {"turn_start without alias", TurnStartEvent{.model = "m1", .belief = 0.5},
       R"({"belief":0.5,"forced_model":null,"model":"m1","model_alias":null,"type":"turn_start"})",
       R"({"type":"turn_start","model":"m1","model_alias":null,"belief":0.5,"forced_model":null})"});
  // A whole number in a double field keeps its fraction, so 1.0 is written as 1.0 and not as 1.
  g.push_back(
      {"turn_start with alias",
       TurnStartEvent{.model = "m1", .model_alias = "fast", .belief = 1.0, .forced_model = "m2"},
       R"({"belief":1.0,"forced_model":"m2","model":"m1","model_alias":"fast","type":"turn_start"})",
       R"({"type":"turn_start","model":"m1","model_alias":"fast","belief":1.0,"forced_model":"m2"})"});
  g.push_back({"thinking", ThinkingEvent{.content = "hmm"},
               R"({"content":"hmm","type":"thinking"})", R"({"type":"thinking","content":"hmm"})"});
  g.push_back({"text", TextEvent{.content = "Done."}, R"({"content":"Done.","type":"text"})",
               R"({"type":"text","content":"Done."})"});
  // The input is given with its keys out of order on two levels. The direct form keeps name, id,
  // input in declared order but sorts inside the input: limit, nested, path, and within nested a
  // before z. A nested brace pair that starts with a string becomes a key and its value, which is
  // why these lists build objects.
  g.push_back(
      {"tool_call",
       ToolCallEvent{
           .name = "Read",
           .id = "call_1",
           .input = Json{{"path", "a.txt"}, {"limit", 10}, {"nested", {{"z", 1}, {"a", 2}}}}},
       R"({"id":"call_1","input":{"limit":10,"nested":{"a":2,"z":1},"path":"a.txt"},"name":"Read","type":"tool_call"})",
       R"({"type":"tool_call","name":"Read","id":"call_1","input":{"limit":10,"nested":{"a":2,"z":1},"path":"a.txt"}})"});
  // The smallest tool result. The version comes from the field's default, the status has no reason
  // key, exit_code and presentation are null, and the empty artifact list is written as [] instead
  // of being dropped.
  g.push_back(
      {"tool_result plain",
       ToolResultEvent{.tool_use_id = "call_1",
                       .name = "Read",
                       .content = "1:hello\n",
                       .status = {"succeeded"},
                       .result_kind = "file_read"},
       R"({"artifacts":[],"content":"1:hello\n","exit_code":null,"name":"Read","presentation":null,"result_kind":"file_read","status":{"state":"succeeded"},"tool_use_id":"call_1","type":"tool_result","version":2})",
       R"({"type":"tool_result","version":2,"tool_use_id":"call_1","name":"Read","content":"1:hello\n","status":{"state":"succeeded"},"exit_code":null,"result_kind":"file_read","presentation":null,"artifacts":[]})"});
  // The second word of the status becomes its reason. The artifact is initialized by position as
  // id, tool, bytes, description, so reordering that struct would change the meaning here; in the
  // sorted form bytes moves to the front.
  g.push_back(
      {"tool_result failed with artifact",
       ToolResultEvent{.tool_use_id = "call_2",
                       .name = "Bash",
                       .content = "Error: exit 2",
                       .status = {"failed", "process_failed"},
                       .exit_code = 2,
                       .result_kind = "command",
                       .artifacts = {{"art_1", "Bash", 123456, "full output"}}},
       R"({"artifacts":[{"bytes":123456,"description":"full output","id":"art_1","tool":"Bash"}],"content":"Error: exit 2","exit_code":2,"name":"Bash","presentation":null,"result_kind":"command","status":{"reason":"process_failed","state":"failed"},"tool_use_id":"call_2","type":"tool_result","version":2})",
       R"({"type":"tool_result","version":2,"tool_use_id":"call_2","name":"Bash","content":"Error: exit 2","status":{"state":"failed","reason":"process_failed"},"exit_code":2,"result_kind":"command","presentation":null,"artifacts":[{"id":"art_1","tool":"Bash","bytes":123456,"description":"full output"}]})"});
  g.push_back(
      {"tool_result todo presentation",
       ToolResultEvent{.tool_use_id = "call_3",
                       .name = "TodoWrite",
                       .content = "ok",
                       .status = {"succeeded"},
                       .result_kind = "control",
                       .presentation = sample_todo()},
       R"({"artifacts":[],"content":"ok","exit_code":null,"name":"TodoWrite","presentation":{"data":{"changes":[{"change":"added","item":{"content":"c","id":"t3","status":"pending"}},{"change":"updated","content":"b","id":"t2"},{"change":"completed","id":"t1"}],"counts":{"completed":1,"in_progress":1,"pending":1},"items":[{"content":"a","id":"t1","status":"completed"},{"content":"b","id":"t2","status":"in_progress"}],"revision":3},"kind":"todo"},"result_kind":"control","status":{"state":"succeeded"},"tool_use_id":"call_3","type":"tool_result","version":2})",
       R"({"type":"tool_result","version":2,"tool_use_id":"call_3","name":"TodoWrite","content":"ok","status":{"state":"succeeded"},"exit_code":null,"result_kind":"control","presentation":{"kind":"todo","data":{"revision":3,"counts":{"pending":1,"in_progress":1,"completed":1},"items":[{"id":"t1","content":"a","status":"completed"},{"id":"t2","content":"b","status":"in_progress"}],"changes":[{"change":"added","item":{"id":"t3","content":"c","status":"pending"}},{"change":"updated","id":"t2","content":"b"},{"change":"completed","id":"t1"}]}},"artifacts":[]})"});
  g.push_back(
      {"tool_result plan presentation",
       ToolResultEvent{.tool_use_id = "call_4",
                       .name = "PlanClear",
                       .content = "Plan cleared.",
                       .status = {"succeeded"},
                       .result_kind = "control",
                       .presentation = PlanPresentationData{"cleared", std::nullopt}},
       R"({"artifacts":[],"content":"Plan cleared.","exit_code":null,"name":"PlanClear","presentation":{"data":{"content":null,"transition":"cleared"},"kind":"plan"},"result_kind":"control","status":{"state":"succeeded"},"tool_use_id":"call_4","type":"tool_result","version":2})",
       R"({"type":"tool_result","version":2,"tool_use_id":"call_4","name":"PlanClear","content":"Plan cleared.","status":{"state":"succeeded"},"exit_code":null,"result_kind":"control","presentation":{"kind":"plan","data":{"transition":"cleared","content":null}},"artifacts":[]})"});
  // A blocked call carries a reason just as a failed one does, here with no exit code and
  // therefore null.
  g.push_back(
      {"tool_result blocked",
       ToolResultEvent{.tool_use_id = "call_5",
                       .name = "Edit",
                       .content = "blocked",
                       .status = {"blocked", "recovery_guard"},
                       .result_kind = "control"},
       R"({"artifacts":[],"content":"blocked","exit_code":null,"name":"Edit","presentation":null,"result_kind":"control","status":{"reason":"recovery_guard","state":"blocked"},"tool_use_id":"call_5","type":"tool_result","version":2})",
       R"({"type":"tool_result","version":2,"tool_use_id":"call_5","name":"Edit","content":"blocked","status":{"state":"blocked","reason":"recovery_guard"},"exit_code":null,"result_kind":"control","presentation":null,"artifacts":[]})"});
  // Both optional context figures are set and appear between the cache counts and kind. The zero
  // for cache creation is written too, because these counts are plain integers and zero does not
  // mean absent.
  g.push_back(
      {"usage agent",
       UsageEvent{.input_tokens = 1200,
                  .output_tokens = 300,
                  .cache_read_input_tokens = 1000,
                  .cache_creation_input_tokens = 0,
                  .context_tokens = 2500,
                  .max_context = 1000000,
                  .kind = "agent"},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":1000,"context_tokens":2500,"input_tokens":1200,"kind":"agent","max_context":1000000,"output_tokens":300,"type":"usage"})",
       R"({"type":"usage","input_tokens":1200,"output_tokens":300,"cache_read_input_tokens":1000,"cache_creation_input_tokens":0,"context_tokens":2500,"max_context":1000000,"kind":"agent"})"});
  // The token counts are signed, and negative figures pass through unchanged: -5 stays -5 and is
  // not clamped to 0. With context_tokens and max_context unset, neither key appears.
  g.push_back(
      {"usage compact with negative figures",
       UsageEvent{.input_tokens = -5,
                  .output_tokens = 7,
                  .cache_read_input_tokens = 0,
                  .cache_creation_input_tokens = -1,
                  .kind = "compact"},
       R"({"cache_creation_input_tokens":-1,"cache_read_input_tokens":0,"input_tokens":-5,"kind":"compact","output_tokens":7,"type":"usage"})",
       R"({"type":"usage","input_tokens":-5,"output_tokens":7,"cache_read_input_tokens":0,"cache_creation_input_tokens":-1,"kind":"compact"})"});
  // Exit codes are signed as well, so -15 is written as it is. The severity 0.7 must come out as
  // those three characters, not as a longer expansion of the nearest double.
  g.push_back(
      {"signal with exit code",
       SignalEvent{.signal_kind = "ToolFailed",
                   .severity = 0.7,
                   .source_tool = "Bash",
                   .exit_code = -15,
                   .message = "exit status 1"},
       R"({"exit_code":-15,"matched_pattern":null,"message":"exit status 1","severity":0.7,"signal_kind":"ToolFailed","source_tool":"Bash","type":"signal","version":1})",
       R"({"type":"signal","version":1,"signal_kind":"ToolFailed","severity":0.7,"source_tool":"Bash","exit_code":-15,"matched_pattern":null,"message":"exit status 1"})"});
  // The reverse of the previous entry: the exit code is null and the pattern is set, so each
  // nullable field of a signal is seen in both states.
  g.push_back(
      {"signal with pattern",
       SignalEvent{.signal_kind = "CompileError",
                   .severity = 0.9,
                   .source_tool = "Bash",
                   .matched_pattern = "error:",
                   .message = "compile failed"},
       R"({"exit_code":null,"matched_pattern":"error:","message":"compile failed","severity":0.9,"signal_kind":"CompileError","source_tool":"Bash","type":"signal","version":1})",
       R"({"type":"signal","version":1,"signal_kind":"CompileError","severity":0.9,"source_tool":"Bash","exit_code":null,"matched_pattern":"error:","message":"compile failed"})"});
  // The raw literals need the delimiter j because the text contains a closing parenthesis followed
  // by a quote, at the end of message(s), which would end a plain raw literal too early.
  g.push_back(
      {"compact", CompactEvent{.trigger = "auto", .result = "compacted 12 message(s)"},
       R"j({"result":"compacted 12 message(s)","trigger":"auto","type":"compact","version":2})j",
       R"j({"type":"compact","version":2,"trigger":"auto","result":"compacted 12 message(s)"})j"});
  // Sets the version explicitly, which replaces the default of 2 with 1. A producer of this notice
  // has to do the same, as the struct does not derive the version from the trigger.
  g.push_back(
      {"compact start-up repair",
       CompactEvent{.version = kStartupRepairCompactVersion,
                    .trigger = "startup_repair",
                    .result = "skipped 3 message(s) from index 0 to 2 (unsafe legacy boundary)"},
       R"j({"result":"skipped 3 message(s) from index 0 to 2 (unsafe legacy boundary)","trigger":"startup_repair","type":"compact","version":1})j",
       R"j({"type":"compact","version":1,"trigger":"startup_repair","result":"skipped 3 message(s) from index 0 to 2 (unsafe legacy boundary)"})j"});
  // Names that share a beginning test the byte order: pressure_source, projection_generation,
  // provider_baseline_tokens, decided by the letters e, then j before v. In the direct form the
  // two optional counts stand between local_tokens and threshold_tokens.
  g.push_back(
      {"compaction_check calibrated",
       CompactionCheckEvent{.trigger = "auto",
                            .pressure_source = "provider_calibrated",
                            .local_tokens = 1000,
                            .provider_baseline_tokens = 1200,
                            .calibrated_tokens = 1300,
                            .threshold_tokens = 800000,
                            .projection_generation = 4},
       R"({"calibrated_tokens":1300,"local_tokens":1000,"pressure_source":"provider_calibrated","projection_generation":4,"provider_baseline_tokens":1200,"threshold_tokens":800000,"trigger":"auto","type":"compaction_check"})",
       R"({"type":"compaction_check","trigger":"auto","pressure_source":"provider_calibrated","local_tokens":1000,"provider_baseline_tokens":1200,"calibrated_tokens":1300,"threshold_tokens":800000,"projection_generation":4})"});
  // The unset optional counts vanish, while the three plain counts appear as 0. A reader can thus
  // tell a count that was not given from one that is zero.
  g.push_back(
      {"compaction_check local",
       CompactionCheckEvent{.trigger = "manual", .pressure_source = "local_fallback"},
       R"({"local_tokens":0,"pressure_source":"local_fallback","projection_generation":0,"threshold_tokens":0,"trigger":"manual","type":"compaction_check"})",
       R"({"type":"compaction_check","trigger":"manual","pressure_source":"local_fallback","local_tokens":0,"threshold_tokens":0,"projection_generation":0})"});
  g.push_back(
      {"turn_tracking",
       TurnTrackingEvent{.decision = "Stop",
                         .tool_call_count = 3,
                         .tool_error_count = 1,
                         .belief = 0.25,
                         .model = "m1"},
       R"({"belief":0.25,"decision":"Stop","model":"m1","tool_call_count":3,"tool_error_count":1,"type":"turn_tracking"})",
       R"({"type":"turn_tracking","decision":"Stop","tool_call_count":3,"tool_error_count":1,"belief":0.25,"model":"m1"})"});
  // The error key is present and null even for a turn that went well. The usage summary is an
  // object two levels deep, so this entry also checks declared order and byte order below the top
  // level.
  g.push_back(
      {"turn_final ok",
       TurnFinalEvent{.billing_turn_id = "turn-1-1",
                      .status = "ok",
                      .tool_call_count = 2,
                      .elapsed_ms = 1534,
                      .usage = sample_summary()},
       R"({"billing_turn_id":"turn-1-1","elapsed_ms":1534,"error":null,"status":"ok","tool_call_count":2,"tool_error_count":0,"type":"turn_final","usage":{"attempt_count":3,"reported_request_count":1,"request_count":2,"tokens":{"cache_creation_tokens":10,"cache_read_tokens":50,"input_tokens":100,"output_tokens":20},"unreported_request_count":1}})",
       R"({"type":"turn_final","billing_turn_id":"turn-1-1","status":"ok","tool_call_count":2,"tool_error_count":0,"elapsed_ms":1534,"error":null,"usage":{"request_count":2,"reported_request_count":1,"unreported_request_count":1,"attempt_count":3,"tokens":{"input_tokens":100,"cache_read_tokens":50,"cache_creation_tokens":10,"output_tokens":20}}})"});
  // A summary left at its defaults is still written in full with zeros; the usage key is not
  // optional.
  g.push_back(
      {"turn_final failed",
       TurnFinalEvent{.billing_turn_id = "turn-1-2", .status = "failed", .error = "boom"},
       R"({"billing_turn_id":"turn-1-2","elapsed_ms":0,"error":"boom","status":"failed","tool_call_count":0,"tool_error_count":0,"type":"turn_final","usage":{"attempt_count":0,"reported_request_count":0,"request_count":0,"tokens":{"cache_creation_tokens":0,"cache_read_tokens":0,"input_tokens":0,"output_tokens":0},"unreported_request_count":0}})",
       R"({"type":"turn_final","billing_turn_id":"turn-1-2","status":"failed","tool_call_count":0,"tool_error_count":0,"elapsed_ms":0,"error":"boom","usage":{"request_count":0,"reported_request_count":0,"unreported_request_count":0,"attempt_count":0,"tokens":{"input_tokens":0,"cache_read_tokens":0,"cache_creation_tokens":0,"output_tokens":0}}})"});
  // With just the two required strings set, all five optional fields disappear.
  g.push_back({"turn_error bare", TurnErrorEvent{.error = "x", .category = "Internal"},
               R"({"category":"Internal","error":"x","type":"turn_error"})",
               R"({"type":"turn_error","error":"x","category":"Internal"})"});
  // Sets the last optional field alone, so it must follow category directly with no trace of the
  // four skipped before it.
  g.push_back(
      {"turn_error idle timeout",
       TurnErrorEvent{.error = "stream stalled", .category = "llm_idle_timeout", .idle_ms = 90000},
       R"({"category":"llm_idle_timeout","error":"stream stalled","idle_ms":90000,"type":"turn_error"})",
       R"({"type":"turn_error","error":"stream stalled","category":"llm_idle_timeout","idle_ms":90000})"});
  // An infinite belief is present but not finite, so its key stays with the value null. The unset
  // idle_ms in the same event has no key at all, which shows the two cases side by side.
  g.push_back(
      {"turn_error from the orchestrator",
       TurnErrorEvent{.error = "429",
                      .category = "RateLimit",
                      .severity = "Warning",
                      .belief = std::numeric_limits<double>::infinity(),
                      .model = "m1",
                      .elapsed_ms = 5},
       R"({"belief":null,"category":"RateLimit","elapsed_ms":5,"error":"429","model":"m1","severity":"Warning","type":"turn_error"})",
       R"({"type":"turn_error","error":"429","category":"RateLimit","severity":"Warning","belief":null,"model":"m1","elapsed_ms":5})"});
  g.push_back(
      {"prefix_snapshot",
       PrefixSnapshotEvent{
           .fingerprint = "fp",
           .dependency_fingerprint = std::string("dep\0x", 5),
           .system_prompt = "You are vesk.\tBe brief.",
           .tools_json = {Json{
               {"name", "Read"}, {"description", "r"}, {"parameters", {{"type", "object"}}}}}},
       R"({"dependency_fingerprint":"dep\u0000x","fingerprint":"fp","system_prompt":"You are vesk.\tBe brief.","tools_json":[{"description":"r","name":"Read","parameters":{"type":"object"}}],"type":"prefix_snapshot","version":1})",
       R"({"type":"prefix_snapshot","version":1,"fingerprint":"fp","dependency_fingerprint":"dep\u0000x","system_prompt":"You are vesk.\tBe brief.","tools_json":[{"description":"r","name":"Read","parameters":{"type":"object"}}]})"});
  // Sorting applies to object keys and not to arrays: Read stays ahead of Bash in both forms,
  // while the hidden tool's reason and name swap places.
  g.push_back(
      {"tool_surface",
       ToolSurfaceEvent{.role = "Primary",
                        .filesystem_backend = "Local",
                        .active = {"Read", "Bash"},
                        .hidden = {Json{{"reason", "explicit_only"}, {"name", "Plan"}}},
                        .surface_fingerprint = "sfp"},
       R"({"active":["Read","Bash"],"filesystem_backend":"Local","hidden":[{"name":"Plan","reason":"explicit_only"}],"role":"Primary","surface_fingerprint":"sfp","type":"tool_surface"})",
       R"({"type":"tool_surface","role":"Primary","filesystem_backend":"Local","active":["Read","Bash"],"hidden":[{"name":"Plan","reason":"explicit_only"}],"surface_fingerprint":"sfp"})"});
  g.push_back(
      {"tool_capability_resolution",
       ToolCapabilityResolutionEvent{
           .bindings = {Json{{"tool", "TodoRead"}, {"capability", "TodoInspect"}}},
           .capability_fingerprint = "cfp"},
       R"({"bindings":[{"capability":"TodoInspect","tool":"TodoRead"}],"capability_fingerprint":"cfp","type":"tool_capability_resolution"})",
       R"({"type":"tool_capability_resolution","bindings":[{"capability":"TodoInspect","tool":"TodoRead"}],"capability_fingerprint":"cfp"})"});
  // The unset workflow list is written as [], since a vector has no absent state here.
  g.push_back(
      {"prompt_workflow_resolution", PromptWorkflowResolutionEvent{.workflow_fingerprint = "wfp"},
       R"({"active_workflows":[],"type":"prompt_workflow_resolution","workflow_fingerprint":"wfp"})",
       R"({"type":"prompt_workflow_resolution","active_workflows":[],"workflow_fingerprint":"wfp"})"});
  // The two token counts are optional, so an event without them has no such keys, instead of null
  // or 0.
  g.push_back({"sub_agent launched", SubAgentEvent{.session_id = "sub_1", .status = "launched"},
               R"({"session_id":"sub_1","status":"launched","type":"sub_agent"})",
               R"({"type":"sub_agent","session_id":"sub_1","status":"launched"})"});
  g.push_back(
      {"sub_agent finished",
       SubAgentEvent{
           .session_id = "sub_1", .status = "ok", .input_tokens = 1500, .output_tokens = 200},
       R"({"input_tokens":1500,"output_tokens":200,"session_id":"sub_1","status":"ok","type":"sub_agent"})",
       R"({"type":"sub_agent","session_id":"sub_1","status":"ok","input_tokens":1500,"output_tokens":200})"});
  g.push_back({"scavenge", ScavengeEvent{"recovered tool call Read"},
               R"({"note":"recovered tool call Read","type":"scavenge"})",
               R"({"type":"scavenge","note":"recovered tool call Read"})"});
  // Where one key is the beginning of another, the shorter sorts first, so tool comes before
  // tool_use_id.
  g.push_back(
      {"signal_recovery_guard",
       SignalRecoveryGuardEvent{.action = "blocked_non_inspection",
                                .tool = "Edit",
                                .tool_use_id = "c9",
                                .reason = "inspect first",
                                .guard_blocks = 1},
       R"({"action":"blocked_non_inspection","guard_blocks":1,"reason":"inspect first","tool":"Edit","tool_use_id":"c9","type":"signal_recovery_guard"})",
       R"({"type":"signal_recovery_guard","action":"blocked_non_inspection","tool":"Edit","tool_use_id":"c9","reason":"inspect first","guard_blocks":1})"});
  g.push_back({"signal_rollback_error", SignalRollbackErrorEvent{"/w/a.rs", "denied"},
               R"({"error":"denied","path":"/w/a.rs","type":"signal_rollback_error"})",
               R"({"type":"signal_rollback_error","path":"/w/a.rs","error":"denied"})"});
  // The outer braces fill the struct, the next pair its vector, and the Json inside is the single
  // element. The file object keeps byte order in both forms, so path precedes to_tag although it
  // is given second.
  g.push_back({"signal_rollback",
               SignalRollbackEvent{{Json{{"to_tag", "ab12"}, {"path", "/w/a.rs"}}}},
               R"({"files":[{"path":"/w/a.rs","to_tag":"ab12"}],"type":"signal_rollback"})",
               R"({"type":"signal_rollback","files":[{"path":"/w/a.rs","to_tag":"ab12"}]})"});
  g.push_back(
      {"signal_replan_error", SignalReplanErrorEvent{1, "replan_x", "no home"},
       R"({"attempts":1,"error":"no home","session_id":"replan_x","type":"signal_replan_error"})",
       R"({"type":"signal_replan_error","attempts":1,"session_id":"replan_x","error":"no home"})"});
  // Initialized by position as attempts, session_id, status, text_len. The error variant above
  // shares just the first two fields, so the two initializers cannot be swapped.
  g.push_back(
      {"signal_replan", SignalReplanEvent{2, "replan_y", "ok", 42},
       R"({"attempts":2,"session_id":"replan_y","status":"ok","text_len":42,"type":"signal_replan"})",
       R"({"type":"signal_replan","attempts":2,"session_id":"replan_y","status":"ok","text_len":42})"});
  // A small number is written with a bare exponent, 1.5e-7 and not 1.5e-07. The options keep the
  // order the producer gave them.
  g.push_back(
      {"signal_handover",
       SignalHandoverEvent{.belief = 1.5e-7,
                           .edited_paths = {"src/a.rs"},
                           .evidence = "tests fail",
                           .options = {"retry", "rollback_and_retry", "replan", "abandon"}},
       R"({"belief":1.5e-7,"edited_paths":["src/a.rs"],"evidence":"tests fail","options":["retry","rollback_and_retry","replan","abandon"],"type":"signal_handover"})",
       R"({"type":"signal_handover","belief":1.5e-7,"edited_paths":["src/a.rs"],"evidence":"tests fail","options":["retry","rollback_and_retry","replan","abandon"]})"});
  g.push_back({"llm_wait", LlmWaitEvent{"first_event", 30, 30},
               R"({"elapsed_secs":30,"idle_secs":30,"phase":"first_event","type":"llm_wait"})",
               R"({"type":"llm_wait","phase":"first_event","elapsed_secs":30,"idle_secs":30})"});
  g.push_back({"stop", StopEvent{"interrupted"}, R"({"reason":"interrupted","type":"stop"})",
               R"({"type":"stop","reason":"interrupted"})"});
  // With no fields there is nothing to order, so both forms are the same text.
  g.push_back({"retry", RetryEvent{}, R"({"type":"retry"})", R"({"type":"retry"})"});
  g.push_back({"error", ErrorEvent{.message = "HTTP 500"},
               R"({"message":"HTTP 500","type":"error"})",
               R"({"type":"error","message":"HTTP 500"})"});
  // A kind whose version is normally unset still writes one when it is given. It comes right after
  // type in the direct form and falls behind type in the sorted one.
  g.push_back({"error with a version set", ErrorEvent{.version = 7, .message = "HTTP 500"},
               R"({"message":"HTTP 500","type":"error","version":7})",
               R"({"type":"error","version":7,"message":"HTTP 500"})"});
  return g;
}

// Compares whole strings, so key order, spacing, number forms and escapes all count. It also
// proves that the table covers the variant.
TEST(SessionEventTest, GoldenTextsInBothForms) {
  // Holds variant indexes, so several entries of one kind count once: the five tool_result entries
  // add a single index.
  std::set<size_t> kinds_seen;
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    kinds_seen.insert(g.event.payload.index());
    EXPECT_EQ(sorted_text(g.event), g.sorted);
    EXPECT_EQ(direct_text(g.event), g.direct);
  }
  // The expected number comes from the variant itself. Adding an alternative to the payload
  // therefore fails here until the table has an entry for it.
  EXPECT_EQ(kinds_seen.size(), kSessionEventKindCount) << "every kind needs a golden line";
}

// Checks the two writers against each other instead of against literals. A field that is added to
// one writer and forgotten in the other shows up here.
TEST(SessionEventTest, BothFormsCarryTheSameMembers) {
  // The two texts of one event differ only in key order.
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    const std::string direct = direct_text(g.event);
    // Parsed objects compare without regard to key order, so just names and values matter. Parsing
    // throws on malformed or empty text, which the test framework reports as a failure.
    EXPECT_EQ(Json::parse(direct), Json::parse(sorted_text(g.event)));
    // The closing quote is part of the expected prefix. Without it, signal would also match a line
    // that starts with signal_replan.
    EXPECT_TRUE(
        direct.starts_with(R"({"type":")" + std::string(session_event_type(g.event)) + "\""));
  }
}

// Covers the five kinds that have a double field, with NaN and both infinities spread over them.
// JSON has no notation for such numbers, so each must turn into null without losing its key.
TEST(SessionEventTest, NonFiniteFloatsAreNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<SessionEvent, std::string>> cases = {
      {TurnStartEvent{.model = "m", .belief = nan}, R"("belief":null)"},
      {TurnTrackingEvent{.belief = -inf}, R"("belief":null)"},
      {TurnErrorEvent{.belief = nan}, R"("belief":null)"},
      {SignalEvent{.severity = inf}, R"("severity":null)"},
      {SignalHandoverEvent{.belief = nan}, R"("belief":null)"},
  };
  for (const auto& [event, member] : cases) {
    SCOPED_TRACE(session_event_type(event));
    EXPECT_NE(sorted_text(event).find(member), std::string::npos) << sorted_text(event);
    EXPECT_NE(direct_text(event).find(member), std::string::npos) << direct_text(event);
    auto value = session_event_to_value(event);
    ASSERT_TRUE(value.has_value());
    // Cuts the key out of the expected member: in "belief":null the second quote is at index 7, so
    // 6 characters are taken from index 1, giving belief. The key must exist in the value itself,
    // not just in the dumped text.
    EXPECT_TRUE(value->contains(member.substr(1, member.find('"', 1) - 1)));
  }
}

// Both writers must print a double in the same short form. Whole numbers keep .0, as in 0.0, and
// large powers use an exponent with neither a plus sign nor a fraction, as in 1e16. Readers see
// the same digits whichever route wrote the line.
TEST(SessionEventTest, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},   {0.25, "0.25"},     {0.1, "0.1"},
      {1e21, "1e21"}, {1.5e-7, "1.5e-7"}, {-2.5, "-2.5"},
      {0.0, "0.0"},   {1e16, "1e16"},     {123456.789, "123456.789"},
  };
  for (const auto& [belief, text] : cases) {
    SCOPED_TRACE(text);
    const SessionEvent e = TurnStartEvent{.model = "m", .belief = belief};
    EXPECT_EQ(direct_text(e), R"({"type":"turn_start","model":"m","model_alias":null,"belief":)" +
                                  text + R"(,"forced_model":null})");
    EXPECT_EQ(sorted_text(e),
              R"({"belief":)" + text +
                  R"(,"forced_model":null,"model":"m","model_alias":null,"type":"turn_start"})");
  }
}

TEST(SessionEventTest, StringEscapingMatchesInBothForms) {
  // Mixes every class the writers treat differently: quote and backslash, control bytes with and
  // without a short escape, and bytes that pass unchanged. It contains no zero byte, so building
  // the string from a literal keeps all of it.
  const std::string raw =
      std::string("q\" b\\ s/ \x01\x1f\b\f\n\r\t \x7f \xc3\xa9 \xf0\x9f\x98\x80");
  const std::string escaped = R"(q\" b\\ s/ \u0001\u001f\b\f\n\r\t )"
                              "\x7f \xc3\xa9 \xf0\x9f\x98\x80";
  const SessionEvent e = StopEvent{raw};
  EXPECT_EQ(direct_text(e), R"({"type":"stop","reason":")" + escaped + "\"}");
  EXPECT_EQ(sorted_text(e), R"({"reason":")" + escaped + R"(","type":"stop"})");
}

TEST(SessionEventTest, InvalidUtf8IsWrittenLossilyInBothForms) {
  // The literal is split because b is a hex digit: written together, \xffb would be read as one
  // escape that is out of range. The byte ff can never occur in UTF-8, so this content is invalid.
  const SessionEvent e = TextEvent{.content =
                                       "a\xff"
                                       "b"};
  const std::string direct = direct_text(e);
  const std::string sorted = sorted_text(e);
  // The bad byte becomes ef bf bd, the UTF-8 form of the replacement character U+FFFD, and its
  // neighbours a and b survive. Those bytes sit in an ordinary literal, since a raw one would not
  // interpret the escapes.
  EXPECT_EQ(direct, R"({"type":"text","content":"a)"
                    "\xef\xbf\xbd"
                    R"(b"})");
  // The JSON library's own dump throws on invalid UTF-8 by default, so the sorted route has to
  // replace the byte too if a logged line is not to be lost.
  EXPECT_EQ(sorted, R"({"content":"a)"
                    "\xef\xbf\xbd"
                    R"(b","type":"text"})");
}

// The cases are the eleven kinds whose struct has a version field, each at its defaults. Changing
// a default in a struct changes what is logged and must be matched here.
TEST(SessionEventTest, VersionsFollowTheProducers) {
  // Only these kinds carry a version as produced; all others leave it out.
  const std::vector<std::pair<SessionEvent, std::optional<int>>> cases = {
      {ToolResultEvent{}, 2},           {SignalEvent{}, 1},
      {PrefixSnapshotEvent{}, 1},       {CompactEvent{}, 2},
      {UserInputEvent{}, std::nullopt}, {ThinkingEvent{}, std::nullopt},
      {TextEvent{}, std::nullopt},      {ToolCallEvent{}, std::nullopt},
      {UsageEvent{}, std::nullopt},     {TurnTrackingEvent{}, std::nullopt},
      {ErrorEvent{}, std::nullopt},
  };
  for (const auto& [event, version] : cases) {
    SCOPED_TRACE(session_event_type(event));
    auto value = session_event_to_value(event);
    ASSERT_TRUE(value.has_value());
    if (version) {
      EXPECT_EQ(value->at("version"), *version);
    } else {
      // Asks for the key to be missing, which is stricter than a null value: version is optional,
      // not nullable.
      EXPECT_FALSE(value->contains("version"));
    }
  }
}

TEST(SessionEventTest, KindNamesAndCriticalKinds) {
  EXPECT_EQ(session_event_type_at(0), "session_start");
  EXPECT_EQ(session_event_type_at(kSessionEventKindCount - 1), "error");
  // One past the last index gives an empty name instead of reading out of range.
  EXPECT_EQ(session_event_type_at(kSessionEventKindCount), "");
  EXPECT_EQ(session_event_type(SessionEvent(SignalRollbackEvent{})), "signal_rollback");

  // Gathers the names over the whole table, which covers every kind, so kinds that must not be
  // critical are tried as well.
  std::set<std::string> critical;
  for (const Golden& g : goldens()) {
    if (is_critical_session_event(g.event))
      critical.insert(std::string(session_event_type(g.event)));
  }
  // Compares complete sets, so a kind missing from the critical ones and a kind added to them both
  // fail. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(critical,
            (std::set<std::string>{"prefix_snapshot", "signal_rollback_error", "signal_rollback",
                                   "signal_replan_error", "signal_replan", "signal_handover"}));
}

TEST(SessionEventTest, EventsAreValues) {
  // Copies are deep and compare equal; the embedded JSON does not alias.
  ToolCallEvent call{.name = "Read", .id = "c1", .input = Json{{"path", "a"}}};
  // Copies from an lvalue, so call stays usable and is changed further down.
  SessionEvent a = call;
  // Runs the copy constructor. The templated constructor would match a non-const lvalue more
  // closely, but its constraint rules it out, because the payload cannot be built from a
  // SessionEvent.
  SessionEvent b = a;
  EXPECT_EQ(a, b);
  // Replaces the input after the copies were taken. Had they shared the JSON with call, the event
  // a would now hold path b and the next two checks would fail.
  call.input = Json{{"path", "b"}};
  EXPECT_NE(SessionEvent(call), a);
  EXPECT_EQ(std::get<ToolCallEvent>(a.payload).input.get(), (Json{{"path", "a"}}));
  // A default JSON value is null in both forms.
  EXPECT_EQ(direct_text(ToolCallEvent{}), R"({"type":"tool_call","name":"","id":"","input":null})");
}

// An array yields one value per element, in order. Null yields no values, and the one-key object
// yields one.
TEST(SessionEventTest, JsonValuesSplitsAnArray) {
  // The elements are an object, a string and a null. The null counts as an element, hence a size
  // of 3, while a null in place of the whole array gives an empty list.
  const std::vector<JsonValue> tools = json_values(Json::parse(R"([{"b":1,"a":2},"x",null])"));
  ASSERT_EQ(tools.size(), 3u);
  // Sends the split values through an event to show that their order is kept, that the object's
  // keys come out sorted and that the inner null is written as null.
  EXPECT_EQ(direct_text(PrefixSnapshotEvent{.tools_json = tools}),
            R"({"type":"prefix_snapshot","version":1,"fingerprint":"","dependency_fingerprint":"",)"
            R"("system_prompt":"","tools_json":[{"a":2,"b":1},"x",null]})");
  EXPECT_TRUE(json_values(Json()).empty());
  EXPECT_EQ(json_values(Json{{"k", 1}}).size(), 1u);
}

}  // namespace
}  // namespace vesk::session
