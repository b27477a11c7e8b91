/*
 * Turns the path text given to a tool into something that can be opened, and paths back into text
 * for messages. parse_path_selector first splits off the raw marker and the line selector;
 * classify_read_target then sorts the remaining path into resource, virtual or local, and
 * read_resource hands a resource to its registered handler. Local paths are resolved against the
 * working directory and virtual ones against their own root, both by text alone, without asking
 * the file system. Failures come back as results that carry the message.
 */
#include "core/tools/path_target.h"

#include <fmt/format.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/base/text.h"
#include "core/tools/snapshot.h"

namespace vesk::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPathForSelector =
    "Error: no path provided; a line selector must be appended to a path (e.g. 'a.md:45-50')";

bool is_selector_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; }

// ASCII digits as an unsigned 64-bit value; nothing when empty, not all digits or too
// large. One leading "+" is accepted, which only the count of "N++C" can carry: any
// other "+" has already split the suffix.
std::optional<uint64_t> parse_digits(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Reports a value above 64 bits as an error, so it is refused and does not wrap round.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A start or end line: a number, not 0.
Result<uint64_t> parse_selector_number(std::string_view digits, std::string_view suffix) {
  const std::optional<uint64_t> value = parse_digits(digits);
  if (!value) return failf("Error: invalid line selector: {}", suffix);
  if (*value == 0) return fail("Error: line selectors are 1-indexed; got 0");
  return *value;
}

Result<LineSelector> parse_selector(std::string_view suffix) {
  if (size_t plus = suffix.find('+'); plus != std::string_view::npos) {
    auto start = parse_selector_number(suffix.substr(0, plus), suffix);
    if (!start) return fail(std::move(start.error()));
    const std::optional<uint64_t> count = parse_digits(suffix.substr(plus + 1));
    if (!count) return failf("Error: invalid line selector: {}", suffix);
    if (*count == 0) return fail("Error: line selector count must be >= 1");
    return LineSelector{*start, *count};
  }
  if (size_t dash = suffix.find('-'); dash != std::string_view::npos) {
    auto start = parse_selector_number(suffix.substr(0, dash), suffix);
    if (!start) return fail(std::move(start.error()));
    std::string_view end_text = suffix.substr(dash + 1);
    if (end_text.empty()) return LineSelector{*start, std::nullopt};
    auto end = parse_selector_number(end_text, suffix);
    if (!end) return fail(std::move(end.error()));
    if (*end < *start) return failf("Error: line selector range ends before it starts: {}", suffix);
    // Both ends are included: 45-50 gives 50 - 45 + 1 = 6. As the start is at least 1 and not
    // above the end, this can neither underflow nor overflow.
    return LineSelector{*start, *end - *start + 1};
  }
  auto start = parse_selector_number(suffix, suffix);
  if (!start) return fail(std::move(start.error()));
  return LineSelector{*start, std::nullopt};
}

}  // namespace

// The raw markers go first, because the selector is looked for after the last colon:
// "a.md:5-9:raw" must become "a.md:5-9" before that search.
Result<PathTarget> parse_path_selector(std::string_view target) {
  PathTarget out;
  std::string text(target);
  if (text.size() >= 4 && text.ends_with(":raw")) {
    text.resize(text.size() - 4);
    out.raw = true;
  }
  if (text.size() >= 4 && text.starts_with("raw:")) {
    text.erase(0, 4);
    out.raw = true;
  }
  // Keeps one of the two colons, so "a.md:raw:5-9" becomes "a.md:5-9" and still has its selector.
  if (size_t inner = text.find(":raw:"); inner != std::string::npos) {
    text = text.substr(0, inner + 1) + text.substr(inner + 5);
    out.raw = true;
  }

  const size_t colon = text.rfind(':');
  std::string_view suffix =
      colon == std::string::npos ? std::string_view{} : std::string_view(text).substr(colon + 1);
  // A suffix with any other character, or an empty one, stays part of the path, as in "notes:old".
  // One made only of selector characters is taken as a selector even if malformed, so "a.md:9-5"
  // is an error and not a file name.
  const bool has_selector = colon != std::string::npos && !suffix.empty() &&
                            std::all_of(suffix.begin(), suffix.end(), is_selector_char);
  if (has_selector) {
    auto selector = parse_selector(suffix);
    if (!selector) return fail(std::move(selector.error()));
    out.selector = *selector;
    out.path = text.substr(0, colon);
  } else {
    out.path = std::move(text);
  }
  // Reached by an empty target and by one that is only a selector or marker, such as ":45" or
  // ":raw".
  if (out.path.empty()) return fail(std::string(kNoPathForSelector));
  return out;
}

