// The end of a resumed session's history, shown before the interactive loop reads its
// first line: the last ten user inputs and everything logged after the first of them,
// in roughly the form the terminal showed them live.
#pragma once

#include <filesystem>

#include "core/base/fileops.h"
#include "core/session/event_log.h"

namespace vesk::cli {

// Reads `events_path` (one event object per line) and prints its recent part: user
// inputs as green "> " lines and errors in red on standard error; reasoning in grey,
// answer text, yellow "[tool]" lines and short tool-result previews on standard
// output, then one empty line. Text that came from the model, a tool or a user passes
// the control-sequence filter first (a user line as one line); the colours are the
// replay's own. A user line always starts a line of its own.
// Of a log larger than 64 MiB only the lines of its last 64 MiB are read.
// Never fails: an unreadable file, a line that is not JSON and a missing or mistyped
// member are skipped; a log without user inputs prints nothing at all.
void replay_session_history(const std::filesystem::path& events_path, session::Console& console,
                            base::FileOps& files);

}  // namespace vesk::cli
