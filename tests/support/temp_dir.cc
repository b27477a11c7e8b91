/*
 * Picks the base directory, creates a uniquely named one under it and deletes the tree on
 * destruction.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace vesk::test_support {

namespace fs = std::filesystem;

fs::path temp_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::error_code ec;
  // The error_code overload reports a bad path as false instead of throwing.
  if (tmpdir != nullptr && *tmpdir != '\0' && fs::is_directory(tmpdir, ec)) return tmpdir;
  return "/tmp";
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (temp_base() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary directory %s: %s\n", tmpl.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without the error_code, a failure would throw out of a destructor and end the process.
  fs::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "cannot remove temporary directory " << path_ << ": " << ec.message();
}

}  // namespace vesk::test_support
