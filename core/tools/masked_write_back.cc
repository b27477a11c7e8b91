#include "core/tools/masked_write_back.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/tools/edit_source.h"

namespace vesk::tools {
namespace {

constexpr std::string_view kMark = base::kRedactedMark;

size_t count_marks(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find(kMark); at != std::string_view::npos;
       at = text.find(kMark, at + kMark.size())) {
    ++n;
  }
  return n;
}

// The occurrences of a secret in `text` (overlapping ones counted once), given the
// marks it already holds.
size_t count_keys(const base::SecretMask& secrets, std::string_view text, size_t marks) {
  const size_t masked_marks = count_marks(secrets.mask(text));
  return masked_marks > marks ? masked_marks - marks : 0;
}

// The 1-based number of the first line of `new_text` that holds the mark and is not a
// line of `old_text`; else of the first line that holds the mark.
size_t line_of_new_mark(std::string_view old_text, std::string_view new_text) {
  std::unordered_set<std::string_view> old_lines;
  for (size_t at = 0; at <= old_text.size();) {
    const size_t end = std::min(old_text.find('\n', at), old_text.size());
    old_lines.insert(old_text.substr(at, end - at));
    at = end + 1;
  }
  size_t first_with_mark = 0;
  size_t number = 1;
  for (size_t at = 0; at <= new_text.size(); ++number) {
    const size_t end = std::min(new_text.find('\n', at), new_text.size());
    const std::string_view line = new_text.substr(at, end - at);
    if (line.find(kMark) != std::string_view::npos) {
      if (!old_lines.contains(line)) return number;
      if (first_with_mark == 0) first_with_mark = number;
    }
    at = end + 1;
  }
  return first_with_mark == 0 ? 1 : first_with_mark;
}

}  // namespace

std::optional<std::string> masked_key_refusal(const base::SecretMask& secrets,
                                              std::string_view shown_path,
                                              std::string_view old_text,
                                              std::string_view new_text) {
  if (secrets.empty() || new_text.find(kMark) == std::string_view::npos) return std::nullopt;
  if (!secrets.occurs_in(old_text)) return std::nullopt;
  const size_t old_marks = count_marks(old_text);
  const size_t new_marks = count_marks(new_text);
  if (new_marks <= old_marks) return std::nullopt;
  if (count_keys(secrets, new_text, new_marks) >= count_keys(secrets, old_text, old_marks)) {
    return std::nullopt;
  }
  return fmt::format(
      "Error: refusing to write {}: line {} would hold \"{}\" where the file holds a key. "
      "\"{}\" stands for a key that was masked in what you were shown; writing it would "
      "replace the key, which would be lost. Nothing was written. Change the other lines "
      "and leave the lines that hold the key as they are.",
      shown_path, line_of_new_mark(old_text, new_text), kMark, kMark);
}

std::optional<std::string> masked_key_write_refusal(const base::SecretMask& secrets,
                                                    base::FileOps& ops, const std::string& path,
                                                    std::string_view shown_path,
                                                    std::string_view new_text) {
  if (secrets.empty() || new_text.find(kMark) == std::string_view::npos) return std::nullopt;
  auto old_text = read_edit_source(ops, path, kMaxWriteBackCheckBytes);
  if (old_text) return masked_key_refusal(secrets, shown_path, *old_text, new_text);
  if (old_text.error().kind != EditSourceError::Kind::kTooLarge) return std::nullopt;
  return fmt::format(
      "Error: refusing to write {}: the content holds \"{}\", which stands for a masked key, "
      "and the file ({} bytes) is too large to check that none of its keys would be lost. "
      "Nothing was written.",
      shown_path, kMark, old_text.error().size);
}

}  // namespace vesk::tools
