#include "core/base/panic.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(PanicDeathTest, ReportsLocationThenMessage) {
  EXPECT_DEATH(panic("boom"), "^panicked at .*panic_test\\.cc:[0-9]+:[0-9]+:\nboom\n$");
  EXPECT_DEATH(VESK_ASSERT(1 + 1 == 3), "panicked at .*\nassertion failed: 1 \\+ 1 == 3\n");
}

TEST(PanicDeathTest, UncaughtExceptionGoesThroughTheHook) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        // A thread's uncaught exception ends the process through terminate.
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      // No location: the hook's own would name this file's terminate handler.
      "panicked on an uncaught exception:\nescaped\n");
}

}  // namespace
}  // namespace vesk
