/*
 * Collects skills from several sources and resolves them into one catalog. The builder functions
 * put together a list of sources; resolve_skill_catalog loads them from the highest priority down,
 * keeps the first skill of each name, and derives from the kept records the bounded index list,
 * the selected skills and a fingerprint. Loading is where text is prepared: the directory
 * placeholder is replaced first, then the content is hashed and, for skill files, its front matter
 * parsed. Problems with a single skill file become notes, whereas a source that returns an error
 * or a bad selection fails the whole resolution.
 */
#include "core/capabilities/skills.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/hash.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/capabilities/builtin_skills.h"

namespace vesk::capabilities {
namespace fs = std::filesystem;
namespace {

// Each source replaces this before it hashes the content, so the same SKILL.md in two directories
// gets two fingerprints if it uses the placeholder.
constexpr std::string_view kSkillDirPlaceholder = "${VESK_SKILL_DIR}";

// Removes whole runs and does not look for pairs: a quote on one side only is removed too. The
// result is a view into the argument.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Trimmed, then every surrounding double quote, then every surrounding single quote.
std::string_view unquote(std::string_view s) {
  // The order matters for nested quotes: "'x'" gives x, but '"x"' gives "x", because the double
  // quotes are not yet at the ends when they are looked for.
  return strip_char(strip_char(text::trim(s), '"'), '\'');
}

// Any other word, such as "on", and an empty value count as false. Quotes and case do not matter:
// "Yes" in quotes is true.
bool truth_value(std::string_view s) {
  const std::string v = text::ascii_lower(unquote(s));
  return v == "1" || v == "yes" || v == "true";
}

// Covers the C0 range, DEL and the C1 range, so U+0085 (next line) counts as a control character
// as well as the line feed.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A description as it may stand on one line of the skill index: control characters
// (a line feed would start a line of its own) become spaces, and "</" becomes "&lt;/"
// so that no text of it closes the section it stands in. Others stay byte for byte.
std::string index_safe_description(std::string_view description) {
  // Most of the work is avoided here when there is nothing to change; the loop below would give
  // the same bytes.
  if (!has_control_char(description) && description.find("</") == std::string_view::npos) {
    return std::string(description);
  }
  std::string out;
  out.reserve(description.size());
  for (size_t i = 0; i < description.size();) {
    // The index is inside the text, so there is a character to decode. Bytes that do not decode
    // come back with valid unset and are copied as they are by the last branch.
    const text::DecodedChar c = *text::decode_char(description, i);
    if (c.valid && is_control(c.code_point)) {
      out.push_back(' ');
    } else if (description.substr(i).starts_with("</")) {
      // Only the "<" is consumed in this step; the "/" is copied by the next one, so "</b>"
      // becomes "&lt;/b>". Each replacement adds three bytes, so the result can be longer than the
      // input.
      out += "&lt;";
    } else {
      out.append(description.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

// The result is never empty: an empty text gives one empty line, and "a\n" gives "a" and an empty
// line. The views point into the text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// ---- Sources ---------------------------------------------------------------------

class RuntimeSkillSource final : public SkillSource {
 public:
  // Serves records that were built beforehand. Names are checked in load and not here, so a bad
  // one surfaces as an error of the resolution.
  explicit RuntimeSkillSource(std::vector<SkillRecord> records) : records_(std::move(records)) {}
  std::string id() const override { return "runtime-skills"; }
  std::string label() const override { return "runtime skills"; }
  int32_t priority() const override { return 300; }
  Result<std::vector<SkillRecord>> load(const SkillLoadContext&) const override {
    // One bad name fails the whole load, unlike in DirectorySkillSource, where a directory with an
    // unsuitable name is passed over.
    for (const auto& record : records_) {
      if (!validate_skill_name(record.name)) {
        return failf("Error: invalid runtime skill name: {}", record.name);
      }
    }
    // Returns a copy, so the source can be loaded again.
    return records_;
  }

 private:
  std::vector<SkillRecord> records_;
};

// Selects which directory of the load context a relative path starts from; it is looked up at
// load, so one source object works for different contexts.
enum class SkillBase : uint8_t { Cwd, Home };

// Makes one skill of each real subdirectory that has a readable SKILL.md. Its load as written has
// no error return: whatever goes wrong yields fewer records, at most with a note.
class DirectorySkillSource final : public SkillSource {
 public:
  DirectorySkillSource(std::string id, std::string label, int32_t priority, SkillScope scope,
                       SkillBase base, std::string relative)
      : id_(std::move(id)),
        label_(std::move(label)),
        priority_(priority),
        scope_(scope),
        base_(base),
        relative_(std::move(relative)) {}
  std::string id() const override { return id_; }
  std::string label() const override { return label_; }
  int32_t priority() const override { return priority_; }

  Result<std::vector<SkillRecord>> load(const SkillLoadContext& context) const override {
    const fs::path& tree = base_ == SkillBase::Cwd ? context.cwd : context.home;
    const fs::path dir = tree / relative_;
    std::vector<SkillRecord> records;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return records;  // missing, not a directory or not permitted
    const auto note = [&context](std::string text) {
      if (context.note) context.note(text);
    };
    const std::string location = display_path(dir, context.cwd, context.home);
    // An error while walking ends the loop, and the records gathered up to then are still
    // returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // The entry's own type: a symbolic link to a directory is not a skill.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
      // The raw bytes are kept beside the UTF-8 name because the file has to be opened by its real
      // name, which need not be valid UTF-8.
      const std::string entry = it->path().filename().native();
      const std::string name = text::lossy_utf8(entry);
      // validate_skill_name would reject such a name as well, but silently; checking first is what
      // produces the note.
      if (has_control_char(name)) {
        note(fmt::format("skipping skill {} in {}: its name contains control characters",
                         json::debug_quote(name), dir.string()));
        continue;
      }
      if (!validate_skill_name(name)) continue;
      const fs::path skill_file = it->path() / "SKILL.md";
      // A project's skill file stays in the project, a user's in the home base
      // directory: one that leads out (a link to /proc/self/environ, to a file of the
      // user's) is skipped.
      auto raw =
          base::read_tree_text(tree, relative_ + "/" + entry + "/SKILL.md", kMaxPromptFileBytes);
      if (!raw) {
        // A missing, unreadable or non-UTF-8 skill file makes no skill and no noise;
        // one refused for where it leads or what it is gets a note.
        if (raw.error().kind() == ErrorKind::InvalidInput) {
          note(fmt::format("skipping skill file {}: {}", skill_file.string(),
                           raw.error().message()));
        }
        continue;
      }
      // A cut file still makes a skill. The description, content and fingerprint below all come
      // from the part that was read.
      if (raw->cut) {
        note(fmt::format("skill file {} is larger than 256 KiB; only its first 256 KiB are used",
                         skill_file.string()));
      }
      SkillRecord record;
      record.name = name;
      record.base_dir = skill_file.parent_path().string();
      // Has to come before the parsing and the hashing: a description that uses the placeholder
      // then shows the real directory, and the fingerprint covers the final text.
      record.content = text::replace_all(raw->text, kSkillDirPlaceholder, record.base_dir);
      const SkillFrontMatter front = parse_skill_front_matter(record.content);
      record.description = front.description;
      record.disable_model_invocation = front.disable_model_invocation;
      record.source_id = id_;
      record.source_label = label_;
      record.skill_file = skill_file;
      record.source_location = location;
      record.scope = scope_;
      record.fingerprint = hash::sha256_hex(record.content);
      // Either flag takes the skill out of the index but leaves it selectable by name. A skill
      // file has no way to become host-only.
      record.exposure = front.hide || front.disable_model_invocation
                            ? SkillExposure::ModelAddressable
                            : SkillExposure::ModelDiscoverable;
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  std::string id_;
  std::string label_;
  int32_t priority_;
  SkillScope scope_;
  SkillBase base_;
  std::string relative_;
};

// Has the lowest priority of the default sources, so a project or user skill named "tdd" replaces
// the built-in one. No skill_file is set, which exempts these records from the check for the same
// file in resolve_skill_catalog.
class BuiltinSkillSource final : public SkillSource {
 public:
  std::string id() const override { return "built-in-skills"; }
  std::string label() const override { return "built-in skills"; }
  int32_t priority() const override { return 0; }
  Result<std::vector<SkillRecord>> load(const SkillLoadContext&) const override {
    std::vector<SkillRecord> records;
    for (const BuiltinSkillText& skill : builtin_skill_texts()) {
      SkillRecord record;
      record.name = std::string(skill.name);
      record.description = std::string(skill.description);
      record.content = text::replace_all(skill.text, kSkillDirPlaceholder, "<built-in>");
      record.base_dir = "<built-in>";
      record.source_id = id();
      record.source_label = label();
      record.source_location = "built-in";
      record.scope = SkillScope::BuiltIn;
      record.fingerprint = hash::sha256_hex(record.content);
      record.exposure = SkillExposure::ModelDiscoverable;
      records.push_back(std::move(record));
    }
    return records;
  }
};

// Project directories outrank the user's, which outrank the built-ins. The numbers decide, not the
// order of the list, and the gaps let a host source take a place in between.
std::vector<SkillSourceRef> default_directory_and_builtin_sources() {
  return {
      std::make_shared<DirectorySkillSource>("project-claude-skills", "project .claude/skills", 220,
                                             SkillScope::Project, SkillBase::Cwd, ".claude/skills"),
      std::make_shared<DirectorySkillSource>("project-local-skills", "project skills", 210,
                                             SkillScope::Project, SkillBase::Cwd, "skills"),
      std::make_shared<DirectorySkillSource>("user-claude-skills", "user .claude/skills", 120,
                                             SkillScope::User, SkillBase::Home, ".claude/skills"),
      std::make_shared<BuiltinSkillSource>(),
  };
}

SkillRecord runtime_record(const RuntimeSkill& skill) {
  SkillRecord record;
  record.name = skill.name;
  record.description = skill.description;
  record.content = text::replace_all(skill.content, kSkillDirPlaceholder, "<runtime>");
  record.base_dir = "<runtime>";
  // Only host-only sets this flag; a runtime skill that is merely addressable is told apart by its
  // exposure.
  record.disable_model_invocation = skill.exposure == SkillExposure::HostOnly;
  record.source_id = "runtime-skills";
  record.source_label = "runtime skills";
  record.source_location = "runtime";
  record.scope = SkillScope::Runtime;
  // A given revision is used as it stands, so content that changes under the same revision keeps
  // its fingerprint. The catalog fingerprint makes up for this with a content hash, but for
  // selected skills only.
  record.fingerprint = skill.revision ? *skill.revision : hash::sha256_hex(record.content);
  record.exposure = skill.exposure;
  return record;
}

}  // namespace

// The enumerator's value is the index, so the words must stay in the order of the enum, and a new
// enumerator needs a word here or the access runs past the end.
std::string_view skill_scope_word(SkillScope scope) {
  static constexpr std::array<std::string_view, 4> kWords = {"runtime", "project", "user",
                                                             "built-in"};
  return kWords[static_cast<size_t>(scope)];
}

// Indexed like skill_scope_word, with the same duty to follow the enum. These words also go into
// the catalog fingerprint, so rewording one changes the fingerprint of every catalog with a
// discoverable skill.
std::string_view skill_exposure_word(SkillExposure exposure) {
  static constexpr std::array<std::string_view, 3> kWords = {"model-discoverable",
                                                             "model-addressable", "host-only"};
  return kWords[static_cast<size_t>(exposure)];
}

// The view points into the record and is valid only while the record lives unchanged.
std::string_view skill_origin(const SkillRecord& record) {
  return record.source_location ? *record.source_location : record.source_label;
}

// The pointer refers to an element of records, so adding a record can invalidate it. An unknown
// name gives null.
const SkillRecord* SkillCatalog::find(std::string_view name) const {
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : &records[it->second];
}

// Gives the same list as build_skill_sources with the Defaults policy and no runtime skills or
// host sources.
std::vector<SkillSourceRef> default_skill_sources() {
  std::vector<SkillSourceRef> sources{
      std::make_shared<RuntimeSkillSource>(std::vector<SkillRecord>{})};
  for (auto& source : default_directory_and_builtin_sources()) sources.push_back(std::move(source));
  return sources;
}

// The order of the list settles ties, since resolve_skill_catalog sorts stably: a host source of
// priority 220 comes before the project's .claude/skills and wins a shared name. Under any policy
// but Defaults neither the directories nor the built-ins are added; the runtime source is present
// even when empty.
std::vector<SkillSourceRef> build_skill_sources(SkillDiscoveryPolicy policy,
                                                std::span<const RuntimeSkill> runtime_skills,
                                                std::span<const SkillSourceRef> host_sources) {
  std::vector<SkillRecord> records;
  records.reserve(runtime_skills.size());
  for (const auto& skill : runtime_skills) records.push_back(runtime_record(skill));
  std::vector<SkillSourceRef> sources{std::make_shared<RuntimeSkillSource>(std::move(records))};
  sources.insert(sources.end(), host_sources.begin(), host_sources.end());
  if (policy == SkillDiscoveryPolicy::Defaults) {
    for (auto& source : default_directory_and_builtin_sources()) {
      sources.push_back(std::move(source));
    }
  }
  return sources;
}

namespace {

// "available skills: a, b" (the skills a run may select, in name order), or "no skills
// are available".
std::string selectable_skills(const SkillCatalog& catalog) {
  std::vector<std::string_view> names;
  for (const auto& record : catalog.records) {
    // Skills that are only addressable are listed too, though the index does not show them,
    // because they can be selected.
    if (record.exposure != SkillExposure::HostOnly) names.push_back(record.name);
  }
  if (names.empty()) return "no skills are available";
  std::sort(names.begin(), names.end());
  return fmt::format("available skills: {}", fmt::join(names, ", "));
}

}  // namespace

// Works in stages that build on each other: load all sources, drop duplicates, fill the index
// within its budget, pick the selected names, then hash the outcome. An error at any stage returns
// no catalog, and the warnings gathered so far go with it.
Result<SkillCatalog> resolve_skill_catalog(std::span<const SkillSourceRef> sources,
                                           const SkillLoadContext& context,
                                           std::span<const std::string> selected_names) {
  std::vector<SkillSourceRef> ordered(sources.begin(), sources.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });

  SkillCatalog catalog;
  // A note of a source is one of its warnings, and goes on to the caller.
  const auto note_for = [&](const std::string& id) {
    // The id is copied into the callback, but the catalog and the context are held by reference,
    // so a source must not keep the callback for use after this function has returned.
    return [&catalog, &context, id](std::string_view text) {
      catalog.warnings.push_back({id, std::string(text)});
      if (context.note) context.note(text);
    };
  };

  // Sources by priority; within a source, by name bytes (stable).
  // Each record with the id of the source that loaded it (warnings name the source).
  std::vector<std::pair<SkillRecord, std::string>> loaded;
  for (const auto& source : ordered) {
    const std::string id = source->id();
    SkillLoadContext source_context{context.cwd, context.home, note_for(id)};
    auto records = source->load(source_context);
    // One failing source fails the resolution, even if the skills it would have given were
    // shadowed anyway.
    if (!records) {
      return failf("Error: skill provider {} failed to load skills: {}", id,
                   records.error().message());
    }
    std::stable_sort(records->begin(), records->end(),
                     [](const SkillRecord& a, const SkillRecord& b) { return a.name < b.name; });
    for (auto& record : *records) loaded.emplace_back(std::move(record), id);
  }

  // Comes before the name check so that one file seen twice is dropped without a warning about
  // shadowing. If the path cannot be resolved, the record goes on to the name check.
  std::set<fs::path> seen_files;
  for (auto& [record, source_id] : loaded) {
    if (record.skill_file) {
      std::error_code ec;
      const fs::path canonical = fs::canonical(*record.skill_file, ec);
      // The same file reached through two sources (the working directory being the
      // home base directory) counts once.
      if (!ec && !seen_files.insert(canonical).second) continue;
    }
    // Records arrive in order of priority, so the one already accepted wins. This warning and the
    // host-only one are stored directly and, unlike those made with note_for, do not reach the
    // caller's note callback.
    if (const SkillRecord* accepted = catalog.find(record.name)) {
      catalog.warnings.push_back(
          {source_id, fmt::format("skill '{}' from {} is shadowed by {}", record.name,
                                  skill_origin(record), skill_origin(*accepted))});
      continue;
    }
    // The record is still accepted, so a host-only skill keeps its name and shadows skills of
    // lower priority.
    if (record.exposure == SkillExposure::HostOnly) {
      catalog.warnings.push_back(
          {source_id, fmt::format("host-only skill '{}' is hidden", record.name)});
    }
    if (record.description.size() > kMaxPromptFileBytes) {
      // The cut moves back to a character boundary so that no multi-byte character is split.
      record.description.resize(text::floor_char_boundary(record.description, kMaxPromptFileBytes));
      note_for(source_id)(fmt::format(
          "description of skill '{}' from {} is larger than 256 KiB; only its first 256 KiB are "
          "used",
          record.name, skill_origin(record)));
    }
    // Done before the index is measured, so the budget counts the bytes after escaping.
    record.description = index_safe_description(record.description);
    // The current size is the position the record is about to take, and the name is read before
    // the record is moved from; this line must therefore stay ahead of the push.
    catalog.by_name.emplace(record.name, catalog.records.size());
    catalog.records.push_back(std::move(record));
  }
  size_t index_bytes = 0;
  for (const auto& record : catalog.records) {
    if (record.exposure != SkillExposure::ModelDiscoverable) continue;
    const size_t line = record.name.size() + record.description.size() + kSkillIndexLineExtra;
    // index_bytes never exceeds the limit, so the subtraction cannot wrap. A skill that does not
    // fit is skipped without ending the loop: with 100 bytes left, a line of 120 is left out and a
    // later one of 80 still gets in. The skipped skill stays in records and can be selected.
    if (line > kMaxSkillIndexBytes - index_bytes) {
      note_for(record.source_id)(
          fmt::format("skill '{}' from {} is left out of the skill index: the index would "
                      "exceed {} bytes",
                      record.name, skill_origin(record), kMaxSkillIndexBytes));
      continue;
    }
    index_bytes += line;
    catalog.discoverable.push_back(record);
  }

  std::set<std::string_view> selected_once;
  for (const auto& name : selected_names) {
    if (!validate_skill_name(name)) return failf("invalid selected skill name: {}", name);
    // A repeated name counts once, at its first position. The set holds views into selected_names,
    // which outlive it.
    if (!selected_once.insert(name).second) continue;
    const SkillRecord* record = catalog.find(name);
    if (!record) return failf("skill not found: {}; {}", name, selectable_skills(catalog));
    if (record->exposure == SkillExposure::HostOnly) {
      return failf("skill is host-only and cannot be selected: {}", name);
    }
    catalog.selected.push_back(
        {record->name, record->description, record->base_dir, record->content});
  }

  // Only the index list and the selection are hashed, in their order. A skill that is addressable,
  // host-only or left out of the index does not affect the result unless it is selected.
  std::string input;
  for (const auto& record : catalog.discoverable) {
    append_fingerprint_field(input, "discoverable");
    append_fingerprint_field(input, record.name);
    append_fingerprint_field(input, record.description);
    append_fingerprint_field(input, skill_exposure_word(record.exposure));
    append_fingerprint_field(input, record.source_id);
    append_fingerprint_field(input, record.fingerprint);
  }
  for (const auto& skill : catalog.selected) {
    append_fingerprint_field(input, "selected");
    append_fingerprint_field(input, skill.name);
    // The lookup cannot give null, because each selected entry was made from a record found under
    // this name.
    append_fingerprint_field(input, catalog.find(skill.name)->fingerprint);
    append_fingerprint_field(input, hash::sha256_hex(skill.content));
  }
  catalog.fingerprint = hash::sha256_hex(input);
  return catalog;
}

// The closing zero byte keeps field borders apart: "ab", "c" and "a", "bc" would otherwise give
// the same input.
void append_fingerprint_field(std::string& input, std::string_view field) {
  input.append(field);
  input.push_back('\0');
}

// The name has to work as a single path component. Dots inside are allowed, but not at the start
// or in a row: "a.b" passes, while ".a" and "a..b" do not.
bool validate_skill_name(std::string_view name) {
  return !name.empty() && text::trim(name) == name && !name.starts_with('.') &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && !has_control_char(name);
}

// Bytes that do not decode are passed over and do not count as control characters.
bool has_control_char(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const text::DecodedChar c = *text::decode_char(text, i);
    if (c.valid && is_control(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

// Tries the working directory before the home directory, as the first often lies in the second.
// With /home/u/p and /home/u, /home/u/p/skills gives "skills" and /home/u/.claude/skills gives
// "~/.claude/skills". The comparison is of path components only; links are not resolved.
std::string display_path(const fs::path& path, const fs::path& cwd, const fs::path& home) {
  // The rest of `path` after `base`, when `base` is a component-wise prefix of it.
  auto rest_under = [&path](const fs::path& base) -> std::optional<std::string> {
    // An empty base would otherwise count as a prefix of every path.
    if (base.empty()) return std::nullopt;
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
      if (b->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *b) return std::nullopt;
    }
    std::string rest;
    for (; p != path.end(); ++p) {
      if (p->empty()) continue;
      if (!rest.empty()) rest.push_back('/');
      rest += p->string();
    }
    // An empty string means the path is the base itself, which the callers show as "." or "~"; no
    // value means it lies elsewhere.
    return rest;
  };
  if (auto rest = rest_under(cwd)) return rest->empty() ? "." : *rest;
  if (auto rest = rest_under(home)) return rest->empty() ? "~" : "~/" + *rest;
  // Outside both bases only the last component is shown. A path without one, such as "/", is given
  // in full.
  const fs::path name = path.filename();
  if (!name.empty()) return text::lossy_utf8(name.native());
  return path.string();
}

// Lines of white space alone are skipped, and the result is trimmed. Unlike first_content_line,
// this one accepts a "---" line.
std::optional<std::string> first_nonempty_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = text::trim(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Skips front matter markers wherever they stand, so a text that opens with "---" and then "#
// Title" gives "# Title".
std::optional<std::string> first_content_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = text::trim(line);
    if (!t.empty() && t != "---") return std::string(t);
  }
  return std::nullopt;
}

// Looks for a description in up to three ways, each tried only if the one before found none. The
// flags are read in the first way alone, so a block that starts below the first line can give a
// description but cannot hide the skill.
SkillFrontMatter parse_skill_front_matter(std::string_view content) {
  SkillFrontMatter out;
  const std::vector<std::string_view> lines = split_lines(content);
  std::optional<std::string> description;
  if (!lines.empty() && text::trim(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = text::trim(lines[i]);
      if (line == "---") break;
      if (line.starts_with("description:")) {
        // The offsets 12, 5 and 25 are the lengths of the keys with their colons and must change
        // with them. An empty value leaves the description unset, and of several non-empty ones
        // the last wins.
        const std::string_view value = unquote(line.substr(12));
        if (!value.empty()) description = std::string(value);
      } else if (line.starts_with("hide:")) {
        out.hide = truth_value(line.substr(5));
      } else if (line.starts_with("disable-model-invocation:")) {
        out.disable_model_invocation = truth_value(line.substr(25));
      }
    }
  }
  if (!description) {
    // A block that need not start on the first line; an empty value counts here.
    bool in_block = false;
    for (std::string_view raw : lines) {
      const std::string_view line = text::trim(raw);
      if (line == "---") {
        if (in_block) break;
        in_block = true;
        continue;
      }
      if (in_block && line.starts_with("description:")) {
        // Here even an empty value ends the search: a bare "description:" gives an empty
        // description and keeps the first content line from being used.
        description = std::string(strip_char(text::trim(line.substr(12)), '"'));
        break;
      }
    }
  }
  if (!description) {
    const auto first = first_content_line(content);
    // The limit is in characters, not bytes. A text with no content line gives an empty
    // description.
    description = first ? std::string(text::prefix_chars(*first, 120)) : std::string();
  }
  out.description = std::move(*description);
  return out;
}

}  // namespace vesk::capabilities
