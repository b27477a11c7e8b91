// The lines a call's result gets for what the sandbox refused it: read from what the
// output says, in every wording a command gives it, and, for a move mv half did, from the
// tree the call left.

#include "core/sandbox/refusal_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// A relative path as the output named it, with the walled paths it lies in (`definite`)
// or may lie in.
RefusedAt named(std::string path, std::vector<std::string> held, bool definite = true,
                bool in_place = false) {
  return RefusedAt{.path = std::move(path),
                   .in_place = in_place,
                   .as_named = true,
                   .definite = definite,
                   .held = std::move(held)};
}

// The walled paths a refusal names, by every wording a command gives one (coreutils in a
// UTF-8 or a C locale, the shell, git): an absolute one by the walled path it lies in; a
// relative one, in a call that changed no directory, with the walled path it reaches from
// the call's directory (git's, from its repository's top, by that path); a ref git could
// not lock never as a path; a settings file in words of its own; a refusal anywhere else
// (the read-only home directory, a held directory's inside, which is writable) names none.
TEST(SandboxRefusalTest, ARefusalNamesTheWalledPathItHit) {
  const Walled walled{.repositories = 2,
                      .read_only = {"/w/.git", "/w/bare.git", "/w/gitdirs/wt",
                                    "/w/.husky/pre-commit", "/home/u/.gitconfig-walled",
                                    "/w/c dir \u00e9/x/.git", "/w/sub/refs"},
                      .in_place = {"/w/lib", "/w/lib/sub"},
                      .own = {"/w/sub/refs"},
                      .settings = {"/w/.veskrc"}};
  const RefusedAt git{.path = "/w/.git"};
  struct Case {
    std::string output;
    std::vector<RefusedAt> refused;
  };
  const Case cases[] = {
      {"x\nfatal: Unable to create '/w/.git/index.lock': Read-only file system\n", {git}},
      {"error: could not lock config file .git/config: Read-only file system", {git}},
      {"fatal: cannot lock ref 'refs/heads/fix/x': unable to create directory for "
       ".git/refs/heads/fix/x",
       {git}},
      {"fatal: cannot lock ref 'refs/heads/topic': Unable to create "
       "'/w/.git/refs/heads/topic.lock': Read-only file system",
       {git}},
      {"bash: line 1: .husky/pre-commit: Read-only file system",
       {named(".husky/pre-commit", {"/w/.husky/pre-commit"})}},
      {"touch: cannot touch '/w/bare.git/hooks/post-update': Read-only file system\n"
       "touch: cannot touch 'gitdirs/wt/HEAD': Read-only file system\n"
       "touch: cannot touch '/w/.git/x': Read-only file system\n"
       "rm: cannot remove './.git/y': Read-only file system",
       {{.path = "/w/bare.git"}, named("gitdirs/wt/HEAD", {"/w/gitdirs/wt"}), git,
        named("./.git/y", {"/w/.git"})}},
      // A UTF-8 locale's quotes, and a C locale's quoting of a name it cannot show.
      {"mkdir: cannot create directory \u2018/w/.git/refs/x\u2019: Read-only file system", {git}},
      {"touch: cannot touch '/w/c dir '$'\\303\\251''/x/.git/y': Read-only file system",
       {{.path = "/w/c dir \u00e9/x/.git"}}},
      {"mv: cannot move 'lib' to 'lib.old': Device or resource busy",
       {named("lib", {"/w/lib"}, true, true)}},
      {"rm: cannot remove 'lib/sub': Device or resource busy",
       {named("lib/sub", {"/w/lib/sub"}, true, true)}},
      {"mv: cannot move '/w/lib/sub' to '/w/x': Device or resource busy",
       {{.path = "/w/lib/sub", .in_place = true}}},
      {"mv: cannot move '.git' to 'old': Device or resource busy", {named(".git", {"/w/.git"})}},
      {"sh: 1: cannot create .veskrc: Read-only file system",
       {{.path = "/w/.veskrc", .settings = true}}},
      {"touch: cannot touch 'lib/new': Read-only file system", {}},
      {"touch: cannot touch '/home/u/.gitconfig': Read-only file system", {}},
      {"touch: cannot touch '~/.gitconfig-walled': Read-only file system", {}},
      {"touch: cannot touch 'notes.txt': Read-only file system", {}},
      {"sed: couldn't open temporary file ./sedX: Permission denied", {}},
      {"the file .git/config: Permission denied", {}},
      {"", {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(refused_walled_paths(k.output, "", "/w", k.output.empty() ? Walled{} : walled),
              k.refused)
        << k.output;
  }
  // From the call's directory, up too.
  EXPECT_EQ(refused_walled_paths("cannot create ../.git/x: Read-only file system", "", "/w/sub",
                                 walled),
            std::vector<RefusedAt>{named("../.git/x", {"/w/.git"})});
  // Not reached from there: by its names.
  EXPECT_EQ(refused_walled_paths("cannot create 'wt/HEAD': Read-only file system", "", "/o",
                                 walled),
            std::vector<RefusedAt>{named("wt/HEAD", {"/w/gitdirs/wt"}, false)});
  EXPECT_NE(refused_write_line(git, "/w").find("/w/.git is held read-only"), std::string::npos);
  EXPECT_NE(refused_write_line({.path = "/w/lib", .in_place = true}, "/w")
                .find("/w/lib is held in place"),
            std::string::npos);
  const std::string settings = refused_write_line({.path = "/w/.veskrc", .settings = true}, "/w");
  EXPECT_EQ(settings, "/w/.veskrc is a settings file of vesk, held read-only in this sandboxed "
                      "run so that no command changes the settings the next start reads; the "
                      "user can change it in their own terminal");
  const std::string lib =
      refused_write_line(named("lib", {"/w/lib"}, true, true), "/w");
  EXPECT_NE(lib.find("the write to lib (a path from the directory the command was in) was "
                     "refused: it lies in what this sandboxed run holds in place, what the "
                     "user's git reads (held at or below /w: /w/lib)"),
            std::string::npos)
      << lib;
}

// A relative path in a refusal of a call whose text changes directory ("cd", "-C", a shell it
// starts) is never taken for one walled path: it is named as the output gave it, with the
// walled paths it may lie in (a few, then how many more), the sandbox's own placeholders
// only where nothing else is.
TEST(SandboxRefusalTest, ARelativeRefusalAfterAChangeOfDirectoryListsWhereItMayLie) {
  Walled walled{.repositories = 2,
                .read_only = {"/w/.git", "/w/sub/.git", "/w/sub/refs"},
                .own = {"/w/sub/refs"}};
  const std::string out = "error: could not lock config file .git/config: Read-only file system";
  for (const std::string_view command :
       {"cd sub && git config user.name x", "git -C sub config user.name x",
        "bash -c 'cd sub && git config user.name x'"}) {
    EXPECT_EQ(refused_walled_paths(out, command, "/w", walled),
              std::vector<RefusedAt>({named(".git/config", {"/w/.git", "/w/sub/.git"}, false)}))
        << command;
  }
  EXPECT_EQ(refused_walled_paths("touch: cannot touch 'refs/x': Read-only file system", "cd sub",
                                 "/w", walled),
            std::vector<RefusedAt>({named("refs/x", {"/w/sub/refs"}, false)}));
  const RefusedAt both = named(".git/config", {"/w/.git", "/w/sub/.git"}, false);
  EXPECT_NE(refused_write_line(both, "/w")
                .find("the write to .git/config (a path from the directory the command was in) "
                      "was refused: it may lie in what this sandboxed run holds read-only or in "
                      "place, what the user's git reads (held at or below /w: /w/.git, "
                      "/w/sub/.git)"),
            std::string::npos)
      << refused_write_line(both, "/w");
  EXPECT_NE(refused_write_line(both, "/w/sub").find("(held at: /w/.git, /w/sub/.git)"),
            std::string::npos);
  for (int i = 0; i < 10; ++i) walled.read_only.push_back("/w/d" + std::to_string(i) + "/.git");
  const std::vector<RefusedAt> many = refused_walled_paths(out, "cd d3", "/w", walled);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].held.size(), 12u);
  const std::string line = refused_write_line(many[0], "/w");
  EXPECT_NE(line.find("/w/d2/.git and 7 more)"), std::string::npos) << line;
  EXPECT_EQ(line.find("/w/d3/.git"), std::string::npos) << line;
}

