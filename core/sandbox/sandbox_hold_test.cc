// What the sandbox binds below a writable directory is bound through descriptors held
// since the start: the working directory as the launcher is in it, and below it each
// write or read directory, settings file and the program, one descriptor for each bind
// of a path; a link on the way ends the start. And the one hold rule: every name kept
// walked as spelled, the way held still, a missing name held absent, a link refused.
#include "core/sandbox/sandbox_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_placeholder.h"
#include "core/sandbox/sandbox_prepare.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxHoldTest : public ::testing::Test {
 protected:
  SandboxHoldTest() : root_(fs::canonical(tmp_.path())), work_(root_ / "work") {
    for (const char* d : {"work/w", "work/r", "work/home/hw", "work/bin", "outside", "vesk"}) {
      fs::create_directories(root_ / d);
    }
    test_support::write_file(work_ / ".veskrc", "");
    test_support::write_file(work_ / "bin/vesk", "");
    config_.write_dirs = {"w", "home/hw"};
    config_.read_dirs = {"r"};
  }

  SandboxHost host() const {
    SandboxHost h;
    h.cwd = work_.string();
    h.home = (work_ / "home").string();
    h.real_home = h.home;
    h.vesk_home = (root_ / "vesk").string();
    h.program = (work_ / "bin/vesk").string();
    h.settings_files = {(work_ / ".veskrc").string()};
    return h;
  }

  // Holds the mounts of `h` and the names they keep, as the launcher does.
  Status hold(SandboxHost& h) const {
    if (auto held = hold_mount_sources(config_, h); !held) return held;
    auto held = hold_names(sandbox_mounts(config_, h), ExistingGit{}, h);
    if (!held) return fail(std::move(held.error()));
    return {};
  }

  // Why holding the mounts of a fresh host ends the start; "" when it does not.
  std::string refusal() const {
    SandboxHost h = host();
    auto held = hold(h);
    close_bind_descriptors(h);
    return held ? std::string() : held.error().message();
  }

  test_support::TempDir tmp_;
  fs::path root_;
  fs::path work_;
  config::SandboxConfig config_;
};

TEST_F(SandboxHoldTest, EveryBindBelowTheWorkingDirectoryGoesThroughADescriptorOfItsOwn) {
  const test_support::InDirectory in(work_);
  SandboxHost h = host();
  ASSERT_TRUE(hold(h).has_value());
  const std::vector<SandboxMount> mounts = sandbox_mounts(config_, h);
  std::set<int> fds;
  size_t below = 0;
  for (const SandboxMount& m : mounts) {
    if (!m.path.starts_with(work_.string())) {
      // Of the rest, the data home alone is held (it could lie in another run's tree).
      EXPECT_EQ(m.source_fd >= 0, m.path == (root_ / "vesk").string()) << m.path;
      continue;
    }
    ++below;
    ASSERT_GE(m.source_fd, 0) << m.path;
    EXPECT_TRUE(fds.insert(m.source_fd).second) << "a descriptor bound twice: " << m.path;
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(m.source_fd, &held), 0) << m.path;
    ASSERT_EQ(::lstat(m.path.c_str(), &named), 0) << m.path;
    EXPECT_EQ(held.st_ino, named.st_ino) << m.path;
    EXPECT_EQ(::fcntl(m.source_fd, F_GETFD) & FD_CLOEXEC, 0) << m.path << " closes on exec";
  }
  // The working directory, w, r, the home directory (read-only inside the writable working
  // directory), home/hw, the settings file, the program and the directory it lies in, held
  // still: each once.
  EXPECT_EQ(below, 8u);
  const std::vector<std::string> args = bwrap_arguments(config_, h, {});
  const auto bound = std::find(args.begin(), args.end(), "--bind-fd");
  ASSERT_LT(bound + 2, args.end());
  EXPECT_EQ(*(bound + 2), work_.string());
  EXPECT_EQ(std::count(args.begin(), args.end(), "--bind"), 0);
  close_bind_descriptors(h);
  EXPECT_TRUE(h.held.empty());
}

