#include "core/tools/grep.h"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <fmt/format.h>
#include <re2/re2.h>
#include <simdjson.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/tools/path_target.h"
#include "core/tools/regular_file.h"
#include "core/tools/snapshot_text.h"
#include "core/tools/walk.h"

namespace vesk::tools {

// ---- Pattern -------------------------------------------------------------------------

struct LineRegex::Impl {
  explicit Impl(const std::string& pattern, const RE2::Options& o) : re(pattern, o) {}
  RE2 re;
  // Texts of which every match holds at least one (none: no such set is known), and
  // whether the pattern is exactly the one literal, so that finding it is a match.
  std::vector<std::string> literals;
  bool pure_literal = false;
};

namespace {

bool is_meta(char c) {
  return std::string_view(".[]()|*+?{}^$\\").find(c) != std::string_view::npos;
}

// The literal that starts `branch` (after a leading "^"), with the quantifier rules
// applied: a unit followed by "*", "?" or "{" may be absent and is dropped. `whole` tells
// whether the literal is the whole branch.
std::string branch_prefix(std::string_view branch, bool& whole) {
  std::string lit;
  size_t i = 0;
  if (branch.starts_with('^')) ++i;
  size_t last_unit = 0;
  while (i < branch.size()) {
    const char c = branch[i];
    if (c == '\\') {
      if (i + 1 >= branch.size()) break;
      const auto d = static_cast<unsigned char>(branch[i + 1]);
      if (d >= 0x80 || std::isalnum(d) || d < 0x20) break;  // a class or escape sequence
      last_unit = lit.size();
      lit += static_cast<char>(d);
      i += 2;
      continue;
    }
    if (is_meta(c) || c == '\n') break;
    last_unit = lit.size();
    size_t len = 1;
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (auto dc = text::decode_char(branch, i)) len = dc->length;
    }
    lit.append(branch.substr(i, len));
    i += len;
  }
  whole = i == branch.size() && !branch.starts_with('^');
  if (i < branch.size() && (branch[i] == '*' || branch[i] == '?' || branch[i] == '{'))
    lit.resize(last_unit);
  return lit;
}

// Splits the pattern into its top-level alternatives and takes each one's leading
// literal; nothing when a flag group could change their meaning or a branch has none.
void find_literals(std::string_view pattern, LineRegex::Impl& impl) {
  if (pattern.find("(?") != std::string_view::npos) return;
  std::vector<std::string_view> branches;
  int depth = 0;
  bool in_class = false;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      branches.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  branches.push_back(pattern.substr(start));
  std::vector<std::string> literals;
  bool whole = false;
  for (std::string_view b : branches) {
    std::string lit = branch_prefix(b, whole);
    if (lit.empty()) return;
    if (std::find(literals.begin(), literals.end(), lit) == literals.end())
      literals.push_back(std::move(lit));
  }
  impl.pure_literal = branches.size() == 1 && whole;
  impl.literals = std::move(literals);
}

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
  find_literals(pattern, *impl);
  return LineRegex(std::move(impl));
}

void LineRegex::matching_lines(std::string_view text,
                               const std::function<bool(size_t, size_t)>& on_line) const {
  if (!impl_->literals.empty()) {
    literal_lines(text, on_line);
    return;
  }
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
    const size_t ls =
        before ? static_cast<size_t>(static_cast<const char*>(before) - base) + 1 : pos;
    const void* after = s < n ? std::memchr(base + s, '\n', n - s) : nullptr;
    const size_t le = after ? static_cast<size_t>(static_cast<const char*>(after) - base) : n;
    const bool hit = e <= le || impl_->re.Match(whole, ls, le, RE2::UNANCHORED, nullptr, 0);
    if (hit && !on_line(ls, le)) return;
    pos = le + 1;
  }
}

namespace {

// The first occurrence of `needle` (not empty) in `hay` at or after `from`, or hay.size().
// Sixteen positions at a time, candidates are those where both the first and the last
// byte of the needle fit; only they are compared in full. glibc's memmem is several
// times slower on the short, common needles that search patterns begin with.
size_t find_literal(std::string_view hay, size_t from, std::string_view needle) {
  const size_t n = hay.size();
  const size_t m = needle.size();
  if (from >= n || m > n - from) return n;
  const char* h = hay.data();
  if (m == 1) {
    const void* p = std::memchr(h + from, needle[0], n - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - h) : n;
  }
  size_t i = from;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; i + (m - 1) + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if (h[i] == needle[0] && std::memcmp(h + i, needle.data(), m) == 0) return i;
  return n;
}

}  // namespace

void LineRegex::literal_lines(std::string_view text,
                              const std::function<bool(size_t, size_t)>& on_line) const {
  // Every matching line holds one of the literals, so only lines where one occurs are
  // given to the engine (and none at all when the pattern is that literal).
  const char* base = text.data();
  const size_t n = text.size();
  const re2::StringPiece whole(base, n);
  const auto& lits = impl_->literals;
  auto find = [&](size_t k, size_t from) { return find_literal(text, from, lits[k]); };
  std::vector<size_t> next(lits.size());
  for (size_t k = 0; k < lits.size(); ++k) next[k] = find(k, 0);
  size_t pos = 0;
  for (;;) {
    const size_t c = *std::min_element(next.begin(), next.end());
    if (c >= n) return;
    const void* before = c > pos ? ::memrchr(base + pos, '\n', c - pos) : nullptr;
    const size_t ls =
        before ? static_cast<size_t>(static_cast<const char*>(before) - base) + 1 : pos;
    const void* after = std::memchr(base + c, '\n', n - c);
    const size_t le = after ? static_cast<size_t>(static_cast<const char*>(after) - base) : n;
    const bool hit =
        impl_->pure_literal || impl_->re.Match(whole, ls, le, RE2::UNANCHORED, nullptr, 0);
    if (hit && !on_line(ls, le)) return;
    pos = le + 1;
    for (size_t k = 0; k < lits.size(); ++k)
      if (next[k] < pos) next[k] = find(k, pos);
  }
}

