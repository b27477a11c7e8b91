#include "core/base/redact.h"

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace vesk::base {
namespace {

using Range = std::pair<size_t, size_t>;
using Needle = SecretMask::Needle;

// Appends `text` with the ranges (sorted, disjoint, within `text`) replaced by marks.
void append_masked(std::string& out, std::string_view text, std::span<const Range> ranges) {
  size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text.substr(at, begin - at));
    out.append(kRedactedMark);
    at = end;
  }
  out.append(text.substr(at));
}

Needle make_needle(std::string text) {
  Needle n{std::move(text), {}, {}};
  const std::string& p = n.text;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    n.continues[static_cast<size_t>(b)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                          (c >= 'A' && c <= 'Z') || c == '\\' ||
                                          p.find(c) != std::string::npos;
  }
  n.border.assign(p.size(), 0);
  for (size_t i = 1, k = 0; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = n.border[k - 1];
    if (p[i] == p[k]) ++k;
    n.border[i] = k;
  }
  return n;
}

// `found` in order, those that overlap merged into one.
void merge(std::vector<Range>& found) {
  std::sort(found.begin(), found.end());
  size_t kept = 0;
  for (const Range& r : found) {
    if (kept > 0 && r.first < found[kept - 1].second) {
      found[kept - 1].second = std::max(found[kept - 1].second, r.second);
    } else {
      found[kept++] = r;
    }
  }
  found.resize(kept);
}

// `cut` moved past the occurrence of `found` (in order, merged) that straddles it.
size_t past_straddling(std::span<const Range> found, size_t cut) {
  for (const auto& [begin, end] : found) {
    if (begin >= cut) break;
    if (cut < end) return end;
  }
  return cut;
}

// Whether a text ending in `bytes` bytes that begin a secret gives them out as the mark
// (else as they are): a secret's first few bytes say little of it.
bool masks_start_of(size_t bytes) { return bytes >= kMinMaskedSecretBytes; }

// The UTF-8 bytes of `c` in `out`; returns how many.
size_t encode(char32_t c, char (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The value of four hexadecimal digits at `at` of `s`, if they are.
std::optional<char32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Feeds the body of a JSON string literal (between its quotes) to `scan` as the string it
// stands for: each escape decoded ("\u0000" a NUL, a pair of "\u" surrogates one
// character), a malformed one read as U+FFFD.
void feed_literal(SecretScan& scan, std::string_view body, std::vector<Range>& found) {
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      const text::DecodedChar d = *text::decode_char(body, i);
      scan.feed_char(d.code_point, d.valid, i, i + d.length, found);
      i += d.length;
      continue;
    }
    const char e = i + 1 < body.size() ? body[i + 1] : '\0';
    char32_t c = U'\uFFFD';
    bool valid = false;
    size_t length = 2;
    switch (e) {
      case '"': case '\\': case '/': c = static_cast<char32_t>(e); valid = true; break;
      case 'b': c = '\b'; valid = true; break;
      case 'f': c = '\f'; valid = true; break;
      case 'n': c = '\n'; valid = true; break;
      case 'r': c = '\r'; valid = true; break;
      case 't': c = '\t'; valid = true; break;
      case 'u':
        if (const std::optional<char32_t> high = hex4(body, i + 2)) {
          length = 6;
          if (*high < 0xD800 || *high > 0xDFFF) {
            c = *high;
            valid = true;
          } else if (*high < 0xDC00 && body.substr(i + 6, 2) == "\\u") {
            if (const std::optional<char32_t> low = hex4(body, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
              c = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
              valid = true;
              length = 12;
            }
          }
        }
        break;
      default:
        break;
    }
    length = std::min(length, body.size() - i);
    scan.feed_char(c, valid, i, i + length, found);
    i += length;
  }
}

// Calls `on_literal(begin, end)` for the body [begin, end) of each string literal of a
// JSON text, in order, until it returns false.
template <class OnLiteral>
void for_each_literal(std::string_view text, OnLiteral&& on_literal) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // A string literal: from this quote to the next one that no backslash escapes.
    const size_t begin = i + 1;
    size_t end = begin;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    i = end;
    if (!on_literal(begin, end)) return;
  }
}

