/*
 * Recovers tool calls from text in two stages. The first searches each text for one markup format
 * after another and reduces what it finds to a name and serialized arguments, dropping repeats and
 * stopping at a limit. The second, run once both texts are searched, builds real calls, compares
 * them with the given list and appends the new ones. Unreadable markup is skipped or ends the
 * search early, keeping what was found before it. The caller's counter carries over between passes
 * and keeps their ids apart.
 */
#include "core/repair/scavenge.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/llm/tool_calls.h"

namespace vesk::repair {

namespace {

using Json = nlohmann::json;

// Counted over both texts together, so calls found in the reasoning leave fewer places for the
// content.
constexpr size_t kMaxCandidates = 4;
// Applies to each text on its own: one that is too long is skipped whole, not cut, and the other
// is still searched.
constexpr size_t kMaxTextBytes = 102400;

constexpr std::string_view kInvokeStart = "<|DSML|invoke name=\"";
constexpr std::string_view kInvokeEnd = "</|DSML|invoke>";
constexpr std::string_view kParamStart = "<|DSML|parameter name=\"";
// Differs from `kParamStart` right after "parameter" ('>' against a space), so the opening tag of
// the next parameter is never taken for an end marker.
constexpr std::string_view kParamEnd = "<|DSML|parameter>";
// The closing tag models actually write; a value ends at whichever comes first.
constexpr std::string_view kParamClose = "</|DSML|parameter>";
constexpr std::string_view kStringTrue = " string=\"true\"";
constexpr std::string_view kStringFalse = " string=\"false\"";

// A call as written in the text, not yet checked: the name may be empty and the arguments may be
// any JSON value.
struct Candidate {
  std::string name;
  Json arguments;
};

// Byte-wise matching: the texts may hold invalid UTF-8 and the patterns are ASCII.
RE2::Options latin1_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& bracket_pattern() {
  // The body admits no '[', so a match cannot run on into the next block. It is greedy up to the
  // last '}' before the closing tag, so in {"name":"Glob","arguments":{}} both closing braces
  // belong to the group.
  static const RE2 re(R"(\[TOOL_CALL\]\s*(\{[^\[]*\})\s*\[/TOOL_CALL\])", latin1_options());
  return re;
}

const RE2& tag_pattern() {
  static const RE2 re(R"(<tool_call>\s*(\{[^<]*\})\s*</tool_call>)", latin1_options());
  return re;
}

// Finds the end of parameter values: the first end marker at or after a position
// and the marker's length, or npos. The next occurrence of each marker is
// remembered, so a body where one marker kind never appears is not rescanned to
// its end for every parameter.
class ParamEnds {
 public:
  explicit ParamEnds(std::string_view body) : body_(body) {}

  // `from` must not go down between calls, as remembered positions are not searched again. With no
  // marker left the position is npos and the length means nothing.
  std::pair<size_t, size_t> find(size_t from) {
    const size_t a = next(next_end_, kParamEnd, from);
    const size_t b = next(next_close_, kParamClose, from);
    if (b != std::string_view::npos && (a == std::string_view::npos || b < a)) {
      return {b, kParamClose.size()};
    }
    return {a, kParamEnd.size()};
  }

 private:
  // A marker's next occurrence as last found: a position still at or after the
  // new start is the first one there, and npos stays npos, since starts only grow.
  struct Next {
    // Tells a marker not yet looked for from one found at position 0.
    bool searched = false;
    size_t at = 0;
  };

  size_t next(Next& n, std::string_view marker, size_t from) const {
    // Searches again only when the remembered position lies behind `from`. With a closing tag at
    // 20 and a plain marker at 50, a call from 5 returns 20; a call from 40 looks for the closing
    // tag again and reuses 50.
    if (!n.searched || (n.at != std::string_view::npos && n.at < from)) {
      n.searched = true;
      n.at = body_.find(marker, from);
    }
    return n.at;
  }

