// The launcher as a whole: the errors of a start without a backend, and the mounts as
// bwrap makes them.

#include "core/sandbox/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/tools/process.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_launch.h"
#include "core/sandbox/sandbox_prepare.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using Args = std::vector<std::string>;

// A path as one shell word.
template <class Path>
std::string q(const Path& path) {
  return test_support::shell_quote(path);
}

// Sets PATH for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(SandboxExecTest, ErrorsWithoutABackend) {
  TempDir empty;
  // Neither PATH nor anything but the backend directories is searched.
  test_support::write_file(empty.path() / "bwrap", "#!/bin/sh\n");
  fs::permissions(empty.path() / "bwrap", fs::perms::owner_all);
  ScopedPath path(empty.path().string());
  const Args backend_dirs = {(empty.path() / "none").string(), "/nonexistent"};
  const std::string dirs = backend_dirs[0] + " or /nonexistent";
  config::SandboxConfig c;
  c.enabled = true;
  struct Case {
    std::string backend;
    std::string error;
  };
  const Case cases[] = {
      {"nsjail", "nsjail binary not found in " + dirs},
      {"bwrap", "bwrap: bwrap binary not found in " + dirs},
      {"firejail", "no Linux sandbox backend available (tried nsjail, bwrap)"},
      {"", "no Linux sandbox backend available (tried nsjail, bwrap)"},
  };
  for (const Case& k : cases) {
    c.backend = k.backend;
    SandboxHost host = SandboxHost::from_process();
    host.backend_dirs = backend_dirs;
    auto r = run_in_sandbox(c, std::move(host), {});
    ASSERT_FALSE(r.has_value()) << k.backend;
    EXPECT_EQ(r.error().message(), k.error) << k.backend;
  }
  auto signals = LauncherSignals::block();
  ASSERT_TRUE(signals.has_value());
  auto r = run_backend("/nonexistent/vesk-no-such-program", Args{"x"}, {}, *signals);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec(/nonexistent/vesk-no-such-program) failed: No such file or directory");
}

// Runs `argv` to its end and returns its standard output.
std::string run(const Args& argv) {
  auto child = tools::start_child(argv, {});
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return {};
  auto r = tools::run_child_to_end(*child, 60s, {}, "bwrap");
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->outcome.exit_code, 0) << r->stderr_text;
  return r->stdout_text;
}

// bwrap needs unprivileged user namespaces, which many containers and some
// distributions switch off.
bool bwrap_works() {
  auto child = tools::start_child(Args{"bwrap", "--ro-bind", "/", "/", "true"}, {});
  if (!child) return false;
  auto r = tools::run_child_to_end(*child, 30s, {}, "bwrap");
  return r && r->outcome.exit_code == 0;
}

