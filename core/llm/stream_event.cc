/*
 * Compares tool calls by value and renders stream events as one line of text. An item is described
 * by its event or its failure message, and an event by the alternative it holds. Comparison and
 * rendering both read arguments through `input_object()`, so a null `input` counts as an empty
 * object.
 */
#include "core/llm/stream_event.h"

#include <nlohmann/json.hpp>

#include "core/base/json_writer.h"

namespace vesk::llm {

const nlohmann::json& ToolCall::input_object() const {
  // Returned by reference, so the fallback must outlive the call; one static object serves every
  // null `input`.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return input ? *input : kEmpty;
}

bool operator==(const ToolCall& a, const ToolCall& b) {
  // The argument contents are compared, not the shared pointers, so calls parsed separately from
  // the same text are equal.
  return a.name == b.name && a.id == b.id && a.note == b.note && a.args == b.args &&
         a.repaired == b.repaired && a.duplicate_field == b.duplicate_field &&
         a.input_object() == b.input_object();
}

namespace {

// `std::visit` needs an overload for each alternative, so one added to the variant without a text
// here fails to compile.
struct Describer {
  std::string operator()(const StreamEvent::TextDelta& e) const {
    return "text " + json::quote(e.text);
  }
  std::string operator()(const StreamEvent::ReasoningDelta& e) const {
    return "reasoning " + json::quote(e.text);
  }
  std::string operator()(const ToolCall& c) const {
    std::string out =
        "tool_call " + c.name + " id=" + c.id + " input=" + json::dump(c.input_object());
    if (c.note) out += " note=" + json::quote(*c.note);
    if (c.repaired) out += " repaired";
    if (c.duplicate_field) out += " duplicate=" + *c.duplicate_field;
    return out;
  }
  std::string operator()(const StreamEvent::Usage& u) const {
    return fmt::format("usage {} {} {} {}", u.input_tokens, u.output_tokens, u.cache_read_tokens,
                       u.cache_creation_tokens);
  }
  std::string operator()(const StreamEvent::UsageMissing&) const { return "usage_missing"; }
  std::string operator()(const StreamEvent::Finish& e) const {
    return "finish " + json::quote(e.reason);
  }
  std::string operator()(const StreamEvent::Error& e) const {
    return "error " + json::quote(e.message);
  }
  std::string operator()(const StreamEvent::Retry&) const { return "retry"; }
};

}  // namespace

std::string describe(const StreamEvent& event) { return std::visit(Describer{}, event.value); }

std::string describe(const StreamItem& item) {
  if (item) return describe(*item);
  return "failure " + json::quote(item.error().message());
}

}  // namespace vesk::llm