// A move across the held directories (the kernel answers EXDEV): mv copies the tree, deletes
// the source and fails only in the held git directory. Read from the tree, whatever
// directory the command moved from: one line for the repository whose working files went,
// with the copy the run made of it, none for another repository of the same name that
// still holds its files; its undo, run as printed, puts the files back (a name with a
// space and an apostrophe) and leaves every other repository as it was.
class HalfMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The untouched repository at the top, with an uncommitted change.
    test_support::write_file(top_ / ".git/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(top_ / ".git/index", "top index");
    test_support::write_file(top_ / "file", "top, changed\n");
    // The one moved: only its held git directory stays; the copy holds the rest.
    test_support::write_file(moved_ / ".git/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(moved_ / ".git/index", "moved index");
    test_support::write_file(copy_ / ".git/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(copy_ / ".git/index", "moved index");
    test_support::write_file(copy_ / ".git/config.vesk-set-aside", "[core]\n");
    test_support::write_file(copy_ / "file", "moved, changed\n");
    test_support::write_file(copy_ / "src/a.c", "int a;\n");
  }

  // What mv says for each file of the held git directory it could not remove, named from
  // the directory the command ran in (w/sub).
  static std::string removals(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += "mv: cannot remove 'vendor/my lib'\\''s/.git/objects/" + std::to_string(i) +
             "': Read-only file system\n";
    }
    return out;
  }

  Walled walled() const {
    return Walled{.repositories = 2,
                  .read_only = {(top_ / ".git").string(), (moved_ / ".git").string()},
                  .in_place = {(w_ / "vendor").string(), (w_ / "sub/vendor").string()},
                  // The host's /tmp is shared with other tests, whose copies are not this run's.
                  .private_tmp = (w_ / "tmp").string()};
  }

  test_support::TempDir root_{"vesk-half-move"};
  fs::path w_ = fs::canonical(root_.path());
  fs::path top_ = w_ / "vendor/my lib's";
  fs::path moved_ = w_ / "sub/vendor/my lib's";
  fs::path copy_ = w_ / "sub/lib2";
};

