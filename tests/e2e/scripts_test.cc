// Runs the scripts a newcomer starts with: scripts/install-deps against stand-ins for
// dpkg-query and apt-get.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::write_file;

void write_program(const fs::path& path, std::string_view text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string path_with(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// dpkg-query reports each package it is asked about as installed, except those the
// test lists in "known" ("unknown" for one that dpkg does not know, which it complains
// about as the real one does); each call leaves a line in a log. apt-get logs its
// arguments; sudo runs its command (the script uses it when not run as root).
class InstallDepsTest : public ::testing::Test {
 protected:
  InstallDepsTest() {
    write_program(bin_ / "dpkg-query",
                  "#!/bin/sh\n"
                  "echo call >> \"$FAKE_DIR/dpkg-calls\"\n"
                  "status=0\n"
                  "for p in \"$@\"; do\n"
                  "  case \"$p\" in -*) continue ;; esac\n"
                  "  if grep -qx \"$p unknown\" \"$FAKE_DIR/known\"; then\n"
                  "    echo \"dpkg-query: no packages found matching $p\" >&2; status=1\n"
                  "  elif ! grep \"^$p \" \"$FAKE_DIR/known\"; then\n"
                  "    echo \"$p install ok installed\"\n"
                  "  fi\n"
                  "done\n"
                  "exit $status\n");
    write_program(bin_ / "apt-get", "#!/bin/sh\necho \"$*\" >> \"$FAKE_DIR/apt-calls\"\n");
    write_program(bin_ / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    write_file(fake_ / "known", "");
  }

  test_support::ProgramResult run() {
    return run_program({(fs::path(VESK_SOURCE_DIR) / "scripts/install-deps").string()},
                       {{"PATH", path_with(bin_)}, {"FAKE_DIR", fake_.string()}});
  }

  test_support::TempDir dir_{"vesk-e2e-install-deps"};
  fs::path fake_ = dir_.path();
  fs::path bin_ = dir_.path() / "bin";
};

TEST_F(InstallDepsTest, OneQueryFindsEveryPackageThatIsNotInstalled) {
  write_file(fake_ / "known",
             "cmake deinstall ok config-files\n"  // removed, its configuration kept
             "ripgrep unknown\n"
             // Known for two architectures, installed for one.
             "git deinstall ok config-files\n"
             "git install ok installed\n");
  const auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // standard output belongs to the program started after it
  EXPECT_EQ(r.err, "Installing: cmake ripgrep\n");
  EXPECT_EQ(read_file(fake_ / "dpkg-calls"), "call\n");
  EXPECT_EQ(read_file(fake_ / "apt-calls"),
            "update -qq\ninstall -y -qq --no-install-recommends cmake ripgrep\n");
}

TEST_F(InstallDepsTest, NothingIsInstalledWhenEverythingIsThere) {
  const auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(fake_ / "dpkg-calls"), "call\n");
  EXPECT_FALSE(fs::exists(fake_ / "apt-calls"));
}

}  // namespace
}  // namespace vesk
