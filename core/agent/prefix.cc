/*
 * Builds the system prompt and tool definitions that a session's model requests start with, and
 * reuses them for as long as nothing they depend on has changed. `build_request_prefix` serves the
 * cached record only if its content still matches its own digest and its dependency text equals
 * one computed afresh from the session. Otherwise it builds a new prefix, writes a snapshot to the
 * event log and only then caches it. One lock admits a single build per session, while `cache.mu`
 * is held just for checking and storing the record.
 */
#include "core/agent/prefix.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/prompt/document.h"
#include "core/prompt/workflows.h"
#include "core/runtime/session.h"
#include "core/sandbox/sandbox_check.h"
#include "core/session/event_log.h"

namespace vesk::agent {
namespace {


std::string_view mime_word(config::ImageMime mime) {
  switch (mime) {
    case config::ImageMime::Png:
      return "PNG";
    case config::ImageMime::Jpeg:
      return "JPEG";
    case config::ImageMime::Gif:
      return "GIF";
    case config::ImageMime::Webp:
      return "WebP";
  }
  // Reached only by a value outside the enum.
  return "PNG";
}

RequestError prefix_error(Error e) { return RequestError{RequestErrorKind::Other, std::move(e)}; }

// Either signal counts, the cancellation token or the interrupt flag, which a session may lack. It
// is asked after a failed snapshot write, to tell an interruption from a real error.
bool session_stopping(const runtime::SessionContext& session) {
  return session.cancel.is_cancelled() || (session.interrupt && session.interrupt->load());
}

}  // namespace

// The inputs borrow raw pointers from the session and are used only within this call. What the
// session lacks is passed as null or left unset.
Result<std::string> build_session_system_prompt(const runtime::SessionContext& session) {
  prompt::SystemPromptInputs in;
  in.cwd = session.cwd;
  in.home = session.home;
  in.signal_policy = session.config.signal_policy;
  in.edit = {.fuzzy_threshold = session.config.edit_fuzzy_threshold,
             .edit_mode = session.config.edit_mode,
             .fuzzy_match = session.config.edit_fuzzy_match,
             .enforce_seen_lines = session.config.edit_enforce_seen_lines};
  if (session.config.mission) in.mission_path = *session.config.mission;
  in.mission_text = session.config.mission_text;
  in.prompt_context = session.prompt_inputs.get();
  in.surface = session.surface.get();
  in.capabilities = session.capability_bindings.get();
  if (session.launcher_check) in.sandbox_facts = session.launcher_check->standing_facts();
  return prompt::build_system_prompt(in);
}

// Joins a tag and five fingerprints with NUL characters. A missing part still keeps its separator,
// so a value cannot slip into its neighbour's place: with only the workflow fingerprint `w`, the
// tag is followed by four NULs, `w` and one more NUL.
std::string dependency_fingerprint_text(const runtime::SessionContext& session,
                                        std::string_view workflow_fingerprint) {
  const std::string_view parts[] = {
      session.prompt_inputs ? std::string_view(session.prompt_inputs->fingerprint) : "",
      session.surface ? std::string_view(session.surface->fingerprint) : "",
      session.capability_bindings ? std::string_view(session.capability_bindings->fingerprint) : "",
      workflow_fingerprint,
      session.model_capabilities
          ? std::string_view(session.model_capabilities->capability_fingerprint)
          : "",
  };
  std::string text("vesk-prefix-dependencies-v2");
  text.push_back('\0');
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) text.push_back('\0');
    text += parts[i];
  }
  return text;
}

namespace {
const tools::CapabilityResolution& session_capabilities(const runtime::SessionContext& session) {
  // Static, because the function returns a reference that must outlive the call.
  static const tools::CapabilityResolution kNone;
  return session.capability_bindings ? *session.capability_bindings : kNone;
}
}  // namespace

// Returns the complete dependency text, not the workflows. Resolving them again at each cache
// check is what makes a changed workflow set invalidate the cached prefix.
Result<std::string> resolve_workflows_for_prefix(const runtime::SessionContext& session) {
  auto resolved =
      prompt::resolve_workflows(prompt::workflow_registry(), session_capabilities(session));
  if (!resolved) return fail(std::move(resolved.error()));
  return dependency_fingerprint_text(session, resolved->fingerprint);
}

// Detects a record whose content was altered after it was stored. It does not consult the session;
// the caller compares the dependency text separately.
bool prefix_unchanged(const PrefixRecord& record) {
  return prefix_digest(record.system_prompt, record.tools, record.dependency_text) == record.digest;
}

