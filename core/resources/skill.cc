#include "core/resources/skill.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/capabilities/skills.h"
#include "core/prompt/inputs.h"
#include "core/tools/tool.h"

namespace vesk::resources {
namespace {

namespace fs = std::filesystem;
using capabilities::SkillCatalog;
using capabilities::SkillExposure;
using capabilities::SkillRecord;
using capabilities::SkillScope;

constexpr std::string_view kSkillPrefix = "skill://";

// A context without prompt inputs gets an empty catalogue, so listings still work and each name is
// simply not found. It is static because a reference is returned; otherwise the reference points
// into the prompt inputs and lives as long as they do.
const SkillCatalog& session_catalog(const tools::ToolContext& ctx) {
  static const SkillCatalog kNone;
  return ctx.prompt_inputs ? ctx.prompt_inputs->skill_catalog : kNone;
}

// The value 0 to 15, or -1 for any other character; the decoder also uses -1 for a digit that is
// missing, so one test covers both.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Without discoverable skills this is the heading alone, unlike the full listing, which writes "-
// (none)".
std::string short_listing(const SkillCatalog& catalog) {
  std::string text = "# Skills\n";
  for (const auto& skill : catalog.discoverable) {
    text += fmt::format("- {} [{}]: {}\n", skill.name, capabilities::skill_origin(skill),
                        skill.description);
  }
  return text;
}

std::string exposure_line(const SkillRecord& skill) {
  return fmt::format("- {} [{}, {}]: {}\n", skill.name, capabilities::skill_origin(skill),
                     capabilities::skill_exposure_word(skill.exposure), skill.description);
}

// Host-only skills must not show up by name under "Addressable" or "Selected": the first takes one
// exposure only, the second looks up the record of each entry to drop them.
std::string full_listing(const SkillCatalog& catalog) {
  auto section = [](std::string& text, std::string_view heading, const std::string& lines) {
    text += heading;
    text += lines.empty() ? "- (none)\n" : lines;
  };
  std::string discoverable;
  for (const auto& skill : catalog.discoverable) discoverable += exposure_line(skill);
  std::string addressable;
  for (const auto& skill : catalog.records) {
    // Discoverable skills can be addressed too, but they have their own section above and are not
    // repeated here.
    if (skill.exposure == SkillExposure::ModelAddressable) addressable += exposure_line(skill);
  }
  std::string selected;
  for (const auto& entry : catalog.selected) {
    const SkillRecord* record = catalog.find(entry.name);
    // An entry without a record has no origin to print and is skipped as well. The description
    // printed is the entry's, not the record's.
    if (!record || record->exposure == SkillExposure::HostOnly) continue;
    selected += fmt::format("- {} [{}]: {}\n", entry.name, capabilities::skill_origin(*record),
                            entry.description);
  }
  std::string warnings;
  for (const auto& w : catalog.warnings)
    warnings += fmt::format("- {}: {}\n", w.source_id, w.message);

  std::string text = "# Skills\n\n";
  section(text, "## Discoverable\n", discoverable);
  section(text, "\n## Addressable\n", addressable);
  // Selected entries that were all left out show nothing, not "(none)".
  text += "\n## Selected\n";
  text += catalog.selected.empty() ? std::string("- (none)\n") : selected;
  section(text, "\n## Warnings\n", warnings);
  return text;
}

// "text/markdown", "application/json" or "text/plain" by the file name's extension.
std::string_view content_type(const fs::path& file) {
  const std::string name = file.filename().string();
  const size_t dot = name.rfind('.');
  // A name that only starts with a dot has no extension: ".json" is plain text, while "data.JSON"
  // gives "json" after lowering and is JSON.
  if (dot == std::string::npos || dot == 0) return "text/plain";
  const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext == "md" || ext == "markdown") return "text/markdown";
  if (ext == "json") return "application/json";
  return "text/plain";
}

// The longest skill resource read: a document or script of a skill directory, which the
// reading tool cuts to its result limit anyway. A larger file (a sparse file claiming
// terabytes) is refused before anything is read.
constexpr size_t kMaxSkillResourceBytes = size_t{16} << 20;

// `path_part` arrives still percent-encoded; `uri` is used for messages and the result, not to
// find the file.
Result<tools::ResourceContent> read_sub_resource(const std::string& uri, const SkillRecord& skill,
                                                 std::string_view path_part) {
  // Decoding must come before the checks, which would otherwise miss a ".." written as "%2E%2E" or
  // a leading "/" written as "%2F".
  auto decoded = decode_skill_resource_part(path_part);
  if (!decoded) return fail(std::move(decoded.error()));
  const std::string& rel = *decoded;
  if (rel.empty()) return fail("Error: skill resource path cannot be empty");
  // Joining an absolute path to a directory with `/` discards the directory, so such a path must
  // not get further.
  if (rel.starts_with('/')) return failf("Error: skill resource path must be relative: {}", rel);
  // Only plain names and "." may appear; a ".." refuses the path even where it would
  // come back inside.
  for (const auto& component : fs::path(rel)) {
    // Whole components are compared, so a file named "..notes" is still allowed.
    if (component == "..") {
      return failf("Error: skill resource path escapes skill directory: {}", rel);
    }
  }
  // Other records may hold a `base_dir` that is a label and no path, so they are refused before
  // anything is opened.
  if ((skill.scope != SkillScope::Project && skill.scope != SkillScope::User) ||
      !skill.skill_file) {
    return failf("Error: skill subresources are only available for filesystem-backed skills: {}",
                 uri);
  }
  const auto escapes = [&] {
    return failf("Error: skill resource path escapes skill directory: {}", uri);
  };
  // The skill's directory was a directory, not a link, when the catalogue was built;
  // one put in its place since is not followed.
  const base::UniqueFd base(
      ::open(skill.base_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW with O_PATH alone would open a link itself; together with O_DIRECTORY a link in
  // this place fails and ends up here.
  if (base.get() < 0) {
    return failf("Error: skill base directory is not readable: {}", std::strerror(errno));
  }
  // One open below the skill's directory that follows no link on the way: there is no
  // check before it that a swapped directory or a new link could outrun.
  auto opened = base::open_in_tree(base.get(), rel);
  if (!opened) {
    const int err = opened.error().os_error();
    // ELOOP stands for a link met on the way and EXDEV for a step out of the tree. Other failures,
    // such as a missing file, are reported as not found with the system's text.
    if (err == ELOOP || err == EXDEV) return escapes();
    return failf("Error: skill resource not found: {}: {}", uri, opened.error().message());
  }
  const base::UniqueFd fd(*opened);
  struct stat st {};
  // The open descriptor is examined, not the path, so type and size belong to the very file read
  // below, even if the name is given to another file meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failf("Error: skill resource is not a file: {}", uri);
  }
  // Used for the content type only; the file is not opened again by this path.
  const fs::path target = fs::path(skill.base_dir) / rel;
  const auto too_large = [&] {
    return failf("Error: skill resource is larger than {} bytes: {}", kMaxSkillResourceBytes, uri);
  };
  // Exactly 16777216 bytes are still accepted. The cast makes both sides of the comparison
  // unsigned.
  if (static_cast<uint64_t>(st.st_size) > kMaxSkillResourceBytes) return too_large();
  std::string content;
  // One byte past the bound tells a file that grew since from one at the bound.
  if (auto read = base::read_open_file_into(*base::real_file_ops(), fd.get(), content,
                                            kMaxSkillResourceBytes + 1);
      !read) {
    return failf("Error: skill resource is not valid UTF-8 text: {}: {}", uri,
                 read.error().message());
  }
  if (content.size() > kMaxSkillResourceBytes) return too_large();
  // Checked after the size, so a character cut in half at the read bound is not mistaken for bad
  // text.
  if (!text::is_valid_utf8(content)) {
    return failf("Error: skill resource is not valid UTF-8 text: {}: {}", uri,
                 "stream did not contain valid UTF-8");
  }
  return tools::ResourceContent{
      uri, fmt::format("# skill://{}/{}\n\nSource: {}\nContent-Type: {}\n\n{}", skill.name,
                       text::replace_all(rel, "\\", "/"), capabilities::skill_origin(skill),
                       content_type(target), content)};
}

}  // namespace

// One pass from left to right whose output is not decoded again: "%252E" becomes "%2E", not ".".
Result<std::string> decode_skill_resource_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    // Both digits must lie inside the part: in "my%2" the "%" is at 2 and the size is 4, so 2 + 2
    // < 4 fails and the escape is refused.
    const bool room = i + 2 < part.size();
    const int hi = room ? hex_value(part[i + 1]) : -1;
    const int lo = room ? hex_value(part[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return failf("Error: invalid percent encoding in skill resource: {}", part);
    // For "%C3" this is 12 * 16 + 3 = 195, the byte 0xC3.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Only the whole result can be judged, since one character may be spread over several escapes,
  // as in "%C3%A9".
  if (!text::is_valid_utf8(out)) {
    return failf("Error: invalid UTF-8 percent encoding in skill resource: {}", part);
  }
  return out;
}

Result<tools::ResourceContent> read_skill_resource(const tools::ResourceRequest& request,
                                                   const tools::ToolContext& ctx) {
  const std::string& uri = request.uri;
  if (!uri.starts_with(kSkillPrefix)) return failf("Error: invalid skill resource: {}", uri);
  std::string_view rest = std::string_view(uri).substr(kSkillPrefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.starts_with('/')) return failf("Error: invalid skill resource: {}", uri);
  const SkillCatalog& catalog = session_catalog(ctx);
  if (rest.empty() || rest == "list") return tools::ResourceContent{uri, short_listing(catalog)};
  if (rest == "all" || rest == "list/all") {
    return tools::ResourceContent{uri, full_listing(catalog)};
  }

  // The split comes before the decoding, so a "%2F" in the name does not end it.
  const size_t slash = rest.find('/');
  const std::string_view name_part = rest.substr(0, slash);
  auto name = decode_skill_resource_part(name_part);
  if (!name) return fail(std::move(name.error()));
  const SkillRecord* skill = catalog.find(*name);
  if (!skill) return failf("Error: skill not found: {}", *name);
  // Placed before the branch on the slash, so it guards the skill's text and its files alike.
  if (skill->exposure == SkillExposure::HostOnly) {
    return failf("Error: skill is host-only and cannot be read: {}", *name);
  }
  if (slash == std::string_view::npos) {
    return tools::ResourceContent{
        uri, fmt::format("# skill://{}\n\nDescription: {}\nBase directory: {}\n\n{}", skill->name,
                         skill->description, skill->base_dir, skill->content)};
  }
  return read_sub_resource(uri, *skill, rest.substr(slash + 1));
}

}  // namespace vesk::resources
