#include "core/tools/grep_print.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "core/tools/text_stream.h"

namespace vesk::tools {

namespace {

class Printer {
 public:
  Printer(std::string_view prefix, const GrepLimits& limits, GrepLines& out)
      : prefix_(prefix), limits_(limits), out_(out) {}

  void line(char sep, uint64_t number, std::string_view text) {
    std::string& t = out_.text;
    t += prefix_;
    t += sep;
    const fmt::format_int digits(number);
    t.append(digits.data(), digits.size());
    t += sep;
    if (text.size() > limits_.line_limit) {
      append_cut_line(t, text, limits_.line_limit, limits_.secrets);
    } else {
      // Past the limit the text is cut anyway; one byte more shows that it was.
      const size_t room =
          t.size() <= limits_.output_limit ? limits_.output_limit - t.size() + 1 : 0;
      t.append(text.substr(0, room));
    }
    t += '\n';
  }
  void line_separator() { out_.text += "--\n"; }
  bool full() const { return out_.text.size() > limits_.output_limit; }

 private:
  std::string_view prefix_;
  const GrepLimits& limits_;
  GrepLines& out_;
};

// The numbers of the matching lines (at most `max`), or, without context, the printed
// matches themselves.
std::vector<uint64_t> find_matches(const LineRegex& regex, TextStream& text, Printer& printer,
                                   const GrepLimits& limits, GrepLines& out) {
  std::vector<uint64_t> hits;
  // Each printed line takes at least 4 bytes, so more hits than this cannot all show.
  const size_t useful = limits.output_limit / 4 + 1;
  uint64_t first_line = 1;
  std::string_view block;
  bool done = limits.max_matches == 0;
  while (!done && text.next(block)) {
    size_t counted = 0;
    uint64_t number = first_line;
    matching_lines(regex, text, block, [&](size_t start, size_t end) {
      number += count_line_breaks(block.substr(counted, start - counted));
      counted = start;
      if (limits.context == 0) {
        printer.line(':', number, block.substr(start, end - start));
      } else {
        hits.push_back(number);
      }
      ++out.matches;
      done = out.matches >= limits.max_matches || printer.full() || hits.size() > useful;
      return !done;
    });
    // Lines are counted on only when a later block may need their numbers.
    if (!text.exhausted()) first_line = number + count_line_breaks(block.substr(counted));
  }
  return hits;
}

// Prints the matching lines `hits` with their context, reading the text again.
void print_with_context(TextStream& text, const std::vector<uint64_t>& hits, Printer& printer,
                        size_t context) {
  size_t next_hit = 0;     // the first hit whose context has not begun
  uint64_t group_end = 0;  // the last line of the current group, 0 before the first
  uint64_t last_printed = 0;
  StreamLineCursor lines(text);
  uint64_t number = 0;
  std::string_view line;
  while (lines.next(number, line)) {
    while (next_hit < hits.size() &&
           (hits[next_hit] > context ? hits[next_hit] - context : 1) <= number) {
      const uint64_t h = hits[next_hit++];
      group_end = std::max(group_end, h > UINT64_MAX - context ? UINT64_MAX : h + context);
    }
    if (number <= group_end) {
      if (last_printed > 0 && number > last_printed + 1) printer.line_separator();
      const bool is_hit = std::binary_search(hits.begin(), hits.end(), number);
      printer.line(is_hit ? ':' : '-', number, line);
      last_printed = number;
      if (printer.full()) return;
    } else if (next_hit >= hits.size()) {
      return;
    }
  }
}

}  // namespace

GrepLines grep_lines(const LineRegex& regex, TextStream& text, std::string_view prefix,
                     const GrepLimits& limits) {
  GrepLines out;
  text.search_cut_lines(regex);
  Printer printer(prefix, limits, out);
  const std::vector<uint64_t> hits = find_matches(regex, text, printer, limits, out);
  std::optional<uint64_t> nul = text.nul_offset();
  if (!hits.empty()) {
    text.rewind();
    print_with_context(text, hits, printer, limits.context);
    if (!nul) nul = text.nul_offset();
  }
  if (nul && out.matches > 0 && !printer.full()) {
    fmt::format_to(std::back_inserter(out.text),
                   "{}: WARNING: stopped searching binary file after match (found \"\\0\" byte "
                   "around offset {})\n",
                   prefix, *nul);
  }
  return out;
}

}  // namespace vesk::tools