TEST_F(SandboxHoldTest, ALinkSwappedInOnTheWayEndsTheStart) {
  const test_support::InDirectory in(work_);
  struct Case {
    const char* name;
    const char* swapped;
    std::string why;
  };
  const std::string link_now = "it, or a directory on the way to it, is a link now";
  const std::string a_link =
      " is a link, which a command could point elsewhere; make it a directory (or the file it "
      "leads to), point the setting at the real path, or narrow `write_dirs`";
  for (const Case& c :
       {Case{"a write directory", "w", link_now},
        Case{"a read directory", "r", (work_ / "r").string() + a_link},
        Case{"the program's directory", "bin", (work_ / "bin").string() + a_link},
        Case{"a write directory in the home directory", "home", link_now}}) {
    SCOPED_TRACE(c.name);
    const fs::path at = work_ / c.swapped;
    fs::rename(at, work_ / "moved");
    fs::create_directory_symlink(root_ / "outside", at);
    const std::string refused = refusal();
    fs::remove(at);
    fs::rename(work_ / "moved", at);
    EXPECT_TRUE(refused.starts_with("cannot keep " + at.string())) << refused;
    EXPECT_TRUE(refused.ends_with(" in place for the run: " + c.why)) << refused;
  }
}

// A write directory in another tree (another run's working directory, say) is opened
// with no link anywhere on its path.
TEST_F(SandboxHoldTest, AWriteDirectoryElsewhereIsHeldWithNoLinkOnItsPath) {
  const test_support::InDirectory in(work_);
  const fs::path other = root_ / "other/w";
  fs::create_directories(other);
  config_.write_dirs = {other.string()};
  SandboxHost h = host();
  ASSERT_TRUE(hold_mount_sources(config_, h).has_value());
  const auto held = h.held.find(other.string());
  ASSERT_NE(held, h.held.end());
  ASSERT_EQ(held->second.size(), 1u);
  struct stat fd_st {}, named {};
  ASSERT_EQ(::fstat(held->second[0], &fd_st), 0);
  ASSERT_EQ(::lstat(other.c_str(), &named), 0);
  EXPECT_EQ(fd_st.st_ino, named.st_ino);
  close_bind_descriptors(h);

  fs::rename(other, root_ / "other/moved");
  fs::create_directory_symlink(root_ / "outside", other);
  EXPECT_EQ(refusal(), "cannot keep " + other.string() +
                           " in place for the run: it, or a directory on the way to it, is a "
                           "link now");
}

// The data home and the store directories in it are held too, wherever they lie: the
// data home where the user's links lead, what lies in it with no link on the way.
TEST_F(SandboxHoldTest, TheStoreDirectoriesAreHeldWithNoLinkInTheDataHome) {
  const test_support::InDirectory in(work_);
  fs::create_directory_symlink(root_ / "vesk", root_ / "vesk-link");
  const fs::path images = root_ / "vesk-link/cache/images";
  fs::create_directories(images);
  auto held_with = [&](SandboxHost& h) {
    h.vesk_home = (root_ / "vesk-link").string();
    h.store_dirs = {images.string()};
    return hold_mount_sources(config_, h);
  };
  SandboxHost h = host();
  ASSERT_TRUE(held_with(h).has_value());
  for (const fs::path& p : {root_ / "vesk-link", images}) {
    const auto held = h.held.find(p.string());
    ASSERT_NE(held, h.held.end()) << p;
    struct stat fd_st {}, there {};
    ASSERT_EQ(::fstat(held->second.at(0), &fd_st), 0);
    ASSERT_EQ(::stat(p.c_str(), &there), 0);
    EXPECT_EQ(fd_st.st_ino, there.st_ino) << p;
  }
  close_bind_descriptors(h);

  // A command of another run swaps the store directory for a link to ~/.ssh, say.
  fs::rename(images, root_ / "vesk/cache/moved");
  fs::create_directory_symlink(root_ / "outside", images);
  SandboxHost swapped = host();
  auto refused = held_with(swapped);
  close_bind_descriptors(swapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cannot keep " + images.string() +
                " in place for the run: it, or a directory on the way to it, is a link now");
}

