#include "core/tools/sandbox.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/tools/process.h"
#include "tests/support/files.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {

void PrintTo(const SandboxMount& m, std::ostream* os) {
  *os << (m.writable ? "rw " : "ro ") << m.path;
}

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

// An example host: run from /srv on a merged-/usr system with a home whose data
// directory may be created (it lives in a temporary directory).
struct ExampleHost {
  TempDir tmp;
  SandboxHost host;
  std::string home;
  ExampleHost() {
    home = (tmp.path() / "home").string();
    host.cwd = "/srv";
    host.home = home;
    host.program = "/opt/vesk/bin/vesk";
    host.root_entries = {{"/bin", "usr/bin"}, {"/lib", "usr/lib"}, {"/lib64", std::nullopt}};
    host.settings_files = {home + "/.veskrc", "/srv/.veskrc"};
    host.store_dirs = {home + "/.vesk/projects/srv"};
    host.git_mounts = {{"/srv/.git", true}, {"/srv/.git/hooks", false}};
    host.inherited_fds = {5};
    host.resolver_file = "/run/systemd/resolve/stub-resolv.conf";
  }
};

config::SandboxConfig example_config() {
  config::SandboxConfig c;
  c.enabled = true;
  c.write_dirs = {"out"};
  c.read_dirs = {"out", "/data"};
  c.allow_network = false;
  return c;
}

TEST(SandboxArgsTest, NsjailVectorInFull) {
  ExampleHost h;
  Args args = {"-m", "pro", "task"};
  h.host.backend = "/usr/bin/nsjail";
  Args v = nsjail_arguments(example_config(), h.host, args);
  const std::string& home = h.home;
  Args expected = {"nsjail", "--mode", "execve", "--keep_env",
                   "--bindmount_ro", "/usr:/usr",
                   "--symlink", "usr/bin:/bin",
                   "--symlink", "usr/lib:/lib",
                   "--bindmount_ro", "/lib64:/lib64",
                   "--bindmount_ro", "/etc:/etc",
                   "--bindmount_ro",
                   "/run/systemd/resolve/stub-resolv.conf:/run/systemd/resolve/stub-resolv.conf",
                   "--tmpfs", "/tmp",
                   "--bindmount_ro", home + ":" + home,
                   "--bindmount", "/srv:/srv",
                   "--bindmount_ro", "/data:/data",
                   "--bindmount", "/srv/out:/srv/out",
                   "--bindmount_ro", home + "/.vesk:" + home + "/.vesk",
                   "--bindmount", home + "/.vesk/projects/srv:" + home + "/.vesk/projects/srv",
                   "--bindmount", "/srv/.git:/srv/.git",
                   "--bindmount_ro", "/srv/.git/hooks:/srv/.git/hooks",
                   "--bindmount_ro", home + "/.veskrc:" + home + "/.veskrc",
                   "--bindmount_ro", "/srv/.veskrc:/srv/.veskrc",
                   "--bindmount_ro", "/opt/vesk/bin/vesk:/opt/vesk/bin/vesk",
                   "--bindmount_ro", "/usr/bin/nsjail:/usr/bin/nsjail",
                   "--cwd", "/srv/out",
                   "--cgroup_mem_max", "1073741824",
                   "--cgroup_pids_max", "64",
                   "--time_limit", "600",
                   "--rlimit_as", "inf",
                   "--rlimit_cpu", "600",
                   "--rlimit_fsize", "inf",
                   "--rlimit_nofile", "max",
                   "--pass_fd", "5",
                   "--disable_proc",
                   "--iface_no_lo",
                   "--", "/opt/vesk/bin/vesk", "-m", "pro", "task"};
  EXPECT_EQ(v, expected);
}

TEST(SandboxArgsTest, BwrapVectorInFull) {
  ExampleHost h;
  h.host.tmpdir = "/var/tmp";
  Args args = {"task"};
  const std::string& home = h.home;
  Args expected = {"bwrap", "--dev", "/dev", "--ro-bind", "/dev/null", "/dev/console",
                   "--proc", "/proc", "--tmpfs", "/tmp",
                   "--ro-bind", "/usr", "/usr",
                   "--symlink", "usr/bin", "/bin",
                   "--symlink", "usr/lib", "/lib",
                   "--ro-bind", "/lib64", "/lib64",
                   "--ro-bind", "/etc", "/etc",
                   "--ro-bind", "/run/systemd/resolve/stub-resolv.conf",
                   "/run/systemd/resolve/stub-resolv.conf",
                   "--ro-bind", home, home,
                   "--bind", "/srv", "/srv",
                   "--ro-bind", "/data", "/data",
                   "--bind", "/srv/out", "/srv/out",
                   "--ro-bind", home + "/.vesk", home + "/.vesk",
                   "--bind", home + "/.vesk/projects/srv", home + "/.vesk/projects/srv",
                   "--bind", "/srv/.git", "/srv/.git",
                   "--ro-bind", "/srv/.git/hooks", "/srv/.git/hooks",
                   "--ro-bind", home + "/.veskrc", home + "/.veskrc",
                   "--ro-bind", "/srv/.veskrc", "/srv/.veskrc",
                   "--ro-bind", "/opt/vesk/bin/vesk", "/opt/vesk/bin/vesk",
                   "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                   "--cap-drop", "ALL", "--die-with-parent", "--as-pid-1",
                   "--setenv", "TMPDIR", "/tmp",
                   "--chdir", "/srv/out", "--", "/opt/vesk/bin/vesk", "task"};
  EXPECT_EQ(bwrap_arguments(example_config(), h.host, args), expected);
}

