// The tool runner's tool side: running one built-in call (run, classify, shape), and
// the image reading of the file tools that the turn engine's group runner
// (agent/tool_runner) uses to attach the images of `Read` calls.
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

namespace vesk::tools {

struct CustomToolDefinition;

// "Error: tool execution failed: {message}": the text of a call whose tool failed (a
// message's own leading "Error: " left out).
std::string tool_execution_failed_text(std::string_view message);
// "unknown tool: {name}": the message of a call whose name no built-in tool has.
std::string unknown_tool_message(std::string_view name);

// Success, or the failure of a call whose arguments no tool may run on: a key given
// twice ("duplicate field `x`", worded by `tool` as its argument reader's messages are;
// a custom tool, null here, gets the message itself) or a NUL byte in any text or
// member name ("argument `path` contains a NUL byte"), which would cut short what a
// system call or command receives.
Status check_tool_arguments(const llm::ToolCall& call, const ToolContext& ctx, const Tool* tool);

// Runs `call` with `tool` (null when no built-in tool has the call's name) and shapes
// the result. An error of the tool's run, or an unknown tool, becomes the text
// tool_execution_failed_text(message) with the status classified from it; an output is
// succeeded when its success flag is set, else classified from its text, exit code and
// process status. The wall time of the run is measured in whole milliseconds.
// Blocking: called on a worker thread.
Result<ToolResult> execute_builtin_tool(const llm::ToolCall& call, const ToolContext& ctx,
                                        const Tool* tool);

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

}  // namespace vesk::tools