// The data home is held where the preparation found its path led, with no link on the
// way: a directory on that path swapped for a link to elsewhere since (by a command of
// another run whose tree holds it) leads the hold, and the data home's bind, nowhere
// else.
TEST_F(SandboxHoldTest, TheDataHomeIsHeldWhereThePreparationFoundIt) {
  const test_support::InDirectory in(work_);
  const fs::path outer = root_ / "outer";
  fs::create_directories(outer / "vesk");
  fs::create_directories(root_ / "outside/vesk");
  SandboxHost h = host();
  h.vesk_home = (outer / "vesk").string();
  ASSERT_TRUE(prepare_sandbox_host(config_, h).has_value());
  EXPECT_EQ(h.data_home_real, (outer / "vesk").string());
  fs::rename(outer, root_ / "outer.moved");
  fs::create_directory_symlink(root_ / "outside", outer);
  auto held = hold_mount_sources(config_, h);
  close_bind_descriptors(h);
  h.placeholders.clear();
  ASSERT_FALSE(held.has_value()) << "held where the link leads";
  EXPECT_EQ(held.error().message(),
            "cannot keep " + (outer / "vesk").string() +
                " in place for the run: it, or a directory on the way to it, is a link now");
}

TEST_F(SandboxHoldTest, AWorkingDirectoryNoLongerAtItsPathEndsTheStart) {
  const test_support::InDirectory in(root_ / "outside");
  EXPECT_EQ(refusal(), "cannot keep " + work_.string() +
                           " in place for the run: it was moved or replaced since the run "
                           "started");
}

