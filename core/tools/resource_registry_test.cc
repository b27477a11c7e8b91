/*
 * Checks the scheme grammar and the registry's bookkeeping. A small fake handler, named by its
 * constructor argument, is registered next to the built-in ones. The tests see that a refused
 * registration leaves the handler map at its size, and that an accepted one can be found and read.
 */
#include "core/tools/resource_registry.h"

#include <gtest/gtest.h>

#include "core/resources/builtin_handlers.h"
#include "core/tools/tool.h"

namespace vesk::tools {
namespace {

class Named final : public ResourceHandler {
 public:
  explicit Named(std::string scheme) : scheme_(std::move(scheme)) {}
  std::string scheme() const override { return scheme_; }
  Result<ResourceContent> read(const ResourceRequest& r, const ToolContext&) const override {
    return ResourceContent{r.uri, "text"};
  }

 private:
  std::string scheme_;
};

TEST(ResourceRegistryTest, SchemeNames) {
  for (const char* ok : {"a", "skill", "x+y", "web-2.0", "s3"}) {
    EXPECT_TRUE(is_valid_resource_scheme(ok)) << ok;
  }
  // The entries are refused for being empty, an uppercase letter, a leading digit or sign, an
  // underscore, a space, and bytes beyond ASCII.
  for (const char* bad : {"", "Skill", "1abc", "+a", "a_b", "a b", "é"}) {
    EXPECT_FALSE(is_valid_resource_scheme(bad)) << bad;
  }
}

TEST(ResourceRegistryTest, BuiltinsAndRegistrationRules) {
  ResourceRegistry registry = resources::register_builtin_resource_handlers();
  // Comparing the whole set also catches a built-in that was added without being listed here.
  EXPECT_EQ(registry.builtin,
            (std::set<std::string, std::less<>>{"artifact", "rule", "session", "skill"}));
  for (const char* scheme : {"artifact", "rule", "skill", "session"}) {
    ASSERT_NE(registry.find(scheme), nullptr) << scheme;
    EXPECT_EQ(registry.find(scheme)->scheme(), scheme);
  }

  const auto before = registry.handlers.size();
  auto dup = register_resource_handler(registry, std::make_shared<Named>("session"), false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "Error: resource handler for scheme 'session' is already registered");
  auto invalid = register_resource_handler(registry, std::make_shared<Named>("Bad"), false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Error: invalid resource scheme: Bad");
  EXPECT_EQ(registry.handlers.size(), before);

  ASSERT_TRUE(register_resource_handler(registry, std::make_shared<Named>("docs"), false));
  // Registered with the flag false, the handler serves reads without joining the built-in names.
  EXPECT_FALSE(registry.builtin.contains("docs"));
  EXPECT_EQ(registry.find("docs")->read({.uri = "docs://a"}, ToolContext{})->uri,
            "docs://a");
  // A mere prefix of a registered scheme must not match.
  EXPECT_EQ(registry.find("doc"), nullptr);
}

}  // namespace
}  // namespace vesk::tools
