// The text rules every "[PATH#TAG]" view shares: line-break normalisation, line
// numbering and the snapshot TAG. Kept apart so that the parser and `Write` count lines
// and compute TAGs exactly as the snapshot history does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {

// One leading U+FEFF removed, every CR LF and then every lone CR made LF.
std::string normalize_newlines(std::string_view text);

// The pieces of `text` between LFs, as views into it: an empty text has none and a
// final LF opens no empty last line; a CR stays part of its line. On normalised text
// these are the lines every view numbers.
std::vector<std::string_view> split_lf_lines(std::string_view text);

// The lines of normalize_newlines(text) split at LF; an empty text has none and a
// final LF opens no empty last line.
std::vector<std::string> split_normalized_lines(std::string_view text);

// Four uppercase hex digits: the low 16 bits of XXH32 (seed 0) over the normalised
// text with trailing spaces, tabs and CRs removed from every line ("" gives 5D05).
std::string snapshot_tag(std::string_view text);
// snapshot_tag of a text that is normalised already, without a second pass over it.
std::string snapshot_tag_of_normalized(std::string_view normalized);

}  // namespace vesk::tools
