#include "core/base/redact.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json_writer.h"

namespace vesk::base {
namespace {

using Range = std::pair<size_t, size_t>;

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

// `s` as a JSON string literal holds it: escaped, without the quotes.
std::string escaped_form(std::string_view s) {
  std::string quoted = json::quote(s);
  return quoted.substr(1, quoted.size() - 2);
}

using Needle = SecretMask::Needle;

Needle make_needle(std::string text) {
  Needle n{std::move(text), {}};
  const std::string& p = n.text;
  n.border.assign(p.size(), 0);
  for (size_t i = 1, k = 0; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = n.border[k - 1];
    if (p[i] == p[k]) ++k;
    n.border[i] = k;
  }
  return n;
}

// The [begin, end) ranges of every occurrence of `needles` in `text`, in order, those
// that overlap merged into one.
std::vector<Range> ranges(std::string_view text, std::span<const Needle> needles) {
  std::vector<Range> found;
  for (const Needle& needle : needles) {
    const std::string& p = needle.text;
    size_t matched = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      while (matched > 0 && text[i] != p[matched]) matched = needle.border[matched - 1];
      if (text[i] == p[matched]) ++matched;
      if (matched == p.size()) {
        found.emplace_back(i + 1 - p.size(), i + 1);
        matched = needle.border[matched - 1];
      }
    }
  }
  if (needles.size() > 1) std::sort(found.begin(), found.end());
  // Overlapping occurrences become one range.
  std::vector<Range> merged;
  for (const Range& r : found) {
    if (!merged.empty() && r.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Whether a text ending in `bytes` bytes that begin a secret gives them out as the mark
// (else as they are): a secret's first few bytes say little of it.
bool masks_start_of(size_t bytes) { return bytes >= kMinMaskedSecretBytes; }

}  // namespace

SecretMask::SecretMask(std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  for (std::string& s : secrets) {
    if (s.size() < kMinMaskedSecretBytes) continue;
    longest_ = std::max(longest_, s.size());
    needles_.push_back(make_needle(s));
    std::string escaped = escaped_form(s);
    escaped_.push_back(make_needle(std::move(escaped)));
    secrets_.push_back(std::move(s));
  }
}

bool SecretMask::occurs_in(std::string_view text) const {
  return !empty() && !ranges(text, needles_).empty();
}

std::string SecretMask::mask(std::string_view text) const {
  if (empty()) return std::string(text);
  const auto found = ranges(text, needles_);
  std::string out;
  out.reserve(text.size());
  append_masked(out, text, found);
  return out;
}

std::string SecretMask::mask_ended(std::string_view text) const {
  if (empty()) return std::string(text);
  // The end from the settled point holds no whole secret of the length masked, or it
  // would be at least that long and become the mark.
  const size_t settled = settled_prefix(text);
  std::string out = mask(text.substr(0, settled));
  const std::string_view start = text.substr(settled);
  out.append(masks_start_of(start.size()) ? kRedactedMark : start);
  return out;
}

bool SecretMask::occurs_in_json(std::string_view text) const {
  return !empty() && !ranges(text, escaped_).empty();
}

std::string SecretMask::mask_json(std::string_view text) const {
  if (empty()) return std::string(text);
  // A string holding a secret holds its escaped form (escaping maps each character on
  // its own), so text without any escaped form needs no closer look.
  const auto hits = ranges(text, escaped_);
  if (hits.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t next_hit = 0;
  for (size_t i = 0; i < text.size() && next_hit < hits.size(); ++i) {
    if (text[i] != '"') continue;
    // A string literal: from this quote to the next one that no backslash escapes.
    const size_t begin = i + 1;
    size_t end = begin;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    i = end;
    while (next_hit < hits.size() && hits[next_hit].second <= end) ++next_hit;
    // Only literals that hold (part of) an escaped form are decoded.
    const bool touched = (next_hit > 0 && hits[next_hit - 1].second > begin) ||
                         (next_hit < hits.size() && hits[next_hit].first < end);
    if (!touched) continue;
    const std::string_view literal = text.substr(begin - 1, end + 1 - (begin - 1));
    const nlohmann::json value = nlohmann::json::parse(literal, nullptr, false);
    if (!value.is_string()) continue;
    const std::string& raw = value.get_ref<const std::string&>();
    const auto found = ranges(raw, needles_);
    if (found.empty()) continue;
    std::string masked;
    append_masked(masked, raw, found);
    out.append(text.substr(copied, begin - 1 - copied));
    out.append(json::quote(masked));
    copied = end + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::optional<std::string> SecretMask::mask_any(std::string_view text) const {
  std::optional<std::string> out;
  if (occurs_in(text)) out = mask(text);
  const std::string_view plain = out ? std::string_view(*out) : text;
  if (occurs_in_json(plain)) out = mask_json(plain);
  return out;
}

size_t SecretMask::settled_prefix(std::string_view text) const {
  if (empty()) return text.size();
  // The longest end of the text that may begin a secret: for each secret, the
  // Knuth-Morris-Pratt state after its last size-1 bytes.
  size_t held = 0;
  for (const Needle& needle : needles_) {
    const std::string& p = needle.text;
    const size_t from = text.size() > p.size() - 1 ? text.size() - (p.size() - 1) : 0;
    size_t matched = 0;
    for (size_t i = from; i < text.size(); ++i) {
      while (matched > 0 && text[i] != p[matched]) matched = needle.border[matched - 1];
      if (text[i] == p[matched]) ++matched;
      if (matched == p.size()) matched = needle.border[matched - 1];
    }
    held = std::max(held, matched);
  }
  size_t cut = text.size() - held;
  for (const auto& [begin, end] : ranges(text, needles_)) {
    if (begin < cut && cut < end) cut = end;
  }
  return cut;
}

std::vector<std::pair<size_t, size_t>> SecretMask::occurrences(std::string_view text) const {
  return ranges(text, needles_);
}

size_t SecretMask::settled_start(std::string_view text, size_t from) const {
  if (empty()) return from;
  for (const auto& [begin, end] : ranges(text, needles_)) {
    if (begin < from && from < end) return end;
  }
  return from;
}

std::string StreamMask::give_out(size_t end) const {
  const std::string_view text = std::string_view(pending_).substr(0, end);
  std::string out;
  size_t at = given_;
  for (const auto& [begin, stop] : mask_->occurrences(text)) {
    if (stop <= given_) continue;
    // A secret begun in what was given out already: its rest becomes the mark, or goes
    // into the mark given out.
    if (begin < given_ && given_as_mark_) {
      at = stop;
      continue;
    }
    out.append(text.substr(at, std::max(begin, at) - at));
    out.append(kRedactedMark);
    at = stop;
  }
  out.append(text.substr(at));
  return out;
}

std::string StreamMask::push(std::string_view piece) {
  pending_.append(piece);
  const size_t cut = mask_->settled_prefix(pending_);
  if (cut <= given_) return {};
  std::string out = give_out(cut);
  pending_.erase(0, cut);
  given_ = 0;
  given_as_mark_ = false;
  return out;
}

std::string StreamMask::finish() {
  if (!holding()) return {};
  const size_t settled = mask_->settled_prefix(pending_);
  const size_t cut = std::max(settled, given_);
  std::string out = give_out(cut);
  if (cut < pending_.size()) {
    // The end that may begin a secret, from `settled` on; part of it may have been given
    // out before.
    const bool continues_mark = settled < given_ && given_as_mark_;
    const bool long_start = masks_start_of(pending_.size() - settled);
    if (!continues_mark) {
      if (long_start) {
        out.append(kRedactedMark);
      } else {
        out.append(std::string_view(pending_).substr(cut));
      }
    }
    given_as_mark_ = continues_mark || long_start;
  }
  pending_.erase(0, settled);
  given_ = pending_.size();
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
