// The skills catalogue: named pieces of task guidance (Markdown texts) gathered from the
// runtime, the project's and the user's skill directories and the program itself.
//
// A session resolves its catalogue once at start-up; the result is immutable and shared.
// Skills therefore never change while a session runs: an edited `SKILL.md` takes effect
// in the next session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesk::capabilities {

// Where a skill (or an instruction file, or a rule) comes from.
enum class SkillScope : uint8_t { Runtime = 0, Project = 1, User = 2, BuiltIn = 3 };
// "runtime", "project", "user", "built-in".
std::string_view skill_scope_word(SkillScope scope);

// How far the model sees a skill.
enum class SkillExposure : uint8_t {
  ModelDiscoverable = 0,  // in the skill index, readable, selectable
  ModelAddressable = 1,   // not in the index, readable by name, selectable
  HostOnly = 2,           // in the catalogue only
};
// "model-discoverable", "model-addressable", "host-only".
std::string_view skill_exposure_word(SkillExposure exposure);

// Which skill sources a session searches besides its runtime skills.
enum class SkillDiscoveryPolicy : uint8_t { Defaults = 0, RuntimeOnly = 1, ExplicitOnly = 2 };

// One loaded skill.
struct SkillRecord {
  std::string name{};
  std::string description{};
  std::string content{};   // after the ${VESK_SKILL_DIR} substitution
  std::string base_dir{};  // the skill's directory, "<built-in>" or "<runtime>"
  bool disable_model_invocation = false;
  std::string source_id{};
  std::string source_label{};
  std::optional<std::filesystem::path> skill_file{};  // directory skills only
  std::optional<std::string> source_location{};
  SkillScope scope = SkillScope::Runtime;
  std::string fingerprint{};  // sha256 of content, or a runtime skill's revision
  SkillExposure exposure = SkillExposure::ModelDiscoverable;
};

// The text that names where a record came from in warnings and listings.
std::string_view skill_origin(const SkillRecord& record);

// A skill handed over at run time (an SDK request's inline skill or a host's).
struct RuntimeSkill {
  std::string name{};
  std::string description{};
  std::string content{};
  std::optional<std::string> revision{};
  SkillExposure exposure = SkillExposure::ModelAddressable;
};

// A skill chosen for the session: injected whole into the system prompt.
struct SelectedSkill {
  std::string name{};
  std::string description{};
  std::string base_dir{};
  std::string content{};
};

// A note raised while resolving the prompt inputs.
struct PromptWarning {
  std::string source_id{};
  std::string message{};
  bool operator==(const PromptWarning&) const = default;
};

// The most a file read on the program's own from a repository or a home directory (an
// instruction file, a skill file) contributes; a longer one is cut, with a note.
inline constexpr size_t kMaxPromptFileBytes = size_t{256} << 10;

// The most the skill index of the system prompt takes: a line "- {name}: {description}"
// for each discoverable skill, the lines apart by a line break. Skills past it stay
// addressable but are left out of the index, with a note naming each.
inline constexpr size_t kMaxSkillIndexBytes = size_t{1} << 20;
// The bytes a skill's line adds to the index besides its name and description: "- ",
// ": " and the line break.
inline constexpr size_t kSkillIndexLineExtra = 5;

// Receives a note about a file that was skipped or cut (the text names the file).
using FileNoteSink = std::function<void(std::string_view note)>;

// What a source loads against.
struct SkillLoadContext {
  std::filesystem::path cwd{};   // absolute
  std::filesystem::path home{};  // the home base directory
  // Where a source reports the files it skipped or cut; may be empty. The catalogue
  // also keeps each note as a warning of the source.
  FileNoteSink note{};
};

// A provider of skills. Sources of higher priority are consulted first.
class SkillSource {
 public:
  virtual ~SkillSource() = default;
  virtual std::string id() const = 0;
  virtual std::string label() const = 0;
  virtual int32_t priority() const = 0;
  // The source's records, or an error that ends the resolution.
  virtual Result<std::vector<SkillRecord>> load(const SkillLoadContext& context) const = 0;
};

using SkillSourceRef = std::shared_ptr<const SkillSource>;

// The resolved catalogue; immutable once built.
struct SkillCatalog {
  std::vector<SkillRecord> records{};       // accepted, in acceptance order
  std::vector<SkillRecord> discoverable{};  // the model-discoverable ones, same order
  std::vector<SelectedSkill> selected{};    // in request order
  std::vector<PromptWarning> warnings{};
  std::string fingerprint{};
  std::map<std::string, size_t, std::less<>> by_name{};  // name -> index into records

  // The accepted record of that name, or null.
  const SkillRecord* find(std::string_view name) const;
};

// An empty runtime source, the two project sources, the user source and the built-in
// skills, in that order.
std::vector<SkillSourceRef> default_skill_sources();

// A runtime source holding `runtime_skills`, then `host_sources`, then (policy Defaults
// only) the default sources without their empty runtime source. Never fails; runtime
// skill names are checked when the runtime source loads.
std::vector<SkillSourceRef> build_skill_sources(SkillDiscoveryPolicy policy,
                                                std::span<const RuntimeSkill> runtime_skills,
                                                std::span<const SkillSourceRef> host_sources);

// Loads every source (highest priority first), drops shadowed and duplicate records
// and resolves the selected names (a name given twice is selected once). A skill whose
// line would take the index past kMaxSkillIndexBytes is left out of the discoverable
// list, with the note "skill '{}' from {} is left out of the skill index: the index
// would exceed {} bytes". A description longer than kMaxPromptFileBytes is
// cut (with a note), and every description is made safe for the one-line skill index:
// control characters become spaces and "</" becomes "&lt;/". Errors: "Error: skill provider {} failed to load
// skills: {}", "Error: invalid selected skill name: {}", "Error: skill not found: {}",
// "Error: skill is host-only and cannot be selected: {}".
Result<SkillCatalog> resolve_skill_catalog(std::span<const SkillSourceRef> sources,
                                           const SkillLoadContext& context,
                                           std::span<const std::string> selected_names);

// Appends one field of a fingerprint input: the bytes, then one zero byte.
void append_fingerprint_field(std::string& input, std::string_view field);

// True for a usable skill name: non-empty, untrimmed-equal, not starting with ".", no
// slash or backslash, no "..", no control character (it would break a listing line).
bool validate_skill_name(std::string_view name);
// True when `text` holds a C0 or C1 control character or DEL.
bool has_control_char(std::string_view text);

// A short text for `path`: relative to the working directory ("." for itself), else
// "~/..." under the home base directory ("~" for itself), else the last component.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& cwd,
                         const std::filesystem::path& home);

// The first line that is not blank, trimmed; nullopt when there is none.
std::optional<std::string> first_nonempty_line(std::string_view text);
// The first trimmed line that is neither empty nor "---"; nullopt when there is none.
std::optional<std::string> first_content_line(std::string_view text);

// What the front matter of a SKILL.md text says.
struct SkillFrontMatter {
  std::string description{};
  bool hide = false;
  bool disable_model_invocation = false;
};
SkillFrontMatter parse_skill_front_matter(std::string_view text);

}  // namespace vesk::capabilities