  std::string_view body_;
  Next next_end_;
  Next next_close_;
};

// Reads the parameters of one invoke body into an object. Text that cannot be read as a parameter
// ends the loop, and the parameters before it are kept.
Json invoke_parameters(std::string_view body) {
  Json params = Json::object();
  ParamEnds ends(body);
  size_t pos = 0;
  while (true) {
    const size_t start = body.find(kParamStart, pos);
    if (start == std::string_view::npos) break;
    const size_t name_begin = start + kParamStart.size();
    const size_t quote = body.find('"', name_begin);
    if (quote == std::string_view::npos) break;
    std::string name(body.substr(name_begin, quote - name_begin));
    const std::string_view after = body.substr(quote + 1);
    // Starts right after the name's closing quote, which is already right for a tag that lacks its
    // '>'. The other forms move it on: ` string="true"` is 14 characters, so with the quote at 30
    // the value begins at 31 + 14 + 1 = 46.
    size_t value_begin = quote + 1;
    bool as_json = false;
    if (after.starts_with(kStringTrue)) {
      value_begin += kStringTrue.size() + 1;
    } else if (after.starts_with(kStringFalse)) {
      value_begin += kStringFalse.size() + 1;
      as_json = true;
    } else if (after.starts_with('>')) {
      value_begin += 1;
    }
    // The extra 1 for '>' can step past the end of a body cut off after the attribute, and
    // `substr` throws for a start beyond the size.
    if (value_begin > body.size()) break;
    const auto [end, marker_size] = ends.find(value_begin);
    if (end == std::string_view::npos) break;
    const std::string_view value = text::trim(body.substr(value_begin, end - value_begin));
    Json stored = std::string(value);
    // A value marked as not a string is parsed as JSON; if that fails, its text is kept as a
    // string, so {oops stays "{oops".
    if (as_json) {
      if (auto parsed = json::parse(value)) stored = std::move(*parsed);
    }
    // A repeated name replaces the earlier value.
    params[name] = std::move(stored);
    pos = end + marker_size;
  }
  return params;
}

// An invoke without its end tag stops the search, as no later end tag exists either; the invokes
// before it are kept.
std::vector<Candidate> dsml_invokes(std::string_view text) {
  std::vector<Candidate> found;
  size_t pos = 0;
  while (true) {
    const size_t start = text.find(kInvokeStart, pos);
    if (start == std::string_view::npos) break;
    const size_t name_begin = start + kInvokeStart.size();
    const size_t quote = text.find('"', name_begin);
    if (quote == std::string_view::npos) break;
    // Skips the quote and the '>' after it.
    const size_t body_begin = quote + 2;
    if (body_begin > text.size()) break;
    const size_t end = text.find(kInvokeEnd, body_begin);
    if (end == std::string_view::npos) break;
    found.push_back({std::string(text.substr(name_begin, quote - name_begin)),
                     invoke_parameters(text.substr(body_begin, end - body_begin))});
    pos = end + kInvokeEnd.size();
  }
  return found;
}

// The pointer leads into `object` and holds only while that is alive and unchanged. Null stands
// for a missing key, a value of another type and an empty string alike.
const std::string* non_empty_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

// Tries the shapes in a fixed order, so an object with both "name" and "tool_name" goes by "name".
// Arguments of the flat shapes pass through whatever their type; building the call checks them
// later.
std::optional<Candidate> normalise(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  if (const std::string* name = non_empty_string(v, "name")) {
    auto args = v.find("arguments");
    return Candidate{*name, args == v.end() ? Json::object() : *args};
  }
  if (auto type = v.find("type"); type != v.end() && *type == "function") {
    if (auto fn = v.find("function"); fn != v.end() && fn->is_object()) {
      if (const std::string* name = non_empty_string(*fn, "name")) {
        Json args = Json::object();
        // This shape carries its arguments as JSON inside a string; if that text does not parse,
        // the call keeps an empty object.
        if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) {
          auto parsed = json::parse(a->get_ref<const std::string&>());
          if (parsed) args = std::move(*parsed);
        }
        return Candidate{*name, std::move(args)};
      }
    }
  }
  if (const std::string* name = non_empty_string(v, "tool_name")) {
    auto args = v.find("tool_args");
    return Candidate{*name, args == v.end() ? Json::object() : *args};
  }
  return std::nullopt;
}

std::vector<Candidate> json_blocks(std::string_view text, const RE2& pattern) {
  std::vector<Candidate> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  // Each match moves `input` past itself, so a block that does not parse is skipped and the ones
  // after it are still read. `group` points into `text` without copying.
  while (RE2::FindAndConsume(&input, pattern, &group)) {
    auto parsed = json::parse(std::string_view(group.data(), group.size()));
    if (!parsed) continue;
    if (auto c = normalise(*parsed)) found.push_back(std::move(*c));
  }
  return found;
}

// A candidate that holds one of the limited places. It keeps that place even if building it fails
// or the given list already has the same call.
struct Accepted {
  std::string name;
  std::string arguments;
};

}  // namespace

