// Reading JSON Lines (journals, event logs, a program's JSON output) in tests.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"

namespace vesk::test_support {

// Every non-empty line parsed, in order. A line that does not parse throws, which
// fails the test.
inline std::vector<nlohmann::json> parse_jsonl(std::string_view text) {
  std::vector<nlohmann::json> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The lines of the file; empty when it is missing.
inline std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path) {
  return parse_jsonl(read_file(path));
}

}  // namespace vesk::test_support
