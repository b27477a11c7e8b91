#include "core/tools/grep.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/tools/walk.h"

namespace vesk::tools {

// ---- Pattern -------------------------------------------------------------------------

struct LineRegex::Impl {
  explicit Impl(const std::string& pattern, const RE2::Options& o) : re(pattern, o) {}
  RE2 re;
};

namespace {

RE2::Options line_regex_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(true);
  o.set_log_errors(false);
  o.set_max_mem(int64_t{64} << 20);
  return o;
}

}  // namespace

LineRegex::LineRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineRegex::~LineRegex() = default;
LineRegex::LineRegex(LineRegex&&) noexcept = default;
LineRegex& LineRegex::operator=(LineRegex&&) noexcept = default;

Result<LineRegex> LineRegex::compile(std::string_view pattern) {
  const RE2::Options options = line_regex_options();
  {
    // Checked as written, so that the error describes the pattern the caller sent.
    RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!plain.ok()) return fail(plain.error());
  }
  // Multi-line mode: the whole file is searched at once, and "^"/"$" must still mean
  // the ends of a line.
  auto impl = std::make_unique<Impl>("(?m)" + std::string(pattern), options);
  if (!impl->re.ok()) return fail(impl->re.error());
  return LineRegex(std::move(impl));
}

void LineRegex::matching_lines(std::string_view text,
                               const std::function<bool(size_t, size_t)>& on_line) const {
  // One pass of the engine over the whole buffer finds the next candidate; only a match
  // that runs past the end of its line (through a "\n") is checked again on that line
  // alone, so that a match never spans lines.
  const char* base = text.data();
  const size_t n = text.size();
  const re2::StringPiece whole(base, n);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < n) {
    if (!impl_->re.Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) return;
    const size_t s = static_cast<size_t>(m.data() - base);
    const size_t e = s + m.size();
    const void* before = s > pos ? ::memrchr(base + pos, '\n', s - pos) : nullptr;
    const size_t ls = before ? static_cast<size_t>(static_cast<const char*>(before) - base) + 1 : pos;
    const void* after = s < n ? std::memchr(base + s, '\n', n - s) : nullptr;
    const size_t le = after ? static_cast<size_t>(static_cast<const char*>(after) - base) : n;
    const bool hit = e <= le || impl_->re.Match(whole, ls, le, RE2::UNANCHORED, nullptr, 0);
    if (hit && !on_line(ls, le)) return;
    pos = le + 1;
  }
}

// ---- Decoding and the grep-style printer -----------------------------------------------

namespace {

std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    text::append_code_point(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  if (i < bytes.size()) text::append_code_point(out, 0xFFFD);
  return out;
}

}  // namespace

SearchText decode_for_search(std::string bytes) {
  SearchText t;
  const std::string_view b = bytes;
  if (b.starts_with("\xEF\xBB\xBF")) {
    t.data = std::string(b.substr(3));
  } else if (b.starts_with("\xFF\xFE")) {
    t.data = utf16_to_utf8(b.substr(2), true);
  } else if (b.starts_with("\xFE\xFF")) {
    t.data = utf16_to_utf8(b.substr(2), false);
  } else {
    t.data = std::move(bytes);
  }
  if (const void* nul = std::memchr(t.data.data(), 0, t.data.size())) {
    t.nul_offset = static_cast<size_t>(static_cast<const char*>(nul) - t.data.data());
    t.data.resize(*t.nul_offset);
  }
  return t;
}