bool has_pair(const Args& v, std::string_view a, std::string_view b) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] == a && v[i + 1] == b) return true;
  }
  return false;
}

size_t count(const Args& v, std::string_view a) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), a));
}

TEST(SandboxArgsTest, HostAndSettingVariations) {
  TempDir tmp;
  SandboxHost host;
  host.cwd = "/srv";
  host.vesk_home = (tmp.path() / "data").string();
  host.program = "/opt/vesk";
  config::SandboxConfig c;  // defaults: no directories, network allowed

  // No directories: the start directory is the working directory; VESK_HOME is the
  // data home (read-only); without HOME there is no home bind.
  Args n = nsjail_arguments(c, host, {});
  EXPECT_TRUE(has_pair(n, "--cwd", "/srv"));
  EXPECT_TRUE(has_pair(n, "--bindmount_ro", host.vesk_home.value() + ":" + host.vesk_home.value()));
  EXPECT_EQ(count(n, "--bindmount_ro"), 4u);  // /usr, /etc, the data home, the program
  EXPECT_EQ(count(n, "--disable_clone_newnet"), 1u);
  EXPECT_EQ(count(n, "--iface_no_lo"), 0u);
  EXPECT_EQ(count(n, "--tmpfs"), 1u);
  EXPECT_EQ(count(n, "--pass_fd"), 0u);
  Args b = bwrap_arguments(c, host, {});
  EXPECT_TRUE(has_pair(b, "--chdir", "/srv"));
  EXPECT_EQ(count(b, "--unshare-net"), 0u);
  EXPECT_EQ(count(b, "--setenv"), 0u);

  // TMPDIR: "/tmp" adds no second tmpfs, another directory does (nsjail); bwrap points
  // TMPDIR at its /tmp instead.
  host.tmpdir = "/tmp";
  EXPECT_EQ(count(nsjail_arguments(c, host, {}), "--tmpfs"), 1u);
  EXPECT_EQ(count(bwrap_arguments(c, host, {}), "--setenv"), 0u);
  host.tmpdir = "/var/tmp";
  EXPECT_TRUE(has_pair(nsjail_arguments(c, host, {}), "--tmpfs", "/var/tmp"));
  EXPECT_FALSE(has_pair(bwrap_arguments(c, host, {}), "--tmpfs", "/var/tmp"));

  // Zero limits mean none; the working directory listed as a write directory is
  // bound once.
  c.max_memory_mb = 0;
  c.timeout_secs = 0;
  c.write_dirs = {"/srv"};
  n = nsjail_arguments(c, host, {});
  EXPECT_TRUE(has_pair(n, "--rlimit_as", "inf"));
  EXPECT_TRUE(has_pair(n, "--rlimit_cpu", "inf"));
  EXPECT_TRUE(has_pair(n, "--cgroup_mem_max", "0"));
  EXPECT_EQ(count(n, "/srv:/srv"), 1u);

  // Run from the root directory: nothing is bound over it.
  SandboxHost at_root = host;
  at_root.cwd = "/";
  EXPECT_EQ(count(bwrap_arguments(config::SandboxConfig{}, at_root, {}), "--bind"), 0u);

  // Only a read directory: it is the start directory.
  c.write_dirs.clear();
  c.read_dirs = {"docs"};
  EXPECT_TRUE(has_pair(bwrap_arguments(c, host, {}), "--chdir", "/srv/docs"));
}