std::optional<ResourceUrl> split_resource_url(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  if (!is_valid_resource_scheme(scheme)) return std::nullopt;
  const std::string_view rest = text.substr(sep + 3);
  const size_t sub = rest.find("//");
  if (sub == std::string_view::npos) return ResourceUrl{text, scheme, rest, {}};
  return ResourceUrl{text, scheme, rest.substr(0, sub), rest.substr(sub + 2)};
}

bool is_registered_resource_url(const ResourceRegistry& registry, std::string_view text) {
  auto url = split_resource_url(text);
  return url && registry.find(url->scheme) != nullptr;
}

// Repeats the URL and scheme checks, so it does not depend on classify_read_target having run.
// Without a selector both the start line and the count stay unset; an open-ended selector sets
// only the start.
Result<ResourceContent> read_resource(const ResourceRegistry& registry, const PathTarget& target,
                                      const ToolContext& ctx) {
  auto url = split_resource_url(target.path);
  if (!url) return failf("Error: not a resource URL: {}", target.path);
  const ResourceHandler* handler = registry.find(url->scheme);
  if (!handler) return failf("Error: unknown resource scheme: {}", url->scheme);
  ResourceRequest request{
      .uri = std::string(url->text),
      .scheme = std::string(url->scheme),
      .authority = std::string(url->target),
      .path = std::string(url->sub),
      .start_line = target.selector ? std::optional(target.selector->start_line) : std::nullopt,
      .line_count = target.selector ? target.selector->line_count : std::nullopt,
      .raw = target.raw,
  };
  return handler->read(request, ctx);
}

Result<ReadTargetKind> classify_read_target(const PathTarget& target,
                                            const ResourceRegistry& registry, bool has_vfs) {
  if (is_registered_resource_url(registry, target.path)) return ReadTargetKind::Resource;
  // A well-formed URL whose scheme has no handler stops here, so it is not looked up as a file of
  // that name.
  if (auto url = split_resource_url(target.path)) {
    return failf("unknown resource scheme: {}", url->scheme);
  }
  return has_vfs ? ReadTargetKind::Virtual : ReadTargetKind::Local;
}

