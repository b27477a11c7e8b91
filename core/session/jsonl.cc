#include "core/session/jsonl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/simdjson_read.h"
#include "core/base/text.h"
#include "core/session/conversation_store.h"
#include "core/session/jsonl_record.h"
#include "core/session/paths.h"
#include "core/session/session_file.h"

namespace vesk::session {

namespace fs = std::filesystem;

JsonlRecordParser::JsonlRecordParser() {
  // Small at first; parse() grows the buffers and keeps the depth limit.
  [[maybe_unused]] const auto error = parser_.allocate(4096, kJsonlMaxDepth);
}

simdjson::simdjson_result<simdjson::dom::element> JsonlRecordParser::parse(std::string_view line,
                                                                           bool padded) {
  return parser_.parse(line.data(), line.size(), /*realloc_if_needed=*/!padded);
}

nlohmann::json record_to_json(simdjson::dom::element element) {
  using nlohmann::json;
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      const auto array = base::read_checked<simdjson::dom::array>(element);
      json::array_t items;
      items.reserve(array.size());
      for (simdjson::dom::element item : array) items.push_back(record_to_json(item));
      return json(std::move(items));
    }
    case element_type::OBJECT: {
      json value = json::object();
      auto& fields = value.get_ref<json::object_t&>();
      const auto object = base::read_checked<simdjson::dom::object>(element);
      for (simdjson::dom::key_value_pair field : object) {
        // Keys written by this system are already in order, so the hint makes each
        // insertion constant time.
        auto it = fields.emplace_hint(fields.end(), std::string(field.key), json());
        it->second = record_to_json(field.value);
      }
      return value;
    }
    case element_type::INT64: {
      const auto v = base::read_checked<int64_t>(element);
      if (v >= 0) return json(static_cast<uint64_t>(v));
      return json(v);
    }
    case element_type::UINT64:
      return json(base::read_checked<uint64_t>(element));
    case element_type::DOUBLE:
      return json(base::read_checked<double>(element));
    case element_type::STRING:
      return json(std::string(base::read_checked<std::string_view>(element)));
    case element_type::BOOL:
      return json(base::read_checked<bool>(element));
    case element_type::NULL_VALUE:
      return json(nullptr);
  }
  return json(nullptr);
}

namespace {

// Reads exactly `len` bytes at `offset` into `out` (appending); the file cannot
// shrink under us because its owner holds the writer lock.
Status pread_exact(base::FileOps& ops, const fs::path& path, int fd, off_t offset, size_t len,
                   std::string& out) {
  const size_t start = out.size();
  out.resize(start + len);
  size_t done = 0;
  while (done < len) {
    Result<size_t> n = ops.pread(fd, std::span<char>(out.data() + start + done, len - done),
                                 offset + static_cast<off_t>(done));
    const int err = !n ? n.error().os_error() : *n == 0 ? EIO : 0;
    if (err != 0)
      return fail(Error::from_errno(fmt::format("failed to read {}", path.native()), err));
    if (!n) return fail(std::move(n.error()));
    done += *n;
  }
  return {};
}

// Offset where the last line starts: just after the last "\n", or 0.
Result<off_t> last_line_start(base::FileOps& ops, const fs::path& path, int fd, off_t length) {
  std::string window;
  off_t end = length;
  while (end > 0) {
    if (static_cast<uint64_t>(length - end) > kMaxJsonlLineBytes) {
      return failf(ErrorKind::Corruption, "cannot repair {}: its last line is longer than {} bytes",
                   path.native(), kMaxJsonlLineBytes);
    }
    const off_t begin =
        end > static_cast<off_t>(kTailScanWindow) ? end - static_cast<off_t>(kTailScanWindow) : 0;
    window.clear();
    if (auto st = pread_exact(ops, path, fd, begin, static_cast<size_t>(end - begin), window);
        !st) {
      return fail(std::move(st.error()));
    }
    const size_t nl = window.rfind('\n');
    if (nl != std::string::npos) return begin + static_cast<off_t>(nl) + 1;
    end = begin;
  }
  return 0;
}

}  // namespace

