/*
 * Checks the send policy end to end: a real client posts to a local server that answers from a
 * script, and the result is compared with what the server received and what was reported. In the
 * send tests the replies are queued first, then send_with_retries runs with a Recorder standing in
 * for the user interface. Most retry tests also let the Recorder replace the waiting, so delays of
 * seconds are checked as recorded values without being slept. The cancel tests fire the token from
 * a second thread once the server has seen the expected number of requests. The delay rule, window
 * parsing, body limit and verbose notice are pure functions and are checked directly against fixed
 * values.
 */
#include "core/llm/send.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/results.h"
#include "tests/support/scripted_server.h"

namespace vesk::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Reply;
using testing::ScriptedServer;

// 24 bytes, long enough for the masking to apply: a secret below base::kMinMaskedSecretBytes would
// be left in the text and the redaction tests would fail. Its first 20 and first 8 bytes serve
// below as cut-off quotes of the key.
constexpr std::string_view kKey = "sk-test-0123456789abcdef";

// Collects what the send loop reports, and the waits it asks for, in order.
struct Recorder {
  // Held by the callbacks while they append. The tests read the vectors without it, after
  // send_with_retries has returned.
  std::mutex mu;
  // Both kinds of event share this one list so that a test can check their order; the two vectors
  // below keep each kind alone for checks of values or counts.
  std::vector<std::string> log;  // "notice: ...", "wait: {ms}"
  std::vector<std::string> notices;
  std::vector<milliseconds> waits;

  // The callback captures `this`, so the Recorder must outlive each send that uses it. The second
  // member, on_answer, is left empty, which SendReporter permits.
  SendReporter reporter() {
    return SendReporter{[this](const std::string& s) {
                          std::lock_guard l(mu);
                          notices.push_back(s);
                          log.push_back("notice: " + s);
                        },
                        {}};
  }
  // Records the delay instead of sleeping.
  SendOptions instant() {
    SendOptions o;
    // Replaces only the waiting. The retry window keeps its default and still runs on real time,
    // which barely passes here because nothing sleeps.
    o.wait = [this](milliseconds d, const CancelToken& c) {
      std::lock_guard l(mu);
      waits.push_back(d);
      log.push_back("wait: " + std::to_string(d.count()));
      // Keeps the contract of SendOptions::wait, where true means that the cancel came first;
      // returning a constant false would hide a cancel that fired before the wait.
      return c.is_cancelled();
    };
    return o;
  }
};

std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto c = HttpClient::create(std::move(options), ProxySettings{});
  // The streamed error text is evaluated only when the check fails, so error() is not called on a
  // client that was created.
  EXPECT_TRUE(c) << c.error().full();
  return test_support::value_of(std::move(c));
}

// The default body is small and fixed, so tests can compare what the server received byte for
// byte. The shared pointer lets each attempt post the same unchanged string.
ChatPost chat_post(const ScriptedServer& server, std::string body = R"({"model":"m"})") {
  return ChatPost{server.chat_url(), std::string(kKey),
                  std::make_shared<const std::string>(std::move(body))};
}

