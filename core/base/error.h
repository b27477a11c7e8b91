// Errors as values: an outermost message with the chain of causes behind it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesk {

class Error {
 public:
  explicit Error(std::string message, int os_error = 0)
      : chain_{std::move(message)}, os_error_(os_error) {}

  // An error for a failed system call: the message is "{message}: {strerror(err)}".
  static Error from_errno(std::string message, int err);

  // Wraps this error under a new outermost message; the old messages become causes.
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
  bool is_not_found() const;

 private:
  std::vector<std::string> chain_;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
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