// Gives a path relative to the virtual root, with no leading or doubled slashes: "/a/./b\..\c"
// becomes "a/c", and the root itself becomes an empty string. A ".." with nothing left to remove
// is an error, unlike in resolve_tool_path.
Result<std::string> normalize_virtual_path(std::string_view text) {
  if (auto st = text::refuse_nul_byte(text, "virtual path"); !st) {
    return fail(std::move(st.error()));
  }
  std::string trimmed(text::trim(text));
  std::replace(trimmed.begin(), trimmed.end(), '\\', '/');
  // The parts are views into `trimmed`, which must therefore stay unchanged until they are joined.
  std::vector<std::string_view> stack;
  std::string_view rest = trimmed;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (stack.empty()) return failf("virtual path may not escape its root: {}", text);
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view part : stack) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Joins a relative path to `cwd` and removes "." and ".." by text, so symbolic links are not
// followed: "../x" in "/w/p" is "/w/x". At the root a further ".." is dropped. The length is
// checked last, on the path that will be used.
Result<fs::path> resolve_tool_path(const fs::path& cwd, std::string_view path) {
  if (path.empty()) return fail("Error: no path provided");
  // The system call would end the path at the NUL: refuse instead of writing elsewhere.
  if (auto st = text::refuse_nul_byte(path, "path"); !st) {
    return fail("Error: " + st.error().message());
  }
  const fs::path joined = path.starts_with('/') ? fs::path(path) : cwd / fs::path(path);
  fs::path out;
  std::vector<std::string> parts;
  for (const fs::path& component : joined.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  out = joined.root_path();
  for (const std::string& part : parts) out /= part;
  if (auto st = refuse_overlong_path(out.native()); !st) return fail(std::move(st.error()));
  return out;
}

// Takes the reason from the system's own text for ENAMETOOLONG, so a refusal made here reads like
// one from a failed call.
std::string overlong_path_message(std::string_view path) {
  return fmt::format("Error: {}: {}", text::lossy_utf8(path), std::strerror(ENAMETOOLONG));
}

Status refuse_overlong_path(std::string_view path) {
  // PATH_MAX counts the closing NUL, so the longest path that passes has PATH_MAX - 1 bytes.
  bool overlong = path.size() >= PATH_MAX;
  for (size_t pos = 0; !overlong && pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    overlong = end - pos > NAME_MAX;
    pos = end + 1;
  }
  if (overlong) return fail(overlong_path_message(path));
  return {};
}

// Gives the part of `path` under `dir`, an empty path when both are the same, or nothing when it
// lies elsewhere. Both sides are compared by their snapshot keys.
std::optional<fs::path> path_below(const fs::path& path, const fs::path& dir) {
  const std::string p = snapshot_path_key(path);
  const std::string d = snapshot_path_key(dir);
  if (p == d) return fs::path();
  // The root already ends in the slash that the general test expects after `d`, so it needs its
  // own case.
  if (d == "/") {
    if (p.starts_with('/')) return fs::path(p.substr(1));
    return std::nullopt;
  }
  // The slash test keeps "/a/bc" from counting as below "/a/b".
  if (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/') {
    return fs::path(p.substr(d.size() + 1));
  }
  return std::nullopt;
}

std::string relative_display_path(const fs::path& cwd, const fs::path& path) {
  std::error_code ec;
  const fs::path canonical_cwd = fs::canonical(cwd, ec);
  std::optional<fs::path> below;
  // The canonical directory is tried first, since `path` may be spelled with links resolved while
  // `cwd` is not. If that fails or does not contain the path, `cwd` as given is tried, and then
  // the full path is shown.
  if (!ec) below = path_below(path, canonical_cwd);
  if (!below) below = path_below(path, cwd);
  return text::lossy_utf8(below ? below->native() : path.native());
}

// Drops a single leading "./", so "././a" becomes "./a".
std::string display_path(std::string_view path) {
  std::string s = text::lossy_utf8(path);
  if (s.size() >= 2 && s.starts_with("./")) s.erase(0, 2);
  return s;
}

// Adds a line feed only between existing text and the new text: an empty buffer gets no blank
// first line, and nothing is added after `text`.
void append_on_new_line(std::string& buffer, std::string_view text) {
  if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';
  buffer += text;
}

// Pattern and error are passed as arguments, not as part of the format string, so braces in a
// regex such as "a{2}" are printed as they are. The two glob messages below work the same way.
std::string invalid_regex_message(std::string_view pattern, std::string_view error) {
  return fmt::format("Error: invalid regex pattern '{}': {}", pattern, error);
}

std::string invalid_glob_message(std::string_view glob, std::string_view error) {
  return fmt::format("Error: invalid glob '{}': {}", glob, error);
}

std::string invalid_glob_pattern_message(std::string_view pattern, std::string_view error) {
  return fmt::format("Error: invalid glob pattern '{}': {}", pattern, error);
}

}  // namespace vesk::tools
