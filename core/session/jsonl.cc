#include "core/session/jsonl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/text.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

class FdCloser {
 public:
  FdCloser(base::FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  ~FdCloser() { (void)ops_.close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  base::FileOps& ops_;
  int fd_;
};

// Reads exactly `len` bytes at `offset` into `out` (appending); the file cannot
// shrink under us because its owner holds the writer lock.
Status pread_exact(const fs::path& path, int fd, off_t offset, size_t len, std::string& out) {
  const size_t start = out.size();
  out.resize(start + len);
  size_t done = 0;
  while (done < len) {
    const ssize_t n =
        ::pread(fd, out.data() + start + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(fmt::format("failed to read {}", path.native()), errno));
    }
    if (n == 0)
      return fail(Error::from_errno(fmt::format("failed to read {}", path.native()), EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Offset where the last line starts: just after the last "\n", or 0.
Result<off_t> last_line_start(const fs::path& path, int fd, off_t length) {
  std::string window;
  off_t end = length;
  while (end > 0) {
    const off_t begin =
        end > static_cast<off_t>(kTailScanWindow) ? end - static_cast<off_t>(kTailScanWindow) : 0;
    window.clear();
    if (auto st = pread_exact(path, fd, begin, static_cast<size_t>(end - begin), window); !st) {
      return std::unexpected(std::move(st.error()));
    }
    const size_t nl = window.rfind('\n');
    if (nl != std::string::npos) return begin + static_cast<off_t>(nl) + 1;
    end = begin;
  }
  return 0;
}

// One JSON value of any type with nothing but JSON white space after it. The
// parser keeps its own stack, so deep nesting cannot overflow ours, and no depth
// limit applies: a complete record is never judged torn for its shape.
std::optional<nlohmann::json> parse_one_value(std::string_view line) {
  nlohmann::json v = nlohmann::json::parse(line.begin(), line.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The same test without building the value.
bool is_complete_record(std::string_view line) {
  return nlohmann::json::accept(line.begin(), line.end());
}

}  // namespace

Status repair_jsonl_tail(base::FileOps& ops, const fs::path& path) {
  Result<int> opened = ops.open(path.native(), O_RDWR | O_CLOEXEC, 0);
  if (!opened) {
    if (opened.error().os_error() == ENOENT) return {};
    return fail(std::move(opened.error()));
  }
  const int fd = *opened;
  FdCloser closer(ops, fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(Error::from_errno(fmt::format("failed to stat {}", path.native()), errno));
  const off_t length = st.st_size;
  if (length == 0) return {};

  std::string last;
  if (auto r = pread_exact(path, fd, length - 1, 1, last); !r) return r;
  if (last[0] == '\n') return {};

  Result<off_t> start = last_line_start(path, fd, length);
  if (!start) return fail(std::move(start.error()));
  std::string line;
  if (auto r = pread_exact(path, fd, *start, static_cast<size_t>(length - *start), line); !r)
    return r;

  if (is_complete_record(line)) {
    // A whole record that only lost its newline: keep it, end it properly.
    if (::lseek(fd, 0, SEEK_END) < 0)
      return fail(Error::from_errno(fmt::format("failed to seek in {}", path.native()), errno));
    return ops.write_all(fd, "\n");
  }
  // A torn record: cut the file back to the end of the last complete line.
  return ops.ftruncate(fd, *start);
}

Status append_jsonl_record(base::FileOps& ops, const fs::path& path, std::string_view line,
                           bool sync) {
  if (auto st = repair_jsonl_tail(ops, path); !st) return st;
  Result<int> opened = ops.open(path.native(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = *opened;
  Status st = ops.write_all(fd, line);
  if (st && sync) st = ops.fsync(fd);
  Status closed = ops.close(fd);
  if (!st) return st;
  // A close error may mean the bytes never reached the file (network file
  // systems report late); the record must not be reported as written.
  return closed;
}

std::vector<nlohmann::json> read_jsonl_lossy(const fs::path& path, std::string_view text) {
  (void)path;  // only names the file in reports; skipped lines are not reported
  std::vector<nlohmann::json> values;
  for_each_jsonl_line(text, [&](size_t, std::string_view line) {
    if (text::trim(line).empty()) return;
    if (std::optional<nlohmann::json> v = parse_one_value(line)) values.push_back(std::move(*v));
  });
  return values;
}

Result<std::vector<nlohmann::json>> read_jsonl_file_lossy(base::FileOps& ops,
                                                          const fs::path& path) {
  Result<std::string> text = ops.read_file(path.native());
  if (!text) {
    if (text.error().is_not_found()) return std::vector<nlohmann::json>{};
    return std::unexpected(std::move(text.error()));
  }
  return read_jsonl_lossy(path, *text);
}

}  // namespace vesk::session
