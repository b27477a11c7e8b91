// Errors as values: an outermost message with the chain of causes behind it, and a
// kind that says what sort of failure it is.
//
// Kinds. The maker of an error sets its kind (`Error(kind, message)`, `fail(kind, ...)`,
// `failf(kind, ...)`; `from_errno` and an error carrying an errno choose NotFound or
// IO from the errno). A caller that must tell failures apart branches on `kind()` (or
// `is_not_found()`), never on the message text: texts are for people and may change.
// An errno itself is only looked at for a decision no kind expresses (EEXIST on an
// exclusive create, ELOOP on a refused link, EINTR on a retried call).
//
// Passing an error up. One spelling, moving the error out of the failed result:
//
//   auto x = step();
//   if (!x) return fail(std::move(x.error()));
//
// The error keeps its message, chain, kind and errno. `fail(x.error())` (a copy) is
// only for a result that is still used after the return path is chosen (a member, or
// a reference the caller keeps); wrap with `x.error().context("...")` where the outer
// message adds something. Other error types (RuntimeError, RecvError, ...) keep their
// own `std::unexpected(...)`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesk {

// What sort of failure an error is, as far as a caller may need to act on it.
enum class ErrorKind : uint8_t {
  // None of the kinds below, or nobody needs to tell it apart: refusals of the
  // system's own rules, answers of a model service, a JSON reader's message. The
  // default, so that an error is never claimed to be a kind its maker did not mean.
  Other,
  NotFound,      // a file, directory or named thing that does not exist (ENOENT)
  Corruption,    // stored data that cannot be read back: a torn journal line, a bad file
  InvalidInput,  // a bad setting, argument, tool argument or request
  IO,            // a failed system call (other than ENOENT), file or process failure
  Cancelled,     // a cancelled token, an interrupted turn, a closed channel
};

class Error {
 public:
  // An error carrying an errno gets its kind from it (NotFound for ENOENT, IO for any
  // other); without one the kind is Other.
  explicit Error(std::string message, int os_error = 0);
  Error(ErrorKind kind, std::string message) : chain_{std::move(message)}, kind_(kind) {}

  // An error for a failed system call: the message is "{message}: {strerror(err)}";
  // the kind is NotFound for ENOENT and IO otherwise.
  static Error from_errno(std::string message, int err);

  // Wraps this error under a new outermost message; the old messages become causes.
  // The kind and errno of the root cause stay.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The outermost message (what "{}" prints).
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: cause: cause" (what "{:#}" prints).
  std::string full() const;
  // The errno of the root system-call failure, or 0.
  int os_error() const { return os_error_; }
  ErrorKind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == ErrorKind::NotFound; }

 private:
  std::vector<std::string> chain_;
  int os_error_ = 0;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace vesk

// "{}" prints the outermost message, "{:#}" the whole chain.
template <>
struct fmt::formatter<vesk::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const vesk::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
