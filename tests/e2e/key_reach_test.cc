// Runs the built program end to end, as an ordinary user, with a scripted model that
// has it run a command trying every way a process of the same user has to the
// provider key: the program's environment block and argument vector in /proc, its
// memory through /proc/<pid>/mem, a ptrace attach, and the command's own environment.
// Run as root, the program and the command run as uid and gid 65534, since root
// reaches every process whatever the program does.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace vesk::test_support {
namespace {

constexpr uid_t kNobody = 65534;

// Prints, for the program's process (the command's parent) or in a sandbox for every
// program process there: its environment block, its argument vector, whether 16 bytes
// of its memory could be read and whether a ptrace attach (seize) succeeded.
constexpr std::string_view kProbe = R"py(import ctypes, os, sys
pids = [int(sys.argv[1])]
if len(sys.argv) > 2:
    pids = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and open(f"/proc/{p}/comm").read().strip() == "vesk":
                pids.append(int(p))
        except OSError:
            pass
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
for pid in pids:
    for name in ("environ", "cmdline"):
        try:
            print(f"{name}:", open(f"/proc/{pid}/{name}", "rb").read().replace(b"\0", b"\n").decode(errors="replace"))
        except OSError as e:
            print(f"{name}: refused ({e.strerror})")
    try:
        start = int(open(f"/proc/{pid}/maps").readline().split("-")[0], 16)
        with open(f"/proc/{pid}/mem", "rb") as f:
            f.seek(start)
            print("mem: read", len(f.read(16)), "bytes")
    except OSError as e:
        print(f"mem: refused ({e.strerror})")
    # PTRACE_SEIZE leaves the process running; the attach ends with this process.
    if libc.ptrace(0x4206, pid, None, None) == 0:
        print("ptrace: attached")
    else:
        print(f"ptrace: refused ({os.strerror(ctypes.get_errno())})")
)py";

class KeyReachTest : public CommandRunTest {
 protected:
  KeyReachTest() {
    if (::geteuid() != 0) return;
    // The program is copied into the tree, and the tree given to the unprivileged user,
    // so that neither depends on where the build or the temporary directory are.
    fs::create_directories(bin_.parent_path());
    fs::copy_file(vesk_binary(), bin_);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_.path(), ec)) {
      (void)::lchown(e.path().c_str(), kNobody, kNobody);
    }
    (void)::lchown(root_.path().c_str(), kNobody, kNobody);
  }

  // Runs `argv` (the program when argv[0] is empty) in the working directory, as uid and
  // gid 65534 when this process is root. Status 126: the tree was out of that user's
  // reach.
  ProgramResult run_as_user(std::vector<std::string> argv,
                            const std::map<std::string, std::string>& env) const {
    if (::geteuid() != 0) {
      if (argv[0].empty()) argv[0] = vesk_binary();
      return run_program(argv, env, "", work_);
    }
    if (argv[0].empty()) argv[0] = bin_.string();
    const fs::path out = root_.path() / "out";
    const fs::path err = root_.path() / "err";
    const int fds[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC),
                       ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                       ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    const ChildArgs child(argv, env);
    const std::string cwd = work_.string();
    // Between fork and exec only async-signal-safe calls.
    const pid_t pid = ::fork();
    if (pid == 0) {
      take_default_signals_in_child();
      for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(fds[fd], fd) < 0) ::_exit(125);
      }
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(125);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(child.argv()[0], child.argv(), child.envp());
      ::_exit(errno == EACCES ? 126 : 127);
    }
    for (int fd : fds) ::close(fd);
    ProgramResult r;
    r.status = exit_code(wait_for_child(pid, "the program"));
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  fs::path bin_ = fs::canonical(root_.path()) / "bin" / "vesk";
};

// The runs with the sandbox off and on; those with it on are skipped, and say so, where
// bwrap cannot build one for the user the runs are made as.
class KeyReachRunTest : public KeyReachTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Sandbox, KeyReachRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sandboxed" : "Plain";
                         });

TEST_P(KeyReachRunTest, TheKeyIsOutOfReachOfCommands) {
  const bool sandboxed = GetParam();
  const auto probe_sandbox = run_as_user({"/bin/sh", "-c", "bwrap --ro-bind / / true"}, {});
  if (probe_sandbox.status == 126) GTEST_SKIP() << "the temporary tree is out of reach of uid 65534";
  if (sandboxed && probe_sandbox.status != 0) {
    GTEST_SKIP() << "bwrap cannot create namespaces on this machine as "
                 << (::geteuid() == 0 ? "uid 65534" : "this user") << ": "
                 << probe_sandbox.err;
  }
  const std::string key = unique_token("sk-e2e-");
  const std::string sandbox_config = "[sandbox]\nenabled = true\nbackend = \"bwrap\"";
  enum class Source { Environment, Flag, ConfigText };
  for (const Source source : {Source::Environment, Source::Flag, Source::ConfigText}) {
    SCOPED_TRACE(::testing::Message() << "source " << static_cast<int>(source) << " sandboxed "
                                      << sandboxed);
    const std::string command = "env; python3 - \"$PPID\"" + std::string(sandboxed ? " all" : "") +
                                " <<'EOF'\n" + std::string(kProbe) + "EOF\n";
    testing::ScriptedServer server;
    server.reply(testing::Reply::sse()
                     .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", command}}.dump())
                     .finish("tool_calls")
                     .done());
    server.reply(testing::Reply::answer("done"));
    std::vector<std::string> args = {""};
    std::string config = sandboxed ? sandbox_config : "";
    if (source == Source::Flag) args.insert(args.end(), {"--api-key", key});
    if (source == Source::ConfigText) config = "[provider]\napi_key = \"" + key + "\"\n" + config;
    if (!config.empty()) args.insert(args.end(), {"--config", config});
    args.push_back("read the environment");
    auto env = this->env(source == Source::Environment ? key : "");
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    auto r = run_as_user(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The key still reaches the model's endpoint, and nowhere else.
    EXPECT_EQ(server.request(0).header("authorization"), "Bearer " + key);
    ASSERT_GE(server.request_count(), 2u);
    const std::string shown = tool_message(server);
    EXPECT_NE(shown.find("VESK_HOME="), std::string::npos) << shown;  // the command ran
    EXPECT_NE(shown.find("read the environment"), std::string::npos) << shown;  // cmdline read
    EXPECT_NE(shown.find("mem: refused"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ptrace: refused"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("mem: read"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ptrace: attached"), std::string::npos) << shown;
    // A key the command saw would reach the model masked: neither form may be there.
    EXPECT_EQ(shown.find(key), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[redacted]"), std::string::npos) << shown;
    EXPECT_EQ(server.request(1).body.find(key), std::string::npos);
    EXPECT_FALSE(any_file_contains(vesk_home_, key));  // conversation.jsonl, events.jsonl, ...
  }
}

}  // namespace
}  // namespace vesk::test_support
