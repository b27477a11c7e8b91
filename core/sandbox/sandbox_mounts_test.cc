// The mounts the sandbox plans and the backends' argument vectors built from them.

#include "core/sandbox/sandbox_mounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk::sandbox {

void PrintTo(const SandboxMount& m, std::ostream* os) {
  *os << (m.writable ? "rw " : "ro ") << m.path;
}

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Args = std::vector<std::string>;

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
                   "--bindmount", "/srv/.git:/srv/.git",
                   "--bindmount_ro", "/data:/data",
                   "--bindmount", "/srv/out:/srv/out",
                   "--bindmount_ro", home + "/.vesk:" + home + "/.vesk",
                   "--bindmount", home + "/.vesk/projects/srv:" + home + "/.vesk/projects/srv",
                   "--bindmount_ro", "/srv/.git/hooks:/srv/.git/hooks",
                   "--bindmount_ro", home + "/.veskrc:" + home + "/.veskrc",
                   "--bindmount_ro", "/srv/.veskrc:/srv/.veskrc",
                   "--bindmount_ro", "/opt/vesk/bin/vesk:/opt/vesk/bin/vesk",
                   "--bindmount_ro", "/usr/bin/nsjail:/usr/bin/nsjail",
                   "--cwd", "/srv",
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
  // Recorded git files are bound through the descriptors held for them.
  h.host.git_mounts.push_back({"/srv/lib/.git", true, -1, -1, 7});
  h.host.git_mounts.push_back({"/srv/lib/.git/config", false, -1, -1, 8});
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
                   "--bind", "/srv/.git", "/srv/.git",
                   "--bind-fd", "7", "/srv/lib/.git",
                   "--ro-bind", "/data", "/data",
                   "--bind", "/srv/out", "/srv/out",
                   "--ro-bind", home + "/.vesk", home + "/.vesk",
                   "--bind", home + "/.vesk/projects/srv", home + "/.vesk/projects/srv",
                   "--ro-bind", "/srv/.git/hooks", "/srv/.git/hooks",
                   "--ro-bind-fd", "8", "/srv/lib/.git/config",
                   "--ro-bind", home + "/.veskrc", home + "/.veskrc",
                   "--ro-bind", "/srv/.veskrc", "/srv/.veskrc",
                   "--ro-bind", "/opt/vesk/bin/vesk", "/opt/vesk/bin/vesk",
                   "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                   "--cap-drop", "ALL", "--die-with-parent", "--as-pid-1",
                   "--setenv", "TMPDIR", "/tmp",
                   "--chdir", "/srv", "--", "/opt/vesk/bin/vesk", "task"};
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
  SandboxHost at_root;
  at_root.cwd = "/";
  at_root.vesk_home = host.vesk_home;
  at_root.program = host.program;
  EXPECT_EQ(count(bwrap_arguments(config::SandboxConfig{}, at_root, {}), "--bind"), 0u);

  // With read and write directories the program still starts in the working directory.
  c.write_dirs = {"out"};
  c.read_dirs = {"docs"};
  EXPECT_TRUE(has_pair(bwrap_arguments(c, host, {}), "--chdir", "/srv"));
  EXPECT_TRUE(has_pair(nsjail_arguments(c, host, {}), "--cwd", "/srv"));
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
                            {"/home/u/project", true},
                            {"/var/vesk", false},
                            {"/home/u", false},
                            {"/home/u/docs", false},
                            {"/home/u/project", true},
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
      {"", "", {"/w"}, "/srv/p", "/srv/p/.vesk"},
      {"", "/home/u", {}, "/home/u", "/home/u/.vesk"},
      {"", "/home/u", {"/w"}, "/home/u", "/home/u/.vesk"},
      // A relative one is taken from the working directory, write directories or not.
      {"v", std::nullopt, {"/w"}, "/srv/p/v", "/srv/p/v"},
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
    EXPECT_EQ(sandbox_home_base(host), k.base) << label;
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

}  // namespace
}  // namespace vesk::sandbox

