#include "core/agent/window_retry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/agent/input_budget.h"
#include "core/base/fileops.h"
#include "core/config/agent_config.h"
#include "core/runtime/session.h"
#include "core/session/server_window.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

// A refusal stating a window of `window` tokens.
std::string stating(uint64_t window) {
  return "This model's maximum context length is " + std::to_string(window) + " tokens.";
}

// A session of its own whose learned window is kept in a directory of its own, the
// server having shown a window of `shown` tokens (none for 0).
struct OwnSession {
  explicit OwnSession(uint64_t shown) {
    session.server_window = session::open_learned_window(file, base::real_file_ops(), "");
    if (shown != 0) {
      EXPECT_TRUE(session.server_window->lower(shown));
    }
  }
  // The window stored for the session's later runs.
  uint64_t stored() const {
    return session::open_learned_window(file, base::real_file_ops(), "")->tokens();
  }
  test_support::TempDir dir{"vesk-own-window"};
  const std::filesystem::path file = dir.path() / session::kServerWindowFileName;
  runtime::SessionContext session;
};

class WindowRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.server_window = session::open_learned_window(
        dir_.path() / session::kServerWindowFileName, base::real_file_ops(), "");
  }
  uint64_t window() const { return session_.server_window->tokens(); }
  // The window stored for the session's later runs.
  uint64_t stored() const {
    return session::open_learned_window(dir_.path() / session::kServerWindowFileName,
                                        base::real_file_ops(), "")
        ->tokens();
  }
  // `retry` built a request of `tokens` the server accepted, and builds the next.
  static void accepted_then_building(WindowRetry& retry, uint64_t tokens) {
    retry.building();
    retry.accepted(tokens);
    retry.building();
  }

  test_support::TempDir dir_{"vesk-window-retry"};
  runtime::SessionContext session_;
  config::AgentConfig config_;
};