TEST(RetryPolicy, RetryableStatusesAndDelays) {
  for (int s : {408, 409, 425, 429, 500, 502, 503, 504}) EXPECT_TRUE(is_retryable_status(s)) << s;
  // 501 and 505 sit right beside the retryable 500 and 502 to 504, so a rule such as "every 5xx"
  // would fail here. 413 must stay out as well: sending the same oversized body again cannot help.
  for (int s : {200, 301, 400, 401, 403, 404, 413, 422, 501, 505}) {
    EXPECT_FALSE(is_retryable_status(s)) << s;
  }

  struct Case {
    int status;
    std::optional<std::string_view> retry_after;
    uint32_t retries;
    milliseconds want;
  };
  // For 429 the retry count plays no part: "3" gives 3000 ms even with one retry made. "30" is
  // capped at 10 seconds, and so is 18446744073709551615, the largest 64-bit value; one more no
  // longer parses and falls back to 2 seconds, as do signs, fractions, dates and trailing text.
  // The last literal is written in two pieces because "\x7f5" would be read as one longer hex
  // escape.
  const Case cases[] = {
      {503, std::nullopt, 0, milliseconds(1000)},
      {503, std::nullopt, 1, milliseconds(2000)},
      {500, "5", 1, milliseconds(2000)},  // only 429 reads the header
      {429, "0", 0, milliseconds(0)},
      {429, "3", 1, milliseconds(3000)},
      {429, "+4", 0, milliseconds(4000)},
      {429, "10", 0, milliseconds(10000)},
      {429, "30", 0, milliseconds(10000)},
      {429, "18446744073709551615", 0, milliseconds(10000)},
      {429, "18446744073709551616", 0, milliseconds(2000)},  // beyond u64
      {429, std::nullopt, 0, milliseconds(2000)},
      {429, "-1", 0, milliseconds(2000)},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 0, milliseconds(2000)},
      {429, "1.5", 0, milliseconds(2000)},
      {429, "5 s", 0, milliseconds(2000)},
      {429, "", 0, milliseconds(2000)},
      {429, "+", 0, milliseconds(2000)},
      {429,
       "\x7f"
       "5",
       0, milliseconds(2000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay_for_status(c.status, c.retry_after, c.retries), c.want)
        << c.status << " " << c.retry_after.value_or("<none>") << " " << c.retries;
  }
}

TEST(SendWithRetries, ServiceUnavailableThreeTimesGivesUpAfterTwoRetries) {
  ScriptedServer server;
  // Three replies match the three sends allowed. The spaces and newline around the text show that
  // the body is trimmed before it goes into the message.
  for (int i = 0; i < 3; ++i) server.reply(Reply::error(503, "  overloaded, try later \n"));
  Recorder rec;
  auto client = make_client();
  auto r =
      send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter(), rec.instant());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempt_count, 3u);
  EXPECT_EQ(r.error().message(), "HTTP 503: overloaded, try later");
  // The error is returned, not reported.
  const std::vector<std::string> want = {"wait: 1000", "notice: Retrying (1/2)...", "wait: 2000",
                                         "notice: Retrying (2/2)..."};
  // Each wait comes before its notice, so "Retrying" is said only when the resend is about to
  // start. There is no third wait, since the last failure ends the loop.
  EXPECT_EQ(rec.log, want);
  ASSERT_EQ(server.request_count(), 3u);
  // The same bytes on every attempt.
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, R"({"model":"m"})");
}

TEST(SendWithRetries, TooManyRequestsWaitsForRetryAfter) {
  struct Case {
    std::optional<std::string> retry_after;
    milliseconds want;
  };
  // The same header rules as in the table above, now read from a real response. They show that the
  // value reaches the delay calculation and that the resend then succeeds.
  const Case cases[] = {{"0", milliseconds(0)},
                        {"30", milliseconds(10000)},
                        {"-1", milliseconds(2000)},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(2000)},
                        {std::nullopt, milliseconds(2000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("<missing>"));
    ScriptedServer server;
    auto client = make_client();
    Reply limited = Reply::error(429, "slow down");
    // The header is left out altogether for nullopt, which is a different case from sending it
    // with an empty value.
    if (c.retry_after) limited.header("Retry-After", *c.retry_after);
    server.reply(std::move(limited)).reply(Reply::answer("hi"));
    Recorder rec;
    auto r =
        send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter(), rec.instant());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->attempt_count, 2u);
    EXPECT_EQ(r->response.status, 200);
    EXPECT_EQ(rec.waits, std::vector<milliseconds>{c.want});
    EXPECT_EQ(rec.notices, std::vector<std::string>{"Retrying (1/2)..."});
    // The body of a successful response is handed over unread, so the test has to drain it here. A
    // failed read becomes an empty string and fails the search instead of going unnoticed.
    EXPECT_NE(r->response.body.read_to_end().value_or("").find(R"("content":"hi")"),
              std::string::npos);
  }
}

