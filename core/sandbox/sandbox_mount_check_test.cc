// The plan of the sandbox's mounts made from the bwrap vector, its text form, and the
// comparison of a mount table with it. The comparison inside a real sandbox, with
// mounts planted by a backend that adds to what it was asked, is in
// tests/e2e/sandbox_mount_check_test.cc.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sandbox/sandbox_mount_check.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Id = std::pair<dev_t, ino_t>;

// A line of /proc/self/mountinfo with the mount point `escaped` as the table writes it.
std::string table_line(const std::string& escaped) {
  return "36 35 98:0 /mnt1 " + escaped + " rw,noatime master:1 - ext3 /dev/root rw\n";
}

std::string table(const std::vector<std::string>& escaped_points) {
  std::string out;
  for (const std::string& p : escaped_points) out += table_line(p);
  return out;
}

TEST(MountCheckTest, TheTablesMountPointsAreReadWithTheirEscapesUndone) {
  const std::string text = table({"/", "/a\\040b", "/back\\134slash", "/new\\012line", "/x\\04",
                                  "/ends\\040", "/\\011"}) +
                           "short line\n\n";
  EXPECT_EQ(mount_points(text), (std::vector<std::string>{"/", "/a b", "/back\\slash", "/new\nline",
                                                          "/x\\04", "/ends ", "/\t"}));
}

// Ids and real paths the planner would read from the host, made up.
std::optional<Id> made_up_id(const std::string& source) {
  if (source == "fd:7") return Id{1, 70};
  if (source == "/usr") return Id{1, 2};
  if (source == "/dev/null") return Id{5, 6};
  return std::nullopt;
}

std::optional<std::string> made_up_real(const std::string& source) {
  if (source == "/w") return std::string("/real/w");
  if (source.starts_with("fd:")) return std::nullopt;
  return source;
}

const Args kVector = {"bwrap",         "--dev",         "/dev",
                      "--ro-bind",     "/dev/null",     "/dev/console",
                      "--proc",        "/proc",         "--tmpfs",
                      "/tmp",          "--ro-bind",     "/usr",
                      "/usr",          "--symlink",     "usr/lib",
                      "/lib",          "--ro-bind",     "/home/u",
                      "/home/u",       "--bind",        "/w",
                      "/w",            "--ro-bind-fd",  "7",
                      "/w/.git/hooks", "--bind-fd",     "8",
                      "/w/sub",        "--ro-bind-data", "9",
                      "/w/.veskrc",    "--ro-bind",     "/home/u",
                      "/home/u",       "--unshare-pid", "--cap-drop",
                      "ALL",           "--setenv",      "TMPDIR",
                      "/tmp",          "--chdir",       "/w",
                      "--",            "/w/prog",       "--ro-bind"};

// What each option puts in the plan: its own place, bwrap's mounts below /dev and /proc,
// the host's mounts below each bind's source (where it really lies), a second bind of a
// place counted twice; the place each decisive mount must show, and which lie below a
// writable mount.
TEST(MountCheckTest, ThePlanHoldsWhatTheVectorAsksForAndTheHostsMountsBelowEachBind) {
  const std::string host = table({"/", "/usr/share/extra", "/real/w/mnt", "/w/not-real",
                                  "/elsewhere", "/usr"});
  auto plan = plan_bwrap_mounts(kVector, host, made_up_id, made_up_real);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const std::map<std::string, size_t, std::less<>> allowed = {
      {"/", 1},          {"/dev", 1},          {"/dev/null", 1},       {"/dev/zero", 1},
      {"/dev/full", 1},  {"/dev/random", 1},   {"/dev/urandom", 1},    {"/dev/tty", 1},
      {"/dev/pts", 1},   {"/dev/console", 2},  {"/proc", 1},           {"/proc/sys", 1},
      {"/proc/sysrq-trigger", 1},              {"/proc/irq", 1},       {"/proc/bus", 1},
      {"/tmp", 1},       {"/usr", 1},          {"/usr/share/extra", 1}, {"/home/u", 2},
      {"/w", 1},         {"/w/mnt", 1},        {"/w/.git/hooks", 1},   {"/w/sub", 1},
      {"/w/.veskrc", 1}};
  EXPECT_EQ(plan->allowed, allowed);
  for (const auto& [path, strict] : plan->strict) {
    EXPECT_EQ(strict, path == "/w/mnt" || path.starts_with("/w/.") || path == "/w/sub") << path;
  }
  const std::vector<PlannedTop> tops = {
      {"/dev/console", false, false, Id{5, 6}}, {"/usr", false, false, Id{1, 2}},
      {"/w", true, false, std::nullopt},        {"/w/.git/hooks", false, true, Id{1, 70}},
      {"/w/sub", true, true, std::nullopt},     {"/w/.veskrc", false, true, std::nullopt},
      {"/home/u", false, false, std::nullopt}};
  EXPECT_EQ(plan->tops, tops);

  Args unknown = kVector;
  unknown.insert(unknown.begin() + 1, "--overlay-src");
  auto refused = plan_bwrap_mounts(unknown, host, made_up_id, made_up_real);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cannot check the sandbox's mounts: bwrap option --overlay-src is not known here");
}