TEST(SandboxArgsTest, TheHomeDirectoryStaysReadOnlyUnderAWritableParent) {
  using M = SandboxMount;
  SandboxHost host;
  host.home = "/home/u";
  host.vesk_home = "/var/vesk";
  host.settings_files = {"/var/vesk/.veskrc", "/home/.veskrc"};
  config::SandboxConfig c;
  // Started in /home (or /): the working directory's writable bind would cover the
  // home; the home goes read-only again, the project inside it writable again.
  host.cwd = "/home";
  c.write_dirs = {"/home/u/project/"};
  c.read_dirs = {"/home/u/docs"};
  EXPECT_EQ(sandbox_mounts(c, host),
            (std::vector<M>{{"/home/u", false},
                            {"/home", true},
                            {"/home/u/docs", false},
                            {"/home/u/project/", true},
                            {"/var/vesk", false},
                            {"/home/u", false},
                            {"/home/u/docs", false},
                            {"/home/u/project/", true},
                            {"/var/vesk/.veskrc", false},
                            {"/home/.veskrc", false}}));
  // Started in the home itself: it stays read-only as well.
  host.cwd = "/home/u";
  c = {};
  auto mounts = sandbox_mounts(c, host);
  ASSERT_GE(mounts.size(), 3u);
  EXPECT_EQ(mounts[1], (M{"/home/u", true}));
  EXPECT_EQ(mounts[3], (M{"/home/u", false}));
  // A project inside the home: no second home mount.
  host.cwd = "/home/u/project";
  mounts = sandbox_mounts(c, host);
  EXPECT_EQ(std::count(mounts.begin(), mounts.end(), M{"/home/u", false}), 1);
}

TEST(SandboxArgsTest, PreparingTheHostKeepsEverySettingsFileReadOnly) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"home", "work", "elsewhere"}) fs::create_directories(root / d);
  test_support::write_file(root / "home/.veskrc", "[generation]\n");
  SandboxHost host;
  host.cwd = (root / "work").string();
  host.home = (root / "home").string();
  host.vesk_home = (root / "data").string();
  const std::string user = (root / "data/.veskrc").string();        // missing, in the data home
  const std::string project = (root / "work/.veskrc").string();     // missing, in the work dir
  const std::string home_rc = (root / "home/.veskrc").string();     // present, read-only home
  const std::string home_missing = (root / "home/x/.veskrc").string();  // missing, read-only
  const std::string outside = (root / "elsewhere/.veskrc").string();  // not in the sandbox
  host.settings_files = {user, project, home_rc, home_missing, outside, project};
  ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
  EXPECT_TRUE(fs::is_directory(root / "data"));  // the data home is created
  // The missing ones a writable mount would let the program create exist now, empty;
  // the data home is read-only.
  EXPECT_EQ(host.settings_files, (Args{project, home_rc}));
  EXPECT_FALSE(fs::exists(user));
  EXPECT_EQ(test_support::read_file(project), "");
  EXPECT_EQ(test_support::read_file(home_rc), "[generation]\n");
  EXPECT_FALSE(fs::exists(home_missing));
  EXPECT_FALSE(fs::exists(outside));

  // A link (to a file kept with other dotfiles, here in the working directory) is bound
  // as the file it leads to.
  const fs::path kept = root / "work/dotfiles/veskrc";
  fs::create_directories(kept.parent_path());
  test_support::write_file(kept, "[generation]\n");
  fs::remove(user);
  fs::create_symlink(kept, user);
  host.settings_files = {user, home_rc};
  ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
  EXPECT_EQ(host.settings_files, (Args{kept.string(), home_rc}));

  // A dangling link in the place of one is not followed: the run is refused.
  fs::remove(project);
  fs::create_symlink(root / "elsewhere/target", project);
  host.settings_files = {project};
  auto refused = prepare_sandbox_host(config::SandboxConfig{}, host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot keep " + project + " read-only: File exists");
  EXPECT_FALSE(fs::exists(root / "elsewhere/target"));
}

TEST(SandboxArgsTest, PreparingTheHostRefusesDirectoriesThatLeadThroughALink) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"home", "work/real", "work/sub"}) fs::create_directories(root / d);
  fs::create_directory_symlink("../home", root / "work/build");  // shipped by a repository
  fs::create_directory_symlink(root / "work", root / "work/sub/up");
  SandboxHost host;
  host.cwd = (root / "work").string();
  host.home = (root / "home").string();
  host.vesk_home = (root / "data").string();
  struct Case {
    Args read_dirs, write_dirs;
    std::string refused;  // the directory named in the refusal; empty: admitted
  };
  const Case cases[] = {
      {{}, {"real", "missing", (root / "work/real/").string()}, ""},
      {{}, {"real", "build"}, host.cwd + "/build"},
      {{"build/"}, {}, host.cwd + "/build/"},
      {{}, {(root / "work/sub/up/real").string()}, (root / "work/sub/up/real").string()},
  };
  for (const Case& c : cases) {
    config::SandboxConfig config;
    config.read_dirs = c.read_dirs;
    config.write_dirs = c.write_dirs;
    SandboxHost h = host;
    auto ready = prepare_sandbox_host(config, h);
    if (c.refused.empty()) {
      EXPECT_TRUE(ready.has_value()) << ready.error().message();
      continue;
    }
    ASSERT_FALSE(ready.has_value()) << c.refused;
    EXPECT_TRUE(ready.error().message().starts_with("the sandbox directory " + c.refused +
                                                    " leads through a link to "))
        << ready.error().message();
  }
}

