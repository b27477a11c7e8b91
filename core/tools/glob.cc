/*
 * Translates a glob or gitignore line into an RE2 expression and matches relative paths against
 * it. A gitignore pattern first loses its `!` and its outer slashes, which turn into flags or
 * anchoring. The rest is translated in one left-to-right pass that hands each class to a helper
 * sharing its index. The output relies on regex_options() for byte-wise matching and on a full
 * match for its ends, as it contains no anchors. Faults come back as errors before a matcher is
 * built.
 */
#include "core/tools/glob.h"

#include <re2/re2.h>

#include <cstdio>

#include "core/tools/glob_regex.h"

namespace vesk::tools {

namespace {

// `-`, `]` and `^` are not plain, so once escaped they cannot act as syntax inside a class.
bool is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '/';
}

// Every byte that is not plainly safe is written as \x{HH}, which RE2 in Latin-1 mode
// reads as exactly that byte, inside and outside classes.
void append_byte(std::string& out, unsigned char c) {
  if (is_plain(c)) {
    out += static_cast<char>(c);
    return;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
  out += buf;
}

std::string shown(unsigned char c) { return std::string(1, static_cast<char>(c)); }

// An unlisted name is read as ordinary members: `[[:foo:]]` is a class of `[`, `:`, `f` and `o`,
// followed by a literal `]`.
constexpr std::string_view kPosixClasses[] = {"alnum", "alpha", "ascii", "blank", "cntrl",
                                              "digit", "graph", "lower", "print", "punct",
                                              "space", "upper", "word",  "xdigit"};

// Translates a class starting at glob[i] == '['; on success `i` is past its ']'.
Status translate_class(std::string_view glob, size_t& i, std::string& out) {
  size_t k = i + 1;
  bool negated = false;
  if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
    negated = true;
    ++k;
  }
  std::string members;
  // A `]` in first place is a member, so `[]]` matches `]` while `[]` is unclosed.
  bool first = true;
  // Reads one member character (with its escape) at k.
  auto read_char = [&](unsigned char& c) -> Status {
    // Needs k < glob.size(); the loop head and the range test below ensure it for their calls.
    if (glob[k] == '\\') {
      if (k + 1 >= glob.size()) return fail("dangling '\\'");
      c = static_cast<unsigned char>(glob[k + 1]);
      k += 2;
    } else {
      c = static_cast<unsigned char>(glob[k]);
      ++k;
    }
    return {};
  };
  for (;;) {
    if (k >= glob.size()) return fail("unclosed character class; missing ']'");
    if (glob[k] == ']' && !first) break;
    first = false;
    if (glob[k] == '[' && k + 1 < glob.size() && glob[k + 1] == ':') {
      size_t close = glob.find(":]", k + 2);
      if (close != std::string_view::npos) {
        std::string_view name = glob.substr(k + 2, close - k - 2);
        for (std::string_view known : kPosixClasses) {
          if (name == known) {
            members += "[:";
            members += name;
            members += ":]";
            k = close + 2;
            goto next;
          }
        }
      }
    }
    {
      unsigned char lo = 0;
      if (auto s = read_char(lo); !s) return s;
      // A `-` just before the closing `]` is a member: `[a-]` matches `a` or `-`. An escaped `\-`
      // never starts a range, because the byte seen here is the backslash.
      if (k + 1 < glob.size() && glob[k] == '-' && glob[k + 1] != ']') {
        ++k;
        unsigned char hi = 0;
        if (auto s = read_char(hi); !s) return s;
        if (hi < lo) return failf("invalid range; '{}' > '{}'", shown(lo), shown(hi));
        append_byte(members, lo);
        members += '-';
        append_byte(members, hi);
      } else {
        append_byte(members, lo);
      }
    }
  next:;
  }
  // A class never matches the separator, as in git's wildmatch.
  out += negated ? "[^/" : "[";
  out += members;
  out += ']';
  i = k + 1;
  return {};
}

}  // namespace

