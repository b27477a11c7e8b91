/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::test_support {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  // A failed open is not reported; the copy then adds nothing and the result is "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      ADD_FAILURE() << "cannot create " << path.parent_path() << ": " << ec.message();
      return;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so the check below also catches late write errors.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace vesk::test_support
