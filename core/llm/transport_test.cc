/*
 * Exercises the HTTP client over real connections to scripted servers. Most tests queue the
 * replies first, post through a client built without proxies, then check the response, the body
 * pieces or the error, and where needed what the server recorded. Between them they cover
 * streaming, cut-off bodies, cancelling, time-outs, connection reuse, parallel use, redirects and
 * the choice of proxy.
 */
#include "core/llm/transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/results.h"
#include "tests/support/scripted_server.h"

namespace vesk::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Reply;
using testing::ScriptedServer;

// Passes empty proxy settings so that the proxy variables of the machine running the tests have no
// effect.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto c = HttpClient::create(std::move(options), ProxySettings{});
  EXPECT_TRUE(c) << c.error().full();
  return test_support::value_of(std::move(c));
}

// Reads the whole body through next_chunk, returning the pieces.
std::vector<std::string> drain(ResponseBody& body, const CancelToken& cancel = CancelToken()) {
  std::vector<std::string> pieces;
  for (;;) {
    auto c = body.next_chunk(cancel);
    EXPECT_TRUE(c) << c.error().full();
    // Stops at a failure as well as at the end; the expectation above has then already recorded
    // the failure.
    if (!c || !*c) break;
    // No idle time is given, so an empty piece would be wrong here.
    EXPECT_FALSE((*c)->empty());
    pieces.push_back(std::move(**c));
  }
  return pieces;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

TEST(ResponseBody, StreamsChunksAsTheyArrive) {
  ScriptedServer server;
  // The gate holds the rest of the body back, so what is read before it opens
  // shows that pieces are handed out as they arrive, however slow the reader.
  auto gate = std::make_shared<testing::Gate>();
  server.reply(Reply::sse()
                   .text("one")
                   .wait_for(gate)
                   .text("two")
                   .finish("stop")
                   .done()
                   .header("x-request-id", "abc"));
  auto client = make_client();
  HttpRequest req{server.chat_url(), {}, std::make_shared<const std::string>("{}")};
  auto resp = client->post(req, CancelToken());
  ASSERT_TRUE(resp) << resp.error().full();
  EXPECT_EQ(resp->status, 200);
  // Asked for in another letter case than the server sent, which checks that the lookup ignores
  // case.
  EXPECT_EQ(resp->header("X-Request-ID"), "abc");
  EXPECT_EQ(resp->header("content-type"), "text/event-stream");
  std::string all;
  // One event may arrive split over several pieces, so they are gathered until the text is
  // complete.
  while (all.find(R"("content":"one")") == std::string::npos) {
    auto piece = resp->body.next_chunk(CancelToken());
    ASSERT_TRUE(piece) << piece.error().full();
    ASSERT_TRUE(*piece) << "the body ended early: " << all;
    all += **piece;
  }
  // The gate is still closed, so the server cannot have sent this part yet.
  EXPECT_EQ(all.find("two"), std::string::npos) << all;
  gate->open();
  all += join(drain(resp->body));
  EXPECT_TRUE(all.starts_with("data: {")) << all;
  EXPECT_NE(all.find(R"("content":"two")"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n")) << all;
  // Ended for good.
  auto after = resp->body.next_chunk(CancelToken());
  ASSERT_TRUE(after);
  // drain has already seen the end; a further call must report it again and not fail or wait.
  EXPECT_FALSE(*after);
}

TEST(ResponseBody, CutOffBodyFailsOnceThenEnds) {
  ScriptedServer server;
  server.reply(Reply::sse().text("partial").cut());
  auto client = make_client();
  auto resp = client->post({server.chat_url(), {}, nullptr}, CancelToken());
  ASSERT_TRUE(resp);
  std::string got;
  std::optional<Error> failure;
  // Goes on after the failure in order to reach the end of the body. The limit of ten keeps a body
  // that never ends from looping for ever.
  for (int i = 0; i < 10; ++i) {
    auto c = resp->body.next_chunk(CancelToken());
    if (!c) {
      failure = c.error();
      continue;
    }
    if (!*c) break;
    got += **c;
  }
  // What arrived before the cut must still be delivered, ahead of the error.
  EXPECT_NE(got.find("partial"), std::string::npos);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->message().starts_with("error reading response body: "))
      << failure->message();
}

TEST(ResponseBody, CancelWakesAWaitingRead) {
  ScriptedServer server;
  server.reply(Reply::sse().text("first").hang());
  auto client = make_client();
  CancelToken cancel;
  auto resp = client->post({server.chat_url(), {}, nullptr}, cancel);
  ASSERT_TRUE(resp);
  auto first = resp->body.next_chunk(cancel);
  // With the first piece taken, the server stays silent, so the next read has to wait.
  ASSERT_TRUE(first && *first);
  std::thread canceller([&] {
    // Gives the main thread time to enter its waiting read before the token fires.
    std::this_thread::sleep_for(milliseconds(150));
    cancel.cancel();
  });
  const auto start = steady_clock::now();
  auto next = resp->body.next_chunk(cancel);
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "request cancelled");
  EXPECT_EQ(next.error().kind(), ErrorKind::Cancelled);
  // Far more than the 150 ms delay, to allow for a slow machine, yet far below the default
  // exchange time-out of ten minutes, which would otherwise end the read.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClient, ExchangeTimeoutCoversHeadersAndBody) {
  ScriptedServer server;
  // The first reply holds everything back for longer than the 400 ms limit. The second sends its
  // headers and some text at once and then hangs, so the same limit strikes while the body is
  // read.
  server.reply(Reply::answer("slow").delay(std::chrono::seconds(5)))
      .reply(Reply::sse().text("begun").hang());
  HttpClientOptions o;
  o.exchange_timeout = milliseconds(400);
  auto client = make_client(o);

  auto no_headers = client->post({server.chat_url(), {}, nullptr}, CancelToken());
  ASSERT_FALSE(no_headers);
  // A time-out must be distinguishable from a cancel by the caller.
  EXPECT_NE(no_headers.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(no_headers.error().message().starts_with("error sending request: "));

  auto resp = client->post({server.chat_url(), {}, nullptr}, CancelToken());
  ASSERT_TRUE(resp) << resp.error().full();
  std::string got;
  Result<std::optional<std::string>> c;
  while ((c = resp->body.next_chunk(CancelToken())) && *c) got += **c;
  ASSERT_FALSE(c);
  // The text that came before the time-out is handed out, and only then the error.
  EXPECT_NE(got.find("begun"), std::string::npos);
  EXPECT_NE(c.error().message().find("timed out"), std::string::npos) << c.error().message();
}

TEST(HttpClient, ReusesTheConnectionForConsecutiveRequests) {
  ScriptedServer server;
  // The last reply is an error status, which post returns as an ordinary response and which must
  // not cost the connection.
  server.reply(Reply::answer("1")).reply(Reply::answer("2")).reply(Reply::error(418, "tea"));
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    auto resp = client->post({server.chat_url(), {}, nullptr}, CancelToken());
    ASSERT_TRUE(resp);
    // The body has to be read to its end: abandoning it would close the connection and the next
    // request would need a new one.
    ASSERT_TRUE(resp->body.read_to_end());
  }
  ASSERT_EQ(server.request_count(), 3u);
  // The same client-side port on two requests shows that they came over one connection.
  EXPECT_EQ(server.request(0).remote_port, server.request(1).remote_port);
  EXPECT_EQ(server.request(1).remote_port, server.request(2).remote_port);
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  ScriptedServer server;
  server.set_fallback([](const testing::RecordedRequest& req) {
    // Echoes the request body, so that a mix-up between transfers would show in the text. The
    // pauses make the exchanges of different threads overlap.
    return Reply::sse().pause(milliseconds(50)).raw(req.body).pause(milliseconds(50)).raw("|end");
  });
  auto client = make_client();
  constexpr int kThreads = 6;
  // Sized before the threads start, so each writes only its own element and nothing is
  // reallocated.
  std::vector<std::string> got(kThreads);
  {
    // The threads are joined at the end of this block, before the results are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          const std::string body = fmt::format("req-{}-{}", i, round);
          auto resp = client->post(
              {server.chat_url(), {}, std::make_shared<const std::string>(body)}, CancelToken());
          ASSERT_TRUE(resp) << resp.error().full();
          got[i] += join(drain(resp->body)) + ";";
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    // Thread 2, for example, must hold "req-2-0|end;req-2-1|end;req-2-2|end;", in the order of its
    // rounds.
    EXPECT_EQ(got[i], fmt::format("req-{0}-0|end;req-{0}-1|end;req-{0}-2|end;", i));
  }
  // Six threads with three rounds each make 18 requests, with none lost or sent twice.
  EXPECT_EQ(server.request_count(), 3u * kThreads);
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  ScriptedServer elsewhere;
  ScriptedServer server;
  // Points to a second live server, whose request count would show if the redirect were followed.
  server.reply(Reply::status(307, "").header("Location", elsewhere.chat_url()));
  auto client = make_client();
  auto r = client->post({server.chat_url(), {}, nullptr}, CancelToken());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpClient, ProxiesFromTheEnvironment) {
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "http://upper:1"},
                                            {"http_proxy", "http://lower:2"},
                                            {"HTTPS_PROXY", "http://secure:3"},
                                            {"ALL_PROXY", "socks5://all:4"},
                                            {"NO_PROXY", "localhost,.internal"}};
  // Reads the map by reference, so the changes made to it below are seen by the later calls.
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ProxySettings p = proxy_settings_from_env(getenv);
  // Both spellings are set and the lower-case one wins.
  EXPECT_EQ(p.http, "http://lower:2");
  EXPECT_EQ(p.https, "http://secure:3");
  EXPECT_EQ(p.no_proxy, "localhost,.internal");
  env.erase("http_proxy");
  env.erase("HTTPS_PROXY");
  // Set but empty, it counts as unset, so http falls back to ALL_PROXY; https does too, since its
  // only variable was erased.
  env["HTTP_PROXY"] = "";
  p = proxy_settings_from_env(getenv);
  EXPECT_EQ(p.http, "socks5://all:4");
  EXPECT_EQ(p.https, "socks5://all:4");
  env.clear();
  p = proxy_settings_from_env(getenv);
  EXPECT_EQ(p.http, "");
  EXPECT_EQ(p.no_proxy, "");

  // A plain-HTTP proxy receives the request in absolute form, unless the host is exempt.
  ScriptedServer proxy;
  ScriptedServer target;
  proxy.reply(Reply::answer("via proxy"));
  target.reply(Reply::answer("direct"));
  // Only the http proxy is set, with no exempt hosts.
  auto proxied = HttpClient::create({}, ProxySettings{proxy.base_url(), "", ""});
  ASSERT_TRUE(proxied);
  auto r1 = (*proxied)->post({target.chat_url(), {}, nullptr}, CancelToken());
  ASSERT_TRUE(r1);
  ASSERT_EQ(proxy.request_count(), 1u);
  // The recorded path is the target's full URL, which is how a plain-HTTP proxy learns where to
  // forward.
  EXPECT_EQ(proxy.request(0).path, target.chat_url());
  // The same proxy, but now the target's host is on the exempt list.
  auto exempt = HttpClient::create({}, ProxySettings{proxy.base_url(), "", "127.0.0.1"});
  ASSERT_TRUE(exempt);
  auto r2 = (*exempt)->post({target.chat_url(), {}, nullptr}, CancelToken());
  ASSERT_TRUE(r2);
  EXPECT_EQ(target.request_count(), 1u);
  // Still the one request from the first client, so the second went directly to the target.
  EXPECT_EQ(proxy.request_count(), 1u);
}

}  // namespace
}  // namespace vesk::llm