GrepLines grep_lines(const LineRegex& regex, const SearchText& text, std::string_view prefix,
                     size_t context, size_t max_matches) {
  GrepLines out;
  const std::string_view d = text.data;
  const size_t n = d.size();
  // Line numbers are counted lazily up to the lines that get printed.
  size_t counted_pos = 0;
  uint64_t counted_line = 1;
  auto number_at = [&](size_t line_start) {
    counted_line += static_cast<uint64_t>(
        std::count(d.begin() + static_cast<std::ptrdiff_t>(counted_pos),
                   d.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    counted_pos = line_start;
    return counted_line;
  };
  auto emit = [&](char sep, uint64_t number, size_t start, size_t end) {
    out.text += prefix;
    out.text += sep;
    fmt::format_to(std::back_inserter(out.text), "{}", number);
    out.text += sep;
    out.text.append(d.substr(start, end - start));
    out.text += '\n';
  };
  auto line_end = [&](size_t start) {
    const void* nl = std::memchr(d.data() + start, '\n', n - start);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - d.data()) : n;
  };

  uint64_t last_printed = 0;  // number of the last printed line, 0 for none
  size_t next_start = 0;      // where the line after it starts
  size_t after_left = 0;      // after-context lines still owed to the last match
  auto print_after = [&](uint64_t below) {
    while (after_left > 0 && next_start < n && last_printed + 1 < below) {
      const size_t end = line_end(next_start);
      emit('-', ++last_printed, next_start, end);
      next_start = end + 1;
      --after_left;
    }
  };

  regex.matching_lines(d, [&](size_t ls, size_t le) {
    const uint64_t number = number_at(ls);
    print_after(number);
    // Before-context: walk back from the match to the lines not yet printed.
    const uint64_t back = std::min<uint64_t>(context, number - 1 - last_printed);
    std::vector<size_t> starts;
    size_t p = ls;
    for (uint64_t i = 0; i < back; ++i) {
      const void* nl = p >= 2 ? ::memrchr(d.data(), '\n', p - 1) : nullptr;
      p = nl ? static_cast<size_t>(static_cast<const char*>(nl) - d.data()) + 1 : 0;
      starts.push_back(p);
    }
    const uint64_t first = number - back;
    if (context > 0 && last_printed > 0 && first > last_printed + 1) out.text += "--\n";
    for (size_t i = starts.size(); i-- > 0;) {
      const size_t start = starts[i];
      emit('-', number - 1 - i, start, line_end(start));
    }
    emit(':', number, ls, le);
    ++out.matches;
    last_printed = number;
    next_start = le + 1;
    after_left = context;
    return out.matches < max_matches;
  });
  print_after(UINT64_MAX);
  if (text.nul_offset && out.matches > 0) {
    out.text += prefix;
    fmt::format_to(std::back_inserter(out.text),
                   ": WARNING: stopped searching binary file after match (found \"\\0\" byte "
                   "around offset {})\n",
                   *text.nul_offset);
  }
  return out;
}

// ---- Shared helpers -------------------------------------------------------------------

std::string display_path(std::string_view path) {
  std::string s = text::lossy_utf8(path);
  if (s.size() >= 2 && s.starts_with("./")) s.erase(0, 2);
  return s;
}

void append_on_new_line(std::string& buffer, std::string_view text) {
  if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';
  buffer += text;
}

namespace {

// Reads a whole file without memory maps; nullopt when it cannot be opened or read.
std::optional<std::string> read_whole(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  std::string data;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(got));
  }
  return data;
}

// ---- Parallel search in walk order --------------------------------------------------------

// One step of the walk handed to the search: a regular file, or a traversal error.
struct Step {
  std::string path;
  std::string rel;
  bool error = false;
};

