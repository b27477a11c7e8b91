// The main function of every test program. The tests run with a home directory of
// their own, fresh and empty, and without the shell start-up variables of whoever runs
// them: Bash and Python commands run in login shells, which would otherwise read (and
// wait on) that person's profile files, and settings files would be looked up there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  std::error_code ec;
  std::string home = (std::filesystem::temp_directory_path(ec) / "test-home-XXXXXX").string();
  if (ec || mkdtemp(home.data()) == nullptr) {
    std::perror("cannot create the tests' home directory");
    return 1;
  }
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"BASH_ENV", "ENV", "XDG_CONFIG_HOME"}) unsetenv(name);

  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(home, ec);
  return status;
}
