// Keeping a key in a file that the model writes back. The model is shown every key
// masked ("DEEPSEEK_API_KEY=[redacted]"), so a file it read and writes back whole, or a
// line it replaces with the text it was shown (an exact or fuzzy replace, a Hashline
// PUT), would get the mark where the file held the key, and the key would be lost.
//
// Such a write is refused rather than mended: the mark does not say which key it
// stands for when several are known, and a fuzzy match or a rewritten line leaves no
// sure place to put a key back. The refusal names the line, and writing the other
// lines (an Edit that leaves the key's lines alone) keeps the key.
//
// The rule compares lines: a write is refused when a line of the file that holds a key
// comes back fewer times than the file holds it, and the new text holds that line's
// masked form, or a line holding the mark more often than the file held that very line
// (a key's line rewritten around the mark). The mark alone does not say which line it
// came from: a file holding both a key's line and its masked text (an example line)
// cannot tell which of the two a write kept, so such a write is refused as well. A
// file without a key, a mark the file already held, and a key's line removed while no
// line takes its place are written as asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fileops.h"
#include "core/base/redact.h"

namespace vesk::tools {

// Files larger than this are not read to check a whole-file write that holds the mark;
// such a write is refused.
inline constexpr uint64_t kMaxWriteBackCheckBytes = uint64_t{16} << 20;

// The refusal of writing `new_text` over a file that now holds `old_text`, by the rule
// above, or nothing: "Error: refusing to write {shown_path}: line {n} would hold
// \"[redacted]\" where the file holds a key ..." with the first line of `new_text` that
// takes a key's line's place by the rule above.
std::optional<std::string> masked_key_refusal(const base::SecretMask& secrets,
                                              std::string_view shown_path,
                                              std::string_view old_text,
                                              std::string_view new_text);

// The same for a whole-file write of `new_text` at `path`, whose present content is read
// only when the rule could refuse (secrets known, the mark in `new_text`). A file that
// cannot be read as a regular file (missing, a directory, no permission) was never
// shown to the model and is not checked; one above kMaxWriteBackCheckBytes is refused.
std::optional<std::string> masked_key_write_refusal(const base::SecretMask& secrets,
                                                    base::FileOps& ops, const std::string& path,
                                                    std::string_view shown_path,
                                                    std::string_view new_text);

}  // namespace vesk::tools
