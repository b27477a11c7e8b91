/*
 * Builds the help text as one string and returns it without printing. help_text goes from top to
 * bottom: version, usage line, one row for each listed option, the notes on the config, two fixed
 * rows, then the environment table. Rows from the option table and from the environment table go
 * through the same helper, which keeps their descriptions in one column. Nothing here reads a
 * setting; the tables are constant text.
 */
#include "cli/help.h"

#include <utility>

#include "cli/args.h"
#include "cli/version.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

// Two spaces, the name in a 24-column field (one space after a longer name), the text.
void entry(std::string& out, std::string_view name, std::string_view description) {
  out += "  ";
  out += name;
  // The test also guards the subtraction, which is unsigned: VESK_EDIT_FUZZY_THRESHOLD has 25
  // characters, and 24 - 25 would wrap to a huge length. A name of exactly 24 takes the first
  // branch too, or it would touch its description.
  out += name.size() >= 24 ? std::string(1, ' ') : std::string(24 - name.size(), ' ');
  out += description;
  out += '\n';
}

// "/usr/bin/vesk" gives "vesk"; "bin/" and an empty invocation leave no name and fall back to the
// default. The bytes come from the caller and may not be UTF-8, hence the lossy conversion.
std::string program_name(std::string_view invocation) {
  size_t slash = invocation.rfind('/');
  std::string_view name = slash == std::string_view::npos ? invocation : invocation.substr(slash + 1);
  if (name.empty()) return "vesk";
  return text::lossy_utf8(name);
}

// The example is written as a shell takes it: in $'...' the \n are line breaks, which
// TOML needs between its lines (in "..." a shell passes them on as a backslash and an n).
constexpr std::string_view kConfigNotes[] = {
    R"(Example: --config $'[generation]\nmax_tokens=4096\n[tools]\ntool_timeout=300')",
    "Sections: [provider] [generation] [context] [tools]",
    R"([provider] image_input: "on" | "off" (explicit)",
    "multi-modal override; vision_models: model id list;",
    "[provider.image]: max_images_per_request etc.)",
    "[tools.edit] [signal] [sandbox] [sandbox_python]",
};

// Rows print in this order. A default quoted in a description is plain text and must be changed by
// hand along with the code that sets it.
constexpr std::pair<std::string_view, std::string_view> kEnvironment[] = {
    {"DEEPSEEK_API_KEY", "DeepSeek API key"},
    {"DEEPSEEK_BASE_URL", "DeepSeek base URL"},
    {"VESK_HOME", "Directory holding .veskrc and .vesk (sessions, skills) (default: HOME)"},
    {"LOG_EVENTS", "Enable event logging (default: true)"},
    {"TOOL_RESULT_MAX_BYTES", "Max tool result bytes"},
    {"FILE_WRITE_MAX_BYTES", "Max file write bytes"},
    {"MAX_SEARCH_FILES", "Max files scanned by Glob/Grep"},
    {"MAX_SEARCH_RESULTS", "Max Glob/Grep results"},
    {"VESK_LIMITS", "Sandbox limits as JSON [sandbox] override"},
    {"VESK_SIGNAL_POLICY", "Signal policy: off | evidence | state_ops | restart | full"},
    {"VESK_EDIT_MODE", "Edit protocol: hashline | replace"},
    {"VESK_EDIT_FUZZY_MATCH", "Replace fuzzy matching: true | false"},
    {"VESK_EDIT_FUZZY_THRESHOLD", "Replace fuzzy threshold, 0.0..=1.0"},
    {"VESK_EDIT_ENFORCE_SEEN_LINES", "Hashline seen-line guard: true | false"},
    {"VESK_IMAGE_INPUT", "Image capability override: on | off"},
    {"VESK_VISION_MODELS", "Comma-separated vision model ids (replaces default)"},
};

}  // namespace

std::string help_text(std::string_view invocation) {
  std::string out = version_line() + "\n\n";
  out += "Usage: " + program_name(invocation) + " [options] [prompt]\n";
  out += "Options:\n";
  for (const OptionSpec& option : option_table()) {
    // An option with an empty help_name gets no row.
    if (!option.help_name.empty()) entry(out, option.help_name, option.description);
  }
  for (std::string_view note : kConfigNotes) {
    // 26 is the indent of 2 plus the 24-column name field of entry, so the notes line up under the
    // descriptions; change them together. The notes follow the last row printed, so the table's
    // order decides which option they seem to belong to.
    out += std::string(26, ' ');
    out += note;
    out += '\n';
  }
  // These two rows are written by hand after the notes; giving them a help_name in the option
  // table as well would print them twice.
  entry(out, "-h, --help", "Show this help");
  entry(out, "-V, --version", "Show the version and the commit it was built from");
  out += "\nConfig via TOML (--config or .veskrc):\n";
  out += "  See .veskrc.example for a complete reference.\n";
  out += "  Priority: CLI flags > --config > project .veskrc > user ~/.veskrc > env > defaults.\n";
  out += "\nEnvironment:\n";
  for (const auto& [name, description] : kEnvironment) entry(out, name, description);
  return out;
}

}  // namespace vesk::cli
