#include "core/tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/resources/registry.h"
#include "core/tools/builtin.h"
#include "core/tools/grep.h"
#include "core/tools/ignore.h"
#include "core/tools/snapshot_text.h"
#include "core/tools/walk.h"

namespace vesk::tools {

namespace {

using Json = nlohmann::json;
namespace vj = vesk::json;

// ---- Arguments ------------------------------------------------------------------------

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::optional<uint64_t> context;
};

struct GlobArgs {
  std::string pattern;
  std::optional<std::string> path;
};

Result<std::optional<std::string>> opt_string_at(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = vj::as_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The arguments as an object with the given keys, or as an array of the values in the
// same order (the first one required, later ones may be missing or null).
Result<std::vector<const Json*>> argument_values(const Json& args,
                                                 std::initializer_list<std::string_view> keys,
                                                 std::string_view expected_length) {
  std::vector<const Json*> values(keys.size(), nullptr);
  if (args.is_array()) {
    if (args.empty() || args.size() > keys.size())
      return std::unexpected(vj::invalid_length(args.size(), expected_length));
    for (size_t i = 0; i < args.size(); ++i) values[i] = &args[i];
    return values;
  }
  vj::FieldReader reader(args, "Args");
  if (auto s = reader.check_object(); !s) return std::unexpected(s.error());
  if (auto s = reader.deny_unknown(keys); !s) return std::unexpected(s.error());
  size_t i = 0;
  for (std::string_view key : keys) values[i++] = reader.find(key);
  if (!values[0]) return std::unexpected(vj::missing_field(*keys.begin()));
  return values;
}

Result<GrepArgs> decode_grep_args(const Json& args) {
  auto values =
      argument_values(args, {"pattern", "path", "glob", "context"}, "struct Args with 4 elements");
  if (!values) return std::unexpected(values.error());
  const auto& v = *values;
  GrepArgs out;
  auto pattern = vj::as_string(*v[0]);
  if (!pattern) return std::unexpected(pattern.error());
  out.pattern = std::move(*pattern);
  for (int i : {1, 2}) {
    if (!v[i]) continue;
    auto s = opt_string_at(*v[i]);
    if (!s) return std::unexpected(s.error());
    (i == 1 ? out.path : out.glob) = std::move(*s);
  }
  if (v[3] && !v[3]->is_null()) {
    auto c = vj::as_u64(*v[3]);
    if (!c) return std::unexpected(c.error());
    out.context = *c;
  }
  return out;
}

Result<GlobArgs> decode_glob_args(const Json& args) {
  auto values = argument_values(args, {"pattern", "path"}, "struct Args with 2 elements");
  if (!values) return std::unexpected(values.error());
  GlobArgs out;
  auto pattern = vj::as_string(*(*values)[0]);
  if (!pattern) return std::unexpected(pattern.error());
  out.pattern = std::move(*pattern);
  if ((*values)[1]) {
    auto s = opt_string_at(*(*values)[1]);
    if (!s) return std::unexpected(s.error());
    out.path = std::move(*s);
  }
  return out;
}

// ---- Targets ----------------------------------------------------------------------------
//
// The target grammar shared by the file tools (path, raw marker, line selector) as far
// as `Grep` needs it: whether the target is well formed, its path, and whether it
// carries a selector. To be replaced by the path-target module once it is merged.

struct Target {
  std::string path;
  bool has_selector = false;
  bool raw = false;
};

Result<uint64_t> selector_number(std::string_view s, std::string_view suffix) {
  uint64_t v = 0;
  if (s.empty()) return failf("Error: invalid line selector: {}", suffix);
  for (char c : s) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
      return failf("Error: invalid line selector: {}", suffix);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0) return fail("Error: line selectors are 1-indexed; got 0");
  return v;
}

Result<Target> parse_target(std::string_view text) {
  Target t;
  std::string s(text);
  if (s.size() >= 4 && s.ends_with(":raw")) {
    s.resize(s.size() - 4);
    t.raw = true;
  }
  if (s.size() >= 4 && s.starts_with("raw:")) {
    s.erase(0, 4);
    t.raw = true;
  }
  if (size_t p = s.find(":raw:"); p != std::string::npos) {
    s.replace(p, 5, ":");
    t.raw = true;
  }
  t.path = s;
  const size_t colon = s.rfind(':');
  if (colon != std::string::npos) {
    const std::string_view suffix = std::string_view(s).substr(colon + 1);
    if (!suffix.empty() && suffix.find_first_not_of("0123456789+-") == std::string_view::npos) {
      if (size_t plus = suffix.find('+'); plus != std::string_view::npos) {
        if (auto start = selector_number(suffix.substr(0, plus), suffix); !start)
          return std::unexpected(start.error());
        std::string_view count = suffix.substr(plus + 1);
        if (count.starts_with('+')) count.remove_prefix(1);
        auto n = selector_number(count, suffix);
        if (!n) {
          if (n.error().message().starts_with("Error: line selectors are 1-indexed"))
            return fail("Error: line selector count must be >= 1");
          return std::unexpected(n.error());
        }
      } else if (size_t dash = suffix.find('-'); dash != std::string_view::npos) {
        auto start = selector_number(suffix.substr(0, dash), suffix);
        if (!start) return std::unexpected(start.error());
        std::string_view end = suffix.substr(dash + 1);
        if (!end.empty()) {
          if (end.starts_with('+')) end.remove_prefix(1);
          auto last = selector_number(end, suffix);
          if (!last) return std::unexpected(last.error());
          if (*last < *start)
            return failf("Error: line selector range ends before it starts: {}", suffix);
        }
      } else if (auto start = selector_number(suffix, suffix); !start) {
        return std::unexpected(start.error());
      }
      t.path = s.substr(0, colon);
      t.has_selector = true;
    }
  }
  if (t.path.empty())
    return fail(
        "Error: no path provided; a line selector must be appended to a path (e.g. "
        "'a.md:45-50')");
  return t;
}

// The handler of the target's scheme when it is a resource URL of a registered scheme.
const resources::ResourceHandler* registered_resource(const ToolContext& ctx,
                                                      std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || !ctx.resources) return nullptr;
  const std::string_view scheme = text.substr(0, sep);
  if (!resources::is_valid_resource_scheme(scheme)) return nullptr;
  return ctx.resources->find(scheme);
}

