// Building a request body runs before every model request and every token
// estimate, on conversations of hundreds of messages. The body is written straight
// from the stored messages; the comparison builds the projected values first and
// writes them, as a plain JSON-tree implementation would.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/llm/estimate.h"
#include "core/llm/projection.h"
#include "core/session/messages.h"

namespace {

using nlohmann::json;

// `turns` rounds of an assistant message with a thinking, a text and two tool
// calls, then the user message with their results.
std::vector<json> conversation(int turns) {
  std::vector<json> out;
  out.push_back(vesk::session::user_prompt_message(std::string(2000, 'p')));
  for (int i = 0; i < turns; ++i) {
    const std::string a = "call-a-" + std::to_string(i), b = "call-b-" + std::to_string(i);
    std::vector<json> uses;
    uses.push_back(vesk::session::tool_use_block(a, json{{"path", "src/file.cc"}}, "Read"));
    uses.push_back(vesk::session::tool_use_block(b, json{{"command", "make -j4"}}, "Bash"));
    out.push_back(vesk::session::assistant_message(std::string(400, 't'), std::string(300, 'x'),
                                                   std::move(uses)));
    vesk::session::ToolResult results[2];
    results[0].tool_use_id = a;
    results[0].content = std::string(4000, 'r');
    results[1].tool_use_id = b;
    results[1].content = std::string(1000, 'o');
    out.push_back(vesk::session::build_tool_results_message(results));
  }
  return out;
}

void BM_BuildBody(benchmark::State& state) {
  const std::vector<json> messages = conversation(static_cast<int>(state.range(0)));
  const vesk::llm::ProviderRequestOptions options;
  const vesk::llm::ExtraBody extra;
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = vesk::llm::build_chat_request_body("m", messages, {}, "system", 1000, options,
                                                   nullptr, extra);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildBody)->Arg(100)->Arg(500);

void BM_Estimate(benchmark::State& state) {
  const std::vector<json> messages = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tokens = vesk::llm::estimate_request_tokens(messages, "system", {});
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_Estimate)->Arg(500);

}  // namespace
