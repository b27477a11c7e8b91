// A change to one environment variable of the test process, undone when the object goes.
#pragma once

#include <optional>
#include <string>

namespace vesk::test_support {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // Puts back the value the variable had before (or unsets it when it had none).
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vesk::test_support
