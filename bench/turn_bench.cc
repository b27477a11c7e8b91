// The turn engine's own cost per tool round trip: a turn whose model asks for one
// read-only tool call and then answers, against a scripted server on 127.0.0.1 that
// replies at once. The figure covers two requests, the stream consumption, the batch
// and the journal appends; target: under 5 ms of engine overhead per round trip.

#include <benchmark/benchmark.h>

#include "core/agent/turn.h"
#include "core/agent/turn_services.h"
#include "core/llm/provider.h"
#include "core/runtime/session_init.h"
#include "core/sse/openai_provider.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vesk;

void BM_ToolRoundTrip(benchmark::State& state) {
  testing::ScriptedServer server;
  bool ask_tool = true;
  server.set_fallback([&](const testing::RecordedRequest&) {
    ask_tool = !ask_tool;
    if (!ask_tool) {
      return testing::Reply::sse()
          .tool_call(0, "c1", "Glob", R"({"pattern":"*.none"})")
          .finish("tool_calls")
          .usage(10, 1)
          .done();
    }
    return testing::Reply::sse().text("done").finish("stop").usage(10, 1).done();
  });
  test_support::TempDir home("vesk-turn-bench");
  config::AgentConfig config;
  config.model = "m";
  config.api_key = "k";
  config.base_url = server.base_url();
  config.log_events = true;
  runtime::SessionInitOptions o;
  o.config = config;
  o.home = home.path();
  o.cwd = home.path();
  o.session_id = "bench";
  o.origin_session_id = "bench";
  o.endpoint = server.chat_url();
  o.session_layout = session::SessionLayout::Home;
  auto settings = llm::provider_settings_from_config(config);
  settings.proxies = llm::ProxySettings{};
  o.provider = std::make_shared<sse::OpenAiCompatibleProvider>(std::move(settings));
  auto started = runtime::init_session(std::move(o));
  if (!started) {
    state.SkipWithError(started.error().full().c_str());
    return;
  }
  agent::SessionTurnServices services;
  for (auto _ : state) {
    auto ctx = agent::derive_child_context(started->context, llm::ResolvedModel{"m", "m", "m", {}});
    auto r = agent::run_turn_loop(*ctx, "go", nullptr, services);
    if (!r) state.SkipWithError(r.error().full().c_str());
  }
}
BENCHMARK(BM_ToolRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
