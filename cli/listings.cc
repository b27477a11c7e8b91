#include "cli/listings.h"

#include <ctime>

#include <fmt/format.h>

#include "cli/ui/terminal.h"
#include "core/base/fileops.h"
#include "core/base/time.h"
#include "core/capabilities/skills.h"
#include "core/prompt/inputs.h"
#include "core/session/listing.h"
#include "core/session/metadata.h"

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

std::string display_title(const session::SessionListing& s) {
  const auto& m = s.metadata;
  if (m.title && !m.title->empty()) return *m.title;
  if (m.first_prompt && !m.first_prompt->empty()) return *m.first_prompt;
  const session::SessionPaths paths = session::session_paths_from_dir(s.id, s.dir);
  (void)session::update_session_metadata_on_exit(*base::real_file_ops(), paths,
                                                 timeutil::now_rfc3339());
  if (auto title = session::conversation_title(paths.conversation_path)) return *title;
  return "-";
}

}  // namespace

Result<std::string> session_table(const std::filesystem::path& home, const std::filesystem::path& cwd) {
  auto listed = session::list_sessions(home, cwd, session::SessionLayout::Project);
  if (!listed) return fail(std::move(listed.error()));
  if (listed->empty()) return std::string("No sessions found.\n");
  std::string out = fmt::format("{} {} {} ID\n", pad_to_width("ALIAS", 20), pad_to_width("TITLE", 32),
                                pad_to_width("UPDATED", 16));
  for (const session::SessionListing* s : session::sessions_newest_first(*listed)) {
    const std::string alias = s->metadata.alias ? strip_control_sequences(*s->metadata.alias) : "-";
    out += fmt::format(
        "{} {} {} {}\n", pad_to_width(truncate_to_width(alias, 20), 20),
        pad_to_width(truncate_to_width(strip_control_sequences(display_title(*s)), 32), 32),
        pad_to_width(updated_text(s->last_activity), 16), strip_control_sequences(s->id));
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
      out += fmt::format("  {} [{}] - {}\n", strip_control_sequences(skill.name),
                         capabilities::skill_scope_word(skill.scope),
                         strip_control_sequences(skill.description));
    }
  }
  out += "Use --skill NAME or Read skill://NAME to load.\n";
  return out;
}

}  // namespace vesk::cli