// Whether `fd` holds what lies at `path`.
bool holds(int fd, const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return fd >= 0 && ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// hold_names on a small tree: the working directory writable (held), the home
// directory read-only beside it.
class HoldNamesTest : public ::testing::Test {
 protected:
  HoldNamesTest() {
    for (const char* d : {"work/.git/hooks", "work/.git/info", "work/a/b/c/d/e/f/.git",
                          "work/.husky", "work/x/y/r", "work/tools/share", "work/tools/bin",
                          "home/.git"}) {
      fs::create_directories(root_ / d);
    }
    test_support::write_file(root_ / "work/.git/info/exclude", "");
    test_support::write_file(root_ / "work/tools/hook.sh", "");
    test_support::write_file(root_ / "work/tools/bin/vesk", "");
    mounts_ = {{at("home"), false}, {work(), true}};
    host_.held[work()].push_back(::open(work().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~HoldNamesTest() override { close_bind_descriptors(host_); }

  std::string work() const { return (root_ / "work").string(); }
  std::string at(const char* below) const { return (root_ / below).string(); }

  // Holds `existing` and the names of `mounts_`, keeping the record.
  Status hold(const ExistingGit& existing) {
    auto held = hold_names(mounts_, existing, host_);
    if (!held) return fail(std::move(held.error()));
    record_ = std::move(*held);
    return {};
  }

  // The kind hold_names recorded for what is bound as `id`; nothing when it holds none.
  std::optional<HoldKind> kind_by_id(FileId id) const {
    for (const HeldName& n : record_) {
      if (n.id == id) return n.kind;
    }
    return std::nullopt;
  }

  // The kind hold_names recorded for `path`; nothing when it holds none.
  std::optional<HoldKind> kind_of(const std::string& path) const {
    for (const HeldName& n : record_) {
      if (n.path == path) return n.kind;
    }
    return std::nullopt;
  }

  test_support::TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path());
  std::vector<SandboxMount> mounts_;
  SandboxHost host_;
  std::vector<HeldName> record_;
};

// Each name walked from the writable directory: every directory on the way held still,
// once, also two or more levels above a read directory and around the program in a
// directory holding a read-only mount; the names bound read-only through descriptors of
// what lies there; one inside another, or seen read-only anyway, takes no bind.
TEST_F(HoldNamesTest, TheWayToEachNameIsHeldStillAndTheNameReadOnly) {
  mounts_.push_back({at("work/x/y/r"), false});         // a read directory two levels down
  mounts_.push_back({at("work/tools/share"), false});   // a read-only mount beside...
  mounts_.push_back({at("work/tools/bin/vesk"), false});  // ...the program
  SandboxMount copy{at("work/.git/info/exclude"), false};
  copy.data_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  host_.git_mounts.push_back(copy);
  ExistingGit existing;
  existing.git_dirs = {at("work/.git"), at("work/.git/modules/sub"), at("work/a/b/c/d/e/f/.git"),
                       at("home/.git")};
  existing.started_paths = {at("work/.husky"), at("work/.git/hooks"), at("work/tools/hook.sh")};
  ASSERT_TRUE(hold(existing));

  const std::vector<std::string> walled = {at("work/.git"), at("work/a/b/c/d/e/f/.git"),
                                           at("work/.husky"), at("work/tools/hook.sh")};
  const std::vector<std::string> still = {
      at("work/a"),       at("work/a/b"), at("work/a/b/c"), at("work/a/b/c/d"),
      at("work/a/b/c/d/e"), at("work/a/b/c/d/e/f"), at("work/tools"), at("work/tools/bin"),
      at("work/x"),       at("work/x/y")};
  ASSERT_EQ(host_.git_mounts.size(), walled.size() + still.size() + 1);
  for (const SandboxMount& m : host_.git_mounts) {
    if (m.data_fd >= 0) {
      EXPECT_EQ(m.path, at("work/.git/info/exclude"));
      continue;
    }
    const bool is_wall = std::find(walled.begin(), walled.end(), m.path) != walled.end();
    EXPECT_TRUE(is_wall || std::find(still.begin(), still.end(), m.path) != still.end()) << m.path;
    EXPECT_EQ(m.writable, !is_wall) << m.path;
    EXPECT_EQ(kind_of(m.path), is_wall ? HoldKind::ReadOnly : HoldKind::Still) << m.path;
    EXPECT_TRUE(holds(m.source_fd, m.path)) << m.path;
    // Inherited by the backend, which binds through it.
    EXPECT_EQ(::fcntl(m.source_fd, F_GETFD) & FD_CLOEXEC, 0) << m.path;
  }
  // The read-only mounts bound through the descriptors the walk opened.
  for (const char* p : {"work/x/y/r", "work/tools/share", "work/tools/bin/vesk"}) {
    const auto held = host_.held.find(at(p));
    ASSERT_NE(held, host_.held.end()) << p;
    ASSERT_EQ(held->second.size(), 1u) << p;
    EXPECT_TRUE(holds(held->second[0], root_ / p)) << p;
    EXPECT_EQ(kind_of(at(p)), HoldKind::ReadOnly) << p;
  }
  EXPECT_EQ(kind_of(at("home/.git")), std::nullopt);
  EXPECT_EQ(kind_of(at("work/.git/modules/sub")), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(at("work/x/y").c_str(), &st), 0);
  EXPECT_EQ(kind_by_id({st.st_dev, st.st_ino}), HoldKind::Still);
  ASSERT_EQ(::lstat(at("work/.husky").c_str(), &st), 0);
  EXPECT_EQ(kind_by_id({st.st_dev, st.st_ino}), HoldKind::ReadOnly);
  ::close(copy.data_fd);
}

// Mounts nested in each other: a writable directory inside a read-only one inside the working
// directory holds its own names (the read-only one walls nothing of it), and a write directory
// two levels inside the working directory is held in place by the way to it, bound through its
// own descriptor.
TEST_F(HoldNamesTest, EachWritableDirectoryHoldsItsOwnNamesWhereverItNests) {
  for (const char* d : {"work/vendor/out/lib/.git", "work/a/b"}) fs::create_directories(root_ / d);
  mounts_.push_back({at("work/vendor"), false});
  mounts_.push_back({at("work/vendor/out"), true});
  mounts_.push_back({at("work/a/b"), true});
  for (const char* w : {"work/vendor/out", "work/a/b"}) {
    host_.held[at(w)].push_back(::open(at(w).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ExistingGit existing;
  existing.git_dirs = {at("work/vendor/out/lib/.git")};
  ASSERT_TRUE(hold(existing));
  EXPECT_EQ(kind_of(at("work/vendor")), HoldKind::ReadOnly);
  EXPECT_EQ(kind_of(at("work/vendor/out/lib")), HoldKind::Still);
  EXPECT_EQ(kind_of(at("work/vendor/out/lib/.git")), HoldKind::ReadOnly);
  EXPECT_EQ(kind_of(at("work/a")), HoldKind::Still);
  EXPECT_EQ(kind_of(at("work/a/b")), std::nullopt);
  EXPECT_EQ(host_.held[at("work/a/b")].size(), 1u);
}

// A name git would read that does not exist: an empty placeholder, read-only, at the
// first name on the way that is missing, with the directory above it held still; one
// made since the record is bound as it is; an uninitialised gitlink path read-only as
// a whole.
TEST_F(HoldNamesTest, AMissingNameIsHeldAbsentByAPlaceholder) {
  fs::create_directories(root_ / "work/conf");
  fs::create_directories(root_ / "work/sub");
  test_support::write_file(root_ / "work/made.gitconfig", "");
  ExistingGit existing;
  existing.git_dirs = {at("work/.git")};
  existing.absent_paths = {at("work/conf/local/deep/extra.gitconfig"), at("work/.hooks"),
                           at("work/.git/absent"), at("work/made.gitconfig"),
                           at("home/absent"), at("work/sub/.git")};
  fs::create_directories(root_ / "data");
  host_.placeholder_registry = at("data/placeholders");
  ASSERT_TRUE(hold(existing));
  ASSERT_EQ(host_.placeholders.size(), 2u);
  EXPECT_EQ(host_.placeholders[0].path(), at("work/.hooks"));
  EXPECT_EQ(host_.placeholders[1].path(), at("work/conf/local"));
  for (const char* p : {"work/.hooks", "work/conf/local"}) {
    EXPECT_TRUE(fs::is_regular_file(root_ / p)) << p;
    EXPECT_EQ(fs::file_size(root_ / p), 0u) << p;
    EXPECT_EQ(kind_of(at(p)), HoldKind::Absent) << p;
  }
  const std::vector<SandboxMount> expected = {
      {at("work/.git"), false},         {at("work/conf"), true},
      {at("work/.hooks"), false},       {at("work/made.gitconfig"), false},
      {at("work/conf/local"), false},   {at("work/sub"), false}};
  ASSERT_EQ(host_.git_mounts.size(), expected.size());
  for (const SandboxMount& e : expected) {
    const auto m = std::find_if(host_.git_mounts.begin(), host_.git_mounts.end(),
                                [&](const SandboxMount& m) { return m.path == e.path; });
    ASSERT_NE(m, host_.git_mounts.end()) << e.path;
    EXPECT_EQ(m->writable, e.writable) << e.path;
    EXPECT_TRUE(holds(m->source_fd, e.path)) << e.path;
  }
  // Nothing is left of them once the run lets them go.
  host_.placeholders.clear();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.hooks")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/conf/local")));
}

// Another run's placeholder where this run holds a name (the record took it for an
// existing file, as it takes the hooks path here) is joined and bound: when that run lets
// it go, it stays, and it goes when this run does. The user's own empty file beside it is
// bound as it is, and stays.
TEST_F(HoldNamesTest, AnotherRunsPlaceholderFoundInPlaceIsJoined) {
  fs::create_directories(root_ / "data");
  host_.placeholder_registry = at("data/placeholders");
  test_support::write_file(root_ / "work/own.gitconfig", "");
  auto other = claim_placeholder(host_.placeholder_registry, at("work/.hooks"), "",
                                 HeldRoot{host_.held[work()].front(), work()},
                                 PlaceholderUse::Wall);
  ASSERT_TRUE(other && *other);
  ExistingGit existing;
  existing.started_paths = {at("work/.hooks"), at("work/own.gitconfig")};
  ASSERT_TRUE(hold(existing));
  ASSERT_EQ(host_.placeholders.size(), 1u);
  EXPECT_EQ(host_.placeholders[0].path(), at("work/.hooks"));
  EXPECT_EQ(kind_of(at("work/.hooks")), HoldKind::Absent);
  EXPECT_EQ(kind_of(at("work/own.gitconfig")), HoldKind::ReadOnly);
  for (const char* p : {"work/.hooks", "work/own.gitconfig"}) {
    const auto m = std::find_if(host_.git_mounts.begin(), host_.git_mounts.end(),
                                [&](const SandboxMount& m) { return m.path == at(p); });
    ASSERT_NE(m, host_.git_mounts.end()) << p;
    EXPECT_TRUE(holds(m->source_fd, root_ / p)) << p;
  }
  (*other)->release();
  EXPECT_TRUE(fs::is_regular_file(root_ / "work/.hooks")) << "removed while this run holds it";
  host_.placeholders.clear();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.hooks")));
  EXPECT_TRUE(fs::exists(root_ / "work/own.gitconfig"));
}

// A link on the way to a name, or at its end, inside the writable directory: one a
// command could point elsewhere, which no bind can hold. The start is refused naming
// it, before anything is made.
TEST_F(HoldNamesTest, ALinkOnTheWayOrAtTheEndRefusesTheStart) {
  fs::create_directories(root_ / "elsewhere/hooks");
  fs::create_directories(root_ / "work/devtools/hooks");
  fs::create_symlink("devtools", root_ / "work/tools-link");
  fs::create_symlink(root_ / "elsewhere", root_ / "work/out");
  fs::create_symlink("x", root_ / "work/x-link");
  fs::create_symlink("tools/hook.sh", root_ / "work/hook-link");
  fs::create_symlink("tools", root_ / "work/opt");
  fs::create_directories(root_ / "bin");
  fs::create_symlink(root_ / "work/opt/bin/vesk", root_ / "bin/vesk");
  fs::create_symlink(root_ / "work/tools/bin/vesk", root_ / "bin/vesk-real");
  fs::create_directories(root_ / "data");
  host_.placeholder_registry = at("data/placeholders");
  host_.program = at("work/tools/bin/vesk");
  struct Case {
    const char* name;
    std::vector<SandboxMount> mounts;
    ExistingGit existing;
    const char* link;
    std::string spelled = {};  // the program's name as the user started it
  };
  const auto started = [](std::vector<std::string> paths) {
    ExistingGit e;
    e.started_paths = std::move(paths);
    return e;
  };
  const auto absent = [](std::vector<std::string> paths) {
    ExistingGit e;
    e.absent_paths = std::move(paths);
    return e;
  };
  const Case cases[] = {
      {"a hooks path through a link in the tree", {}, started({at("work/tools-link/hooks")}),
       "work/tools-link"},
      {"a hooks path through a link out of it", {}, started({at("work/out/hooks")}), "work/out"},
      {"a link at the end", {}, started({at("work/hook-link")}), "work/hook-link"},
      {"an absent name behind a link", {}, absent({at("work/out/new.gitconfig")}), "work/out"},
      {"a read directory behind a link", {{at("work/x-link/y/r"), false}}, {}, "work/x-link"},
      {"the program started through a link in the tree", {{host_.program, false}}, {},
       "work/opt", at("work/opt/bin/vesk")},
      {"the program through a link outside leading through one in it", {{host_.program, false}},
       {}, "work/opt", at("bin/vesk")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.program_spelled = c.spelled;
    std::vector<SandboxMount> mounts = mounts_;
    mounts.insert(mounts.end(), c.mounts.begin(), c.mounts.end());
    // Fine names beside it, one absent: nothing of them made either.
    ExistingGit existing = c.existing;
    existing.git_dirs.push_back(at("work/a/b/c/d/e/f/.git"));
    existing.absent_paths.push_back(at("work/.hooks"));
    auto held = hold_names(mounts, existing, host_);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().message().find(" in place for the run: " + at(c.link) +
                                            " is a link, which a command could point "
                                            "elsewhere") != std::string::npos)
        << held.error().message();
    EXPECT_TRUE(host_.git_mounts.empty());
    EXPECT_TRUE(host_.placeholders.empty());
    EXPECT_FALSE(fs::exists(root_ / "work/.hooks"));
    EXPECT_EQ(host_.held.size(), 1u);
  }
  // The program started through a link outside the writable directory that leads
  // straight to it, or by its own path: held.
  for (const std::string& spelled : {at("bin/vesk-real"), host_.program}) {
    host_.program_spelled = spelled;
    auto held = hold_names({mounts_[0], mounts_[1], {host_.program, false}}, {}, host_);
    EXPECT_TRUE(held) << spelled << ": " << held.error().message();
  }
}

// The home directory or the data home spelled through a directory a command can make a
// link and back out of it by ".." refuses the start: the next start resolves that
// spelling anew. One that passes back out of the writable directory's own top is held.
TEST_F(HoldNamesTest, AHomeSpelledBackThroughASwappableDirectoryRefusesTheStart) {
  fs::create_directories(root_ / "work/x");
  host_.cwd = work();
  host_.program = at("work/tools/bin/vesk");
  enum class Name { Home, DataHome, Program };
  struct Case {
    Name name;
    std::string spelled;
    bool refused;
  };
  const Case cases[] = {
      {Name::DataHome, at("work/x/../home"), true},
      {Name::DataHome, "x/../dh", true},
      {Name::DataHome, at("work/../home"), false},
      {Name::Home, at("work/x/../home"), true},
      {Name::Home, at("work/../home"), false},
      {Name::Program, at("work/x/../tools/bin/vesk"), true},
      {Name::Program, at("work/tools/bin/vesk"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.spelled);
    host_.home.reset();
    host_.vesk_home.reset();
    host_.program_spelled.clear();
    if (k.name == Name::Home) host_.home = k.spelled;
    if (k.name == Name::DataHome) host_.vesk_home = k.spelled;
    if (k.name == Name::Program) host_.program_spelled = k.spelled;
    auto held = hold_names(mounts_, {}, host_);
    if (!k.refused) {
      EXPECT_TRUE(held) << held.error().message();
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().message().find("passes through " + at("work/x") + " and back by"),
              std::string::npos)
        << held.error().message();
  }
}

// No git directory stays writable past a bound, the directories held still on the way
// counted: the start is refused, saying how many binds it would take, the first path
// past them, and what to narrow.
TEST_F(HoldNamesTest, PastTheBoundTheStartIsRefused) {
  ExistingGit existing;
  // Each a directory on the way and its git directory: two binds.
  for (size_t i = 0; i <= kWallBindMax / 2; ++i) {
    const fs::path dir = root_ / "work" / std::to_string(i) / ".git";
    fs::create_directories(dir);
    existing.git_dirs.push_back(dir.string());
  }
  auto held = hold(existing);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "cannot keep the existing repositories read-only: their git directories, the paths "
            "git reaches from them and the directories on the way take 514 binds, more than the "
            "512 the sandbox binds at start (they lie in " + work() + " (257); " +
                existing.git_dirs.back() +
                " is past them); name fewer or smaller directories in `write_dirs`, or start in a "
                "smaller directory");
  EXPECT_TRUE(host_.git_mounts.empty());
  existing.git_dirs.pop_back();
  EXPECT_TRUE(hold(existing));
  EXPECT_EQ(host_.git_mounts.size(), kWallBindMax);
}

}  // namespace
}  // namespace vesk::sandbox