// Whether Unicode marks `c` default-ignorable: a character a text may hold that shows as
// nothing where it is not understood (zero-width spaces and joiners, variation
// selectors, tags, the soft hyphen, fillers...). The assigned ones are utf8proc's
// `ignorable` property; the code points Unicode reserves as ignorable for later
// characters are in no table of it. None is below U+00AD, so ASCII costs a comparison.
bool default_ignorable(char32_t c) {
  if (c < 0xAD) return false;
  if (c == 0x2065 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF)) return true;
  return c <= 0x10FFFF && utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable;
}

// Whether Unicode makes `c` a combining mark (general category Mn, Mc or Me): a character
// drawn with the one before it, which no key holds. None is below U+0300.
bool combining_mark(char32_t c) {
  if (c < 0x300 || c > 0x10FFFF) return false;
  switch (utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

// Whether the matching passes over `c`: it parts no secret.
bool passed_over(char32_t c) { return default_ignorable(c) || combining_mark(c); }

// `secret` as it is looked for: what a terminal shows of it, the characters the matching
// passes over left out as the text's are.
std::string shown_secret(std::string_view secret) {
  std::string shown = text::strip_control_sequences(secret);
  if (std::all_of(shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return shown;
  }
  std::string kept;
  kept.reserve(shown.size());
  for (size_t i = 0; i < shown.size();) {
    const text::DecodedChar d = *text::decode_char(shown, i);
    if (!(d.valid && passed_over(d.code_point))) kept.append(shown, i, d.length);
    i += d.length;
  }
  return kept;
}

// The length of the backslash escape that begins at `at` of `text` (which holds a
// backslash there): six for "\u" and four hexadecimal digits, twelve for a pair of them
// that make one character, two for any other.
size_t escape_length(std::string_view text, size_t at) {
  if (at + 1 < text.size() && text[at + 1] == 'u' && hex4(text, at + 2)) {
    const char32_t high = *hex4(text, at + 2);
    if (high >= 0xD800 && high < 0xDC00 && text.substr(at + 6, 2) == "\\u") {
      if (const std::optional<char32_t> low = hex4(text, at + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        return 12;
      }
    }
    return 6;
  }
  return std::min<size_t>(2, text.size() - at);
}

// The escape of `text` that holds the offset `at` past its backslash, as [begin, end), if
// any: a backslash begins an escape when an even number of backslashes stands before it.
std::optional<Range> escape_around(std::string_view text, size_t at) {
  constexpr size_t kLongest = 12;
  for (size_t back = std::min(at, kLongest); back >= 1; --back) {
    const size_t begin = at - back;
    if (text[begin] != '\\') continue;
    size_t before = 0;
    while (before < begin && text[begin - before - 1] == '\\') ++before;
    if (before % 2 != 0) continue;
    const size_t end = begin + escape_length(text, begin);
    if (end > at) return Range{begin, end};
  }
  return std::nullopt;
}

// `ranges` (sorted, disjoint, within `text`) widened over the escapes they would cut
// into, merged again where they then meet.
void widen_over_escapes(std::string_view text, std::vector<Range>& ranges) {
  if (text.find('\\') == std::string_view::npos) return;
  for (Range& r : ranges) {
    if (const std::optional<Range> e = escape_around(text, r.first)) r.first = e->first;
    if (r.second < text.size()) {
      if (const std::optional<Range> e = escape_around(text, r.second)) r.second = e->second;
    }
  }
  merge(ranges);
}

}  // namespace

SecretScan::SecretScan(const SecretMask& mask) : needles_(&mask.needles_) {
  shown_.matched.assign(mask.needles_.size(), 0);
  shown_.begins.assign(std::max<size_t>(mask.longest_, 1), 0);
}

void SecretScan::reset() {
  strip_ = {};
  sequence_start_ = 0;
  std::fill(shown_.matched.begin(), shown_.matched.end(), 0);
  shown_.count = 0;
  shown_.last_end = 0;
  own_apart_ = false;
}

void SecretScan::read(Reading& reading, char32_t c, size_t begin, size_t end,
                      std::vector<Range>& found) const {
  char bytes[4];
  const size_t n = encode(c, bytes);
  const std::vector<Needle>& needles = *needles_;
  const size_t ring = reading.begins.size();
  for (size_t i = 0; i < needles.size(); ++i) {
    // A run of the secret's first bytes that this character cannot go on with: the
    // secret's start, cut off there.
    const Needle& needle = needles[i];
    const size_t m = reading.matched[i];
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (masks_start_of(m) && m < needle.text.size() && bytes[0] != needle.text[m] &&
        !needle.continues[first]) {
      found.emplace_back(reading.begins[(reading.count - m) % ring], reading.last_end);
    }
  }
  for (size_t k = 0; k < n; ++k) {
    reading.begins[reading.count % ring] = begin;
    ++reading.count;
    for (size_t i = 0; i < needles.size(); ++i) {
      const Needle& needle = needles[i];
      const std::string& p = needle.text;
      size_t& m = reading.matched[i];
      while (m > 0 && bytes[k] != p[m]) m = needle.border[m - 1];
      if (bytes[k] == p[m]) ++m;
      if (m == p.size()) {
        found.emplace_back(reading.begins[(reading.count - p.size()) % ring], end);
        m = needle.border[m - 1];
      }
    }
  }
  reading.last_end = end;
}

void SecretScan::feed_char(char32_t c, bool valid, size_t begin, size_t end, std::vector<Range>& found) {
  using Phase = text::StripState::Phase;
  const bool in_sequence = strip_.phase != Phase::Ground;
  const std::optional<char32_t> shown = text::shown_char(c, valid, strip_);
  const bool sequence_goes_on = strip_.phase != Phase::Ground;
  if (!in_sequence && sequence_goes_on) sequence_start_ = begin;
  const char32_t own = valid ? c : U'\uFFFD';
  // Until the terminal shows a character otherwise than it is, both readings are one.
  if (!own_apart_ && shown != own) {
    own_ = shown_;
    own_apart_ = true;
  }
  if (shown && !passed_over(*shown)) read(shown_, *shown, begin, end, found);
  if (own_apart_ && !passed_over(own)) {
    // A character an escape sequence swallowed stands where the sequence begins: a mark
    // over a key whose first byte it took covers the sequence too, which would otherwise
    // take the mark's first byte in its place.
    const bool swallowed = !shown && (in_sequence || sequence_goes_on);
    read(own_, own, swallowed ? sequence_start_ : begin, end, found);
  }
}

void SecretScan::feed(std::string_view piece, size_t at, std::vector<Range>& found) {
  for (size_t i = 0; i < piece.size();) {
    const text::DecodedChar d = *text::decode_char(piece, i);
    feed_char(d.code_point, d.valid, at + i, at + i + d.length, found);
    i += d.length;
  }
}

std::pair<size_t, size_t> SecretScan::held_in(const Reading& reading) const {
  const size_t m = reading.matched.empty() ? 0 : *std::max_element(reading.matched.begin(), reading.matched.end());
  if (m == 0) return {0, 0};
  return {reading.begins[(reading.count - m) % reading.begins.size()], m};
}

std::pair<size_t, size_t> SecretScan::held() const {
  const std::pair<size_t, size_t> shown = held_in(shown_);
  if (!own_apart_) return shown;
  const std::pair<size_t, size_t> own = held_in(own_);
  if (shown.second == 0) return own;
  if (own.second == 0) return shown;
  return {std::min(shown.first, own.first), std::max(shown.second, own.second)};
}

struct SecretMask::Scanned {
  std::vector<Range> found;
  size_t cut = 0;
  size_t held = 0;
};

SecretMask::SecretMask(std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  for (std::string& s : secrets) {
    // A secret is looked for as the terminal would show it.
    std::string shown = shown_secret(s);
    if (shown.size() < kMinMaskedSecretBytes) continue;
    if (std::any_of(needles_.begin(), needles_.end(), [&](const Needle& n) { return n.text == shown; })) {
      secrets_.push_back(std::move(s));
      continue;
    }
    longest_ = std::max(longest_, shown.size());
    needles_.push_back(make_needle(std::move(shown)));
    secrets_.push_back(std::move(s));
  }
}

SecretMask::Scanned SecretMask::scan(std::string_view text) const {
  Scanned out;
  SecretScan scanner(*this);
  scanner.feed(text, 0, out.found);
  merge(out.found);
  const auto [begin, held] = scanner.held();
  out.held = held;
  out.cut = past_straddling(out.found, held > 0 ? begin : text.size());
  return out;
}

std::string SecretMask::masked_ended(std::string_view text, const Scanned& found) const {
  const auto before = std::find_if(found.found.begin(), found.found.end(),
                                   [&](const Range& r) { return r.first >= found.cut; });
  std::vector<Range> marks(found.found.begin(), before);
  if (found.cut < text.size() && masks_start_of(found.held)) marks.emplace_back(found.cut, text.size());
  std::string out;
  out.reserve(text.size());
  append_masked(out, text, marks);
  return out;
}

bool SecretMask::occurs_in(std::string_view text) const {
  return !empty() && !scan(text).found.empty();
}

std::string SecretMask::mask(std::string_view text) const {
  if (empty()) return std::string(text);
  Scanned found = scan(text);
  widen_over_escapes(text, found.found);
  std::string out;
  out.reserve(text.size());
  append_masked(out, text, found.found);
  return out;
}

std::string SecretMask::mask_string(std::string_view text) const {
  const Scanned found = scan(text);
  std::string out;
  out.reserve(text.size());
  append_masked(out, text, found.found);
  return out;
}

std::string SecretMask::mask_ended(std::string_view text) const {
  if (empty()) return std::string(text);
  return masked_ended(text, scan(text));
}

std::optional<nlohmann::json> SecretMask::mask_ended_strings(const nlohmann::json& value) const {
  if (empty()) return std::nullopt;
  // The string masked, or nothing when it holds neither a secret nor a start of one that
  // is masked.
  const auto masked = [this](const std::string& s) -> std::optional<std::string> {
    const Scanned found = scan(s);
    if (found.found.empty() && !masks_start_of(found.held)) return std::nullopt;
    return masked_ended(s, found);
  };
  if (value.is_string()) {
    std::optional<std::string> s = masked(value.get_ref<const std::string&>());
    if (!s) return std::nullopt;
    return nlohmann::json(std::move(*s));
  }
  std::optional<nlohmann::json> out;
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      std::optional<nlohmann::json> item = mask_ended_strings(value[i]);
      if (!item) continue;
      if (!out) out = value;
      (*out)[i] = std::move(*item);
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      std::optional<nlohmann::json> masked_item = mask_ended_strings(item);
      std::optional<std::string> masked_key = masked(key);
      if (!masked_item && !masked_key) continue;
      if (!out) out = value;
      nlohmann::json& slot = (*out)[key];
      if (masked_item) slot = std::move(*masked_item);
      if (masked_key) {
        nlohmann::json moved = std::move(slot);
        out->erase(key);
        (*out)[*masked_key] = std::move(moved);
      }
    }
  }
  return out;
}

std::string SecretMask::mask_ended_json(std::string_view text) const {
  if (empty()) return std::string(text);
  // The ranges to mark, in the text's bytes: what the text's own end rule marks, then
  // each literal's; overlapping ones become one mark.
  Scanned whole = scan(text);
  std::vector<Range> marks = std::move(whole.found);
  if (masks_start_of(whole.held)) marks.emplace_back(whole.cut, text.size());
  SecretScan scanner(*this);
  std::vector<Range> found;
  for_each_literal(text, [&](size_t begin, size_t end) {
    found.clear();
    scanner.reset();
    feed_literal(scanner, text.substr(begin, end - begin), found);
    for (const auto& [from, to] : found) marks.emplace_back(begin + from, begin + to);
    if (const auto [start, held] = scanner.held(); masks_start_of(held)) marks.emplace_back(begin + start, end);
    return true;
  });
  merge(marks);
  widen_over_escapes(text, marks);
  std::string out;
  out.reserve(text.size());
  append_masked(out, text, marks);
  return out;
}

bool SecretMask::occurs_in_json(std::string_view text) const {
  if (empty()) return false;
  SecretScan scanner(*this);
  std::vector<Range> found;
  for_each_literal(text, [&](size_t begin, size_t end) {
    scanner.reset();
    feed_literal(scanner, text.substr(begin, end - begin), found);
    return found.empty();
  });
  return !found.empty();
}

std::string SecretMask::mask_json(std::string_view text) const {
  if (empty()) return std::string(text);
  SecretScan scanner(*this);
  std::vector<Range> found;
  std::string out;
  size_t copied = 0;
  for_each_literal(text, [&](size_t begin, size_t end) {
    // Only literals whose string holds a secret are decoded.
    found.clear();
    scanner.reset();
    feed_literal(scanner, text.substr(begin, end - begin), found);
    if (found.empty()) return true;
    const std::string_view literal = text.substr(begin - 1, std::min(end + 1, text.size()) - (begin - 1));
    const nlohmann::json value = nlohmann::json::parse(literal, nullptr, false);
    if (!value.is_string()) return true;
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, begin - 1 - copied));
    out.append(json::quote(mask_string(value.get_ref<const std::string&>())));
    copied = end + 1;
    return true;
  });
  if (copied == 0) return std::string(text);
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::optional<std::string> SecretMask::mask_any(std::string_view text) const {
  std::optional<std::string> out;
  const bool in_strings = occurs_in_json(text);
  // A JSON document's strings first, read as what they stand for: a mark of the text's
  // own bytes first would leave the escape before a key in the string ("\u001b" taking
  // its first byte) or part a key an escape sits in.
  if (in_strings && nlohmann::json::accept(text.begin(), text.end())) {
    out = mask_json(text);
    if (occurs_in(*out)) out = mask(*out);
    return out;
  }
  // Else the text's own occurrences first: a quote of one would set the strings apart
  // wrongly.
  if (occurs_in(text)) out = mask(text);
  if (out ? occurs_in_json(*out) : in_strings) out = mask_json(out ? std::string_view(*out) : text);
  return out;
}

