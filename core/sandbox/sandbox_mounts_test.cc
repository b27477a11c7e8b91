// The mounts the sandbox plans and the backends' argument vectors built from them.

#include "core/sandbox/sandbox_mounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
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

// An example host: run from /srv on a merged-/usr system (nothing is looked at on disk).
struct ExampleHost {
  SandboxHost host;
  std::string home;
  ExampleHost() {
    home = "/home/u";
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
                   "--bindmount", "/srv:/srv",
                   "--bindmount_ro", "/data:/data",
                   "--bindmount", "/srv/out:/srv/out",
                   "--bindmount_ro", home + ":" + home,
                   "--bindmount", "/srv/.git:/srv/.git",
                   "--bindmount_ro", "/srv/.veskrc:/srv/.veskrc",
                   "--bindmount_ro", home + "/.vesk:" + home + "/.vesk",
                   "--bindmount_ro", "/srv/.git/hooks:/srv/.git/hooks",
                   "--bindmount_ro", home + "/.veskrc:" + home + "/.veskrc",
                   "--bindmount_ro", "/usr/bin/nsjail:/usr/bin/nsjail",
                   "--bindmount_ro", "/opt/vesk/bin/vesk:/opt/vesk/bin/vesk",
                   "--bindmount", home + "/.vesk/projects/srv:" + home + "/.vesk/projects/srv",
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
                   "--bind", "/srv", "/srv",
                   "--ro-bind", "/data", "/data",
                   "--bind", "/srv/out", "/srv/out",
                   "--ro-bind", home, home,
                   "--bind", "/srv/.git", "/srv/.git",
                   "--ro-bind", "/srv/.veskrc", "/srv/.veskrc",
                   "--ro-bind", home + "/.vesk", home + "/.vesk",
                   "--ro-bind", "/srv/.git/hooks", "/srv/.git/hooks",
                   "--bind-fd", "7", "/srv/lib/.git",
                   "--ro-bind", home + "/.veskrc", home + "/.veskrc",
                   "--ro-bind-fd", "8", "/srv/lib/.git/config",
                   "--ro-bind", "/opt/vesk/bin/vesk", "/opt/vesk/bin/vesk",
                   "--bind", home + "/.vesk/projects/srv", home + "/.vesk/projects/srv",
                   "--remount-ro", "/",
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

// Whether each of `mounts` comes after every other one that holds it, and stands at a path of
// its own: bound in that order, no mount covers one that lies inside it.
::testing::AssertionResult nested_in_order(const std::vector<SandboxMount>& mounts) {
  for (size_t i = 0; i < mounts.size(); ++i) {
    for (size_t j = i + 1; j < mounts.size(); ++j) {
      if (is_within(mounts[i].path, mounts[j].path)) {
        return ::testing::AssertionFailure()
               << mounts[j].path << " is bound after " << mounts[i].path << ", which it holds";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The one covering rule, over read-only and writable directories nested four deep in the
// working directory (read in write in read in write), whatever order the settings list them
// in: the mounts are bound parent before child, and the deepest one holding a path decides
// how it is seen. Both backends bind in that order; bwrap's root is read-only after them.
TEST(SandboxPlanTest, TheDeepestMountHoldingAPathDecidesInEveryOrder) {
  const std::vector<std::string> reads = {"r", "r/w/r2"};
  const std::vector<std::string> writes = {"r/w", "r/w/r2/w2"};
  struct Expect {
    std::string path;
    std::string mount;  // the covering mount
    bool writable;
    std::string writable_above;  // writable_mount_above; "" for none
  };
  const Expect expected[] = {
      {"/p/x", "/p", true, "/p"},
      {"/p/r", "/p/r", false, "/p"},
      {"/p/r/x", "/p/r", false, "/p"},
      {"/p/r/w", "/p/r/w", true, "/p"},
      {"/p/r/w/x/y", "/p/r/w", true, "/p/r/w"},
      {"/p/r/w/r2/x", "/p/r/w/r2", false, "/p/r/w"},
      {"/p/r/w/r2/w2", "/p/r/w/r2/w2", true, "/p/r/w"},
      {"/p/r/w/r2/w2/x", "/p/r/w/r2/w2", true, "/p/r/w/r2/w2"},
      {"/elsewhere", "", false, ""},
  };
  for (const bool reads_reversed : {false, true}) {
    for (const bool writes_reversed : {false, true}) {
      SCOPED_TRACE(std::string(reads_reversed ? "reads reversed" : "reads in order") + ", " +
                   (writes_reversed ? "writes reversed" : "writes in order"));
      config::SandboxConfig c;
      c.read_dirs = reads;
      c.write_dirs = writes;
      if (reads_reversed) std::reverse(c.read_dirs.begin(), c.read_dirs.end());
      if (writes_reversed) std::reverse(c.write_dirs.begin(), c.write_dirs.end());
      SandboxHost host;
      host.cwd = "/p";
      host.vesk_home = "/v";
      host.program = "/p/r/w/bin/vesk";
      host.git_mounts = {{"/p/r/w/bin", true}};
      const std::vector<SandboxMount> mounts = sandbox_mounts(c, host);
      EXPECT_TRUE(nested_in_order(mounts));
      for (const Expect& e : expected) {
        const SandboxMount* cover = covering_mount(mounts, e.path);
        const SandboxMount* above = writable_mount_above(mounts, e.path);
        EXPECT_EQ(cover ? cover->path : "", e.mount) << e.path;
        EXPECT_EQ(cover && cover->writable, e.writable) << e.path;
        EXPECT_EQ(above ? above->path : "", e.writable_above) << e.path;
      }
      EXPECT_FALSE(covering_mount(mounts, "/p/r/w/bin/vesk")->writable);
      // The binds in the argument vectors keep that order; bwrap's root goes read-only last.
      const Args b = bwrap_arguments(c, host, {});
      std::vector<SandboxMount> bound;
      size_t last_bind = 0;
      for (size_t i = 0; i + 2 < b.size(); ++i) {
        if (b[i] == "--bind" || b[i] == "--ro-bind") {
          bound.push_back({b[i + 2], b[i] == "--bind"});
          last_bind = i;
        }
      }
      EXPECT_TRUE(nested_in_order(bound));
      const auto remount = std::find(b.begin(), b.end(), "--remount-ro");
      ASSERT_NE(remount, b.end());
      EXPECT_EQ(*std::next(remount), "/");
      EXPECT_GT(static_cast<size_t>(remount - b.begin()), last_bind);
      const Args n = nsjail_arguments(c, host, {});
      std::vector<SandboxMount> nbound;
      for (size_t i = 0; i + 1 < n.size(); ++i) {
        if (n[i] == "--bindmount" || n[i] == "--bindmount_ro") {
          const std::string& pair = n[i + 1];
          nbound.push_back({pair.substr(pair.find(':') + 1), n[i] == "--bindmount"});
        }
      }
      EXPECT_TRUE(nested_in_order(nbound));
    }
  }
}

// Two mounts asked for at one path: one is bound, by a fixed rule. A write directory holds over
// a read directory; the home directory and the data home stay read-only over the working or a
// write directory; a read directory that is the working directory makes it read-only.
TEST(SandboxPlanTest, OneMountAPathByAFixedRule) {
  struct Case {
    std::string name;
    std::string cwd;
    std::vector<std::string> reads, writes;
    std::string path;
    bool writable;
  };
  const Case cases[] = {
      {"read and write", "/p", {"/p/d"}, {"/p/d"}, "/p/d/x", true},
      {"write and read", "/p", {"/p/d"}, {"/p/d/"}, "/p/d/x", true},
      {"the home as the working directory", "/home/u", {}, {}, "/home/u/.bashrc", false},
      {"the home as a write directory", "/p", {}, {"/home/u"}, "/home/u/.bashrc", false},
      {"the home inside the working directory", "/home", {}, {}, "/home/u/.bashrc", false},
      {"the project in the home", "/home", {}, {"/home/u/proj"}, "/home/u/proj/x", true},
      {"the data home in a write directory", "/p", {}, {"/v"}, "/v/.vesk/skills/x", false},
      {"the working directory read", "/p", {"."}, {}, "/p/x", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::SandboxConfig c;
    c.read_dirs = k.reads;
    c.write_dirs = k.writes;
    SandboxHost host;
    host.cwd = k.cwd;
    host.home = "/home/u";
    host.vesk_home = "/v";
    const std::vector<SandboxMount> mounts = sandbox_mounts(c, host);
    EXPECT_TRUE(nested_in_order(mounts));
    for (size_t i = 0; i < mounts.size(); ++i) {
      for (size_t j = i + 1; j < mounts.size(); ++j) {
        EXPECT_NE(normal_text(mounts[i].path), normal_text(mounts[j].path));
      }
    }
    const SandboxMount* cover = covering_mount(mounts, k.path);
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->writable, k.writable) << cover->path;
  }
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

// HOME and VESK_HOME as a user may spell them name the directories the mounts name: a start
// in the home's parent keeps the home read-only however HOME is spelled.
TEST(SandboxArgsTest, TheHomeIsComparedAsTheMountsAreHoweverItIsSpelled) {
  const struct {
    const char* spelled;
    const char* tidy;
  } kCases[] = {{"/w//home", "/w/home"},   {"/w/./home", "/w/home"}, {"/w/home/.", "/w/home"},
                {"//w/home/", "/w/home"},  {"/w/x/../home", "/w/x/../home"},
                {"home//a/", "home/a"},    {"/", "/"},               {"./", "."}};
  for (const auto& c : kCases) EXPECT_EQ(tidy_spelling(c.spelled), c.tidy) << c.spelled;

  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", "/w//home/.", 1);
  SandboxHost host = SandboxHost::from_process();
  if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(host.home, "/w/home");
  host.cwd = "/w";
  host.real_home.reset();
  const auto mounts = directory_mounts(config::SandboxConfig{}, host);
  const SandboxMount* cover = covering_mount(mounts, "/w/home/.bashrc");
  ASSERT_NE(cover, nullptr);
  EXPECT_FALSE(cover->writable) << cover->path;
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
    // However its path is written, the file is seen read-only.
    const SandboxMount* rc = covering_mount(mounts, k.start_up_file);
    ASSERT_NE(rc, nullptr);
    EXPECT_FALSE(rc->writable) << rc->path;
    const SandboxMount* work = covering_mount(mounts, k.cwd + "/file");
    ASSERT_NE(work, nullptr);
    EXPECT_TRUE(work->writable) << work->path;
  }
}

}  // namespace
}  // namespace vesk::sandbox