ScavengeResult scavenge_tool_calls(std::atomic<uint32_t>& pass_counter,
                                   std::optional<std::string_view> reasoning,
                                   std::optional<std::string_view> content,
                                   std::vector<llm::ToolCall> calls) {
  ScavengeResult result;
  if (!reasoning && !content) {
    result.calls = std::move(calls);
    return result;
  }

  std::set<std::string> seen;
  std::vector<Accepted> accepted;
  std::vector<std::string> limit_notes;
  const std::pair<const char*, std::optional<std::string_view>> sources[] = {
      {"reasoning", reasoning}, {"content", content}};
  for (const auto& [source, text] : sources) {
    if (!text || text->empty() || text->size() > kMaxTextBytes) continue;
    std::vector<Candidate> candidates = dsml_invokes(*text);
    // What counts is that no candidate came out, not that the markup was absent: bracket blocks
    // that all fail to parse still let the tag blocks be tried.
    if (candidates.empty()) candidates = json_blocks(*text, bracket_pattern());
    if (candidates.empty()) candidates = json_blocks(*text, tag_pattern());
    for (Candidate& c : candidates) {
      std::string arguments = json::dump(c.arguments);
      // Repeats are dropped before the limit is checked, so a fifth block that equals an earlier
      // one causes no limit note. `seen` spans both texts.
      if (c.name.empty() || !seen.insert(c.name + "::" + arguments).second) continue;
      if (accepted.size() >= kMaxCandidates) {
        limit_notes.push_back(
            fmt::format("{} reached max recovered calls ({})", source, kMaxCandidates));
        // Leaves this text only. The other one is still searched and can add a limit note of its
        // own.
        break;
      }
      accepted.push_back({std::move(c.name), std::move(arguments)});
    }
  }

  // `fetch_add` returns the old value, so the first pass is number 1. Relaxed order is enough,
  // since only distinct numbers are needed and no other data depends on the counter.
  const uint32_t pass = pass_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  for (Accepted& a : accepted) {
    // The position is the list's current length, so dropped calls use up no number: with two given
    // calls, pass 3 yields scavenged_3_2, then scavenged_3_3.
    const std::string id = fmt::format("scavenged_{}_{}", pass, calls.size());
    auto built = llm::build_tool_call(a.name, id, a.arguments);
    if (!built) {
      result.event_notes.push_back(
          fmt::format("discarded invalid scavenged call {}: {}", a.name, built.error().message()));
      continue;
    }
    bool duplicate = false;
    // Ids are left out of the comparison, as a recovered call has a new one. `calls` also holds
    // what this loop has already appended.
    for (const llm::ToolCall& existing : calls) {
      if (existing.name == built->name && existing.input_object() == built->input_object()) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    result.event_notes.push_back(fmt::format("recovered tool call {}", a.name));
    calls.push_back(std::move(*built));
    result.appended = true;
  }
  for (std::string& note : limit_notes) result.event_notes.push_back(std::move(note));
  result.calls = std::move(calls);
  return result;
}

}  // namespace vesk::repair
