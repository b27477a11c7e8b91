/*
 * Feeds signals with made-up times to SignalEcho::repeats_at and checks which of them count as
 * copies. The table gives each case a fresh SignalEcho, so no record carries over from one case to
 * the next, while the second test keeps one object through four calls to show what a copy does to
 * the span. No signal is raised and no clock is read.
 */
#include "core/base/signal_echo.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>

namespace vesk::base {
namespace {

struct Copy {
  int sig;
  int code;
  pid_t sender;
  // Only the low 32 bits of this are stored, so 2^32 - 2 and 2^32 + 5 still read as 7 ms apart.
  uint64_t at_ms;
};

struct Case {
  const char* name;
  Copy first;
  Copy second;
  // Expected answer for `second`; `first` must be refused as a copy in every case, since nothing
  // precedes it.
  bool one_send;
};

constexpr uint64_t kT = 5'000'000;
constexpr uint64_t kSpan = static_cast<uint64_t>(kOneSendSpan.count());

const Case kCases[] = {
    {"a sender's copy to the program and to its group", {SIGINT, SI_USER, 700, kT},
     {SIGINT, SI_USER, 700, kT + 1}, true},
    {"the same sender past the span", {SIGINT, SI_USER, 700, kT},
     {SIGINT, SI_USER, 700, kT + kSpan}, false},
    {"another sender", {SIGINT, SI_USER, 700, kT}, {SIGINT, SI_USER, 701, kT}, false},
    {"another signal", {SIGINT, SI_USER, 700, kT}, {SIGTERM, SI_USER, 700, kT}, false},
    {"two presses on a terminal", {SIGINT, SI_KERNEL, 0, kT}, {SIGINT, SI_KERNEL, 0, kT}, false},
    {"a press after a send", {SIGINT, SI_USER, 0, kT}, {SIGINT, SI_KERNEL, 0, kT}, false},
    {"a queued signal", {SIGINT, SI_QUEUE, 700, kT}, {SIGINT, SI_QUEUE, 700, kT}, false},
    {"from outside the namespace, then passed on by its first process",
     {SIGINT, SI_USER, 0, kT}, {SIGINT, SI_USER, 1, kT + 3}, true},
    {"across the wrap of the clock's lower half", {SIGINT, SI_USER, 700, (1ULL << 32) - 2},
     {SIGINT, SI_USER, 700, (1ULL << 32) + 5}, true},
    {"the largest process number", {SIGINT, SI_USER, 4194304, kT},
     {SIGINT, SI_USER, 4194304, kT}, true},
};

TEST(SignalEchoTest, TellsACopyOfOneSendFromANewSignal) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SignalEcho echo;
    EXPECT_FALSE(echo.repeats_at(c.first.sig, c.first.code, c.first.sender, c.first.at_ms));
    EXPECT_EQ(echo.repeats_at(c.second.sig, c.second.code, c.second.sender, c.second.at_ms),
              c.one_send);
  }
}

// The span runs from the first copy: a sender that keeps sending is heard again.
TEST(SignalEchoTest, TheSpanRunsFromTheFirstCopy) {
  SignalEcho echo;
  EXPECT_FALSE(echo.repeats_at(SIGINT, SI_USER, 700, kT));
  EXPECT_TRUE(echo.repeats_at(SIGINT, SI_USER, 700, kT + kSpan - 1));
  // The copy at +99 left the record at kT, so +101 is past the span and becomes the new record,
  // which makes +102 a copy only 1 ms old.
  EXPECT_FALSE(echo.repeats_at(SIGINT, SI_USER, 700, kT + kSpan + 1));
  EXPECT_TRUE(echo.repeats_at(SIGINT, SI_USER, 700, kT + kSpan + 2));
}

}  // namespace
}  // namespace vesk::base
