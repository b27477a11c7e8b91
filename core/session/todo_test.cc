#include "core/session/todo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;

TEST(TodoStateTest, ReadingAtStartUp) {
  test_support::TempDir tmp("vesk-todo");
  const fs::path& dir = tmp.path();
  const fs::path path = dir / "todos.json";
  auto ops = base::real_file_ops();

  // Missing: the empty list, and the file is not created.
  auto empty = read_todo_state(path, *ops);
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(snapshot_todo_state(**empty), TodoSnapshot{});
  EXPECT_TRUE((*empty)->fault);
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << R"({
  "version": 1,
  "revision": 4,
  "next_id": 3,
  "items": [
    {"id": "T1", "content": "write tests", "status": "completed"},
    {"id": "T2", "content": "ship", "status": "in_progress"}
  ]
}
)";
  auto full = read_todo_state(path, *ops);
  ASSERT_TRUE(full) << full.error().full();
  const TodoSnapshot expected{.version = 1,
                              .revision = 4,
                              .next_id = 3,
                              .items = {{"T1", "write tests", TodoStatus::Completed},
                                        {"T2", "ship", TodoStatus::InProgress}}};
  EXPECT_EQ(snapshot_todo_state(**full), expected);

  const std::pair<const char*, const char*> bad[] = {
      {R"({"version":1,"revision":0,"next_id":1})", "missing field `items`"},
      {R"({"version":1,"revision":0,"next_id":1,"items":[],"extra":1})", "unknown field `extra`"},
      {R"({"version":1,"revision":0,"next_id":1,"items":[{"id":"T1","content":"a","status":"done"}]})",
       "unknown variant `done`"},
      {"{", "EOF while parsing"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::trunc) << text;
    auto r = read_todo_state(path, *ops);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("cannot parse " + path.string() + ": " + error))
        << r.error().message();
  }

  fs::remove(path);
  fs::create_directory(path);  // a directory cannot be read as the file
  auto unreadable = read_todo_state(path, *ops);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      unreadable.error().message().starts_with("cannot read todo state " + path.string() + ": "))
      << unreadable.error().message();
}

}  // namespace
}  // namespace vesk::session
