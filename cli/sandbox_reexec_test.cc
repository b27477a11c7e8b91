#include "cli/sandbox_reexec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/sandbox_session.h"
#include "cli/secrets.h"
#include "core/sandbox/sandbox_check.h"
#include "core/session/paths.h"
#include "tests/support/files.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::shell_quote;
using test_support::TempDir;
using test_support::write_file;
using Args = std::vector<std::string>;

// What every sandboxed start says on the terminal, and nothing else when all is well.
const std::string kStartLine = "[vesk] sandbox: " + std::string(sandbox::kPrivateTmpLine) + "\n";

const std::string kKeyConfig = "[provider]\napi_key = \"sk-from-config\"\n";

CliSettings parsed(const Args& args) {
  auto p = parse_args(args);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? p->settings : default_cli_settings();
}

TEST(SandboxReexecTest, SecretsLeaveTheArgumentList) {
  const Args args = {"--config", "[generation]\nmax_turns = 3\n", "--api-key", "sk-flag", "-m",
                     "pro", "--config", kKeyConfig, "task"};
  const EnvLookup env = env_from_map({{"DEEPSEEK_API_KEY", "sk-env"}, {"HOME", "/h"}});
  ReexecPlan plan = plan_reexec(parsed(args), args, env);
  EXPECT_EQ(plan.args, (Args{"-m", "pro", "task"}));
  EXPECT_EQ(plan.secrets,
            (InheritedSecrets{"sk-flag", kKeyConfig, {{"DEEPSEEK_API_KEY", "sk-env"}}, {}}));

  // A --config text without a key stays where it is.
  const Args plain = {"--config", "[generation]\nmax_turns = 3\n", "task"};
  ReexecPlan kept = plan_reexec(parsed(plain), plain, env_from_map({}));
  EXPECT_EQ(kept.args, plain);
  EXPECT_TRUE(kept.secrets.empty());
}

TEST(SandboxReexecTest, TheReexecutedCopyAdoptsTheSecretsOnceFromItsDescriptor) {
  const InheritedSecrets secrets{"sk-flag", kKeyConfig, {{"DEEPSEEK_API_KEY", "sk-env"}},
                                 {{"/h/.veskrc", kKeyConfig}}};
  auto fd = secrets_descriptor(secrets);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  const int spare = ::dup(*fd);  // what the launcher still holds
  ::setenv(kSecretsFdVar, std::to_string(*fd).c_str(), 1);
  ::unsetenv("DEEPSEEK_API_KEY");
  CliSettings s = default_cli_settings();
  ASSERT_TRUE(adopt_inherited_settings(s).has_value());
  EXPECT_EQ(s.provider.api_key, "sk-flag");
  EXPECT_TRUE(s.given.api_key);
  ASSERT_TRUE(s.config && s.config->provider);
  EXPECT_EQ(s.config->provider->api_key, "sk-from-config");
  EXPECT_STREQ(std::getenv("DEEPSEEK_API_KEY"), "sk-env");
  ::unsetenv("DEEPSEEK_API_KEY");
  EXPECT_EQ(s.settings_texts, secrets.files);
  EXPECT_EQ(std::getenv(kSecretsFdVar), nullptr);
  // Read once: closed, and wiped for the other holders.
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);
  struct stat st {};
  ASSERT_EQ(::fstat(spare, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(spare);

  // No descriptor named: nothing changes.
  CliSettings none = default_cli_settings();
  ASSERT_TRUE(adopt_inherited_settings(none).has_value());
  EXPECT_EQ(none.provider.api_key, "");

  // A descriptor that holds no secrets, or none at all.
  for (const std::string& named : {std::string("x"), std::to_string(*fd)}) {
    ::setenv(kSecretsFdVar, named.c_str(), 1);
    CliSettings bad = default_cli_settings();
    EXPECT_FALSE(adopt_inherited_settings(bad).has_value()) << named;
    EXPECT_EQ(std::getenv(kSecretsFdVar), nullptr);
  }
}

// A sandbox program that records its arguments (one per line), environment and the
// secrets it was handed in `dir`; "--version" (the launcher's probe) succeeds after
// recording in "probed" any secrets the probe was handed.
void write_stub(const fs::path& bin, const fs::path& dir, const std::string& name) {
  write_file(bin / name,
             "#!/bin/sh\n"
             "[ \"$1\" = --version ] && { /bin/cat /proc/$$/fd/$VESK_SECRETS_FD >> " +
                 shell_quote(dir / "probed") + " 2>/dev/null; exit 0; }\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + shell_quote(dir / "args") +
                 "\n"
                 "/usr/bin/env > " + shell_quote(dir / "env") + "\n"
                 "[ -n \"$VESK_SECRETS_FD\" ] && /bin/cat /proc/self/fd/$VESK_SECRETS_FD > " +
                 shell_quote(dir / "secrets") + "\n"
                 "exit 0\n");
  fs::permissions(bin / name, fs::perms::owner_all);
}

// Stub sandbox programs recording into `records`, in a directory of their own: the
// launcher refuses one in the directory it runs in, which it makes writable.
class StubBackends {
 public:
  StubBackends(const fs::path& records, std::initializer_list<std::string> names) {
    for (const std::string& name : names) write_stub(bin_.path(), records, name);
  }
  std::span<const std::string_view> dirs() const { return dirs_; }
  std::string path() const { return path_; }

 private:
  TempDir bin_;
  std::string path_ = bin_.path().string();
  std::string_view dirs_[1] = {path_};
};

struct ForkedRun {
  int status = -1;  // exit status; -1 when not exited normally
  std::string err;  // standard error
};

// Runs `body` in a child process with PATH set to `path`, in the directory of
// `err_file` with the home base directory "vhome" there (the launcher creates
// settings files it protects), standard input on /dev/null and standard error
// captured; a body that returns exits with 42.
ForkedRun run_forked(const std::string& path, const fs::path& err_file,
                     const std::function<void()>& body) {
  const std::string dir = err_file.parent_path().string();
  const std::string vhome = dir + "/vhome";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("VESK_HOME", vhome.c_str(), 1);
    ::unsetenv("VESK_SANDBOXED");
    if (::chdir(dir.c_str()) != 0) ::_exit(43);
    int in = ::open("/dev/null", O_RDONLY);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(err, STDERR_FILENO);
    body();
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_file)};
}

