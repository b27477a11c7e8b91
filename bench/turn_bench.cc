// The engine's whole-process cost of a tool round trip: the built `vesk` program runs
// one turn against a scripted server on 127.0.0.1 that answers at once, and the CPU
// time of the child process (user + system, all its threads: opener, SSE reader,
// tools, event writer) is read with wait4. A round trip is one model request that asks
// for a read-only tool call, the call and the journal appends.
//
// Per round trip at N messages: a session holding N messages runs a turn of R round
// trips and a turn of none (one request that ends the turn at once); the difference
// over R is the cost of one round trip, start-up and shutdown cancelled out. Targets:
// at most 3 ms at 10 messages, 5 ms at 1,000 and 20 ms at 10,000.
//
// The long turn: a fresh session runs one turn of 500 round trips; its cost beyond
// the one-request turn should stay within twice 500 round trips at 10 messages (the
// conversation grows to about 1,000 messages on the way).
//
// The time reported for each iteration is the CPU time per round trip; the counters
// give its median over the iterations in milliseconds. The long turn and the short
// ones are measured in alternating pairs, and their median ratio reported with the long
// turn's peak memory (the program's own, see run_program.h).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json_writer.h"
#include "core/session/messages.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the program with `args` and `env` in `cwd` (stdin and stdout on /dev/null, stderr
// into `err`) and returns its status, CPU time and peak resident memory.
test_support::ChildEnd run_measured(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const fs::path& cwd, const fs::path& err) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), test_support::vesk_binary());
  const test_support::ChildArgs child(test_support::measured_argv(argv), env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, report[1], test_support::kReportFd);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, child.argv()[0], &actions, test_support::SpawnAttributes().get(),
                             child.argv(), child.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  if (rc != 0) {
    ::close(report[0]);
    return {};
  }
  return test_support::wait_measured(pid, report[0]);
}

// A scripted model: each turn asks for `round_trips` Glob calls (each for another
// pattern that matches nothing), then ends.
class ScriptedModel {
 public:
  ScriptedModel() {
    server_.set_fallback([this](const testing::RecordedRequest&) {
      if (remaining_.fetch_sub(1) > 0) {
        // Each call differs, so the storm breaker never takes them for a loop.
        const int n = ++calls_;
        return testing::Reply::sse()
            .tool_call(0, "c" + std::to_string(n), "Glob",
                       R"({"pattern":"*.none)" + std::to_string(n) + R"("})")
            .finish("tool_calls")
            .usage(10, 1)
            .done();
      }
      return testing::Reply::sse().text("done").finish("stop").usage(10, 1).done();
    });
  }
  void start_turn(int round_trips) { remaining_ = round_trips; }
  std::string base_url() const { return server_.base_url(); }

 private:
  testing::ScriptedServer server_;
  std::atomic<int> remaining_{0};
  std::atomic<int> calls_{0};
};

// A home with one named session whose conversation holds `messages` messages of about
// 210 bytes each (a prompt, then Read calls with their results; with 0 the two messages
// of the run that made it), kept as a template that every measured run starts from.
class BenchSession {
 public:
  BenchSession(ScriptedModel& model, size_t messages) : model_(model) {
    std::ofstream(home_.path() / ".veskrc") << "[generation]\nmax_turns = 1000\n";
    model_.start_turn(0);
    run_measured({"--session", "bench", "start"}, env(), project(), err_path());
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      if (e.path().filename() == "conversation.jsonl") dir_ = e.path().parent_path();
    }
    if (dir_.empty()) return;
    template_ = home_.path() / "template";
    if (messages == 0) {
      fs::copy(dir_, template_, fs::copy_options::recursive);
      return;
    }
    std::string lines;
    lines += json::dump(session::user_prompt_message("look at the sources")) + "\n";
    for (size_t i = 1; i + 1 < messages; i += 2) {
      const std::string id = "read_" + std::to_string(i);
      std::vector<Json> uses;
      uses.push_back(session::tool_use_block(id, Json{{"path", "src/file.cc"}}, "Read"));
      lines += json::dump(session::assistant_message("", "Reading the next file.", std::move(uses)));
      lines += "\n";
      session::ToolResult result;
      result.tool_use_id = id;
      result.content = std::string(120, 'r');
      lines += json::dump(session::build_tool_results_message(std::span(&result, 1))) + "\n";
    }
    // The template replaces what the start-up run wrote.
    std::ofstream(dir_ / "conversation.jsonl", std::ios::trunc) << lines;
    fs::copy(dir_, template_, fs::copy_options::recursive);
  }

  // One turn of `round_trips` round trips on a fresh copy of the template.
  test_support::ChildEnd turn(int round_trips) {
    if (!template_.empty()) {
      fs::remove_all(dir_);
      fs::copy(template_, dir_, fs::copy_options::recursive);
    }
    model_.start_turn(round_trips);
    auto end = run_measured({"--session", "bench", "go"}, env(), project(), err_path());
    last_peak_kib_ = end.max_rss_kib;
    return end;
  }

  // The peak memory of the last turn.
  long last_peak_kib() const { return last_peak_kib_; }

  // Where the last run's standard error went.
  fs::path err_path() const { return home_.path() / "stderr.txt"; }
  // The project the program works in: an empty directory, so the tool's own work is
  // next to nothing.
  fs::path project() const {
    const fs::path dir = home_.path() / "project";
    fs::create_directories(dir);
    return dir;
  }

 private:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"VESK_HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "k"},
            {"DEEPSEEK_BASE_URL", model_.base_url()}};
  }

  ScriptedModel& model_;
  test_support::TempDir home_{"vesk-turn-bench"};
  fs::path dir_;
  fs::path template_;
  long last_peak_kib_ = 0;
};