TEST(SendWithRetries, RetryAfterZeroResendsAtOnceWithTheRealWait) {
  ScriptedServer server;
  server.reply(Reply::error(429).header("retry-after", "0")).reply(Reply::answer("ok"));
  Recorder rec;
  auto client = make_client();
  // No options are passed, so the loop waits through cancel.wait_for with a delay of zero.
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attempt_count, 2u);
  // Resent without the default wait (two seconds) between the two: the time between them
  // is the answer's and the resend's alone.
  ASSERT_EQ(server.request_count(), 2u);
  // The times are taken on the server, between the arrivals of the two requests. Had the header
  // been ignored, the 2 second fallback alone would break this bound.
  EXPECT_LT(server.request(1).received_at - server.request(0).received_at, std::chrono::seconds(2));
}

TEST(SendWithRetries, ClientErrorsAndNotImplementedAreNotRetried) {
  for (int status : {401, 501, 404}) {
    SCOPED_TRACE(status);
    ScriptedServer server;
    auto client = make_client();
    // The second reply is bait: a loop that wrongly retried would receive it and succeed, and the
    // ASSERT_FALSE below would fail.
    server.reply(Reply::json(status, R"({"error":{"message":"nope"}})"))
        .reply(Reply::answer("unexpected"));
    Recorder rec;
    auto r =
        send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter(), rec.instant());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().attempt_count, 1u);
    // Doubled braces are fmt's escape for single ones, so for 401 this yields HTTP 401:
    // {"error":{"message":"nope"}}.
    const std::string want = fmt::format(R"(HTTP {}: {{"error":{{"message":"nope"}}}})", status);
    EXPECT_EQ(r.error().message(), want);
    // The error is returned for the caller to report, once; nothing reports it here.
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// A refusal of the request as too long is returned as every other: the caller may
// compact and repeat the request, and reports the error itself when it cannot.
TEST(SendWithRetries, ContextOverflowIsLeftToTheCaller) {
  ScriptedServer server;
  auto client = make_client();
  server.reply(Reply::json(400, R"({"error":{"code":"context_length_exceeded"}})"));
  Recorder rec;
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter(), rec.instant());
  ASSERT_FALSE(r);
  // The provider's code must survive in the text unchanged, because is_context_overflow_error
  // recognises such a refusal by searching the message for it.
  EXPECT_EQ(r.error().message(), R"(HTTP 400: {"error":{"code":"context_length_exceeded"}})");
  EXPECT_TRUE(rec.log.empty());
}

TEST(SendWithRetries, ErrorBodyIsDecodedLossilyAndMayBeEmpty) {
  ScriptedServer server;
  server.reply(Reply::error(400, "bad \xff input")).reply(Reply::error(400, ""));
  auto client = make_client();
  Recorder rec;
  auto r1 = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  auto r2 = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  // The lone byte 0xFF is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD, while the
  // text around it stays. An empty body still leaves the status prefix with its colon and space.
  EXPECT_EQ(r1.error().message(), "HTTP 400: bad \xEF\xBF\xBD input");
  EXPECT_EQ(r2.error().message(), "HTTP 400: ");
}

TEST(SendWithRetries, SendFailuresAreRetriedThenReportedWithTheClientsMessage) {
  // A port that was just free: connections are refused at once.
  int port = 0;
  {
    ScriptedServer probe;
    port = probe.port();
  }
  Recorder rec;
  auto client = make_client();
  // The server that held the port is already destroyed at this point, so no send gets a response
  // and the loop takes its send-failure path instead of the status path.
  ChatPost post{fmt::format("http://127.0.0.1:{}/chat/completions", port), std::string(kKey),
                std::make_shared<const std::string>("{}")};
  auto r = send_with_retries(*client, post, CancelToken(), rec.reporter(), rec.instant());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempt_count, 3u);
  // Only the prefix is compared, since the reason after it depends on the platform's wording for a
  // refused connection.
  EXPECT_TRUE(r.error().message().starts_with("error sending request: ")) << r.error().message();
  // A send without a response waits kSendFailureDelay before both retries; the growth from 1 to 2
  // seconds belongs to retryable statuses such as 503.
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(1000)}));
  EXPECT_EQ(rec.notices, (std::vector<std::string>{"Retrying (1/2)...", "Retrying (2/2)..."}));
}

