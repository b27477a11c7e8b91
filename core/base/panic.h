// Internal faults: an assertion that names its source location, and the
// process-wide hook that reports a fault as "panicked at FILE:LINE:COLUMN:" with
// the message on the next line.
#pragma once

#include <source_location>
#include <string_view>

namespace vesk {

// Reports the fault through the installed hook and aborts the process.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Installs the fault hook as the terminate handler: an uncaught exception is reported
// as "panicked on an uncaught exception:" with its what() text on the next line (no
// source location: none is known there), then the process aborts.
void install_panic_hook();

// Writes the fault description to standard error without ending the process.
void report_panic(std::string_view message, const std::source_location& where);

}  // namespace vesk

// Checks an internal invariant; a failure is a fault, never an input error.
#define VESK_ASSERT(cond)                                           \
  do {                                                              \
    if (!(cond)) ::vesk::panic("assertion failed: " #cond);         \
  } while (0)