Args lines(const std::string& text) {
  Args out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `argv` binds `path` with `option` ("--bind-fd" or "--ro-bind-fd": through a
// descriptor, as what lies below the writable working directory is bound).
bool has_bind(const Args& argv, std::string_view option, const std::string& path) {
  for (size_t i = 0; i + 2 < argv.size(); ++i) {
    if (argv[i] == option && argv[i + 2] == path) return true;
  }
  return false;
}

TEST(SandboxReexecTest, AutoFallsBackToBwrapAndPassesSecretsThroughADescriptor) {
  TempDir tmp;
  const StubBackends stubs(tmp.path(), {"bwrap"});
  // One on PATH is never taken.
  write_stub(tmp.path(), tmp.path() / "path-stub", "nsjail");
  const Args args = {"--api-key", "sk-flag", "--config", kKeyConfig, "task"};
  CliSettings s = parsed(args);
  s.sandbox.enabled = true;
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr", [&] {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    reexec_in_sandbox(s, args, stubs.dirs());
  });
  EXPECT_EQ(r.status, 0);
  // A missing nsjail is not worth a word while bwrap stands in for it.
  EXPECT_EQ(r.err, kStartLine);
  EXPECT_FALSE(fs::exists(tmp.path() / "path-stub"));

  Args argv = lines(read_file(tmp.path() / "args"));
  auto dash = std::find(argv.begin(), argv.end(), "--");
  ASSERT_NE(dash, argv.end());
  EXPECT_EQ(Args(dash + 1, argv.end()),
            (Args{fs::read_symlink("/proc/self/exe").string(), "task"}));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--as-pid-1"), argv.end());
  // The project's settings file is bound read-only (created empty first, and removed
  // once the backend ended); the user's lies in the data home, which is read-only but
  // for the session store. All of it lies in the working directory here, and so is bound
  // through descriptors.
  const std::string project_rc = fs::canonical(tmp.path()).string() + "/.veskrc";
  auto at = std::find(argv.begin(), argv.end(), project_rc);
  ASSERT_NE(at, argv.end()) << project_rc;
  EXPECT_EQ(*(at - 2), "--ro-bind-fd");
  EXPECT_FALSE(fs::exists(project_rc));
  const std::string data_home = tmp.path().string() + "/vhome";
  EXPECT_FALSE(fs::exists(data_home + "/.veskrc"));
  EXPECT_TRUE(has_bind(argv, "--ro-bind-fd", data_home));
  // Of the store, only the session settled for the run is writable (made for it, and
  // removed again since the stand-in never started it), and the image cache.
  const std::string root =
      data_home + "/.vesk/projects/" + session::project_key(fs::canonical(tmp.path()));
  EXPECT_FALSE(has_bind(argv, "--bind", root) || has_bind(argv, "--bind-fd", root));
  const auto session = std::find_if(argv.begin(), argv.end(), [&](const std::string& a) {
    return fs::path(a).parent_path() == root;
  });
  ASSERT_NE(session, argv.end());
  EXPECT_TRUE(has_bind(argv, "--bind-fd", *session));
  EXPECT_FALSE(fs::exists(*session));
  EXPECT_TRUE(has_bind(argv, "--bind-fd", data_home + "/.vesk/cache/images"));
  const std::string env = read_file(tmp.path() / "env");
  EXPECT_NE(env.find("VESK_SANDBOXED=1\n"), std::string::npos);
  EXPECT_NE(env.find(std::string(kSandboxSessionVar) + "=" + *session + "\n"), std::string::npos);
  // Neither the environment nor the arguments hold a key; the descriptor does.
  for (const char* key : {"sk-flag", "sk-env", "sk-from-config"}) {
    EXPECT_EQ(env.find(key), std::string::npos) << key;
    for (const std::string& a : argv) EXPECT_EQ(a.find(key), std::string::npos) << a;
  }
  const std::string secrets = read_file(tmp.path() / "secrets");
  EXPECT_NE(secrets.find("sk-flag"), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("sk-env"), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("sk-from-config"), std::string::npos) << secrets;
  EXPECT_EQ(read_file(tmp.path() / "probed"), "");  // the probe got none
}

