// A directory the program works in swapped for a link to somewhere else, through the
// real binary: the working directory's name, by another process once the launcher has
// held it (the launcher's test seam pauses there), and the image cache's directory in
// the data home, by a sandboxed command for a later run. Neither leads the program
// outside: the git check looks only at the directory held, and a picture is stored
// nowhere through the link, with a plain error and the run's work kept.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/image_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"
#include "tests/support/wait_bound.h"

namespace vesk::test_support {
namespace {

// Waits (up to kWaitBound) until the file `path` holds `needle`.
bool wait_for_text(const fs::path& path, std::string_view needle) {
  for (auto end = std::chrono::steady_clock::now() + kWaitBound;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (read_file(path).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The paths below `dir` whose names hold `needle`.
std::vector<fs::path> named_with(const fs::path& dir, std::string_view needle) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(needle) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

class SandboxSwappedDirsTest : public SandboxedGitRunTest {
 protected:
  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  ProgramResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/git");
    return run_program(args, git_env());
  }

  // The content of the tool message answering `call_id` in the latest request.
  std::string tool_result(std::string_view call_id) const {
    if (server_.request_count() == 0) return "";
    const nlohmann::json body = server_.request(server_.request_count() - 1).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool" && m.value("tool_call_id", "") == call_id) {
        return m["content"].get<std::string>();
      }
    }
    return "";
  }
};

// Another process renames the working directory and puts a link to a repository
// outside in its place once the launcher holds it, before the record; the user changes
// that repository's configuration while the run goes on, and a command makes a
// repository with an fsmonitor. The check looks at the directory held alone: the
// outside repository keeps the user's text, nothing is set aside there, and the
// command's repository loses its fsmonitor.
TEST_F(SandboxSwappedDirsTest, TheWorkingDirectorySwappedForALinkBeforeTheRecordLeadsNowhereElse) {
  const fs::path moved = root() / "work.moved", outside = root() / "outside";
  const fs::path go = root() / "go";
  for (const fs::path& repo : {work_ / "lib", outside / "lib"}) {
    ASSERT_EQ(git({"init", "-q", repo.string()}).status, 0);
    ASSERT_EQ(git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "first"}).status, 0);
  }
  const std::string users = read_file(outside / "lib/.git/config") +
                            "[core]\n\tfsmonitor = /usr/bin/true\n";
  // The first request waits until the user has changed the outside repository.
  auto user_changed = std::make_shared<testing::Gate>();
  server_.reply(testing::Reply::sse()
                    .wait_for(user_changed)
                    .tool_call(0, "call_1", "Bash",
                               nlohmann::json{{"command",
                                               "git init -q made && git -C made config "
                                               "core.fsmonitor " +
                                                   shell_quote("touch " + shell_quote(marker())) +
                                                   " && echo planted"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  auto e = git_env();
  e["VESK_TEST_PAUSE_BEFORE_RECORD"] = go.string();
  const fs::path out = root() / "out";
  fs::create_directories(out);
  SpawnedProgram p(vesk_argv({"plant"}), e, work_, out);
  ASSERT_TRUE(wait_for_text(out / "stderr", "sandbox: held; the record waits for ")) << p.err();
  fs::rename(work_, moved);
  fs::create_directory_symlink(outside, work_);
  write_file(go, "");
  ASSERT_TRUE(server_.wait_for_requests(1)) << p.err();
  write_file(outside / "lib/.git/config", users);
  user_changed->open();
  ASSERT_EQ(p.wait(), 0) << p.err();
  ASSERT_NE(tool_result("call_1").find("planted"), std::string::npos) << tool_result("call_1");

  EXPECT_EQ(read_file(outside / "lib/.git/config"), users) << p.err();
  EXPECT_EQ(named_with(outside, "vesk-set-aside"), std::vector<fs::path>{}) << p.err();
  EXPECT_EQ(read_file(moved / "made/.git/config").find("fsmonitor"), std::string::npos)
      << p.err();
  // Named by the path the run was started in (a check while the command ran may have
  // said it first, on the terminal alone).
  EXPECT_NE(p.err().find((work_ / "made/.git/config").string() +
                         " was written while the run went on"),
            std::string::npos)
      << p.err();
  (void)git({"-C", (moved / "made").string(), "status", "--porcelain"});
  EXPECT_FALSE(fs::exists(marker()));
}

// A sandboxed command puts a link to a directory outside in place of the image cache's
// directory; a later run, sandboxed or not, reads a picture: the store refuses the link
// with a plain error in the call's result, nothing is made outside, and the run goes on
// to its end with its other work done.
TEST_F(SandboxSwappedDirsTest, ALinkInPlaceOfTheImageCachesDirectoryIsRefused) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  const fs::path images = vesk_home_ / ".vesk/cache/images";
  write_file(work_ / "picture.png", png_bytes(4, 4));
  script_bash("mkdir -p " + shell_quote(images) + " && rm -rf " + shell_quote(images / "v1") +
              " && ln -s " + shell_quote(outside) + " " + shell_quote(images / "v1") +
              " && echo planted");
  auto first = run_program(vesk_argv({"plant"}), env(), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_NE(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
  ASSERT_TRUE(fs::is_symlink(images / "v1"));

  auto e = env();
  e["VESK_IMAGE_INPUT"] = "on";
  for (const bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    write_file(vesk_home_ / ".veskrc", sandboxed ? std::string(kUserSettings) : "");
    fs::remove(work_ / "kept");
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_1", "Read",
                                 nlohmann::json{{"path", (work_ / "picture.png").string()}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_2", "Write",
                                 nlohmann::json{{"path", (work_ / "kept").string()},
                                                {"content", "the run's work\n"}}
                                     .dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(testing::Reply::answer("done"));
    auto r = run_program(vesk_argv({"look"}), e, "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(tool_result("call_1").find("the image cache's directory " + (images / "v1").string() +
                                         " is a link; no image is stored through a link"),
              std::string::npos)
        << tool_result("call_1") << r.err;
    EXPECT_TRUE(fs::is_empty(outside)) << r.err;
    EXPECT_EQ(read_file(work_ / "kept"), "the run's work\n") << r.err;
  }
}

// Whether the child `pid` has ended (a zombie not reaped yet), as /proc shows it.
bool has_ended(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The user's Ctrl-C while the launcher waits at the test seam (for a file never made)
// ends the wait: the run ends well within half the wait's own bound of two minutes.
TEST_F(SandboxSwappedDirsTest, ACtrlCWhileTheRecordWaitsIsNotHeldBack) {
  auto e = git_env();
  e["VESK_TEST_PAUSE_BEFORE_RECORD"] = (root() / "never made").string();
  script_bash("true");
  const fs::path out = root() / "out";
  fs::create_directories(out);
  SpawnedProgram p(vesk_argv({"interrupted"}), e, work_, out);
  ASSERT_TRUE(wait_for_text(out / "stderr", "sandbox: held; the record waits for ")) << p.err();
  ASSERT_TRUE(base::send_signal(p.pid(), SIGINT));
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + kWaitBound / 2;
       !ended && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    ended = has_ended(p.pid());
  }
  EXPECT_TRUE(ended) << p.err();
  (void)p.wait();
  EXPECT_FALSE(fs::exists(root() / "never made"));
}

}  // namespace
}  // namespace vesk::test_support
