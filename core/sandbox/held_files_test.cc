// The files the launcher binds read-only, as the record takes them: each with the names
// it has that no read-only mount is known to show.

#include "core/sandbox/held_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_prepare.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// A host working in `work`, its data home `data`.
SandboxHost host_of(const fs::path& work, const fs::path& data) {
  SandboxHost host;
  host.cwd = work.string();
  host.vesk_home = data.string();
  host.real_vesk_home = data.string();
  return host;
}

// The held files of `host`, prepared and held as the launcher does, in its working directory.
Result<std::vector<HeldFile>> held_files_of(SandboxHost& host) {
  const test_support::InDirectory in_cwd(host.cwd);
  const config::SandboxConfig config;
  if (auto ok = prepare_sandbox_host(config, host); !ok) return fail(std::move(ok.error()));
  if (auto ok = hold_mount_sources(config, host); !ok) return fail(std::move(ok.error()));
  auto held = launcher_held_files(config, host);
  close_bind_descriptors(host);
  return held;
}

// The data home's files, those of the settings, the program and the backend: given where a
// name besides is left, with the count of those names; a second name inside the data home
// is read-only with it, and what lies in a directory commands write is theirs already.
TEST(SandboxHeldFiles, EachFileWithANameBesidesIsGivenWithItsCount) {
  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data", work = root / "work", store = data / ".vesk/cache/images";
  for (const fs::path& d : {data / "skills/s", store, work, root / "bin"}) {
    fs::create_directories(d);
  }
  const std::map<std::string, std::vector<fs::path>> files = {
      {"data/.veskrc", {work / "rc"}},                     // the settings, a name in the tree
      {"data/skills/s/SKILL.md", {data / "skills/copy"}},  // both names in the data home
      {"data/placeholders-note", {store / "note"}},        // one where commands write
      {"data/.vesk/cache/images/x.png", {work / "x.png"}},  // a store file: theirs already
      {"data/alone", {}},
      {"bin/vesk", {work / "vesk", work / "vesk2"}},  // the program
      {"bin/bwrap", {}},                              // the backend, one name
      {"work/.veskrc", {work / "erc"}},               // the project's settings
  };
  for (const auto& [file, others] : files) {
    test_support::write_file(root / file, file);
    for (const fs::path& other : others) fs::create_hard_link(root / file, other);
  }
  SandboxHost host = host_of(work, data);
  host.store_dirs = {store.string()};
  host.settings_files = {(data / ".veskrc").string(), (work / ".veskrc").string()};
  host.program = (root / "bin/vesk").string();
  host.backend = (root / "bin/bwrap").string();
  auto held = held_files_of(host);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  std::map<std::string, nlink_t> got;
  for (const HeldFile& f : *held) {
    got[fs::path(f.path).lexically_relative(root).string()] = f.names;
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
    EXPECT_EQ(f.id, (FileId{st.st_dev, st.st_ino})) << f.path;
  }
  const std::map<std::string, nlink_t> expected = {
      {"data/.veskrc", 2}, {"data/placeholders-note", 2}, {"bin/vesk", 3},
      {"work/.veskrc", 2}};
  EXPECT_EQ(got, expected);
}

// The data home is listed through descriptors, following no link: a link in it to a
// directory elsewhere is not entered, so what lies there is not taken for its own.
TEST(SandboxHeldFiles, NoLinkInTheDataHomeIsFollowed) {
  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data", work = root / "work";
  for (const fs::path& d : {data, work, root / "elsewhere"}) fs::create_directories(d);
  test_support::write_file(root / "elsewhere/f", "x");
  fs::create_hard_link(root / "elsewhere/f", work / "f");
  fs::create_directory_symlink(root / "elsewhere", data / "linked");
  SandboxHost host = host_of(work, data);
  auto held = held_files_of(host);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(held->empty());
}

}  // namespace
}  // namespace vesk::sandbox
