// Whole-file reads and writes for setting up and checking test files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::test_support {

// The bytes of the file; "" when it is missing or cannot be read.
std::string read_file(const std::filesystem::path& path);

// Makes `bytes` the whole content of the file (binary, truncating), creating
// missing parent directories. A failure fails the current test.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vesk::test_support
