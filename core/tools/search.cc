/*
 * Runs the Grep and Glob tools: it decodes JSON arguments, picks a backend, and returns the rows
 * or paths as one text with notices about anything left out. Grep goes to a registered resource,
 * else to the host's virtual file system when there is one, else to the local tree; Glob chooses
 * only between the last two. Local paths are first normalized as text by search_root, so that the
 * later steps see one form of root. Size, file and result limits normally end in a notice beside
 * the partial output, while bad arguments end in an error before any search starts. State shared
 * between calls is touched only when a local Grep in a hashline mode records the rows it showed as
 * file snapshots.
 */
#include "core/tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/builtin.h"
#include "core/tools/file_state.h"
#include "core/tools/glob.h"
#include "core/tools/grep.h"
#include "core/tools/ignore.h"
#include "core/tools/path_target.h"
#include "core/tools/resource_registry.h"
#include "core/tools/snapshot.h"
#include "core/tools/text_stream.h"
#include "core/tools/vfs.h"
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
  // A missing key and a JSON null both leave this empty. Local and resource searches then use 0,
  // while the virtual search passes the empty value on to the host.
  std::optional<uint64_t> context;
};

struct GlobArgs {
  std::string pattern;
  std::optional<std::string> path;
};

// Turns JSON null into an empty optional instead of an error, so a caller can send null for "not
// given". Values that as_string rejects still fail.
Result<std::optional<std::string>> opt_string_at(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = vj::as_string(v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// The arguments as an object with the given keys (the first one required), or as an
// array of all the values in the same order (optional ones may be null).
Result<std::vector<const Json*>> argument_values(const Json& args,
                                                 std::initializer_list<std::string_view> keys,
                                                 std::string_view expected_length) {
  // The pointers refer into args, so args must outlive the result. A null pointer means the key
  // was absent, which differs from a pointer to a JSON null; callers have to handle both.
  std::vector<const Json*> values(keys.size(), nullptr);
  if (args.is_array()) {
    // The array form needs a slot for every key. For Grep, ["x", null, null, null] is accepted and
    // ["x"] is refused.
    if (args.size() != keys.size())
      return std::unexpected(vj::invalid_length(args.size(), expected_length));
    for (size_t i = 0; i < args.size(); ++i) values[i] = &args[i];
    return values;
  }
  vj::FieldReader reader(args, "Args");
  if (auto s = reader.check_object(); !s) return fail(std::move(s.error()));
  // Runs before the check for the required key, so an object with a misspelled first key is
  // refused for the unknown key, not for the missing one.
  if (auto s = reader.deny_unknown(keys); !s) return fail(std::move(s.error()));
  size_t i = 0;
  for (std::string_view key : keys) values[i++] = reader.find(key);
  if (!values[0]) return std::unexpected(vj::missing_field(*keys.begin()));
  return values;
}

// The slot numbers follow the key list passed below: 0 pattern, 1 path, 2 glob, 3 context.
// Reordering that list would change both these indices and the meaning of the array form that
// callers send.
Result<GrepArgs> decode_grep_args(const Json& args) {
  auto values =
      argument_values(args, {"pattern", "path", "glob", "context"}, "struct Args with 4 elements");
  if (!values) return fail(std::move(values.error()));
  const auto& v = *values;
  GrepArgs out;
  auto pattern = vj::as_string(*v[0]);
  if (!pattern) return fail(std::move(pattern.error()));
  out.pattern = std::move(*pattern);
  for (int i : {1, 2}) {
    if (!v[i]) continue;
    auto s = opt_string_at(*v[i]);
    if (!s) return fail(std::move(s.error()));
    (i == 1 ? out.path : out.glob) = std::move(*s);
  }
  // The pointer test covers an absent key and the null test covers an explicit null; both leave
  // context empty.
  if (v[3] && !v[3]->is_null()) {
    auto c = vj::as_u64(*v[3]);
    if (!c) return fail(std::move(c.error()));
    out.context = *c;
  }
  return out;
}

Result<GlobArgs> decode_glob_args(const Json& args) {
  auto values = argument_values(args, {"pattern", "path"}, "struct Args with 2 elements");
  if (!values) return fail(std::move(values.error()));
  GlobArgs out;
  auto pattern = vj::as_string(*(*values)[0]);
  if (!pattern) return fail(std::move(pattern.error()));
  out.pattern = std::move(*pattern);
  if ((*values)[1]) {
    auto s = opt_string_at(*(*values)[1]);
    if (!s) return fail(std::move(s.error()));
    out.path = std::move(*s);
  }
  return out;
}

// ---- Targets ----------------------------------------------------------------------------

// Whether the target names a resource of a registered scheme.
bool is_resource_target(const ToolContext& ctx, std::string_view text) {
  // Without a registry no target counts as a resource, so grep_resource may dereference
  // ctx.resources without a check of its own.
  return ctx.resources && is_registered_resource_url(*ctx.resources, text);
}

// Puts newlines between lines only, so the result has no trailing newline and an empty list gives
// an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- Shared checks --------------------------------------------------------------------

Result<LineRegex> checked_regex(const GrepArgs& args, uint64_t max_results) {
  // These checks are shared by the three Grep backends, so a bad pattern or limit gives the same
  // message wherever the search would have run.
  if (args.pattern.empty()) return fail("Error: no pattern provided");
  // With a limit of zero, the test matches >= max_results in grep_resource would hold even when
  // nothing matched.
  if (max_results == 0) return fail("Error: max search results must be greater than zero");
  auto re = LineRegex::compile(args.pattern);
  if (!re) return fail(invalid_regex_message(args.pattern, re.error().message()));
  return re;
}

// ---- Grep ------------------------------------------------------------------------------

Result<std::string> grep_resource(const GrepArgs& args, const std::string& path_arg,
                                  const PathTarget& target, const ToolContext& ctx) {
  if (target.selector)
    return fail(
        "Error: Grep resource paths do not accept line selectors; search the full resource and "
        "use the returned line numbers with Read");
  if (args.glob && !args.glob->empty())
    return fail("Error: Grep glob filters apply only to local or virtual files");
  // The resource is read before the pattern is checked, so if both are bad the caller sees the
  // read error.
  auto content = read_resource(*ctx.resources, target, ctx);
  if (!content) return fail(std::move(content.error()));
  const uint64_t max_results = ctx.settings.max_search_results;
  auto re = checked_regex(args, max_results);
  if (!re) return fail(std::move(re.error()));
  TextStream text(content->text, TextMode::Grep);
  // The byte limit is one above the cap, so that the size test below can tell text that exactly
  // fills the cap from text that ran over it.
  GrepLines lines =
      grep_lines(*re, text, path_arg,
                 GrepLimits{args.context.value_or(0), max_results, kSearchOutputCap + 1,
                            search_row_bytes(kSearchOutputCap), &ctx.settings.secrets});
  std::string buf = std::move(lines.text);
  if (buf.size() > kSearchOutputCap) {
    // The length to keep comes from uncut_prefix, which is given the secrets as well as the cap,
    // so do not replace it with a plain resize to the cap. The notice is added after the cut and
    // is not counted against the cap.
    buf.resize(uncut_prefix(&ctx.settings.secrets, buf, kSearchOutputCap).size());
    buf += fmt::format("\n... truncated: output > {} bytes", kSearchOutputCap);
  } else if (lines.matches >= max_results) {
    // Reached only if the text fits the cap, so at most one of the two notices is added here.
    append_on_new_line(buf, fmt::format("... truncated at {} results", max_results));
  }
  // Conversion comes last so that it also covers a character split by a cut made in bytes.
  return text::lossy_utf8(buf);
}

Result<std::string> grep_tree_local(const GrepArgs& args, const std::string& path_arg,
                                    const ToolContext& ctx) {
  const config::ToolSettings& settings = ctx.settings;
  auto re = checked_regex(args, settings.max_search_results);
  if (!re) return fail(std::move(re.error()));
  std::optional<OverrideGlob> glob;
  if (args.glob && !args.glob->empty()) {
    auto g = OverrideGlob::compile(*args.glob);
    if (!g) return fail(invalid_glob_message(*args.glob, g.error().message()));
    glob.emplace(std::move(*g));
  }
  // The working directory is normalized first because it serves twice: as the base for the search
  // root and as hashline.cwd.
  const std::string cwd = search_root(ctx.cwd.string(), ".");
  LocalSearch search;
  search.root = search_root(cwd, path_arg);
  if (auto st = refuse_overlong_path(search.root); !st) return fail(std::move(st.error()));
  // The search borrows the regex, glob, cancel token and secrets by address. They live in this
  // frame or in ctx, so the search has to finish before this function returns.
  search.regex = &*re;
  search.glob = glob ? &*glob : nullptr;
  search.global_excludes = user_global_git_excludes();
  search.context = args.context.value_or(0);
  search.max_files = settings.max_search_files;
  search.max_results = settings.max_search_results;
  search.cancel = &ctx.cancel;
  search.secrets = &settings.secrets;
  // Replace mode needs no anchors, so it takes the plain search. Other modes go on to set up
  // snapshot recording.
  if (settings.edit_mode == config::EditMode::Replace) return grep_local(search);
  HashlineSearch hashline;
  hashline.cwd = cwd;
  hashline.snapshot_limit = editable_size_limit(settings.file_write_max_bytes);
  hashline.result_limit = settings.tool_result_max_bytes;
  // Each shown group is recorded as the file's snapshot with exactly its rows seen, so
  // that a Hashline edit may anchor on them without a Read.
  hashline.record = [&ctx](const std::string& path, std::string_view content,
                           const std::vector<uint64_t>& shown) {
    // Without file state the tag is still computed from the content, but nothing is recorded. The
    // lambda holds ctx by reference, so it may run only while this call is active.
    if (!ctx.file_state) return snapshot_tag(content);
    LineSet lines;
    for (uint64_t n : shown) lines.insert(n);
    // The lock covers both the history lookup and the recording, since file_state is reached
    // through the context and can be shared. The line set is built beforehand and needs no lock.
    std::lock_guard lock(ctx.file_state->mu);
    return snapshot_history(*ctx.file_state).record_snapshot(path, content, lines, true).tag;
  };
  return grep_local_hashline(search, hashline);
}

// The search of the host's virtual file system: its records as lines, then the notices.
Result<std::string> grep_virtual(const GrepArgs& args, const std::string& path_arg,
                                 const ToolContext& ctx) {
  const config::ToolSettings& settings = ctx.settings;
  // The regex, glob and normalized path are used here only as checks that give early errors. The
  // request carries the strings as the caller wrote them, and the host does its own matching.
  auto re = checked_regex(args, settings.max_search_results);
  if (!re) return fail(std::move(re.error()));
  const std::string glob = args.glob.value_or("");
  if (!glob.empty()) {
    if (auto g = glob_to_regex(glob); !g)
      return fail(invalid_glob_message(glob, g.error().message()));
  }
  if (auto p = normalize_virtual_path(path_arg); !p) return fail(std::move(p.error()));
  auto result = ctx.vfs->search_virtual(VirtualSearchRequest{
      .context = args.context,
      .pattern = args.pattern,
      .path = path_arg,
      .glob = glob,
      .max_search_files = settings.max_search_files,
      .max_search_results = settings.max_search_results,
  });
  if (!result) return fail(std::move(result.error()));
  // Rows carry a match marker only when context was asked for. With context 2 a match reads
  // "a.cc:7:> text" and a neighbor has a space in place of ">"; with context 0 the row is
  // "a.cc:7:text".
  const bool marked = args.context.value_or(0) > 0;
  const size_t row_bytes = search_row_bytes(kSearchOutputCap);
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (const VirtualSearchRecord& r : result->records) {
    std::string line;
    if (r.separator) {
      line = "--";
    } else {
      line = marked ? fmt::format("{}:{}:{} ", r.path, r.line, r.is_match ? ">" : " ")
                    : fmt::format("{}:{}:", r.path, r.line);
      append_cut_line(line, r.text, row_bytes, &settings.secrets);
    }
    // Each row is counted with its newline and tested before it is added, so rows are kept or
    // dropped whole. With a cap of 10, a 6-byte row brings the count to 7, and a second would need
    // 14, so it is dropped. Notices are not counted.
    if (bytes + line.size() + 1 > kSearchOutputCap) {
      lines.push_back(fmt::format("... truncated: output > {} bytes", kSearchOutputCap));
      break;
    }
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  // A result-limit notice can follow a size notice, as the host may hit its limit while the rows
  // it returned also exceed the cap. The "no content" line appears only if no limit was hit.
  if (result->results_truncated) {
    lines.push_back(fmt::format("... truncated at {} results", settings.max_search_results));
  } else if (result->records.empty()) {
    lines.push_back(
        fmt::format("No content matched pattern '{}' under {}", args.pattern, path_arg));
  }
  if (result->files_truncated) {
    lines.push_back(
        fmt::format("... search truncated: scanned first {} files; results may be incomplete",
                    settings.max_search_files));
  }
  if (result->skipped > 0)
    lines.push_back(fmt::format("... skipped {} paths due to traversal errors", result->skipped));
  return join_lines(lines);
}

// ---- Glob ------------------------------------------------------------------------------

// The listing of the host's virtual file system: its paths, then the notices.
Result<std::string> glob_virtual(const GlobArgs& args, const ToolContext& ctx) {
  if (args.pattern.empty()) return fail("Error: no pattern provided");
  if (auto g = glob_to_regex(args.pattern); !g)
    return fail(invalid_glob_pattern_message(args.pattern, g.error().message()));
  const std::string path = args.path.value_or(".");
  if (auto p = normalize_virtual_path(path); !p) return fail(std::move(p.error()));
  const uint64_t max_files = ctx.settings.max_search_files;
  auto result = ctx.vfs->list_virtual(
      VirtualListRequest{.pattern = args.pattern, .path = path, .max_search_files = max_files});
  if (!result) return fail(std::move(result.error()));
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (const std::string& p : result->paths) {
    if (bytes + p.size() + 1 > kSearchOutputCap) {
      // At this point lines holds nothing but paths, so its size is the number of files shown. It
      // is read before the notice is appended.
      lines.push_back(fmt::format("... truncated: {} files shown, output > {} bytes", lines.size(),
                                  kSearchOutputCap));
      break;
    }
    bytes += p.size() + 1;
    lines.push_back(p);
  }
  if (result->paths.empty())
    lines.push_back(fmt::format("No files matched pattern '{}' under {}", args.pattern, path));
  if (result->files_truncated) {
    lines.push_back(fmt::format(
        "... search truncated: scanned first {} files; results may be incomplete", max_files));
  }
  if (result->skipped > 0)
    lines.push_back(fmt::format("... skipped {} paths due to traversal errors", result->skipped));
  return join_lines(lines);
}

// Works on the text alone and expects a root without a trailing slash, as search_root returns it.
// "/a/b" gives "/a", "/a" gives "/", "a" gives ".", while "/" and an empty root have no parent.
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
      // Some file systems do not fill in d_type, so the type is then looked up. Links are not
      // followed, which keeps a link to a directory among the non-directories, just as a reported
      // DT_LNK would be. An entry whose lookup fails is left out.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      const bool is_dir = type == DT_DIR;
      entries.emplace_back(is_dir ? 0 : 1, text::lossy_utf8(name) + (is_dir ? "/" : ""));
    }
    // readdir promises no order. The leading 0 or 1 puts directories first, and names sort by
    // bytes within each group, so "src/" comes before "a.txt".
    std::stable_sort(entries.begin(), entries.end());
    lines.push_back(fmt::format("... search root '{}':", display_path(root)));
    for (size_t i = 0; i < entries.size() && i < 50; ++i)
      lines.push_back("...   " + entries[i].second);
    // The listing stops at 50 entries but states the rest: 53 entries show 50 and then "3 more
    // entries".
    if (entries.size() > 50)
      lines.push_back(fmt::format("...   ... {} more entries", entries.size() - 50));
  }
  std::string out;
  for (const auto& l : lines) append_on_new_line(out, l);
  return out;
}

}  // namespace

