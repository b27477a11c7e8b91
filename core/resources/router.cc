#include "core/resources/router.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/prompt/inputs.h"
#include "core/tools/artifacts.h"
#include "core/tools/tool.h"

namespace vesk::resources {
namespace {

constexpr std::string_view kRulePrefix = "rule://";
constexpr std::string_view kArtifactPrefix = "artifact://";

// Trims both ends but not the middle: `/list/` becomes `list`, while `a/b` keeps its slash and is
// refused by read_rule_resource.
std::string_view strip_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Where a rule came from, as listings show it.
std::string_view rule_origin(const prompt::PromptRule& rule) {
  return rule.location ? std::string_view(*rule.location) : std::string_view(rule.source_label);
}

// The empty set is static because a reference is returned and must outlive the call. Without
// prompt inputs the listing is just its heading.
const prompt::RuleSet& session_rules(const tools::ToolContext& ctx) {
  static const prompt::RuleSet kNone;
  return ctx.prompt_inputs ? ctx.prompt_inputs->rule_set : kNone;
}

}  // namespace

Result<tools::ResourceContent> read_rule_resource(const tools::ResourceRequest& request,
                                                  const tools::ToolContext& ctx) {
  const std::string& uri = request.uri;
  if (!uri.starts_with(kRulePrefix)) return failf("Error: invalid rule resource: {}", uri);
  const std::string_view rest = strip_slashes(std::string_view(uri).substr(kRulePrefix.size()));
  const prompt::RuleSet& rules = session_rules(ctx);
  if (rest.empty() || rest == "list" || rest == "all") {
    std::string text = "# Rules\n";
    for (const auto& rule : rules.index) {
      text += fmt::format("- {} [{}]: {}\n", rule.id, rule_origin(rule), rule.title);
    }
    return tools::ResourceContent{uri, std::move(text)};
  }
  if (rest.find('/') != std::string_view::npos) {
    return failf("Error: invalid rule resource: {}", uri);
  }
  const prompt::PromptRule* rule = rules.find(rest);
  if (!rule) return failf("Error: rule not found: {}", rest);
  // A host-only rule still has its id and title in the listing above; only its content is
  // withheld.
  if (rule->exposure == capabilities::SkillExposure::HostOnly) {
    return failf("Error: rule is host-only and cannot be read: {}", rest);
  }
  return tools::ResourceContent{
      uri, fmt::format("# rule://{}\n\nDescription: {}\nSource: {}\n\n{}", rule->id, rule->title,
                       rule_origin(*rule), rule->content)};
}

Result<tools::ResourceContent> read_artifact_resource(const tools::ResourceRequest& request,
                                                      const tools::ToolContext& ctx) {
  const std::string& uri = request.uri;
  if (!uri.starts_with(kArtifactPrefix)) return failf("Error: invalid artifact resource: {}", uri);
  std::string_view id = std::string_view(uri).substr(kArtifactPrefix.size());
  // With no colon, find() gives npos and substr keeps the whole id. `bash-0001:2+2` becomes
  // `bash-0001`; `:x` becomes empty and is refused below.
  id = id.substr(0, id.find(':'));
  if (id.empty()) return failf("Error: invalid artifact resource: {}", uri);
  if (!ctx.artifacts) return failf("Error: artifact not found: {}", id);
  const std::shared_ptr<base::FileOps> ops = ctx.file_ops ? ctx.file_ops : base::real_file_ops();
  auto record = tools::find_artifact(*ctx.artifacts, *ops, id);
  if (!record) return fail(std::move(record.error()));
  // The record's path is only followed when it names a plain file of the artifacts
  // directory itself (read_artifact refuses anything else).
  auto text = tools::read_artifact(*ctx.artifacts, *record);
  if (!text) return fail(std::move(text.error()));
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return tools::ResourceContent{fmt::format("artifact://{}", id), std::move(*text)};
}

}  // namespace vesk::resources