namespace detail {

Result<std::string> translate_glob(std::string_view glob, GlobSyntax syntax) {
  std::string out;
  int depth = 0;
  size_t i = 0;
  const size_t n = glob.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(glob[i]);
    if (c == '*') {
      size_t j = i;
      while (j < n && glob[j] == '*') ++j;
      // Judged from the whole run of stars: in `a**b` neither side is a boundary, so it becomes
      // `a[^/]*b`.
      const bool starts_component = i == 0 || glob[i - 1] == '/';
      const bool ends_component = j == n || glob[j] == '/';
      if (j - i >= 2 && starts_component && ends_component) {
        if (j == n) {
          out += ".*";
        } else {
          out += "(?:.*/)?";
          ++j;  // the '/' belongs to the recursive part
        }
      } else {
        out += "[^/]*";
      }
      i = j;
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      if (auto s = translate_class(glob, i, out); !s) return fail(std::move(s.error()));
    } else if (c == '\\') {
      if (i + 1 >= n) return fail("dangling '\\'");
      append_byte(out, static_cast<unsigned char>(glob[i + 1]));
      i += 2;
    } else if (syntax.alternates && c == '{') {
      ++depth;
      out += "(?:";
      ++i;
    } else if (syntax.alternates && c == '}') {
      if (depth == 0) return fail("unopened alternate group; missing '{'");
      --depth;
      out += ')';
      ++i;
    } else if (syntax.alternates && c == ',' && depth > 0) {
      out += '|';
      ++i;
    } else {
      // Braces land here when alternates are off, as does a comma outside a group, and match
      // literally.
      append_byte(out, c);
      ++i;
    }
  }
  if (depth > 0) return fail("unclosed alternate group; missing '}'");
  return out;
}

RE2::Options regex_options() {
  RE2::Options o;
  // One byte is one character here; under UTF-8, `\x{c3}` would stand for a two-byte sequence.
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Path names may contain newlines, which `.*` from `**` must cross.
  o.set_dot_nl(true);
  o.set_log_errors(false);
  o.set_case_sensitive(true);
  return o;
}

}  // namespace detail

Result<std::string> glob_to_regex(std::string_view glob, GlobSyntax syntax) {
  return detail::translate_glob(glob, syntax);
}

Result<GitignorePattern> parse_gitignore_pattern(std::string_view p, GlobSyntax syntax) {
  GitignorePattern out;
  if (p.starts_with('!')) {
    out.negated = true;
    p.remove_prefix(1);
  }
  // Must precede the slash search below: `build/` would otherwise count as anchored and match only
  // at the base.
  if (p.ends_with('/')) {
    out.dir_only = true;
    p.remove_suffix(1);
  }
  bool anchored = false;
  if (p.starts_with('/')) {
    anchored = true;
    p.remove_prefix(1);
  } else {
    anchored = p.find('/') != std::string_view::npos;
  }
  if (p.empty()) return fail("empty pattern");
  auto body = detail::translate_glob(p, syntax);
  if (!body) return fail(std::move(body.error()));
  out.regex = anchored ? std::move(*body) : "(?:.*/)?" + *body;
  return out;
}

struct GlobMatcher::Impl {
  Impl(const std::string& regex, bool neg, bool dir)
      : re(regex, detail::regex_options()), negated(neg), dir_only(dir) {}
  RE2 re;
  bool negated;
  bool dir_only;
};

GlobMatcher::GlobMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs for deletion.
GlobMatcher::~GlobMatcher() = default;
GlobMatcher::GlobMatcher(GlobMatcher&&) noexcept = default;
GlobMatcher& GlobMatcher::operator=(GlobMatcher&&) noexcept = default;

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern, GlobSyntax syntax) {
  auto parsed = parse_gitignore_pattern(pattern, syntax);
  if (!parsed) return fail(std::move(parsed.error()));
  auto impl = std::make_unique<Impl>(parsed->regex, parsed->negated, parsed->dir_only);
  // RE2 reports a failed compile through ok() instead of throwing.
  if (!impl->re.ok()) return fail(impl->re.error());
  return GlobMatcher(std::move(impl));
}

// A moved-from matcher has a null impl_, so none of these accessors may be called on it.
bool GlobMatcher::negated() const { return impl_->negated; }
bool GlobMatcher::dir_only() const { return impl_->dir_only; }
bool GlobMatcher::matches_path(std::string_view rel) const {
  return RE2::FullMatch(re2::StringPiece(rel.data(), rel.size()), impl_->re);
}

}  // namespace vesk::tools
