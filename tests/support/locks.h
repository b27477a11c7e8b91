// Seeing, through /proc/locks, that some opener waits for a lock on a file, or holds a
// flock on it: the events a test waits for before it lets a holder go.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::test_support {

namespace detail {
// Whether a line of /proc/locks about `file` passes `keep`.
template <class Keep>
bool any_lock_line(const std::filesystem::path& file, Keep keep) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // The file shows as major:minor:inode.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(inode) != std::string::npos && keep(line)) return true;
  }
  return false;
}
}  // namespace detail

// Whether an opener is blocked waiting for a lock (flock or record lock) on `file`.
inline bool someone_waits_to_lock(const std::filesystem::path& file) {
  // Waiters are the lines with "->".
  return detail::any_lock_line(
      file, [](const std::string& line) { return line.find("->") != std::string::npos; });
}

// Whether an opener holds a flock on `file`.
inline bool someone_holds_flock(const std::filesystem::path& file) {
  return detail::any_lock_line(file, [](const std::string& line) {
    return line.find("->") == std::string::npos && line.find(" FLOCK ") != std::string::npos;
  });
}

}  // namespace vesk::test_support
