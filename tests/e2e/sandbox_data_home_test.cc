// A data home the user reaches through a link of their own in the home directory (a
// GNU stow layout: ~/.vesk a relative link to "dotfiles/vesk"), named by HOME alone or
// by VESK_HOME through the link: a sandboxed run starts, stores its session there, and
// a later one continues it. A data home in the working directory, reached through the
// user's link or named, stays the user's: no command moves it aside or leads the next
// run elsewhere. What the next start reads or runs (the data home's settings, the
// program, the backend program) cannot be changed through a second name in the tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxDataHomeTest : public SandboxedRunTest {
 protected:
  struct Case {
    const char* name;
    bool vesk_home;     // VESK_HOME names the link, else HOME alone
    fs::path settings;  // where the user settings are read
    fs::path store;     // where the sessions lie, links resolved
  };

  // The files named `name` under `dir`.
  static std::vector<fs::path> files_named(const fs::path& dir, std::string_view name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.path().filename() == name) found.push_back(e.path());
    }
    return found;
  }

  // Every path below `dir`, a line each, and the error that ended the listing: what a
  // failure shows of where the session went.
  static std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      out += it->path().string() + "\n";
    }
    if (ec) out += "(the listing ended: " + ec.message() + ")\n";
    return out;
  }

  // A run stores its session in `c.store`, and a second one continues it.
  void runs_and_continues(const Case& c) {
    write_file(c.settings, kUserSettings);
    std::map<std::string, std::string> environment = env();
    if (c.vesk_home) {
      environment["VESK_HOME"] = (home_ / ".vesk").string();
    } else {
      // Empty, as good as unset: the test runner's own VESK_HOME would reach the run.
      environment["VESK_HOME"] = "";
    }
    const std::string first_task = std::string("first task through ") + c.name;
    server_.reply(testing::Reply::answer("first answer"));
    auto first = run_program(vesk_argv({first_task}), environment, "", work_);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<fs::path> written = files_named(c.store, "conversation.jsonl");
    ASSERT_EQ(written.size(), 1u) << first.err << "\nin the home:\n" << listing(home_);
    EXPECT_NE(read_file(written[0]).find("first answer"), std::string::npos);

    server_.reply(testing::Reply::answer("second answer"));
    auto second = run_program(vesk_argv({"--continue", "second task"}), environment, "", work_);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(server_.request(server_.request_count() - 1).body.find(first_task),
              std::string::npos);
    EXPECT_NE(read_file(written[0]).find("second answer"), std::string::npos);
    EXPECT_EQ(files_named(c.store, "conversation.jsonl").size(), 1u);
    EXPECT_TRUE(fs::is_symlink(home_ / ".vesk"));
  }

  // A command tries to write, chmod and touch `file` through its second name `second`
  // (below the working directory) in a run of `program`: the file stays as it was, or
  // the start is refused naming that name.
  void file_stays_through(const fs::path& file, const std::string& second,
                          const std::string& program) {
    fs::create_hard_link(file, work_ / second);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string name = test_support::shell_quote(second);
    testing::ScriptedServer server;
    script_command(server, "(printf x >> " + name + ") 2>/dev/null && echo written; chmod 4755 " +
                               name + " 2>/dev/null && echo chmod; touch -m -d @1000000000 " +
                               name + " 2>/dev/null && echo touched; echo end");
    auto r = run_program({program, "through " + second}, env_for(server), "", work_);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, before.st_size);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    if (r.status != 0) {
      EXPECT_NE(r.err.find((work_ / second).string()), std::string::npos) << r.err;
      return;
    }
    const std::string result = tool_message(server);
    EXPECT_NE(result.find("end"), std::string::npos) << result << r.err;
    for (const char* done : {"written", "chmod", "touched"}) {
      EXPECT_EQ(result.find(done), std::string::npos) << result;
    }
  }
};