Status repair_open_jsonl_tail(base::FileOps& ops, const fs::path& path, int fd) {
  Result<struct stat> st = ops.fstat(fd);
  if (!st) return fail(std::move(st.error()));
  const off_t length = st->st_size;
  if (length == 0) return {};

  std::string last;
  if (auto r = pread_exact(ops, path, fd, length - 1, 1, last); !r) return r;
  if (last[0] == '\n') return {};

  Result<off_t> start = last_line_start(ops, path, fd, length);
  if (!start) return fail(std::move(start.error()));
  std::string line;
  if (auto r = pread_exact(ops, path, fd, *start, static_cast<size_t>(length - *start), line); !r) {
    return r;
  }

  if (JsonlRecordParser().is_record(line)) {
    // A whole record that only lost its newline: keep it, end it properly.
    if (::lseek(fd, 0, SEEK_END) < 0)
      return fail(Error::from_errno(fmt::format("failed to seek in {}", path.native()), errno));
    return ops.write_all(fd, "\n");
  }
  // A torn record: cut the file back to the end of the last complete line.
  return ops.ftruncate(fd, *start);
}

Status repair_jsonl_tail(base::FileOps& ops, const fs::path& path) {
  Result<int> opened = open_session_file(ops, path, O_RDWR | O_CLOEXEC);
  if (!opened) {
    if (opened.error().is_not_found()) return {};
    return fail(std::move(opened.error()));
  }
  base::ScopedFd closer(ops, *opened);
  return repair_open_jsonl_tail(ops, path, *opened);
}

std::expected<void, AppendFailure> append_or_cut_back(base::FileOps& ops, int fd,
                                                      std::string_view bytes,
                                                      std::optional<off_t> end) {
  Status written = ops.write_all(fd, bytes);
  if (written) return {};
  bool cut = false;
  if (end) {
    Result<struct stat> st = ops.fstat(fd);
    cut = st && (st->st_size <= *end || ops.ftruncate(fd, *end));
  }
  return std::unexpected(AppendFailure{std::move(written.error()), cut});
}

Status append_jsonl_record(base::FileOps& ops, const fs::path& path, const base::MaskedText& masked,
                           bool sync) {
  const std::string_view line = masked.view();
  // What the readers would reject (nesting deeper than their limit, say) is never
  // written: it would read back as a torn or corrupt line.
  std::string_view record = line;
  if (record.ends_with('\n')) record.remove_suffix(1);
  if (record.size() > kMaxJsonlLineBytes) {
    return failf("refusing to append to {} a record that cannot be read back: longer than {} bytes",
                 path.native(), kMaxJsonlLineBytes);
  }
  if (auto parsed = JsonlRecordParser().parse(record); parsed.error() != simdjson::SUCCESS) {
    return failf("refusing to append to {} a record that cannot be read back: {}", path.native(),
                 simdjson::error_message(parsed.error()));
  }
  // One descriptor for the tail repair and the append: the appending mode sends every
  // write to the end, the repair's cut included.
  Result<int> opened = open_session_file(ops, path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = *opened;
  Status st = repair_open_jsonl_tail(ops, path, fd);
  Result<struct stat> before;
  if (st) {
    before = ops.fstat(fd);
    if (!before) st = fail(std::move(before.error()));
  }
  if (st) {
    if (auto written = append_or_cut_back(ops, fd, line, before->st_size); !written) {
      st = fail(failed_to_write(path, written.error().error));
    }
  }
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
  JsonlRecordParser parser;
  for_each_jsonl_line(text, [&](size_t, std::string_view line) {
    if (text::trim(line).empty()) return;
    auto parsed = parser.parse(line);
    if (parsed.error() == simdjson::SUCCESS)
      values.push_back(record_to_json(parsed.value_unsafe()));
  });
  return values;
}

Result<std::vector<nlohmann::json>> read_jsonl_file_lossy(base::FileOps& ops,
                                                          const fs::path& path) {
  // Streamed: the journal may be far larger than what it is worth holding twice.
  std::vector<nlohmann::json> values;
  JsonlRecordParser parser;
  Status scanned = scan_jsonl_file(ops, path.native(), [&](const JsonlLine& line) -> Status {
    if (is_blank_line(line.bytes)) return {};
    auto parsed = parser.parse(line.bytes, /*padded=*/true);
    if (parsed.error() == simdjson::SUCCESS) {
      values.push_back(record_to_json(parsed.value_unsafe()));
    }
    return {};
  });
  if (!scanned) {
    if (scanned.error().is_not_found()) return std::vector<nlohmann::json>{};
    return fail(std::move(scanned.error()));
  }
  return values;
}

}  // namespace vesk::session