TEST(SendWithRetries, NoRetryOnceTheWindowHasPassed) {
  ScriptedServer server;
  server.reply(Reply::error(503, "late").delay(milliseconds(150))).reply(Reply::answer("x"));
  Recorder rec;
  SendOptions options = rec.instant();
  // The answer takes 150 ms, so the 50 ms window, counted from the start of the first send, is
  // already over when the 503 arrives. A status that would otherwise be retried then ends the
  // loop, with no wait asked for.
  options.retry_window = milliseconds(50);
  auto client = make_client();
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempt_count, 1u);
  EXPECT_EQ(r.error().message(), "HTTP 503: late");
  EXPECT_TRUE(rec.waits.empty());
}

TEST(SendWithRetries, CancelDuringRetryWaitEndsAtOnceWithoutReport) {
  ScriptedServer server;
  server.reply(Reply::error(429, "later").header("retry-after", "10")).reply(Reply::answer("x"));
  Recorder rec;
  CancelToken cancel;
  std::thread canceller([&] {
    // A failed ASSERT inside the lambda leaves only the lambda, so the token would then never be
    // cancelled and the checks below would fail.
    ASSERT_TRUE(server.wait_for_requests(1));
    // Gives the 429 time to reach the client, so that the cancel lands in the 10 second wait and
    // not in the send itself.
    std::this_thread::sleep_for(milliseconds(100));
    cancel.cancel();
  });
  auto client = make_client();
  const auto start = steady_clock::now();
  // The recorded wait would return at once and leave nothing to interrupt, so the default
  // cancel.wait_for is needed here.
  auto r = send_with_retries(*client, chat_post(server), cancel, rec.reporter());  // real waits
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request cancelled");
  EXPECT_EQ(r.error().attempt_count, 1u);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // The notice follows a completed wait, so a wait that was cancelled leaves none behind.
  EXPECT_TRUE(rec.log.empty());
  EXPECT_EQ(server.request_count(), 1u);
}

// A cancel during a send ends it at once and is no failure: nothing is reported as an
// error, also when it comes during the last send the retries allow.
TEST(SendWithRetries, CancelDuringSendEndsAtOnce) {
  // With one failure before it the cancel hits the second send; with two it hits the third, where
  // no retry is left and a loop could mistake the cancel for its final send failure.
  for (uint32_t failed_before : {1u, 2u}) {
    SCOPED_TRACE(failed_before);
    ScriptedServer server;
    for (uint32_t i = 0; i < failed_before; ++i) server.reply(Reply::error(503).header("x", "y"));
    // The 20 second delay keeps the send open while the cancel arrives. The 10 second bound below
    // can hold only if the send is broken off.
    server.reply(Reply::answer("late").delay(std::chrono::seconds(20)));
    Recorder rec;
    CancelToken cancel;
    std::thread canceller([&] {
      // Waits for the last of the expected requests, so the cancel cannot strike an earlier send
      // or the wait before it.
      ASSERT_TRUE(server.wait_for_requests(failed_before + 1));
      std::this_thread::sleep_for(milliseconds(100));
      cancel.cancel();
    });
    auto client = make_client();
    const auto start = steady_clock::now();
    auto r = send_with_retries(*client, chat_post(server), cancel, rec.reporter(), rec.instant());
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "request cancelled");
    // The kind is checked besides the text, so that a caller can tell a cancel from a failure
    // without comparing messages.
    EXPECT_EQ(r.error().error.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(r.error().attempt_count, failed_before + 1);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(rec.notices.size(), failed_before);
    EXPECT_EQ(rec.notices.front(), "Retrying (1/2)...");

    // Already cancelled: nothing is sent.
    auto again = send_with_retries(*client, chat_post(server), cancel, rec.reporter());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "request cancelled");
    // The attempt is counted even though the token stops it before anything reaches the server,
    // whose request count stays as it was. attempt_count is therefore 1 here and not 0.
    EXPECT_EQ(again.error().attempt_count, 1u);
    EXPECT_EQ(server.request_count(), failed_before + 1);
  }
}

