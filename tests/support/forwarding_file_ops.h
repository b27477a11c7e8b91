// A FileOps that forwards every call to another one (the real one by default). Test
// fakes derive from it and override only the calls they change (a write held at a
// gate, a slow write), instead of restating the whole interface.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/fileops.h"

namespace vesk::test_support {

class ForwardingFileOps : public base::FileOps {
 public:
  explicit ForwardingFileOps(std::shared_ptr<base::FileOps> inner = base::real_file_ops())
      : inner_(std::move(inner)) {}

  Result<int> open(const std::string& p, int f, mode_t m) override { return inner_->open(p, f, m); }
  Status write_all(int fd, std::string_view d) override { return inner_->write_all(fd, d); }
  Status fsync(int fd) override { return inner_->fsync(fd); }
  Status ftruncate(int fd, off_t s) override { return inner_->ftruncate(fd, s); }
  Status close(int fd) override { return inner_->close(fd); }
  Status rename(const std::string& a, const std::string& b) override {
    return inner_->rename(a, b);
  }
  Status link(const std::string& a, const std::string& b) override { return inner_->link(a, b); }
  Status unlink(const std::string& p) override { return inner_->unlink(p); }
  Result<std::string> read_file(const std::string& p, size_t max_bytes) override {
    return inner_->read_file(p, max_bytes);
  }
  Result<size_t> read(int fd, std::span<char> b) override { return inner_->read(fd, b); }
  Result<size_t> pread(int fd, std::span<char> b, off_t o) override {
    return inner_->pread(fd, b, o);
  }
  Result<struct stat> fstat(int fd) override { return inner_->fstat(fd); }
  Result<struct stat> stat(const std::string& p) override { return inner_->stat(p); }
  Status sync_dir(const std::string& d) override { return inner_->sync_dir(d); }
  Status create_dirs(const std::string& p, mode_t m) override { return inner_->create_dirs(p, m); }
  Status fchmod(int fd, mode_t m) override { return inner_->fchmod(fd, m); }
  Status fchown(int fd, uid_t u, gid_t g) override { return inner_->fchown(fd, u, g); }

 protected:
  base::FileOps& inner() { return *inner_; }

 private:
  std::shared_ptr<base::FileOps> inner_;
};

}  // namespace vesk::test_support