// ---- Shared checks --------------------------------------------------------------------

std::optional<std::string> global_excludes_from_env() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return global_git_excludes_path(home ? home : "", xdg ? xdg : "");
}

Result<LineRegex> checked_regex(const GrepArgs& args, uint64_t max_results) {
  if (args.pattern.empty()) return fail("Error: no pattern provided");
  if (max_results == 0) return fail("Error: max search results must be greater than zero");
  auto re = LineRegex::compile(args.pattern);
  if (!re)
    return failf("Error: invalid regex pattern '{}': {}", args.pattern, re.error().message());
  return re;
}

// ---- Grep ------------------------------------------------------------------------------

Result<std::string> grep_resource(const GrepArgs& args, const std::string& path_arg,
                                  const Target& target, const resources::ResourceHandler& handler,
                                  const ToolContext& ctx) {
  if (target.has_selector)
    return fail(
        "Error: Grep resource paths do not accept line selectors; search the full resource and "
        "use the returned line numbers with Read");
  if (args.glob && !args.glob->empty())
    return fail("Error: Grep glob filters apply only to local or virtual files");
  resources::ResourceRequest request;
  request.uri = target.path;
  const size_t sep = target.path.find("://");
  request.scheme = target.path.substr(0, sep);
  const std::string rest = target.path.substr(sep + 3);
  const size_t sub = rest.find("//");
  request.authority = rest.substr(0, sub);
  request.path = sub == std::string::npos ? "" : rest.substr(sub + 2);
  auto content = handler.read(request);
  if (!content) return std::unexpected(content.error());
  const uint64_t max_results = ctx.settings.max_search_results;
  auto re = checked_regex(args, max_results);
  if (!re) return std::unexpected(re.error());
  GrepLines lines = grep_lines(*re, decode_for_search(std::move(content->text)), path_arg,
                               args.context.value_or(0), max_results);
  std::string buf = std::move(lines.text);
  if (buf.size() > kSearchOutputCap) {
    buf.resize(kSearchOutputCap);
    buf += fmt::format("\n... truncated: output > {} bytes", kSearchOutputCap);
  } else if (lines.matches >= max_results) {
    append_on_new_line(buf, fmt::format("... truncated at {} results", max_results));
  }
  return text::lossy_utf8(buf);
}