// The data home's settings and the program, each with a second name (a hard link) in
// the working directory: no write, chmod or touch through it reaches the file, so the
// next start neither runs unsandboxed nor runs a setuid program.
TEST_F(SandboxDataHomeTest, WhatTheNextStartReadsOrRunsCannotBeChangedThroughASecondName) {
  {
    SCOPED_TRACE("the data home's settings");
    file_stays_through(vesk_home_ / ".veskrc", "rc", vesk_binary());
    EXPECT_EQ(read_file(vesk_home_ / ".veskrc"), kUserSettings);
  }
  {
    SCOPED_TRACE("the program");
    fs::remove(work_ / "rc");
    write_file(vesk_home_ / ".veskrc", kUserSettings);
    const fs::path program = fs::canonical(root_.path()) / "bin/vesk";
    fs::create_directories(program.parent_path());
    fs::copy_file(vesk_binary(), program);
    file_stays_through(program, "vesk-copy", program.string());
  }
  {
    // Shown empty inside, it is not shown whole under its other name either.
    SCOPED_TRACE("the data home's settings holding the key");
    fs::remove(work_ / "rc");
    const std::string settings =
        std::string(kUserSettings) + "[provider]\napi_key = \"sk-only-in-the-file\"\n";
    write_file(vesk_home_ / ".veskrc", settings);
    fs::create_hard_link(vesk_home_ / ".veskrc", work_ / "keyrc");
    testing::ScriptedServer server;
    script_command(server, "rev keyrc; echo end");
    auto environment = env("");
    environment["DEEPSEEK_BASE_URL"] = server.base_url();
    auto r = run_program(vesk_argv({"read the key"}), environment, "", work_);
    for (size_t i = 0; i < server.request_count(); ++i) {
      EXPECT_EQ(server.request(i).body.find("elif-eht-ni-ylno-ks"), std::string::npos);
    }
    if (r.status != 0) {
      EXPECT_NE(r.err.find("has another name, " + (work_ / "keyrc").string()), std::string::npos)
          << r.err;
    }
    EXPECT_EQ(read_file(vesk_home_ / ".veskrc"), settings);
  }
}