TEST(SandboxBwrapTest, MountsAndIsolationHoldInsideTheSandbox) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // The working directory lies inside the read-only home, as it usually does.
  for (const char* d : {"home/project/ro", "out"}) fs::create_directories(root / d);
  SandboxHost host = SandboxHost::from_process();
  host.cwd = (root / "home/project").string();
  const test_support::InDirectory in_cwd(host.cwd);
  host.home = (root / "home").string();
  host.vesk_home.reset();
  host.program = fs::canonical("/bin/sh").string();
  host.settings_files = {host.cwd + "/.veskrc"};
  const std::string store = (root / "home/.vesk/projects/p").string();
  host.store_dirs = {store};
  config::SandboxConfig c;
  c.read_dirs = {"ro"};
  c.write_dirs = {(root / "out").string()};
  c.allow_network = false;
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  // Bound by path: the child runner closes the descriptors bwrap would bind through.
  close_bind_descriptors(host);
  const std::string script =
      "pwd; "
      "touch " + q(host.cwd + "/w") + " && echo cwd-rw; "
      "touch " + q(root / "out/out-file") + " && echo out-rw; "
      "touch " + q(host.cwd + "/ro/x") + " 2>/dev/null || echo ro-ro; "
      "touch " + q(*host.home + "/x") + " 2>/dev/null || echo home-ro; "
      "touch " + q(*host.home + "/.vesk/x") + " 2>/dev/null || echo data-ro; "
      "touch " + q(store + "/x") + " && echo store-rw; "
      "cd " + q(root / "out") + "; "
      "echo x 2>/dev/null >> " + q(host.cwd + "/.veskrc") + " || echo rc-ro; "
      "find /run -mindepth 1 ! -type d 2>/dev/null; "
      "grep -c : /proc/net/dev; "
      "grep CapEff /proc/self/status; "
      "/bin/sh -c 'echo sh-ok'";
  std::string out = run(bwrap_arguments(c, host, Args{"-c", script}));
  // Of /run only the resolver configuration, when /etc/resolv.conf leads there.
  const std::string run_files =
      host.resolver_file && host.resolver_file->starts_with("/run/") ? *host.resolver_file + "\n"
                                                                     : "";
  // It starts in the working directory, whatever directories the settings name.
  EXPECT_EQ(out, host.cwd +
                     "\ncwd-rw\nout-rw\nro-ro\nhome-ro\ndata-ro\nstore-rw\nrc-ro\n" + run_files +
                     "1\nCapEff:\t0000000000000000\nsh-ok\n");
  EXPECT_TRUE(fs::exists(root / "home/project/w"));
  EXPECT_TRUE(fs::exists(root / "out/out-file"));
  EXPECT_EQ(test_support::read_file(root / "home/project/.veskrc"), "");
}

// A git directory as git takes one: "HEAD", "objects", "refs" and `config`.
void make_git_dir(const fs::path& dir, const std::string& config = "[core]\n") {
  for (const char* d : {"objects", "refs/heads", "hooks"}) fs::create_directories(dir / d);
  test_support::write_file(dir / "HEAD", "ref: refs/heads/main\n");
  test_support::write_file(dir / "config", config);
}

