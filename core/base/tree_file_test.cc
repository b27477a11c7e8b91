#include "core/base/tree_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "core/base/fileops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

// A tree with links that stay inside it, links that leave it, and a named pipe; a
// secret file sits beside the tree.
class TreeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::write_file(outside_ / "secret.txt", "SECRET");
    test_support::write_file(tree_ / "file.txt", "inside");
    test_support::write_file(tree_ / "sub" / "deep.txt", "deep");
    fs::create_symlink("file.txt", tree_ / "in_link");
    fs::create_symlink(tree_ / "file.txt", tree_ / "abs_in_link");
    fs::create_symlink("../file.txt", tree_ / "sub" / "up_in");
    fs::create_symlink(outside_ / "secret.txt", tree_ / "abs_link");
    fs::create_symlink("../outside/secret.txt", tree_ / "up_link");
    fs::create_symlink("../outside", tree_ / "dir_out");
    fs::create_symlink("/proc/self/environ", tree_ / "environ");
    ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0600), 0);
    top_ = ::open(tree_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_, 0);
  }
  void TearDown() override { ::close(top_); }

  // The content read through `fd` (which is closed), or the errno of the failure.
  static std::string content_or_errno(const Result<int>& fd) {
    if (!fd) return "errno " + std::to_string(fd.error().os_error());
    const UniqueFd owned(*fd);
    struct stat st {};
    ::fstat(owned.get(), &st);
    if (!S_ISREG(st.st_mode)) return "not regular";
    char buf[64];
    const ssize_t n = ::read(owned.get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  // What `fd` (which is closed) is open on, or the errno of the failure.
  static std::string opened(const Result<int>& fd) {
    if (!fd) return "errno " + std::to_string(fd.error().os_error());
    const UniqueFd owned(*fd);
    struct stat st {};
    ::fstat(owned.get(), &st);
    return S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
  }

  test_support::TempDir tmp_{"vesk-tree"};
  fs::path tree_ = tmp_.path() / "tree";
  fs::path outside_ = tmp_.path() / "outside";
  int top_ = -1;
};

// Both the openat2 form and the walk it falls back on: no link is followed, nothing
// climbs out, and a named pipe opens without waiting for a writer.
TEST_F(TreeFileTest, OpenInTreeFollowsNoLinkAndNeverClimbsOut) {
  const auto err = [](int e) { return "errno " + std::to_string(e); };
  struct Case {
    std::string_view path;
    std::string expected;
  };
  const Case cases[] = {
      {"file.txt", "inside"},        {"./sub/../sub/deep.txt", "deep"},
      {"in_link", err(ELOOP)},       {"sub/up_in", err(ELOOP)},
      {"abs_link", err(ELOOP)},      {"dir_out/secret.txt", err(ELOOP)},
      {"environ", err(ELOOP)},       {"../outside/secret.txt", err(EXDEV)},
      {"/etc/hostname", err(EXDEV)}, {"missing", err(ENOENT)},
      {"file.txt/x", err(ENOTDIR)},  {"sub", "not regular"},
      {"fifo", "not regular"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_or_errno(open_in_tree(top_, c.path)), c.expected) << c.path;
    EXPECT_EQ(content_or_errno(open_in_tree_by_walk(top_, c.path)), c.expected)
        << "walk " << c.path;
  }
}

// The O_PATH form, by openat2 and by the walk it falls back on: a directory that may
// not be listed opens too (what acts in it needs no more), and a link is refused in
// the last component as on the way.
TEST_F(TreeFileTest, OpenPathInTreeRefusesLinksEvenAtTheEnd) {
  const auto err = [](int e) { return "errno " + std::to_string(e); };
  ASSERT_EQ(::chmod((tree_ / "sub").c_str(), 0), 0);
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "dir"},         {"sub", "dir"},           {"file.txt", "file"},
      {"dir_out", err(ELOOP)}, {"in_link", err(ELOOP)}, {"dir_out/secret.txt", err(ELOOP)},
      {"..", err(EXDEV)},  {"missing", err(ENOENT)},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(opened(open_path_in_tree(top_, path)), expected) << path;
    EXPECT_EQ(opened(open_path_in_tree_by_walk(top_, path)), expected) << "walk " << path;
  }
  ::chmod((tree_ / "sub").c_str(), 0755);
}

// An absolute directory opened with no link anywhere on its path, the last component
// included: what is done through it cannot be led elsewhere by a link swapped in.
TEST_F(TreeFileTest, OpenDirectoryWithoutLinksRefusesALinkAnywhere) {
  const auto err = [](int e) { return "errno " + std::to_string(e); };
  const std::string tree = fs::canonical(tree_).string();
  const std::pair<std::string, std::string> cases[] = {
      {"/", "dir"},
      {tree, "dir"},
      {tree + "/sub", "dir"},
      {tree + "/dir_out", err(ELOOP)},
      {tree + "/dir_out/secret.txt", err(ELOOP)},
      {tree + "/file.txt", err(ENOTDIR)},
      {tree + "/missing", err(ENOENT)},
      {"tree/sub", err(EINVAL)},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(opened(open_directory_without_links(path)), expected) << path;
  }
}

// Links are followed while the real path stays inside; the rest is refused by reason.
TEST_F(TreeFileTest, ReadTreeTextStaysInsideAndSaysWhy) {
  for (std::string_view inside : {"file.txt", "in_link", "abs_in_link", "sub/up_in"}) {
    auto r = read_tree_text(tree_, inside, 1024);
    ASSERT_TRUE(r) << inside << ": " << r.error().message();
    EXPECT_EQ(r->text, "inside") << inside;
    EXPECT_FALSE(r->cut);
  }
  test_support::write_file(tree_ / "bad.txt", "ok\xff");
  struct Case {
    std::string_view path;
    std::string message;
  };
  const std::string outside = "it leads outside " + tree_.string();
  const Case failures[] = {
      {"environ", outside},
      {"abs_link", outside},
      {"up_link", outside},
      {"dir_out/secret.txt", outside},
      {"fifo", "not a regular file"},
      {"sub", "not a regular file"},
      {"bad.txt", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : failures) {
    auto r = read_tree_text(tree_, c.path, 1024);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  // What the kernel makes up is refused even where the tree holds it.
  auto environ = read_tree_text("/proc/self", "environ", 1024);
  ASSERT_FALSE(environ);
  EXPECT_EQ(environ.error().message(), "it leads into /proc or /sys");
  auto missing = read_tree_text(tree_, "missing", 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(TreeFileTest, ReadTreeTextReadsNoMoreThanTheCap) {
  // "é" is two bytes: a cap inside it keeps the text before it.
  test_support::write_file(tree_ / "cut.txt", "ab\xc3\xa9z");
  auto whole = read_tree_text(tree_, "cut.txt", 5);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->text, "ab\xc3\xa9z");
  EXPECT_FALSE(whole->cut);
  auto cut = read_tree_text(tree_, "cut.txt", 3);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->text, "ab");
  EXPECT_TRUE(cut->cut);
  // A big file is read up to the cap only.
  test_support::write_file(tree_ / "big.txt", std::string(1 << 20, 'x'));
  auto big = read_tree_text(tree_, "big.txt", 10);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text, std::string(10, 'x'));
}

}  // namespace
}  // namespace vesk::base
