/*
 * Puts a scripted fault in front of each file operation. Every operation first asks next(), which
 * counts the call and looks for a rule covering its number; a nonzero errno becomes an error,
 * otherwise the call goes on to the inner operations. Rules and counts share one mutex, which
 * next() releases before the inner call starts, so slow inner calls do not hold up others.
 */
#include "tests/support/failing_file_ops.h"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::test_support {
namespace {

// The "(injected)" mark lets a failing test's output tell a planned fault from a real one.
std::unexpected<Error> injected(int err, std::string_view what) {
  return std::unexpected<Error>(Error::from_errno(fmt::format("{} (injected)", what), err));
}

}  // namespace

FailingFileOps::FailingFileOps(std::shared_ptr<base::FileOps> inner) : inner_(std::move(inner)) {}

void FailingFileOps::fail_nth(FileOp op, int nth, int err, size_t partial_bytes) {
  std::lock_guard lock(mu_);
  // The range covers a single call. Numbers run from construction or the last reset, not from
  // here: after three fsyncs, a rule for call 1 never fires, and the next call is calls(op) + 1.
  rules_.push_back({op, nth, nth, err, partial_bytes});
}

void FailingFileOps::fail_from(FileOp op, int nth, int err, size_t partial_bytes) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, nth, INT_MAX, err, partial_bytes});
}

void FailingFileOps::reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  // Clearing the counts with the rules makes the next call of each operation number 1 again.
  counts_.fill(0);
}

int FailingFileOps::calls(FileOp op) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<size_t>(op)];
}

FailingFileOps::Fault FailingFileOps::next(FileOp op) {
  std::lock_guard lock(mu_);
  // Counting comes before the rules are consulted, so calls that fail use up numbers too. With
  // fail_nth(kFsync, 2, EIO), the first fsync gets n = 1 and passes, the second matches 2..2 and
  // fails, the third passes again.
  const int n = ++counts_[static_cast<size_t>(op)];
  for (const Rule& r : rules_) {
    // The earliest added matching rule wins. One with err 0 injects nothing, yet still hides later
    // rules for the same call.
    if (r.op == op && n >= r.first && n <= r.last) return {r.err, r.partial_bytes};
  }
  return {};
}

Result<int> FailingFileOps::open(const std::string& path, int flags, mode_t mode) {
  if (auto f = next(FileOp::kOpen); f.err) return injected(f.err, "failed to open " + path);
  return inner_->open(path, flags, mode);
}

Status FailingFileOps::write_all(int fd, std::string_view data) {
  if (auto f = next(FileOp::kWriteAll); f.err) {
    // With 10 bytes of data and partial_bytes 4, the first 4 reach the inner write before the
    // error is returned; with 64, all 10 do and the call still fails. The inner result is dropped,
    // so the caller sees just the injected errno.
    if (f.partial_bytes > 0) {
      (void)inner_->write_all(fd, data.substr(0, std::min(f.partial_bytes, data.size())));
    }
    return injected(f.err, fmt::format("failed to write to descriptor {}", fd));
  }
  return inner_->write_all(fd, data);
}

Status FailingFileOps::fsync(int fd) {
  if (auto f = next(FileOp::kFsync); f.err) {
    return injected(f.err, fmt::format("failed to sync descriptor {}", fd));
  }
  return inner_->fsync(fd);
}

Status FailingFileOps::ftruncate(int fd, off_t size) {
  if (auto f = next(FileOp::kFtruncate); f.err) {
    return injected(f.err, fmt::format("failed to truncate descriptor {}", fd));
  }
  return inner_->ftruncate(fd, size);
}

Status FailingFileOps::close(int fd) {
  if (auto f = next(FileOp::kClose); f.err) {
    (void)inner_->close(fd);  // close(2) releases the descriptor even when it fails
    return injected(f.err, fmt::format("failed to close descriptor {}", fd));
  }
  return inner_->close(fd);
}

Status FailingFileOps::rename(const std::string& from, const std::string& to) {
  // A fault returns before the inner rename, so neither name changes.
  if (auto f = next(FileOp::kRename); f.err) {
    return injected(f.err, fmt::format("failed to rename {} to {}", from, to));
  }
  return inner_->rename(from, to);
}

Status FailingFileOps::link(const std::string& from, const std::string& to) {
  if (auto f = next(FileOp::kLink); f.err) {
    return injected(f.err, fmt::format("failed to link {} to {}", from, to));
  }
  return inner_->link(from, to);
}

Status FailingFileOps::unlink(const std::string& path) {
  if (auto f = next(FileOp::kUnlink); f.err) return injected(f.err, "failed to remove " + path);
  return inner_->unlink(path);
}

Result<std::string> FailingFileOps::read_file(const std::string& path, size_t max_bytes) {
  if (auto f = next(FileOp::kReadFile); f.err) return injected(f.err, "failed to read " + path);
  return inner_->read_file(path, max_bytes);
}

Result<size_t> FailingFileOps::read(int fd, std::span<char> buf) {
  // Counted apart from kPread, although both report the same message; a rule for one leaves the
  // other working.
  if (auto f = next(FileOp::kRead); f.err) {
    return injected(f.err, fmt::format("failed to read descriptor {}", fd));
  }
  return inner_->read(fd, buf);
}

Result<size_t> FailingFileOps::pread(int fd, std::span<char> buf, off_t offset) {
  if (auto f = next(FileOp::kPread); f.err) {
    return injected(f.err, fmt::format("failed to read descriptor {}", fd));
  }
  return inner_->pread(fd, buf, offset);
}

Result<struct stat> FailingFileOps::fstat(int fd) {
  if (auto f = next(FileOp::kFstat); f.err) {
    return injected(f.err, fmt::format("failed to stat descriptor {}", fd));
  }
  return inner_->fstat(fd);
}

Result<struct stat> FailingFileOps::stat(const std::string& path) {
  if (auto f = next(FileOp::kStat); f.err) return injected(f.err, "failed to stat " + path);
  return inner_->stat(path);
}

Status FailingFileOps::sync_dir(const std::string& dir) {
  // Has its own count, so a kFsync rule does not affect directory syncs made through this method.
  if (auto f = next(FileOp::kSyncDir); f.err) {
    return injected(f.err, "failed to sync directory " + dir);
  }
  return inner_->sync_dir(dir);
}

Status FailingFileOps::create_dirs(const std::string& path, mode_t mode) {
  if (auto f = next(FileOp::kCreateDirs); f.err) {
    return injected(f.err, "failed to create directory " + path);
  }
  return inner_->create_dirs(path, mode);
}

Status FailingFileOps::fchmod(int fd, mode_t mode) {
  if (auto f = next(FileOp::kFchmod); f.err) {
    return injected(f.err, fmt::format("failed to set the permissions of descriptor {}", fd));
  }
  return inner_->fchmod(fd, mode);
}

Status FailingFileOps::fchown(int fd, uid_t uid, gid_t gid) {
  if (auto f = next(FileOp::kFchown); f.err) {
    return injected(f.err, fmt::format("failed to set the owner of descriptor {}", fd));
  }
  return inner_->fchown(fd, uid, gid);
}

}  // namespace vesk::test_support
