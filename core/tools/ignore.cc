/*
 * Turns ignore files and a search's override glob into verdicts on single paths, and works out
 * where the user's global git excludes file lies. An ignore file becomes one RE2 set plus a
 * parallel list of flags, so a path is tested against all rules in one call and the highest
 * applicable index decides. The override glob wraps a single matcher and adjusts its answer for
 * negation and directories. The excludes lookup reads git configuration but does not check that
 * the resulting path exists.
 */
#include "core/tools/ignore.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdlib>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/tools/glob.h"
#include "core/tools/glob_regex.h"

namespace vesk::tools {

namespace {

// Stored at the index that the RE2 set gave the pattern; match() turns a hit into a verdict
// through that index.
struct RuleFlags {
  bool negated;
  bool dir_only;
};

// Drops unescaped trailing spaces (git keeps "\ " as a space).
std::string_view trim_trailing_spaces(std::string_view line) {
  while (line.ends_with(' ')) {
    // An odd run of backslashes means the last one escapes the space, while an even run consists
    // of escaped backslashes. One backslash before the space therefore keeps it, and two let it be
    // dropped.
    size_t backslashes = 0;
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

struct IgnoreRules::Impl {
  // ANCHOR_BOTH makes a regex cover the whole relative path, so a pattern meant to match at any
  // depth has to allow for leading directories itself.
  Impl() : set(detail::regex_options(), RE2::ANCHOR_BOTH) {}
  RE2::Set set;
  std::vector<RuleFlags> rules;
};

IgnoreRules::IgnoreRules(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, since unique_ptr cannot delete an incomplete type.
IgnoreRules::~IgnoreRules() = default;

std::shared_ptr<const IgnoreRules> IgnoreRules::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The carriage return has to go first, or it would hide trailing spaces in front of it from
    // the trimming below.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    line = trim_trailing_spaces(line);
    if (line.empty()) continue;
    auto pattern = parse_gitignore_pattern(line, GlobSyntax{.alternates = false});
    if (!pattern) continue;
    // Add returns the next index, or -1 for a regex it rejects, which uses up no index. Pushing
    // the flags only after a success keeps rules[i] in step with index i of the set.
    if (impl->set.Add(pattern->regex, nullptr) < 0) continue;
    impl->rules.push_back({pattern->negated, pattern->dir_only});
  }
  // The set must be compiled after the last Add and before any Match. If that fails, clearing the
  // rules makes match() return None before it touches the set.
  if (!impl->rules.empty() && !impl->set.Compile()) impl->rules.clear();
  return std::make_shared<const IgnoreRules>(std::move(impl));
}

bool IgnoreRules::empty() const { return impl_->rules.empty(); }

IgnoreMatch IgnoreRules::match(std::string_view rel, bool is_dir) const {
  if (impl_->rules.empty()) return IgnoreMatch::None;
  // One buffer per thread lets repeated lookups reuse its memory without threads that share these
  // rules writing to the same vector.
  thread_local std::vector<int> hits;
  hits.clear();
  if (!impl_->set.Match(re2::StringPiece(rel.data(), rel.size()), &hits)) return IgnoreMatch::None;
  int best = -1;
  for (int i : hits) {
    // A directory-only rule is passed over for a file, which leaves the verdict to another hit.
    // With `*.log` at 0 and `!keep.log` at 1, keep.log hits both and index 1 whitelists it.
    if (i > best && (is_dir || !impl_->rules[static_cast<size_t>(i)].dir_only)) best = i;
  }
  if (best < 0) return IgnoreMatch::None;
  return impl_->rules[static_cast<size_t>(best)].negated ? IgnoreMatch::Whitelist
                                                         : IgnoreMatch::Ignore;
}

std::shared_ptr<const IgnoreRules> read_ignore_file(const std::string& path) {
  std::string text;
  if (!base::read_regular_file_into(*base::real_file_ops(), path, base::read_only(true), text,
                                    kIgnoreFileMaxBytes)) {
    return nullptr;
  }
  // A file cut at the bound keeps its complete lines.
  if (text.size() == kIgnoreFileMaxBytes) text.resize(text.rfind('\n') + 1);
  auto rules = IgnoreRules::parse(text);
  return rules->empty() ? nullptr : rules;
}

struct OverrideGlob::Impl {
  explicit Impl(GlobMatcher m) : matcher(std::move(m)) {}
  GlobMatcher matcher;
};

OverrideGlob::OverrideGlob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverrideGlob::~OverrideGlob() = default;
OverrideGlob::OverrideGlob(OverrideGlob&&) noexcept = default;
OverrideGlob& OverrideGlob::operator=(OverrideGlob&&) noexcept = default;

Result<OverrideGlob> OverrideGlob::compile(std::string_view glob) {
  // Braces are alternatives here, unlike in IgnoreRules::parse, where they are literal.
  auto m = GlobMatcher::compile(glob, GlobSyntax{.alternates = true});
  if (!m) return fail(std::move(m.error()));
  return OverrideGlob(std::make_unique<Impl>(std::move(*m)));
}

bool OverrideGlob::keeps(std::string_view rel, bool is_dir) const {
  const GlobMatcher& m = impl_->matcher;
  // A directory-only glob cannot hit a file, so `!vendor/` keeps a plain file named vendor.
  const bool hit = (is_dir || !m.dir_only()) && m.matches_path(rel);
  if (m.negated()) return !hit;
  return hit || is_dir;
}

namespace {

// The last `core.excludesFile` value in a git configuration text, if any.
std::optional<std::string> excludes_file_setting(std::string_view config) {
  std::optional<std::string> found;
  std::string section;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    if (nl == std::string_view::npos) nl = config.size();
    std::string_view line = text::trim(config.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t end = line.find_first_of(" \t]");
      // For `[core]` end is 5 and the count 4, which gives `core`. A header with no space, tab or
      // bracket to end it yields an empty name, so the settings under it are skipped.
      section = text::ascii_lower(line.substr(1, end == std::string_view::npos ? 0 : end - 1));
      continue;
    }
    if (section != "core") continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"') {
      size_t close = value.find('"', 1);
      // Stops at the closing quote, or takes the rest of the line when there is none. `#` and `;`
      // within quotes thus stay in the value.
      value = value.substr(1, close == std::string_view::npos ? value.size() - 1 : close - 1);
    } else {
      size_t comment = value.find_first_of("#;");
      if (comment != std::string_view::npos) value = text::trim(value.substr(0, comment));
    }
    found = std::string(value);
  }
  return found;
}

}  // namespace

std::optional<std::string> global_git_excludes_path(std::string_view home,
                                                    std::string_view xdg_config_home) {
  std::string xdg_git;
  if (!xdg_config_home.empty()) {
    xdg_git = std::string(xdg_config_home) + "/git";
  } else if (!home.empty()) {
    xdg_git = std::string(home) + "/.config/git";
  }
  std::vector<std::string> configs;
  if (!xdg_git.empty()) configs.push_back(xdg_git + "/config");
  // Must come second: the loop below lets a later file replace the setting of an earlier one.
  if (!home.empty()) configs.push_back(std::string(home) + "/.gitconfig");
  std::optional<std::string> setting;
  for (const auto& path : configs) {
    std::string text;
    if (!base::read_regular_file_into(*base::real_file_ops(), path, base::read_only(true), text,
                                      kIgnoreFileMaxBytes)) {
      continue;
    }
    if (auto v = excludes_file_setting(text)) setting = std::move(v);
  }
  if (setting && !setting->empty()) {
    if (setting->starts_with("~/")) {
      if (home.empty()) return std::nullopt;
      // substr(1) drops only the tilde, so its slash joins the rest to the home directory.
      return std::string(home) + setting->substr(1);
    }
    return setting;
  }
  if (xdg_git.empty()) return std::nullopt;
  return xdg_git + "/ignore";
}

std::optional<std::string> user_global_git_excludes() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // getenv returns null for an unset variable, and a string_view must not be built from a null
  // pointer.
  return global_git_excludes_path(home ? home : "", xdg ? xdg : "");
}

}  // namespace vesk::tools