TEST_F(HalfMoveTest, TheLineNamesTheRepositoryWhoseFilesWentAndItsUndoPutsThemBack) {
  // Forty files refused: one line.
  for (const std::string_view command : {"cd sub && mv 'vendor/my lib'\\''s' lib2", "./move.sh"}) {
    const std::vector<RefusedAt> refused =
        refused_walled_paths(removals(40), command, w_.string(), walled());
    ASSERT_EQ(refused.size(), 1u) << command;
    EXPECT_EQ(refused[0], (RefusedAt{.path = (moved_ / ".git").string(),
                                     .half_moved = true,
                                     .copy = copy_.string()}))
        << command;
  }
  const std::string line = refused_write_line(
      {.path = (moved_ / ".git").string(), .half_moved = true, .copy = copy_.string()},
      w_.string());
  EXPECT_TRUE(line.starts_with("half done: a move of the repository at " + moved_.string() +
                               " copied its files and then deleted them there"))
      << line;
  EXPECT_LT(line.size(), 1024u);
  EXPECT_EQ(line.find(top_.string()), std::string::npos) << line;
  EXPECT_EQ(line.find("checkout"), std::string::npos) << line;
  const std::string remove = "`rm -rf -- " + test_support::shell_quote(copy_) + "`";
  EXPECT_NE(line.find(remove), std::string::npos) << line;
  // The undo, run as printed: the files back, nothing else touched.
  const size_t begin = line.find("`tar ") + 1;
  const std::string undo = line.substr(begin, line.find('`', begin) - begin);
  const auto run = test_support::run_program({"/bin/sh", "-c", undo});
  ASSERT_EQ(run.status, 0) << undo << "\n" << run.err;
  EXPECT_EQ(test_support::read_file(moved_ / "file"), "moved, changed\n");
  EXPECT_EQ(test_support::read_file(moved_ / "src/a.c"), "int a;\n");
  EXPECT_EQ(test_support::read_file(moved_ / ".git/index"), "moved index");
  EXPECT_FALSE(fs::exists(moved_ / ".git/config.vesk-set-aside"));
  EXPECT_EQ(test_support::read_file(top_ / "file"), "top, changed\n");
}

// With no copy found, the line says where to copy from and, where the repository's top
// holds nothing else, that git can restore the committed files; a repository whose top
// still holds files is no half-done move (rm's refusal, a move refused outright).
TEST_F(HalfMoveTest, WithNoCopyFoundOrNoFilesGoneTheLineSaysOnlyWhatIsTrue) {
  fs::remove_all(copy_);
  const std::vector<RefusedAt> refused =
      refused_walled_paths(removals(3), "cd sub && mv x y", w_.string(), walled());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].copy, "");
  const std::string line = refused_write_line(refused[0], w_.string());
  EXPECT_NE(line.find("tar -C 'COPY'"), std::string::npos) << line;
  EXPECT_NE(line.find("`git -C " + test_support::shell_quote(moved_) + " checkout -- .`"),
            std::string::npos)
      << line;

  test_support::write_file(moved_ / "kept", "x");
  const std::vector<RefusedAt> kept =
      refused_walled_paths(removals(3), "cd sub && mv x y", w_.string(), walled());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].half_moved);
  EXPECT_EQ(kept[0].held,
            (std::vector<std::string>{(top_ / ".git").string(), (moved_ / ".git").string()}));
}

