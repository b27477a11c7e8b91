#include "core/tools/line_regex.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text.h"

namespace vesk::tools {

struct LineRegex::Impl {
  Impl(std::string pattern, const RE2::Options& o)
      : source(std::move(pattern)), options(o), re(source, o) {}
  std::string source;  // the pattern as the engine reads it
  RE2::Options options;
  RE2 re;
  // Engines of their own for the threads that search at once: an engine keeps its match
  // caches behind one reader-writer lock, taken twice per match, and with a few cores
  // on one engine the lock's shared counter costs more than the matching. A search
  // borrows one while it runs; past kMaxEngines, or for a large program, they share
  // `re`.
  std::mutex pool_mu;
  std::vector<std::unique_ptr<RE2>> idle;  // guarded by pool_mu
  size_t engines = 0;                      // guarded by pool_mu: built (or tried) so far
  // Texts of which every match holds at least one (none: no such set is known), and
  // whether the pattern is exactly an alternation of them, so that finding one is a match.
  std::vector<std::string> literals;
  bool pure_literal = false;
  // The pattern ignores case: the literals are lower-case ASCII and found in any case.
  bool fold_case = false;
  // The pattern may anchor at the ends of the whole text (`\A`, `\z`, or "^"/"$" with
  // multi-line mode turned off), which a block of lines would move: each line is given
  // to the engine alone.
  bool whole_text_anchors = false;
  // The pattern is "^$": its matching lines are the empty ones, found without the engine.
  bool empty_lines = false;
};

namespace {

constexpr size_t kMaxEngines = 8;
constexpr int64_t kMaxMem = int64_t{64} << 20;
// Engines are borrowed for programs of at most this many instructions (a usual pattern,
// Unicode classes and all, takes a few thousand), each within a budget that is ample
// for them while eight stay within twice the shared engine's. A larger program would
// starve its caches in that budget: all threads share the one engine then.
constexpr int kMaxBorrowedProgram = 5000;
constexpr int64_t kBorrowedMaxMem = int64_t{16} << 20;

// An engine for one search: a borrowed one when it can be had, else the shared one.
class Engine {
 public:
  explicit Engine(LineRegex::Impl& impl) : impl_(impl) {
    {
      std::lock_guard lock(impl.pool_mu);
      if (!impl.idle.empty()) {
        own_ = std::move(impl.idle.back());
        impl.idle.pop_back();
        return;
      }
      if (impl.engines >= kMaxEngines || impl.re.ProgramSize() > kMaxBorrowedProgram) return;
      ++impl.engines;
    }
    RE2::Options o = impl.options;
    o.set_max_mem(kBorrowedMaxMem);
    auto made = std::make_unique<RE2>(impl.source, o);
    if (made->ok()) own_ = std::move(made);
  }
  ~Engine() {
    if (!own_) return;
    std::lock_guard lock(impl_.pool_mu);
    impl_.idle.push_back(std::move(own_));
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  const RE2& re() const { return own_ ? *own_ : impl_.re; }

 private:
  LineRegex::Impl& impl_;
  std::unique_ptr<RE2> own_;
};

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

// The longest run of literal characters that every match of `branch` (one alternative,
// without flag groups) holds, outside groups and classes; empty when none is sure.
std::string inner_literal(std::string_view branch) {
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (size_t i = 0; i < branch.size();) {
    const char c = branch[i];
    std::string unit;
    size_t next = i + 1;
    if (c == '\\') {
      if (i + 1 >= branch.size()) return {};
      const auto d = static_cast<unsigned char>(branch[i + 1]);
      if (d < 0x80 && !std::isalnum(d) && d >= 0x20) unit = static_cast<char>(d);
      next = i + 2;
      if (d == 'p' || d == 'P' || d == 'x') {
        // \pL, \p{Greek}, \x41, \x{263a}: one unit, no literal.
        if (next < branch.size() && branch[next] == '{') {
          const size_t close = branch.find('}', next);
          if (close == std::string_view::npos) return {};
          next = close + 1;
        } else {
          next += d == 'x' ? 2 : 1;
        }
      }
    } else if (c == '[') {
      size_t k = i + 1;
      if (k < branch.size() && branch[k] == '^') ++k;
      if (k < branch.size() && branch[k] == ']') ++k;
      for (; k < branch.size() && branch[k] != ']'; ++k) {
        if (branch[k] == '\\')
          ++k;
        else if (branch[k] == '[' && k + 1 < branch.size() && branch[k + 1] == ':') {
          const size_t close = branch.find(":]", k + 2);
          if (close != std::string_view::npos) k = close + 1;
        }
      }
      if (k >= branch.size()) return {};
      next = k + 1;
    } else if (c == '(') {
      int depth = 0;
      size_t k = i;
      for (; k < branch.size(); ++k) {
        if (branch[k] == '\\') {
          ++k;
        } else if (branch[k] == '[') {
          return {};  // a class inside a group: not worth reading here
        } else if (branch[k] == '(') {
          ++depth;
        } else if (branch[k] == ')' && --depth == 0) {
          break;
        }
      }
      if (k >= branch.size()) return {};
      next = k + 1;
    } else if (!is_meta(c)) {
      size_t len = 1;
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (auto dc = text::decode_char(branch, i)) len = dc->length;
      }
      unit.assign(branch.substr(i, len));
      next = i + len;
    }
    // A quantifier after the unit: "*", "?" and "{" may leave it out, "+" repeats it.
    const char q = next < branch.size() ? branch[next] : '\0';
    if (q == '*' || q == '?' || q == '{' || q == '+') {
      if (q == '+' && !unit.empty()) {
        run += unit;
      }
      end_run();
      next = q == '{' ? branch.find('}', next) : next;
      if (next == std::string_view::npos) return {};
      ++next;
      while (next < branch.size() && (branch[next] == '?' || branch[next] == '+')) ++next;
    } else if (unit.empty()) {
      end_run();
    } else {
      run += unit;
    }
    i = next;
  }
  end_run();
  return best;
}

// The longest run of `lit` that an ASCII case-insensitive search finds wherever the
// engine's case folding does, in lower case: a non-ASCII character has other
// spellings, and so have "k" and "s" (the Kelvin sign, the long s).
std::string foldable_run(std::string_view lit) {
  std::string_view best;
  size_t start = 0;
  for (size_t i = 0; i <= lit.size(); ++i) {
    const bool breaks = i == lit.size() || static_cast<unsigned char>(lit[i]) >= 0x80 ||
                        std::string_view("kKsS").find(lit[i]) != std::string_view::npos;
    if (!breaks) continue;
    if (i - start > best.size()) best = lit.substr(start, i - start);
    start = i + 1;
  }
  return text::ascii_lower(best);
}

// Splits the pattern into its top-level alternatives and takes each one's leading
// literal; nothing when a flag group could change their meaning or a branch has none.
// A pattern that starts by ignoring case keeps the parts of its literals that can be
// found without the engine.
void find_literals(std::string_view pattern, LineRegex::Impl& impl) {
  const bool fold = pattern.starts_with("(?i)");
  if (fold) pattern.remove_prefix(4);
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
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        // A POSIX class inside the class: its "]" does not close the class.
        const size_t end = pattern.find(":]", i + 2);
        if (end != std::string_view::npos) i = end + 1;
      } else if (c == ']') {
        in_class = false;
      }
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
  bool all_whole = true;
  for (std::string_view b : branches) {
    bool whole = false;
    std::string lit = branch_prefix(b, whole);
    if (lit.empty() && branches.size() == 1) lit = inner_literal(b);
    if (fold) {
      std::string run = foldable_run(lit);
      whole = whole && run.size() == lit.size();
      lit = std::move(run);
    }
    if (lit.empty()) return;
    all_whole = all_whole && whole;
    if (std::find(literals.begin(), literals.end(), lit) == literals.end())
      literals.push_back(std::move(lit));
  }
  impl.pure_literal = all_whole;
  impl.fold_case = fold;
  impl.literals = std::move(literals);
}

// Whether `pattern` may hold an anchor of the whole text: `\A`, `\z`, or a flag group
// that turns multi-line mode off. Errs on the side of yes.
bool has_whole_text_anchors(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      const char e = pattern[++i];
      if (e == 'A' || e == 'z') return true;
      if (e == 'Q') {
        const size_t end = pattern.find("\\E", i + 1);
        if (end == std::string_view::npos) return false;
        i = end + 1;
      }
    } else if (pattern[i] == '(' && pattern[i + 1] == '?') {
      const size_t end = pattern.find_first_of(":)", i + 2);
      const std::string_view flags = pattern.substr(i + 2, end - (i + 2));
      const size_t minus = flags.find('-');
      if (minus != std::string_view::npos && flags.find('m', minus) != std::string_view::npos)
        return true;
    }
  }
  return false;
}