std::vector<SandboxMount> in_any_order(std::vector<SandboxMount> mounts) {
  std::sort(mounts.begin(), mounts.end(), [](const SandboxMount& a, const SandboxMount& b) {
    return std::tie(a.path, a.writable) < std::tie(b.path, b.writable);
  });
  return mounts;
}

// A mount covers those before it: each must come after every mount above it.
void expect_parents_first(const std::vector<SandboxMount>& mounts) {
  for (size_t i = 0; i < mounts.size(); ++i) {
    for (size_t j = i + 1; j < mounts.size(); ++j) {
      EXPECT_FALSE(mounts[j].path != mounts[i].path &&
                   mounts[i].path.starts_with(mounts[j].path + "/"))
          << mounts[j].path << " comes after " << mounts[i].path;
    }
  }
}

TEST(SandboxArgsTest, PreparingTheHostFindsTheRepositoriesAndStoreDirectories) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // A repository in the working directory (its hooks missing); a linked worktree as
  // write directory, whose hooks and configuration are those of a repository in the
  // data directory "origin"; and one around the read-only home.
  for (const char* d : {"user/.git", "user/proj/.git", "origin/.git/worktrees/wt", "wt",
                        "data/real", "user/proj/sub", "user/other"}) {
    fs::create_directories(root / d);
  }
  test_support::write_file(root / "user/proj/.git/config", "[core]\n");
  test_support::write_file(root / "origin/.git/config", "[core]\n");
  test_support::write_file(root / "wt/.git", "gitdir: ../origin/.git/worktrees/wt\n");
  test_support::write_file(root / "origin/.git/worktrees/wt/commondir", "../..\n");
  fs::create_directory_symlink(root / "data/real", root / "data-link");
  SandboxHost host;
  host.cwd = (root / "user/proj").string();
  host.home = (root / "user").string();
  host.vesk_home = (root / "data-link").string();  // the user keeps the data home elsewhere
  const std::string store = (root / "data-link/.vesk/projects/p").string();
  host.store_dirs = {store};
  config::SandboxConfig c;
  c.write_dirs = {(root / "wt").string(), (root / "origin").string(), "sub",
                  (root / "user/other").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  // The worktree's ".git" file and its git directory's "commondir" stay as they are;
  // the directories down to that git directory cannot be moved aside.
  const std::string work_git = (root / "user/proj/.git").string();
  const std::string origin_git = (root / "origin/.git").string();
  EXPECT_EQ(in_any_order(host.git_mounts),
            in_any_order({{work_git, true},
                          {work_git + "/hooks", false},
                          {work_git + "/config", false},
                          {work_git + "/commondir", false},
                          {work_git + "/config.worktree", false},
                          {(root / "wt/.git").string(), false},
                          {origin_git, true},
                          {origin_git + "/worktrees", true},
                          {origin_git + "/worktrees/wt", true},
                          {origin_git + "/worktrees/wt/commondir", false},
                          {origin_git + "/worktrees/wt/config.worktree", false},
                          {origin_git + "/hooks", false},
                          {origin_git + "/config", false},
                          {origin_git + "/commondir", false},
                          {origin_git + "/config.worktree", false}}));
  expect_parents_first(host.git_mounts);
  EXPECT_TRUE(fs::is_directory(work_git + "/hooks"));
  EXPECT_FALSE(fs::exists(root / "user/.git/hooks"));  // "other"'s, read-only anyway
  EXPECT_TRUE(fs::is_directory(root / "data/real/.vesk/projects/p"));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);

  // A store directory that leads through a link below the data home is refused.
  fs::create_directories(root / "data/real/.vesk/projects");
  fs::create_directory_symlink(root / "user", root / "data/real/.vesk/projects/q");
  host.store_dirs = {(root / "data-link/.vesk/projects/q").string()};
  auto refused = prepare_sandbox_host(c, host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the sandbox directory " + host.store_dirs[0] +
                                           " leads through a link to " + (root / "user").string());
}

TEST(SandboxArgsTest, AGitDirectoryHoldingAReadOnlyMountIsNotBoundWritable) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // A write directory whose directory "g" holds the home, and a ".git" file naming "g":
  // binding that writable over itself would undo the read-only home inside it.
  fs::create_directories(root / "top/g/user");
  fs::create_directories(root / "work");
  test_support::write_file(root / "work/.git", "gitdir: " + (root / "top/g").string() + "\n");
  SandboxHost host;
  host.cwd = (root / "work").string();
  host.home = (root / "top/g/user").string();
  config::SandboxConfig c;
  c.write_dirs = {(root / "top").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  for (const SandboxMount& m : host.git_mounts) {
    EXPECT_FALSE(m.writable) << m.path;
  }
  EXPECT_FALSE(fs::exists(root / "top/g/hooks"));
}