namespace vesk::sandbox {
namespace {

// Write directories named through "." or "..", and a home directory reached through a
// link of the user's, are compared where they lie: a writable directory holding the
// home directory leaves it read-only there, the working directory inside it writable.
TEST(SandboxArgsTest, DirectoriesAreComparedWhereTheyLie) {
  struct Case {
    std::string home;
    std::optional<std::string> real_home;
    std::string cwd;
    std::vector<std::string> write_dirs;
    std::string start_up_file;  // ~/.bashrc where the writable directory shows it
  };
  const Case cases[] = {
      {"/home/u", std::nullopt, "/home/u/proj", {"..", "."}, "/home/u/.bashrc"},
      {"/home/u", std::nullopt, "/home/u/proj", {"/home/u/."}, "/home/u/.bashrc"},
      {"/home/u", std::nullopt, "/home/u/proj", {"/home/u/proj/../"}, "/home/u/.bashrc"},
      {"/home/u", std::nullopt, "/srv", {"/home//u/proj/../.."}, "/home/u/.bashrc"},
      {"/l/u", "/data/u", "/data/u/proj", {"/data"}, "/data/u/.bashrc"},
      {"/l/u", "/data/u", "/data/u/proj", {".."}, "/data/u/.bashrc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.write_dirs.front());
    SandboxHost host;
    host.home = k.home;
    host.real_home = k.real_home;
    host.cwd = k.cwd;
    config::SandboxConfig c;
    c.write_dirs = k.write_dirs;
    const std::vector<SandboxMount> mounts = sandbox_mounts(c, host);
    // After the last writable mount that holds the file, however its path is written,
    // a read-only mount of the home directory where it lies covers it again.
    const fs::path rc = k.start_up_file;
    size_t last_writable = 0;
    for (size_t i = 0; i < mounts.size(); ++i) {
      const fs::path dir = fs::path(mounts[i].path).lexically_normal();
      const fs::path rel = rc.lexically_relative(dir);
      if (mounts[i].writable && !rel.empty() && *rel.begin() != "..") last_writable = i + 1;
    }
    ASSERT_GT(last_writable, 0u);
    const auto again = std::find(mounts.begin() + last_writable, mounts.end(),
                                 SandboxMount{rc.parent_path().string(), false});
    EXPECT_NE(again, mounts.end());
    const SandboxMount* work = covering_mount(mounts, k.cwd + "/file");
    ASSERT_NE(work, nullptr);
    EXPECT_TRUE(work->writable) << work->path;
  }
}

// A directory held still for the wall (bound writable over itself) goes before the
// read-only mounts that lie in it: bound after them, it would show them writable again.
TEST(SandboxArgsTest, ADirectoryHeldStillComesBeforeTheMountsInIt) {
  SandboxHost host;
  host.home = "/h/u";
  host.cwd = "/w";
  host.vesk_home = "/v";
  config::SandboxConfig c;
  c.read_dirs = {"/w/a/docs"};
  c.write_dirs = {"/w/a/docs/out"};
  host.git_mounts = {{"/w/a", true}, {"/w/a/lib", true}, {"/w/a/lib/.git", false}};
  const std::vector<SandboxMount> mounts = sandbox_mounts(c, host);
  const auto at = [&](const SandboxMount& m) {
    return std::find(mounts.begin(), mounts.end(), m) - mounts.begin();
  };
  const auto held = at({"/w/a", true});
  ASSERT_LT(held, static_cast<std::ptrdiff_t>(mounts.size()));
  EXPECT_GT(held, at({"/w", true}));
  EXPECT_LT(held, at({"/w/a/docs", false}));
  EXPECT_LT(held, at({"/w/a/docs/out", true}));
  EXPECT_LT(held, at({"/w/a/lib", true}));
  EXPECT_LT(at({"/w/a/lib", true}), at({"/w/a/lib/.git", false}));
  // The read-only binds stay after every directory mount.
  EXPECT_GT(at({"/w/a/lib/.git", false}), at({"/w/a/docs/out", true}));
}

}  // namespace
}  // namespace vesk::sandbox