TEST(SendWithRetries, SendsTheExpectedHeaders) {
  ScriptedServer server;
  server.reply(Reply::answer("a")).reply(Reply::answer("b"));
  auto client = make_client();
  Recorder rec;
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attempt_count, 1u);
  const auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "vesk/0.6.3");
  // With "Expect: 100-continue" a client may hold the body back until an interim response comes;
  // the header must not be sent.
  EXPECT_EQ(req.header("expect"), std::nullopt);

  // An empty key still sends the header.
  ChatPost empty_key = chat_post(server);
  empty_key.api_key.clear();
  ASSERT_TRUE(send_with_retries(*client, empty_key, CancelToken(), rec.reporter()));
  const auto auth = server.request(1).header("authorization");
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->starts_with("Bearer")) << *auth;  // the server trims the trailing space
}

TEST(SendWithRetries, TheKeyNeverReachesAMessage) {
  ScriptedServer server;
  server.reply(
      Reply::json(401, fmt::format(R"({{"error":"Incorrect API key provided: {}"}})", kKey)));
  auto client = make_client();
  Recorder rec;
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(HTTP 401: {"error":"Incorrect API key provided: [redacted]"})");
  EXPECT_EQ(r.error().message().find(kKey), std::string::npos);

  // A key that would smuggle a header is refused before sending, without showing it.
  ChatPost bad = chat_post(server);
  // The line break would end the Authorization header and begin a second one. instant() keeps the
  // test quick even if the refusal passes through the retry waits.
  bad.api_key = "sk-abcdefgh\r\nX-Injected: 1";
  auto r2 = send_with_retries(*client, bad, CancelToken(), rec.reporter(), rec.instant());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "error sending request: invalid value for header Authorization");
  // Still the one request of the 401 above: the second call never got as far as the server.
  EXPECT_EQ(server.request_count(), 1u);

  const std::string notice = verbose_body_notice(R"({"model":"m"})");
  for (const auto& text : rec.log) EXPECT_EQ(text.find("sk-abcdefgh"), std::string::npos);
  for (const auto& text : rec.log) EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(notice.find(kKey), std::string::npos);
}

TEST(SendWithRetries, AHugeErrorBodyIsCutWithItsSizeSaid) {
  ScriptedServer server;
  // With the limit at 65536, the "é" takes offsets 65535 and 65536, so a plain cut would keep only
  // its first byte. The cut steps back to 65535 bytes, while the size reported is that of the
  // whole body, 65541.
  const std::string body = std::string(kErrorBodyShown - 1, 'x') + "\xC3\xA9" + "tail";
  server.reply(Reply::error(400, body));
  auto client = make_client();
  Recorder rec;
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_FALSE(r);
  // The cut never splits a character: the "é" that straddles the limit is left out.
  EXPECT_EQ(r.error().message(), "HTTP 400: " + std::string(kErrorBodyShown - 1, 'x') + "... (" +
                                     std::to_string(body.size()) + " bytes in all)");
}

// A JSON error body whose strings end in the key's start (a server quoting the key cut
// off) has each such string end in the mark, the body otherwise as it came, within the
// limit or past it; a body past the limit whose cut falls 20 bytes into the key's start
// ends in the mark before its size.
TEST(SendWithRetries, AnErrorBodyEndsInTheMarkWhereItsStringsOrItsCutEndInTheKeysStart) {
  ScriptedServer server;
  // The strings end in 20 and 8 bytes of the key, neither of them the whole key, so replacing full
  // occurrences alone would let both through. The null and the spacing show that the JSON is not
  // parsed and written out anew.
  const std::string json_body = fmt::format(
      R"({{"error": {{"message": "Incorrect API key provided: {}", "type": "{}", "code": null}}}})",
      kKey.substr(0, 20), kKey.substr(0, 8));
  const std::string cut_body =
      std::string(kErrorBodyShown - 20, 'e') + std::string(kKey.substr(0, 20)) + std::string(100, 'f');
  server.reply(Reply::json(401, json_body)).reply(Reply::error(400, cut_body));
  auto client = make_client();
  Recorder rec;
  auto r = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(HTTP 401: {"error": {"message": "Incorrect API key provided: [redacted]", "type": "[redacted]", "code": null}})");
  auto cut = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "HTTP 400: " + std::string(kErrorBodyShown - 20, 'e') + "[redacted]... (" +
                                       std::to_string(cut_body.size()) + " bytes in all)");
  // A JSON body past the limit: its strings that end in the key's start (an escaped byte of
  // it read as the byte it stands for) end in the mark, as in a body within the limit.
  for (const std::string& start :
       {std::string(kKey.substr(0, 20)), "\\u0073" + std::string(kKey.substr(1, 19))}) {
    SCOPED_TRACE(start);
    const std::string long_body =
        R"({"error": {"message": "Incorrect API key provided: )" + start + R"(", "padding": ")" +
        std::string(kErrorBodyShown, 'p') + "\"}}";
    server.reply(Reply::json(401, long_body));
    auto r_long = send_with_retries(*client, chat_post(server), CancelToken(), rec.reporter());
    ASSERT_FALSE(r_long);
    const std::string& message = r_long.error().message();
    EXPECT_TRUE(message.starts_with(
        R"(HTTP 401: {"error": {"message": "Incorrect API key provided: [redacted]", "padding": "pp)"))
        << message.substr(0, 200);
    // std::min keeps the start of the printed tail from wrapping below zero when the message is
    // shorter than 200 bytes.
    EXPECT_TRUE(message.ends_with("... (" + std::to_string(long_body.size()) + " bytes in all)"))
        << message.substr(message.size() - std::min<size_t>(message.size(), 200));
  }
}

