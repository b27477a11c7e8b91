// The tool runner: running one built-in call (run, classify, shape), running one call
// on a thread of its own, and running a group of calls that may share a concurrent
// group: admitted one after another in call order, started together, gathered in call
// order, with the images that `Read` calls produced attached.
//
// Tool runs have threads of their own, never jobs of the session's blocking pool: a
// tool may itself wait on that pool (artifact and statistics writes), and a pool job
// that waits on a job of the same pool can deadlock it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/image_limits.h"
#include "core/llm/stream_event.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"

namespace vesk::agent {
struct ToolExecutor;
}
namespace vesk::llm {
struct ThisTurnImages;
}

namespace vesk::tools {

struct CustomToolDefinition;

// "Error: tool execution failed: {message}": the text of a call whose tool failed.
std::string tool_execution_failed_text(std::string_view message);
// "unknown tool: {name}": the message of a call whose name no built-in tool has.
std::string unknown_tool_message(std::string_view name);

// Runs `call` with `tool` (null when no built-in tool has the call's name) and shapes
// the result. An error of the tool's run, or an unknown tool, becomes the text
// tool_execution_failed_text(message) with the status classified from it; an output is
// succeeded when its success flag is set, else classified from its text, exit code and
// process status. The wall time of the run is measured in whole milliseconds.
// Blocking: called on a worker thread.
Result<ToolResult> execute_builtin_tool(const llm::ToolCall& call, const ToolContext& ctx,
                                        const Tool* tool);

// execute_builtin_tool with the built-in tool of the call's name.
Result<ToolResult> run_builtin_tool_call(const llm::ToolCall& call, const ToolContext& ctx);

// ---- Images of Read calls -----------------------------------------------------------

// Where an image a `Read` call names lives: an image already in the store
// ("image://" + id), a local file, or a candidate in the host's virtual file system.
struct ImageTarget {
  std::optional<std::string> stored_id{};  // set for a stored image reference
  std::filesystem::path file{};  // the resolved local file, or the virtual path text
  std::string display_path{};    // the file as shown to the model
  bool selector_or_raw = false;  // the target carried a line selector or raw marker
  bool in_vfs = false;           // `file` names a file of the virtual file system
};

// An image read for attaching: its bytes when they still have to be stored, else the
// store id it already has.
struct ImageRead {
  std::string bytes{};                     // empty for a stored image
  std::optional<std::string> object_id{};  // set for a stored image
  config::ImageMime mime = config::ImageMime::Png;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t size = 0;
  std::string source{};
};

// The image reading of the file tools, as the runner uses it. Every operation blocks.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  // Whether the `path` argument of a Read call names an image: nothing when it does
  // not, the target when it does, or an error.
  virtual Result<std::optional<ImageTarget>> sniff_image_target(std::string_view path,
                                                                const ToolContext& ctx) = 0;
  // Reads a local image file; nothing means the call is to be read as text instead
  // (for example when the session takes no images).
  virtual Result<std::optional<ImageRead>> read_image_file(const ImageTarget& target,
                                                           const ToolContext& ctx) = 0;
  // Reads an image that is already in the store.
  virtual Result<ImageRead> read_cached_image(const ImageTarget& target,
                                              const ToolContext& ctx) = 0;
};

// Images attached so far in one batch; every group of the batch adds to them.
struct ImageUsage {
  uint64_t images = 0;
  uint64_t bytes = 0;
};

// What the runner needs for images beyond the tool context.
struct RunnerImages {
  ImageReader* reader = nullptr;  // null: no Read call is checked for an image
  // The session's per-request limits (images, bytes); absent when it has none.
  std::optional<std::pair<uint64_t, uint64_t>> limits{};
  std::shared_ptr<llm::ThisTurnImages> this_turn{};  // ids attached in this turn
};

// ---- Running calls --------------------------------------------------------------------

// The result of a call whose arguments were cut off at the output limit and whose tool
// writes files or runs commands: it is not run, since its last argument may be
// incomplete.
inline constexpr std::string_view kCutOffArgumentsMessage =
    "the tool call's arguments were cut off at the output limit and it was not run; send it "
    "again in smaller parts";

// Runs one admitted call on a thread of its own and waits for it: through
// `run_custom_tool` when `custom` is given, else through the built-in executor with the
// first of the executor's tools whose descriptor has the call's name (none: an unknown tool). A call
// with repaired arguments of a tool that writes or executes gets the failed result
// kCutOffArgumentsMessage instead. An exception escaping the tool becomes the call's
// failed result "Error: tool task panicked: {what}". Errors: the executor's (a plan
// binding, a custom time-out that cannot be resolved), or a thread that cannot start.
Result<ToolResult> run_tool_call(const agent::ToolExecutor& executor, llm::ToolCall call,
                                 const CustomToolDefinition* custom);

// A group that could not finish: the results complete before the failure, in call
// order, and the failure.
struct GroupFailure {
  std::vector<ToolResult> results;
  Error error;
};

// Runs one concurrent group: admits every call in call order (image reads checked
// before the next call is admitted), starts every admitted call at once, gathers the
// results in call order and attaches images, counting them in `usage`. Returns one
// result per call in call order, or the failure of a call whose run reported an error
// instead of a result; calls still running then are left to finish unobserved.
std::expected<std::vector<ToolResult>, GroupFailure> run_tool_calls(
    agent::ToolExecutor& executor, std::vector<llm::ToolCall> calls, ImageUsage& usage,
    const RunnerImages& images = {});

}  // namespace vesk::tools
