// Applying the operations of one Hashline section to a file's current lines: range
// resolution and targeting, the registers (named ones kept by the session, and the
// anonymous one of a call), the automatic repairs of replacement bodies (re-indenting,
// dropped boundary echoes, kept structural closers) and the new text. Pure: reads no
// file and touches no session state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/tools/hashline.h"

namespace vesk::tools {

// The registers while a call runs: the session's named registers (copied in at the
// start, stored back after each committed file) and the call's anonymous register.
struct HashlineRegisters {
  std::unordered_map<std::string, std::vector<std::string>> named;
  std::vector<std::string> anonymous;
  uint64_t unlabeled_cuts = 0;  // unlabeled CUTs since the last anonymous PUT
};

// A section's new text and the notes of its landings and repairs, in operation order.
struct AppliedSection {
  std::string text;
  std::vector<std::string> notes;
  // The register rows pasted alone are longer than the size limit, so the new text
  // would be too: it is not built, and `text` stays empty.
  bool oversized = false;
};

// Applies `operations` (line numbers already in the current numbering) to `content`,
// the normalised current text, updating `registers`. `path` is the section's path as
// written, for messages. Pasted register rows beyond `max_bytes` in all are not kept
// (see `oversized`): a register may be pasted any number of times. Errors are the
// refusal texts.
Result<AppliedSection> apply_hashline_operations(std::string_view path, std::string_view content,
                                                 const std::vector<HashlineOperation>& operations,
                                                 HashlineRegisters& registers,
                                                 uint64_t max_bytes = UINT64_MAX);

// Whether every operation already stands in `content`: insertions whose rows stand at
// their gap and replacements whose rows stand from their start line on. Other kinds
// never do.
bool hashline_operations_present(std::string_view content,
                                 const std::vector<HashlineOperation>& operations);

}  // namespace vesk::tools
