#include "core/base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace vesk {

void report_panic(std::string_view message, const std::source_location& where) {
  std::string text = "panicked at ";
  text += where.file_name();
  text += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
  text += message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void panic(std::string_view message, std::source_location where) {
  report_panic(message, where);
  std::abort();
}

namespace {

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  // An uncaught exception has no better location than the hook itself.
  report_panic(message, std::source_location::current());
  std::abort();
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace vesk
