// The request prefix: the system prompt and tool definitions every model request of a
// session starts with. One prefix is kept per session, described by a dependency text
// made of the fingerprints of everything it is derived from, and reused while that text
// holds. Each rebuild is logged (`prompt_workflow_resolution`) and committed to the event
// log as a critical `prefix_snapshot` before any request may use it.
#pragma once

#include "core/llm/request_digest.h"

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/turn.h"
#include "core/base/error.h"

namespace vesk::llm {
struct SessionModelCapabilities;
}
namespace vesk::runtime {
struct SessionContext;
}

namespace vesk::agent {

// The session's cached prefix.
struct PrefixRecord {
  std::string system_prompt;
  llm::ToolDefinitions tools;
  std::string dependency_text;
  std::string digest;  // prefix_digest of the three above
};

// The request digests live with the model client, which stamps every request with them.
using llm::digest_messages;
using llm::prefix_digest;

// "vesk-prefix-dependencies-v2", a zero byte, then the prompt-input, tool-surface,
// capability-resolution, workflow and model-capability fingerprints separated by zero
// bytes.
std::string dependency_fingerprint_text(const runtime::SessionContext& session,
                                        std::string_view workflow_fingerprint);

// The system prompt of the session: its settings, instructions, skills, surface and
// capabilities rendered. Errors: the prompt builder's.
Result<std::string> build_session_system_prompt(const runtime::SessionContext& session);

// The current dependency text, or the workflow resolution error.
Result<std::string> resolve_workflows_for_prefix(const runtime::SessionContext& session);

// Whether the record's digest still matches its own contents.
bool prefix_unchanged(const PrefixRecord& record);

// With image input, appends the capture formats and limits to the description of every
// `Read` definition; everything else is left as it is.
std::vector<Json> patch_read_tool_description(std::vector<Json> tools,
                                              const llm::SessionModelCapabilities* capabilities);

// The session's prefix: the cached one while its dependency text holds, else a fresh
// build, committed as a `prefix_snapshot` event first. Builds are serialised by the
// session's prefix build lock. Errors: the system prompt's and the workflows', the
// critical write's, or Interrupted ("turn interrupted during request establishment")
// when that write fails while the session is cancelled or interrupted.
std::expected<RequestPrefix, RequestError> build_request_prefix(runtime::SessionContext& session);

}  // namespace vesk::agent
