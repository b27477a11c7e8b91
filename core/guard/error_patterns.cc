/*
 * Finds which known error text occurs in command output. The compiled expressions sit in a vector
 * in the same order as the table, so index i means the same row in both. A lookup walks the two
 * together and returns a copy of the row.
 */
#include "core/guard/error_patterns.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

namespace vesk::guard {
namespace {

using tools::ToolSignalKind;

// Weights never rise from one row to the next, so the first match is also as heavy as any later
// one.
constexpr std::array<ErrorPattern, 8> kPatterns{{
    {R"(error\[E\d+\]:)", "Rust compilation error", 0.9, ToolSignalKind::CompileError},
    {R"(error: aborting due to \d+ previous error)", "Rust compilation error", 0.9,
     ToolSignalKind::CompileError},
    {R"(FAILED [a-zA-Z0-9_/\\\.-]+::[a-zA-Z0-9_]+)", "Test failure", 0.8,
     ToolSignalKind::TestFailure},
    {R"(FAILURES===)", "Pytest failure", 0.8, ToolSignalKind::TestFailure},
    {R"(Traceback \(most recent call last\):)", "Python exception", 0.8, ToolSignalKind::ToolError},
    {R"(Permission denied|EACCES)", "Permission denied", 0.5, ToolSignalKind::ToolError},
    {R"(command not found|No such file|does not exist)", "Not found", 0.5,
     ToolSignalKind::ToolError},
    {R"(Timed? ?out|timeout|killed)", "Timeout", 0.3, ToolSignalKind::ToolError},
}};

// Compiled once; the function-local static makes the construction thread-safe.
const std::vector<std::unique_ptr<RE2>>& compiled() {
  static const std::vector<std::unique_ptr<RE2>> regexes = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (const ErrorPattern& row : kPatterns) {
      // Pushed even when the pattern fails to compile: leaving it out would shift the later
      // indexes against kPatterns.
      out.push_back(
          std::make_unique<RE2>(re2::StringPiece(row.pattern.data(), row.pattern.size()), options));
    }
    return out;
  }();
  return regexes;
}

}  // namespace

std::span<const ErrorPattern> error_patterns() { return kPatterns; }

std::optional<ErrorPattern> first_matching_error_pattern(std::string_view text) {
  const auto& regexes = compiled();
  const re2::StringPiece input(text.data(), text.size());
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    // A pattern that did not compile is passed over without a message, its logging being off.
    if (regexes[i]->ok() && RE2::PartialMatch(input, *regexes[i])) return kPatterns[i];
  }
  return std::nullopt;
}

}  // namespace vesk::guard