// What stays read-only of a repository in the working directory "work" (and the write
// directory "shared"), by the layout of its ".git"; paths relative to the test root.
TEST(SandboxArgsTest, TheFilesThatLeadGitElsewhereStayReadOnly) {
  using M = SandboxMount;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> dirs;
    Args expected;  // "rw path" or "ro path"
    Args write_dirs = {"shared"};
    std::vector<std::pair<std::string, std::string>> links = {};  // path, target
  };
  const Args only_the_file = {"ro work/.git"};
  const Case cases[] = {
      // An absolute "commondir"; a relative one, taken from the git directory, is that
      // of the linked worktree in the test before.
      {"a main git directory whose commondir names another",
       {{"work/.git/commondir", "@/shared/.git\n"}, {"shared/.git/config", ""}},
       {},
       {"rw work/.git", "ro work/.git/commondir", "ro work/.git/config.worktree", "rw shared/.git",
        "ro shared/.git/hooks", "ro shared/.git/config"}},
      {"a commondir naming nothing, and a worktree configuration",
       {{"work/.git/commondir", "../missing\n"}, {"work/.git/config.worktree", ""}},
       {},
       {"rw work/.git", "ro work/.git/commondir", "ro work/.git/config.worktree",
        "ro work/.git/hooks"}},
      {"a .git file naming a git directory in the tree",
       {{"work/.git", "gitdir: .gitdata\n"}, {"work/.gitdata/config", ""}},
       {},
       {"ro work/.git", "rw work/.gitdata", "ro work/.gitdata/hooks", "ro work/.gitdata/config"}},
      {"a .git file naming one outside the sandbox",
       {{"work/.git", "gitdir: ../elsewhere\n"}}, {"elsewhere"}, only_the_file},
      {"an empty gitdir", {{"work/.git", "gitdir:"}}, {}, only_the_file},
      {"an empty gitdir and a space", {{"work/.git", "gitdir: \n"}}, {}, only_the_file},
      {"the working tree as gitdir", {{"work/.git", "gitdir: .\n"}}, {}, only_the_file},
      {"a directory above it as gitdir", {{"work/.git", "gitdir: ../\n"}}, {}, only_the_file},
      // Git takes the whole file, less the line ends at its end, up to a NUL.
      {"a gitdir with a trailing space and one with a line end inside",
       {{"work/.git", std::string("gitdir: g \0x\r\n", 14)}, {"shared/.git", "gitdir: g\nh\n"}},
       {"work/g ", "shared/g", "shared/g\nh"},
       {"ro work/.git", "rw work/g ", "ro work/g /hooks", "ro shared/.git", "rw shared/g\nh",
        "ro shared/g\nh/hooks"}},
      // A bare repository has no ".git": git takes the directory itself.
      {"a bare repository as write directory",
       {{"shared/HEAD", "ref: refs/heads/main\n"}, {"shared/config", ""}},
       {"shared/objects", "shared/refs"},
       {"ro shared/hooks", "ro shared/config"}},
      {"a directory that only looks like one",
       {{"shared/HEAD", "main\n"}},
       {"shared/objects", "shared/refs"},
       {}},
      {"no gitdir line", {{"work/.git", "ref: x\n"}}, {}, only_the_file},
      {"an empty .git file", {{"work/.git", ""}}, {}, only_the_file},
      {"submodules, nested and with a slash in the name",
       {{"work/.git/modules/a/HEAD", ""},
        {"work/.git/modules/a/config", ""},
        {"work/.git/modules/a/modules/c/HEAD", ""},
        {"work/.git/modules/lib/b/HEAD", ""}},
       {"work/.git/modules/lib/b/hooks", "work/.git/modules/notes"},
       {"rw work/.git",
        "ro work/.git/hooks",
        "rw work/.git/modules",
        "rw work/.git/modules/a",
        "ro work/.git/modules/a/hooks",
        "ro work/.git/modules/a/config",
        "rw work/.git/modules/a/modules",
        "rw work/.git/modules/a/modules/c",
        "ro work/.git/modules/a/modules/c/hooks",
        "rw work/.git/modules/lib",
        "rw work/.git/modules/lib/b",
        "ro work/.git/modules/lib/b/hooks"}},
      {"a working tree inside a write directory bound after it",
       {},
       {"work/.git"},
       {"rw work", "rw work/.git", "ro work/.git/hooks"},
       {""}},
  };
  for (const Case& k : cases) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "work");
    fs::create_directories(root / "shared");
    for (const std::string& d : k.dirs) fs::create_directories(root / d);
    for (const auto& [path, target] : k.links) fs::create_symlink(target, root / path);
    for (const auto& [path, content] : k.files) {
      std::string text = content;
      if (text.starts_with("@")) text = root.string() + text.substr(1);
      test_support::write_file(root / path, text);
    }
    SandboxHost host;
    host.cwd = (root / "work").string();
    config::SandboxConfig c;
    for (const std::string& d : k.write_dirs) {
      c.write_dirs.push_back((root / d).string());
    }
    ASSERT_TRUE(prepare_sandbox_host(c, host).has_value()) << k.name;
    std::vector<M> expected;
    auto expect = [&](const std::string& path, bool writable) {
      const M m{(root / path).string(), writable};
      if (std::find(expected.begin(), expected.end(), m) == expected.end()) expected.push_back(m);
    };
    for (const std::string& m : k.expected) {
      expect(m.substr(3), m.starts_with("rw"));
      // Each git directory whose hooks are kept keeps its "commondir" and
      // "config.worktree" too, made when missing.
      if (m.ends_with("/hooks")) {
        const std::string git_dir = m.substr(3, m.size() - 3 - 6);
        expect(git_dir + "/commondir", false);
        expect(git_dir + "/config.worktree", false);
      }
    }
    EXPECT_EQ(in_any_order(host.git_mounts), in_any_order(expected)) << k.name;
    for (const Placeholder& p : host.placeholders) {
      EXPECT_EQ(test_support::read_file(p.path), p.content) << k.name;
      EXPECT_EQ(p.content, p.path.ends_with("/commondir") ? ".\n" : "") << p.path;
    }
    expect_parents_first(host.git_mounts);
    EXPECT_FALSE(fs::exists(root / "work/hooks")) << k.name;  // nothing made in the tree
    EXPECT_TRUE(host.warnings.empty()) << k.name;
  }
}

