/*
 * Assembles an immutable prompt context from the skill catalogue, at most two instruction files
 * and one compiled-in rule, in that order. build_prompt_context drives the rest and returns at the
 * first step that reports an error, so a caller gets a complete context or none. A problem with a
 * single instruction file is no such error: it becomes a warning, and the load goes on. The three
 * parts bring their own fingerprints, and the context's fingerprint is a hash over those, so the
 * order of parts and fields is part of its value.
 */
#include "core/prompt/inputs.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/base/hash.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"

namespace vesk::prompt {
namespace fs = std::filesystem;
namespace {

// dir and tree plus below name the same place in two forms: dir serves the search and the
// messages, the other pair the confined read. below must be empty or end in a slash, because the
// candidate is appended as plain text: ".vesk/" and "AGENTS.md" give ".vesk/AGENTS.md".
struct SearchedDirectory {
  fs::path tree;           // the tree the files belong to: the home base or working directory
  std::string_view below;  // the searched directory inside it
  fs::path dir;
  std::string_view scope_name;
  std::string_view id;
  std::string_view label;
  SkillScope scope;
};

// Order is precedence: the first regular file wins and the later names are not looked at.
constexpr std::array<std::string_view, 4> kInstructionCandidates = {
    "AGENTS.md", "AGENT.md", "CLAUDE.md", ".claude/CLAUDE.md"};

// This text is hashed into the rule's fingerprint, so editing it changes the fingerprint of the
// whole context.
constexpr std::string_view kDefaultRuleContent =
    "- Be concise and concrete. No pleasantries, no explanations unless asked. Raw results "
    "only.\n- Prefer safe, exact edits.\n- Report failures clearly.";

}  // namespace

const PromptRule* RuleSet::find(std::string_view id) const {
  auto it = by_id.find(id);
  // The pointer leads into index, so it holds only while this set lives and index is not changed.
  return it == by_id.end() ? nullptr : &index[it->second];
}

Result<InstructionFiles> load_instruction_files(const fs::path& cwd, const fs::path& home,
                                                const FileNoteSink& note) {
  const std::array<SearchedDirectory, 2> searched = {{
      {home, ".vesk/", home / ".vesk", "global", "user-instructions", "user instructions",
       SkillScope::User},
      {cwd, "", cwd, "project", "project-instructions", "project instructions",
       SkillScope::Project},
  }};
  InstructionFiles out;
  for (const SearchedDirectory& dir : searched) {
    std::optional<std::string_view> chosen;
    for (std::string_view candidate : kInstructionCandidates) {
      // With an error_code the probe answers false for a missing or unreachable path instead of
      // throwing, and the search moves on to the next name.
      std::error_code ec;
      if (fs::is_regular_file(dir.dir / candidate, ec)) {  // follows a symbolic link
        chosen = candidate;
        break;
      }
    }
    // Finding no candidate is normal and leaves no warning.
    if (!chosen) continue;
    const fs::path path = dir.dir / *chosen;
    const auto add_note = [&](std::string text) {
      // The warning is recorded whether or not there is a sink; the directory's id tells the
      // user's file from the project's.
      out.warnings.push_back({std::string(dir.id), text});
      if (note) note(text);
    };
    // The user's file stays in the home base directory, the project's in the project: a
    // link out of it (to /proc/self/environ, to a file of the user's) is never read. A
    // file that cannot be used is skipped with a note rather than stopping every
    // session start-up.
    auto content = base::read_tree_text(dir.tree, std::string(dir.below) + std::string(*chosen),
                                        kMaxPromptFileBytes);
    if (!content) {
      add_note(fmt::format("skipping instruction file {}: {}", path.string(),
                           content.error().message()));
      // The search is not resumed: an unusable AGENTS.md leaves its directory without instructions
      // even if a good CLAUDE.md lies beside it.
      continue;
    }
    // Unlike a failed read, a cut file is still used. The message spells the size out, so it must
    // change together with kMaxPromptFileBytes.
    if (content->cut) {
      add_note(
          fmt::format("instruction file {} is larger than 256 KiB; only its first 256 KiB "
                      "are used",
                      path.string()));
    }
    // Trimming serves this test only; text that is kept retains its outer whitespace.
    if (text::trim(content->text).empty()) continue;
    InstructionFile file;
    file.scope_name = std::string(dir.scope_name);
    // Hashed before the move below takes the text away. The hash covers the text as cut, so an
    // edit past the cap does not change it.
    file.fingerprint = hash::sha256_hex(content->text);
    file.content = std::move(content->text);
    file.id = std::string(dir.id);
    file.label = std::string(dir.label);
    file.path = path;
    file.location = capabilities::display_path(dir.dir, cwd, home);
    file.scope = dir.scope;
    out.files.push_back(std::move(file));
  }
  // Path, label and location stay out of the hash, so renaming AGENT.md to AGENTS.md with the same
  // text keeps the fingerprint. With no files the hash is taken over no bytes.
  std::string input;
  for (const auto& file : out.files) {
    capabilities::append_fingerprint_field(input, "context-file");
    capabilities::append_fingerprint_field(input, file.scope_name);
    capabilities::append_fingerprint_field(input, file.id);
    capabilities::append_fingerprint_field(input, file.fingerprint);
  }
  out.fingerprint = hash::sha256_hex(input);
  return out;
}

RuleSet builtin_rule() {
  PromptRule rule;
  rule.id = "default-agent-rules";
  rule.title = "Default response and edit discipline";
  rule.content = std::string(kDefaultRuleContent);
  rule.exposure = capabilities::SkillExposure::ModelAddressable;
  rule.source_id = "built-in-rules";
  rule.source_label = "built-in rules";
  rule.location = "built-in";
  rule.scope = SkillScope::BuiltIn;
  rule.fingerprint = hash::sha256_hex(rule.content);

  RuleSet set;
  // 0 is the position the rule takes in index on the next line; the two must agree for find to
  // work.
  set.by_id.emplace(rule.id, 0);
  // index gets a copy and always gets the original, so the move has to come last.
  set.index.push_back(rule);
  set.always.push_back(std::move(rule));
  std::string input;
  // The leading tag tells the two lists apart, so taking a rule out of one of them changes the
  // fingerprint even when its text stays the same.
  for (const auto& r : set.index) {
    capabilities::append_fingerprint_field(input, "rule:index");
    capabilities::append_fingerprint_field(input, r.id);
    capabilities::append_fingerprint_field(input, r.title);
    capabilities::append_fingerprint_field(input, r.source_id);
    capabilities::append_fingerprint_field(input, r.fingerprint);
  }
  for (const auto& r : set.always) {
    capabilities::append_fingerprint_field(input, "rule:always");
    capabilities::append_fingerprint_field(input, r.id);
    capabilities::append_fingerprint_field(input, r.fingerprint);
  }
  set.fingerprint = hash::sha256_hex(input);
  return set;
}

std::vector<PromptWarning> merge_prompt_warnings(std::span<const PromptWarning> skills,
                                                 std::span<const PromptWarning> instructions,
                                                 std::span<const PromptWarning> rules) {
  // Entries are neither sorted nor deduplicated.
  std::vector<PromptWarning> out(skills.begin(), skills.end());
  out.insert(out.end(), instructions.begin(), instructions.end());
  out.insert(out.end(), rules.begin(), rules.end());
  return out;
}

std::string prompt_context_fingerprint(std::string_view skills, std::string_view instructions,
                                       std::string_view rules) {
  // Ending the fields keeps their borders in the hash: "ab", "c" and "a", "bc" would otherwise
  // join to the same bytes.
  std::string input;
  capabilities::append_fingerprint_field(input, skills);
  capabilities::append_fingerprint_field(input, instructions);
  capabilities::append_fingerprint_field(input, rules);
  return hash::sha256_hex(input);
}

Result<std::shared_ptr<const PromptContext>> build_prompt_context(
    std::span<const SkillSourceRef> sources, const fs::path& cwd, const fs::path& home,
    std::span<const std::string> selected_skills, const FileNoteSink& note) {
  // A selected skill that does not exist ends the build here, before any instruction file is read.
  auto catalog = capabilities::resolve_skill_catalog(sources, {cwd, home, note}, selected_skills);
  if (!catalog) return fail(std::move(catalog.error()));
  auto instructions = load_instruction_files(cwd, home, note);
  if (!instructions) return fail(std::move(instructions.error()));
  auto ctx = std::make_shared<PromptContext>();
  ctx->skill_catalog = std::move(*catalog);
  ctx->instructions = std::move(*instructions);
  ctx->rule_set = builtin_rule();
  // Reads the parts through ctx, so it must follow the three assignments above.
  ctx->warnings = merge_prompt_warnings(ctx->skill_catalog.warnings, ctx->instructions.warnings,
                                        ctx->rule_set.warnings);
  ctx->fingerprint = prompt_context_fingerprint(
      ctx->skill_catalog.fingerprint, ctx->instructions.fingerprint, ctx->rule_set.fingerprint);
  // From here on the context is reachable only as const, which lets holders share it without
  // copying.
  return std::shared_ptr<const PromptContext>(std::move(ctx));
}

}  // namespace vesk::prompt
