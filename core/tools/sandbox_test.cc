#include "core/tools/sandbox.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tools/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using Args = std::vector<std::string>;

// An example host: run from /srv with a home whose data directory may be
// created (it lives in a temporary directory).
struct ExampleHost {
  TempDir tmp;
  SandboxHost host;
  std::string home;
  ExampleHost() {
    home = (tmp.path() / "home").string();
    host.cwd = "/srv";
    host.home = home;
    host.program = "/opt/vesk/bin/vesk";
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
  Args v = nsjail_arguments(example_config(), h.host, args);
  const std::string& home = h.home;
  Args expected = {"nsjail", "--mode", "execve", "--keep_env",
                   "--bindmount_ro", "/opt/vesk/bin:/opt/vesk/bin",
                   "--bindmount_ro", "/usr:/usr",
                   "--bindmount_ro", "/lib:/lib",
                   "--bindmount_ro", "/lib64:/lib64",
                   "--bindmount_ro", "/etc:/etc",
                   "--bindmount_ro", "/run:/run",
                   "--tmpfs", "/tmp",
                   "--bindmount_ro", home + ":" + home,
                   "--bindmount", "/srv:/srv",
                   "--bindmount_ro", "/data:/data",
                   "--bindmount", "/srv/out:/srv/out",
                   "--bindmount", home + "/.vesk:" + home + "/.vesk",
                   "--cwd", "/srv/out",
                   "--cgroup_mem_max", "1073741824",
                   "--cgroup_pids_max", "64",
                   "--time_limit", "600",
                   "--rlimit_as", "1024",
                   "--rlimit_cpu", "600",
                   "--rlimit_fsize", "inf",
                   "--rlimit_nofile", "max",
                   "--disable_proc",
                   "--iface_no_lo",
                   "--", "/opt/vesk/bin/vesk", "-m", "pro", "task"};
  EXPECT_EQ(v, expected);
  EXPECT_TRUE(fs::is_directory(home + "/.vesk"));  // the data home is created
}

TEST(SandboxArgsTest, BwrapVectorInFull) {
  ExampleHost h;
  Args args = {"task"};
  const std::string& home = h.home;
  Args base = {"bwrap", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
               "--ro-bind", "/opt/vesk/bin", "/opt/vesk/bin",
               "--ro-bind", "/usr", "/usr",
               "--ro-bind", "/lib", "/lib",
               "--ro-bind", "/lib64", "/lib64",
               "--ro-bind", "/etc", "/etc",
               "--ro-bind", "/run", "/run",
               "--ro-bind", home, home,
               "--bind", "/srv", "/srv",
               "--ro-bind", "/data", "/data",
               "--bind", "/srv/out", "/srv/out",
               "--bind", home + "/.vesk", home + "/.vesk",
               "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net"};
  Args tail = {"--chdir", "/srv/out", "--", "/opt/vesk/bin/vesk", "task"};

  Args with_session = base;
  with_session.push_back("--new-session");
  with_session.insert(with_session.end(), tail.begin(), tail.end());
  EXPECT_EQ(bwrap_arguments(example_config(), h.host, {.new_session = true}, args),
            with_session);

  Args with_filter = base;
  with_filter.insert(with_filter.end(), {"--seccomp", "7"});
  with_filter.insert(with_filter.end(), tail.begin(), tail.end());
  EXPECT_EQ(bwrap_arguments(example_config(), h.host, {.seccomp_fd = 7}, args), with_filter);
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
  host.program = "vesk";  // no directory part: nothing to bind for it
  config::SandboxConfig c;  // defaults: no directories, network allowed

  // No directories: the start directory is the working directory; VESK_HOME is the
  // data home; without HOME there is no home bind.
  Args n = nsjail_arguments(c, host, {});
  EXPECT_TRUE(has_pair(n, "--cwd", "/srv"));
  EXPECT_TRUE(has_pair(n, "--bindmount", host.vesk_home.value() + ":" + host.vesk_home.value()));
  EXPECT_EQ(count(n, "--bindmount_ro"), 5u);
  EXPECT_EQ(count(n, "--disable_clone_newnet"), 1u);
  EXPECT_EQ(count(n, "--iface_no_lo"), 0u);
  EXPECT_EQ(count(n, "--tmpfs"), 1u);
  Args b = bwrap_arguments(c, host, {}, {});
  EXPECT_TRUE(has_pair(b, "--chdir", "/srv"));
  EXPECT_EQ(count(b, "--unshare-net"), 0u);
  EXPECT_EQ(count(b, "--new-session"), 0u);

  // TMPDIR: "/tmp" adds no second tmpfs, another directory does (nsjail only).
  host.tmpdir = "/tmp";
  EXPECT_EQ(count(nsjail_arguments(c, host, {}), "--tmpfs"), 1u);
  host.tmpdir = "/var/tmp";
  EXPECT_TRUE(has_pair(nsjail_arguments(c, host, {}), "--tmpfs", "/var/tmp"));
  EXPECT_FALSE(has_pair(bwrap_arguments(c, host, {}, {}), "--tmpfs", "/var/tmp"));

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
  EXPECT_EQ(count(bwrap_arguments(config::SandboxConfig{}, at_root, {}, {}), "--bind"),
            1u);  // the data home only

  // Only a read directory: it is the start directory.
  c.write_dirs.clear();
  c.read_dirs = {"docs"};
  EXPECT_TRUE(has_pair(bwrap_arguments(c, host, {}, {}), "--chdir", "/srv/docs"));
}

TEST(SandboxArgsTest, DataHomeFallbacks) {
  SandboxHost host;
  EXPECT_EQ(sandbox_data_home(host), "/tmp/.vesk");
  host.home = "/home/u";
  EXPECT_EQ(sandbox_data_home(host), "/home/u/.vesk");
  host.vesk_home = "/srv/v";
  EXPECT_EQ(sandbox_data_home(host), "/srv/v");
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
  ScopedPath path(empty.path().string());
  SandboxHost host = SandboxHost::from_process();
  config::SandboxConfig c;
  c.enabled = true;
  struct Case {
    std::string backend;
    std::string error;
  };
  const Case cases[] = {
      {"nsjail", "nsjail binary not found in PATH"},
      {"bwrap", "bwrap: bwrap binary not found in PATH"},
      {"firejail", "no Linux sandbox backend available (tried nsjail, bwrap)"},
      {"", "no Linux sandbox backend available (tried nsjail, bwrap)"},
  };
  for (const Case& k : cases) {
    c.backend = k.backend;
    EXPECT_EQ(exec_in_sandbox(c, host, {}).message(), k.error) << k.backend;
  }
  EXPECT_EQ(exec_program(Args{"vesk-no-such-program"}).message(),
            "exec(vesk-no-such-program) failed: No such file or directory");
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
  for (const char* d : {"home/project/ro", "out"}) fs::create_directories(root / d);
  SandboxHost host;
  host.cwd = (root / "home/project").string();
  host.home = (root / "home").string();
  host.program = "/bin/sh";
  config::SandboxConfig c;
  c.read_dirs = {"ro"};
  c.write_dirs = {(root / "out").string()};
  c.allow_network = false;
  const std::string script =
      "pwd; "
      "touch " + host.cwd + "/w && echo cwd-rw; "
      "touch out-file && echo out-rw; "
      "touch " + host.cwd + "/ro/x 2>/dev/null || echo ro-ro; "
      "touch " + *host.home + "/x 2>/dev/null || echo home-ro; "
      "touch " + *host.home + "/.vesk/x && echo data-rw; "
      "grep -c : /proc/net/dev";
  std::string out = run(bwrap_arguments(c, host, {.new_session = true}, Args{"-c", script}));
  EXPECT_EQ(out, (root / "out").string() + "\ncwd-rw\nout-rw\nro-ro\nhome-ro\ndata-rw\n1\n");
  EXPECT_TRUE(fs::exists(root / "home/project/w"));
  EXPECT_TRUE(fs::exists(root / "out/out-file"));
}

TEST(SandboxBwrapTest, SeccompFilterDeniesTerminalInjection) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
  TempDir tmp;
  SandboxHost host;
  host.cwd = fs::canonical(tmp.path()).string();
  host.vesk_home = host.cwd + "/data";
  host.program = "/usr/bin/python3";
  // Standard input is /dev/null: without the filter the ioctl fails with ENOTTY.
  const Args probe = {"-c",
                      "import errno, fcntl, termios\n"
                      "try:\n"
                      "    fcntl.ioctl(0, termios.TIOCSTI, b'x')\n"
                      "    print('allowed')\n"
                      "except OSError as e:\n"
                      "    print(errno.errorcode[e.errno])\n"};
  auto fd = tiocsti_seccomp_fd();
  ASSERT_TRUE(fd.has_value()) << fd.error().full();
  // Commands inherit no descriptor beyond the standard three, so a shell opens the
  // filter again as descriptor 3 and becomes bwrap, which finds it there as it finds
  // the one exec_in_sandbox keeps open across its exec.
  Args argv = {"/bin/sh", "-c", "exec \"$@\" 3</proc/" + std::to_string(::getpid()) + "/fd/" +
                                    std::to_string(*fd),
               "sh"};
  for (std::string& a : bwrap_arguments({}, host, {.seccomp_fd = 3}, probe)) {
    argv.push_back(std::move(a));
  }
  std::string filtered = run(argv);
  ::close(*fd);
  EXPECT_EQ(filtered, "EPERM\n");
  EXPECT_EQ(run(bwrap_arguments({}, host, {.new_session = true}, probe)), "ENOTTY\n");
}

}  // namespace
}  // namespace vesk::tools
