#include "core/safety/policy.h"

#include <re2/re2.h>

#include <ranges>
#include <string>
#include <vector>

#include "core/base/text.h"

namespace vesk::safety {
namespace {

constexpr std::string_view kDangerousPrefixes[] = {"sudo ",    "shutdown", "reboot", "halt",
                                                   "poweroff", "mkfs",     "fdisk"};
constexpr std::string_view kRootDeletes[] = {"rm -rf /", "rm -fr /"};

// Compiled on first use (thread-safe static initialisation), then shared read-only.
const RE2& find_delete() {
  static const RE2 re(R"((?i)(^|[;&|])\s*find\b.*\bdelete\b)");
  return re;
}
const RE2& fork_bomb() {
  static const RE2 re(R"(:\(\)\{:\|:&\};:)");
  return re;
}
const RE2& block_device() {
  static const RE2 re(
      R"((?i)(^|\s)(of=|>|1>|>>|1>>)\s*/dev/(sd[a-z][0-9]*|disk[0-9]+|rdisk[0-9]+|nvme[0-9]+n[0-9]+(p[0-9]+)?|vd[a-z][0-9]*|xvd[a-z][0-9]*|hd[a-z][0-9]*)(\s|$))");
  return re;
}

// How many words from `at` on are a wrapper that runs the words after it unchanged:
// `env` with its options and variable assignments, or `command` with its options.
// 0 when there is none.
size_t wrapper_words(const std::vector<std::string_view>& words, size_t at) {
  const std::string_view head = words[at];
  size_t n = 1;
  if (head == "env") {
    while (at + n < words.size()) {
      const std::string_view w = words[at + n];
      if (w == "-u" || w == "-c" || w == "--unset" || w == "--chdir") {
        n += 2;  // an option with a value of its own
      } else if (w.starts_with('-') || w.find('=') != std::string_view::npos) {
        ++n;
      } else {
        break;
      }
    }
    return n;
  }
  if (head == "command") {
    while (at + n < words.size() && words[at + n].starts_with('-')) ++n;
    return n;
  }
  return 0;
}

// rm's option words, from `at` on, as the root-delete rule reads them: "-rf" when they
// ask for a recursive and forced removal in any spelling ("-r -f", "-Rfv",
// "--recursive --force"); otherwise unchanged. Returns the words consumed.
size_t merge_rm_options(const std::vector<std::string_view>& words, size_t at,
                        std::vector<std::string>& out) {
  bool recursive = false;
  bool force = false;
  size_t n = 0;
  for (; at + n < words.size() && words[at + n].starts_with('-'); ++n) {
    const std::string_view w = words[at + n];
    if (w == "--") {
      ++n;
      break;
    }
    if (w.starts_with("--")) {
      recursive |= w == "--recursive";
      force |= w == "--force";
    } else {
      recursive |= w.find('r') != std::string_view::npos;
      force |= w.find('f') != std::string_view::npos;
    }
  }
  if (recursive && force) {
    out.emplace_back("-rf");
  } else {
    for (size_t i = 0; i < n; ++i) out.emplace_back(words[at + i]);
  }
  return n;
}

// The lowercased command as the prefix and root-delete rules read it: white space runs
// made one space, a leading backslash and leading `env`/`command` wrappers dropped,
// and rm's options merged. The list stays advisory: this only catches spellings that
// cost nothing to see through.
std::string normalized(std::string_view lower) {
  const std::string joined = text::join_words(lower);
  std::vector<std::string_view> words;
  for (auto word : std::views::split(std::string_view(joined), ' ')) {
    words.emplace_back(word.begin(), word.end());
  }
  size_t start = 0;
  for (;;) {
    if (start < words.size() && words[start].starts_with('\\')) words[start].remove_prefix(1);
    if (start >= words.size()) break;
    const size_t n = wrapper_words(words, start);
    if (n == 0) break;
    start += n;
  }
  std::vector<std::string> kept;
  for (size_t i = start; i < words.size(); ++i) {
    kept.emplace_back(words[i]);
    if (words[i] == "rm" || words[i].ends_with("/rm")) i += merge_rm_options(words, i + 1, kept);
  }
  std::string out;
  for (const std::string& w : kept) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> check_bash_command(std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return "empty command";
  const std::string lower = normalized(text::unicode_lower(trimmed));
  for (std::string_view prefix : kDangerousPrefixes) {
    if (lower.starts_with(prefix)) return "dangerous command prefix";
  }
  for (std::string_view pattern : kRootDeletes) {
    if (lower.find(pattern) != std::string::npos) return "destructive root delete pattern";
  }
  if (RE2::PartialMatch(trimmed, find_delete())) {
    return "blocked destructive find -delete pattern";
  }
  if (RE2::PartialMatch(trimmed, fork_bomb())) return "fork bomb pattern";
  if (RE2::PartialMatch(trimmed, block_device())) return "block device write pattern";
  return std::nullopt;
}

}  // namespace vesk::safety
