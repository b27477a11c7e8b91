/*
 * Converts between system clock times, nanosecond counts since the Unix epoch and RFC 3339 text.
 * Formatting splits a time into whole seconds and a fraction and writes it in UTC. Parsing reads
 * fixed columns, then an optional fraction and a required offset, checks the ranges and subtracts
 * the offset to get back to UTC. Malformed text gives nullopt, and no state is kept between calls.
 */
#include "core/base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace vesk::timeutil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes exactly `n` ASCII digits, with no sign or space. The bounds are checked first, so a caller
// may pass a position near or past the end, and `out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // Floor, not truncation, keeps the fraction non-negative before the epoch: -0.5 s splits into
  // second -1 and 500000000 ns, which prints as 23:59:59.5.
  const auto secs = std::chrono::floor<seconds>(ns);
  const int64_t frac = (ns - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros, so 1 ns gives "000000001" and 120000000
    // gives "12" once trimmed. The trimming stops in time because a nonzero fraction has a nonzero
    // digit.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The order matters: the size test comes before the first direct index, and its 19 characters
  // cover each separator read here.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The worth of the first decimal digit in nanoseconds: ".12" adds 100000000 and then 20000000.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // Text that ends without an offset names no definite instant and is refused; this also guards
  // the reads of s[pos] below.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Its ok() refuses days the month lacks; otherwise sys_days would carry February 30 on into
  // March.
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // A leap second (":60") is accepted and lands on the following second.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  const auto day = std::chrono::sys_days{ymd};
  // The minutes may leave 0 to 59, and the arithmetic carries them: 10:17 at +02:00 adds 17 - 120
  // = -103 minutes to ten hours, giving 08:17.
  const auto tp = std::chrono::time_point_cast<nanoseconds>(day) + std::chrono::hours{h} +
                  std::chrono::minutes{mi - offset_minutes} + seconds{se} + nanoseconds{frac};
  return std::chrono::time_point_cast<SystemTime::duration>(tp);
}

int64_t unix_nanos(SystemTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

int64_t now_unix_nanos() { return unix_nanos(std::chrono::system_clock::now()); }

SystemTime from_unix_nanos(int64_t nanos) {
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(nanoseconds{nanos})};
}

}  // namespace vesk::timeutil