// A user message with a text part followed by an image part, the smallest mixed content that
// has_image_part must accept. json::array states the array outright instead of leaving the library
// to infer it from the braces.
nlohmann::json image_message() {
  return nlohmann::json{
      {"role", "user"},
      {"content",
       nlohmann::json::array(
           {{{"type", "text"}, {"text", "look"}},
            {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}})}};
}

// The window a refusal states, as the servers word it; none where no number follows a
// known phrase.
TEST(StatedContextWindow, ReadsTheNumberAfterTheProvidersPhrases) {
  // The number has to follow the phrase directly: 40000 is passed over both when it comes after
  // the window and when it comes before the phrase, and "is unknown; requested 40000" gives none.
  // A value beyond 64 bits also gives none. In "131, and more" the comma is punctuation, as no
  // digit follows, and the text goes on, so 131 is whole; in "131,..." the next digit group may
  // have been cut away, so nothing is returned.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"HTTP 400: {\"error\":{\"message\":\"This model's maximum context length is 32768 "
       "tokens. However, you requested 40000 tokens.\"}}",
       32768},
      {"request (40000 tokens) exceeds the available context size (8192 tokens), try increasing it",
       8192},
      {"Input is longer than the model's Maximum Context Length of 128,000 tokens", 128000},
      {"prompt exceeds the context window of 200_000 tokens", 200000},
      {"the request exceeds the available context size, try increasing it", std::nullopt},
      {"maximum context length is unknown; requested 40000 tokens", std::nullopt},
      {"maximum context length is 0 tokens", std::nullopt},
      {"maximum context length is 99999999999999999999999 tokens", std::nullopt},
      {"rate limited: 30000 tokens per minute", std::nullopt},
      // A number that a cut of the body may have shortened is no window.
      {"HTTP 400: {\"error\":{\"message\":\"maximum context length is 327... (70000 bytes in all)",
       std::nullopt},
      {"HTTP 400: maximum context length is 327 (the response body was cut short after 500 bytes: "
       "reset)",
       std::nullopt},
      {"maximum context length is 32768", std::nullopt},
      // Cut after a separator of its digits.
      {"HTTP 400: maximum context length is 131,... (70000 bytes in all)", std::nullopt},
      {"HTTP 400: maximum context length is 131_ (the response body was cut short after 500 "
       "bytes: reset)",
       std::nullopt},
      {"maximum context length is 131,", std::nullopt},
      {"maximum context length is 131, and more", 131},
      {"maximum context length is 32768 tokens... (70000 bytes in all)", 32768},
  };
  for (const auto& [text, window] : cases) EXPECT_EQ(stated_context_window(text), window) << text;
}

