/*
 * Turns the text of git's configuration into ordered settings, and reads the small files that hold
 * such text or a path. The parser pulls characters through one shared reader and hands that reader
 * to the section and value helpers, each of which must leave it just past what it consumed. The
 * current section and subsection carry over from one setting to the next until another header
 * replaces them. A syntax error at any depth comes back as an empty optional, and the settings
 * gathered so far are dropped.
 */
#include "core/tools/git_config.h"

#include <algorithm>
#include <utility>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"

namespace vesk::tools {
namespace {

// git's own character classes, which do not depend on the locale.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The text as git's reader takes it, one character at a time: "\r\n" as "\n", and a
// "\n" at the end, where `eof` is set.
class Source {
 public:
  explicit Source(std::string_view text) : text_(text) {
    // Skipping by offset rather than trimming the text keeps at() relative to the caller's whole
    // text, which the spans depend on.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  // The offset in the text of the next character.
  size_t at() const { return at_; }

  // At the end this returns "\n" on every call without moving, so a last line with no line end
  // still closes. `eof` is set only by a call past the last character, not by reading a real final
  // "\n".
  int next() {
    if (at_ >= text_.size()) {
      eof = true;
      return '\n';
    }
    const int c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    return c;
  }

  bool eof = false;

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// After "[": the section name, and the subsection of '[name "sub"]' or "[name.sub]".
bool read_section(Source& in, std::string& section, std::string& subsection) {
  std::string name;
  for (;;) {
    int c = in.next();
    if (in.eof) return false;
    if (c == ']') break;
    if (is_space(c)) {
      // '[name "subsection"]': the subsection as written, "\" taking the next character.
      while (is_space(c)) {
        if (c == '\n') return false;
        c = in.next();
      }
      if (c != '"') return false;
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        subsection.push_back(static_cast<char>(c));
      }
      if (in.next() != ']') return false;
      if (name.empty()) return false;
      // With no NUL, find gives npos and the minimum is the current size, so nothing is cut.
      subsection.resize(std::min(subsection.find('\0'), subsection.size()));
      section = std::move(name);
      return true;
    }
    if (!is_key_char(c) && c != '.') return false;
    name.push_back(lower(c));
  }
  if (name.empty()) return false;
  // The older "[name.subsection]", whose subsection is taken in lower case.
  const size_t dot = name.find('.');
  // Only the first dot splits: "a.b.c" gives section "a" and subsection "b.c".
  section = name.substr(0, dot);
  subsection = dot == std::string::npos ? "" : name.substr(dot + 1);
  return true;
}

// After "=": the value up to the end of its line.
std::optional<std::string> read_value(Source& in) {
  std::string value;
  bool quote = false;
  bool comment = false;
  // White space seen outside quotes but not yet written. It is added only once more text follows,
  // so "a  b # c" gives "a  b" and the space before "#" is lost.
  size_t spaces = 0;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      value.resize(std::min(value.find('\0'), value.size()));
      return value;
    }
    // Tested after the line end, which must still finish the value, and before quotes and
    // backslashes, which mean nothing in a comment.
    if (comment) continue;
    if (is_space(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        // The quote state and pending spaces survive the continuation. At the end of the text, the
        // next read gives "\n" again and ends the value.
        case '\n':
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value.push_back(static_cast<char>(c));
  }
}

}  // namespace

std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text,
                                                            std::vector<GitConfigSpan>* spans) {
  Source in(text);
  std::vector<GitConfigEntry> out;
  std::string section;
  std::string subsection;
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (in.eof) return out;
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      // read_section appends to a quoted subsection, so a leftover "x" would turn a following "y"
      // into "xy".
      section.clear();
      subsection.clear();
      if (!read_section(in, section, subsection)) return std::nullopt;
      continue;
    }
    if (!is_alpha(c)) return std::nullopt;
    // The key's first character is one byte and already consumed, hence the step back.
    const size_t begin = in.at() - 1;
    GitConfigEntry entry{section, subsection, std::string(1, lower(c)), std::nullopt};
    for (;;) {
      c = in.next();
      if (in.eof || !is_key_char(c)) break;
      entry.key.push_back(lower(c));
    }
    while (c == ' ' || c == '\t') c = in.next();
    // "bare" alone leaves the value unset, while "bare =" gives an empty string.
    if (c != '\n') {
      if (c != '=') return std::nullopt;
      entry.value = read_value(in);
      if (!entry.value) return std::nullopt;
    }
    if (spans) spans->push_back({begin, in.at()});
    out.push_back(std::move(entry));
  }
}

std::optional<std::string> read_git_file(const std::filesystem::path& path, size_t max,
                                         bool follow_link) {
  base::RegularFileOpen how;
  how.follow_link = follow_link;
  auto text = base::read_regular_file(*base::real_file_ops(), path.native(), max, how);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::vector<GitConfigEntry>> read_git_config(const std::filesystem::path& path) {
  auto text = read_git_file(path, kGitConfigMax);
  if (!text) return std::nullopt;
  return parse_git_config(*text);
}

std::optional<std::string> git_pointer_text(std::string_view content) {
  if (content.empty()) return std::nullopt;
  // Line ends go before the cut at NUL, so "a\n" followed by a NUL keeps its "\n". Content of line
  // ends alone gives an empty string, not nothing.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.remove_suffix(1);
  }
  return std::string(content.substr(0, content.find('\0')));
}

}  // namespace vesk::tools
