#include "core/tools/masked_write_back.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/tools/edit_source.h"

namespace vesk::tools {
namespace {

constexpr std::string_view kMark = base::kRedactedMark;

using LineCounts = std::unordered_map<std::string_view, size_t>;

// Calls `f(line, number)` for each line of `text` (without its line feed, nor a CR before
// it: a file written back with other line ends still has the same lines), numbered from 1.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  size_t number = 1;
  for (size_t at = 0; at <= text.size(); ++number) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line, number);
    at = end + 1;
  }
}

bool holds_mark(std::string_view line) { return line.find(kMark) != std::string_view::npos; }

// The 1-based number of the first line of `new_text` that would take a key's place: the
// masked form of a line of `old_text` that held a key and is missing from `new_text`
// (the mark stands where the key was, whether or not the file held that text as well),
// or a line holding the mark beyond the copies of it that the file held (a key's line
// rewritten around the mark). 0 when no key's line is missing, or none is replaced so.
size_t line_taking_a_keys_place(const base::SecretMask& secrets, std::string_view old_text,
                                std::string_view new_text) {
  LineCounts key_lines;  // the lines of the file that hold a key
  LineCounts plain;      // the other lines of the file
  for_each_line(old_text, [&](std::string_view line, size_t) {
    ++(secrets.occurs_in(line) ? key_lines : plain)[line];
  });
  LineCounts written;
  for_each_line(new_text, [&](std::string_view line, size_t) {
    if (key_lines.contains(line) || holds_mark(line)) ++written[line];
  });
  // The masked forms of the key lines that fewer copies of come back.
  std::unordered_set<std::string> lost_as;
  for (const auto& [line, count] : key_lines) {
    const auto it = written.find(line);
    if (it == written.end() || it->second < count) lost_as.insert(secrets.mask(line));
  }
  if (lost_as.empty()) return 0;
  size_t found = 0;
  LineCounts seen;
  for_each_line(new_text, [&](std::string_view line, size_t number) {
    if (found != 0 || !holds_mark(line)) return;
    const auto it = plain.find(line);
    const size_t held = it == plain.end() ? 0 : it->second;
    if (lost_as.contains(std::string(line)) || ++seen[line] > held) found = number;
  });
  return found;
}

}  // namespace

std::optional<std::string> masked_key_refusal(const base::SecretMask& secrets,
                                              std::string_view shown_path,
                                              std::string_view old_text,
                                              std::string_view new_text) {
  if (secrets.empty() || new_text.find(kMark) == std::string_view::npos) return std::nullopt;
  if (!secrets.occurs_in(old_text)) return std::nullopt;
  const size_t line = line_taking_a_keys_place(secrets, old_text, new_text);
  if (line == 0) return std::nullopt;
  return fmt::format(
      "Error: refusing to write {}: line {} would hold \"{}\" where the file holds a key. "
      "\"{}\" stands for a key that was masked in what you were shown; writing it would "
      "replace the key, which would be lost. Nothing was written. Change the other lines "
      "and leave the lines that hold the key as they are.",
      shown_path, line, kMark, kMark);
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
