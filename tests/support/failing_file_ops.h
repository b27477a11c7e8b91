// A FileOps for tests that forwards to another one (the real one by default) and
// makes chosen calls fail with a chosen errno, so that crash-safety paths (a failed
// fsync, a rename that never happens, a torn write) can be exercised.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/fileops.h"

namespace vesk::test_support {

enum class FileOp {
  kOpen,
  kWriteAll,
  kFsync,
  kFtruncate,
  kClose,
  kRename,
  kLink,
  kUnlink,
  kReadFile,
  kSyncDir,
  kCreateDirs,
  kFchmod,
  kRead,
  kPread,
  kFstat,
  kStat,
  kFchown,
};
inline constexpr size_t kFileOpCount = 17;

class FailingFileOps final : public base::FileOps {
 public:
  explicit FailingFileOps(std::shared_ptr<base::FileOps> inner = base::real_file_ops());

  // Calls of each operation are numbered from 1 (since construction or reset()).
  // Makes call number `nth` of `op` fail with `err` without reaching the inner ops.
  // For kWriteAll, `partial_bytes` of the data are written first (a torn write).
  // A failing kClose still closes the descriptor, as close(2) does.
  void fail_nth(FileOp op, int nth, int err, size_t partial_bytes = 0);
  // Makes call `nth` and every later call of `op` fail.
  void fail_from(FileOp op, int nth, int err, size_t partial_bytes = 0);
  // Makes every call of `op` fail.
  void fail_always(FileOp op, int err) { fail_from(op, 1, err); }
  // Forgets the rules and the call counts.
  void reset();
  // How many calls of `op` were made (failed ones included).
  int calls(FileOp op) const;

  Result<int> open(const std::string& path, int flags, mode_t mode) override;
  Status write_all(int fd, std::string_view data) override;
  Status fsync(int fd) override;
  Status ftruncate(int fd, off_t size) override;
  Status close(int fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status link(const std::string& from, const std::string& to) override;
  Status unlink(const std::string& path) override;
  Result<std::string> read_file(const std::string& path, size_t max_bytes) override;
  Result<size_t> read(int fd, std::span<char> buf) override;
  Result<size_t> pread(int fd, std::span<char> buf, off_t offset) override;
  Result<struct stat> fstat(int fd) override;
  Result<struct stat> stat(const std::string& path) override;
  Status sync_dir(const std::string& dir) override;
  Status create_dirs(const std::string& path, mode_t mode) override;
  Status fchmod(int fd, mode_t mode) override;
  Status fchown(int fd, uid_t uid, gid_t gid) override;

 private:
  struct Rule {
    FileOp op;
    int first, last;
    int err;
    size_t partial_bytes;
  };
  struct Fault {
    int err = 0;
    size_t partial_bytes = 0;
  };
  // Counts the call and returns the fault to inject, if any (err == 0: none).
  Fault next(FileOp op);

  std::shared_ptr<base::FileOps> inner_;
  mutable std::mutex mu_;  // guards rules_ and counts_
  std::vector<Rule> rules_;
  std::array<int, kFileOpCount> counts_{};
};

}  // namespace vesk::test_support
