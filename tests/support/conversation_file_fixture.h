// A fixture for tests of a conversation file: a temporary directory holding
// "conversation.jsonl", which the test writes and reads back whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::test_support {

class ConversationFileTest : public ::testing::Test {
 protected:
  explicit ConversationFileTest(std::string_view prefix) : tmp_(prefix) {}

  void write_file(const std::string& bytes) { test_support::write_file(path_, bytes); }
  std::string read_file() { return test_support::read_file(path_); }

  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string path_ = (dir_ / "conversation.jsonl").string();
};

}  // namespace vesk::test_support
