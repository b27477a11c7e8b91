#include "core/base/panic.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk {

namespace {

// "{header}\n{message}\n" on standard error in one write, without allocating (the
// fault may be the memory running out).
void write_panic(std::string_view header, std::string_view message) {
  std::fflush(stderr);
  char newline[] = "\n";
  iovec parts[] = {{const_cast<char*>(header.data()), header.size()},
                   {newline, 1},
                   {const_cast<char*>(message.data()), message.size()},
                   {newline, 1}};
  while (::writev(STDERR_FILENO, parts, 4) < 0 && errno == EINTR) {
  }
}

}  // namespace

void report_panic(std::string_view message, const std::source_location& where) {
  write_panic(fmt::format("panicked at {}:{}:{}:", where.file_name(), where.line(), where.column()),
              message);
}

void panic(std::string_view message, std::source_location where) {
  report_panic(message, where);
  std::abort();
}

namespace {

[[noreturn]] void on_terminate() {
  // No source location is known here (the hook's own would mislead): the report says
  // what ended the process instead.
  std::string_view header = "panicked on a call to terminate:";
  std::string_view message = "terminate called without an active exception";
  // Held to the end: the message points into the exception.
  const std::exception_ptr ex = std::current_exception();
  if (ex) {
    header = "panicked on an uncaught exception:";
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  write_panic(header, message);
  std::abort();
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace vesk
