#include "core/resources/registry.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/resources/router.h"
#include "core/resources/session_view.h"
#include "core/resources/skill.h"

namespace vesk::resources {
namespace {

using ReadFunction = Result<ResourceContent> (*)(const ResourceRequest&, const tools::ToolContext&);

// A built-in handler: a fixed scheme served by one read function.
class BuiltinHandler final : public ResourceHandler {
 public:
  BuiltinHandler(std::string scheme, ReadFunction read) : scheme_(std::move(scheme)), read_(read) {}
  std::string scheme() const override { return scheme_; }
  Result<ResourceContent> read(const ResourceRequest& request,
                               const tools::ToolContext& ctx) const override {
    return read_(request, ctx);
  }

 private:
  std::string scheme_;
  ReadFunction read_;
};

}  // namespace

const ResourceHandler* ResourceRegistry::find(std::string_view scheme) const {
  auto it = handlers.find(scheme);
  return it == handlers.end() ? nullptr : it->second.get();
}

bool is_valid_resource_scheme(std::string_view scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme.substr(1)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Status register_resource_handler(ResourceRegistry& registry, ResourceHandlerRef handler,
                                 bool builtin) {
  std::string scheme = handler->scheme();
  if (!is_valid_resource_scheme(scheme)) {
    return failf("Error: invalid resource scheme: {}", scheme);
  }
  if (registry.handlers.contains(scheme)) {
    return failf("Error: resource handler for scheme '{}' is already registered", scheme);
  }
  if (builtin) registry.builtin.insert(scheme);
  registry.handlers.emplace(std::move(scheme), std::move(handler));
  return {};
}

ResourceRegistry register_builtin_resource_handlers() {
  ResourceRegistry registry;
  // Valid, distinct schemes: these registrations cannot fail.
  const std::pair<const char*, ReadFunction> builtins[] = {{"artifact", read_artifact_resource},
                                                           {"rule", read_rule_resource},
                                                           {"skill", read_skill_resource},
                                                           {"session", read_session_resource}};
  for (const auto& [scheme, read] : builtins) {
    (void)register_resource_handler(registry, std::make_shared<BuiltinHandler>(scheme, read), true);
  }
  return registry;
}

}  // namespace vesk::resources
