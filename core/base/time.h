// UTC wall-clock time and its RFC 3339 texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::timeutil {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-14T08:17:13.5Z": date, "T", time to the second, a fraction of one to
// nine digits only when the nanoseconds are not zero (trailing zeros dropped), "Z".
std::string format_rfc3339(SystemTime t);

// The current UTC time in the form above.
std::string now_rfc3339();

// Parses an RFC 3339 text with any offset ("Z" or "+hh:mm"); nullopt when malformed.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Nanoseconds since the Unix epoch (wall clock).
int64_t unix_nanos(SystemTime t);
int64_t now_unix_nanos();
// The inverse of unix_nanos.
SystemTime from_unix_nanos(int64_t nanos);

}  // namespace vesk::timeutil
