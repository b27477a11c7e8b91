// The sandboxed program refuses to go on when the sandbox does not hold the mounts its
// launcher asked for: the launcher runs the real program through a bwrap that changes
// what it was asked (as a link flipped by another run's command at the right instant
// can): a directory outside bound at its own path, a read-only bind left out, made
// writable, or of something else.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/sandbox.h"
#include "core/sandbox/sandbox.h"
#include "core/sandbox/sandbox_backend.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Passes the probe on, and otherwise runs the real bwrap with the vector changed as
// PLANT says: the read-only bind of TARGET left out ("drop"), made writable
// ("writable"), or of OTHER ("other"); or OUTSIDE bound writable at its own place before
// the namespaces are named ("extra").
constexpr const char* kChangingBwrap = R"(#!/bin/bash
[ "$1" = --version ] && exec /usr/bin/bwrap --version
args=("$@"); out=()
for ((i = 0; i < ${#args[@]}; i++)); do
  a=${args[i]}
  if [[ $a == --ro-bind-fd && ${args[i+2]} == "$TARGET" ]]; then
    case $PLANT in
      drop) i=$((i + 2)); continue ;;
      writable) out+=(--bind-fd "${args[i+1]}" "$TARGET"); i=$((i + 2)); continue ;;
      other) out+=(--ro-bind "$OTHER" "$TARGET"); i=$((i + 2)); continue ;;
    esac
  fi
  if [[ $a == --unshare-pid && $PLANT == extra ]]; then out+=(--bind "$OUTSIDE" "$OUTSIDE"); fi
  out+=("$a")
done
exec /usr/bin/bwrap "${out[@]}"
)";

class SandboxMountCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/bwrap here";
    root_ = fs::canonical(tmp_.path());
    for (const char* d : {"bin", "home", "vesk", "work", "outside"}) {
      fs::create_directories(root_ / d);
    }
    test_support::write_file(root_ / "work/.veskrc", "");
    test_support::write_file(root_ / "other", "");
    const fs::path backend = root_ / "bin/bwrap";
    test_support::write_file(backend, kChangingBwrap);
    fs::permissions(backend, fs::perms::owner_all);
    if (auto ok = check_backend(backend.string(), {}); !ok) {
      GTEST_SKIP() << "the temporary directory does not pass for a backend's: "
                   << ok.error().message();
    }
  }

  struct Outcome {
    int status = -1;
    std::string errors;
  };

  // Runs `vesk --list-sessions` sandboxed through the changing bwrap, planting `plant`.
  Outcome run(const std::string& plant) {
    const fs::path errors = root_ / "errors";
    const pid_t launcher = ::fork();
    if (launcher == 0) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || null < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        ::_exit(102);
      }
      const std::string target = (root_ / "work/.veskrc").string();
      const std::string other = (root_ / "other").string();
      const std::string outside = (root_ / "outside").string();
      const std::string home = (root_ / "home").string();
      const std::string vesk_home = (root_ / "vesk").string();
      for (auto [name, value] : {std::pair{"PLANT", plant.c_str()}, {"TARGET", target.c_str()},
                                 {"OTHER", other.c_str()}, {"OUTSIDE", outside.c_str()},
                                 {"HOME", home.c_str()}, {"VESK_HOME", vesk_home.c_str()}}) {
        if (::setenv(name, value, 1) != 0) ::_exit(103);
      }
      mark_sandboxed();
      if (::chdir((root_ / "work").c_str()) != 0) ::_exit(101);
      SandboxHost host = SandboxHost::from_process();
      host.program = VESK_BINARY;
      host.backend_dirs = {(root_ / "bin").string()};
      host.settings_files = {target};
      config::SandboxConfig c;
      c.backend = "bwrap";
      auto r = run_in_sandbox(c, std::move(host), Args{"--list-sessions"});
      if (!r) std::fprintf(stderr, "launcher: %s\n", r.error().message().c_str());
      ::_exit(r ? *r : 100);
    }
    Outcome out;
    out.status =
        test_support::exit_code(test_support::wait_for_child(launcher, "the sandboxed run"));
    out.errors = test_support::read_file(errors);
    return out;
  }

  test_support::TempDir tmp_;
  fs::path root_;
};

TEST_F(SandboxMountCheckTest, TheProgramRefusesASandboxThatDoesNotHoldTheMountsAskedFor) {
  const Outcome asked = run("");
  EXPECT_EQ(asked.status, 0) << asked.errors;
  EXPECT_EQ(asked.errors.find("not the ones asked for"), std::string::npos) << asked.errors;

  const std::string target = (root_ / "work/.veskrc").string();
  struct Case {
    std::string plant;
    std::string why;
  };
  const Case cases[] = {
      {"extra", (root_ / "outside").string() + " holds a mount that was not asked for"},
      {"drop", "nothing is mounted at " + target},
      {"writable", target + " is writable, though it was to be read-only"},
      {"other", target + " does not show what was bound there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    const Outcome o = run(c.plant);
    EXPECT_EQ(o.status, 1) << o.errors;
    EXPECT_NE(o.errors.find("the sandbox's mounts are not the ones asked for: " + c.why),
              std::string::npos)
        << o.errors;
  }
}

}  // namespace
}  // namespace vesk::sandbox
