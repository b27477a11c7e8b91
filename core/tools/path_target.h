// Targets of the file tools: a local path with an optional line selector ("a.md:45-50")
// or raw marker ("a.md:raw"), a resource URL ("skill://review"), or a path inside a
// host's read-only virtual file system. Pure functions over texts; the registry
// lookups only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/resource_registry.h"

namespace vesk::tools {

struct ToolContext;

struct LineSelector {
  uint64_t start_line = 1;               // counted from 1, never 0
  std::optional<uint64_t> line_count{};  // never 0; absent: to the end
  bool operator==(const LineSelector&) const = default;
};

struct PathTarget {
  std::string path{};  // raw marker and selector removed; never empty
  std::optional<LineSelector> selector{};
  bool raw = false;  // shown without header, numbering, snapshot or seen lines
  bool operator==(const PathTarget&) const = default;
};

// Parses a target: raw markers (":raw" at the end, "raw:" at the start, the first
// ":raw:" inside), then a selector after the last ":" when that suffix holds only
// digits, "+" and "-": "N", "N-", "N-M", "N+C". Errors are model-facing texts:
// "Error: invalid line selector: {suffix}", "Error: line selectors are 1-indexed; got
// 0", "Error: line selector count must be >= 1", "Error: line selector range ends
// before it starts: {suffix}", and "Error: no path provided; a line selector must be
// appended to a path (e.g. 'a.md:45-50')" when no path is left.
Result<PathTarget> parse_path_selector(std::string_view target);

// A resource URL split into its parts; views into the split text.
struct ResourceUrl {
  std::string_view text;
  std::string_view scheme;  // before the first "://"
  std::string_view target;  // after it, up to the first "//"
  std::string_view sub;     // after that "//"; empty without one
};

// The parts of `text`, or nothing when it holds no "://" or the text before the first
// "://" is not a valid scheme name.
std::optional<ResourceUrl> split_resource_url(std::string_view text);

// True exactly when `text` is a resource URL whose scheme has a handler in `registry`.
bool is_registered_resource_url(const ResourceRegistry& registry, std::string_view text);

// Reads the resource `target.path` names through its scheme's handler with the calling
// tool's context, passing the selector and raw marker along (the selector is not
// applied here). Errors: "Error: not a resource URL: {}", "Error: unknown resource
// scheme: {}", or the handler's error.
Result<ResourceContent> read_resource(const ResourceRegistry& registry, const PathTarget& target,
                                      const ToolContext& ctx);

// What a Read target names.
enum class ReadTargetKind { Resource, Virtual, Local };

// A registered resource URL is a resource; any other URL fails with "unknown resource
// scheme: {scheme}"; the rest is virtual when the session has a virtual file system,
// else local. The raw flag stays on the target.
Result<ReadTargetKind> classify_read_target(const PathTarget& target,
                                            const ResourceRegistry& registry, bool has_vfs);

// A virtual path in normal form: white space trimmed, backslashes as "/", no empty,
// "." or ".." components; "" is the root. Errors (no "Error: " prefix): "virtual path
// contains a NUL byte", "virtual path may not escape its root: {text}".
Result<std::string> normalize_virtual_path(std::string_view text);

// The absolute path a tool works on: an absolute `path` as given, else below `cwd`,
// normalised lexically ("." dropped, ".." removes a component; links not followed).
// Fails with "Error: no path provided" for an empty text, "Error: path contains a
// NUL byte" for a text the system would cut short, and as refuse_overlong_path.
Result<std::filesystem::path> resolve_tool_path(const std::filesystem::path& cwd,
                                                std::string_view path);

// "Error: {path}: File name too long" (invalid UTF-8 replaced): the failure of a path
// the system refuses for its length.
std::string overlong_path_message(std::string_view path);

// Fails with overlong_path_message when the system would refuse `path` for its length
// (PATH_MAX bytes or more, or a component longer than NAME_MAX bytes), so that no tool
// resolves, searches or walks towards a path it could never open.
Status refuse_overlong_path(std::string_view path);

// `path` below `cwd` (its canonical form, else as given) when it lies there, else whole;
// invalid UTF-8 replaced. `cwd` itself gives "".
std::string relative_display_path(const std::filesystem::path& cwd,
                                  const std::filesystem::path& path);

// `path` below `dir` when it lies there by whole components (repeated "/" and "."
// components ignored); nothing otherwise.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& dir);

// The path text shown to the model in search results: invalid UTF-8 replaced, a leading
// "./" dropped ("./src/a.rs" -> "src/a.rs", "./" -> "", "." stays).
std::string display_path(std::string_view path);

// Appends `text` to `buffer`, on a new line when the buffer is non-empty and does not
// already end with one.
void append_on_new_line(std::string& buffer, std::string_view text);

// "Error: invalid regex pattern '{}': {}"
std::string invalid_regex_message(std::string_view pattern, std::string_view error);
// "Error: invalid glob '{}': {}" (the glob argument of Grep)
std::string invalid_glob_message(std::string_view glob, std::string_view error);
// "Error: invalid glob pattern '{}': {}" (the pattern argument of Glob)
std::string invalid_glob_pattern_message(std::string_view pattern, std::string_view error);

}  // namespace vesk::tools
