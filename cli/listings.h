// The session table of --list-sessions: one line per session of the working
// directory's project, newest first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::cli {

// The table text ("No sessions found.\n" when there is none). Cells are one line
// without control characters. Untitled sessions without a first prompt get the title
// their first user message gives, written back to their session.json when no run holds
// the session's lock. Errors: the listing's. The listing's warnings (copies of session
// directories left out) go to `warnings` when given.
// The conversations are read through `ops`.
Result<std::string> session_table(const std::filesystem::path& home, const std::filesystem::path& cwd,
                                  base::FileOps& ops = *base::real_file_ops(),
                                  std::vector<std::string>* warnings = nullptr);

// The skills listing of --list-skills: "SKILLS", a rule of 60 "-", one line per
// discoverable skill ("  {name} [{scope}] - {description}"), then how to load one. A
// failure to assemble the prompt inputs is shown inside the listing.
std::string skills_listing(const std::filesystem::path& home, const std::filesystem::path& cwd);

}  // namespace vesk::cli