// Every directory down to a git directory is bound over itself, and the backend's
// start-up grows fast with their number: one lying deeper than 64 directories below
// its writable directory ends the start-up rather than stall it or go unprotected.
TEST(SandboxArgsTest, AGitDirectoryTooDeepToKeepEndsTheStartUp) {
  for (const int depth : {64, 65}) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::path git_dir = root / "work";
    for (int i = 0; i < depth; ++i) git_dir /= "d";
    fs::create_directories(git_dir);
    test_support::write_file(root / "work/.git", "gitdir: " + git_dir.string() + "\n");
    SandboxHost host;
    host.cwd = (root / "work").string();
    auto ready = prepare_sandbox_host(config::SandboxConfig{}, host);
    if (depth == 64) {
      ASSERT_TRUE(ready.has_value()) << ready.error().message();
      EXPECT_EQ(host.git_mounts.size(), 1u + 64 + 3)
          << "the .git file, the chain, the commondir, config.worktree and hooks";
      continue;
    }
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().message(), "cannot keep the git directory " + git_dir.string() +
                                           " read-only: it lies more than 64 directories "
                                           "below its writable directory");
  }
}

// Past 32 submodules the others are named in a warning, and their hooks not bound.
TEST(SandboxArgsTest, SubmodulesPastTheCapAreNamed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (int i = 0; i < 34; ++i) {
    // The last name would write to the terminal and open a line of its own.
    const std::string name = fmt::format("m{:02}{}", i, i == 33 ? "\x1b]0;t\x07\n!" : "");
    test_support::write_file(root / "work/.git/modules" / name / "HEAD", "");
  }
  SandboxHost host;
  host.cwd = (root / "work").string();
  ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
  const std::string modules = (root / "work/.git/modules/").string();
  EXPECT_EQ(host.warnings,
            (Args{"sandbox: the hooks and configuration of these submodules stay writable "
                  "(at most 32 are kept read-only): " +
                  modules + "m32, " + modules + "m33 !"}));
  const auto bound = [&](int i) {
    return std::count(host.git_mounts.begin(), host.git_mounts.end(),
                      SandboxMount{modules + fmt::format("m{:02}/hooks", i), false});
  };
  EXPECT_EQ(bound(0), 1);
  EXPECT_EQ(bound(31), 1);
  EXPECT_EQ(bound(32), 0);
}

