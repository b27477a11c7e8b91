// The main function of every test program. The tests run with a home directory of
// their own, fresh and empty, and without the settings of whoever runs them that would
// reach the commands and requests under test: Bash commands run in login shells, which
// would otherwise read (and wait on) that person's profile files; Python reads its
// module path and start-up options from the environment; the shell's exported options
// and proxies change what a command prints and where a request goes; and the program's
// own variables would override the settings a test gives it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// Whether the variable `name` is one the tests must not inherit.
bool inherited_setting(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "BASH_ENV", "ENV", "XDG_CONFIG_HOME", "SHELLOPTS", "BASHOPTS", "CDPATH", "GLOBIGNORE",
      "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
      "no_proxy", "NO_PROXY"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  // VESK_HOME is set for each test by the test runner; VESK_UPDATE_GOLDEN and
  // VESK_CRASH_SEED are switches of the tests themselves.
  if (name.starts_with("VESK_")) {
    return name != "VESK_HOME" && name != "VESK_UPDATE_GOLDEN" && name != "VESK_CRASH_SEED";
  }
  return name.starts_with("PYTHON") || name.starts_with("DEEPSEEK_");
}

}  // namespace

int main(int argc, char** argv) {
  std::string home = (vesk::test_support::temp_base() / "test-home-XXXXXX").string();
  if (mkdtemp(home.data()) == nullptr) {
    std::perror("cannot create the tests' home directory");
    return 1;
  }
  setenv("HOME", home.c_str(), 1);
  std::vector<std::string> drop;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (inherited_setting(name)) drop.emplace_back(name);
  }
  for (const std::string& name : drop) unsetenv(name.c_str());

  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
