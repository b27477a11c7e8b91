/*
 * Drives a ScriptedServer with a real httplib client over loopback and checks both ends: what the
 * client receives and what the server recorded. Each test queues its replies first and then sends
 * requests, which use them up in that order; a fallback, where one is set, answers after the queue
 * is empty. Tests that must act while a response is still open use a second thread, share the
 * received bytes under a mutex and join before the final checks.
 */
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/wait_bound.h"

namespace vesk::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Keep-alive lets one client send several requests over one connection, which the remote_port
// comparison below relies on. The 30 s read timeout is far above the 150 ms pauses scripted here,
// so a slow reply does not count as a broken one.
httplib::Client client_for(const ScriptedServer& server) {
  httplib::Client c("127.0.0.1", server.port());
  c.set_keep_alive(true);
  c.set_read_timeout(30, 0);
  return c;
}

TEST(ScriptedServer, AnswersInScriptOrderAndRecordsRequests) {
  ScriptedServer server;
  server.reply(Reply::error(503, "busy").header("retry-after", "7"))
      .reply(Reply::json(200, R"({"ok":true})"));
  auto c = client_for(server);

  httplib::Headers h = {{"Authorization", "Bearer k1"}, {"X-Extra", "a"}};
  auto r1 = c.Post("/v1/chat/completions", h, R"({"model":"m1"})", "application/json");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 503);
  EXPECT_EQ(r1->body, "busy");
  EXPECT_EQ(r1->get_header_value("retry-after"), "7");

  auto r2 = c.Post("/v1/chat/completions", h, R"({"model":"m2"})", "application/json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, R"({"ok":true})");
  EXPECT_EQ(r2->get_header_value("Content-Type"), "application/json");

  // Script exhausted.
  auto r3 = c.Post("/x", "", "text/plain");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 500);
  // The number in the message is the zero-based index of the request, so the third request is
  // "request 2", as in server.request(2).
  EXPECT_EQ(r3->body, "scripted server: no reply left for request 2");

  // A request that found no scripted reply is recorded like the others, hence 3 and not 2.
  ASSERT_EQ(server.request_count(), 3u);
  const RecordedRequest first = server.request(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/v1/chat/completions");
  // Sent as "Authorization" and found by its lower-case name.
  EXPECT_EQ(first.header("authorization"), "Bearer k1");
  EXPECT_EQ(first.header("x-extra"), "a");
  EXPECT_EQ(first.header("remote_addr"), std::nullopt);  // httplib's pseudo headers are dropped
  EXPECT_EQ(first.body_json()["model"], "m1");
  EXPECT_EQ(server.request(1).body_json()["model"], "m2");
  EXPECT_TRUE(server.request(2).body_json().is_discarded());
  // One keep-alive connection for all three.
  EXPECT_EQ(server.request(0).remote_port, server.request(2).remote_port);
  EXPECT_EQ(server.pending_replies(), 0u);
}

TEST(ScriptedServer, StreamsTheChatCompletionsEventFormat) {
  ScriptedServer server;
  server.reply(Reply::sse()
                   .reasoning("hm")
                   .text("Hi")
                   .tool_call(1, "call_1", "Read", R"({"path":)")
                   .tool_call(1, "", "", R"("a"})")
                   .error_event("oops")
                   .finish("tool_calls")
                   .usage(12, 3, 4)
                   .done());
  auto c = client_for(server);
  auto r = c.Post("/chat/completions", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");

  std::vector<nlohmann::json> events;
  std::string body = r->body;
  ASSERT_TRUE(body.ends_with("data: [DONE]\n\n"));
  // The end marker is not JSON and would make parse() throw in the loop below, so it is cut off
  // first.
  body.resize(body.size() - std::string("data: [DONE]\n\n").size());
  size_t pos = 0;
  // Each event is "data: " (6 characters), its JSON and a blank line. For "data: {}\n\n" at pos 0,
  // end is 8, the JSON starts at 6 and the next event at 10.
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = body.substr(pos, end - pos);
    ASSERT_TRUE(line.starts_with("data: ")) << line;
    events.push_back(nlohmann::json::parse(line.substr(6)));
    pos = end + 2;
  }
  // One event for each builder call from reasoning() to usage(), the two tool_call() calls
  // included; done() gave the marker removed above.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0]["choices"][0]["delta"]["reasoning_content"], "hm");
  EXPECT_EQ(events[1]["choices"][0]["delta"]["content"], "Hi");
  const auto& call = events[2]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["index"], 1);
  EXPECT_EQ(call["id"], "call_1");
  EXPECT_EQ(call["function"]["name"], "Read");
  EXPECT_EQ(call["function"]["arguments"], R"({"path":)");
  // Both fragments carry index 1, which ties them to one call; joined, their arguments read
  // {"path":"a"}.
  const auto& more = events[3]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_FALSE(more.contains("id"));
  EXPECT_FALSE(more["function"].contains("name"));
  EXPECT_EQ(events[4]["error"]["message"], "oops");
  EXPECT_EQ(events[5]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(events[6]["usage"]["prompt_tokens"], 12);
  EXPECT_EQ(events[6]["usage"]["completion_tokens"], 3);
  EXPECT_EQ(events[6]["usage"]["prompt_tokens_details"]["cached_tokens"], 4);
}

