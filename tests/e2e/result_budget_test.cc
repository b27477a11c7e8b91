// Runs the built program on one response with a great many tool calls: the results of a
// batch share a quarter of the input budget, and a result too small for a cut to save
// anything is kept as it is, with no artifact made for it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

class ResultBudgetTest : public test_support::CompactionSessionTest {
 protected:
  // Runs "read the files" against small_server(r, calls, window): the run ends 0 with the
  // model's answer. The last request, the one that carried the results.
  json read_files(const Reply& calls, size_t window);
  // The file text a result gives: the result itself, or the lines of the listing that
  // "Read artifact://ID:FIRST-LAST" names.
  std::string file_text(const std::string& content);
};

// 20,000 distinct calls that each list one file of a 150-byte name: each result's share
// of the batch's quarter of the budget is smaller than its own size, but a cut with its
// note would be no shorter than the result, and together they are larger than that
// quarter and than the room their request has. The first go to the model whole, as many
// as that room holds; the last go into one listing kept as the only artifact, each
// answered with the lines that hold it. The run ends 0. The decision engine is off: it
// is not what is tried here.
TEST_F(ResultBudgetTest, TwentyThousandTinyResultsTooManyTogetherGoToOneListing) {
  constexpr int kCalls = 20000;
  constexpr size_t kStem = 150;
  const std::string name = std::string(kStem, 'n') + ".txt";
  test_support::write_file(project_.path() / name, "x");
  const std::string listed = (project_.path() / name).string();
  ASSERT_LE(listed.size(), 256u);  // too small for a cut to save anything
  // A window halfway between one the batch fits in with each result answered by a note
  // of some 40 bytes ("[Read artifact://glob-0001:39999-40000]") and one it fits in with
  // each result whole (each call and its result take about 415 bytes beside them, four
  // bytes a token), so that the test holds whatever the length of the temporary
  // directory's path; its quarter gives each result fewer bytes than its text (below
  // 20,000 tokens a byte of the path).
  const size_t window = kCalls / 4 * (415 + (listed.size() + 40) / 2);
  const size_t quarter_under = size_t{kCalls} * listed.size();
  ASSERT_LT(window, quarter_under) << "the temporary directory's path is too short";
  settings(fmt::format(
      "[context]\nmax_context = \"{}\"\ncontext_reserve_tokens = 2000\n"
      "[signal]\npolicy = \"off\"\n",
      window));
  Reply calls = Reply::sse();
  // Calls that differ from each other (the same call repeated is suppressed as a loop),
  // each matching the one file: a run of its stem, a star, the rest of its stem.
  int i = 0;
  for (const std::string_view suffix : {".txt", ".t?t"}) {
    for (size_t a = 0; a <= kStem && i < kCalls; ++a) {
      for (size_t b = 0; a + b <= kStem && i < kCalls; ++b, ++i) {
        const std::string pattern =
            std::string(a, 'n') + "*" + std::string(b, 'n') + std::string(suffix);
        calls.tool_call(i, fmt::format("call_{}", i), "Glob", json{{"pattern", pattern}}.dump());
      }
    }
  }
  ASSERT_EQ(i, kCalls);
  server_.reply(std::move(calls.finish("tool_calls").usage(100, 10).done()));
  server_.reply(Reply::answer("found them"));
  const auto r = vesk({"find the files"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("found them"), std::string::npos) << r.out;

  const json sent = server_.request(1).body_json();
  size_t whole = 0;
  size_t noted = 0;
  size_t results = 0;
  bool whole_after_noted = false;
  for (const json& m : sent["messages"]) {
    if (m["role"] != "tool") continue;
    ++results;
    const std::string content = m["content"].get<std::string>();
    if (content == listed) {
      ++whole;
      whole_after_noted = whole_after_noted || noted > 0;
    } else {
      noted += content.find("Read artifact://glob-") != std::string::npos;
    }
  }
  EXPECT_EQ(results, static_cast<size_t>(kCalls));
  EXPECT_EQ(whole + noted, static_cast<size_t>(kCalls));
  EXPECT_GT(whole, 0u);
  EXPECT_GT(noted, 0u);
  EXPECT_FALSE(whole_after_noted) << "the listing holds other results than the last";
  std::vector<fs::path> artifacts;
  for (const auto& e : fs::directory_iterator(session_dir() / "artifacts")) {
    if (e.path().filename() != "index.jsonl") artifacts.push_back(e.path());
  }
  ASSERT_EQ(artifacts.size(), 1u);
  const std::string listing = test_support::read_file(artifacts[0]);
  EXPECT_NE(listing.find(fmt::format("=== {}/{} Glob call_{} ===\n{}\n", noted, noted,
                                     kCalls - 1, listed)),
            std::string::npos)
      << listing.substr(listing.size() > 2000 ? listing.size() - 2000 : 0);
}

// A prompt far over a small window that quotes an artifact note at its end (a log of an
// earlier run pasted in) is kept whole as a new artifact like any other: the note it
// quotes names nothing of it, and a cut that kept that note would lose its middle.
TEST_F(ResultBudgetTest, APromptQuotingAnArtifactNoteIsKeptWholeAsItsOwnArtifact) {
  settings(std::string(test_support::kSmallContextSettings));
  std::string prompt;
  for (int i = 0; i < 8000; ++i) prompt += fmt::format("line {:05} of a pasted log\n", i);
  prompt += "[Full output: artifact://prompt-0042]";
  server_.reply(Reply::answer("read it"));
  const auto r = test_support::run_program(argv({}), env(), prompt, project_.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const json body = server_.request(0).body_json();
  std::string sent;
  for (const json& m : body["messages"]) {
    if (m["role"] == "user") sent = m["content"].dump();
  }
  const size_t at = sent.rfind("[Full output: artifact://");
  ASSERT_NE(at, std::string::npos) << sent.substr(0, 300);
  const std::string id = sent.substr(at + 25, sent.find(']', at) - at - 25);
  EXPECT_NE(id, "prompt-0042");
  const fs::path kept = session_dir() / "artifacts" / (id + ".txt");
  ASSERT_TRUE(fs::exists(kept)) << id;
  EXPECT_NE(test_support::read_file(kept).find("line 04000 of a pasted log"), std::string::npos)
      << "the artifact does not hold the prompt's middle";
}

// A server with a window of `window` tokens that refuses as vLLM words it, for bodies over
// about 3.26 bytes a token (160 KB for 49,152 tokens); summary requests get a summary, a
// request answering tool results "read them all", any other the Read calls `calls`.
testing::Reply small_server(const testing::RecordedRequest& r, const Reply& calls,
                            size_t window) {
  if (r.body.size() > window * 160000 / 49152) {
    return Reply::json(400, json{{"object", "error"},
                                 {"message", fmt::format("This model's maximum context length "
                                                         "is {} tokens. However, your "
                                                         "request has {} input tokens. Please "
                                                         "reduce the length of the input "
                                                         "messages.",
                                                         window, r.body.size() / 3)},
                                 {"type", "BadRequestError"},
                                 {"param", nullptr},
                                 {"code", 400}}
                                .dump());
  }
  if (test_support::is_summary_request(r)) return Reply::answer("Task focus: the files");
  const json body = r.body_json();
  if (body["messages"].back()["role"] == "tool") return Reply::answer("read them all");
  return calls;
}

// Writes `count` files of `bytes` bytes (and up to `spread` more, varying from file to
// file), "file-NNN-text " and filler, into `dir`, and returns an answer that reads each of
// them, in order, with calls "call_0" on.
Reply small_reads(const fs::path& dir, int count, size_t bytes = 200, size_t spread = 0) {
  for (int i = 0; i < count; ++i) {
    const std::string head = fmt::format("file-{:03}-text ", i);
    const size_t size = bytes + static_cast<size_t>(i) * 37 % (spread + 1);
    test_support::write_file(dir / fmt::format("f{:03}.txt", i),
                             head + std::string(size - 1 - head.size(), 'x') + "\n");
  }
  Reply calls = Reply::sse();
  for (int i = 0; i < count; ++i) {
    calls.tool_call(i, fmt::format("call_{}", i), "Read",
                    json{{"path", fmt::format("f{:03}.txt", i)}}.dump());
  }
  calls.finish("tool_calls").usage(100, 10).done();
  return calls;
}

// Lines `first`..`last` (counted from 1) of `text`.
std::string lines_of(const std::string& text, size_t first, size_t last) {
  std::string out;
  size_t line = 1;
  for (size_t at = 0; at < text.size() && line <= last;) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (line >= first) out += text.substr(at, end - at) + "\n";
    at = end + 1;
    ++line;
  }
  return out;
}

// The text after `marker` in `text` up to the next `stop`; empty when there is no marker.
std::string text_after(const std::string& text, std::string_view marker, std::string_view stop) {
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + marker.size();
  return text.substr(from, text.find_first_of(stop, from) - from);
}

json ResultBudgetTest::read_files(const Reply& calls, size_t window) {
  server_.set_fallback([&calls, window](const testing::RecordedRequest& r) {
    return small_server(r, calls, window);
  });
  const auto r = vesk({"read the files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("read them all"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("continue the session"), std::string::npos) << r.err;
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  if (requests.empty()) {
    ADD_FAILURE() << "no request";
    return json{{"messages", json::array()}};
  }
  return requests.back().body_json();
}

std::string ResultBudgetTest::file_text(const std::string& content) {
  const std::string where = text_after(content, "Read artifact://", "]");
  if (where.empty()) return content;
  const size_t colon = where.find(':');
  const size_t dash = where.find('-', colon);
  if (dash == std::string::npos) return content;
  const std::string listing =
      test_support::read_file(session_dir() / "artifacts" / (where.substr(0, colon) + ".txt"));
  return lines_of(listing, std::stoul(where.substr(colon + 1)),
                  std::stoul(where.substr(dash + 1)));
}

// 400 Read calls of small files in one answer, their results within the smallest cut or
// just over it. Under a window of 49,152 tokens that holds the calls and an answer of a
// line for each, but not the results whole: a cut would save little or nothing of them,
// and they are too many to send together, so the last of them go into one listing kept
// as an artifact, each of those calls answered with the lines of the listing that hold
// its result. Under a window of 32,768 tokens even the calls with those answers are too
// many, however the window is known (the settings, or the server's refusal): the request
// shows the first of them, as many as fit, and the result of the last one shown names
// the artifact that holds the others, each with its result as the conversation keeps it
// (which that artifact says). The run ends 0 with the model's answer, and the request
// that carried the results gives the model every file's text, whole or where to read it,
// with a handful of artifacts in all.
TEST_F(ResultBudgetTest, FourHundredSmallReadsInOneAnswerGoOnWhereTheirCallsFit) {
  constexpr int kFiles = 400;
  // A file of 200 bytes gives a result within the smallest cut, one of 222 just over it.
  for (const size_t file_bytes : {size_t{200}, size_t{222}}) {
    SCOPED_TRACE(fmt::format("files of {} bytes", file_bytes));
    const Reply calls = small_reads(project_.path(), kFiles, file_bytes);
    struct Case {
      std::string name;
      std::string settings;
      size_t window;
      bool leaves_out;  // whether the request shows only the first calls
    };
    const Case cases[] = {
        {"a window of 49,152 tokens",
         "[context]\nmax_context = \"49152\"\ncontext_reserve_tokens = 4096\n"
         "context_compact_tail_tokens = 8192\ncontext_compact_max_output_tokens = 4096\n",
         49152, false},
        {"a window of 32,768 tokens",
         "[context]\nmax_context = \"32768\"\ncontext_reserve_tokens = 4096\n"
         "context_compact_tail_tokens = 8192\ncontext_compact_max_output_tokens = 4096\n",
         32768, true},
        {"a server's window of 32,768 tokens under the default settings", "", 32768, true},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      fs::remove_all(home_.path() / ".vesk");
      settings(k.settings);
      const json sent = read_files(calls, k.window);
      int shown = 0;
      std::string last;
      for (const json& m : sent["messages"]) {
        if (m["role"] != "tool") continue;
        const std::string id = m["tool_call_id"].get<std::string>();
        EXPECT_EQ(id, fmt::format("call_{}", shown)) << "a call shown out of order";
        last = m["content"].get<std::string>();
        const std::string text = file_text(last);
        EXPECT_NE(text.find(fmt::format("file-{:03}-text", shown)), std::string::npos)
            << id << ": " << last;
        if (last.find("artifact://") == std::string::npos) {
          // The case: a result within the smallest cut (256 bytes), or just over it.
          EXPECT_EQ(last.size() > 256, file_bytes > 200) << last.size() << ": " << last;
          EXPECT_LE(last.size(), 300u) << last;
        }
        ++shown;
      }
      size_t artifacts = 0;
      for (const auto& e : fs::directory_iterator(session_dir() / "artifacts")) {
        artifacts += e.path().filename() != "index.jsonl";
      }
      EXPECT_LE(artifacts, 4u);
      // "[N further calls of this answer ... artifact://ID holds each call and its result".
      const bool noted = last.find(" further calls of this answer ") != std::string::npos;
      const std::string further = noted ? text_after(last, "[", " ") : std::string();
      const std::string left_out = noted ? text_after(last, "artifact://", " ") : std::string();
      if (!k.leaves_out) {
        EXPECT_EQ(shown, kFiles);
        EXPECT_TRUE(left_out.empty()) << last;
        continue;
      }
      ASSERT_FALSE(left_out.empty()) << last;
      EXPECT_GT(shown, 1);
      EXPECT_EQ(shown + std::stoi(further), kFiles) << last;
      EXPECT_EQ(sent["messages"].back()["role"], "tool");
      // Every call left out is in the artifact with its arguments and its result.
      const std::string kept =
          test_support::read_file(session_dir() / "artifacts" / (left_out + ".txt"));
      // The results it holds are the notes that name the lines of the listing: it says so.
      EXPECT_NE(kept.find("is a note naming where it is kept whole (\"[Read "
                          "artifact://ID:FIRST-LAST]\", lines FIRST to LAST of a listing"),
                std::string::npos)
          << kept.substr(0, 800);
      for (int i = shown; i < kFiles; ++i) {
        const std::string heading =
            fmt::format("=== {}/{} Read call_{} ===\n{{\"path\":\"f{:03}.txt\"}}\n--- result ---\n",
                        i + 1, kFiles, i, i);
        const size_t at = kept.find(heading);
        ASSERT_NE(at, std::string::npos) << heading;
        const size_t from = at + heading.size();
        const std::string result = kept.substr(from, kept.find("\n=== ", from) - from);
        EXPECT_NE(file_text(result).find(fmt::format("file-{:03}-text", i)), std::string::npos)
            << result;
      }
    }
  }
}

// 400 reads of 550 bytes in one answer under a window of 32,768 tokens (an input budget
// of 28,672 tokens, 86,016 bytes, by the settings; 24,576 tokens where the window is
// learned from the server's refusal under the default settings): the calls with their
// results are more than a request holds, and a quarter of the budget holds some 35 of the
// results. The request that carries them is filled with whole results in order, as many
// as its room holds with their calls (about 80, where the quarter alone showed 35 of 217
// calls shown), up to within a result of its budget, its whole body counted; the first
// call it does not show is named in the note on those left out. No listing holds a
// result that went whole into the request, and every listing is named by a note.
TEST_F(ResultBudgetTest, ManySmallReadsFillTheRoomTheirRequestHasLeft) {
  constexpr int kFiles = 400;
  constexpr size_t kFileBytes = 550;
  const Reply calls = small_reads(project_.path(), kFiles, kFileBytes);
  const struct {
    std::string_view name;
    std::string_view settings;
    size_t budget_bytes;
    // The budget max_context sets holds the whole body; a window learned from the
    // server holds what the server counts of it, the messages and the tools.
    bool whole_body;
  } cases[] = {
      {"max_context", "[context]\nmax_context = \"32768\"\ncontext_reserve_tokens = 4096\n"
                      "context_compact_tail_tokens = 8192\ncontext_compact_max_output_tokens = 4096\n",
       28672 * 3, true},
      {"learned", "", 24576 * 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".vesk");
    settings(std::string(c.settings));
    const json sent = read_files(calls, 32768);
    size_t shown = 0;
    size_t whole = 0;
    bool noted = false;
    std::vector<std::string> whole_ids;
    for (const json& m : sent["messages"]) {
      if (m["role"] != "tool") continue;
      ++shown;
      const std::string content = m["content"].get<std::string>();
      const bool is_whole = content.find("artifact://") == std::string::npos;
      EXPECT_FALSE(is_whole && noted) << "a whole result after a note: " << shown;
      if (is_whole) {
        EXPECT_NE(content.find(fmt::format("file-{:03}-text", shown - 1)), std::string::npos);
        ++whole;
        whole_ids.push_back(m["tool_call_id"].get<std::string>());
      }
      noted = noted || !is_whole;
    }
    EXPECT_GT(whole * kFileBytes, c.budget_bytes / 4 + kFileBytes)
        << whole << " whole of " << shown << " shown: no more than a quarter of the budget holds";
    EXPECT_GE(whole * 100, size_t{kFiles} * 8) << whole << " whole of " << shown << " shown";
    const size_t body = server_.requests().back().body.size();
    const json request = json::parse(server_.requests().back().body);
    const size_t counted = c.whole_body ? body
                                        : request["messages"].dump().size() +
                                              request.value("tools", json::array()).dump().size();
    EXPECT_LE(counted, c.budget_bytes) << body << " bytes in all";
    EXPECT_GT(body + 2 * kFileBytes, c.budget_bytes) << "room left for more whole results";
    // Every listing is named, in the request or in the artifact of the calls left out, and
    // holds no result the request showed whole.
    std::string named = sent.dump();
    std::vector<std::pair<std::string, std::string>> listings;  // id, text
    for (const auto& e : fs::directory_iterator(session_dir() / "artifacts")) {
      if (e.path().extension() != ".txt") continue;
      std::string text = test_support::read_file(e.path());
      if (text.starts_with("The results of ")) {
        listings.emplace_back(e.path().stem().string(), std::move(text));
      } else {
        named += text;
      }
    }
    for (const auto& [id, text] : listings) {
      EXPECT_NE(named.find("artifact://" + id + ":"), std::string::npos)
          << "a listing nothing names: " << id;
      for (const std::string& call : whole_ids) {
        EXPECT_EQ(text.find(" Read " + call + " ===\n"), std::string::npos)
            << id << " lists " << call << ", which went whole into the request";
      }
    }
  }
}

// A server may give every call of such an answer one id, or none: the request that shows
// the first of them still answers each call it shows with one result and shows no other.
TEST_F(ResultBudgetTest, CallsOfOneIdLeftOutKeepOneResultForEachCallShown) {
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    test_support::write_file(project_.path() / fmt::format("f{:03}.txt", i),
                             std::string(199, 'x') + "\n");
  }
  settings(
      "[context]\nmax_context = \"32768\"\ncontext_reserve_tokens = 4096\n"
      "context_compact_tail_tokens = 8192\ncontext_compact_max_output_tokens = 4096\n");
  for (const std::string id : {"call_same", ""}) {
    SCOPED_TRACE("id \"" + id + "\"");
    fs::remove_all(home_.path() / ".vesk");
    Reply calls = Reply::sse();
    for (int i = 0; i < kFiles; ++i) {
      calls.tool_call(i, id, "Read", json{{"path", fmt::format("f{:03}.txt", i)}}.dump());
    }
    calls.finish("tool_calls").usage(100, 10).done();
    const json sent = read_files(calls, 32768);
    size_t shown = 0;
    size_t answered = 0;
    for (const json& m : sent["messages"]) {
      if (m["role"] == "assistant" && m.contains("tool_calls")) shown += m["tool_calls"].size();
      if (m["role"] == "tool") ++answered;
    }
    EXPECT_GT(shown, 1u);
    EXPECT_LT(shown, size_t{kFiles});
    EXPECT_EQ(answered, shown);
  }
}

// 400 Read calls in one answer whose results, each too large for its equal share of the
// batch's quarter of the budget yet too small for a cut to show a useful part of it, are
// too many to send together: results of a little over 256 bytes (just over the smallest
// cut) and of a little over 512, against a window of 32,768 tokens known from the settings
// or from the server's refusal. The request the server accepts shows the first results
// whole, as many as fit, and every later one as a pointer to its lines in one listing,
// with no artifact of its own: each file's whole text is in the request or the listing.
TEST_F(ResultBudgetTest, ResultsTooManyTogetherShowTheFirstWholeAndListTheRest) {
  constexpr int kFiles = 400;
  struct Size {
    size_t bytes;
    size_t spread;
  };
  for (const Size size : {Size{257, 0}, Size{513, 87}}) {
    SCOPED_TRACE(fmt::format("files of {} to {} bytes", size.bytes, size.bytes + size.spread));
    const Reply calls = small_reads(project_.path(), kFiles, size.bytes, size.spread);
    for (const bool from_server : {false, true}) {
      SCOPED_TRACE(from_server ? "the server's window" : "the settings' window");
      fs::remove_all(home_.path() / ".vesk");
      settings(from_server ? ""
                           : "[context]\nmax_context = \"32768\"\ncontext_reserve_tokens = 4096\n"
                             "context_compact_tail_tokens = 8192\n"
                             "context_compact_max_output_tokens = 4096\n");
      const json sent = read_files(calls, 32768);
      int whole = 0;
      int listed = 0;
      size_t whole_bytes = 0;
      std::string listing_id;
      for (const json& m : sent["messages"]) {
        if (m["role"] != "tool") continue;
        const int i = whole + listed;
        ASSERT_EQ(m["tool_call_id"], fmt::format("call_{}", i));
        std::string content = m["content"].get<std::string>();
        // The last result shown may end with the note on the calls left out.
        content = content.substr(0, content.find(" further calls of this answer "));
        const std::string head = fmt::format("file-{:03}-text ", i);
        const size_t file_bytes = size.bytes + static_cast<size_t>(i) * 37 % (size.spread + 1);
        const std::string file = head + std::string(file_bytes - 1 - head.size(), 'x');
        EXPECT_NE(file_text(content).find(file), std::string::npos)
            << "call_" << i << ": " << content;
        const std::string where = text_after(content, "Read artifact://", ":");
        if (where.empty()) {
          EXPECT_EQ(content.find("artifact://"), std::string::npos) << content;
          whole_bytes += content.size();
          ++whole;
          continue;
        }
        ++listed;
        if (listing_id.empty()) listing_id = where;
        EXPECT_EQ(where, listing_id) << "a second listing: " << content;
      }
      // The whole results fill at least what the batch may take, a quarter of the input
      // budget (some 18 to 22 KB in this window): the first of them, tens of them. The
      // later ones are pointers into the listing, in this request or in the artifact of
      // the calls it leaves out.
      EXPECT_GE(whole_bytes, 16000u) << whole << " whole, " << listed << " listed";
      const std::string last = sent["messages"].back()["content"].get<std::string>();
      EXPECT_TRUE(listed > 0 || last.find(" further calls of this answer ") != std::string::npos)
          << whole << " whole: " << last;
      size_t artifacts = 0;
      for (const auto& e : fs::directory_iterator(session_dir() / "artifacts")) {
        artifacts += e.path().filename() != "index.jsonl";
      }
      EXPECT_LE(artifacts, 3u) << "an artifact for each result";
    }
  }
}

// A first result larger than the batch may take (a file of 300 KB, which Read cuts to
// some 21 KB, over the quarter of a 16,384-token window) among 99 results of 257 bytes
// goes into the listing; it takes no room from the results after it, which are shown
// whole as far as they fit.
TEST_F(ResultBudgetTest, AResultLargerThanTheBatchHidesNoneOfTheOthers) {
  const Reply calls = small_reads(project_.path(), 100, 257);
  std::string large = "file-000-text\n";
  for (int line = 0; line < 3000; ++line) large += std::string(99, 'y') + "\n";
  test_support::write_file(project_.path() / "f000.txt", large);
  settings(
      "[context]\nmax_context = \"16384\"\ncontext_reserve_tokens = 2048\n"
      "context_compact_tail_tokens = 4096\ncontext_compact_max_output_tokens = 2048\n");
  const json sent = read_files(calls, 16384);
  size_t whole_bytes = 0;
  for (const json& m : sent["messages"]) {
    if (m["role"] != "tool") continue;
    const std::string content = m["content"].get<std::string>();
    if (content.find("artifact://") == std::string::npos) whole_bytes += content.size();
  }
  // Most of what the batch may take, a quarter of the input budget (some 10 KB here).
  EXPECT_GE(whole_bytes, 8000u);
}

// The model's next step after such an answer is to read what was left out, part by part:
// the large answer then is no longer the last one, and the turn goes on with those reads
// (compacting the answer away where the window needs it), and so does the next prompt.
TEST_F(ResultBudgetTest, ReadingTheCallsLeftOutGoesOnInTheTurnAndTheNext) {
  const Reply calls = small_reads(project_.path(), 400);
  settings(
      "[context]\nmax_context = \"32768\"\ncontext_reserve_tokens = 4096\n"
      "context_compact_tail_tokens = 8192\ncontext_compact_max_output_tokens = 4096\n");
  std::mutex mu;
  std::string left_out;  // the artifact the request names
  int reads = 0;
  server_.set_fallback([&](const testing::RecordedRequest& r) -> Reply {
    if (r.body.size() > size_t{32768} * 160000 / 49152) return small_server(r, calls, 32768);
    if (test_support::is_summary_request(r)) return Reply::answer("Task focus: the files");
    const json body = r.body_json();
    const json& last = body["messages"].back();
    if (last["role"] == "user") {
      const std::string text = last["content"].is_string() ? last["content"].get<std::string>()
                                                           : last["content"].dump();
      if (text.find("read the files") != std::string::npos) return calls;
      return Reply::answer("second prompt answered");
    }
    std::lock_guard lock(mu);
    if (left_out.empty()) {
      const std::string content = last["content"].is_string() ? last["content"].get<std::string>()
                                                              : last["content"].dump();
      left_out = text_after(content, "artifact://", " ");
    }
    if (left_out.empty() || reads == 3) return Reply::answer("read them all");
    ++reads;
    return Reply::sse()
        .tool_call(0, fmt::format("read_{}", reads), "Read",
                   json{{"path", fmt::format("artifact://{}:{}-{}", left_out, reads * 40 - 39,
                                             reads * 40)}}
                       .dump())
        .finish("tool_calls")
        .usage(100, 10)
        .done();
  });
  const auto r = vesk({"read the files"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("read them all"), std::string::npos) << r.out;
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(left_out.empty());
    EXPECT_EQ(reads, 3);
  }
  const auto next = vesk({"--continue", "what next"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("second prompt answered"), std::string::npos) << next.out;
}

}  // namespace
}  // namespace vesk
