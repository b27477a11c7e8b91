// Seeing, through /proc/locks, that some opener waits for a lock on a file: the event
// a test waits for before it lets the holder go.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::test_support {

// Whether an opener is blocked waiting for a lock (flock or record lock) on `file`.
inline bool someone_waits_to_lock(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // Waiters are the lines with "->"; the file shows as major:minor:inode.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vesk::test_support
