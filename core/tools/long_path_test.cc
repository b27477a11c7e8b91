// Paths longer than the system accepts: every file tool stops at once with the
// system's reason, naming the path once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/tools/builtin.h"
#include "core/tools/path_target.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

using nlohmann::json;

// The search resumes one byte after the start of each match, so overlapping copies count too: "aa"
// in "aaa" gives 2.
size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string_view::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(LongPathTest, EveryFileToolStopsAtTheLengthWithTheSystemsReason) {
  test_support::TempDir t;
  // 2,000 nested directories holding a file, made relative to each level, since their
  // full path is beyond what the system accepts.
  std::string dirs;
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each step names only "abc", relative to the descriptor of the level above, so no call here
  // passes a long path. After the loop `fd` is the deepest directory and `dirs` is 2000 * 4 = 8000
  // bytes long.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "abc", 0755), 0);
    const int next = ::openat(fd, "abc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    dirs += "abc/";
  }
  const int file = ::openat(fd, "f.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "hello\n", 6), 6);
  ::close(file);
  // Removed level by level from the bottom, one descriptor at a time: a removal that
  // holds one per level runs out of descriptors under an ordinary user's limit.
  struct RemoveTree {
    // Takes over the deepest directory's descriptor, which nothing else in the test closes. The
    // object is declared after `t`, so it is destroyed first, while the temporary directory still
    // stands, and also when an ASSERT further down returns early.
    int fd;
    ~RemoveTree() {
      ::unlinkat(fd, "f.txt", 0);
      for (int i = 0; i < 2000; ++i) {
        // The parent has to be opened before `fd` is closed, as ".." is looked up from it. The
        // "abc" then removed from the parent is already empty: its file or its own "abc" went in
        // the step before.
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = parent;
        if (fd < 0 || ::unlinkat(fd, "abc", AT_REMOVEDIR) != 0) break;
      }
      if (fd >= 0) ::close(fd);
    }
  } remove_tree{fd};
  const std::string rel = dirs + "f.txt";
  // Guards the premise of the cases: a system with a larger PATH_MAX would accept the path and
  // they would prove nothing.
  ASSERT_GT(t.path().string().size() + rel.size(), size_t{PATH_MAX});

  ToolContext ctx = test_support::make_tool_context(t.path());
  const struct {
    config::EditMode mode;
    const char* tool;
    json args;
  } cases[] = {
      {config::EditMode::Replace, "Read", {{"path", rel}}},
      {config::EditMode::Hashline, "Read", {{"path", t.path().string() + "/" + rel + ":1-2"}}},
      {config::EditMode::Replace, "Write", {{"path", rel}, {"content", "x\n"}}},
      {config::EditMode::Replace,
       "Edit",
       {{"path", rel}, {"edits", json::array({{{"old_text", "hello"}, {"new_text", "bye"}}})}}},
      {config::EditMode::Hashline, "Edit", {{"input", "[" + rel + "#ABCD]\nPUT 1:\n+x"}}},
      {config::EditMode::Replace, "Grep", {{"pattern", "hello"}, {"path", rel}}},
      {config::EditMode::Hashline, "Grep", {{"pattern", "hello"}, {"path", dirs}}},
      {config::EditMode::Replace, "Glob", {{"pattern", rel}}},
      {config::EditMode::Replace, "Glob", {{"pattern", "*"}, {"path", dirs}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump().substr(0, 60));
    // The mode decides the shape of the arguments: Edit takes `path` and `edits` under Replace,
    // but a single `input` text under Hashline.
    ctx.settings.edit_mode = c.mode;
    auto out = find_builtin_tool(c.tool)->run(c.args, ctx);
    ASSERT_FALSE(out) << out->text.substr(0, 300);
    const std::string& message = out.error().message();
    EXPECT_TRUE(message.starts_with("Error: ")) << message.substr(0, 100);
    EXPECT_TRUE(message.ends_with(": File name too long")) << message.substr(0, 200);
    EXPECT_EQ(message.find("not found"), std::string::npos);
    // The trailing slash is cut off because a resolved directory path has none, so the same text
    // is found whether the case names the file or the directory. A message that repeated the path
    // would give 2.
    EXPECT_EQ(count(message, dirs.substr(0, dirs.size() - 1)), 1u);
  }
}

// Pins both sides of the component limit: NAME_MAX + 1 bytes are refused and exactly NAME_MAX
// pass. A status that tests false is a refusal. The last part shows that resolve_tool_path applies
// the same check after joining the name to the working directory.
TEST(LongPathTest, AComponentLongerThanTheSystemAcceptsIsRefusedToo) {
  const std::string name(NAME_MAX + 1, 'n');
  EXPECT_FALSE(refuse_overlong_path("/tmp/" + name + "/x"));
  EXPECT_TRUE(refuse_overlong_path("/tmp/" + std::string(NAME_MAX, 'n') + "/x"));
  EXPECT_FALSE(refuse_overlong_path("/" + std::string(PATH_MAX - 1, 'a').replace(100, 1, "/")));
  auto resolved = resolve_tool_path("/tmp", name);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "Error: /tmp/" + name + ": File name too long");
}

}  // namespace
}  // namespace vesk::tools