// The members of the Unicode classes that Perl-style `\w`, `\d` and `\s` stand for, as
// RE2 reads its own ASCII-only ones otherwise. Word characters: letters, marks, decimal
// and letter numbers, connector punctuation, the joiners and the circled letters (the
// alphabetic symbols).
constexpr std::string_view kWordMembers =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}";
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// `pattern` with `\w`, `\d` and `\s` (and outside classes their negations) written
// as the Unicode classes; `\b` stays ASCII. Escapes, `\Q...\E` and POSIX classes
// are copied as they are.
std::string with_unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  size_t class_start = 0;  // where the members of the open class begin
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      ++i;
      if (e == 'Q') {
        const size_t end = pattern.find("\\E", i + 1);
        const size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i - 1, stop - (i - 1)));
        i = stop - 1;
        continue;
      }
      const std::string_view word = kWordMembers, space = kSpaceMembers;
      if (e == 'w' || e == 'd' || e == 's') {
        const std::string_view members = e == 'w' ? word : e == 's' ? space : "\\p{Nd}";
        if (in_class) {
          out += members;
        } else {
          out += '[';
          out += members;
          out += ']';
        }
      } else if (!in_class && (e == 'W' || e == 'D' || e == 'S')) {
        out += "[^";
        out += e == 'W' ? word : e == 'S' ? space : "\\p{Nd}";
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        const size_t end = pattern.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(pattern.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']' && out.size() > class_start) in_class = false;
      out += c;
      continue;
    }
    out += c;
    if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      class_start = out.size();
    }
  }
  return out;
}