size_t SecretMask::settled_prefix(std::string_view text) const {
  if (empty()) return text.size();
  return scan(text).cut;
}

size_t SecretMask::settled_start(std::string_view text, size_t from) const {
  if (empty()) return from;
  return past_straddling(scan(text).found, from);
}

size_t StreamMask::settled() const {
  const auto [begin, held] = scan_.held();
  const size_t end = base_ + pending_.size();
  // A start begun in what a moved cut gave out (inside an occurrence) is held from there.
  size_t cut = held > 0 ? std::max(begin, base_) : end;
  // So is an escape sequence still open: should it take the first byte of a key, the mark
  // covers it too.
  if (const std::optional<size_t> open = scan_.open_sequence()) cut = std::min(cut, std::max(*open, base_));
  return past_straddling(found_, cut);
}

std::string StreamMask::give_out(size_t end) const {
  const std::string_view text = std::string_view(pending_).substr(0, end - base_);
  const size_t given_end = base_ + given_;
  std::string out;
  size_t at = given_end;
  for (const auto& [begin, stop] : found_) {
    if (begin >= end) break;
    // One that goes on past `end` is held back with it.
    if (stop <= given_end || stop > end) continue;
    // A secret begun in what was given out already: its rest becomes the mark, or goes
    // into the mark given out.
    if (begin < given_end && given_as_mark_) {
      at = stop;
      continue;
    }
    out.append(text.substr(at - base_, std::max(begin, at) - at));
    out.append(kRedactedMark);
    at = stop;
  }
  out.append(text.substr(at - base_));
  return out;
}

