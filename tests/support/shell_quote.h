// Quoting of words put into shell command lines by tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::test_support {

// `word` as one single-quoted shell word: it stays one word whatever it holds (spaces,
// non-ASCII letters, quotes, `$`), e.g. it's -> 'it'\''s'.
std::string shell_quote(std::string_view word);
inline std::string shell_quote(const std::string& word) { return shell_quote(std::string_view(word)); }
inline std::string shell_quote(const char* word) { return shell_quote(std::string_view(word)); }
inline std::string shell_quote(const std::filesystem::path& path) {
  return shell_quote(std::string_view(path.native()));
}

}  // namespace vesk::test_support
