// The interface every built-in tool implements, the fixed descriptor of a tool, what a
// successful run hands back, and the context a running tool may use.
//
// Tool objects keep no state of their own: everything they touch comes through the
// `ToolContext`, so one shared instance of each serves every session and thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/cancel.h"
#include "core/config/agent_config.h"
#include "core/tools/read_ledger.h"
#include "core/tools/result.h"

namespace vesk::base {
class FileOps;
}
namespace vesk::tools {
struct ResourceRegistry;
}
namespace vesk::prompt {
struct PromptContext;
}
namespace vesk::sandbox {
class LauncherCheck;  // core/sandbox/sandbox_check.h
}

namespace vesk::session {
struct TodoStore;
struct PlanStore;
class ImageStore;
}  // namespace vesk::session

namespace vesk::tools {

struct ArtifactStore;
struct CustomToolDefinition;
struct FileState;
struct ResolvedToolSurface;
struct CapabilityResolution;
class ReadOnlyVfs;  // a read-only virtual file system injected by the host

// What running a tool may affect: 0 nothing, 1 files or state, 2 programs or agents.
enum class ToolEffect : uint8_t { ReadOnly = 0, Mutate = 1, Execute = 2 };

// The fixed descriptor of a tool.
struct ToolSpec {
  std::string name{};
  bool mutating = false;      // changes files, the todo list, the plan or anything a command may
  bool storm_exempt = false;  // admitted without the repeated-call check
  bool delegates = false;     // starts a sub-agent
  bool explicit_only = false;  // offered only when enabled_tools names it
  ToolEffect effect = ToolEffect::ReadOnly;
  ResultKind result_kind = ResultKind::Text;
  bool operator==(const ToolSpec&) const = default;

  // Whether a call of this tool may run in a concurrent group with its neighbours.
  bool may_share_group() const {
    return !mutating && !delegates && effect == ToolEffect::ReadOnly &&
           (result_kind == ResultKind::Text || result_kind == ResultKind::FileRead ||
            result_kind == ResultKind::Search);
  }
};

// The successful output of one run.
struct ToolOutput {
  std::optional<ReadObservation> observation{};  // what a reading tool showed
  std::string text{};                            // the result text for the model
  std::string display_text{};                    // the tool's own display text
  std::vector<std::string> diagnostics{};        // appended to the text when shaped
  std::shared_ptr<const nlohmann::json> payload{};  // todo or plan state shown to the user
  std::optional<int32_t> exit_code{};
  std::optional<ProcessStatus> process{};
  std::shared_ptr<const nlohmann::json> metadata{};  // the tool_result block's `_vesk`
  bool shell_output = false;  // Bash only: escape sequences stripped, repeats collapsed
  bool success = true;        // the tool considers the call successful
  bool no_change = false;     // an edit that changed nothing
  PlanOperation plan_operation = PlanOperation::None;
};

// What a running tool may use. Built per call by the turn engine from the session;
// copying it copies handles only.
struct ToolContext {
  std::filesystem::path cwd;
  config::ToolSettings settings;
  CancelToken cancel;     // the call's own token
  InterruptFlag interrupt;  // the session's interrupt flag (may be null)
  std::filesystem::path session_dir;
  std::filesystem::path home;  // the home base directory

  // The resolved tool surface: the active tool names and the capability bindings.
  std::shared_ptr<const ResolvedToolSurface> surface;
  std::shared_ptr<const CapabilityResolution> capabilities;
  std::shared_ptr<const std::vector<CustomToolDefinition>> custom_tools;  // may be null

  std::shared_ptr<base::FileOps> file_ops;
  std::shared_ptr<FileState> file_state;
  std::shared_ptr<ReadObservationLedger> read_ledger;
  std::shared_ptr<std::atomic<uint64_t>> file_change_counter;  // the mutation counter
  std::shared_ptr<std::atomic<uint64_t>> compaction_counter;   // the context counter
  std::shared_ptr<ArtifactStore> artifacts;
  std::shared_ptr<const ResourceRegistry> resources;
  std::shared_ptr<const prompt::PromptContext> prompt_inputs;  // skills and rules; may be null
  std::shared_ptr<session::TodoStore> todos;
  std::shared_ptr<session::PlanStore> plans;
  std::shared_ptr<session::ImageStore> images;
  std::shared_ptr<const ReadOnlyVfs> vfs;  // null in an ordinary local session
  // Inside the sandbox: asked after each call that may write or run a program, before
  // its result goes on (null elsewhere).
  std::shared_ptr<const sandbox::LauncherCheck> launcher_check;
};

// The context's file operations, or the real ones when it carries none.
base::FileOps& file_ops_of(const ToolContext& ctx);

// A built-in tool.
class Tool {
 public:
  virtual ~Tool() = default;
  // The tool's descriptor; equal values on every call.
  virtual ToolSpec spec() const = 0;
  // Runs one call with its JSON arguments. A bad call (invalid arguments, a refused
  // operation, a failed file or process operation) is an error whose message is the
  // model-facing failure text, by convention beginning "Error: ". A child process that
  // ran and failed is an output with its exit code and the success flag clear.
  // Called on a worker thread, possibly on several threads at once.
  virtual Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const = 0;
  // The failure of a call whose arguments were refused before `run` (a key given twice),
  // from the argument reader's message: that message itself, unless the tool words its
  // reader's messages in its own refusal, which then wraps this one the same way.
  virtual Error argument_error(const Error& reader_error, const ToolContext& ctx) const {
    (void)ctx;
    return reader_error;
  }
};

}  // namespace vesk::tools