// Walks the root on a thread of its own, runs `work` on each regular file on worker
// threads, and hands the results to `consume` on the calling thread in walk order until
// it returns false. Sets `files_truncated` when the walk stopped at the file limit.
template <class R, class Work, class Consume>
void run_in_walk_order(const LocalSearch& search, Work work, Consume consume,
                       bool& files_truncated) {
  struct Slot {
    Step step;
    std::optional<R> result;
  };
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<Slot> slots;  // guarded by mu; grows at the back only, so references stay valid
  size_t next_claim = 0;   // guarded by mu
  bool walk_done = false;  // guarded by mu
  bool stop = false;       // guarded by mu
  bool truncated = false;  // written by the walker before walk_done

  auto push = [&](Step step) {
    std::lock_guard lock(mu);
    if (stop) return false;
    slots.push_back(Slot{std::move(step), std::nullopt});
    if (slots.back().step.error) slots.back().result.emplace();
    work_cv.notify_one();
    done_cv.notify_one();
    return true;
  };

  std::jthread walker([&] {
    WalkOptions options;
    options.global_excludes = search.global_excludes;
    options.override_glob = search.glob;
    size_t files = 0;
    walk(search.root, options, [&](const WalkItem& item) {
      if (item.error) return push(Step{std::string(item.path), {}, true});
      if (item.type != EntryType::File) return true;
      if (++files > search.max_files) {
        truncated = true;
        return false;
      }
      return push(Step{std::string(item.path), std::string(item.rel), false});
    });
    std::lock_guard lock(mu);
    walk_done = true;
    work_cv.notify_all();
    done_cv.notify_all();
  });

  size_t threads = search.threads;
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        work_cv.wait(lock, [&] { return stop || next_claim < slots.size() || walk_done; });
        if (stop || next_claim >= slots.size()) return;
        Slot& slot = slots[next_claim++];
        if (slot.step.error) continue;
        lock.unlock();
        R r = work(slot.step);
        lock.lock();
        slot.result.emplace(std::move(r));
        done_cv.notify_one();
      }
    });
  }

  bool consumed_all = false;
  for (size_t i = 0;; ++i) {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return (i < slots.size() && slots[i].result) || (walk_done && i >= slots.size()); });
    if (i >= slots.size()) {
      consumed_all = true;
      break;
    }
    Slot& slot = slots[i];
    lock.unlock();
    const bool go_on = consume(slot.step, *slot.result);
    slot.result.reset();
    slot.result.emplace();  // keep the slot marked done
    if (!go_on) {
      lock.lock();
      stop = true;
      work_cv.notify_all();
      break;
    }
  }
  walker.join();
  for (auto& w : workers) w.join();
  files_truncated = consumed_all && truncated;
}

}  // namespace

// ---- Grep-style tree search -------------------------------------------------------------

std::string grep_local(const LocalSearch& search) {
  struct FileHits {
    GrepLines lines;
  };
  std::string buf;
  size_t total = 0;
  size_t skipped = 0;
  bool files_truncated = false;
  auto search_file = [&](const std::string& path, size_t max_matches) {
    auto bytes = read_whole(path);
    if (!bytes) return GrepLines{};
    return grep_lines(*search.regex, decode_for_search(std::move(*bytes)), display_path(path),
                      search.context, max_matches);
  };
  run_in_walk_order<FileHits>(
      search,
      [&](const Step& step) { return FileHits{search_file(step.path, search.max_results)}; },
      [&](const Step& step, FileHits& hits) {
        if (step.error) {
          ++skipped;
          return true;
        }
        const size_t remaining = search.max_results - total;
        // Rare: the file holds more matches than the allowance left; search it again
        // with that allowance so that the context after the last match is right.
        if (hits.lines.matches > remaining) hits.lines = search_file(step.path, remaining);
        if (!hits.lines.text.empty()) {
          if (search.context > 0 && !buf.empty()) buf += "--\n";
          buf += hits.lines.text;
          total += hits.lines.matches;
        }
        if (buf.size() > kSearchOutputCap) {
          buf.resize(kSearchOutputCap);
          buf += fmt::format("\n... truncated: output > {} bytes", kSearchOutputCap);
          return false;
        }
        if (total >= search.max_results) {
          append_on_new_line(buf, fmt::format("... truncated at {} results", search.max_results));
          return false;
        }
        return true;
      },
      files_truncated);
  if (files_truncated) {
    append_on_new_line(buf, fmt::format("... search truncated: scanned first {} files; results "
                                        "may be incomplete",
                                        search.max_files));
  }
  if (skipped > 0)
    append_on_new_line(buf, fmt::format("... skipped {} paths due to traversal errors", skipped));
  return text::lossy_utf8(buf);
}

// ---- Hashline tree search -----------------------------------------------------------------

