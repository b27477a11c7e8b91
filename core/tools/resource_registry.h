// The session's resource registry: the handlers that serve resource URIs
// ("scheme://rest") to `Read` and `Grep`, looked up by their exact scheme. The tools
// read through this interface; the handlers themselves, the built-in ones among them
// (resources/builtin_handlers), are built on the tools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::tools {

struct ToolContext;

// A resource URI as `Read` passes it, with its parts: "scheme://authority//path"
// (the text after "://" splits at its first "//"; `path` is empty without one). The
// line selector and raw marker of the target come along; the handler may use them,
// `Read` cuts the selected lines out of the returned text itself.
struct ResourceRequest {
  std::string uri{};
  std::string scheme{};
  std::string authority{};
  std::string path{};
  std::optional<uint64_t> start_line{};
  std::optional<uint64_t> line_count{};
  bool raw = false;
};

struct ResourceContent {
  std::string uri{};
  std::string text{};
};

// Serves one scheme. Implementations are shared between sessions and threads.
class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  // The fixed scheme name this handler serves.
  virtual std::string scheme() const = 0;
  // The resource's text, or a model-facing error text beginning "Error: ". `ctx` is
  // the calling tool's context (the session's prompt inputs, artifact store, todo
  // store and directories). May run on several tool threads at once.
  virtual Result<ResourceContent> read(const ResourceRequest& request,
                                       const ToolContext& ctx) const = 0;
};

using ResourceHandlerRef = std::shared_ptr<const ResourceHandler>;

struct ResourceRegistry {
  std::map<std::string, ResourceHandlerRef, std::less<>> handlers;
  std::set<std::string, std::less<>> builtin;  // schemes registered as built-in

  // The handler of exactly `scheme`, or null.
  const ResourceHandler* find(std::string_view scheme) const;
};

// Not empty, a lowercase ASCII letter first, then lowercase letters, digits, "+",
// "-" or ".".
bool is_valid_resource_scheme(std::string_view scheme);

// Adds `handler` under its scheme. Errors, with the registry unchanged: "Error: invalid
// resource scheme: {}", "Error: resource handler for scheme '{}' is already
// registered".
Status register_resource_handler(ResourceRegistry& registry, ResourceHandlerRef handler,
                                 bool builtin);

}  // namespace vesk::tools