// A request is sent again within the window known after its refusal, whoever taught it:
// its own refusal, or another request of the run refused meanwhile. A refusal that shows
// nothing smaller than the window the request was built for, and each after
// kWindowRetries lessons, lowers that window by a kWindowStepShare (the budgets the advice
// would name, applied): kept for later runs where the refused request was built within
// it, for this run only where it was over it. At the floor nothing is sent again.
TEST_F(WindowRetryTest, ARequestIsSentAgainWithinASmallerWindowDownToTheFloor) {
  WindowRetry own(session_, config_);
  own.building();
  EXPECT_TRUE(own.again(stating(40'000), 50'000));
  EXPECT_EQ(window(), 40'000u);
  // Over the window it was built for (sent all the same, the server judging), refused
  // showing that same window: a step down, this run's only.
  own.building();
  EXPECT_TRUE(own.again(stating(40'000), 41'000)) << "nothing smaller shown: not sent again";
  EXPECT_EQ(window(), 35'000u);
  EXPECT_EQ(stored(), 40'000u);

  // Built before a sibling's refusal taught a smaller window: sent again within that one,
  // no step below it.
  WindowRetry sibling(session_, config_);
  sibling.building();
  ASSERT_TRUE(session_.server_window->lower(28'000));
  EXPECT_TRUE(sibling.again(stating(28'000), 29'000));
  EXPECT_EQ(window(), 28'000u);

  // Refusals of requests built up to the window in use, each showing a window a little
  // smaller: kWindowRetries lessons, then steps of a kWindowStepShare each, down to the
  // floor, where it ends; kept for the later runs once a request within it is accepted.
  WindowRetry shrinking(session_, config_);
  int sent = 1;
  for (;;) {
    shrinking.building();
    const uint64_t before = window();
    if (!shrinking.again("prompt is too long", before - shrinking.output() - 10)) break;
    ++sent;
    if (sent > kWindowRetries + 1) {
      EXPECT_LE(window(), std::max(before - before / kWindowStepShare, kSmallestScaledWindow));
    }
  }
  EXPECT_EQ(window(), kSmallestScaledWindow);
  EXPECT_EQ(stored(), 28'000u) << "refusals alone were kept with no request accepted within";
  EXPECT_GT(sent, kWindowRetries + 5);
  EXPECT_LE(sent, kWindowRetries + 12);
  shrinking.building();
  shrinking.accepted(5'000);
  EXPECT_EQ(stored(), kSmallestScaledWindow);
}

// A request over the window it was built for, by its input or only by its input and output
// limit together (the server counts the output limit asked for in the window), refused
// showing that same window: the step down is this run's only, and a request the server
// accepts within the step stores nothing.
TEST_F(WindowRetryTest, ARequestOverItsWindowStepsDownForTheRunOnly) {
  for (const bool with_output : {false, true}) {
    SCOPED_TRACE(with_output ? "over with its output limit" : "over by its input");
    OwnSession own(40'000);
    WindowRetry retry(own.session, config_);
    retry.building();
    const uint64_t output = retry.output();
    ASSERT_GE(output, 2u);
    EXPECT_TRUE(retry.again(stating(40'000), with_output ? 40'000 - output / 2 : 41'000));
    EXPECT_EQ(own.session.server_window->tokens(), 35'000u);
    retry.building();
    retry.accepted(20'000);
    EXPECT_EQ(own.session.server_window->tokens(), 35'000u);
    EXPECT_EQ(own.stored(), 40'000u) << "the step from a request over its window was stored";
  }
}

// Past kWindowRetries lessons, a refusal showing a window a step or more below the one the
// request was built for is taken as shown (the floor too: a request built within it is
// still to be tried), not stepped an eighth below it; one showing less than a step
// smaller steps down.
TEST_F(WindowRetryTest, PastTheRetriesAWindowShownAStepSmallerIsTakenAsShown) {
  WindowRetry retry(session_, config_);
  uint64_t stated = 40'000;
  for (int i = 0; i < kWindowRetries; ++i, stated -= 4'000) {
    retry.building();
    ASSERT_TRUE(retry.again(stating(stated), stated + 1'000));
    ASSERT_EQ(window(), stated);
  }
  retry.building();
  EXPECT_TRUE(retry.again(stating(20'000), 21'000));
  EXPECT_EQ(window(), 20'000u) << "stepped below what the server showed";
  retry.building();
  EXPECT_TRUE(retry.again(stating(19'000), 20'000));
  EXPECT_LE(window(), 20'000u - 20'000u / kWindowStepShare);
}

// Evidence that the server takes more raises a learned window, never one that was not
// learned: a larger window it states that the refused request was over too (or as large
// as), and a larger request it accepted. A stated window above the refused request's
// estimate (a server counting otherwise) is no such evidence.
TEST_F(WindowRetryTest, EvidenceOfALargerWindowRaisesIt) {
  WindowRetry retry(session_, config_);
  retry.accepted(20'000);
  EXPECT_EQ(window(), 0u) << "an accepted request taught a window";
  ASSERT_TRUE(session_.server_window->lower(kSmallestScaledWindow));

  retry.building();
  EXPECT_FALSE(retry.again(stating(32'768), 30'000));
  EXPECT_EQ(window(), kSmallestScaledWindow);
  // A refused request exactly as large as the stated window was over it too.
  EXPECT_FALSE(retry.again(stating(24'000), 24'000));
  EXPECT_EQ(window(), 24'000u);
  EXPECT_FALSE(retry.again(stating(32'768), 40'000));
  EXPECT_EQ(window(), 32'768u);

  retry.accepted(20'000);
  EXPECT_EQ(window(), 32'768u);
  retry.accepted(36'000);
  EXPECT_EQ(window(), 36'000u);
  EXPECT_EQ(session::open_learned_window(dir_.path() / session::kServerWindowFileName,
                                         base::real_file_ops(), "")
                ->tokens(),
            36'000u);
}

// A request built again after a refusal is the refused one, as far as the server can
// tell, unless its input or the output limit it asks for is smaller: a window learned at
// the size the request was built for changes neither, one that holds less than the
// request's output limit asked for lowers that limit.
TEST_F(WindowRetryTest, ARequestBuiltAgainAsItWasRefusedIsUnchanged) {
  config_.max_context = 16'384;
  config_.context_reserve_tokens = 4'096;
  config_.max_tokens = 4'096;
  WindowRetry retry(session_, config_);
  retry.building();
  EXPECT_EQ(retry.output(), 4'096u);
  // The floor, stated for a request that with its output limit was over it: nothing of
  // how the server counts, nothing smaller.
  EXPECT_TRUE(retry.again(stating(16'384), 12'500));
  EXPECT_EQ(window(), 16'384u);
  retry.building();
  EXPECT_TRUE(retry.unchanged(12'500));
  EXPECT_TRUE(retry.unchanged(12'600));
  EXPECT_FALSE(retry.unchanged(12'499));

  // A server counting 10% more than the estimate shows a window below the floor, where
  // the answer's share is smaller too.
  runtime::SessionContext fresh;
  fresh.server_window = session::open_learned_window(dir_.path() / "other.json",
                                                     base::real_file_ops(), "");
  WindowRetry counted(fresh, config_);
  counted.building();
  EXPECT_TRUE(counted.again("This model's maximum context length is 16384 tokens. However, you "
                            "requested 17050 tokens (12954 in the messages, 4096 in the "
                            "completion).",
                            11'776));
  EXPECT_EQ(fresh.server_window->tokens(), 14'894u);
  counted.building();
  EXPECT_LT(counted.output(), 4'096u);
  EXPECT_FALSE(counted.unchanged(11'776));
  // The server counts the input and the output limit in one window: a request larger in
  // its input by as much as its output limit is smaller is no smaller to it.
  const uint64_t lowered = 4'096 - counted.output();
  EXPECT_TRUE(counted.unchanged(11'776 + lowered));
  EXPECT_FALSE(counted.unchanged(11'776 + lowered - 1));

  // The window alone, for a request built within it (11,776 tokens and 4,096 asked for
  // the answer): the server counted at least 12,288 for the messages, and the window in
  // the estimate's measure is smaller by as much; the request built again is smaller.
  runtime::SessionContext alone;
  alone.server_window = session::open_learned_window(dir_.path() / "alone.json",
                                                     base::real_file_ops(), "");
  WindowRetry window_only(alone, config_);
  window_only.building();
  EXPECT_TRUE(window_only.again(stating(16'384), 11'776));
  EXPECT_EQ(alone.server_window->tokens(), 15'701u);
  EXPECT_EQ(alone.server_window->shown(), 15'701u);
  window_only.building();
  EXPECT_FALSE(window_only.unchanged(11'776));
}

// A refusal that states no window, of a request built within the window in use
// (max_context, then the one learned), shows the server counting more than the estimate:
// the window that holds as much less is the session's, kept for its later runs once a
// request within it is accepted, and the request is built again within it; each refusal
// of a request built within that one lowers it again. At the floor nothing smaller is
// shown, and the retries end.
TEST_F(WindowRetryTest, AWordlessRefusalWithinTheWindowInUseTeachesTheSession) {
  config_.max_context = 16'384;
  config_.context_reserve_tokens = 4'096;
  config_.max_tokens = 4'096;
  for (const std::string_view wording :
       {"Input is too long for the requested model.", "prompt is too long"}) {
    SCOPED_TRACE(wording);
    test_support::TempDir dir("vesk-wordless-retry");
    const auto file = dir.path() / session::kServerWindowFileName;
    runtime::SessionContext session;
    session.server_window = session::open_learned_window(file, base::real_file_ops(), "");
    WindowRetry retry(session, config_);
    retry.building();
    const auto stored = [&] {
      return session::open_learned_window(file, base::real_file_ops(), "")->tokens();
    };
    ASSERT_TRUE(retry.again(wording, 11'776));
    EXPECT_EQ(session.server_window->tokens(), 15'701u);
    EXPECT_FALSE(retry.refusal_taught_nothing());
    retry.building();
    const uint64_t output = retry.output();
    ASSERT_TRUE(retry.again(wording, 11'286));
    EXPECT_LT(session.server_window->tokens(), 11'286 + output);
    EXPECT_EQ(stored(), 0u) << "kept before a request within it was accepted";
    retry.building();
    retry.accepted(10'000);
    EXPECT_EQ(stored(), session.server_window->tokens());

    session.server_window->lower(kSmallestScaledWindow);
    WindowRetry floor(session, config_);
    floor.building();
    EXPECT_FALSE(floor.again(wording, 5'000));
    EXPECT_EQ(session.server_window->tokens(), kSmallestScaledWindow);
  }
}

// A window taken from a refusal that states none is the run's: its requests keep to it,
// and nothing of it is stored for the session's later runs, nor shown as the server's.
TEST_F(WindowRetryTest, AWindowNoRefusalStatedHoldsForTheRunOnly) {
  WindowRetry retry(session_, config_);
  retry.building();
  EXPECT_TRUE(retry.again("prompt is too long", 30'000));
  EXPECT_EQ(window(), 30'000u);
  EXPECT_EQ(session_.server_window->shown(), 0u);
  EXPECT_EQ(session::open_learned_window(dir_.path() / session::kServerWindowFileName,
                                         base::real_file_ops(), "")
                ->tokens(),
            0u);
  // A window stated later, to a request built before any was known, is stored and
  // stands for the guess below it.
  WindowRetry stated(session_, config_);
  EXPECT_TRUE(stated.again(stating(40'000), 45'000));
  EXPECT_EQ(window(), 40'000u);
  EXPECT_EQ(session_.server_window->shown(), 40'000u);
  // A guess below it again is the run's only.
  WindowRetry guessed(session_, config_);
  EXPECT_TRUE(guessed.again("prompt is too long", 35'000));
  EXPECT_EQ(window(), 35'000u);
  EXPECT_EQ(session::open_learned_window(dir_.path() / session::kServerWindowFileName,
                                         base::real_file_ops(), "")
                ->tokens(),
            40'000u);
}

// Nothing a server did not show is kept for later runs, nor raised by a window stated
// below the floor: a step down from the run's guess is the run's guess too, and a
// refusal stating a window of 1 token leaves the window kept as it was (it was raised
// to the floor and stored, then stepped again, each time).
TEST_F(WindowRetryTest, AStepFromAGuessAndATinyStatedWindowKeepNothing) {
  const auto stored = [&](const std::filesystem::path& file) {
    return session::open_learned_window(file, base::real_file_ops(), "")->tokens();
  };
  config_.max_tokens = 4'096;
  config_.context_reserve_tokens = 4'096;
  WindowRetry guessed(session_, config_);
  guessed.building();
  ASSERT_TRUE(guessed.again("prompt is too long", 5'000));
  ASSERT_EQ(window(), kSmallestServerWindow);
  guessed.building();
  EXPECT_TRUE(guessed.step_down());
  EXPECT_EQ(window(), kSmallestServerWindow - kSmallestServerWindow / kWindowStepShare);
  EXPECT_EQ(session_.server_window->shown(), 0u);
  EXPECT_EQ(stored(dir_.path() / session::kServerWindowFileName), 0u);

  test_support::TempDir dir("vesk-tiny-window");
  runtime::SessionContext session;
  session.server_window = session::open_learned_window(
      dir.path() / session::kServerWindowFileName, base::real_file_ops(), "");
  ASSERT_TRUE(session.server_window->lower(12'000));
  WindowRetry tiny(session, config_);
  tiny.building();
  EXPECT_TRUE(tiny.again(stating(1), 20'000));
  EXPECT_EQ(session.server_window->shown(), 12'000u);
  EXPECT_EQ(stored(dir.path() / session::kServerWindowFileName), 12'000u);
}

// What a run only guessed is never kept for the session's later runs, whatever the server
// accepts after it:
// - with no budget set, a refusal stating no window teaches a guess, and a refusal of a
//   request built within that guess (the server counting more than it) lowers the guess;
// - a summary request's wordless refusal, even within a window the server showed, lowers
//   the run's window only; one stating a window and a count that shows the server counting
//   more keeps the stated window, not the smaller one its count shows;
// - a wordless refusal, within the window `max_context` sets, of a request no larger than
//   one the server accepted in the run was not about its size (a flaky proxy): the run's
//   only.
TEST_F(WindowRetryTest, WhatARunGuessedOrASummaryShowedBeyondItsWordsIsNotKept) {
  const auto stored = [&](const std::filesystem::path& file) {
    return session::open_learned_window(file, base::real_file_ops(), "")->tokens();
  };
  const std::filesystem::path file = dir_.path() / session::kServerWindowFileName;
  config_.max_context = 0;
  config_.max_tokens = 4'096;
  config_.context_reserve_tokens = 4'096;
  WindowRetry guessed(session_, config_);
  guessed.building();
  ASSERT_TRUE(guessed.again("Input is too long for the requested model.", 20'000));
  ASSERT_EQ(window(), 20'000u);
  guessed.building();
  const uint64_t output = guessed.output();
  ASSERT_TRUE(guessed.again("Input is too long for the requested model.", 20'000 - output - 200));
  EXPECT_LT(window(), 20'000u - 200);
  guessed.building();
  guessed.accepted(12'000);
  EXPECT_EQ(session_.server_window->shown(), 0u);
  EXPECT_EQ(stored(file), 0u) << "a window taught within the run's guess was kept";

  const config::AgentConfig summary_settings = config_;
  for (const bool stated : {false, true}) {
    SCOPED_TRACE(stated ? "stated" : "wordless");
    OwnSession own(32'768);
    runtime::SessionContext& session = own.session;
    WindowRetry summary(session, summary_settings, true);
    summary.building();
    const uint64_t asked = summary.output();
    const std::string refusal =
        stated ? fmt::format(
                     "This model's maximum context length is 24000 tokens. However, you "
                     "requested {} tokens ({} in the messages, {} in the completion).",
                     36'000 + asked, 36'000, asked)
               : std::string("prompt is too long");
    ASSERT_TRUE(summary.again(refusal, 24'000));
    EXPECT_LT(session.server_window->tokens(), stated ? 24'000u : 32'768u);
    summary.building();
    summary.accepted(10'000);
    EXPECT_EQ(own.stored(), stated ? 24'000u : 32'768u);
  }

  test_support::TempDir flaky_dir("vesk-flaky-retry");
  const std::filesystem::path flaky_file = flaky_dir.path() / session::kServerWindowFileName;
  runtime::SessionContext flaky;
  flaky.server_window = session::open_learned_window(flaky_file, base::real_file_ops(), "");
  config::AgentConfig set = config_;
  set.max_context = 16'384;
  WindowRetry request(flaky, set);
  accepted_then_building(request, 11'500);
  ASSERT_TRUE(request.again("Input is too long for the requested model.", 11'000));
  EXPECT_LT(flaky.server_window->tokens(), 16'384u);
  request.building();
  request.accepted(9'000);
  EXPECT_EQ(stored(flaky_file), 0u) << "a refusal of a request the server took before was kept";
}

// A window stated below a request the server accepted in this run is no window: a number
// cut inside ("... context length is 327", where the cut is not marked) or wrong. The
// refusal teaches what one stating no window does, a window no smaller than what the
// server accepted, not the floor, and nothing is stored. One stated at or above what was
// accepted is taken as it is.
TEST_F(WindowRetryTest, AWindowStatedBelowAnAcceptedRequestTeachesNoNumber) {
  config_.max_context = 32'768;
  config_.max_tokens = 4'096;
  config_.context_reserve_tokens = 4'096;
  WindowRetry retry(session_, config_);
  accepted_then_building(retry, 18'000);
  EXPECT_TRUE(retry.again("This model's maximum context length is 327\", tokens", 26'000));
  EXPECT_TRUE(retry.refusal_taught_nothing());
  EXPECT_EQ(window(), 26'000u);
  EXPECT_GE(server_window_input_budget(config_, window()), 18'000u);
  EXPECT_EQ(session_.server_window->shown(), 0u);

  retry.building();
  EXPECT_TRUE(retry.again(stating(20'000), 22'000));
  EXPECT_EQ(window(), 20'000u);
  EXPECT_EQ(session_.server_window->shown(), 20'000u);
}

}  // namespace
}  // namespace vesk::agent
