// A tool context and tool calls for tests of the tool framework: a context working in a
// given directory with a fresh read observation ledger, zeroed counters and an artifact
// store in `{dir}/session/artifacts`.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/llm/stream_event.h"
#include "core/tools/artifacts.h"
#include "core/tools/tool.h"

namespace vesk::test_support {

inline tools::ToolContext make_tool_context(const std::filesystem::path& dir) {
  tools::ToolContext ctx;
  ctx.cwd = dir;
  ctx.read_ledger = std::make_shared<tools::ReadObservationLedger>();
  ctx.file_change_counter = std::make_shared<std::atomic<uint64_t>>(0);
  ctx.compaction_counter = std::make_shared<std::atomic<uint64_t>>(0);
  ctx.artifacts = tools::new_artifact_store(dir / "session" / "artifacts", base::SecretMask());
  return ctx;
}

// A call with id "call_1" whose argument texts are the input's values (strings without
// quotes, anything else as compact JSON).
inline llm::ToolCall make_tool_call(std::string name, nlohmann::json input) {
  llm::ToolCall call;
  call.name = std::move(name);
  call.id = "call_1";
  for (const auto& [key, value] : input.items()) {
    call.args[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  call.input = std::make_shared<const nlohmann::json>(std::move(input));
  return call;
}

}  // namespace vesk::test_support