TEST(ScriptedServer, DelaysPausesAndChunkBoundaries) {
  ScriptedServer server;
  server.reply(Reply::sse().delay(milliseconds(150)).raw("a").pause(milliseconds(150)).raw("b"));
  auto c = client_for(server);
  std::vector<std::pair<std::string, steady_clock::time_point>> chunks;
  const auto start = steady_clock::now();
  auto r = c.Get("/chat/completions", [&](const char* data, size_t n) {
    chunks.emplace_back(std::string(data, n), steady_clock::now());
    return true;
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first, "a");
  EXPECT_EQ(chunks[1].first, "b");
  // The clock starts before the request is sent, so the client can't measure less than the
  // server's delay.
  EXPECT_GE(chunks[0].second - start, milliseconds(150));
  // Less than the scripted 150 ms, because a late arrival of "a" shortens the gap the client sees;
  // 50 ms are left for that.
  EXPECT_GE(chunks[1].second - chunks[0].second, milliseconds(100));
}

TEST(ScriptedServer, GateHoldsTheBodyUntilOpened) {
  ScriptedServer server;
  auto gate = std::make_shared<Gate>();
  server.reply(Reply::sse().raw("a").wait_for(gate).raw("b"));
  std::mutex mu;
  std::string got;
  std::thread reader([&] {
    auto c = client_for(server);
    auto r = c.Get("/chat/completions", [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      got.append(data, n);
      return true;
    });
    EXPECT_TRUE(r);
  });
  // Once the client has what came before the gate (waited for far beyond any delay of a
  // loaded machine), the rest is held.
  ASSERT_TRUE(gate->wait_reached(test_support::kWaitBound));
  // The gate being reached says only how far the server got; "a" may still be on its way to the
  // client, so its arrival is polled for.
  for (auto end = steady_clock::now() + test_support::kWaitBound; steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(1))) {
    // The lock ends with the loop body, before the 1 ms sleep, so the reader can append between
    // two looks.
    std::lock_guard lock(mu);
    if (!got.empty()) break;
  }
  std::this_thread::sleep_for(milliseconds(100));  // room for a "b" that was not held
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, "a");
  }
  // Must come before the join: the reader returns only after the body has ended, and the gate
  // holds that back.
  gate->open();
  reader.join();
  // No lock needed, since the thread that wrote to it has been joined.
  EXPECT_EQ(got, "ab");
}

TEST(ScriptedServer, CutAndHeldBodiesNeverEndProperly) {
  ScriptedServer server;
  server.reply(Reply::sse().text("partial").cut())
      .reply(Reply::status(200, "0123456789").cut())
      .reply(Reply::sse().text("waiting").hang());
  {
    auto c = client_for(server);
    auto r = c.Post("/chat/completions", "{}", "application/json");
    EXPECT_FALSE(r);  // chunked body without its last chunk
  }
  {
    auto c = client_for(server);
    auto r = c.Post("/chat/completions", "{}", "application/json");
    EXPECT_FALSE(r);  // fewer bytes than Content-Length announced
  }
  // A held body keeps the client waiting until the server stops: stopped 200 ms after
  // the client has what came before the hold.
  std::mutex mu;
  std::string got;
  // Runs on its own thread because the Get below blocks until the server stops. If "waiting" never
  // arrives, the loop ends at the bound and the server is stopped all the same.
  std::thread stopper([&] {
    for (auto end = steady_clock::now() + test_support::kWaitBound; steady_clock::now() < end;
         std::this_thread::sleep_for(milliseconds(1))) {
      std::lock_guard lock(mu);
      if (got.find("waiting") != std::string::npos) break;
    }
    std::this_thread::sleep_for(milliseconds(200));
    server.stop();
  });
  auto c = client_for(server);
  const auto start = steady_clock::now();
  auto r = c.Get("/chat/completions", [&](const char* data, size_t n) {
    std::lock_guard lock(mu);
    got.append(data, n);
    return true;
  });
  stopper.join();
  EXPECT_FALSE(r);
  EXPECT_NE(got.find("waiting"), std::string::npos);
  // The 200 ms sleep begins only after "waiting" has arrived, which is after start, so a shorter
  // time would mean the body ended before the stop.
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
}

TEST(ScriptedServer, FallbackAnswersAfterTheScript) {
  ScriptedServer server;
  server.reply(Reply::answer("first"));
  int calls = 0;
  // The first request carries "x" but must get "first"; only the second reaches this function, so
  // calls ends at 1.
  server.set_fallback([&](const RecordedRequest& req) {
    ++calls;
    return Reply::answer(req.body_json()["q"].get<std::string>());
  });
  auto c = client_for(server);
  auto r1 = c.Post("/chat/completions", R"({"q":"x"})", "application/json");
  auto r2 = c.Post("/chat/completions", R"({"q":"echo"})", "application/json");
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(r1->body.find(R"("content":"first")"), std::string::npos);
  EXPECT_NE(r2->body.find(R"("content":"echo")"), std::string::npos);
  EXPECT_NE(r2->body.find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vesk::testing
