#include "cli/listings.h"

#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/ui/terminal.h"
#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/capabilities/skills.h"
#include "core/prompt/inputs.h"
#include "core/session/listing.h"
#include "core/session/metadata.h"
#include "core/session/session_lock.h"

namespace vesk::cli {
namespace {

// "YYYY-MM-DD HH:MM" in UTC, seconds dropped.
std::string updated_text(timeutil::SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string display_title(base::FileOps& ops, const session::SessionListing& s) {
  const auto& m = s.metadata;
  if (m.title && !m.title->empty()) return *m.title;
  if (m.first_prompt && !m.first_prompt->empty()) return *m.first_prompt;
  const session::SessionPaths paths = session::session_paths_from_dir(s.id, s.dir);
  std::optional<session::SessionOpening> opening =
      session::conversation_opening(ops, paths.conversation_path);
  if (!opening) return "-";
  // The title is stored for the next listing and for references by title, but only
  // under the session's record lock: a run holding it rewrites session.json itself
  // and would lose (or undo) a write made beside it. A held lock leaves the file
  // alone; a run starting meanwhile waits for the write rather than failing.
  if (auto lock = session::try_lock_session_record(s.dir)) {
    // The listing knows no key; the title comes from the conversation, which was
    // written masked.
    (void)session::refresh_session_title(ops, paths.metadata_path, [&] { return opening; },
                                         timeutil::now_rfc3339(), base::SecretMask());
  }
  return opening->title;
}

// A table cell: one line without control characters, cut and padded to `width`.
std::string cell(std::string_view content, size_t width) {
  const std::string line = text::strip_control_sequences(content, text::LineBreaks::Flatten);
  return pad_to_width(truncate_to_width(line, width), width);
}

}  // namespace

Result<std::string> session_table(const std::filesystem::path& home, const std::filesystem::path& cwd,
                                  base::FileOps& ops, std::vector<std::string>* warnings) {
  auto listed = session::list_sessions(home, cwd, session::SessionLayout::Project, warnings);
  if (!listed) return fail(std::move(listed.error()));
  const std::vector<const session::SessionListing*> shown = session::sessions_newest_first(*listed);
  if (shown.empty()) return std::string("No sessions found.\n");
  std::string out = fmt::format("{} {} {} ID\n", pad_to_width("ALIAS", 20), pad_to_width("TITLE", 32),
                                pad_to_width("UPDATED", 16));
  for (const session::SessionListing* s : shown) {
    out += fmt::format("{} {} {} {}\n", cell(s->metadata.alias.value_or("-"), 20),
                       cell(display_title(ops, *s), 32),
                       pad_to_width(updated_text(s->last_activity), 16),
                       text::strip_control_sequences(s->id, text::LineBreaks::Flatten));
  }
  return out;
}

std::string skills_listing(const std::filesystem::path& home, const std::filesystem::path& cwd) {
  std::string out = "SKILLS\n" + std::string(60, '-') + "\n";
  const auto sources = capabilities::default_skill_sources();
  auto context = prompt::build_prompt_context(sources, cwd, home, {});
  if (!context) {
    out += fmt::format("Error loading skills: {}\n", context.error().message());
  } else {
    for (const capabilities::SkillRecord& skill : (*context)->skill_catalog.discoverable) {
      constexpr auto kOneLine = text::LineBreaks::Flatten;
      out += fmt::format("  {} [{}] - {}\n", text::strip_control_sequences(skill.name, kOneLine),
                         capabilities::skill_scope_word(skill.scope),
                         text::strip_control_sequences(skill.description, kOneLine));
    }
  }
  out += "Use --skill NAME or Read skill://NAME to load.\n";
  return out;
}

}  // namespace vesk::cli