// The wall inside the sandbox: the git directories that exist when the run starts (the
// top one, one deep in the tree, a worktree's and the common directory its "commondir"
// leads to in a write directory) are read-only as a whole and cannot be moved aside;
// the rest of the tree stays writable.
TEST(SandboxBwrapTest, TheExistingGitDirectoriesAreReadOnlyInsideTheSandbox) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  make_git_dir(root / "work/.git");
  make_git_dir(root / "work/a/b/c/d/e/f/.git");
  make_git_dir(root / "store/main.git", "[core]\n\tbare = true\n");
  fs::create_directories(root / "store/main.git/worktrees/wt");
  test_support::write_file(root / "store/main.git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
  test_support::write_file(root / "store/main.git/worktrees/wt/commondir", "../..\n");
  test_support::write_file(root / "wt/.git", "gitdir: ../store/main.git/worktrees/wt\n");
  SandboxHost host = SandboxHost::from_process();
  host.cwd = (root / "work").string();
  const test_support::InDirectory in_cwd(host.cwd);
  host.home.reset();
  host.vesk_home = (root / "data").string();
  host.program = fs::canonical("/bin/sh").string();
  config::SandboxConfig c;
  c.write_dirs = {(root / "store").string(), (root / "wt").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  auto audit = hold_and_record(c, host);
  ASSERT_TRUE(audit.has_value()) << audit.error().message();
  EXPECT_EQ(audit->existing().repositories, 3u);
  // Bound by path: the child runner closes the descriptors bwrap would bind through.
  close_bind_descriptors(host);
  const std::string script =
      "cd " + q(root) + "; "
      "for f in work/.git/config work/.git/hooks/pre-commit work/a/b/c/d/e/f/.git/config "
      "store/main.git/config store/main.git/worktrees/wt/HEAD; do "
      "echo x 2>/dev/null >> $f && echo $f-rw || echo $f-ro; done; "
      "mv work/.git work/g 2>/dev/null || echo top-stays; "
      "touch work/a/b/plain && echo plain-rw";
  EXPECT_EQ(run(bwrap_arguments(c, host, Args{"-c", script})),
            "work/.git/config-ro\nwork/.git/hooks/pre-commit-ro\n"
            "work/a/b/c/d/e/f/.git/config-ro\nstore/main.git/config-ro\n"
            "store/main.git/worktrees/wt/HEAD-ro\ntop-stays\nplain-rw\n");
  EXPECT_EQ(test_support::read_file(root / "work/.git/config"), "[core]\n");
}

// Each file the launcher binds read-only that a later start reads or runs, with a second
// name (a hard link) in the working directory: the settings file, a skill and a registry
// note of the data home, an earlier session's file, the program and the backend program.
// Neither a write, a chmod nor a touch through that name reaches the file. One in a store
// directory (the image cache), which commands write, refuses the start naming it.
TEST(SandboxBwrapTest, EveryFileTheLauncherHoldsIsHeldUnderEachOfItsNames) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data", work = root / "work";
  const fs::path cache = data / ".vesk/cache/images";
  for (const fs::path& d : {data / "skills/s", data / "placeholders",
                            data / ".vesk/projects/p/s1", cache, work / "deep", root / "bin"}) {
    fs::create_directories(d);
  }
  const std::vector<std::pair<fs::path, std::string>> names = {
      {data / ".veskrc", "rc"},
      {data / "skills/s/SKILL.md", "deep/skill"},
      {data / "placeholders/note", "note"},
      {data / ".vesk/projects/p/s1/conversation.jsonl", "deep/session"},
      {root / "bin/sh", "sh"},
      {root / "bin/backend", "bw"},
  };
  for (const auto& [file, second] : names) {
    if (file.filename() == "sh") {
      fs::copy_file(fs::canonical("/bin/sh"), file);
    } else {
      test_support::write_file(file, "as the user left it\n");
    }
    fs::permissions(file, fs::perms(0755));
    fs::create_hard_link(file, work / second);
  }
  const auto prepared = [&] {
    SandboxHost host = SandboxHost::from_process();
    host.cwd = work.string();
    host.home.reset();
    host.vesk_home = data.string();
    host.real_vesk_home = data.string();
    host.program = (root / "bin/sh").string();
    host.backend = (root / "bin/backend").string();
    host.settings_files = {(data / ".veskrc").string(), (work / ".veskrc").string()};
    host.store_dirs = {cache.string()};
    return host;
  };
  const test_support::InDirectory in_cwd(work);
  config::SandboxConfig c;
  std::vector<struct stat> before;
  for (const auto& entry : names) ASSERT_EQ(::stat(entry.first.c_str(), &before.emplace_back()), 0);
  {
    SandboxHost host = prepared();
    ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
    auto audit = hold_and_record(c, host);
    ASSERT_TRUE(audit.has_value()) << audit.error().message();
    close_bind_descriptors(host);
    std::string script = "cd " + q(work) + "; for f in";
    for (const auto& entry : names) script += " " + entry.second;
    script +=
        "; do (echo x >> $f) 2>/dev/null && echo $f-written; chmod 4755 $f 2>/dev/null && "
        "echo $f-chmod; touch -d @1000000000 $f 2>/dev/null && echo $f-touched; done; "
        "echo end";
    EXPECT_EQ(run(bwrap_arguments(c, host, Args{"-c", script})), "end\n");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    struct stat now {};
    ASSERT_EQ(::stat(names[i].first.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, before[i].st_size);
    EXPECT_EQ(now.st_mode, before[i].st_mode);
    EXPECT_EQ(now.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
  }
  // A second name where commands write and no bind can hold it.
  fs::create_hard_link(data / "skills/s/SKILL.md", cache / "x.png");
  SandboxHost host = prepared();
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  auto refused = hold_and_record(c, host);
  close_bind_descriptors(host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("has another name, " + (cache / "x.png").string()),
            std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace vesk::sandbox