bool LineRegex::may_match(std::string_view text) const {
  for (const std::string& lit : impl_->literals)
    if (find_literal(text, 0, lit) < text.size()) return true;
  return impl_->literals.empty();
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

namespace {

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
      if (search.cancel && search.cancel->is_cancelled()) return false;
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
    done_cv.wait(lock, [&] {
      return (i < slots.size() && slots[i].result) || (walk_done && i >= slots.size());
    });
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

void grep_tree(const LocalSearch& search,
               const std::function<bool(const std::string& path, const std::string* error,
                                        GrepLines& lines)>& on_step,
               bool& files_truncated) {
  run_in_walk_order<GrepLines>(
      search, [&](const Step& step) { return grep_file(search, step.path, search.max_results); },
      [&](const Step& step, GrepLines& lines) {
        return on_step(step.path, step.error ? &step.path : nullptr, lines);
      },
      files_truncated);
}

GrepLines grep_file(const LocalSearch& search, const std::string& path, size_t max_matches) {
  // One buffer per worker thread: fresh memory for every file costs more in page faults
  // than the search itself.
  thread_local std::string buffer;
  if (!read_regular_file_into(path, FollowLinks::Yes, buffer)) return GrepLines{};
  SearchText text = decode_for_search(std::move(buffer));
  GrepLines lines =
      grep_lines(*search.regex, text, display_path(path), search.context, max_matches);
  buffer = std::move(text.data);
  return lines;
}

std::string grep_local(const LocalSearch& search) {
  std::string buf;
  size_t total = 0;
  size_t skipped = 0;
  bool files_truncated = false;
  grep_tree(
      search,
      [&](const std::string& path, const std::string* error, GrepLines& lines) {
        if (error) {
          ++skipped;
          return true;
        }
        const size_t remaining = search.max_results - total;
        // Rare: the file holds more matches than the allowance left; search it again
        // with that allowance so that the context after the last match is right.
        if (lines.matches > remaining) lines = grep_file(search, path, remaining);
        if (!lines.text.empty()) {
          if (search.context > 0 && !buf.empty()) buf += "--\n";
          buf += lines.text;
          total += lines.matches;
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
  std::string content;         // as read
  std::string normalized;      // newlines normalised
  std::vector<size_t> starts;  // line starts in `normalized`
  std::vector<uint64_t> hits;  // matching line numbers, at most the result limit + 1
  size_t line_count() const { return starts.size(); }
  std::string_view line(uint64_t number) const {
    const size_t s = starts[number - 1];
    size_t e = number < starts.size() ? starts[number] - 1 : normalized.size();
    if (e > s && normalized[e - 1] == '\n') --e;
    return std::string_view(normalized).substr(s, e - s);
  }
};

HashlineFile read_hashline_file(const std::string& path, const LineRegex& regex, size_t max_hits) {
  HashlineFile f;
  thread_local std::string buffer;
  if (!read_regular_file_into(path, FollowLinks::Yes, buffer) ||
      std::memchr(buffer.data(), 0, buffer.size()) != nullptr)
    return f;
  // Most files cannot match at all; they are left before the checks and copies that
  // only the shown ones need.
  if (!regex.may_match(buffer) || !simdjson::validate_utf8(buffer.data(), buffer.size())) return f;
  const bool plain = !std::string_view(buffer).starts_with("\xEF\xBB\xBF") &&
                     std::memchr(buffer.data(), '\r', buffer.size()) == nullptr;
  std::string normalized = plain ? std::string() : normalize_newlines(buffer);
  const std::string_view d = plain ? std::string_view(buffer) : std::string_view(normalized);
  regex.matching_lines(d, [&](size_t ls, size_t) {
    f.hits.push_back(ls);  // a line start for now; numbered below
    return f.hits.size() < max_hits;
  });
  if (f.hits.empty()) return f;
  f.content = buffer;
  f.normalized = plain ? buffer : std::move(normalized);
  for (size_t p = 0; p < d.size();) {
    f.starts.push_back(p);
    const void* nl = std::memchr(d.data() + p, '\n', d.size() - p);
    if (!nl) break;
    p = static_cast<size_t>(static_cast<const char*>(nl) - d.data()) + 1;
  }
  for (uint64_t& h : f.hits) {
    h = static_cast<uint64_t>(std::upper_bound(f.starts.begin(), f.starts.end(), h) -
                              f.starts.begin());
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
        if (step.error || f.hits.empty()) return true;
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

        const std::string shown =
            display_path(step.path.starts_with(cwd_prefix)
                             ? std::string_view(step.path).substr(cwd_prefix.size())
                             : std::string_view(step.path));
        const size_t before = out.empty() ? 0 : 4;
        std::string group;
        std::vector<uint64_t> rows;
        if (f.content.size() > hashline.snapshot_limit) {
          for (uint64_t l : marked) {
            std::string row =
                fmt::format("{}{}:{}:{}", group.empty() ? "" : "\n", shown, l, f.line(l));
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
