/*
 * Turns raw text into normalised lines and a short tag. Normalisation has to come first, because
 * the splitter and the tag loop break lines at LF alone and would miss a lone CR.
 */
#include "core/tools/snapshot_text.h"

#include <fmt/format.h>

#include "core/base/hash.h"

namespace vesk::tools {

std::string normalize_newlines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, which would otherwise give two line breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    // For "a\n" this gives 2, the text's size, so the loop ends without an empty last line.
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> split_normalized_lines(std::string_view text) {
  const std::string normalized = normalize_newlines(text);
  const std::vector<std::string_view> views = split_lf_lines(normalized);
  // The views point into the local string, so the lines are copied before it goes.
  return std::vector<std::string>(views.begin(), views.end());
}

std::string snapshot_tag(std::string_view text) {
  return snapshot_tag_of_normalized(normalize_newlines(text));
}

std::string snapshot_tag_of_normalized(std::string_view normalized) {
  std::string stripped;
  stripped.reserve(normalized.size());
  std::string_view rest = normalized;
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    while (piece.ends_with(' ') || piece.ends_with('\t') || piece.ends_with('\r')) {
      piece.remove_suffix(1);
    }
    stripped.append(piece);
    // Checked after the append so that a last line without LF is hashed too.
    if (nl == std::string_view::npos) break;
    stripped.push_back('\n');
    rest.remove_prefix(nl + 1);
  }
  return fmt::format("{:04X}", hash::xxh32(stripped, 0) & 0xFFFF);
}

}  // namespace vesk::tools