RE2::Options line_regex_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(true);
  o.set_log_errors(false);
  o.set_max_mem(kMaxMem);
  // No match may contain a line break: "\n" leaves every class, and a pattern's own
  // "\n" matches nothing.
  o.set_never_nl(true);
  return o;
}

// The first occurrence of `needle` (not empty) in `hay` at or after `from`, or hay.size();
// with `fold`, of the lower-case ASCII `needle` in any case (a letter of the needle fits
// itself and its upper case). Sixteen positions at a time, candidates are those where
// both the first and the last byte of the needle fit; only they are compared in full.
// glibc's memmem is several times slower on the short, common needles that search
// patterns begin with.
size_t find_literal(std::string_view hay, size_t from, std::string_view needle,
                    bool fold = false) {
  const size_t n = hay.size();
  const size_t m = needle.size();
  if (from >= n || m > n - from) return n;
  const char* h = hay.data();
  if (m == 1 && !fold) {
    const void* p = std::memchr(h + from, needle[0], n - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - h) : n;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto fits = [&](size_t at) {
    if (!fold) return std::memcmp(h + at, needle.data(), m) == 0;
    for (size_t j = 0; j < m; ++j)
      if (lower(h[at + j]) != needle[j]) return false;
    return true;
  };
  size_t i = from;
#ifdef __SSE2__
  auto fold_mask = [&](char c) { return _mm_set1_epi8(fold && c >= 'a' && c <= 'z' ? 0x20 : 0); };
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  const __m128i first_fold = fold_mask(needle[0]);
  const __m128i last_fold = fold_mask(needle[m - 1]);
  for (; i + (m - 1) + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                        _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last))));
    while (mask != 0) {
      const auto bit = static_cast<size_t>(__builtin_ctz(mask));
      if (fits(i + bit)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if (fits(i)) return i;
  return n;
}

// The line around position `at` of `block`: [start, end), end at its "\n" or the end.
std::pair<size_t, size_t> line_around(std::string_view block, size_t from, size_t at) {
  const char* base = block.data();
  const void* before = at > from ? ::memrchr(base + from, '\n', at - from) : nullptr;
  const size_t start =
      before ? static_cast<size_t>(static_cast<const char*>(before) - base) + 1 : from;
  const void* after = at < block.size() ? std::memchr(base + at, '\n', block.size() - at) : nullptr;
  const size_t end =
      after ? static_cast<size_t>(static_cast<const char*>(after) - base) : block.size();
  return {start, end};
}

}  // namespace

