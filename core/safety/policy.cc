#include "core/safety/policy.h"

#include <re2/re2.h>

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

}  // namespace

std::optional<std::string_view> check_bash_command(std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return "empty command";
  const std::string lower = text::unicode_lower(trimmed);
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
