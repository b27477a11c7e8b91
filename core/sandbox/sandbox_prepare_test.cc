// The work on disk before the sandbox starts: directories that lead through a link,
// the settings files kept read-only.

#include "core/sandbox/sandbox_prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_mounts.h"

#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Args = std::vector<std::string>;

TEST(SandboxArgsTest, PreparingTheHostKeepsEverySettingsFileReadOnly) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"home", "work", "elsewhere"}) fs::create_directories(root / d);
  test_support::write_file(root / "home/.veskrc", "[generation]\n");
  SandboxHost host;
  host.cwd = (root / "work").string();
  const test_support::InDirectory in_cwd(host.cwd);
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

  // Nor a link where a command can make one (a command of another run swapped it in):
  // the file or directory it leads to would be bound where it lies, for this run's
  // commands to read, and the link is theirs to replace.
  const std::string made_a_link =
      "cannot keep " + project +
      " read-only: it is a link in a directory the sandbox makes writable; make it a file";
  test_support::write_file(root / "elsewhere/secret", "");
  for (const char* to : {"elsewhere", "elsewhere/secret", "work/dotfiles/veskrc"}) {
    SCOPED_TRACE(to);
    fs::remove(project);
    fs::create_symlink(root / to, project);
    host.settings_files = {project};
    refused = prepare_sandbox_host(config::SandboxConfig{}, host);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), made_a_link);
  }

  // Nor a directory in its place: it would be bound, read-only, where it lies.
  fs::remove(project);
  fs::create_directory(project);
  host.settings_files = {project};
  refused = prepare_sandbox_host(config::SandboxConfig{}, host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot keep " + project + " read-only: it is no regular file");
}

