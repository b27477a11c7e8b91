/*
 * The old value is copied before the change, and the destructor runs it through the same helper,
 * so a variable that was absent is unset again, not left empty.
 */
#include "tests/support/scoped_env.h"

#include <stdlib.h>

#include <cstdlib>
#include <utility>

namespace vesk::test_support {

namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  set_or_unset(name_, value);
}

ScopedEnv::~ScopedEnv() { set_or_unset(name_, saved_); }

}  // namespace vesk::test_support
