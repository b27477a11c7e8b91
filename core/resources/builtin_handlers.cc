/*
 * Puts the built-in resource schemes behind the registry's handler interface. A table pairs each
 * scheme with a read function, and one small class wraps each pair as a handler that passes its
 * request and context straight on. Handlers keep no state between reads, so what a read returns is
 * up to the function it calls.
 */
#include "core/resources/builtin_handlers.h"

#include <memory>
#include <string>
#include <utility>

#include "core/resources/router.h"
#include "core/resources/session_view.h"
#include "core/resources/skill.h"

namespace vesk::resources {
namespace {

using ReadFunction = Result<tools::ResourceContent> (*)(const tools::ResourceRequest&,
                                                        const tools::ToolContext&);

// A built-in handler: a fixed scheme served by one read function.
class BuiltinHandler final : public tools::ResourceHandler {
 public:
  BuiltinHandler(std::string scheme, ReadFunction read) : scheme_(std::move(scheme)), read_(read) {}
  std::string scheme() const override { return scheme_; }
  Result<tools::ResourceContent> read(const tools::ResourceRequest& request,
                                      const tools::ToolContext& ctx) const override {
    return read_(request, ctx);
  }

 private:
  std::string scheme_;
  // A plain function pointer, so it can carry no data of its own; it is called without a null
  // check, so each table row must name a function.
  ReadFunction read_;
};

}  // namespace

tools::ResourceRegistry register_builtin_resource_handlers() {
  tools::ResourceRegistry registry;
  // Valid, distinct schemes: these registrations cannot fail.
  const std::pair<const char*, ReadFunction> builtins[] = {{"artifact", read_artifact_resource},
                                                           {"rule", read_rule_resource},
                                                           {"skill", read_skill_resource},
                                                           {"session", read_session_resource}};
  // Each row gets its own handler object, registered in table order; a new built-in scheme needs
  // only another row.
  for (const auto& [scheme, read] : builtins) {
    (void)tools::register_resource_handler(registry, std::make_shared<BuiltinHandler>(scheme, read),
                                           true);
  }
  return registry;
}

}  // namespace vesk::resources