namespace {

// One searched file of the Hashline search.
struct HashlineFile {
  bool usable = false;
  std::string content;           // as read
  std::string normalized;        // newlines normalised
  std::vector<size_t> starts;    // line starts in `normalized`
  std::vector<uint64_t> hits;    // matching line numbers, at most the result limit + 1
  size_t line_count() const { return starts.size(); }
  std::string_view line(uint64_t number) const {
    const size_t s = starts[number - 1];
    size_t e = number < starts.size() ? starts[number] - 1 : normalized.size();
    if (e > s && normalized[e - 1] == '\n') --e;
    return std::string_view(normalized).substr(s, e - s);
  }
};

// One leading U+FEFF dropped, "\r\n" and then a lone "\r" made "\n".
std::string normalize_newlines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

HashlineFile read_hashline_file(const std::string& path, const LineRegex& regex, size_t max_hits) {
  HashlineFile f;
  auto bytes = read_whole(path);
  if (!bytes || std::memchr(bytes->data(), 0, bytes->size()) != nullptr ||
      !text::is_valid_utf8(*bytes))
    return f;
  f.usable = true;
  f.normalized = normalize_newlines(*bytes);
  regex.matching_lines(f.normalized, [&](size_t ls, size_t) {
    f.hits.push_back(ls);  // a line start for now; numbered below
    return f.hits.size() < max_hits;
  });
  if (f.hits.empty()) return f;
  f.content = std::move(*bytes);
  const std::string_view d = f.normalized;
  for (size_t p = 0; p < d.size();) {
    f.starts.push_back(p);
    const size_t nl = d.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  for (uint64_t& h : f.hits) {
    h = static_cast<uint64_t>(std::upper_bound(f.starts.begin(), f.starts.end(), h) - f.starts.begin());
  }
  return f;
}

}  // namespace

std::string grep_local_hashline(const LocalSearch& search, const HashlineSearch& hashline) {
  std::string out;
  size_t count = 0;
  bool truncated = false;
  bool files_truncated = false;
  const std::string cwd_prefix = hashline.cwd.ends_with('/') ? hashline.cwd : hashline.cwd + "/";
  const size_t group_cap = std::min(kSearchOutputCap, hashline.result_limit);
  run_in_walk_order<HashlineFile>(
      search,
      [&](const Step& step) {
        return read_hashline_file(step.path, *search.regex, search.max_results + 1);
      },
      [&](const Step& step, HashlineFile& f) {
        if (step.error || !f.usable || f.hits.empty()) return true;
        std::vector<uint64_t> marked;
        const uint64_t lines = f.line_count();
        const uint64_t ctx = search.context;
        for (uint64_t n : f.hits) {
          if (++count > search.max_results) {
            truncated = true;
            break;
          }
          const uint64_t from = n > ctx ? std::max<uint64_t>(1, n - ctx) : 1;
          const uint64_t to = std::min(n > UINT64_MAX - ctx ? UINT64_MAX : n + ctx, lines);
          for (uint64_t l = from; l <= to; ++l) marked.push_back(l);
        }
        std::sort(marked.begin(), marked.end());
        marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
        if (marked.empty()) return !truncated;

        const std::string shown = display_path(step.path.starts_with(cwd_prefix)
                                                   ? std::string_view(step.path).substr(cwd_prefix.size())
                                                   : std::string_view(step.path));
        const size_t before = out.empty() ? 0 : 4;
        std::string group;
        std::vector<uint64_t> rows;
        if (f.content.size() > hashline.snapshot_limit) {
          for (uint64_t l : marked) {
            std::string row = fmt::format("{}{}:{}:{}", group.empty() ? "" : "\n", shown, l, f.line(l));
            if (out.size() + before + group.size() + row.size() > kSearchOutputCap) {
              truncated = true;
              break;
            }
            group += row;
          }
        } else {
          // The TAG is four characters; the header's length is known before recording.
          const size_t header = shown.size() + 7;
          size_t size = header;
          std::string body;
          for (uint64_t l : marked) {
            std::string row = fmt::format("\n{}:{}", l, f.line(l));
            if (out.size() + before + size + row.size() > group_cap) {
              truncated = true;
              break;
            }
            size += row.size();
            body += row;
            rows.push_back(l);
          }
          if (!rows.empty()) {
            const std::string tag = hashline.record(step.path, f.content, rows);
            group = fmt::format("[{}#{}]", shown, tag) + body;
          }
        }
        if (!group.empty()) {
          if (!out.empty()) out += "\n--\n";
          out += group;
        }
        return !truncated;
      },
      files_truncated);
  if (truncated || files_truncated) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += "... truncated: additional matches were not shown and are not marked seen";
  }
  return out;
}

}  // namespace vesk::tools