TEST(MountCheckTest, ThePlanReadsBackAsItWasWhateverItsPathsHold) {
  auto plan = plan_bwrap_mounts(kVector, table({"/real/w/a b\\012c"}), made_up_id, made_up_real);
  ASSERT_TRUE(plan.has_value());
  plan->allowed["/odd \n\\\xff path"] = 3;
  plan->strict["/odd \n\\\xff path"] = true;
  plan->tops.push_back({"/odd \n\\\xff path", true, true, Id{123456789, 987654321}});
  const std::string text = encode_mount_plan(*plan);
  auto back = decode_mount_plan(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, *plan);
  // Cut anywhere, or with a word changed, it is refused rather than read as less.
  for (const std::string& bad : {text.substr(0, text.size() - 1), text.substr(0, text.size() - 3),
                                 std::string("vesk-mount-plan-2") + text.substr(17),
                                 text + "top\0/x\0" + std::string(1, '\0'), std::string()}) {
    EXPECT_FALSE(decode_mount_plan(bad).has_value()) << bad.size();
  }
}

// Every mount in the table must stand at a place the plan allows, no more often than
// it allows.
TEST(MountCheckTest, AMountAtAPlaceNotAskedForOrOnceTooOftenIsRefused) {
  MountPlan plan;
  plan.allowed = {{"/", 1}, {"/a b", 1}, {"/twice", 2}};
  for (const auto& [path, count] : plan.allowed) plan.strict[path] = true;
  struct Case {
    std::vector<std::string> points;
    std::string refused;  // empty: accepted
  };
  const Case cases[] = {
      {{"/", "/a\\040b", "/twice", "/twice"}, ""},
      {{"/", "/twice"}, ""},
      {{"/", "/a\\040b", "/home/u/.ssh"}, "/home/u/.ssh holds a mount that was not asked for"},
      {{"/", "/a\\040b", "/a\\040b"}, "/a b holds a mount that was not asked for"},
      {{"/", "/twice", "/twice", "/twice"}, "/twice holds a mount that was not asked for"},
  };
  const std::string because =
      ", writable; a mount made on this machine while vesk started (an automount, a container "
      "starting) shows so too: then start again";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points.back());
    const Status checked = check_mounts(plan, table(c.points));
    if (c.refused.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(),
                "the sandbox's mounts are not the ones asked for: " + c.refused + because);
    }
  }
}