// A temporary file renamed over a held file (sed -i, an editor's atomic save) is named
// as the held file of its directory that the command names, else as each held file of
// that directory (the sandbox's own placeholders left out); absolute when the output's
// path was.
TEST(SandboxRefusalTest, ATemporaryFileRenamedOverAHeldFileNamesTheHeldFile) {
  const Walled walled{.repositories = 1,
                      .read_only = {"/w/.git", "/w/hooks/x", "/w/hooks/y", "/w/hooks/HEAD"},
                      .in_place = {"/w/keep"},
                      .own = {"/w/hooks/HEAD"},
                      .settings = {"/w/.veskrc"}};
  struct Case {
    std::string output;
    std::string command;
    std::vector<RefusedAt> refused;
  };
  const Case cases[] = {
      {"sed: cannot rename hooks/sedAb12: Device or resource busy", "sed -i s/0/1/ hooks/x",
       {named("hooks/x", {"/w/hooks/x"})}},
      {"sed: cannot rename /w/hooks/sedAb12: Device or resource busy", "sed -i s/0/1/ /w/hooks/y",
       {{.path = "/w/hooks/y"}}},
      {"sed: cannot rename hooks/sedAb12: Device or resource busy", "./fix-hooks.sh",
       {named("hooks/x", {"/w/hooks/x"}), named("hooks/y", {"/w/hooks/y"})}},
      {"sed: cannot rename ./sedQ: Device or resource busy", "sed -i s/a/b/ keep",
       {named("./keep", {"/w/keep"})}},
      {"sed: cannot rename ./sedQ: Device or resource busy", "sed -i s/a/b/ .veskrc",
       {{.path = "/w/.veskrc", .settings = true}}},
      // Not a rename over one: the temporary file's directory holds none.
      {"sed: cannot rename src/sedAb12: Device or resource busy", "sed -i s/0/1/ src/x", {}},
      {"sed: couldn't open temporary file src/sedAb12: Read-only file system", "sed -i x src/y",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_walled_paths(c.output, c.command, "/w", walled), c.refused) << c.output;
  }
}

// A command's text of any size costs time linear in it: 40 KB of "cd"s, "&&"s and
// nested subshells (a reading of the directories they lead to took tens of seconds)
// is only searched for the names of the held files, and the result is the same.
TEST(SandboxRefusalTest, AFortyKilobyteCommandIsReadInLinearTime) {
  const Walled walled{.repositories = 1, .read_only = {"/w/.git", "/w/x"}};
  std::string command;
  for (int i = 0; command.size() < 40 * 1024; ++i) {
    command += (i % 2 ? "(cd d" : "cd e") + std::to_string(i) + (i % 3 ? " && " : "; ");
  }
  command += "sed -i s/a/b/ x";
  EXPECT_EQ(refused_walled_paths("sed: cannot rename ./sedAb: Device or resource busy\n" +
                                     std::string(40 * 1024, 'y') + "\n",
                                 command, "/w", walled),
            std::vector<RefusedAt>({named("./x", {"/w/x"}, false)}));
}

// The repository line's first cue: a refusal of git's that names no place (git adding an
// object); one that names a place, one that is not git's (the shell's), or no refusal, is
// no such cue. A write refused in a read-only working directory is said in the start's
// words, and only there.
TEST(SandboxRefusalTest, GitsRefusalAndTheReadOnlyWorkingDirectoryAreToldApart) {
  EXPECT_TRUE(git_refused_unnamed("error: unable to create temporary file: Read-only file system\n"
                                  "error: f: failed to insert into database"));
  for (const std::string_view output :
       {"error: could not lock config file /home/user/.gitconfig: Read-only file system",
        "touch: cannot touch 'x': Read-only file system",
        "sh: 1: cannot create notes.txt: Read-only file system",
        "fatal: unable to access 'https://example.invalid/r.git/': Could not resolve host", ""}) {
    EXPECT_FALSE(git_refused_unnamed(output)) << output;
  }
  const Walled home{.read_only_cwd = "/h"};
  const std::string plain = "sh: 1: cannot create notes.txt: Read-only file system";
  EXPECT_EQ(read_only_cwd_refusal_line(plain, "/h", home),
            "the write was refused: " + read_only_cwd_line("/h"));
  EXPECT_EQ(read_only_cwd_refusal_line(plain, "/h", Walled{}), std::nullopt);
  EXPECT_EQ(read_only_cwd_refusal_line("ls: cannot access 'x': No such file", "/h", home),
            std::nullopt);
}

}  // namespace
}  // namespace vesk::sandbox
