// Running a piece of a test with the process's address space capped, to show that it
// stays within a bound that the unbounded version would pass. Meant for the child of a
// death test, which the cap cannot outlive:
//
//   EXPECT_EXIT(exit_with_capped_memory(768u << 20, [&] { return ...; }),
//               ::testing::ExitedWithCode(0), "");
#pragma once

#include <sys/resource.h>

#include <cstdlib>

namespace vesk::test_support {

// Caps the address space at `bytes`, runs `body` and ends the process: exit code 0 when
// it returned true, 1 when it returned false, 2 when it threw (std::bad_alloc, say),
// 3 when the cap could not be set.
template <class Body>
[[noreturn]] void exit_with_capped_memory(rlim_t bytes, Body&& body) {
  const rlimit limit{.rlim_cur = bytes, .rlim_max = bytes};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  try {
    std::_Exit(body() ? 0 : 1);
  } catch (...) {
    std::_Exit(2);
  }
}

}  // namespace vesk::test_support