// Appends the image formats and limits to the description of the tool named exactly `Read`. With
// PNG and JPEG allowed, the text lists `PNG/JPEG`. Without image support the tools come back
// unchanged.
std::vector<Json> patch_read_tool_description(std::vector<Json> tools,
                                              const llm::SessionModelCapabilities* capabilities) {
  if (!capabilities || !capabilities->image_input.supported()) return tools;
  const config::OpenAiChatImageUrlLimits& limits = capabilities->image_input.limits;
  std::vector<std::string_view> formats;
  for (config::ImageMime mime : limits.allowed_mime) formats.push_back(mime_word(mime));
  const std::string addition = fmt::format(
      "\n\nRead can capture supported raster images ({}) and attach them to the next model "
      "request. Image capture limits: {} images and {} bytes per request.",
      fmt::join(formats, "/"), limits.max_images_per_request, limits.max_image_bytes_per_request);
  for (Json& tool : tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    auto description = tool.find("description");
    // The type is tested first because `get_ref` throws on a value of another type.
    if (name == tool.end() || !name->is_string() || name->get_ref<const std::string&>() != "Read") {
      continue;
    }
    if (description == tool.end() || !description->is_string()) continue;
    description->get_ref<std::string&>() += addition;
  }
  return tools;
}

std::expected<RequestPrefix, RequestError> build_request_prefix(runtime::SessionContext& session) {
  // One build per session at a time; a cancelled session stops waiting for its turn.
  if (!session.prefix_build_lock.lock(session.cancel)) {
    return std::unexpected(interrupted_error());
  }
  // The lock is already held at this point; the guard adopts it so that every return below
  // releases it.
  std::unique_lock build_guard(session.prefix_build_lock, std::adopt_lock);
  runtime::PrefixCache& cache = session.prefix_cache;

  {
    std::lock_guard cache_guard(cache.mu);
    if (cache.record) {
      auto current = resolve_workflows_for_prefix(session);
      // A failed resolution ends the call but leaves the cached record in place for the next
      // attempt.
      if (!current) return std::unexpected(prefix_error(std::move(current.error())));
      if (prefix_unchanged(*cache.record) && cache.record->dependency_text == *current) {
        // This digest covers the prompt and the tools only, whereas `record->digest` includes the
        // dependency text as well, so the two are not interchangeable.
        return RequestPrefix{cache.record->system_prompt, cache.record->tools,
                             prefix_digest(cache.record->system_prompt, cache.record->tools)};
      }
      // Dropped before the rebuild, so a build that fails further down leaves no stale prefix
      // behind.
      cache.record.reset();
    }
  }

  auto system_prompt = build_session_system_prompt(session);
  if (!system_prompt) return std::unexpected(prefix_error(std::move(system_prompt.error())));
  std::vector<Json> tools;
  if (session.surface) {
    for (const tools::SurfaceTool& t : session.surface->tools) tools.push_back(t.definition.get());
  }
  // The patch comes before hashing, so the digest and the logged snapshot describe the tools
  // exactly as they are sent.
  const llm::ToolDefinitions definitions(
      patch_read_tool_description(std::move(tools), session.model_capabilities.get()));

  auto workflows =
      prompt::resolve_workflows(prompt::workflow_registry(), session_capabilities(session));
  if (!workflows) return std::unexpected(prefix_error(std::move(workflows.error())));
  session::log_event(session.events, session::PromptWorkflowResolutionEvent{
                                         .active_workflows = prompt::workflow_ids(*workflows),
                                         .workflow_fingerprint = workflows->fingerprint});

  auto record = std::make_shared<PrefixRecord>();
  record->dependency_text = dependency_fingerprint_text(session, workflows->fingerprint);
  // Must precede the next line, which moves the prompt out.
  record->digest = prefix_digest(*system_prompt, definitions, record->dependency_text);
  record->system_prompt = std::move(*system_prompt);
  record->tools = definitions;

  std::vector<session::JsonValue> tools_json(record->tools.items().begin(),
                                             record->tools.items().end());
  // Logged before caching, so no prefix is cached or returned unless its snapshot write succeeded.
  Status written = session::log_critical_event(
      session.events,
      session::PrefixSnapshotEvent{.fingerprint = record->digest,
                                   .dependency_fingerprint = record->dependency_text,
                                   .system_prompt = record->system_prompt,
                                   .tools_json = std::move(tools_json)});
  if (!written) {
    // The session keeps no cached prefix; the next build starts afresh.
    if (session_stopping(session)) {
      return std::unexpected(interrupted_error());
    }
    return std::unexpected(prefix_error(std::move(written.error())));
  }
  // Copied out here because the record is moved into the cache below.
  RequestPrefix prefix{record->system_prompt, record->tools,
                       prefix_digest(record->system_prompt, record->tools)};
  {
    std::lock_guard cache_guard(cache.mu);
    cache.record = std::move(record);
  }
  return prefix;
}

}  // namespace vesk::agent
