// The last line a run writes on standard output when its output is JSON: how the turn
// ended, which session it used and where the session's files are, the tool counts, the
// error and the usage of every model request of the turn. The failure form answers an
// SDK request that was refused before any run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/turn_report.h"
#include "core/session/event_log.h"

namespace vesk::cli {

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string final_path_text(const std::filesystem::path& path);

// The run form of a finished turn: one compact line, keys in the record's fixed order,
// no newline.
std::string final_record_line(const runtime::TurnReport& report);
// The failure form: the same keys in ascending byte order with empty values and `error`.
std::string sdk_failure_line(std::string_view rejection);

// Writes a line and a newline on standard output under its lock and flushes; a failed
// write is ignored.
void write_final_line(session::Console& console, std::string_view line);

}  // namespace vesk::cli
