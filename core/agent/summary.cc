#include "core/agent/summary.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/tools/hashline.h"

namespace vesk::agent {
namespace {

std::string_view arg(const std::map<std::string, std::string>& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() ? std::string_view() : std::string_view(it->second);
}

// The number of elements of an argument read as a JSON array; 0 when missing or not one.
size_t array_len(const std::map<std::string, std::string>& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return 0;
  auto parsed = json::parse(it->second);
  return parsed && parsed->is_array() ? parsed->size() : 0;
}

std::string revision(const std::map<std::string, std::string>& args) {
  const auto it = args.find("base_revision");
  return it == args.end() ? std::string("?") : it->second;
}

// "{} sections, {} ops: {}" of a Hashline edit text, or "invalid hashline input".
std::string edit_input_detail(std::string_view input) {
  auto sections = tools::parse_hashline(input);
  if (!sections) return "invalid hashline input";
  size_t ops = 0;
  std::vector<std::string_view> paths;
  for (const tools::HashlineSection& section : *sections) {
    ops += section.operations.size();
    paths.push_back(section.path);
  }
  return fmt::format("{} sections, {} ops: {}", sections->size(), ops, fmt::join(paths, ", "));
}

// The command on one line: each line feed (and every other line break or tab) one
// space, the secrets masked (before the control characters go, as the mask reads past
// them, and finds a key whose first byte an escape sequence would take), cut after 77
// characters when it is longer than 80.
std::string bash_detail(std::string_view command, const base::SecretMask& secrets) {
  const std::string one_line =
      text::strip_control_sequences(secrets.mask(command), text::LineBreaks::Flatten);
  if (text::char_count(one_line) >= 81) {
    return std::string(text::prefix_chars(one_line, 77)) + "...";
  }
  return one_line;
}

std::string detail(std::string_view name, const std::map<std::string, std::string>& args,
                   const base::SecretMask& secrets) {
  if (name == "Read" || name == "Write") return std::string(arg(args, "path"));
  if (name == "Glob" || name == "Grep") return std::string(arg(args, "pattern"));
  if (name == "Bash") return bash_detail(arg(args, "command"), secrets);
  if (name == "Edit") {
    if (args.contains("input")) return edit_input_detail(arg(args, "input"));
    if (args.contains("path")) {
      return fmt::format("{}, {} edits", arg(args, "path"), array_len(args, "edits"));
    }
    return "";
  }
  if (name == "TodoRead") return "state";
  if (name == "TodoWrite") {
    return fmt::format("{} changes @r{}",
                       array_len(args, "add") + array_len(args, "update") +
                           array_len(args, "remove"),
                       revision(args));
  }
  if (name == "TodoAdvance") {
    return fmt::format("{} transitions @r{}",
                       array_len(args, "complete") + array_len(args, "activate") +
                           array_len(args, "pause") + array_len(args, "reopen"),
                       revision(args));
  }
  if (name == "SubAgent") return std::string(arg(args, "description"));
  if (name == "Skill") return std::string(arg(args, "name"));
  return "";
}

}  // namespace

std::string tool_call_summary_text(std::string_view name,
                                   const std::map<std::string, std::string>& args,
                                   const base::SecretMask& secrets) {
  // Name and detail come from the model: a line feed in a path would open a line of
  // its own on the terminal (a made-up "[tool]" line), an escape sequence would drive it.
  // Masked before they are stripped, as the command is.
  constexpr auto kOneLine = text::LineBreaks::Flatten;
  std::string line = text::strip_control_sequences(secrets.mask(name), kOneLine);
  const std::string d =
      text::strip_control_sequences(secrets.mask(detail(name, args, secrets)), kOneLine);
  if (!d.empty()) line += fmt::format("({})", d);
  return secrets.mask(line);
}

std::string summarize_tool_call(std::string_view name, const nlohmann::json& recorded,
                                const base::SecretMask& secrets) {
  std::map<std::string, std::string> args;
  if (recorded.is_object() && recorded.contains("input") && recorded["input"].is_object()) {
    for (const auto& [key, value] : recorded["input"].items()) {
      args.emplace(key, value.is_string() ? value.get<std::string>() : json::dump(value));
    }
  }
  return tool_call_summary_text(name, args, secrets);
}

std::string truncate_with_ellipsis(std::string_view whole, size_t limit,
                                   const base::SecretMask& secrets) {
  const std::string masked = secrets.mask(whole);
  const std::string_view text = masked;
  if (text.size() <= limit) return masked;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Cut inside a key, the text would end in its start.
  return secrets.mask_ended(text.substr(0, cut)) + "...";
}

}  // namespace vesk::agent