TEST(SandboxArgsTest, PreparingTheHostRefusesDirectoriesThatLeadThroughALink) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"home", "work/real", "work/sub"}) fs::create_directories(root / d);
  fs::create_directory_symlink("../home", root / "work/build");  // shipped by a repository
  fs::create_directory_symlink(root / "work", root / "work/sub/up");
  const std::string cwd = (root / "work").string();
  struct Case {
    Args read_dirs, write_dirs;
    std::string refused;  // the directory named in the refusal; empty: admitted
  };
  const Case cases[] = {
      {{}, {"real", "missing", (root / "work/real/").string()}, ""},
      {{}, {"real", "build"}, cwd + "/build"},
      {{"build/"}, {}, cwd + "/build"},
      {{}, {(root / "work/sub/up/real").string()}, (root / "work/sub/up/real").string()},
  };
  for (const Case& c : cases) {
    config::SandboxConfig config;
    config.read_dirs = c.read_dirs;
    config.write_dirs = c.write_dirs;
    SandboxHost h;
    h.cwd = cwd;
    const test_support::InDirectory in_cwd(h.cwd);
    h.home = (root / "home").string();
    h.vesk_home = (root / "data").string();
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

// A data home reached through a link of the user's that a read-only mount shows inside
// (~/.vesk a link to "dotfiles/vesk") is bound where the link leads, the store
// directories with it: no bind can stand on the link. Elsewhere it stays at its path:
// with no mount above it the link is not there inside, and one in a writable directory
// is a command's to swap, which holding the writable directories refuses.
TEST(SandboxArgsTest, ADataHomeBehindTheUsersLinkIsBoundWhereTheLinkLeads) {
  struct Case {
    const char* name;
    const char* link;    // below the root, a link to `target`
    const char* target;  // relative to the link, or below the root when absolute
    bool vesk_home;      // VESK_HOME names the link itself, else HOME holds it as ".vesk"
    const char* at;      // where the data home is bound, below the root; "": at its path
    const char* home = "home";  // HOME, below the root ("homes/me" a link to "home")
    bool refused = false;       // the start refused: the link is a command's to swap
  };
  const Case cases[] = {
      {"beside it in the home", "home/.vesk", "dotfiles/vesk", false, "home/dotfiles/vesk"},
      {"VESK_HOME through it", "home/.vesk", "dotfiles/vesk", true, "home/dotfiles/vesk"},
      {"out of the home", "home/.vesk", "/elsewhere/vesk", false, "elsewhere/vesk"},
      {"in a home reached through a link", "home/.vesk", "dotfiles/vesk", false,
       "homes/me/dotfiles/vesk", "homes/me"},
      {"no link", "", "", false, ""},
      {"outside every mount", "vlink", "elsewhere/vesk", true, ""},
      {"in the working directory", "work/vlink", "../elsewhere/vesk", true, "", "home", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    for (const char* d : {"home/dotfiles/vesk", "work", "elsewhere/vesk", "homes"}) {
      fs::create_directories(root / d);
    }
    fs::create_directory_symlink(root / "home", root / "homes/me");
    const std::string target = c.target[0] == '/' ? (root / (c.target + 1)).string() : c.target;
    if (*c.link) fs::create_directory_symlink(target, root / c.link);
    SandboxHost h;
    h.cwd = (root / "work").string();
    h.home = (root / c.home).string();
    h.real_home = (root / "home").string();
    if (c.vesk_home) h.vesk_home = (root / c.link).string();
    const std::string named = c.vesk_home ? (root / c.link).string() : *h.home + "/.vesk";
    const std::string store = named + "/projects/p";
    h.store_dirs = {store, (root / "work/store").string()};
    const test_support::InDirectory in_cwd(h.cwd);
    // Prepared again, for another backend, it comes to the same.
    if (c.refused) {
      const Status ready = prepare_sandbox_host(config::SandboxConfig{}, h);
      ASSERT_FALSE(ready.has_value());
      EXPECT_NE(ready.error().message().find("is a link now"), std::string::npos)
          << ready.error().message();
      continue;
    }
    for (int round = 0; round < 2; ++round) {
      const Status ready = prepare_sandbox_host(config::SandboxConfig{}, h);
      ASSERT_TRUE(ready.has_value()) << round << ": " << ready.error().message();
    }
    const std::string at = *c.at ? (root / c.at).string() : named;
    EXPECT_EQ(h.data_home_at, *c.at ? std::optional(at) : std::nullopt);
    EXPECT_EQ(h.store_dirs, (Args{at + "/projects/p", (root / "work/store").string()}));
    EXPECT_TRUE(fs::is_directory(at + "/projects/p"));
    const std::vector<SandboxMount> mounts = directory_mounts(config::SandboxConfig{}, h);
    EXPECT_NE(std::find(mounts.begin(), mounts.end(), SandboxMount{at, false}), mounts.end());
    EXPECT_NE(std::find(mounts.begin(), mounts.end(), SandboxMount{at + "/projects/p", true}),
              mounts.end());
    if (*c.at) {
      EXPECT_EQ(covering_mount(mounts, named), covering_mount(mounts, *h.home));
    }
  }
}

// A data home spelled through a link that no mount shows (outside every one) is bound at
// its spelled path; where the link leads into a directory the sandbox makes writable, its
// real place would stay writable through the tree, and the next start reads it: the
// start is refused naming the link. Named by its real path, it is held where it lies.
TEST(SandboxArgsTest, ADataHomeLedFromOutsideEveryMountIntoAWritableDirectoryIsRefused) {
  struct Case {
    const char* name;
    const char* vesk_home;  // below the root; "vlink" a link to "proj/vh", "hl" one to "proj/h"
    const char* to;         // where the refusal says it leads, below the root; "": none
    const char* home = "home";
  };
  const Case cases[] = {
      {"into the working directory", "vlink", "proj/vh"},
      {"into a write directory", "olink", "out/vh"},
      {"the working directory itself, its .vesk", "wlink", "proj/.vesk"},
      {"through a link the home shows, bound where it leads", "home/l", ""},
      {"out of every writable directory", "elink", ""},
      {"named by its real path", "proj/vh", ""},
      {"the home through such a link, read-only with it", "", "", "hl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    for (const char* d : {"home", "proj/vh", "proj/h", "out/vh", "elsewhere"}) {
      fs::create_directories(root / d);
    }
    fs::create_directory_symlink(root / "proj/vh", root / "vlink");
    fs::create_directory_symlink("out/vh", root / "olink");
    fs::create_directory_symlink("proj", root / "wlink");
    fs::create_directory_symlink("elsewhere", root / "elink");
    fs::create_directory_symlink("../proj/vh", root / "home/l");
    fs::create_directory_symlink("proj/h", root / "hl");
    SandboxHost h;
    h.cwd = (root / "proj").string();
    h.home = (root / c.home).string();
    h.real_home = fs::canonical(*h.home).string();
    if (*c.vesk_home) {
      h.vesk_home = (root / c.vesk_home).string();
      h.real_vesk_home = fs::canonical(*h.vesk_home).string();
    }
    config::SandboxConfig config;
    config.write_dirs = {(root / "out").string()};
    const test_support::InDirectory in_cwd(h.cwd);
    const Status ready = prepare_sandbox_host(config, h);
    if (!*c.to) {
      EXPECT_TRUE(ready.has_value()) << ready.error().message();
      continue;
    }
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().message(),
              "the data home " + sandbox_data_home(config, h) + " leads through the link " +
                  (root / c.vesk_home).string() +
                  " to " + (root / c.to).string() + ", in " +
                  (root / fs::path(c.to).begin()->string()).string() +
                  ", which the sandbox makes writable: commands could change what the next "
                  "start reads there; name the data home by the path it leads to");
  }
}

// The user's link on the data home's way may lead on through further links: one in the
// read-only home is the user's too, but one met in a directory the sandbox makes
// writable is a command's (it swapped the directory the user's link leads to for a link
// to a place of its choosing): the start is refused before anything is made where it
// leads, the data home (missing yet) included.
TEST(SandboxArgsTest, ADataHomeLedOnByALinkInAWritableDirectoryIsRefused) {
  struct Case {
    const char* name;
    const char* link;  // below the root, a link to "elsewhere"; "": none
    bool refused;
    bool relative = false;  // the link's target given from its directory
  };
  const Case cases[] = {
      {"a link of the user's in the home", "home/mine", false},
      {"a link in the working directory", "work/sub", true},
      {"a relative link in the working directory", "work/sub", true, true},
      {"a link in a write directory", "out/sub", true},
      {"no further link", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    for (const char* d : {"home", "work/sub", "out", "elsewhere"}) fs::create_directories(root / d);
    const std::string via = *c.link ? std::string(c.link) : "work/sub";
    if (*c.link) {
      fs::remove(root / c.link);
      fs::create_directory_symlink(c.relative ? fs::path("../elsewhere") : root / "elsewhere",
                                   root / c.link);
    }
    // VESK_HOME=~/l/vh, ~/l the user's link.
    fs::create_directory_symlink(fs::path("..") / via, root / "home/l");
    SandboxHost h;
    h.cwd = (root / "work").string();
    h.home = (root / "home").string();
    h.real_home = h.home;
    h.vesk_home = (root / "home/l/vh").string();
    h.store_dirs = {*h.vesk_home + "/projects/p"};
    config::SandboxConfig config;
    config.write_dirs = {(root / "out").string()};
    const test_support::InDirectory in_cwd(h.cwd);
    const Status ready = prepare_sandbox_host(config, h);
    EXPECT_EQ(ready.has_value(), !c.refused) << (ready ? "" : ready.error().message());
    if (c.refused) {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error().message(), "the sandbox directory " + *h.vesk_home +
                                             " leads through a link to " +
                                             (root / "elsewhere").string());
    }
    // Made where the user's links lead, never where a command's does.
    EXPECT_EQ(fs::exists(root / "elsewhere/vh/projects/p"), !c.refused && *c.link);
    EXPECT_EQ(fs::exists(root / "elsewhere/vh"), !c.refused && *c.link);
  }
}

// The repository the working directory lies in, when no directory mount shows its git
// directory: that directory (a linked worktree's common directory holding it) is bound
// read-only first; one the home directory shows, or the working directory holds, is not;
// one reached through a link, or named by a ".git" file a command could have written, is
// named as unseen instead.
TEST(SandboxArgsTest, AnEnclosingGitDirectoryNoMountShowsIsBoundReadOnly) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const auto git_dir = [](const fs::path& dir) {
    for (const char* d : {"objects", "refs"}) fs::create_directories(dir / d);
    test_support::write_file(dir / "HEAD", "ref: refs/heads/main\n");
  };
  git_dir(root / "srv/x/.git");         // a repository outside, started in its "sub"
  git_dir(root / "srv/y/.git");         // the main checkout of a worktree
  git_dir(root / "srv/y/.git/worktrees/wt");
  test_support::write_file(root / "srv/y/.git/worktrees/wt/commondir", "../..\n");
  git_dir(root / "home/r/.git");        // one the read-only home directory shows
  test_support::write_file(root / "srv/y/.git/worktrees/wt/gitdir", (root / "wt/.git").string());
  git_dir(root / "gits/z.git");         // reached through a link
  fs::create_directories(root / "srv/z/sub");
  fs::create_directory_symlink(root / "gits/z.git", root / "srv/z/.git");
  // A worktree whose "commondir" names a git directory that does not hold it.
  git_dir(root / "srv/q/.git");
  git_dir(root / "srv/q/.git/worktrees/wt2");
  git_dir(root / "srv/other.git");
  test_support::write_file(root / "srv/q/.git/worktrees/wt2/commondir",
                           (root / "srv/other.git").string() + "\n");
  test_support::write_file(root / "srv/q/.git/worktrees/wt2/gitdir", (root / "wt2/.git").string());
  for (const char* d : {"srv/x/sub", "wt", "wt2", "home/r/sub", "plain", "planted"}) {
    fs::create_directories(root / d);
  }
  test_support::write_file(root / "wt2/.git",
                           "gitdir: " + (root / "srv/q/.git/worktrees/wt2").string());
  test_support::write_file(root / "wt/.git",
                           "gitdir: " + (root / "srv/y/.git/worktrees/wt").string());
  // A command's ".git" file naming a git directory that does not point back at it.
  test_support::write_file(root / "planted/.git", "gitdir: " + (root / "srv/x/.git").string());
  struct Case {
    const char* cwd;
    Args views;
    std::string unseen;
  };
  const Case cases[] = {
      {"srv/x/sub", {(root / "srv/x/.git").string()}, ""},
      {"wt", {(root / "srv/y/.git").string()}, ""},
      {"wt2", {(root / "srv/q/.git/worktrees/wt2").string()}, (root / "wt2").string()},
      {"home/r/sub", {}, ""},
      {"srv/z/sub", {}, (root / "srv/z").string()},
      {"planted", {}, (root / "planted").string()},
      {"plain", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    SandboxHost host;
    host.cwd = (root / c.cwd).string();
    host.home = (root / "home").string();
    host.vesk_home = (root / "data").string();
    const test_support::InDirectory in_cwd(host.cwd);
    ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
    EXPECT_EQ(host.git_views, c.views);
    EXPECT_EQ(host.git_unseen, c.unseen);
    // Bound read-only, and what decides how what lies in them is seen.
    const std::vector<SandboxMount> mounts = directory_mounts(config::SandboxConfig{}, host);
    for (const std::string& view : c.views) {
      const SandboxMount* cover = covering_mount(mounts, view + "/HEAD");
      ASSERT_NE(cover, nullptr) << view;
      EXPECT_EQ(*cover, (SandboxMount{view, false}));
    }
    // Git looks upward across the sandbox's filesystems to the bound one.
    const Args argv = bwrap_arguments(config::SandboxConfig{}, host, {});
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "GIT_DISCOVERY_ACROSS_FILESYSTEM"),
              c.views.empty() ? 0 : 1);
    const Args nsjail = nsjail_arguments(config::SandboxConfig{}, host, {});
    EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), "GIT_DISCOVERY_ACROSS_FILESYSTEM=1"),
              c.views.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace vesk::sandbox