size_t count_line_breaks(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
#ifdef __SSE2__
  // Each matching byte subtracts -1 from its lane; a lane holds at most 255 before the
  // lanes are summed.
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    const size_t stop = std::min(n - 15, i + 255 * 16);
    for (; i < stop; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

LineRegex::LineRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineRegex::~LineRegex() = default;
LineRegex::LineRegex(LineRegex&&) noexcept = default;
LineRegex& LineRegex::operator=(LineRegex&&) noexcept = default;

Result<LineRegex> LineRegex::compile(std::string_view pattern) {
  RE2::Options options = line_regex_options();
  {
    // Checked as written, so that the error describes the pattern the caller sent.
    RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!plain.ok()) return fail(plain.error());
  }
  // Multi-line mode: a block of lines is searched at once, and "^"/"$" must still mean
  // the ends of a line.
  auto impl = std::make_unique<Impl>("(?m)" + with_unicode_classes(pattern), options);
  if (!impl->re.ok()) return fail(impl->re.error());
  find_literals(pattern, *impl);
  impl->whole_text_anchors = has_whole_text_anchors(pattern);
  impl->empty_lines = pattern == "^$";
  return LineRegex(std::move(impl));
}

void LineRegex::matching_lines(std::string_view block,
                               const std::function<bool(size_t, size_t)>& on_line) const {
  if (impl_->empty_lines) {
    // An empty line starts the block or follows a "\n" that ends another line; the
    // final "\n" starts none.
    if (!block.empty() && block[0] == '\n' && !on_line(0, 0)) return;
    for (size_t p = find_literal(block, 0, "\n\n"); p < block.size();
         p = find_literal(block, p + 1, "\n\n")) {
      if (!on_line(p + 1, p + 1)) return;
    }
    return;
  }
  if (!impl_->literals.empty()) {
    literal_lines(block, on_line);
    return;
  }
  // The engine finds the leftmost match from `pos`; since no match holds a "\n", its
  // line is the one it starts on, and the search goes on after that line.
  const Engine engine(*impl_);
  const RE2& re = engine.re();
  const char* base = block.data();
  const size_t n = block.size();
  if (impl_->whole_text_anchors) {
    for (size_t ls = 0; ls < n;) {
      const void* nl = std::memchr(base + ls, '\n', n - ls);
      const size_t le = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
      const re2::StringPiece line(base + ls, le - ls);
      if (re.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0) && !on_line(ls, le))
        return;
      ls = le + 1;
    }
    return;
  }
  const re2::StringPiece whole(base, n);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < n) {
    if (!re.Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) return;
    const size_t s = static_cast<size_t>(m.data() - base);
    // An empty match after the final "\n" is no line of the block.
    if (s >= n && base[n - 1] == '\n') return;
    const auto [ls, le] = line_around(block, pos, s);
    if (!on_line(ls, le)) return;
    pos = le + 1;
  }
}

bool LineRegex::matches_within(std::string_view piece, size_t begin, size_t end) const {
  const Engine engine(*impl_);
  return engine.re().Match(re2::StringPiece(piece.data(), piece.size()), begin, end,
                           RE2::UNANCHORED, nullptr, 0);
}

void LineRegex::literal_lines(std::string_view block,
                              const std::function<bool(size_t, size_t)>& on_line) const {
  // Every matching line holds one of the literals, so only lines where one occurs are
  // given to the engine (and none at all when the pattern is those literals).
  const size_t n = block.size();
  const auto& lits = impl_->literals;
  std::optional<Engine> engine;  // borrowed at the first candidate line
  auto find = [&](size_t k, size_t from) {
    return find_literal(block, from, lits[k], impl_->fold_case);
  };
  std::vector<size_t> next(lits.size());
  for (size_t k = 0; k < lits.size(); ++k) next[k] = find(k, 0);
  size_t pos = 0;
  for (;;) {
    const size_t c = *std::min_element(next.begin(), next.end());
    if (c >= n) return;
    const auto [ls, le] = line_around(block, pos, c);
    bool hit = impl_->pure_literal;
    if (!hit) {
      if (!engine) engine.emplace(*impl_);
      hit = engine->re().Match(re2::StringPiece(block.data() + ls, le - ls), 0, le - ls,
                               RE2::UNANCHORED, nullptr, 0);
    }
    if (hit && !on_line(ls, le)) return;
    pos = le + 1;
    for (size_t k = 0; k < lits.size(); ++k)
      if (next[k] < pos) next[k] = find(k, pos);
  }
}

}  // namespace vesk::tools