// The read-only data home and the session store's directories (in the home base
// directory's ".vesk") follow the rules by which the program finds its home inside.
TEST(SandboxArgsTest, TheDataHomeHoldsTheStoreTheProgramUses) {
  using Var = std::optional<std::string>;
  struct Case {
    Var vesk_home, home;
    Args write_dirs;
    std::string base, data_home;
  };
  const Case cases[] = {
      {std::nullopt, "/home/u", {}, "/home/u", "/home/u/.vesk"},
      {"/var/v", "/home/u", {}, "/var/v", "/var/v"},
      {"/var/v/", std::nullopt, {"/w"}, "/var/v", "/var/v"},
      // Neither set, or set empty: the home is where the program starts; an empty
      // VESK_HOME counts as unset.
      {std::nullopt, std::nullopt, {}, "/srv/p", "/srv/p/.vesk"},
      {std::nullopt, "", {}, "/srv/p", "/srv/p/.vesk"},
      {"", "", {"/w"}, "/w", "/w/.vesk"},
      {"", "/home/u", {}, "/home/u", "/home/u/.vesk"},
      {"", "/home/u", {"/w"}, "/home/u", "/home/u/.vesk"},
      // A relative one is taken from the start directory.
      {"v", std::nullopt, {"/w"}, "/w/v", "/w/v"},
      // Not valid UTF-8: the program takes HOME.
      {"/var/\xff", "/home/u", {}, "/home/u", "/home/u/.vesk"},
      // VESK_HOME holding the working or a write directory: only its ".vesk".
      {"/srv", std::nullopt, {}, "/srv", "/srv/.vesk"},
      {"/", std::nullopt, {}, "/", "/.vesk"},
      {"/w", std::nullopt, {"/w/out"}, "/w", "/w/.vesk"},
  };
  for (const Case& k : cases) {
    SandboxHost host;
    host.cwd = "/srv/p";
    host.vesk_home = k.vesk_home;
    host.home = k.home;
    config::SandboxConfig c;
    c.write_dirs = k.write_dirs;
    const std::string label = k.vesk_home.value_or("-") + " " + k.home.value_or("-");
    EXPECT_EQ(sandbox_home_base(c, host), k.base) << label;
    EXPECT_EQ(sandbox_data_home(c, host), k.data_home) << label;
  }
}

TEST(SandboxArgsTest, RootEntriesAreReadFromTheHost) {
  for (const RootEntry& e : SandboxHost::from_process().root_entries) {
    if (e.link) {
      EXPECT_EQ(fs::read_symlink(e.path).string(), *e.link) << e.path;
    } else {
      EXPECT_TRUE(fs::is_directory(e.path)) << e.path;
    }
  }
  const auto entries = SandboxHost::from_process().root_entries;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const RootEntry& e) { return e.path == "/bin"; }));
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
  SandboxHost host = SandboxHost::from_process();
  host.backend_dirs = {(empty.path() / "none").string(), "/nonexistent"};
  const std::string dirs = host.backend_dirs[0] + " or /nonexistent";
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
    auto r = run_in_sandbox(c, host, {});
    ASSERT_FALSE(r.has_value()) << k.backend;
    EXPECT_EQ(r.error().message(), k.error) << k.backend;
  }
  auto r = run_backend("/nonexistent/vesk-no-such-program", Args{"x"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec(/nonexistent/vesk-no-such-program) failed: No such file or directory");
}

TEST(SandboxExecTest, TheBackendIsTakenFromTheFixedDirectoriesInOrderAndChecked) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"a", "b", "work/bin"}) fs::create_directories(root / d);
  for (const char* f : {"b/bwrap", "a/bwrap.link-target", "work/bin/bwrap"}) {
    test_support::write_file(root / f, "#!/bin/sh\n");
  }
  fs::create_symlink(root / "a/bwrap.link-target", root / "a/bwrap");
  // The first directory holding it wins, resolved through links.
  auto found = find_backend("bwrap", Args{(root / "none").string(), (root / "a").string(),
                                          (root / "b").string()});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (root / "a/bwrap.link-target").string());

  const std::vector<SandboxMount> mounts = {{(root / "work").string(), true}};
  EXPECT_TRUE(check_backend((root / "b/bwrap").string(), mounts).has_value());
  auto under_writable = check_backend((root / "work/bin/bwrap").string(), mounts);
  ASSERT_FALSE(under_writable.has_value());
  EXPECT_EQ(under_writable.error().message(),
            "the sandbox program " + (root / "work/bin/bwrap").string() + " lies in " +
                (root / "work").string() + ", which the sandbox makes writable");
  // A directory on the way that others may write: one without the sticky bit, and
  // one with it, which keeps others from replacing what they do not own.
  fs::permissions(root / "b", fs::perms::others_write | fs::perms::group_write,
                  fs::perm_options::add);
  auto shared = check_backend((root / "b/bwrap").string(), mounts);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message(), "the sandbox program " + (root / "b/bwrap").string() +
                                          " could be replaced by another user: " +
                                          (root / "b").string() + " is writable by others");
  fs::permissions(root / "b", fs::perms::sticky_bit, fs::perm_options::add);
  EXPECT_TRUE(check_backend((root / "b/bwrap").string(), mounts).has_value());
  fs::permissions(root / "b/bwrap", fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(check_backend((root / "b/bwrap").string(), mounts).has_value());
  EXPECT_TRUE(check_backend("/usr/bin/bwrap", mounts).has_value() || !fs::exists("/usr/bin/bwrap"));
}

// Runs `argv` to its end and returns its standard output.
std::string run(const Args& argv) {
  auto child = start_child(argv, {});
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return {};
  auto r = run_child_to_end(*child, 60s, {}, "bwrap");
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->outcome.exit_code, 0) << r->stderr_text;
  return r->stdout_text;
}

