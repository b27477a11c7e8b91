// Runs the built program against a scripted server that refuses a request and then
// stalls inside the refusal's body: the turn is held neither by the stall nor past one
// Ctrl+C, and the error says what happened.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using testing::Reply;

// The first 30 bytes of a refusal whose body announces more.
constexpr std::string_view kBodyStart = R"({"error":{"message":"bad reque)";

class RefusalBodyTest : public test_support::CompactionSessionTest {};

// With the idle bound at one second, a refusal's body that stalls after 30 bytes ends
// the run at that bound, naming the status, what came, and the stall.
TEST_F(RefusalBodyTest, AStalledRefusalBodyEndsAtTheIdleBound) {
  ASSERT_EQ(kBodyStart.size(), 30u);
  settings("[generation]\nllm_idle_timeout = 1\n");
  server_.reply(Reply::error(400, std::string(kBodyStart)).hang());
  const auto r = vesk({"hello"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(fmt::format("HTTP 400: {} (the response body was cut short after 30 "
                                   "bytes: it stalled, nothing more came for 1 seconds)\n",
                                   kBodyStart)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("timeout"), std::string::npos) << r.err;
  EXPECT_EQ(server_.request_count(), 1u);
}

// One Ctrl+C while the refusal's body stalls ends the run as interrupted, long before
// the idle bound (an hour here) would.
TEST_F(RefusalBodyTest, OneCtrlCEndsAStalledRefusalBody) {
  settings("[generation]\nllm_idle_timeout = 3600\n");
  auto gate = std::make_shared<testing::Gate>();
  // The first part of the body is more than the connection's buffers hold (a few MiB
  // each way), so the server gets to the hold only once the program reads the body.
  server_.reply(Reply::error(400, std::string(size_t{64} << 20, 'x')).wait_for(gate).hang());
  test_support::SpawnedProgram program(argv({"hello"}), env(), project_.path(), home_.path());
  ASSERT_TRUE(gate->wait_reached(test_support::kWaitBound));
  ::kill(program.pid(), SIGINT);
  EXPECT_EQ(program.wait(), 130) << program.err();
  EXPECT_EQ(program.err().find("HTTP 400"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace vesk