// A mount made on the host while the sandbox was built comes along with a bind above
// it: let be when it is read-only and below no writable place, refused otherwise. /proc
// stands for a writable place (a mount on every host).
TEST(MountCheckTest, AReadOnlyMountNotAskedForIsLetBeOutsideTheWritablePlaces) {
  MountPlan plan;
  plan.allowed = {{"/", 1}, {"/proc", 1}};
  plan.tops = {{"/proc", true, false, std::nullopt}};
  const auto line = [](const std::string& point, const std::string& options) {
    return "36 35 98:0 /x " + point + " " + options + " master:1 - ext4 /dev/sdb rw\n";
  };
  struct Case {
    std::string name, extra, refused;  // `refused` empty: accepted
  };
  const Case cases[] = {
      {"read-only elsewhere", line("/mnt/auto", "ro,nosuid"), ""},
      {"writable elsewhere", line("/mnt/auto", "rw,nosuid"), "/mnt/auto holds a mount that was "
                                                             "not asked for, writable"},
      {"read-only below a writable place", line("/proc/auto", "ro"),
       "/proc/auto holds a mount that was not asked for, below a writable directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked =
        check_mounts(plan, line("/", "rw") + line("/proc", "rw") + c.extra);
    if (c.refused.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().message().starts_with(
          "the sandbox's mounts are not the ones asked for: " + c.refused + "; "))
          << checked.error().message();
    }
  }
}

// What a decisive place must show, looked at on this host: /proc is a mount (writable),
// a fresh directory is none, and a link below a writable mount is never followed.
TEST(MountCheckTest, ADecisivePlaceMustBeAMountShowingWhatWasBound) {
  test_support::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  struct stat proc {};
  ASSERT_EQ(::stat("/proc", &proc), 0);
  struct stat mounts {};
  ASSERT_EQ(::stat("/proc/self/mountinfo", &mounts), 0);
  const std::string why = "the sandbox's mounts are not the ones asked for: ";
  struct Case {
    PlannedTop top;
    std::string refused;  // empty: accepted
  };
  const Case cases[] = {
      {{"/proc", true, false, Id{proc.st_dev, proc.st_ino}}, ""},
      {{"/proc", true, true, std::nullopt}, ""},
      {{"/proc", false, false, std::nullopt}, "/proc is writable, though it was to be read-only"},
      {{"/proc", true, false, Id{proc.st_dev, mounts.st_ino}},
       "/proc does not show what was bound there"},
      {{(dir / "real").string(), true, false, std::nullopt},
       "nothing is mounted at " + (dir / "real").string()},
      {{(dir / "link").string(), true, true, std::nullopt},
       (dir / "link").string() + " cannot be looked at (a link stands on the way)"},
      {{(dir / "gone").string(), true, false, std::nullopt},
       (dir / "gone").string() + " cannot be looked at (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top.path);
    MountPlan plan;
    for (const std::string& p : mount_points(*read_own_mountinfo())) ++plan.allowed[p];
    plan.tops = {c.top};
    const Status checked = check_mounts(plan, *read_own_mountinfo());
    if (c.refused.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), why + c.refused);
    }
  }
}

// bwrap follows the user's links on the way to a place it mounts at, and the table
// shows where they led: a place asked for through such a link (a data home reached
// through one inside the home directory, bound before it) is compared by where it
// leads. Below a writable mount, where a command could have put the link, nothing is
// followed: a mount where it leads is one not asked for.
TEST(MountCheckTest, APlaceAskedForThroughTheUsersLinkIsComparedWhereItLeads) {
  test_support::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "dotfiles/data");
  fs::create_directory_symlink(dir / "dotfiles", dir / "link");
  const std::string asked = (dir / "link/data").string();
  const std::string led = (dir / "dotfiles/data").string();
  // As the table writes it (a TMPDIR may hold a space).
  std::string escaped;
  for (const char c : led) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "below a writable mount" : "elsewhere");
    MountPlan plan;
    plan.allowed = {{"/", 1}, {asked, 1}};
    plan.strict = {{"/", false}, {asked, strict}};
    const Status checked = check_mounts(plan, table({"/", escaped}));
    if (!strict) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().message().starts_with(
          "the sandbox's mounts are not the ones asked for: " + led +
          " holds a mount that was not asked for, writable;"))
          << checked.error().message();
    }
  }
}

}  // namespace
}  // namespace vesk::sandbox
