#include "core/llm/projection.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>
#include <utility>

#include "core/base/json_writer.h"
#include "core/session/stored_message.h"

namespace vesk::llm {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

const Json* find_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value of `key` when it is a JSON string, else null.
const Json* find_string(const Json& object, std::string_view key) {
  const Json* v = find_key(object, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

std::string_view string_or_empty(const Json& object, std::string_view key) {
  const Json* v = find_string(object, key);
  return v != nullptr ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// `type` is never empty, so a part without a string "type" never matches.
bool has_type(const Json& part, std::string_view type) {
  return string_or_empty(part, "type") == type;
}

// What one output message is made from. The projection is planned over pointers
// into the stored messages first, so that the filter of unanswered calls and the
// move of late results work without copying any message; the plan is then written
// straight out as JSON text.
enum class Kind : uint8_t {
  kAssistant,  // assistant message with a content array
  kTool,       // one "tool_result" part of a user message
  kUserRest,   // the parts of a user message that are not tool results
  kCopy,       // any other message, copied without its internal keys
};

struct Planned {
  Planned(Kind k, const Json* s, std::string_view r) : kind(k), source(s), role(r) {}

  Kind kind;
  const Json* source;  // the stored message; for kTool the "tool_result" part
  std::string_view role;
  std::string_view tool_call_id;  // role "tool" with a string id
  bool has_tool_call_id = false;
  bool has_call_list = false;  // kCopy assistant whose "tool_calls" is an array
  uint32_t calls_begin = 0;
  uint32_t calls_end = 0;
  // The entry as written with every one of its calls kept, when a shared message
  // keeps it (see MessageProjection).
  const std::string* text = nullptr;
};

struct Call {
  const Json* entry;  // the "tool_use" part, or an entry of a copied "tool_calls"
  std::string_view id;
  bool keep = true;
};

struct Plan {
  std::vector<Planned> messages;
  std::vector<Call> calls;

  uint32_t kept_calls(const Planned& p) const {
    uint32_t n = 0;
    for (uint32_t i = p.calls_begin; i < p.calls_end; ++i) n += calls[i].keep ? 1 : 0;
    return n;
  }
};

std::string_view role_of(const Json& message) { return string_or_empty(message, "role"); }

void plan_message(const Json& m, Plan& plan) {
  const std::string_view role = role_of(m);
  const Json* content = find_key(m, "content");
  if (content != nullptr && content->is_array()) {
    if (role == "assistant") {
      Planned p(Kind::kAssistant, &m, "assistant");
      p.calls_begin = static_cast<uint32_t>(plan.calls.size());
      for (const Json& part : *content) {
        if (has_type(part, "tool_use")) plan.calls.push_back({&part, string_or_empty(part, "id")});
      }
      p.calls_end = static_cast<uint32_t>(plan.calls.size());
      plan.messages.push_back(p);
      return;
    }
    if (role == "user" && !content->empty()) {
      bool rest = false;
      for (const Json& part : *content) {
        if (has_type(part, "tool_result")) {
          Planned p(Kind::kTool, &part, "tool");
          p.tool_call_id = string_or_empty(part, "tool_use_id");
          p.has_tool_call_id = true;
          plan.messages.push_back(p);
        } else {
          rest = true;
        }
      }
      if (rest) plan.messages.emplace_back(Kind::kUserRest, &m, "user");
      return;
    }
  }
  Planned p(Kind::kCopy, &m, role);
  if (role == "tool") {
    if (const Json* id = find_string(m, "tool_call_id")) {
      p.tool_call_id = id->get_ref<const std::string&>();
      p.has_tool_call_id = true;
    }
  } else if (role == "assistant") {
    const Json* list = find_key(m, "tool_calls");
    if (list != nullptr && list->is_array()) {
      p.has_call_list = true;
      p.calls_begin = static_cast<uint32_t>(plan.calls.size());
      for (const Json& entry : *list) plan.calls.push_back({&entry, string_or_empty(entry, "id")});
      p.calls_end = static_cast<uint32_t>(plan.calls.size());
    }
  }
  plan.messages.push_back(p);
}

// Which result answers which call, and where late results go. Ids repeat (some servers
// number each answer's calls from "call_0"), so a result answers the nearest earlier
// call of its id that no result has answered yet; a call that nothing answers is not
// sent (servers refuse a call whose result is missing), and a result that answers no
// call stays where it is. A result that reached the conversation later than the results
// of its call (the synthetic results appended at start-up for an interrupted batch, for
// example) is moved to the end of the tool messages that follow its call:
// chat-completions servers refuse a "tool" message anywhere else.
void pair_results(Plan& plan) {
  for (Call& call : plan.calls) call.keep = false;
  // By id, the calls not yet answered: (assistant message index, call index).
  std::unordered_map<std::string_view, std::vector<std::pair<size_t, uint32_t>>> open;
  std::vector<std::pair<size_t, size_t>> moves;  // (assistant index, result index)
  size_t last_other = kNone;                     // the last message that is not a "tool" message
  for (size_t i = 0; i < plan.messages.size(); ++i) {
    const Planned& p = plan.messages[i];
    if (p.role == "tool") {
      if (!p.has_tool_call_id) continue;
      const auto it = open.find(p.tool_call_id);
      if (it == open.end() || it->second.empty()) continue;
      const auto [owner, call] = it->second.back();
      it->second.pop_back();
      plan.calls[call].keep = true;
      if (owner != last_other) moves.emplace_back(owner, i);
      continue;
    }
    last_other = i;
    if (p.role == "assistant") {
      for (uint32_t c = p.calls_begin; c < p.calls_end; ++c) {
        open[plan.calls[c].id].emplace_back(i, c);
      }
    }
  }
  if (moves.empty()) return;

  std::stable_sort(moves.begin(), moves.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> moved(plan.messages.size(), false);
  for (const auto& [owner, index] : moves) moved[index] = true;
  std::vector<Planned> ordered;
  ordered.reserve(plan.messages.size());
  size_t next_move = 0;
  size_t owner = kNone;
  const auto close_group = [&] {
    while (next_move < moves.size() && moves[next_move].first == owner) {
      ordered.push_back(plan.messages[moves[next_move].second]);
      ++next_move;
    }
  };
  for (size_t i = 0; i < plan.messages.size(); ++i) {
    if (moved[i]) continue;
    if (plan.messages[i].role != "tool") {
      close_group();
      owner = i;
    }
    ordered.push_back(plan.messages[i]);
  }
  close_group();
  plan.messages = std::move(ordered);
}

// The shape a conversation almost always has: the calls of each assistant message are
// answered, in call order, by the tool messages right after it, and no tool message
// stands anywhere else. Then every call is kept and nothing moves, which this finds
// without looking anything up.
bool answered_in_place(const Plan& plan) {
  const size_t n = plan.messages.size();
  size_t i = 0;
  while (i < n) {
    const Planned& p = plan.messages[i++];
    if (p.role == "tool") return false;
    if (p.role != "assistant") continue;
    for (uint32_t c = p.calls_begin; c < p.calls_end; ++c, ++i) {
      if (i >= n) return false;
      const Planned& result = plan.messages[i];
      if (result.role != "tool" || !result.has_tool_call_id ||
          result.tool_call_id != plan.calls[c].id) {
        return false;
      }
    }
  }
  return true;
}

// Which calls are answered and where late results go; nothing to do for the usual shape.
void settle_calls(Plan& plan) {
  if (answered_in_place(plan)) return;
  pair_results(plan);
}

Plan make_plan(std::span<const Json> messages) {
  Plan plan;
  plan.messages.reserve(messages.size() + messages.size() / 2);
  for (const Json& m : messages) plan_message(m, plan);
  settle_calls(plan);
  return plan;
}

bool is_internal_key(std::string_view key) { return key == "_vesk" || key == "internal"; }

// The concatenation of the `field` strings of the `type` parts, as a JSON string.
void write_joined(std::string& out, const Json& content, std::string_view type,
                  std::string_view field) {
  const Json* single = nullptr;
  std::string joined;
  int count = 0;
  for (const Json& part : content) {
    if (!has_type(part, type)) continue;
    const Json* s = find_string(part, field);
    if (s == nullptr) continue;
    if (count == 0) {
      single = s;
    } else {
      if (count == 1) joined = single->get_ref<const std::string&>();
      joined += s->get_ref<const std::string&>();
    }
    ++count;
  }
  if (count == 0) {
    out += "\"\"";
  } else if (count == 1) {
    json::dump_to(out, *single);
  } else {
    out += json::quote(joined);
  }
}

void write_string_field(std::string& out, const Json& object, std::string_view key) {
  if (const Json* s = find_string(object, key)) {
    json::dump_to(out, *s);
  } else {
    out += "\"\"";
  }
}

void write_tool_call(std::string& out, const Json& part, std::string& scratch) {
  out += R"({"function":{"arguments":)";
  if (const Json* input = find_key(part, "input")) {
    scratch.clear();
    json::dump_to(scratch, *input);
    out += json::quote(scratch);
  } else {
    out += R"("{}")";
  }
  out += R"(,"name":)";
  write_string_field(out, part, "name");
  out += R"(},"id":)";
  write_string_field(out, part, "id");
  out += R"(,"type":"function"})";
}

void write_kept_calls(std::string& out, const Plan& plan, const Planned& p, bool projected,
                      std::string& scratch) {
  out += '[';
  bool first = true;
  for (uint32_t c = p.calls_begin; c < p.calls_end; ++c) {
    if (!plan.calls[c].keep) continue;
    if (!first) out += ',';
    first = false;
    if (projected) {
      write_tool_call(out, *plan.calls[c].entry, scratch);
    } else {
      json::dump_to(out, *plan.calls[c].entry);
    }
  }
  out += ']';
}

void write_copy(std::string& out, const Plan& plan, const Planned& p, std::string& scratch) {
  const Json& m = *p.source;
  if (!m.is_object()) {
    json::dump_to(out, m);
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = m.begin(); it != m.end(); ++it) {
    const std::string& key = it.key();
    if (is_internal_key(key)) continue;
    const bool filtered = p.has_call_list && key == "tool_calls";
    const uint32_t total = p.calls_end - p.calls_begin;
    const uint32_t kept = filtered ? plan.kept_calls(p) : 0;
    if (filtered && total > 0 && kept == 0) continue;
    if (!first) out += ',';
    first = false;
    out += json::quote(key);
    out += ':';
    if (filtered && kept < total) {
      write_kept_calls(out, plan, p, false, scratch);
    } else {
      json::dump_to(out, it.value());
    }
  }
  out += '}';
}

void write_planned(std::string& out, const Plan& plan, const Planned& p, std::string& scratch) {
  switch (p.kind) {
    case Kind::kAssistant: {
      const Json& content = p.source->at("content");
      out += R"({"content":)";
      write_joined(out, content, "text", "text");
      out += R"(,"reasoning_content":)";
      write_joined(out, content, "thinking", "thinking");
      out += R"(,"role":"assistant")";
      if (plan.kept_calls(p) > 0) {
        out += R"(,"tool_calls":)";
        write_kept_calls(out, plan, p, true, scratch);
      }
      out += '}';
      return;
    }
    case Kind::kTool:
      out += R"({"content":)";
      write_string_field(out, *p.source, "content");
      out += R"(,"role":"tool","tool_call_id":)";
      write_string_field(out, *p.source, "tool_use_id");
      out += '}';
      return;
    case Kind::kUserRest: {
      out += R"({"content":[)";
      bool first = true;
      for (const Json& part : p.source->at("content")) {
        if (has_type(part, "tool_result")) continue;
        if (!first) out += ',';
        first = false;
        json::dump_to(out, part);
      }
      out += R"(],"role":"user"})";
      return;
    }
    case Kind::kCopy:
      write_copy(out, plan, p, scratch);
      return;
  }
}

// What a shared message keeps of its own projection: its entries with their calls, and
// each entry written as it stands when every call of it is kept. Only whether a call is
// answered and where a late result goes depend on the other messages; a request plans
// over these entries and writes the kept text of every entry that keeps all its calls.
struct MessageProjection {
  Plan plan;
  std::vector<std::string> texts;  // one per entry of `plan.messages`
};

std::shared_ptr<const void> project_message(const Json& message) {
  auto projection = std::make_shared<MessageProjection>();
  plan_message(message, projection->plan);
  std::string scratch;
  projection->texts.reserve(projection->plan.messages.size());
  for (const Planned& p : projection->plan.messages) {
    std::string text;
    write_planned(text, projection->plan, p, scratch);
    projection->texts.push_back(std::move(text));
  }
  return projection;
}

const MessageProjection& projection_of(const session::StoredMessage& message) {
  return *static_cast<const MessageProjection*>(message.derived(project_message).get());
}

Plan make_plan(std::span<const session::MessageRef> messages) {
  Plan plan;
  plan.messages.reserve(messages.size() + messages.size() / 2);
  for (const session::MessageRef& m : messages) {
    const MessageProjection& own = projection_of(*m);
    const auto base = static_cast<uint32_t>(plan.calls.size());
    plan.calls.insert(plan.calls.end(), own.plan.calls.begin(), own.plan.calls.end());
    for (size_t i = 0; i < own.plan.messages.size(); ++i) {
      Planned p = own.plan.messages[i];
      p.calls_begin += base;
      p.calls_end += base;
      p.text = &own.texts[i];
      plan.messages.push_back(p);
    }
  }
  settle_calls(plan);
  return plan;
}

bool writes_kept_text(const Plan& plan, const Planned& p) {
  return p.text != nullptr && plan.kept_calls(p) == p.calls_end - p.calls_begin;
}

constexpr std::string_view kSystemOpen = R"({"content":)";
constexpr std::string_view kSystemClose = R"(,"role":"system"})";

// The byte length of what write_plan writes, without writing the kept texts.
size_t planned_size(const Plan& plan, std::string_view system_prompt) {
  size_t size = 2;  // the brackets
  size_t count = 0;
  if (!system_prompt.empty()) {
    size += kSystemOpen.size() + json::quote(system_prompt).size() + kSystemClose.size();
    ++count;
  }
  std::string scratch;
  std::string text;
  for (const Planned& p : plan.messages) {
    ++count;
    if (writes_kept_text(plan, p)) {
      size += p.text->size();
    } else {
      text.clear();
      write_planned(text, plan, p, scratch);
      size += text.size();
    }
  }
  return size + (count > 1 ? count - 1 : 0);
}

// Writes the planned messages as the wire array, the system prompt first.
void write_plan(std::string& out, const Plan& plan, std::string_view system_prompt) {
  std::string scratch;
  out += '[';
  bool first = true;
  if (!system_prompt.empty()) {
    out += kSystemOpen;
    out += json::quote(system_prompt);
    out += kSystemClose;
    first = false;
  }
  for (const Planned& p : plan.messages) {
    if (!first) out += ',';
    first = false;
    if (writes_kept_text(plan, p)) {
      out += *p.text;
    } else {
      write_planned(out, plan, p, scratch);
    }
  }
  out += ']';
}

void write_tool_definition(std::string& out, const Json& d) {
  if (has_type(d, "function")) {
    json::dump_to(out, d);
    return;
  }
  out += R"({"function":{"description":)";
  const Json* description = find_key(d, "description");
  description != nullptr ? json::dump_to(out, *description) : void(out += "\"\"");
  out += R"(,"name":)";
  const Json* name = find_key(d, "name");
  name != nullptr ? json::dump_to(out, *name) : void(out += "\"\"");
  out += R"(,"parameters":)";
  const Json* parameters = find_key(d, "input_schema");
  if (parameters == nullptr) parameters = find_key(d, "parameters");
  parameters != nullptr ? json::dump_to(out, *parameters) : void(out += "{}");
  out += R"(},"type":"function"})";
}

constexpr std::string_view kReservedBodyKeys[] = {
    "model", "tools", "stream", "messages", "max_tokens", "tool_choice", "max_completion_tokens"};

}  // namespace

void append_wire_messages(std::string& out, std::span<const Json> messages,
                          std::string_view system_prompt) {
  write_plan(out, make_plan(messages), system_prompt);
}

void append_wire_messages(std::string& out, std::span<const session::MessageRef> messages,
                          std::string_view system_prompt) {
  const Plan plan = make_plan(messages);
  // A long conversation is one large append: its room is made once.
  out.reserve(out.size() + planned_size(plan, system_prompt));
  write_plan(out, plan, system_prompt);
}

size_t wire_messages_size(std::span<const session::MessageRef> messages,
                          std::string_view system_prompt) {
  return planned_size(make_plan(messages), system_prompt);
}

struct WireMessages::Impl {
  session::MessageList messages;  // keeps the projections the plan points into
  std::string system_prompt;
  Plan plan;
  size_t size = 0;
};

WireMessages::WireMessages(session::MessageList messages, std::string system_prompt) {
  auto impl = std::make_unique<Impl>();
  impl->messages = std::move(messages);
  impl->system_prompt = std::move(system_prompt);
  impl->plan = make_plan(std::span<const session::MessageRef>(impl->messages));
  impl->size = planned_size(impl->plan, impl->system_prompt);
  impl_ = std::move(impl);
}

WireMessages::~WireMessages() = default;

const session::MessageList& WireMessages::messages() const { return impl_->messages; }

std::string_view WireMessages::system_prompt() const { return impl_->system_prompt; }

size_t WireMessages::size() const { return impl_->size; }

void WireMessages::append_to(std::string& out) const {
  out.reserve(out.size() + impl_->size);
  write_plan(out, impl_->plan, impl_->system_prompt);
}

bool WireMessages::plans(std::span<const session::MessageRef> messages,
                         std::string_view system_prompt) const {
  return system_prompt == impl_->system_prompt &&
         std::ranges::equal(messages, impl_->messages,
                            [](const session::MessageRef& a, const session::MessageRef& b) {
                              return a.get() == b.get();
                            });
}

void append_wire_tools(std::string& out, const ToolDefinitions& tools) { out += tools.wire_text(); }

void append_wire_tools(std::string& out, std::span<const Json> tools) {
  out += '[';
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    write_tool_definition(out, tools[i]);
  }
  out += ']';
}

namespace {

size_t tools_size(std::span<const Json>) { return 0; }
size_t tools_size(const ToolDefinitions& tools) { return tools.wire_text().size(); }

template <class Message, class Tools>
std::string write_request_body(std::string_view model, std::span<const Message> messages,
                               const Tools& tools, std::string_view system_prompt,
                               int32_t max_tokens, const ProviderRequestOptions& options,
                               const Json* tool_choice, const ExtraBody& extra_body,
                               const WireMessages* planned = nullptr) {
  // The small members go into one sorted object; the two large ones (messages and
  // tools) are written straight from the stored values at their place in key order.
  Json head = Json::object();
  head["model"] = model;
  head["stream"] = true;
  head[options.token_param == config::TokenParam::MaxCompletionTokens ? "max_completion_tokens"
                                                                      : "max_tokens"] = max_tokens;
  if (options.include_usage) head["stream_options"] = Json{{"include_usage", true}};
  if (options.reasoning_effort) head["reasoning_effort"] = *options.reasoning_effort;
  if (options.parallel_tool_calls) head["parallel_tool_calls"] = *options.parallel_tool_calls;
  for (const auto& [key, value] : extra_body) {
    if (std::ranges::find(kReservedBodyKeys, key) != std::end(kReservedBodyKeys)) continue;
    head[key] = value != nullptr ? *value : Json(nullptr);
  }
  const bool with_tools = !tools.empty();
  if (with_tools && tool_choice != nullptr) head["tool_choice"] = *tool_choice;

  std::string out;
  out.reserve(planned != nullptr ? planned->size() + tools_size(tools) + 4096 : 4096);
  out += '{';
  bool first = true;
  const auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  bool messages_written = false;
  bool tools_written = !with_tools;
  // `next_key` null: the end of the object.
  const auto write_large_before = [&](const std::string* next_key) {
    if (!messages_written && (next_key == nullptr || *next_key > "messages")) {
      separate();
      out += R"("messages":)";
      if (planned != nullptr) {
        planned->append_to(out);
      } else {
        append_wire_messages(out, messages, system_prompt);
      }
      messages_written = true;
    }
    if (!tools_written && (next_key == nullptr || *next_key > "tools")) {
      separate();
      out += R"("tools":)";
      append_wire_tools(out, tools);
      tools_written = true;
    }
  };
  for (auto it = head.begin(); it != head.end(); ++it) {
    write_large_before(&it.key());
    separate();
    out += json::quote(it.key());
    out += ':';
    json::dump_to(out, it.value());
  }
  write_large_before(nullptr);
  out += '}';
  return out;
}

}  // namespace

Result<std::string> build_chat_request_body(std::string_view model, std::span<const Json> messages,
                                            std::span<const Json> tools,
                                            std::string_view system_prompt, int32_t max_tokens,
                                            const ProviderRequestOptions& options,
                                            const Json* tool_choice, const ExtraBody& extra_body) {
  return write_request_body(model, messages, tools, system_prompt, max_tokens, options,
                            tool_choice, extra_body);
}

Result<std::string> build_chat_request_body(std::string_view model,
                                            std::span<const session::MessageRef> messages,
                                            const ToolDefinitions& tools,
                                            std::string_view system_prompt, int32_t max_tokens,
                                            const ProviderRequestOptions& options,
                                            const Json* tool_choice, const ExtraBody& extra_body,
                                            const WireMessages* planned) {
  if (planned != nullptr && !planned->plans(messages, system_prompt)) planned = nullptr;
  return write_request_body(model, messages, tools, system_prompt, max_tokens, options,
                            tool_choice, extra_body, planned);
}

}  // namespace vesk::llm