TEST(BodyLimit, ImagePartsAreFoundOnlyInContentArrays) {
  using nlohmann::json;
  // Near misses, one per message: the word as plain content, an array with only text, a bare
  // string in the array, a type in the wrong case, and a real image message wrapped in an array,
  // so that the message itself is no object.
  const std::vector<json> none = {
      json{{"role", "user"}, {"content", "image_url"}},
      json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}})}},
      json{{"role", "user"}, {"content", json::array({"image_url"})}},
      json{{"role", "user"}, {"content", json::array({{{"type", "Image_url"}}})}},
      json::array({image_message()}),
  };
  EXPECT_FALSE(has_image_part(none));
  std::vector<json> with = none;
  with.push_back(image_message());
  EXPECT_TRUE(has_image_part(with));
  // The overload for stored messages has to give the same answers as the one for plain JSON.
  EXPECT_FALSE(has_image_part(session::make_message_list(none)));
  EXPECT_TRUE(has_image_part(session::make_message_list(with)));
}

TEST(BodyLimit, ThirtyTwoMebibytesWithAnImageAreSentOneByteMoreIsRefused) {
  const std::vector<nlohmann::json> with_image = {image_message()};
  const std::vector<nlohmann::json> text_only = {
      nlohmann::json{{"role", "user"}, {"content", "hi"}}};

  // The limit is inclusive: 33554432 bytes pass and 33554433 are refused. The size is passed as a
  // number, so no such body has to be built for the check.
  EXPECT_TRUE(check_request_body_limit(with_image, kRequestBodyLimit));
  auto refused = check_request_body_limit(with_image, kRequestBodyLimit + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "request body exceeds the 33554432 byte limit (33554433 bytes); reduce image count "
            "or size and retry");
  EXPECT_TRUE(check_request_body_limit(text_only, kRequestBodyLimit + 1));

  // A body of exactly the limit travels whole.
  ScriptedServer server;
  server.reply(Reply::answer("seen"));
  auto client = make_client();
  Recorder rec;
  auto body = std::make_shared<const std::string>(kRequestBodyLimit, 'x');
  // ChatPost carries bytes and no messages, so the send loop has nothing to look for images in; a
  // caller has to run the limit check before posting.
  auto r = send_with_retries(*client, ChatPost{server.chat_url(), "k", body}, CancelToken(),
                             rec.reporter());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server.request(0).body.size(), kRequestBodyLimit);
}

TEST(VerboseNotice, ShowsSizeInKibibytesAndTheFirstTwoHundredCharacters) {
  const std::string body(1500, 'a');
  // The size is divided as whole numbers, so 1500 bytes show as 1KB and 1023 bytes as 0KB. The
  // dots are added even when the whole body fits, as with "{}" below.
  EXPECT_EQ(verbose_body_notice(body), "Request body (1KB): " + std::string(200, 'a') + "...");
  EXPECT_EQ(verbose_body_notice("{}"), "Request body (0KB): {}...");
  EXPECT_EQ(verbose_body_notice(std::string(1023, 'b')),
            "Request body (0KB): " + std::string(200, 'b') + "...");
  // Characters, not bytes; invalid bytes become U+FFFD.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // é
  std::string want_wide;
  for (int i = 0; i < 200; ++i) want_wide += "\xC3\xA9";
  // 300 characters of two bytes make 600 bytes, of which 200 characters, or 400 bytes, are shown.
  // A limit counted in bytes would stop after 100.
  EXPECT_EQ(verbose_body_notice(wide), "Request body (0KB): " + want_wide + "...");
  // The literal is split because "b" is a hex digit and would otherwise be taken into the \xff
  // escape.
  EXPECT_EQ(verbose_body_notice("a\xff"
                                "b"),
            "Request body (0KB): a\xEF\xBF\xBD"
            "b...");
  std::string emoji;
  for (int i = 0; i < 250; ++i) emoji += "\xF0\x9F\x98\x80";
  // Each emoji is four bytes, so the first 200 of the 250 are the first 800 bytes. It is one code
  // point outside the 16-bit range, so counting in UTF-16 units would show only 100.
  EXPECT_EQ(verbose_body_notice(emoji), "Request body (0KB): " + emoji.substr(0, 800) + "...");
}

}  // namespace
}  // namespace vesk::llm