TEST(SandboxReexecTest, ASandboxWithoutNetworkIsRefused) {
  TempDir tmp;
  const StubBackends stubs(tmp.path(), {"bwrap"});
  CliSettings s = default_cli_settings();
  s.sandbox.enabled = true;
  s.sandbox.allow_network = false;
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                           [&] { reexec_in_sandbox(s, {}, stubs.dirs()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[vesk] Fatal: sandbox unavailable (allow_network = false would leave the model "
            "endpoint unreachable from inside the sandbox; set allow_network = true), exiting\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "args"));
}

TEST(SandboxReexecTest, NsjailGetsItsArgumentList) {
  TempDir tmp;
  const StubBackends stubs(tmp.path(), {"nsjail"});
  CliSettings s = default_cli_settings();
  s.sandbox.enabled = true;
  s.sandbox.backend = "nsjail";
  const Args args = {"task"};
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                           [&] { reexec_in_sandbox(s, args, stubs.dirs()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kStartLine);
  Args argv = lines(read_file(tmp.path() / "args"));
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(Args(argv.begin(), argv.begin() + 3), (Args{"--mode", "execve", "--keep_env"}));
  EXPECT_EQ(argv.back(), "task");
}

// nsjail reads "a:b:a:b" as "a" bound at "b:a:b": a path holding a ':' (here the
// working directory, as well a submodule's) ends the start-up instead.
TEST(SandboxReexecTest, NsjailIsNotGivenAPathHoldingAColon) {
  TempDir tmp;
  const StubBackends stubs(tmp.path(), {"nsjail"});
  fs::create_directory(tmp.path() / "a:b");
  CliSettings s = default_cli_settings();
  s.sandbox.enabled = true;
  s.sandbox.backend = "nsjail";
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "a:b/stderr",
                           [&] { reexec_in_sandbox(s, {}, stubs.dirs()); });
  EXPECT_EQ(r.status, 1);
  const std::string dir = fs::canonical(tmp.path() / "a:b").string();
  EXPECT_EQ(r.err, kStartLine + "[vesk] Fatal: sandbox unavailable (nsjail cannot take the path in "
                   "--bindmount " + dir + ":" + dir + ": it would read a ':' in it as the end of "
                   "the source), exiting\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "args"));
}

TEST(SandboxReexecTest, WhenNoReexecHappens) {
  TempDir tmp;
  const StubBackends stubs(tmp.path(), {"bwrap"});
  CliSettings off = default_cli_settings();
  off.sandbox.backend = "bwrap";  // not enabled
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                           [&] { reexec_in_sandbox(off, {}, stubs.dirs()); });
  EXPECT_EQ(r.status, 42);

  CliSettings disabled = off;
  disabled.sandbox.enabled = true;
  disabled.sandbox.backend = "off";
  r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                 [&] { reexec_in_sandbox(disabled, {}, stubs.dirs()); });
  EXPECT_EQ(r.status, 42);

  CliSettings on = off;
  on.sandbox.enabled = true;
  r = run_forked(tmp.path().string(), tmp.path() / "stderr", [&] {
    ::setenv("VESK_SANDBOXED", "", 1);  // set, even empty: already inside
    reexec_in_sandbox(on, {}, stubs.dirs());
  });
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(tmp.path() / "args"));

  // With "auto" and neither backend there, both are named.
  const StubBackends none(tmp.path(), {});
  CliSettings automatic = on;
  automatic.sandbox.backend = "auto";
  r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                 [&] { reexec_in_sandbox(automatic, {}, none.dirs()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[vesk] nsjail not available: nsjail binary not found in " + none.path() +
                       "\n[vesk] Fatal: sandbox unavailable (bwrap: bwrap binary not found in " +
                       none.path() + "), exiting\n");

  CliSettings unknown = on;
  unknown.sandbox.backend = "firejail";
  r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                 [&] { reexec_in_sandbox(unknown, {}, stubs.dirs()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[vesk] Fatal: sandbox unavailable (no Linux sandbox backend available (tried "
            "nsjail, bwrap)), exiting\n");
}

}  // namespace
}  // namespace vesk::cli