// Joins path to cwd unless path is absolute, then drops empty and "." parts without touching the
// disk. "/w" with "./src//a/" gives "/w/src/a". Parts named ".." are kept as they are. The result
// has no trailing slash except for "/" itself, which parent_of and the joins in glob_local rely
// on.
std::string search_root(const std::string& cwd, std::string_view path) {
  const bool absolute = path.starts_with('/') || (cwd.starts_with('/') && !path.starts_with('/'));
  std::string joined = path.starts_with('/') ? std::string(path) : cwd + "/" + std::string(path);
  std::string out;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    // For the last part slash becomes the full length, so pos moves one past it and the loop ends.
    // A trailing slash costs one more round with an empty part.
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view part = std::string_view(joined).substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Before the first part a slash is written only for an absolute path, which keeps "a/b"
    // relative.
    if (!out.empty() || absolute) out += '/';
    out += part;
  }
  // Happens when no part was left, for example "." under "." or a path of "/".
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
  // The directories the pattern names literally must be reachable at all.
  const size_t wild = rest.find_first_of("*?[{\\");
  const size_t literal_dirs = rest.substr(0, wild).rfind('/');
  const std::string reached =
      literal_dirs == std::string_view::npos
          ? root
          : (root.ends_with('/') ? root : root + "/") + std::string(rest.substr(0, literal_dirs));
  if (auto st = refuse_overlong_path(reached); !st) return fail(std::move(st.error()));
  auto glob = OverrideGlob::compile(rest);
  if (!glob) return fail(invalid_glob_pattern_message(rest, glob.error().message()));

  std::vector<std::string> lines;
  size_t listed = 0, skipped = 0, bytes = 0;
  uint64_t files = 0;
  bool files_truncated = false, output_truncated = false;
  WalkOptions options;
  options.global_excludes = global_excludes;
  options.override_glob = &*glob;
  options.cancel = cancel;
  walk(root, options, [&](const WalkItem& item) {
    // Returning false ends the walk and returning true moves on to the next item, so traversal
    // errors are counted without stopping the search.
    if (cancel && cancel->is_cancelled()) return false;
    if (item.error) {
      ++skipped;
      return true;
    }
    if (item.type != EntryType::File) return true;
    // The count rises before the test, so the notice needs one file beyond the limit. With a limit
    // of 100, exactly 100 files give no notice and the 101st sets the flag.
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
  // Each flag is set just before the walk is stopped, so at most one of these two notices appears.
  // The skipped count is independent and may join either.
  if (files_truncated)
    lines.push_back(fmt::format(
        "... search truncated: scanned first {} files; results may be incomplete", max_files));
  if (output_truncated)
    lines.push_back(
        fmt::format("... truncated: {} files shown, output > {} bytes", listed, kSearchOutputCap));
  if (skipped > 0)
    lines.push_back(fmt::format("... skipped {} paths due to traversal errors", skipped));
  // A notice alone also counts as an answer, so the listing of the root is given only when there
  // are neither paths nor notices.
  if (!lines.empty()) return join_lines(lines);
  // The message quotes the full pattern as given, but the listing shows the root reached after the
  // "../" steps.
  return no_match_listing(pattern, root);
}

// The lookup is dereferenced without a test, so the builtin table must hold an entry under this
// exact name.
ToolSpec GrepTool::spec() const { return *find_builtin_spec("Grep"); }

Result<ToolOutput> GrepTool::run(const nlohmann::json& args, const ToolContext& ctx) const {
  auto decoded = decode_grep_args(args);
  if (!decoded) return fail(std::move(decoded.error()));
  const std::string path_arg = decoded->path.value_or(".");
  // Parsing happens for all backends, so a malformed selector fails even a virtual or local
  // search. The parsed path decides the route and the resource search uses the target; the other
  // two receive path_arg as given.
  auto target = parse_path_selector(path_arg);
  if (!target) return fail(std::move(target.error()));
  Result<std::string> text;
  // The order matters: a registered resource URL is searched as a resource even if the host
  // supplies a virtual file system, which otherwise replaces the local tree completely.
  if (is_resource_target(ctx, target->path)) {
    text = grep_resource(*decoded, path_arg, *target, ctx);
  } else if (ctx.vfs) {
    text = grep_virtual(*decoded, path_arg, ctx);
  } else {
    text = grep_tree_local(*decoded, path_arg, ctx);
  }
  if (!text) return fail(std::move(text.error()));
  ToolOutput out;
  out.text = std::move(*text);
  return out;
}

ToolSpec GlobTool::spec() const { return *find_builtin_spec("Glob"); }

Result<ToolOutput> GlobTool::run(const nlohmann::json& args, const ToolContext& ctx) const {
  auto decoded = decode_glob_args(args);
  if (!decoded) return fail(std::move(decoded.error()));
  // The virtual file system takes the place of the local disk here too. The git excludes and the
  // cancel token are passed only to the local walk.
  auto text = ctx.vfs ? glob_virtual(*decoded, ctx)
                      : glob_local(search_root(ctx.cwd.string(), "."), decoded->pattern,
                                   decoded->path.value_or("."), ctx.settings.max_search_files,
                                   user_global_git_excludes(), &ctx.cancel);
  if (!text) return fail(std::move(text.error()));
  ToolOutput out;
  out.text = std::move(*text);
  return out;
}

}  // namespace vesk::tools