Result<std::string> grep_tree_local(const GrepArgs& args, const std::string& path_arg,
                                    const ToolContext& ctx) {
  const config::ToolSettings& settings = ctx.settings;
  auto re = checked_regex(args, settings.max_search_results);
  if (!re) return std::unexpected(re.error());
  std::optional<OverrideGlob> glob;
  if (args.glob && !args.glob->empty()) {
    auto g = OverrideGlob::compile(*args.glob);
    if (!g) return failf("Error: invalid glob '{}': {}", *args.glob, g.error().message());
    glob.emplace(std::move(*g));
  }
  const std::string cwd = search_root(ctx.cwd.string(), ".");
  LocalSearch search;
  search.root = search_root(cwd, path_arg);
  search.regex = &*re;
  search.glob = glob ? &*glob : nullptr;
  search.global_excludes = global_excludes_from_env();
  search.context = args.context.value_or(0);
  search.max_files = settings.max_search_files;
  search.max_results = settings.max_search_results;
  search.cancel = &ctx.cancel;
  if (settings.edit_mode == config::EditMode::Replace) return grep_local(search);
  HashlineSearch hashline;
  hashline.cwd = cwd;
  hashline.snapshot_limit = std::min<uint64_t>(4194304, settings.file_write_max_bytes);
  hashline.result_limit = settings.tool_result_max_bytes;
  // The snapshot history is not merged yet: the header carries the content's TAG, and
  // recording the shown lines waits for record_snapshot.
  hashline.record = [](const std::string&, std::string_view content, const std::vector<uint64_t>&) {
    return snapshot_tag(content);
  };
  return grep_local_hashline(search, hashline);
}

// ---- Glob ------------------------------------------------------------------------------

std::optional<std::string> parent_of(const std::string& root) {
  if (root.empty() || root == "/") return std::nullopt;
  const size_t slash = root.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  return slash == 0 ? std::string("/") : root.substr(0, slash);
}

