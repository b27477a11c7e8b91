#include "cli/sandbox_reexec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Args = std::vector<std::string>;

const std::string kKeyConfig = "[provider]\napi_key = \"sk-from-config\"\n";

CliSettings parsed(const Args& args) {
  auto p = parse_args(args);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? p->settings : default_cli_settings();
}

TEST(SandboxReexecTest, SecretsLeaveTheArgumentList) {
  const Args args = {"--config", "[generation]\nmax_turns = 3\n", "--api-key", "sk-flag", "-m",
                     "pro", "--config", kKeyConfig, "task"};
  ReexecPlan plan = plan_reexec(parsed(args), args);
  EXPECT_EQ(plan.args, (Args{"-m", "pro", "task"}));
  using Var = std::pair<std::string, std::string>;
  EXPECT_EQ(plan.env, (std::vector<Var>{{kInheritedApiKeyVar, "sk-flag"},
                                        {kInheritedConfigVar, kKeyConfig}}));

  // A --config text without a key stays where it is.
  const Args plain = {"--config", "[generation]\nmax_turns = 3\n", "task"};
  ReexecPlan kept = plan_reexec(parsed(plain), plain);
  EXPECT_EQ(kept.args, plain);
  EXPECT_TRUE(kept.env.empty());
}

TEST(SandboxReexecTest, TheReexecutedCopyAdoptsAndDropsTheSecrets) {
  ::setenv(kInheritedApiKeyVar, "sk-flag", 1);
  ::setenv(kInheritedConfigVar, kKeyConfig.c_str(), 1);
  CliSettings s = default_cli_settings();
  ASSERT_TRUE(adopt_inherited_settings(s).has_value());
  EXPECT_EQ(s.provider.api_key, "sk-flag");
  EXPECT_TRUE(s.given.api_key);
  ASSERT_TRUE(s.config && s.config->provider);
  EXPECT_EQ(s.config->provider->api_key, "sk-from-config");
  EXPECT_EQ(std::getenv(kInheritedApiKeyVar), nullptr);
  EXPECT_EQ(std::getenv(kInheritedConfigVar), nullptr);

  ::setenv(kInheritedConfigVar, "[nonsense", 1);
  CliSettings bad = default_cli_settings();
  auto adopted = adopt_inherited_settings(bad);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(adopted.error().message(), "invalid inherited --config text");
  EXPECT_EQ(std::getenv(kInheritedConfigVar), nullptr);
}

// A sandbox program that records its arguments (one per line) and environment in
// `dir`; "--version" (the launcher's probe) only succeeds.
void write_stub(const fs::path& dir, const std::string& name) {
  write_file(dir / name,
             "#!/bin/sh\n"
             "[ \"$1\" = --version ] && exit 0\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args").string() +
                 "'\n"
                 "/usr/bin/env > '" + (dir / "env").string() + "'\n"
                 "exit 0\n");
  fs::permissions(dir / name, fs::perms::owner_all);
}

struct ForkedRun {
  int status = -1;  // exit status; -1 when not exited normally
  std::string err;  // standard error
};

// Runs `body` in a child process with PATH set to `path`, standard input on
// /dev/null and standard error captured; a body that returns exits with 42.
ForkedRun run_forked(const std::string& path, const fs::path& err_file,
                     const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("VESK_SANDBOXED");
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

TEST(SandboxReexecTest, AutoFallsBackToBwrapAndPassesSecretsInTheEnvironment) {
  TempDir tmp;
  write_stub(tmp.path(), "bwrap");
  const Args args = {"--api-key", "sk-flag", "--config", kKeyConfig, "task"};
  CliSettings s = parsed(args);
  s.sandbox.enabled = true;
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                           [&] { reexec_in_sandbox(s, args); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[vesk] nsjail not available: nsjail binary not found in PATH\n");

  Args argv = lines(read_file(tmp.path() / "args"));
  auto dash = std::find(argv.begin(), argv.end(), "--");
  ASSERT_NE(dash, argv.end());
  EXPECT_EQ(Args(dash + 1, argv.end()),
            (Args{fs::read_symlink("/proc/self/exe").string(), "task"}));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--new-session"), argv.end());
  const std::string env = read_file(tmp.path() / "env");
  EXPECT_NE(env.find("VESK_SANDBOXED=1\n"), std::string::npos);
  EXPECT_NE(env.find("VESK_INHERITED_API_KEY=sk-flag\n"), std::string::npos);
  EXPECT_NE(env.find("VESK_INHERITED_CONFIG=[provider]"), std::string::npos);
  for (const std::string& a : argv) {
    EXPECT_EQ(a.find("sk-"), std::string::npos) << a;
  }
}

TEST(SandboxReexecTest, NsjailGetsItsArgumentList) {
  TempDir tmp;
  write_stub(tmp.path(), "nsjail");
  CliSettings s = default_cli_settings();
  s.sandbox.enabled = true;
  s.sandbox.backend = "nsjail";
  const Args args = {"task"};
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                           [&] { reexec_in_sandbox(s, args); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Args argv = lines(read_file(tmp.path() / "args"));
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(Args(argv.begin(), argv.begin() + 3), (Args{"--mode", "execve", "--keep_env"}));
  EXPECT_EQ(argv.back(), "task");
}

TEST(SandboxReexecTest, WhenNoReexecHappens) {
  TempDir tmp;
  write_stub(tmp.path(), "bwrap");
  CliSettings off = default_cli_settings();
  off.sandbox.backend = "bwrap";  // not enabled
  ForkedRun r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                           [&] { reexec_in_sandbox(off, {}); });
  EXPECT_EQ(r.status, 42);

  CliSettings disabled = off;
  disabled.sandbox.enabled = true;
  disabled.sandbox.backend = "off";
  r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                 [&] { reexec_in_sandbox(disabled, {}); });
  EXPECT_EQ(r.status, 42);

  CliSettings on = off;
  on.sandbox.enabled = true;
  r = run_forked(tmp.path().string(), tmp.path() / "stderr", [&] {
    ::setenv("VESK_SANDBOXED", "", 1);  // set, even empty: already inside
    reexec_in_sandbox(on, {});
  });
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(tmp.path() / "args"));

  CliSettings unknown = on;
  unknown.sandbox.backend = "firejail";
  r = run_forked(tmp.path().string(), tmp.path() / "stderr",
                 [&] { reexec_in_sandbox(unknown, {}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[vesk] Fatal: sandbox unavailable (no Linux sandbox backend available (tried "
            "nsjail, bwrap)), exiting\n");
}

}  // namespace
}  // namespace vesk::cli
