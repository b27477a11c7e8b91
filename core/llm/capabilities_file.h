// The session's `model-capabilities.json`: the image capability decided when the
// session was created, frozen so that every later request of the session, after a
// restart too, sends images under the same rules, and so that the session cannot
// be resumed with a model that takes images differently.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/llm/image_capability.h"
#include "core/session/paths.h"

namespace vesk::config {
struct AgentConfig;
}

namespace vesk::llm {

// The session directory's "model-capabilities.json".
std::filesystem::path model_capabilities_path(const session::SessionPaths& paths);

// The file's text: pretty JSON with the four keys in field order, two-space indent,
// every array element on its own line, no newline after the closing brace.
std::string model_capabilities_text(const SessionModelCapabilities& record);

// Reads the file's text strictly: a duplicate key anywhere, a missing or mistyped
// field, an unknown kind or enumerated spelling, or a number out of range is an
// error (the reader's message); other keys are skipped, and so is every key but
// "kind" of an "unsupported" capability. The fingerprint is not checked here.
Result<SessionModelCapabilities> parse_model_capabilities(std::string_view text);

// Publishes model_capabilities_text(record) at `path` through the plain state-file
// publisher; its error is returned unchanged.
Status write_model_capabilities(base::FileOps& ops, const std::filesystem::path& path,
                                const SessionModelCapabilities& record);

// The session's frozen capability, for session start-up (main and sub-agent
// sessions, new or resumed). Without the file, the session is decided and the file
// written: a legacy session (a non-blank conversation.jsonl, or "prefix_snapshot"
// anywhere in events.jsonl) is frozen as unsupported with `settings.model` as given,
// any other gets resolve_image_capability(settings.model). With the file, it is
// checked and returned unchanged. Errors: read errors other than a missing file;
// "invalid model capabilities snapshot at {}" (cause: the reader's error); "model
// capabilities snapshot fingerprint mismatch at {}"; "model {} is incompatible with
// this session's frozen image capability {}; start a new session to use that model"
// when the configured model resolves to another fingerprint and the session takes
// images; the publisher's error. No error changes a file.
Result<std::shared_ptr<const SessionModelCapabilities>> load_model_capabilities(
    base::FileOps& ops, const config::AgentConfig& settings,
    const DefaultImageCapability& provider_default, const session::SessionPaths& paths);

}  // namespace vesk::llm