// The top level of the root, for the answer when nothing matched.
std::string no_match_listing(std::string_view pattern, const std::string& root) {
  std::vector<std::string> lines = {fmt::format("... no files matched pattern '{}'", pattern)};
  base::DirHandle dir(::opendir(root.c_str()));
  if (!dir) {
    lines.push_back(fmt::format("... unable to list search root '{}': {}", display_path(root),
                                std::strerror(errno)));
  } else {
    std::vector<std::pair<int, std::string>> entries;
    while (dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      const bool is_dir = type == DT_DIR;
      entries.emplace_back(is_dir ? 0 : 1, text::lossy_utf8(name) + (is_dir ? "/" : ""));
    }
    std::stable_sort(entries.begin(), entries.end());
    lines.push_back(fmt::format("... search root '{}':", display_path(root)));
    for (size_t i = 0; i < entries.size() && i < 50; ++i)
      lines.push_back("...   " + entries[i].second);
    if (entries.size() > 50)
      lines.push_back(fmt::format("...   ... {} more entries", entries.size() - 50));
  }
  std::string out;
  for (const auto& l : lines) append_on_new_line(out, l);
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string search_root(const std::string& cwd, std::string_view path) {
  const bool absolute = path.starts_with('/') || (cwd.starts_with('/') && !path.starts_with('/'));
  std::string joined = path.starts_with('/') ? std::string(path) : cwd + "/" + std::string(path);
  std::string out;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view part = std::string_view(joined).substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty() || absolute) out += '/';
    out += part;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

Result<std::string> glob_local(const std::string& cwd, std::string_view pattern,
                               std::string_view path, uint64_t max_files,
                               const std::optional<std::string>& global_excludes,
                               const CancelToken* cancel) {
  if (pattern.empty()) return fail("Error: no pattern provided");
  std::string root = search_root(cwd, path);
  std::string_view rest = pattern;
  while (rest.size() >= 3 && rest.starts_with("../")) {
    auto parent = parent_of(root);
    if (!parent) break;
    root = std::move(*parent);
    rest.remove_prefix(3);
  }
  auto glob = OverrideGlob::compile(rest);
  if (!glob) return failf("Error: invalid glob pattern '{}': {}", rest, glob.error().message());

  std::vector<std::string> lines;
  size_t listed = 0, skipped = 0, bytes = 0;
  uint64_t files = 0;
  bool files_truncated = false, output_truncated = false;
  WalkOptions options;
  options.global_excludes = global_excludes;
  options.override_glob = &*glob;
  walk(root, options, [&](const WalkItem& item) {
    if (cancel && cancel->is_cancelled()) return false;
    if (item.error) {
      ++skipped;
      return true;
    }
    if (item.type != EntryType::File) return true;
    if (++files > max_files) {
      files_truncated = true;
      return false;
    }
    std::string shown = display_path(item.path);
    if (bytes + shown.size() + 1 > kSearchOutputCap) {
      output_truncated = true;
      return false;
    }
    bytes += shown.size() + 1;
    lines.push_back(std::move(shown));
    ++listed;
    return true;
  });
  if (files_truncated)
    lines.push_back(fmt::format(
        "... search truncated: scanned first {} files; results may be incomplete", max_files));
  if (output_truncated)
    lines.push_back(
        fmt::format("... truncated: {} files shown, output > {} bytes", listed, kSearchOutputCap));
  if (skipped > 0)
    lines.push_back(fmt::format("... skipped {} paths due to traversal errors", skipped));
  if (!lines.empty()) return join_lines(lines);
  return no_match_listing(pattern, root);
}

ToolSpec GrepTool::spec() const { return *find_builtin_spec("Grep"); }

Result<ToolOutput> GrepTool::run(const nlohmann::json& args, const ToolContext& ctx) const {
  auto decoded = decode_grep_args(args);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string path_arg = decoded->path.value_or(".");
  auto target = parse_target(path_arg);
  if (!target) return std::unexpected(target.error());
  // A host-supplied virtual file system would be searched here; none can be supplied
  // yet, so every non-resource target is local.
  Result<std::string> text;
  if (const auto* handler = registered_resource(ctx, target->path)) {
    text = grep_resource(*decoded, path_arg, *target, *handler, ctx);
  } else {
    text = grep_tree_local(*decoded, path_arg, ctx);
  }
  if (!text) return std::unexpected(text.error());
  ToolOutput out;
  out.text = std::move(*text);
  return out;
}

ToolSpec GlobTool::spec() const { return *find_builtin_spec("Glob"); }

Result<ToolOutput> GlobTool::run(const nlohmann::json& args, const ToolContext& ctx) const {
  auto decoded = decode_glob_args(args);
  if (!decoded) return std::unexpected(decoded.error());
  auto text =
      glob_local(search_root(ctx.cwd.string(), "."), decoded->pattern, decoded->path.value_or("."),
                 ctx.settings.max_search_files, global_excludes_from_env());
  if (!text) return std::unexpected(text.error());
  ToolOutput out;
  out.text = std::move(*text);
  return out;
}

}  // namespace vesk::tools
