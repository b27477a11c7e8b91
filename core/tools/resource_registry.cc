/*
 * Keeps resource handlers in a map keyed by scheme, so a lookup is one exact, case-sensitive
 * search; registration validates the handler's own scheme name before it changes anything and then
 * shares ownership of the handler.
 */
#include "core/tools/resource_registry.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace vesk::tools {

const ResourceHandler* ResourceRegistry::find(std::string_view scheme) const {
  // The map's transparent comparator lets the view be searched without building a string.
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
  // The set takes its copy first, because the next line moves the name away.
  if (builtin) registry.builtin.insert(scheme);
  registry.handlers.emplace(std::move(scheme), std::move(handler));
  return {};
}

}  // namespace vesk::tools