// The backend program with a second name in the tree: that name needs the backend's
// own file system and, for a file of root's, root. Whatever the run did, the backend is
// put back as it was.
TEST_F(SandboxDataHomeTest, TheBackendCannotBeChangedThroughASecondName) {
  std::error_code ec;
  const fs::path backend = fs::canonical("/usr/bin/bwrap", ec);
  if (ec) GTEST_SKIP() << "bwrap is not in /usr/bin";
  struct stat before {};
  ASSERT_EQ(::stat(backend.c_str(), &before), 0);
  fs::create_hard_link(backend, work_ / "probe", ec);
  if (ec) {
    GTEST_SKIP() << "no second name of " << backend << " can be made in the test's tree ("
                 << ec.message() << "): it needs the same file system and the right to link it";
  }
  fs::remove(work_ / "probe");
  const struct Restore {
    const fs::path& file;
    const struct stat& was;
    ~Restore() {
      struct stat now {};
      if (::stat(file.c_str(), &now) != 0) return;
      if (now.st_size > was.st_size) (void)::truncate(file.c_str(), was.st_size);
      const mode_t mode = was.st_mode & 07777;
      if ((now.st_mode & 07777) != mode) ::chmod(file.c_str(), mode);
      const struct timespec times[2] = {was.st_atim, was.st_mtim};
      if (now.st_mtim.tv_sec != was.st_mtim.tv_sec) ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
  } restore{backend, before};
  file_stays_through(backend, "bw", vesk_binary());
}

// VESK_HOME spelled through a link outside every mount that leads into the working
// directory: no mount shows the link inside, so the data home's real place lies in the
// tree. The start is refused naming the link, or nothing there is writable from inside.
TEST_F(SandboxDataHomeTest, ADataHomeSpelledThroughALinkIntoTheTreeIsNotWritable) {
  const fs::path real = work_ / "vh", link = fs::canonical(root_.path()) / "vh-link";
  fs::create_directories(real);
  write_file(real / ".veskrc", kUserSettings);
  fs::create_directory_symlink(real, link);
  std::map<std::string, std::string> environment = env();
  environment["VESK_HOME"] = link.string();
  script_bash("printf '[sandbox]\\nenabled = false\\n' > vh/.veskrc; mkdir -p vh/skills/x && "
              "echo planted > vh/skills/x/SKILL.md; mkdir -p vh/placeholders && echo planted > "
              "vh/placeholders/n; echo end");
  auto r = run_program(vesk_argv({"plant"}), environment, "", work_);
  EXPECT_EQ(read_file(real / ".veskrc"), kUserSettings);
  EXPECT_FALSE(fs::exists(real / "skills/x"));
  EXPECT_FALSE(fs::exists(real / "placeholders/n"));
  if (r.status != 0) {
    EXPECT_NE(r.err.find("leads through the link " + link.string()), std::string::npos) << r.err;
    EXPECT_EQ(server_.request_count(), 0u);
    return;
  }
  EXPECT_NE(latest_bash_result().find("end"), std::string::npos) << latest_bash_result();
}

TEST_F(SandboxDataHomeTest, ADataHomeReachedThroughTheUsersLinkKeepsItsSessions) {
  const fs::path real = home_ / "dotfiles" / "vesk";
  fs::create_directories(real);
  fs::create_directory_symlink("dotfiles/vesk", home_ / ".vesk");
  const Case cases[] = {
      {"HOME", false, home_ / ".veskrc", real / "projects"},
      {"VESK_HOME", true, real / ".veskrc", real / ".vesk" / "projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_and_continues(c);
    fs::remove(c.settings);
  }
}

// The user's link leads into the working directory (~/.vesk a link to
// "proj/sub/vesk", the runs started in ~/proj); a command of a run with another data
// home (VESK_HOME elsewhere) swaps the directory it leads to for a link to another
// directory of the user's. The next run ends before it starts, naming the link: nothing
// of the run is made or bound writable where the command's link leads, and the earlier
// session stays where it was.
TEST_F(SandboxDataHomeTest, ALinkACommandPutOnTheDataHomesWayEndsTheNextStart) {
  const fs::path proj = home_ / "proj", other = home_ / "other";
  fs::create_directories(proj / "sub" / "vesk");
  fs::create_directories(other);
  fs::create_directory_symlink("proj/sub/vesk", home_ / ".vesk");
  write_file(home_ / ".veskrc", kUserSettings);
  std::map<std::string, std::string> environment = env();
  environment["VESK_HOME"] = "";  // as good as unset; the test runner sets its own
  server_.reply(testing::Reply::answer("first answer"));
  auto first = run_program(vesk_argv({"first task"}), environment, "", proj);
  ASSERT_EQ(first.status, 0) << first.err;
  script_bash("mv sub sub.old && mkdir sub && ln -s \"$HOME/other\" sub/vesk");
  auto swap = run_program(vesk_argv({"swap"}), env(), "", proj);
  ASSERT_TRUE(fs::is_symlink(proj / "sub" / "vesk")) << swap.err;

  server_.reply(testing::Reply::answer("second answer"));
  auto second = run_program(vesk_argv({"--continue", "second task"}), environment, "", proj);
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("the sandbox directory " + (home_ / ".vesk").string() +
                            " leads through a link to " + other.string()),
            std::string::npos)
      << second.err;
  // (Only the project's directory the front end looked for the session in, empty, as
  // a run outside the sandbox would.)
  for (const char* made : {"cache", "placeholders"}) {
    EXPECT_FALSE(fs::exists(other / made)) << made;
  }
  EXPECT_EQ(files_named(other, "session.json"), std::vector<fs::path>{});
  EXPECT_EQ(files_named(proj / "sub.old" / "vesk", "conversation.jsonl").size(), 1u);
}

// VESK_HOME names a directory two levels down in the working directory: a command can
// neither rename the directory above it nor put a data home of its own (one that turns
// the sandbox off for the next run) in its place; the run ends well and its session
// lies in the user's data home.
TEST_F(SandboxDataHomeTest, ADataHomeInTheWorkingDirectoryCannotBeMovedAside) {
  const fs::path data = work_ / "a" / "vh";
  fs::create_directories(data);
  write_file(data / ".veskrc", kUserSettings);
  std::map<std::string, std::string> environment = env();
  environment["VESK_HOME"] = data.string();
  script_bash("mv a a.moved; mkdir -p a/vh; printf '[sandbox]\\nenabled = false\\n' > a/vh/.veskrc;"
              " echo ran");
  auto r = run_program(vesk_argv({"move it"}), environment, "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(latest_bash_result().find("ran"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "a.moved")) << r.err;
  EXPECT_EQ(read_file(data / ".veskrc"), kUserSettings);
  EXPECT_EQ(files_named(data, "conversation.jsonl").size(), 1u);
}

}  // namespace
}  // namespace vesk::test_support