// bwrap needs unprivileged user namespaces, which many containers and some
// distributions switch off.
bool bwrap_works() {
  auto child = start_child(Args{"bwrap", "--ro-bind", "/", "/", "true"}, {});
  if (!child) return false;
  auto r = run_child_to_end(*child, 30s, {}, "bwrap");
  return r && r->outcome.exit_code == 0;
}

TEST(SandboxBwrapTest, MountsAndIsolationHoldInsideTheSandbox) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // The working directory lies inside the read-only home, as it usually does.
  for (const char* d : {"home/project/ro", "home/project/.git", "out"}) {
    fs::create_directories(root / d);
  }
  test_support::write_file(root / "home/project/.git/config", "[core]\n");
  SandboxHost host = SandboxHost::from_process();
  host.cwd = (root / "home/project").string();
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
  const std::string script =
      "pwd; "
      "touch " + q(host.cwd + "/w") + " && echo cwd-rw; "
      "touch out-file && echo out-rw; "
      "touch " + q(host.cwd + "/ro/x") + " 2>/dev/null || echo ro-ro; "
      "touch " + q(*host.home + "/x") + " 2>/dev/null || echo home-ro; "
      "touch " + q(*host.home + "/.vesk/x") + " 2>/dev/null || echo data-ro; "
      "touch " + q(store + "/x") + " && echo store-rw; "
      "cd " + q(host.cwd + "/.git") + " && touch index && echo git-rw; "
      "touch hooks/pre-commit 2>/dev/null || echo hooks-ro; "
      "echo x 2>/dev/null >> config || echo git-config-ro; "
      "cd ..; mv .git .git-aside 2>/dev/null || echo git-stays; cd " + q(root / "out") + "; "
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
  EXPECT_EQ(out, (root / "out").string() +
                     "\ncwd-rw\nout-rw\nro-ro\nhome-ro\ndata-ro\nstore-rw\ngit-rw\nhooks-ro\n"
                     "git-config-ro\ngit-stays\nrc-ro\n" + run_files +
                     "1\nCapEff:\t0000000000000000\nsh-ok\n");
  EXPECT_TRUE(fs::exists(root / "home/project/w"));
  EXPECT_TRUE(fs::exists(root / "out/out-file"));
  EXPECT_EQ(test_support::read_file(root / "home/project/.veskrc"), "");
}

// A command cannot make the user's next git run outside use hooks or a configuration
// of its making: not through a worktree's ".git" file, a "commondir" or a submodule.
TEST(SandboxBwrapTest, GitPointersAndSubmodulesStayReadOnlyInsideTheSandbox) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // "work" is a repository whose git directory's "commondir" names "store/main.git" in
  // the write directory "store", which has a submodule; "wt" is a linked worktree of it.
  test_support::write_file(root / "work/.git/commondir", "../../store/main.git\n");
  test_support::write_file(root / "store/main.git/modules/m/HEAD", "");
  test_support::write_file(root / "store/main.git/worktrees/wt/commondir", "../..\n");
  test_support::write_file(root / "wt/.git", "gitdir: ../store/main.git/worktrees/wt\n");
  SandboxHost host = SandboxHost::from_process();
  host.cwd = (root / "work").string();
  host.home.reset();
  host.vesk_home = (root / "data").string();
  host.program = fs::canonical("/bin/sh").string();
  config::SandboxConfig c;
  c.write_dirs = {(root / "store").string(), (root / "wt").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  const std::string script =
      "cd " + q(root) + "; "
      "echo x 2>/dev/null >> work/.git/commondir || echo commondir-ro; "
      "cd store/main.git; "
      "mkdir -p hooks modules/m/hooks 2>/dev/null; "
      "touch hooks/h 2>/dev/null || echo common-hooks-ro; "
      "touch modules/m/hooks/h 2>/dev/null || echo module-hooks-ro; "
      "mv modules m2 2>/dev/null || echo modules-stay; "
      "touch modules/m/index && echo module-rw; "
      "mv worktrees w2 2>/dev/null || echo worktrees-stay; cd " + q(root) + "; "
      "echo x 2>/dev/null >> wt/.git || echo pointer-ro; "
      "rm -f wt/.git 2>/dev/null; mv wt/.git wt/g 2>/dev/null; "
      "test -f wt/.git && echo pointer-stays";
  EXPECT_EQ(run(bwrap_arguments(c, host, Args{"-c", script})),
            "commondir-ro\ncommon-hooks-ro\nmodule-hooks-ro\nmodules-stay\nmodule-rw\n"
            "worktrees-stay\npointer-ro\npointer-stays\n");
  EXPECT_EQ(test_support::read_file(root / "wt/.git"), "gitdir: ../store/main.git/worktrees/wt\n");
}

}  // namespace
}  // namespace vesk::tools