// The CPU time of one round trip in `session`: a turn of `round_trips` and a turn of
// none, in the order `trips_first` says, the difference over `round_trips`. Empty when
// a run failed (the state is told why).
std::optional<double> per_round_trip(benchmark::State& state, BenchSession& session,
                                     int round_trips, bool trips_first) {
  const test_support::ChildEnd first = session.turn(trips_first ? round_trips : 0);
  const test_support::ChildEnd second = session.turn(trips_first ? 0 : round_trips);
  if (first.status != 0 || second.status != 0) {
    std::ifstream err(session.err_path());
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    state.SkipWithError(("vesk did not end its turn with status 0: " + text).c_str());
    return std::nullopt;
  }
  const auto& trips = trips_first ? first : second;
  const auto& base = trips_first ? second : first;
  return (trips.cpu_seconds - base.cpu_seconds) / round_trips;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Arg 0: messages in the session; arg 1: round trips of the measured turn. The two
// turns of a pair alternate which runs first.
void BM_ToolRoundTrip(benchmark::State& state) {
  ScriptedModel model;
  BenchSession session(model, static_cast<size_t>(state.range(0)));
  const int round_trips = static_cast<int>(state.range(1));
  std::vector<double> per_trip_ms;
  for (auto _ : state) {
    const auto per_trip = per_round_trip(state, session, round_trips, per_trip_ms.size() % 2 == 1);
    if (!per_trip) return;
    state.SetIterationTime(*per_trip);
    per_trip_ms.push_back(*per_trip * 1000);
  }
  // The median of the iterations: one run slowed by the machine does not decide.
  state.counters["cpu_ms_per_round_trip"] = median(per_trip_ms);
}
BENCHMARK(BM_ToolRoundTrip)
    ->Args({10, 40})
    ->Args({1000, 40})
    ->Args({10000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A turn of 500 round trips from a fresh session against turns of 40 at 10 messages,
// measured in alternating pairs (which goes first changes every time): the median
// ratio of the per-round-trip costs, with the peak memory of the long turn.
void BM_LongTurnAgainstShort(benchmark::State& state) {
  ScriptedModel long_model, short_model;
  BenchSession long_session(long_model, 0), short_session(short_model, 10);
  std::vector<double> long_ms, short_ms, ratios;
  long peak_kib = 0;
  for (auto _ : state) {
    const bool long_first = ratios.size() % 2 == 0;
    std::optional<double> long_trip, short_trip;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == long_first) {
        long_trip = per_round_trip(state, long_session, 500, true);
        peak_kib = std::max(peak_kib, long_session.last_peak_kib());
      } else {
        short_trip = per_round_trip(state, short_session, 40, true);
      }
    }
    if (!long_trip || !short_trip) return;
    state.SetIterationTime(*long_trip);
    long_ms.push_back(*long_trip * 1000);
    short_ms.push_back(*short_trip * 1000);
    ratios.push_back(*long_trip / *short_trip);
  }
  state.counters["long_ms"] = median(long_ms);
  state.counters["short_ms"] = median(short_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_LongTurnAgainstShort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