void StreamMask::forget_given() {
  const size_t given_end = base_ + given_;
  std::erase_if(found_, [&](const Range& r) { return r.second <= given_end; });
}

std::string StreamMask::push(std::string_view piece) {
  const size_t before = found_.size();
  scan_.feed(piece, base_ + pending_.size(), found_);
  pending_.append(piece);
  if (found_.size() != before) merge(found_);
  const size_t cut = settled();
  if (cut <= base_ + given_) return {};
  std::string out = give_out(cut);
  pending_.erase(0, cut - base_);
  base_ = cut;
  given_ = 0;
  given_as_mark_ = false;
  forget_given();
  return out;
}

std::string StreamMask::finish() {
  scan_.restart_strip();
  if (!holding()) return {};
  const size_t settled = this->settled();
  const size_t given_end = base_ + given_;
  const size_t end = base_ + pending_.size();
  const size_t cut = std::max(settled, given_end);
  std::string out = give_out(cut);
  if (cut < end) {
    // The end that may begin a secret, from `settled` on; part of it may have been given
    // out before.
    const bool continues_mark = settled < given_end && given_as_mark_;
    const bool long_start = masks_start_of(scan_.held().second);
    if (!continues_mark) {
      if (long_start) {
        out.append(kRedactedMark);
      } else {
        out.append(std::string_view(pending_).substr(cut - base_));
      }
    }
    given_as_mark_ = continues_mark || long_start;
  }
  pending_.erase(0, settled - base_);
  base_ = settled;
  given_ = pending_.size();
  forget_given();
  return out;
}

std::vector<AnswerStreamMask::Piece> AnswerStreamMask::push(Part part, std::string_view piece) {
  std::vector<Piece> out;
  if (std::string shown = of(part).push(piece); !shown.empty()) {
    out.push_back({part, std::move(shown)});
  }
  return out;
}

std::vector<AnswerStreamMask::Piece> AnswerStreamMask::finish() {
  std::vector<Piece> out;
  for (const Part part : {Part::Thinking, Part::Text}) {
    if (std::string rest = of(part).finish(); !rest.empty()) out.push_back({part, std::move(rest)});
  }
  return out;
}

}  // namespace vesk::base
